// store_first, OnceCell and (on free-threaded builds) FillGate: slots filled once, lazily.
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

#ifdef Py_GIL_DISABLED
namespace fill_detail {

// How many fills (of a OnceCell or under a FillGate) the calling thread is inside. Such a
// thread may be the one that others wait for, and a fill runs Python code (a finaliser, an
// import hook) that can come back to any cell; so it never waits for a cell itself. Only a
// thread inside no fill waits for a cell, and the holder of a FillGate waits for nothing (it is
// inside a fill and enters its own gate again), so no chain of waits closes into a cycle.
inline thread_local unsigned fills_running = 0;

struct FillScope {
    FillScope() noexcept { ++fills_running; }
    ~FillScope() { --fills_running; }
    FillScope(const FillScope&) = delete;
    FillScope& operator=(const FillScope&) = delete;
};

// Sets `word` from 0 to 1; false if another thread holds it.
inline bool try_claim(std::atomic<std::uint32_t>& word) noexcept {
    std::uint32_t idle = 0;
    return word.compare_exchange_strong(idle, 1, std::memory_order_acquire);
}

// Waits until `word` no longer holds `busy`, detached from the interpreter, so that the filling
// thread and anything that needs every thread to stop (the collector) can go on meanwhile; a
// detached thread holds no critical section either.
inline void wait_detached(std::atomic<std::uint32_t>& word, std::uint32_t busy) noexcept {
    PyThreadState* state = PyEval_SaveThread();
    word.wait(busy, std::memory_order_acquire);
    PyEval_RestoreThread(state);
}

// A word claimed by try_claim, for one fill: given back, and its waiters woken, on every way
// out of the scope.
class Claim {
public:
    explicit Claim(std::atomic<std::uint32_t>& word) noexcept : word_(word) {}
    ~Claim() {
        word_.store(0, std::memory_order_release);
        word_.notify_all();
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

private:
    std::atomic<std::uint32_t>& word_;
    FillScope scope_;
};

} // namespace fill_detail

// Serialises work that runs Python code and must not overlap with itself in another thread.
// Other threads wait detached from the interpreter; the holder may enter again, since Python
// code run under it can come back. The holder counts as filling, so it waits for no cell.
class FillGate {
public:
    template <class Work> PyRef run(Work&& work) {
        const void* self = &fill_detail::fills_running; // one address per thread
        if (owner_.load(std::memory_order_relaxed) == self) {
            fill_detail::FillScope scope;
            return work();
        }
        while (!fill_detail::try_claim(held_)) {
            fill_detail::wait_detached(held_, 1);
        }
        fill_detail::Claim claim(held_);
        Owner owner(owner_, self);
        return work();
    }

private:
    // Names the holding thread while it holds the gate.
    class Owner {
    public:
        Owner(std::atomic<const void*>& slot, const void* self) noexcept : slot_(slot) {
            slot_.store(self, std::memory_order_relaxed);
        }
        ~Owner() { slot_.store(nullptr, std::memory_order_relaxed); }
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;

    private:
        std::atomic<const void*>& slot_;
    };

    std::atomic<std::uint32_t> held_{0};
    std::atomic<const void*> owner_{nullptr};
};
#endif

// A once-only cell holding one owned Python reference: empty, being initialised or filled; a
// filled cell never changes until its owner's teardown takes the value out. With the
// interpreter lock, threads that race on the first fill each initialise and the first value
// stored wins (store_first): waiting for another thread would need the lock released. On
// free-threaded builds one thread initialises while the others wait for it detached, unless
// they are inside a fill themselves (see fill_detail::fills_running), which initialise at once
// and keep the first value stored.
class OnceCell {
public:
    // Borrowed value, or null while empty.
    PyObject* peek() noexcept {
        return std::atomic_ref<PyObject*>(value_).load(std::memory_order_acquire);
    }

    // New reference to the value, running `init` (which returns a PyRef, empty with an
    // exception set on failure) when the cell is empty. A failed `init` leaves the cell empty.
    template <class Init> PyRef get_or_init(Init&& init) {
#ifdef Py_GIL_DISABLED
        while (fill_detail::fills_running == 0) {
            if (PyObject* stored = peek()) {
                return PyRef::borrow(stored);
            }
            if (!fill_detail::try_claim(filling_)) {
                fill_detail::wait_detached(filling_, 1);
                continue;
            }
            PyRef made; // released after the claim, if another value was stored first
            PyObject* kept = nullptr;
            {
                fill_detail::Claim claim(filling_);
                made = init();
                if (made) {
                    // A thread inside a fill of its own may have stored a value meanwhile;
                    // then that one stays.
                    std::atomic_ref<PyObject*> cell(value_);
                    if (cell.compare_exchange_strong(kept, made.get(), std::memory_order_acq_rel)) {
                        kept = made.release();
                    }
                }
            }
            return PyRef::borrow(kept);
        }
#endif
        return PyRef::borrow(store_first(value_, [&] { return init().release(); }));
    }

    // Gives the held reference up (teardown only).
    PyObject* take() noexcept {
        return std::atomic_ref<PyObject*>(value_).exchange(nullptr, std::memory_order_acq_rel);
    }

private:
    PyObject* value_ = nullptr;
#ifdef Py_GIL_DISABLED
    std::atomic<std::uint32_t> filling_{0}; // 1 while a thread initialises the cell
#endif
};

} // namespace tallowmere
