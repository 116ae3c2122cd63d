// The SignalConnection type: __enter__, __exit__, collector support and registration.
#include "connection/connection.h"

#include "module/boundary.h"
#include "module/process_state.h"
#include "signal/signal.h"
#include "support/pyref.h"

namespace tallowmere {

namespace {

SignalConnectionObject* as_connection(PyObject* self) noexcept {
    return reinterpret_cast<SignalConnectionObject*>(self);
}

bool check_connection(PyObject* self) noexcept {
    return check_instance(self, process.connection_type, "SignalConnection");
}

PyObject* connection_enter(PyObject* self, PyObject*) noexcept {
    if (!check_connection(self)) {
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(as_connection(self)->id);
}

constexpr ParamSpec kExitSpec{
    "SignalConnection.__exit__()", {"_exc_type", "_exc_val", "_exc_tb"}, 3};

PyObject* connection_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
    if (!bind_fastcall(kExitSpec, args, nargs, kwnames) || !check_connection(self)) {
        return nullptr;
    }
    return guarded<PyObject*>(nullptr, [&] {
        SignalConnectionObject* conn = as_connection(self);
        if (conn->signal != nullptr) {
            // Keep the signal alive across the removal, which may run finalisers.
            PyRef signal = PyRef::borrow(conn->signal);
            disconnect(record_of(signal.get()), conn->id);
        }
        Py_RETURN_FALSE;
    });
}

int connection_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(as_connection(self)->signal);
    return 0;
}

int connection_clear(PyObject* self) noexcept {
    Py_CLEAR(as_connection(self)->signal);
    return 0;
}

// Untracked before the signal is released, so that a collection run by its release never
// reaches a half-torn object; the type goes last, as the instance kept it alive.
void connection_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(as_connection(self)->signal);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef kConnectionMethods[] = {
    {"__enter__", as_cfunction(connection_enter), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_cfunction(connection_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kConnectionSlots[] = {
    {.slot = Py_tp_dealloc, .pfunc = reinterpret_cast<void*>(connection_dealloc)},
    {.slot = Py_tp_traverse, .pfunc = reinterpret_cast<void*>(connection_traverse)},
    {.slot = Py_tp_clear, .pfunc = reinterpret_cast<void*>(connection_clear)},
    {.slot = Py_tp_methods, .pfunc = kConnectionMethods},
    TALLOWMERE_DISALLOW_INSTANTIATION_SLOT // where the interpreter lacks the flag
    {.slot = 0, .pfunc = nullptr},
};

// Collector support lets cycles through a connection (owner -> connection -> signal ->
// listener -> owner) be reclaimed.
PyType_Spec kConnectionSpec = {
    .name = "tallowmere.SignalConnection",
    .basicsize = static_cast<int>(sizeof(SignalConnectionObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    .slots = kConnectionSlots,
};

} // namespace

PyTypeObject* connection_type() noexcept {
    return store_first(process.connection_type, [] {
        return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kConnectionSpec));
    });
}

} // namespace tallowmere
