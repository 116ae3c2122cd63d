// On PyPy, the listeners of an emission called by a loop of the module's own Python code, so
// that an emission crosses from native code into Python once rather than once per listener.
#pragma once

#include "signal/emission.h"

#ifdef PYPY_VERSION

namespace tallowmere {

// Emits through the embedded loop: true with the result list (or null with an exception set)
// in `*out`, false when the loop could not be made and the native loop is to run instead.
// The loop may finish the binding of `call` (see bind_emission).
bool emit_through_loop(SignalRecord& rec, EmitCall& call, PyObject** out);

// The listener calls of emit_async through the embedded loop: true with, in `*out`, the
// finaliser's awaitable when `*finished` (the loop found the running event loop and called the
// finaliser itself), else the finaliser's arguments (results, positions, awaitables,
// fast_fail); null with an exception set on failure. False when the native loop is to run.
// The loop may finish the binding of `call` (see bind_emission).
bool emit_async_through_loop(SignalRecord& rec, EmitCall& call, PyObject** out, bool* finished);

// Counts the keys of `kwargs` whose text is "on_error" through the embedded code, which compares
// texts only (no key's __eq__ or __hash__ runs) and crosses into Python once, where the C API's
// walk of a dict crosses twice per key: 1 with the count (0, 1, or 2 for more) in `*count` and
// the first such key and its value, borrowed from `kwargs`, in `*key` and `*value`; 0 when the
// embedded code cannot be had (the caller then walks the dict itself); -1 with an exception set.
int find_on_error_through_loop(PyObject* kwargs, int* count, PyObject** key, PyObject** value);

} // namespace tallowmere

#endif
