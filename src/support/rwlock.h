// RWLock and StripedRWLock: the reader-writer spin locks that guard a signal's listener list.
#pragma once

// Written here rather than taken from std::shared_mutex: holders never run Python code and
// hold it for a bounded stretch of native work, so a waiter may spin while attached to the
// interpreter, and the uncontended paths cost one atomic operation each.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tallowmere {

namespace rwlock_detail {

inline void pause(unsigned& spins) noexcept {
    if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    } else {
        std::this_thread::yield();
    }
}

} // namespace rwlock_detail

// One lock word: readers and writers all change it.
class RWLock {
public:
    // What a reader hands back to unlock_shared: nothing here.
    struct ReadToken {};

    ReadToken lock_shared() noexcept {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        if ((s & kBlocksReaders) == 0 &&
            state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire,
                                         std::memory_order_relaxed)) [[likely]] {
            return {};
        }
        lock_shared_slow();
        return {};
    }

    void unlock_shared(ReadToken = {}) noexcept {
        state_.fetch_sub(kReader, std::memory_order_release);
    }

    void lock() noexcept {
        std::uint32_t expected = 0;
        if (state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                           std::memory_order_relaxed)) [[likely]] {
            return;
        }
        lock_slow();
    }

    void unlock() noexcept { state_.fetch_and(~kWriter, std::memory_order_release); }

private:
    static constexpr std::uint32_t kWriter = 1u << 31;
    // Set by a waiting writer so that new readers hold back and the writer gets through.
    static constexpr std::uint32_t kWriterWaiting = 1u << 30;
    static constexpr std::uint32_t kBlocksReaders = kWriter | kWriterWaiting;
    static constexpr std::uint32_t kReader = 1;

    static void pause(unsigned& spins) noexcept { rwlock_detail::pause(spins); }

    [[gnu::noinline]] void lock_shared_slow() noexcept {
        unsigned spins = 0;
        for (;;) {
            std::uint32_t s = state_.load(std::memory_order_relaxed);
            if ((s & kBlocksReaders) == 0 &&
                state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return;
            }
            pause(spins);
        }
    }

    [[gnu::noinline]] void lock_slow() noexcept {
        unsigned spins = 0;
        for (;;) {
            std::uint32_t s = state_.load(std::memory_order_relaxed);
            if ((s & ~kWriterWaiting) == 0) {
                // Free (perhaps with writers waiting): take it, clearing the waiting mark;
                // other waiting writers set it again.
                if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                    return;
                }
                continue;
            }
            if ((s & kWriterWaiting) == 0) {
                state_.fetch_or(kWriterWaiting, std::memory_order_relaxed);
            }
            pause(spins);
        }
    }

    std::atomic<std::uint32_t> state_{0};
};

// Readers spread over `Stripes` counters, each on a cache line of its own, so that readers on
// different threads write different lines and do not contend; a writer raises its flag and
// then waits until every counter is zero. Each thread reads through one stripe, handed out
// round-robin on its first read, so up to `Stripes` reading threads never share one. The
// object needs no alignment: fields 64 bytes apart can never share a 64-byte line, and the
// room after each word keeps what follows the lock off its line.
template <std::size_t Stripes> class StripedRWLock {
    static_assert(Stripes > 0 && (Stripes & (Stripes - 1)) == 0, "a power of two");

public:
    // The stripe a reader counted itself in.
    struct ReadToken {
        std::uint32_t stripe;
    };

    ReadToken lock_shared() noexcept {
        std::uint32_t stripe = reader_stripe();
        std::atomic<std::uint32_t>& readers = stripes_[stripe].readers;
        unsigned spins = 0;
        for (;;) {
            // Sequentially consistent on both sides: either this reader sees the writer's
            // flag, or the writer sees this reader's count.
            readers.fetch_add(1, std::memory_order_seq_cst);
            if (writer_.word.load(std::memory_order_seq_cst) == 0) [[likely]] {
                return {stripe};
            }
            readers.fetch_sub(1, std::memory_order_release);
            while (writer_.word.load(std::memory_order_relaxed) != 0) {
                rwlock_detail::pause(spins);
            }
        }
    }

    void unlock_shared(ReadToken token) noexcept {
        stripes_[token.stripe].readers.fetch_sub(1, std::memory_order_release);
    }

    void lock() noexcept {
        unsigned spins = 0;
        std::uint32_t expected = 0;
        while (!writer_.word.compare_exchange_weak(expected, 1, std::memory_order_seq_cst,
                                                   std::memory_order_relaxed)) {
            expected = 0;
            rwlock_detail::pause(spins);
        }
        for (Line& stripe : stripes_) {
            while (stripe.readers.load(std::memory_order_seq_cst) != 0) {
                rwlock_detail::pause(spins);
            }
        }
    }

    void unlock() noexcept { writer_.word.store(0, std::memory_order_release); }

private:
    struct Line {
        std::atomic<std::uint32_t> readers{0};
        char room[64 - sizeof(std::atomic<std::uint32_t>)];
    };
    struct WriterLine {
        std::atomic<std::uint32_t> word{0}; // 1 while a writer holds or awaits the lock
        char room[64 - sizeof(std::atomic<std::uint32_t>)];
    };

    static std::uint32_t reader_stripe() noexcept {
        static std::atomic<std::uint32_t> next{0};
        thread_local std::uint32_t stripe = next.fetch_add(1, std::memory_order_relaxed);
        return stripe & (Stripes - 1);
    }

    WriterLine writer_;
    Line stripes_[Stripes];
};

template <class Lock> class ReadGuard {
public:
    explicit ReadGuard(Lock& lock) noexcept : lock_(lock), token_(lock.lock_shared()) {}
    ~ReadGuard() { lock_.unlock_shared(token_); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

private:
    Lock& lock_;
    typename Lock::ReadToken token_;
};

template <class Lock> class WriteGuard {
public:
    explicit WriteGuard(Lock& lock) noexcept : lock_(lock) { lock_.lock(); }
    ~WriteGuard() { lock_.unlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

private:
    Lock& lock_;
};

} // namespace tallowmere
