// Unit tests for the reader-writer locks: writers exclude everyone, readers share, and a
// writer waits for the readers inside; for the one-word lock and for the striped one, also
// with more reading threads than stripes.
#include "support/rwlock.h"

#include "harness.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

using tallowmere::ReadGuard;
using tallowmere::RWLock;
using tallowmere::StripedRWLock;
using tallowmere::WriteGuard;

namespace {

// Two plain counters that writers step together; a reader or writer that ever sees them
// differ, or a lost step at the end, means the lock let someone in beside a writer.
template <class Lock> void hammer(int writers, int readers) {
    Lock lock;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::atomic<bool> torn{false};
    std::atomic<int> writers_left{writers};
    constexpr int kSteps = 20000;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(writers) + static_cast<std::size_t>(readers));
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kSteps; ++i) {
                WriteGuard guard(lock);
                if (a != b) {
                    torn = true;
                }
                ++a;
                std::atomic_signal_fence(std::memory_order_seq_cst);
                ++b;
            }
            --writers_left;
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            while (writers_left.load() != 0) {
                ReadGuard guard(lock);
                if (a != b) {
                    torn = true;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    CHECK(!torn);
    CHECK_EQ(a, static_cast<std::uint64_t>(writers) * kSteps);
    CHECK_EQ(b, a);
}

// A second reader gets in while the first holds the lock; a writer does not until both left.
template <class Lock> void readers_share_and_writer_waits() {
    Lock lock;
    std::atomic<int> stage{0};
    std::atomic<bool> writer_in{false};
    std::thread second;
    std::thread writer;
    {
        ReadGuard first(lock);
        second = std::thread([&] {
            ReadGuard guard(lock);
            stage = 1;
            while (stage.load() != 2) {
                std::this_thread::yield();
            }
        });
        while (stage.load() != 1) {
            std::this_thread::yield();
        }
        writer = std::thread([&] {
            WriteGuard guard(lock);
            writer_in = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CHECK(!writer_in);
        stage = 2;
        second.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        CHECK(!writer_in);
    }
    writer.join();
    CHECK(writer_in);
}

} // namespace

TEST(one_word_lock_excludes_writers) {
    hammer<RWLock>(4, 4);
}

TEST(striped_lock_excludes_writers) {
    hammer<StripedRWLock<8>>(4, 4);
}

TEST(striped_lock_with_more_readers_than_stripes) {
    hammer<StripedRWLock<2>>(2, 7);
}

TEST(one_word_lock_readers_share_and_writer_waits) {
    readers_share_and_writer_waits<RWLock>();
}

TEST(striped_lock_readers_share_and_writer_waits) {
    readers_share_and_writer_waits<StripedRWLock<8>>();
}
