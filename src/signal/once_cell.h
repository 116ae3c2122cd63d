// OnceCell: a once-only, lazily filled cell holding one owned Python reference.
#pragma once

#include "module/pyref.h"

#include <atomic>

namespace tallowmere {

// Filled only while the caller is attached to the interpreter. Threads that race on the
// first fill each run the initialiser and the first value stored wins, so nobody ever waits
// for another thread's fill; a filled cell never changes.
class OnceCell {
public:
    // Borrowed value, or null while empty.
    PyObject* peek() const noexcept { return value_.load(std::memory_order_acquire); }

    // New reference to the value, running `init` (which returns a new reference or null with
    // an exception set) when the cell is empty. A failed `init` leaves the cell empty.
    template <class Init> PyRef get_or_init(Init&& init) {
        if (PyObject* v = peek()) [[likely]] {
            return PyRef::borrow(v);
        }
        PyRef made = init();
        if (!made) {
            return made;
        }
        PyObject* expected = nullptr;
        if (value_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
            Py_INCREF(made.get()); // the cell keeps one reference
            return made;
        }
        return PyRef::borrow(expected); // another thread stored first; `made` is dropped
    }

    // Gives the held reference up (teardown only).
    PyObject* take() noexcept { return value_.exchange(nullptr, std::memory_order_acq_rel); }

private:
    std::atomic<PyObject*> value_{nullptr};
};

} // namespace tallowmere
