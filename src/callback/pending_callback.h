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
    // The inline room, on the emission's stack, which every nested emission takes again: 16
    // listeners, 4 weak slots and 2 bound objects before the first allocation.
    static constexpr std::size_t kInlineSlots = 16;
    static constexpr std::size_t kInlineWeak = 4;
    static constexpr std::size_t kInlineBound = 2;

    Snapshot() noexcept = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot() {
        for (std::size_t i = held_from_; i < slots_.size(); ++i) {
            Py_XDECREF(slot_data_[i]);
        }
        for (const BoundSlot& bound : bound_) {
            Py_XDECREF(bound.self);
        }
    }

    // Room for `n` slots, to be written through the pointer returned and then committed.
    PyObject** reserve(std::size_t n) {
        slots_.reserve(n);
        slot_data_ = slots_.data();
        return slot_data_;
    }
    // Takes over the `n` slots written into reserved room (each a new reference).
    void commit(std::size_t n) noexcept { slots_.set_size_unchecked(n); }
    // Records that `slot` holds a weak entry's weak-reference object; `at_most` bounds how
    // many will be, so that the first one outside the inline room makes all the room at once.
    void add_weak(std::size_t slot, ConnectionId id, std::size_t at_most) {
        if (weak_.size() == weak_.capacity()) [[unlikely]] {
            weak_.reserve(at_most);
        }
        weak_.push_back(PendingCallback{slot, id});
    }

    std::size_t size() const noexcept { return slots_.size(); }
    PyObject** data() noexcept { return slots_.data(); }
    SmallVector<PendingCallback, kInlineWeak>& weak() noexcept { return weak_; }
    // Keeps the first `n` slots; the others must hold no reference any more.
    void truncate(std::size_t n) noexcept { slots_.set_size_unchecked(n); }
    // Hands slot `i`'s reference to the caller; slots are handed out once each, in order.
    PyRef take(std::size_t i) noexcept {
        assert(i == held_from_ && i < slots_.size() && slots_[i] != nullptr);
        held_from_ = i + 1;
        return PyRef::steal(std::exchange(slot_data_[i], nullptr));
    }

    // Records that the function in slot `slot` is called with `self` (taken over) in front.
    // Slots are bound in increasing order, at most one for each weak slot; the first one
    // outside the inline room makes room for all of those at once.
    void add_bound(std::size_t slot, PyObject* self) {
        if (bound_.size() == bound_.capacity()) [[unlikely]] {
            bound_.reserve(weak_.size());
        }
        bound_.push_back(BoundSlot{slot, self});
        next_bound_ = 0;
        next_bound_slot_ = bound_[0].slot;
    }
    // The object bound to slot `i` (taken over), or null; slots are asked about in order.
    PyObject* take_self(std::size_t i) noexcept {
        if (i != next_bound_slot_) [[likely]] {
            return nullptr;
        }
        PyObject* self = std::exchange(bound_[next_bound_++].self, nullptr);
        next_bound_slot_ = next_bound_ < bound_.size() ? bound_[next_bound_].slot : kNoSlot;
        return self;
    }

private:
    SmallVector<PyObject*, kInlineSlots> slots_;
    PyObject** slot_data_ = nullptr; // slots_.data(), which no step after reserve() moves
    std::size_t held_from_ = 0;      // the slots before it were handed out
    SmallVector<PendingCallback, kInlineWeak> weak_;
    SmallVector<BoundSlot, kInlineBound> bound_;
    static constexpr std::size_t kNoSlot = ~std::size_t{0};
    std::size_t next_bound_ = 0;            // the entry of bound_ that take_self looks for
    std::size_t next_bound_slot_ = kNoSlot; // its slot, or kNoSlot once none is left
};

} // namespace tallowmere
