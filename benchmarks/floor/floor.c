/* The floor for the emit benchmarks: the least a native signal can do.
 *
 * A Floor holds a plain list of callables. emit(*args, **kwargs) calls each one with
 * PyObject_Call(f, args, kwargs or NULL) and returns the list of results; connect(f) appends
 * to the list and disconnect(f) removes the first equal element, as list.remove does.
 * No ordering, no locking, no snapshot, no error policy: anything a real signal adds on top
 * of this shows up as the difference to it. Built only for the benchmarks, never shipped. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

typedef struct {
    PyObject_HEAD
    PyObject *listeners; /* list */
} FloorObject;

static PyObject *
floor_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != NULL && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "Floor() takes no arguments");
        return NULL;
    }
    FloorObject *self = (FloorObject *)type->tp_alloc(type, 0);
    if (self == NULL) {
        return NULL;
    }
    self->listeners = PyList_New(0);
    if (self->listeners == NULL) {
        Py_DECREF(self);
        return NULL;
    }
    return (PyObject *)self;
}

static int
floor_traverse(FloorObject *self, visitproc visit, void *arg)
{
    Py_VISIT(self->listeners);
    return 0;
}

static int
floor_clear(FloorObject *self)
{
    Py_CLEAR(self->listeners);
    return 0;
}

static void
floor_dealloc(FloorObject *self)
{
    PyObject_GC_UnTrack(self);
    floor_clear(self);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static PyObject *
floor_emit(FloorObject *self, PyObject *args, PyObject *kwargs)
{
    PyObject *kw = (kwargs != NULL && PyDict_GET_SIZE(kwargs) != 0) ? kwargs : NULL;
    PyObject *list = self->listeners;
    Py_ssize_t n = PyList_GET_SIZE(list);
    PyObject *results = PyList_New(n);
    if (results == NULL) {
        return NULL;
    }
    Py_ssize_t i = 0;
    /* A listener may shorten the list; the bound is read again on every step. */
    for (; i < n && i < PyList_GET_SIZE(list); i++) {
        PyObject *f = PyList_GET_ITEM(list, i);
        Py_INCREF(f);
        PyObject *r = PyObject_Call(f, args, kw);
        Py_DECREF(f);
        if (r == NULL) {
            Py_DECREF(results);
            return NULL;
        }
        PyList_SET_ITEM(results, i, r);
    }
    if (i < n && PyList_SetSlice(results, i, n, NULL) < 0) {
        Py_DECREF(results);
        return NULL;
    }
    return results;
}

static PyObject *
floor_connect(FloorObject *self, PyObject *f)
{
    if (PyList_Append(self->listeners, f) < 0) {
        return NULL;
    }
    Py_RETURN_NONE;
}

static PyObject *
floor_disconnect(FloorObject *self, PyObject *f)
{
    PyObject *list = self->listeners;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
        PyObject *item = PyList_GET_ITEM(list, i);
        Py_INCREF(item);
        int eq = PyObject_RichCompareBool(item, f, Py_EQ);
        Py_DECREF(item);
        if (eq < 0) {
            return NULL;
        }
        if (eq) {
            if (PyList_SetSlice(list, i, i + 1, NULL) < 0) {
                return NULL;
            }
            Py_RETURN_NONE;
        }
    }
    PyErr_SetString(PyExc_ValueError, "Floor.disconnect(f): f not connected");
    return NULL;
}

static Py_ssize_t
floor_length(FloorObject *self)
{
    return PyList_GET_SIZE(self->listeners);
}

static PyMethodDef floor_methods[] = {
    {"emit", (PyCFunction)(void (*)(void))floor_emit, METH_VARARGS | METH_KEYWORDS,
     "emit(*args, **kwargs): call every listener, return their results."},
    {"connect", (PyCFunction)floor_connect, METH_O, "connect(f): append f."},
    {"disconnect", (PyCFunction)floor_disconnect, METH_O, "disconnect(f): remove f."},
    {NULL, NULL, 0, NULL},
};

static PyType_Slot floor_slots[] = {
    {Py_tp_new, floor_new},
    {Py_tp_dealloc, floor_dealloc},
    {Py_tp_traverse, floor_traverse},
    {Py_tp_clear, floor_clear},
    {Py_tp_methods, floor_methods},
    {Py_mp_length, floor_length},
    {0, NULL},
};

static PyType_Spec floor_spec = {
    .name = "bench_floor.Floor",
    .basicsize = sizeof(FloorObject),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .slots = floor_slots,
};

static int
floor_exec(PyObject *module)
{
    PyObject *type = PyType_FromSpec(&floor_spec);
    if (type == NULL) {
        return -1;
    }
    int rc = PyModule_AddObjectRef(module, "Floor", type);
    Py_DECREF(type);
    return rc;
}

static PyModuleDef_Slot floor_module_slots[] = {
    {Py_mod_exec, floor_exec},
    {0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "bench_floor",
    .m_doc = "Benchmark floor: a list of callables called with PyObject_Call.",
    .m_size = 0,
    .m_slots = floor_module_slots,
};

PyMODINIT_FUNC
PyInit_bench_floor(void)
{
    return PyModuleDef_Init(&floor_module);
}
