// The stack guard: whether the calling thread's native stack still has a safe margin of room.
#pragma once

// The bounds of each thread's stack are read once, by its first question, and kept in a
// thread_local: the usual question costs that one read and a compare. A thread whose bounds
// cannot be read, and code running on some other stack (a coroutine library's, a signal
// handler's), is never told that room is short.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <pthread.h>
#endif

namespace tallowmere::stack_guard {

// The room kept free below the deepest call that is let through: at most kMargin, and at most
// an eighth of a small stack, so that a thread with little stack can still nest a few levels.
inline constexpr std::size_t kMargin = std::size_t{64} * 1024;
inline constexpr std::size_t kMarginDivisor = 8;
// The gap that the kernel keeps below a growable main-thread stack; the room shown as the
// distance to the next mapping below it ends that far above.
inline constexpr std::size_t kGrowableGap = std::size_t{1} << 20;

// The lowest and highest address of the calling thread's stack, as far as it may grow.
struct Bounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

// Reads the calling thread's stack bounds; false where they cannot be had.
inline bool read_bounds(Bounds* out) noexcept {
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return false;
    }
    void* addr = nullptr;
    std::size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || addr == nullptr || size == 0) {
        return false;
    }
    auto low = reinterpret_cast<std::uintptr_t>(addr);
    out->high = low + size;
    // The main thread's stack grows on demand up to RLIMIT_STACK, which the size shown follows;
    // without a limit it is shown reaching the next mapping below, short of which growth stops.
    if (getpid() == static_cast<pid_t>(syscall(SYS_gettid))) {
        struct rlimit limit {};
        if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            if (size <= 2 * kGrowableGap) {
                return false;
            }
            low += kGrowableGap;
        }
    }
    out->low = low;
    return true;
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    auto high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    std::size_t size = pthread_get_stacksize_np(self);
    if (high == 0 || size == 0 || size > high) {
        return false;
    }
    out->low = high - size;
    out->high = high;
    return true;
#else
    (void)out;
    return false;
#endif
}

// The margin kept on a stack of `size` bytes.
constexpr std::size_t margin_for(std::size_t size) noexcept {
    return std::min(kMargin, size / kMarginDivisor);
}

// Per thread: `floor` the lowest address a call may start from with the margin left (the
// largest address until the bounds are read, 0 when they cannot be), `low` the stack's end.
struct ThreadLimits {
    std::uintptr_t floor = ~std::uintptr_t{0};
    std::uintptr_t low = 0;
};
inline thread_local ThreadLimits limits;

// The slow half of stack_room_short(): reads the bounds on a thread's first question, and tells
// a stack running out from an address on another stack.
[[gnu::noinline, gnu::cold]] inline bool room_short_slow(std::uintptr_t here) noexcept {
    ThreadLimits& mine = limits;
    if (mine.floor == ~std::uintptr_t{0} && mine.low == 0) {
        Bounds bounds;
        if (read_bounds(&bounds)) {
            mine.low = bounds.low;
            mine.floor = bounds.low + margin_for(bounds.high - bounds.low);
        } else {
            mine.floor = 0; // never short
        }
    }
    return here < mine.floor && here >= mine.low;
}

// An address in the caller's frame.
[[gnu::always_inline]] inline std::uintptr_t here() noexcept {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

} // namespace tallowmere::stack_guard

namespace tallowmere {

// True when the calling thread's stack, which grows downwards, has less than its margin of
// room left below the caller's frame.
[[gnu::always_inline]] inline bool stack_room_short() noexcept {
    std::uintptr_t here = stack_guard::here();
    if (here >= stack_guard::limits.floor) [[likely]] {
        return false;
    }
    return stack_guard::room_short_slow(here);
}

} // namespace tallowmere
