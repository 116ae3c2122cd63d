// ListenerCache: on PyPy, what a signal's emissions hand the embedded loop while its list stays
// as it is (the list's stored objects: its callables and weak-reference objects), as one tuple.
#pragma once

#include "support/pyref.h"

#include <atomic>
#include <cstdint>

namespace tallowmere {

// One word: empty (0), the cached tuple (an owned reference), or the claim of an
// emission that is building one (the address of a token on its stack, with the low bit set).
// An emission claims the word under the write lock when it found the list fit to cache; it
// fills it only if its claim still stands then, that is if no change of the list and no other
// claim came in between. Every change of the list empties the word in its critical section
// and releases what it held after the lock.
class ListenerCache {
public:
    ListenerCache() noexcept = default;
    ListenerCache(const ListenerCache&) = delete;
    ListenerCache& operator=(const ListenerCache&) = delete;
    ~ListenerCache() { Py_XDECREF(take()); }

    // A new reference to the cached tuple, or null; under the lock.
    PyObject* get() noexcept {
        std::uintptr_t word = word_.load(std::memory_order_acquire);
        if (word == 0 || (word & kClaimBit) != 0) {
            return nullptr;
        }
        auto* tuple = reinterpret_cast<PyObject*>(word);
        Py_INCREF(tuple);
        return tuple;
    }

    // Claims the word for the emission owning `token`; under the write lock.
    // Only a word without a tuple is claimed: get() is asked first, under the same lock.
    void claim(const void* token) noexcept {
        word_.store(claim_word(token), std::memory_order_release);
    }

    // Stores `tuple` (a new reference is taken) if the claim of `token` still stands; under
    // the write lock.
    bool fill(const void* token, PyObject* tuple) noexcept {
        std::uintptr_t expected = claim_word(token);
        if (!word_.compare_exchange_strong(expected, reinterpret_cast<std::uintptr_t>(tuple),
                                           std::memory_order_acq_rel)) {
            return false;
        }
        Py_INCREF(tuple);
        return true;
    }

    // Empties the word under the lock; the tuple it held, to be released after the lock.
    PyRef invalidate() noexcept { return PyRef::steal(take()); }

private:
    static constexpr std::uintptr_t kClaimBit = 1;
    static std::uintptr_t claim_word(const void* token) noexcept {
        return reinterpret_cast<std::uintptr_t>(token) | kClaimBit;
    }
    PyObject* take() noexcept {
        std::uintptr_t word = word_.exchange(0, std::memory_order_acq_rel);
        return (word & kClaimBit) != 0 ? nullptr : reinterpret_cast<PyObject*>(word);
    }

    std::atomic<std::uintptr_t> word_{0};
};

} // namespace tallowmere
