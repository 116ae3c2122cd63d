// PendingCallback (one listener taken into one emission) and the Snapshot that owns them.
#pragma once

#include "callback/callback_entry.h"
#include "callback/small_vector.h"

#include <cstddef>

namespace tallowmere {

struct PendingCallback {
    // Owned: the callable of a strong entry, or the weak-reference object of a weak one;
    // after resolution always the callable.
    PyObject* object;
    // The entry's id, so a weak entry found dead can be retired.
    ConnectionId id;
    bool weak;
};

// The listeners taken into one emission, in list order. Owns one reference per element from
// `released()` on; the ones before it were handed out by take().
class Snapshot {
public:
    Snapshot() noexcept = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot() {
        for (std::size_t i = released_; i < items_.size(); ++i) {
            Py_XDECREF(items_[i].object);
        }
    }

    // Room for `n` elements, to be written through data() and then committed.
    PendingCallback* reserve(std::size_t n) {
        items_.reserve(n);
        return items_.data();
    }
    // Takes over the `n` elements written into reserved room (each with a new reference).
    void commit(std::size_t n) noexcept { items_.set_size_unchecked(n); }

    std::size_t size() const noexcept { return items_.size(); }
    PendingCallback* data() noexcept { return items_.data(); }
    // Keeps the first `n` elements; the others must hold no reference any more.
    void truncate(std::size_t n) noexcept { items_.truncate(n); }

    // Hands the references of the first `n` elements to the caller.
    void taken(std::size_t n) noexcept { released_ = n; }

private:
    SmallVector<PendingCallback, 16> items_;
    std::size_t released_ = 0;
};

} // namespace tallowmere
