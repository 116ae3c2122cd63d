// Asynchronous emission: call the listeners now, gather their awaitables when awaited.
#include "signal/emission.h"
#include "signal/listener_args.h"
#ifdef PYPY_VERSION
#include "signal/pypy_dispatch.h"
#include "support/recursion_guard.h"
#endif

namespace tallowmere {

namespace {

// The listeners' results, in order, with the awaitables among them set aside: each awaitable's
// place in `results` holds None until the finaliser puts its outcome there.
struct AsyncResults {
    SmallVector<PyRef, 16> results;
    SmallVector<std::size_t, 4> positions;
    SmallVector<PyRef, 4> awaitables;
};

// Closes the awaitables gathered before a listener raised under fast_fail. The listener's
// exception is pending on entry and is kept, unless looking up `close` fails: that error
// replaces it and the remaining awaitables are released unclosed.
void close_awaitables(SmallVector<PyRef, 4>& awaitables) noexcept {
    if (awaitables.empty()) {
        return; // nothing to close: the exception stays pending untouched
    }
    PyRef raised = PyRef::steal(compat::take_exception());
    for (PyRef& awaitable : awaitables) {
        int has_close = lookup_optional(awaitable.get(), process.names.close);
        if (has_close < 0) {
            return; // the lookup's exception is pending; `raised` is released
        }
        if (has_close == 1) {
            PyRef ignored = PyRef::steal(
                PyObject_CallMethodObjArgs(awaitable.get(), process.names.close, nullptr));
            if (!ignored) {
                PyErr_Clear();
            }
        }
        awaitable.reset();
    }
    compat::restore_exception(raised.release());
}

// Calls each listener in order and sorts its result into `out`. False with an exception set
// when a listener raised under fast_fail (the awaitables gathered so far are closed) or a
// result's `__await__` lookup failed.
bool call_listeners(Snapshot& callables, const EmitCall& call, AsyncResults& out) {
    std::size_t n = callables.size();
    out.results.reserve(n);
    ListenerArgs args(call.args, call.kwargs);
    for (std::size_t i = 0; i < n; ++i) {
        PyRef result = PyRef::steal(call_listener(callables, i, args));
        if (!result) {
            ensure_pending_exception();
            if (call.policy == ErrorPolicy::FastFail) {
                close_awaitables(out.awaitables);
                return false;
            }
            out.results.push_back(PyRef::steal(compat::take_exception()));
            continue;
        }
        int awaitable = lookup_optional(result.get(), process.names.dunder_await);
        if (awaitable < 0) {
            return false;
        }
        if (awaitable == 1) {
            out.positions.push_back(out.results.size());
            out.awaitables.push_back(std::move(result));
            out.results.push_back(PyRef::borrow(Py_None));
        } else {
            out.results.push_back(std::move(result));
        }
    }
    return true;
}

// The finalising call: _tallowmere_finalize(results, positions, awaitables, fast_fail), whose
// coroutine is returned unawaited; the results' references pass into its arguments.
PyObject* call_finalize(PyObject* finalize, AsyncResults& in, bool fast_fail) {
    std::size_t n = in.results.size();
    std::size_t pending = in.positions.size();
    PyRef call_args = PyRef::steal(PyTuple_New(4));
    PyRef result_list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    PyRef position_list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(pending)));
    PyRef awaitable_tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(pending)));
    if (!call_args || !result_list || !position_list || !awaitable_tuple) {
        return nullptr;
    }
    for (std::size_t i = 0; i < n; ++i) {
        PyList_SET_ITEM(result_list.get(), static_cast<Py_ssize_t>(i), in.results[i].release());
    }
    for (std::size_t i = 0; i < pending; ++i) {
        PyObject* index = PyLong_FromSize_t(in.positions[i]);
        if (index == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(position_list.get(), static_cast<Py_ssize_t>(i), index);
        PyTuple_SET_ITEM(awaitable_tuple.get(), static_cast<Py_ssize_t>(i),
                         in.awaitables[i].release());
    }
    PyTuple_SET_ITEM(call_args.get(), 0, result_list.release());
    PyTuple_SET_ITEM(call_args.get(), 1, position_list.release());
    PyTuple_SET_ITEM(call_args.get(), 2, awaitable_tuple.release());
    PyTuple_SET_ITEM(call_args.get(), 3, PyBool_FromLong(fast_fail));
    return PyObject_Call(finalize, call_args.get(), nullptr);
}

// The finaliser, once asyncio is imported and has a running loop; null with an exception set.
PyRef finalize_in_running_loop(SignalRecord& rec) {
    PyRef asyncio = get_asyncio(rec);
    if (!asyncio) {
        return asyncio;
    }
    PyRef loop = PyRef::steal(
        PyObject_CallMethodObjArgs(asyncio.get(), process.names.get_running_loop, nullptr));
    if (!loop) {
        return loop;
    }
    loop.reset();
    return get_finalize_fn(rec);
}

} // namespace

PyObject* py_emit_async(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    EmitCall call;
    if (!bind_emission(self, args, kwargs, "Signal.emit_async()", &call)) {
        return nullptr;
    }
    SignalRecord& rec = record_of(self);
    if (stack_too_short_to_nest() && has_listeners(rec)) [[unlikely]] {
        raise_stack_exhausted();
        return nullptr;
    }
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
#ifdef PYPY_VERSION
        bool finished = false;
        if (PyObject* sorted = nullptr; emit_async_through_loop(rec, call, &sorted, &finished)) {
            if (finished || sorted == nullptr) {
                return sorted;
            }
            PyRef finalize_args = PyRef::steal(sorted);
            PyRef finalize = finalize_args ? finalize_in_running_loop(rec) : PyRef();
            return finalize ? PyObject_Call(finalize.get(), finalize_args.get(), nullptr) : nullptr;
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
        AsyncResults results;
        if (!prepare_emission(rec, callables) || !call_listeners(callables, call, results)) {
            return nullptr;
        }
        PyRef finalize = finalize_in_running_loop(rec);
        if (!finalize) {
            return nullptr;
        }
        return call_finalize(finalize.get(), results, call.policy == ErrorPolicy::FastFail);
    });
}

} // namespace tallowmere
