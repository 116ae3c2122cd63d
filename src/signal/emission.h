// The steps that emit and emit_async share: policy, snapshot, resolution and retirement.
#pragma once

#include "callback/pending_callback.h"
#include "signal/signal.h"

#include <optional>
#include <unordered_set>

namespace tallowmere {

enum class ErrorPolicy { FastFail, Collect };

// Ids of the entries one emission retires; costs nothing until the first insertion.
class SpentIds {
public:
    void insert(ConnectionId id) {
        if (!set_) {
            set_.emplace();
        }
        set_->insert(id);
    }
    bool empty() const noexcept { return !set_ || set_->empty(); }
    std::size_t size() const noexcept { return set_ ? set_->size() : 0; }
    bool contains(ConnectionId id) const { return set_ && set_->count(id) != 0; }

private:
    std::optional<std::unordered_set<ConnectionId>> set_;
};

// The bound arguments of an emission: the positional tuple, the keyword dict for the
// listeners (null when there is none) and the error policy.
struct EmitCall {
    PyObject* args = nullptr;
    PyObject* kwargs = nullptr;
    PyRef kwargs_copy; // owns `kwargs` when on_error had to be taken out of the caller's dict
    ErrorPolicy policy = ErrorPolicy::FastFail;
};

// Binds and converts the arguments of emit or emit_async and checks the receiver.
bool bind_emission(PyObject* self, PyObject* args, PyObject* kwargs, EmitCall* call) noexcept;

// Snapshot, resolution and retirement: on success `callables` holds the live listeners in
// order; on failure an exception is set and nothing was retired.
bool prepare_emission(SignalRecord& rec, Snapshot& callables);

} // namespace tallowmere
