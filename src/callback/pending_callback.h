// PendingCallback (a listener taken into one emission) and the Snapshot that owns them.
#pragma once

#include "callback/callback_entry.h"
#include "support/pyref.h"
#include "support/small_vector.h"

#include <cassert>
#include <cstddef>

namespace tallowmere {

// What an emission needs besides the stored object of a weak entry it took: the entry's
// slot in the snapshot and its id, so that the entry can be retired if its referent is gone.
// A strong entry needs nothing besides its callable.
struct PendingCallback {
    std::size_t slot;
    ConnectionId id;
};

// A weak method that resolution took apart: its slot holds the function, and `self` (owned)
// the object that goes in front of the arguments.
struct BoundSlot {
    std::size_t slot;
    PyObject* self;
};

// The listeners taken into one emission, in list order. Rather than one PendingCallback per
// listener, it keeps one owned reference per slot (the callable of a strong entry, the
// weak-reference object of a weak one, and after resolution the callable or, for a weak
// method taken apart, its function) and a PendingCallback for each weak slot only, and after
// resolution a BoundSlot for each function whose object goes in front of the arguments. A slot
// handed out by take() holds nothing after.
class Snapshot {
public:
    Snapshot() noexcept = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot() {
        for (PyObject* slot : slots_) {
            Py_XDECREF(slot);
        }
        for (const BoundSlot& bound : bound_) {
            Py_XDECREF(bound.self);
        }
    }

    // Room for `n` slots, to be written through the pointer returned and then committed.
    PyObject** reserve(std::size_t n) {
        slots_.reserve(n);
        return slots_.data();
    }
    // Takes over the `n` slots written into reserved room (each a new reference).
    void commit(std::size_t n) noexcept { slots_.set_size_unchecked(n); }
    // Records that `slot` holds a weak entry's weak-reference object.
    void add_weak(std::size_t slot, ConnectionId id) { weak_.push_back(PendingCallback{slot, id}); }

    std::size_t size() const noexcept { return slots_.size(); }
    PyObject** data() noexcept { return slots_.data(); }
    SmallVector<PendingCallback, 4>& weak() noexcept { return weak_; }
    // Keeps the first `n` slots; the others must hold no reference any more.
    void truncate(std::size_t n) noexcept { slots_.set_size_unchecked(n); }
    // Hands slot `i`'s reference to the caller; each slot is handed out once.
    PyRef take(std::size_t i) noexcept {
        assert(i < slots_.size() && slots_[i] != nullptr);
        return PyRef::steal(std::exchange(slots_[i], nullptr));
    }

    // Records that the function in slot `slot` is called with `self` (taken over) in front.
    // Slots are bound in increasing order.
    void add_bound(std::size_t slot, PyObject* self) {
        bound_.push_back(BoundSlot{slot, self});
        next_bound_ = bound_.data();
    }
    // The object bound to slot `i` (taken over), or null; slots are asked about in order.
    PyObject* take_self(std::size_t i) noexcept {
        if (next_bound_ == nullptr || next_bound_ == bound_.end() || next_bound_->slot != i) {
            return nullptr;
        }
        return std::exchange((next_bound_++)->self, nullptr);
    }

private:
    SmallVector<PyObject*, 64> slots_; // on the stack up to 64 listeners
    SmallVector<PendingCallback, 4> weak_;
    SmallVector<BoundSlot, 4> bound_;
    BoundSlot* next_bound_ = nullptr; // null while no slot is bound
};

} // namespace tallowmere
