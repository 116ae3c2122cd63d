// Synchronous emission.
#include "signal/emission.h"
#include "signal/listener_args.h"
#ifdef PYPY_VERSION
#include "signal/pypy_dispatch.h"
#include "support/recursion_guard.h"
#endif

namespace tallowmere {

namespace {

// Calls the listeners and gathers their results, unless the stack is too short for them to
// run. Kept out of line, so that an emission to no listener does not set up this frame.
// On PyPy the binding may still lack its search for on_error (bind_emission), which the
// embedded loop then makes; every other way finishes the binding first.
[[gnu::noinline]] PyObject* emit_to_listeners(SignalRecord& rec, EmitCall& call) {
    if (stack_too_short_to_nest()) [[unlikely]] {
        raise_stack_exhausted();
        return nullptr;
    }
#ifdef PYPY_VERSION
    if (PyObject* result = nullptr; emit_through_loop(rec, call, &result)) {
        return result;
    }
    if (!finish_binding(&call)) {
        return nullptr;
    }
    RecursionGuard nesting(" while calling listeners");
    if (!nesting) {
        return nullptr;
    }
#endif
    Snapshot callables;
    if (!prepare_emission(rec, callables)) {
        return nullptr;
    }
    auto n = static_cast<Py_ssize_t>(callables.size());
    PyRef list = PyRef::steal(PyList_New(n));
    if (!list) {
        return nullptr;
    }
    // Untracked while it has empty slots, so that no collection or gc.get_objects() run by a
    // listener can reach it.
    if (n != 0) {
        PyObject_GC_UnTrack(list.get());
    }
    ListenerArgs args(call.args, call.kwargs);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The callable is released as soon as its call returns.
        PyObject* result = call_listener(callables, static_cast<std::size_t>(i), args);
        if (result == nullptr) [[unlikely]] {
            ensure_pending_exception();
            if (call.policy == ErrorPolicy::FastFail) {
                return nullptr;
            }
            result = compat::take_exception();
        }
        PyList_SET_ITEM(list.get(), i, result);
    }
    if (n != 0) {
        PyObject_GC_Track(list.get());
    }
    return list.release();
}

} // namespace

PyObject* py_emit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    EmitCall call;
    if (!bind_emission(self, args, kwargs, "Signal.emit()", &call)) {
        return nullptr;
    }
    if (!has_listeners(record_of(self))) {
        return finish_binding(&call) ? PyList_New(0) : nullptr;
    }
    return guarded<PyObject*>(nullptr, [&] { return emit_to_listeners(record_of(self), call); });
}

} // namespace tallowmere
