// The SignalConnection type: __enter__, __exit__, collector support and registration.
#include "connection/connection.h"

#include "module/boundary.h"
#include "module/pyref.h"
#include "signal/signal.h"

#include <atomic>

namespace tallowmere {

namespace {

PyTypeObject* g_connection_type = nullptr;

SignalConnectionObject* as_connection(PyObject* self) noexcept {
    return reinterpret_cast<SignalConnectionObject*>(self);
}

bool check_connection(PyObject* self) noexcept {
    return check_instance(self, g_connection_type, "SignalConnection");
}

PyObject* connection_enter(PyObject* self, PyObject*) noexcept {
    if (!check_connection(self)) {
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(as_connection(self)->id);
}

const char* const kExitParams[] = {"_exc_type", "_exc_val", "_exc_tb"};
constexpr ParamSpec kExitSpec{"SignalConnection.__exit__()", kExitParams, 3, 3};

PyObject* connection_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
    PyObject* a[3];
    if (!bind_fastcall(kExitSpec, args, nargs, kwnames, a) || !check_connection(self)) {
        return nullptr;
    }
    return guarded<PyObject*>(nullptr, [&] {
        SignalConnectionObject* conn = as_connection(self);
        if (conn->signal != nullptr) {
            // Keep the signal alive across the removal, which may run finalisers.
            PyRef signal = PyRef::borrow(conn->signal);
            signal_disconnect(signal.get(), conn->id);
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

void connection_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(as_connection(self)->signal);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef kConnectionMethods[] = {
    {"__enter__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connection_enter)),
     METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connection_exit)),
     METH_FASTCALL | METH_KEYWORDS, "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kConnectionSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(connection_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(connection_clear)},
    {Py_tp_methods, kConnectionMethods},
    TALLOWMERE_DISALLOW_INSTANTIATION_SLOT{0, nullptr},
};

// Collector support lets cycles through a connection (owner -> connection -> signal ->
// listener -> owner) be reclaimed.
PyType_Spec kConnectionSpec = {
    "tallowmere.SignalConnection",
    static_cast<int>(sizeof(SignalConnectionObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    kConnectionSlots,
};

} // namespace

PyTypeObject* connection_type() noexcept {
    static std::atomic<PyTypeObject*> stored{nullptr};
    if (PyTypeObject* type = stored.load(std::memory_order_acquire)) {
        return type;
    }
    auto* made = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kConnectionSpec));
    if (made == nullptr) {
        return nullptr;
    }
    PyTypeObject* expected = nullptr;
    if (!stored.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        made = expected;
    }
    g_connection_type = made;
    return made;
}

SignalConnectionObject* connection_alloc() noexcept {
    PyTypeObject* type = g_connection_type;
    return reinterpret_cast<SignalConnectionObject*>(type->tp_alloc(type, 0));
}

} // namespace tallowmere
