// Unit tests for the stack guard: a recursion on threads with small stacks is told that room
// is short once, and only once, less than the margin is left; addresses off the thread's stack
// are never short.
#include "support/stack_guard.h"

#include "harness.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace sg = tallowmere::stack_guard;

namespace {

constexpr std::size_t kFrame = 512; // the stack one level of the recursion below takes at least

struct Descent {
    std::uintptr_t stopped_at = 0; // the frame at which room was first short
    std::uintptr_t last_roomy = 0; // the frame of the level above it
    std::size_t levels = 0;
};

// Goes one level deeper until the guard says that room is short.
[[gnu::noinline]] void descend(Descent& d) {
    volatile unsigned char pad[kFrame];
    pad[0] = 1;
    std::uintptr_t here = sg::here();
    ++d.levels;
    if (tallowmere::stack_room_short()) {
        d.stopped_at = here;
        return;
    }
    d.last_roomy = here;
    descend(d);
    pad[kFrame - 1] = pad[0];
}

struct Run {
    Descent descent;
    sg::Bounds bounds;
    bool bounds_read = false;
};

void* run_descent(void* arg) {
    auto* run = static_cast<Run*>(arg);
    run->bounds_read = sg::read_bounds(&run->bounds);
    descend(run->descent);
    return nullptr;
}

void descend_on_thread(std::size_t stack_size) {
    pthread_attr_t attr;
    CHECK_EQ(pthread_attr_init(&attr), 0);
    CHECK_EQ(pthread_attr_setstacksize(&attr, stack_size), 0);
    Run run;
    pthread_t thread{};
    CHECK_EQ(pthread_create(&thread, &attr, run_descent, &run), 0);
    CHECK_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);

    CHECK(run.bounds_read);
    std::size_t size = run.bounds.high - run.bounds.low;
    CHECK(size >= stack_size);
    std::size_t margin = sg::margin_for(size);
    const Descent& d = run.descent;
    CHECK(d.stopped_at > run.bounds.low && d.stopped_at < run.bounds.high);
    // Short below the margin, and the level above still had the margin: all but the margin
    // was there to use.
    CHECK(d.levels > 1);
    CHECK(d.stopped_at - run.bounds.low < margin);
    CHECK(d.last_roomy - run.bounds.low >= margin);
}

} // namespace

TEST(small_thread_stacks_run_short_at_the_margin) {
    for (std::size_t kib : {128, 512, 640, 1024}) {
        descend_on_thread(kib * 1024);
    }
}

TEST(main_thread_stack_has_room_and_bounds_around_it) {
    sg::Bounds bounds;
    CHECK(sg::read_bounds(&bounds));
    std::uintptr_t here = sg::here();
    CHECK(bounds.low < here && here < bounds.high);
    CHECK(!tallowmere::stack_room_short());
}

TEST(addresses_off_the_stack_are_never_short) {
    CHECK(!tallowmere::stack_room_short()); // reads this thread's bounds
    sg::Bounds bounds;
    CHECK(sg::read_bounds(&bounds));
    std::uintptr_t floor = sg::limits.floor;
    CHECK_EQ(sg::limits.low, bounds.low);
    CHECK(floor > bounds.low);
    CHECK(sg::room_short_slow(bounds.low));
    CHECK(sg::room_short_slow(floor - 1));
    CHECK(!sg::room_short_slow(floor));
    // Another stack below this one (a coroutine's, a signal handler's).
    CHECK(!sg::room_short_slow(bounds.low - 1));
    CHECK(!sg::room_short_slow(bounds.low / 2));
}
