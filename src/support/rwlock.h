// RWLock: the reader-writer spin lock that guards a signal's listener list.
#pragma once

// Written here rather than taken from std::shared_mutex: holders never run Python code and
// hold it for a bounded stretch of native work, so a waiter may spin while attached to the
// interpreter, and the uncontended paths cost one atomic operation each.

#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tallowmere {

class RWLock {
public:
    void lock_shared() noexcept {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        if ((s & kBlocksReaders) == 0 &&
            state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire,
                                         std::memory_order_relaxed)) [[likely]] {
            return;
        }
        lock_shared_slow();
    }

    void unlock_shared() noexcept { state_.fetch_sub(kReader, std::memory_order_release); }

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

    static void pause(unsigned& spins) noexcept {
        if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }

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

class ReadGuard {
public:
    explicit ReadGuard(RWLock& lock) noexcept : lock_(lock) { lock_.lock_shared(); }
    ~ReadGuard() { lock_.unlock_shared(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

private:
    RWLock& lock_;
};

class WriteGuard {
public:
    explicit WriteGuard(RWLock& lock) noexcept : lock_(lock) { lock_.lock(); }
    ~WriteGuard() { lock_.unlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

private:
    RWLock& lock_;
};

} // namespace tallowmere
