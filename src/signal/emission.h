// The steps that emit and emit_async share: snapshot, resolution and retirement.
#pragma once

#include "callback/pending_callback.h"
#include "signal/signal.h"
#include "support/id_set.h"
#include "support/small_vector.h"
#include "support/stack_guard.h"

namespace tallowmere {

enum class ErrorPolicy { FastFail, Collect };

// Ids of the entries one emission retires; costs nothing until the first insertion, and a
// handful of ids allocate nothing.
using SpentIds = IdSet;

// The bound arguments of an emission: the positional tuple, the keyword dict for the
// listeners (null when there is none) and the error policy.
struct EmitCall {
    PyObject* args = nullptr;
    PyObject* kwargs = nullptr;
    PyRef kwargs_copy; // owns `kwargs` when on_error had to be taken out of the caller's dict
    ErrorPolicy policy = ErrorPolicy::FastFail;
#ifdef PYPY_VERSION
    // Set (to the method's name, for binding errors) while on_error has not been looked for
    // among `kwargs` yet: see bind_emission.
    const char* on_error_unsearched = nullptr;
#endif
};

// Binds and converts the arguments of emit or emit_async and checks the receiver; `full_name`
// names the method in binding errors, as in "Signal.emit()". On PyPy, where the embedded loop
// can look for on_error in the crossing it makes anyway, the search among the keywords may be
// left to the emission, which finishes the binding (finish_binding, finish_binding_with)
// before any listener is called, any count spent or any entry retired.
bool bind_emission(PyObject* self, PyObject* args, PyObject* kwargs, const char* full_name,
                   EmitCall* call) noexcept;

#ifdef PYPY_VERSION
// The search that bind_emission left undone; false with an exception set when the binding fails.
bool finish_deferred_binding(EmitCall* call) noexcept;

// Finishes the binding with what a search of the caller's dict found: `count` keys with the
// text on_error (0, 1, or 2 for more), the first one `key` with its `value`; false with an
// exception set when the binding fails.
bool finish_binding_with(EmitCall* call, int count, PyObject* key, PyObject* value) noexcept;
#endif

// Looks for on_error among the keywords if that was left undone; false with an exception set
// when the binding fails.
inline bool finish_binding(EmitCall* call) noexcept {
#ifdef PYPY_VERSION
    return call->on_error_unsearched == nullptr || finish_deferred_binding(call);
#else
    (void)call;
    return true;
#endif
}

// Whether the signal's list has entries: with none, an emission's snapshot is empty and it
// retires nothing, so it can stop here. With the GIL no connect or disconnect runs while the
// caller holds it, so the size is read without the lock, which the snapshot then takes once.
bool has_listeners(SignalRecord& rec) noexcept;

// Whether the calling thread's native stack is too short of room for an emission to call
// listeners, which may emit again. Below 3.14 the interpreter counts nested calls but does not
// watch the native stack, which a thread made with a small stack size runs out of first; from
// 3.14, and on PyPy, the interpreter checks the stack itself.
inline bool stack_too_short_to_nest() noexcept {
#if !defined(PYPY_VERSION) && PY_VERSION_HEX < 0x030E0000
    return stack_room_short();
#else
    return false;
#endif
}

// Raises the RecursionError of an emission refused for want of stack.
[[gnu::cold]] void raise_stack_exhausted() noexcept;

// Snapshot, resolution and retirement: on success `callables` holds the live listeners in
// order; on failure an exception is set and nothing was retired.
bool prepare_emission(SignalRecord& rec, Snapshot& callables);

} // namespace tallowmere
