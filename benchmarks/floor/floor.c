/* The floor for the emit benchmarks: the least a native signal can do.
 *
 * A Floor holds a plain list of callables. emit(*args, **kwargs) calls each one with
 * PyObject_Call(f, args, kwargs or NULL) and returns the list of results; emit_vector does
 * the same with PyObject_Vectorcall, the keywords unpacked once per emission into one array
 * of values behind the positional arguments and one tuple of names, which every listener
 * gets. connect(f) appends to the list and disconnect(f) removes the first equal element, as
 * list.remove does. No ordering, no locking, no snapshot, no error policy: anything a real
 * signal adds on top of this shows up as the difference to it.
 *
 * A Crossing is the least a native signal can do that calls its listeners from Python code
 * (on PyPy, where a call from native code into Python costs far more than one made by
 * JIT-compiled code): emit(*args) takes the interpreter's recursion check, as an emission that
 * may nest must, and calls one Python function, set with set_loop(fn), with the positional
 * tuple; that function loops over the listeners (benchmarks/bench.py keeps it).
 *
 * measure(fn, k) returns fn(k); it is a native frame of its own so that callgrind can count
 * the instructions of exactly that call (benchmarks/bench.py --instructions).
 * Built only for the benchmarks, never shipped. */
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

/* Room on the C stack for the arguments of most emissions; more go to the heap. */
#define FLOOR_SMALL_STACK 16

static PyObject *
floor_emit_vector(FloorObject *self, PyObject *args, PyObject *kwargs)
{
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs != NULL ? PyDict_GET_SIZE(kwargs) : 0;
    PyObject *small[FLOOR_SMALL_STACK];
    PyObject **stack = small;
    /* Slot 0 stays free for PY_VECTORCALL_ARGUMENTS_OFFSET (a bound method puts self there). */
    if (1 + nargs + nkw > FLOOR_SMALL_STACK) {
        stack = PyMem_Malloc((size_t)(1 + nargs + nkw) * sizeof(PyObject *));
        if (stack == NULL) {
            return PyErr_NoMemory();
        }
    }
    PyObject *kwnames = NULL;
    PyObject *results = NULL;
    for (Py_ssize_t j = 0; j < nargs; j++) {
        stack[1 + j] = PyTuple_GET_ITEM(args, j);
    }
    if (nkw != 0) {
        kwnames = PyTuple_New(nkw);
        if (kwnames == NULL) {
            goto done;
        }
        Py_ssize_t pos = 0, j = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames, j, key);
            stack[1 + nargs + j] = value; /* the dict is this call's own and outlives it */
            j++;
        }
    }
    PyObject *list = self->listeners;
    Py_ssize_t n = PyList_GET_SIZE(list);
    results = PyList_New(n);
    if (results == NULL) {
        goto done;
    }
    size_t nargsf = (size_t)nargs | PY_VECTORCALL_ARGUMENTS_OFFSET;
    Py_ssize_t i = 0;
    for (; i < n && i < PyList_GET_SIZE(list); i++) {
        PyObject *f = PyList_GET_ITEM(list, i);
        Py_INCREF(f);
        PyObject *r = PyObject_Vectorcall(f, stack + 1, nargsf, kwnames);
        Py_DECREF(f);
        if (r == NULL) {
            Py_CLEAR(results);
            goto done;
        }
        PyList_SET_ITEM(results, i, r);
    }
    if (i < n && PyList_SetSlice(results, i, n, NULL) < 0) {
        Py_CLEAR(results);
    }
done:
    Py_XDECREF(kwnames);
    if (stack != small) {
        PyMem_Free(stack);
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
    {"emit_vector", (PyCFunction)(void (*)(void))floor_emit_vector, METH_VARARGS | METH_KEYWORDS,
     "emit_vector(*args, **kwargs): emit, each listener called with PyObject_Vectorcall."},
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

typedef struct {
    PyObject_HEAD
    PyObject *loop; /* callable or NULL */
} CrossingObject;

static int
crossing_traverse(CrossingObject *self, visitproc visit, void *arg)
{
    Py_VISIT(self->loop);
    return 0;
}

static int
crossing_clear(CrossingObject *self)
{
    Py_CLEAR(self->loop);
    return 0;
}

static void
crossing_dealloc(CrossingObject *self)
{
    PyObject_GC_UnTrack(self);
    crossing_clear(self);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static PyObject *
crossing_emit(CrossingObject *self, PyObject *args, PyObject *kwargs)
{
    if (kwargs != NULL && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "Crossing.emit() takes no keyword arguments");
        return NULL;
    }
    if (self->loop == NULL) {
        return PyList_New(0);
    }
    if (Py_EnterRecursiveCall(" in Crossing.emit()")) {
        return NULL;
    }
    PyObject *results = PyObject_CallOneArg(self->loop, args);
    Py_LeaveRecursiveCall();
    return results;
}

static PyObject *
crossing_set_loop(CrossingObject *self, PyObject *loop)
{
    Py_INCREF(loop);
    Py_XSETREF(self->loop, loop);
    Py_RETURN_NONE;
}

static PyMethodDef crossing_methods[] = {
    {"emit", (PyCFunction)(void (*)(void))crossing_emit, METH_VARARGS | METH_KEYWORDS,
     "emit(*args): the loop's result for args."},
    {"set_loop", (PyCFunction)crossing_set_loop, METH_O, "set_loop(fn): emit calls fn(args)."},
    {NULL, NULL, 0, NULL},
};

static PyType_Slot crossing_slots[] = {
    {Py_tp_new, PyType_GenericNew},
    {Py_tp_dealloc, crossing_dealloc},
    {Py_tp_traverse, crossing_traverse},
    {Py_tp_clear, crossing_clear},
    {Py_tp_methods, crossing_methods},
    {0, NULL},
};

static PyType_Spec crossing_spec = {
    .name = "bench_floor.Crossing",
    .basicsize = sizeof(CrossingObject),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .slots = crossing_slots,
};

/* Not static and never inlined: callgrind finds it by this name. */
__attribute__((noinline)) PyObject *
bench_floor_measure(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    (void)module;
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "measure(fn, k) takes two arguments");
        return NULL;
    }
    return PyObject_CallOneArg(args[0], args[1]);
}

static PyMethodDef floor_module_methods[] = {
    {"measure", (PyCFunction)(void (*)(void))bench_floor_measure, METH_FASTCALL,
     "measure(fn, k): fn(k), in a native frame that callgrind counts by name."},
    {NULL, NULL, 0, NULL},
};

static int
floor_exec(PyObject *module)
{
    PyObject *type = PyType_FromSpec(&floor_spec);
    if (type == NULL) {
        return -1;
    }
    /* PyModule_AddObject (which steals on success): PyPy 3.9 has no PyModule_AddObjectRef. */
    if (PyModule_AddObject(module, "Floor", type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    type = PyType_FromSpec(&crossing_spec);
    if (type == NULL) {
        return -1;
    }
    if (PyModule_AddObject(module, "Crossing", type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

static PyModuleDef_Slot floor_module_slots[] = {
    {Py_mod_exec, floor_exec},
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "bench_floor",
    .m_doc = "Benchmark floor: a list of callables called with PyObject_Call or PyObject_Vectorcall.",
    .m_size = 0,
    .m_methods = floor_module_methods,
    .m_slots = floor_module_slots,
};

PyMODINIT_FUNC
PyInit_bench_floor(void)
{
    return PyModuleDef_Init(&floor_module);
}
