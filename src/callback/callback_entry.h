// CallbackEntry (one stored listener), the ListenerList of them, and ConnectionId.
#pragma once

#include "callback/listener_list.h"
#include "support/compat.h"

#include <atomic>
#include <cassert>
#include <cstdint>
#include <optional>
#include <utility>

namespace tallowmere {

// Names one connection on one signal; drawn from the signal's counter, never reused.
using ConnectionId = std::uint64_t;

// The optional remaining-call counter is `remaining`, meaningful only when `counted`.
struct CallbackEntry {
    // The stored object: the listener, or for a weak entry its weak-reference object (owned).
    PyObject* callback;
    // Calls still allowed; meaningful only when `counted`. Counted down by compare-exchange.
    std::atomic<std::uint64_t> remaining;
    ConnectionId id;
    std::int32_t priority;
    bool weak;
    bool counted;

    // Allowed `calls` calls, or without limit.
    CallbackEntry(PyObject* stolen_callback, bool weak, const std::optional<std::uint64_t>& calls,
                  ConnectionId id, std::int32_t priority) noexcept
        : callback(stolen_callback), remaining(calls.value_or(0)), id(id), priority(priority),
          weak(weak), counted(calls.has_value()) {}

    CallbackEntry(const CallbackEntry&) = delete;
    CallbackEntry& operator=(const CallbackEntry&) = delete;

    // The list moves entries by copying their bytes. That is what a move followed by
    // destroying the source does: the move copies every field and leaves a null callback, on
    // which the destructor does nothing. No field points into the entry, nothing outside keeps
    // an entry's address past the lock (an emission copies what it needs), and the list moves
    // entries only under the write lock, when no one reads the counter; a lock-free counter
    // is its bytes alone. Where 64-bit atomics need a lock, entries move one by one instead.
    static constexpr bool relocatable_by_bytes = std::atomic<std::uint64_t>::is_always_lock_free;

    // Moves happen only under the write lock, so the counter is copied with plain loads.
    CallbackEntry(CallbackEntry&& other) noexcept
        : callback(std::exchange(other.callback, nullptr)),
          remaining(other.remaining.load(std::memory_order_relaxed)), id(other.id),
          priority(other.priority), weak(other.weak), counted(other.counted) {}

    // The list assigns only into moved-from entries, so the stored object is empty here.
    CallbackEntry& operator=(CallbackEntry&& other) noexcept {
        assert(callback == nullptr);
        callback = std::exchange(other.callback, nullptr);
        remaining.store(other.remaining.load(std::memory_order_relaxed), std::memory_order_relaxed);
        id = other.id;
        priority = other.priority;
        weak = other.weak;
        counted = other.counted;
        return *this;
    }

    ~CallbackEntry() { Py_XDECREF(callback); }
};

using ListenerList = BasicListenerList<CallbackEntry>;

} // namespace tallowmere
