// The steps that emit and emit_async share: binding, snapshot, resolution and retirement.
#include "signal/emission.h"

#include <cstring>
#include <utility>

namespace tallowmere {

namespace {

bool parse_error_policy(const char* text, Py_ssize_t size, ErrorPolicy* out) noexcept {
    if (size == 9 && std::memcmp(text, "fast_fail", 9) == 0) {
        *out = ErrorPolicy::FastFail;
        return true;
    }
    if (size == 7 && std::memcmp(text, "collect", 7) == 0) {
        *out = ErrorPolicy::Collect;
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "on_error must be 'fast_fail' or 'collect'.");
    return false;
}

[[gnu::noinline]] bool bind_emission_keywords(PyObject* kwargs, EmitCall* call) noexcept {
    PyObject* on_error = PyDict_GetItemWithError(kwargs, process.names.on_error);
    if (on_error == nullptr) {
        if (PyErr_Occurred()) {
            return false;
        }
        call->kwargs = kwargs;
        return true;
    }
    PyRef keep = PyRef::borrow(on_error);
    if (!PyUnicode_Check(on_error)) {
        raise_not_instance(on_error, "str");
        return wrap_argument_error("on_error");
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(on_error, &size);
    if (text == nullptr || !parse_error_policy(text, size, &call->policy)) {
        return false;
    }
    if (PyDict_GET_SIZE(kwargs) == 1) {
        return true; // listeners get no keyword arguments at all
    }
    // The caller's dict is never changed: listeners get a copy without on_error.
    call->kwargs_copy = PyRef::steal(PyDict_Copy(kwargs));
    if (!call->kwargs_copy || PyDict_DelItem(call->kwargs_copy.get(), process.names.on_error) < 0) {
        return false;
    }
    call->kwargs = call->kwargs_copy.get();
    return true;
}

void take_snapshot(SignalRecord& rec, Snapshot& snapshot, SpentIds& spent) {
    ReadGuard guard(rec.listeners.lock);
    ListenerList& list = rec.listeners.list;
    PyObject** out = snapshot.reserve(list.size());
    std::size_t taken = 0;
    for (CallbackEntry& entry : list) {
        if (entry.counted) [[unlikely]] {
            std::uint64_t n = entry.remaining.load(std::memory_order_relaxed);
            do {
                if (n == 0) {
                    break;
                }
            } while (!entry.remaining.compare_exchange_weak(n, n - 1, std::memory_order_relaxed));
            if (n <= 1) {
                spent.insert(entry.id);
                if (n == 0) {
                    continue; // already spent: not called
                }
            }
        }
        if (entry.weak) [[unlikely]] {
            snapshot.add_weak(taken, entry.id);
        }
        Py_INCREF(entry.callback);
        out[taken++] = entry.callback;
    }
    snapshot.commit(taken);
}

// Turns the weak slots into callables, in place: a dead referent's slot is dropped and its
// id added to `spent`.
bool resolve_pending(Snapshot& snapshot, SpentIds& spent) {
    PyObject** slots = snapshot.data();
    const PendingCallback* weak = snapshot.weak().begin();
    const PendingCallback* weak_end = snapshot.weak().end();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        PyObject* object = std::exchange(slots[i], nullptr);
        if (weak == weak_end || weak->slot != i) {
            slots[kept++] = object;
            continue;
        }
        ConnectionId id = (weak++)->id;
        PyObject* target = PyObject_CallObject(object, nullptr);
        Py_DECREF(object);
        if (target == nullptr) {
            return false;
        }
        if (target == Py_None) {
            Py_DECREF(target);
            spent.insert(id);
            continue;
        }
        slots[kept++] = target;
    }
    snapshot.truncate(kept);
    return true;
}

void retire_spent(SignalRecord& rec, const SpentIds& spent) {
    SmallVector<CallbackEntry, 4> removed; // dropped after the lock is released
    removed.reserve(spent.size());
    WriteGuard guard(rec.listeners.lock);
    remove_entries(
        rec.listeners.list, [&](ConnectionId id) { return spent.contains(id); }, removed);
}

} // namespace

bool bind_emission(PyObject* self, PyObject* args, PyObject* kwargs, EmitCall* call) noexcept {
    call->args = args;
    call->kwargs = nullptr;
    call->policy = ErrorPolicy::FastFail;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0 &&
        !bind_emission_keywords(kwargs, call)) {
        return false;
    }
    return check_signal(self);
}

bool prepare_emission(SignalRecord& rec, Snapshot& callables) {
    SpentIds spent;
    take_snapshot(rec, callables, spent);
    if (!callables.weak().empty() && !resolve_pending(callables, spent)) {
        return false;
    }
    if (!spent.empty()) [[unlikely]] {
        retire_spent(rec, spent);
    }
    return true;
}

} // namespace tallowmere
