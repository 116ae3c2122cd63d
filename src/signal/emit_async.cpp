// Asynchronous emission: call the listeners now, gather their awaitables when awaited.
#include "signal/emission.h"

#include "module/names.h"

namespace tallowmere {

namespace {

// hasattr-style test: 1 present, 0 absent (AttributeError cleared), -1 failed.
int has_attribute(PyObject* obj, PyObject* name) noexcept {
    PyObject* value = PyObject_GetAttr(obj, name);
    if (value != nullptr) {
        Py_DECREF(value);
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// Closes the awaitables gathered before a listener raised under fast_fail. The listener's
// exception is pending on entry and is kept, unless looking up `close` fails: that error
// replaces it and the remaining awaitables are released unclosed.
void close_awaitables(SmallVector<PyRef, 4>& awaitables) noexcept {
    PyRef raised = PyRef::steal(compat::take_exception());
    for (PyRef& awaitable : awaitables) {
        int has_close = has_attribute(awaitable.get(), names.close);
        if (has_close < 0) {
            return; // the lookup's exception is pending; `raised` is released
        }
        if (has_close == 1) {
            PyRef ignored =
                PyRef::steal(PyObject_CallMethodObjArgs(awaitable.get(), names.close, nullptr));
            if (!ignored) {
                PyErr_Clear();
            }
        }
        awaitable.reset();
    }
    compat::restore_exception(raised.release());
}

} // namespace

PyObject* py_emit_async(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    EmitCall call;
    if (!bind_emission(self, args, kwargs, &call)) {
        return nullptr;
    }
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        SignalRecord& rec = record_of(self);
        Snapshot callables;
        if (!prepare_emission(rec, callables)) {
            return nullptr;
        }
        bool fast_fail = call.policy == ErrorPolicy::FastFail;
        std::size_t n = callables.size();
        SmallVector<PyRef, 16> results;
        results.reserve(n);
        SmallVector<std::size_t, 4> positions;
        SmallVector<PyRef, 4> awaitables;
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* callable = callables.data()[i];
            callables.taken(i + 1);
            PyRef result = PyRef::steal(PyObject_Call(callable, call.args, call.kwargs));
            Py_DECREF(callable);
            if (!result) {
                ensure_pending_exception();
                if (fast_fail) {
                    close_awaitables(awaitables);
                    return nullptr;
                }
                results.push_back(PyRef::steal(compat::take_exception()));
                continue;
            }
            int awaitable = has_attribute(result.get(), names.dunder_await);
            if (awaitable < 0) {
                return nullptr;
            }
            if (awaitable == 1) {
                positions.push_back(results.size());
                awaitables.push_back(std::move(result));
                results.push_back(PyRef::borrow(Py_None));
            } else {
                results.push_back(std::move(result));
            }
        }

        PyRef asyncio = get_asyncio(rec);
        if (!asyncio) {
            return nullptr;
        }
        PyRef loop = PyRef::steal(
            PyObject_CallMethodObjArgs(asyncio.get(), names.get_running_loop, nullptr));
        if (!loop) {
            return nullptr;
        }
        loop.reset();
        PyRef finalize = get_finalize_fn(rec);
        if (!finalize) {
            return nullptr;
        }

        PyRef call_args = PyRef::steal(PyTuple_New(4));
        PyRef result_list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
        PyRef position_list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(positions.size())));
        PyRef awaitable_tuple =
            PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(awaitables.size())));
        if (!call_args || !result_list || !position_list || !awaitable_tuple) {
            return nullptr;
        }
        for (std::size_t i = 0; i < n; ++i) {
            PyList_SET_ITEM(result_list.get(), static_cast<Py_ssize_t>(i), results[i].release());
        }
        for (std::size_t i = 0; i < positions.size(); ++i) {
            PyObject* index = PyLong_FromSize_t(positions[i]);
            if (index == nullptr) {
                return nullptr;
            }
            PyList_SET_ITEM(position_list.get(), static_cast<Py_ssize_t>(i), index);
            PyTuple_SET_ITEM(awaitable_tuple.get(), static_cast<Py_ssize_t>(i),
                             awaitables[i].release());
        }
        PyTuple_SET_ITEM(call_args.get(), 0, result_list.release());
        PyTuple_SET_ITEM(call_args.get(), 1, position_list.release());
        PyTuple_SET_ITEM(call_args.get(), 2, awaitable_tuple.release());
        PyTuple_SET_ITEM(call_args.get(), 3, PyBool_FromLong(fast_fail));
        return PyObject_Call(finalize.get(), call_args.get(), nullptr);
    });
}

} // namespace tallowmere
