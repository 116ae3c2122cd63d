// CallbackEntry (one stored listener), the ListenerList of them, and ConnectionId.
#pragma once

#include "callback/listener_list.h"
#include "module/compat.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace tallowmere {

// Names one connection on one signal; drawn from the signal's counter, never reused.
using ConnectionId = std::uint64_t;

struct CallbackEntry {
    // The listener, or for a weak entry its weak-reference object (owned).
    PyObject* callback;
    // Calls still allowed; meaningful only when `counted`. Counted down by compare-exchange.
    std::atomic<std::uint64_t> remaining;
    ConnectionId id;
    std::int32_t priority;
    bool weak;
    bool counted;

    CallbackEntry(PyObject* stolen_callback, bool weak, bool counted, std::uint64_t remaining,
                  ConnectionId id, std::int32_t priority) noexcept
        : callback(stolen_callback), remaining(remaining), id(id), priority(priority), weak(weak),
          counted(counted) {}

    // Moves happen only under the write lock, so the counter is copied with plain loads.
    CallbackEntry(CallbackEntry&& other) noexcept
        : callback(std::exchange(other.callback, nullptr)),
          remaining(other.remaining.load(std::memory_order_relaxed)), id(other.id),
          priority(other.priority), weak(other.weak), counted(other.counted) {}

    CallbackEntry& operator=(CallbackEntry&& other) noexcept {
        PyObject* old = std::exchange(callback, std::exchange(other.callback, nullptr));
        remaining.store(other.remaining.load(std::memory_order_relaxed), std::memory_order_relaxed);
        id = other.id;
        priority = other.priority;
        weak = other.weak;
        counted = other.counted;
        Py_XDECREF(old); // always null: the list only assigns into moved-from slots
        return *this;
    }

    ~CallbackEntry() { Py_XDECREF(callback); }
};

using ListenerList = BasicListenerList<CallbackEntry>;

} // namespace tallowmere
