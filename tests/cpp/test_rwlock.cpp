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

// Two plain counters that writers step together, guarded by nothing but the lock; a reader
// or writer that ever sees them differ, or a lost step at the end, means the lock let someone
// in beside a writer. Threads yield inside and between their critical sections, so that the
// holder changes often and the contended paths run. Nothing else links the threads until
// they are joined (each keeps its own verdict), so under ThreadSanitizer an acquire or
// release of the lock that is too weak shows as a race on the counters.
template <class Lock> void hammer(int writers, int readers) {
    Lock lock;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    constexpr int kSteps = 20000;
    struct Verdict {
        bool torn = false;
    };
    std::vector<Verdict> verdicts(static_cast<std::size_t>(writers + readers));
    std::vector<std::thread> threads;
    threads.reserve(verdicts.size());
    for (int t = 0; t < writers + readers; ++t) {
        bool writer = t < writers;
        Verdict& verdict = verdicts[static_cast<std::size_t>(t)];
        threads.emplace_back([&lock, &a, &b, &verdict, writer, t] {
            for (int i = 0; i < kSteps; ++i) {
                bool pause_inside = (i + t) % 7 == 0;
                if (writer) {
                    WriteGuard guard(lock);
                    verdict.torn |= a != b;
                    ++a;
                    if (pause_inside) {
                        std::this_thread::yield();
                    }
                    ++b;
                } else {
                    ReadGuard guard(lock);
                    std::uint64_t first = a;
                    if (pause_inside) {
                        std::this_thread::yield();
                    }
                    verdict.torn |= first != b;
                }
                if ((i + t) % 5 == 0) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (const Verdict& verdict : verdicts) {
        CHECK(!verdict.torn);
    }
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
