// store_first and OnceCell: slots filled once, lazily, where the first value stored wins.
#pragma once

#include "support/pyref.h"

#include <atomic>

namespace tallowmere {

// Fills `slot` with the new reference that `make()` returns (null with an exception set on
// failure) unless it holds a value already, and returns the value it holds then (borrowed), or
// null. Only while attached to the interpreter. Threads that race on the first fill each run
// `make` and the first value stored wins (the others are released), so nobody ever waits for
// another thread's fill. The slot is written only here; once filled it may be read plainly.
template <class T, class Make> T* store_first(T*& slot, Make&& make) {
    std::atomic_ref<T*> cell(slot);
    if (T* stored = cell.load(std::memory_order_acquire)) [[likely]] {
        return stored;
    }
    T* made = make();
    if (made == nullptr) {
        return nullptr;
    }
    T* expected = nullptr;
    if (!cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        return expected;
    }
    return made;
}

// A once-only cell holding one owned Python reference, filled by store_first; a filled cell
// never changes until its owner's teardown takes the value out.
class OnceCell {
public:
    // Borrowed value, or null while empty.
    PyObject* peek() noexcept {
        return std::atomic_ref<PyObject*>(value_).load(std::memory_order_acquire);
    }

    // New reference to the value, running `init` (which returns a PyRef, empty with an
    // exception set on failure) when the cell is empty. A failed `init` leaves the cell empty.
    template <class Init> PyRef get_or_init(Init&& init) {
        return PyRef::borrow(store_first(value_, [&] { return init().release(); }));
    }

    // Gives the held reference up (teardown only).
    PyObject* take() noexcept {
        return std::atomic_ref<PyObject*>(value_).exchange(nullptr, std::memory_order_acq_rel);
    }

private:
    PyObject* value_ = nullptr;
};

} // namespace tallowmere
