// Differences between the supported interpreters' C APIs, kept in one place.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
#define TALLOWMERE_NO_DISALLOW_INSTANTIATION 1
#define Py_TPFLAGS_DISALLOW_INSTANTIATION 0
#endif

namespace tallowmere::compat {

// New reference to the qualified name of a type, or null with an exception set.
inline PyObject* type_qualname(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030B0000 && !defined(PYPY_VERSION)
    return PyType_GetQualName(type);
#else
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__");
#endif
}

// PyLong_AsLong with CPython's rules: only integers and objects with __index__ convert
// (PyPy's would also take floats through __int__).
inline long as_long(PyObject* obj) noexcept {
#ifdef PYPY_VERSION
    if (!PyLong_Check(obj)) {
        PyObject* index = PyNumber_Index(obj);
        if (index == nullptr) {
            return -1;
        }
        long v = PyLong_AsLong(index);
        Py_DECREF(index);
        return v;
    }
#endif
    return PyLong_AsLong(obj);
}

// From 3.14 CPython can put a local variable's value on the value stack without a reference
// of its own, and can tell whether an object is a temporary that only that stack holds.
#if PY_VERSION_HEX >= 0x030E0000 && !defined(PYPY_VERSION)
inline constexpr bool kStackBorrowsLocals = true;
#else
inline constexpr bool kStackBorrowsLocals = false;
#endif

// True when `obj` is a temporary that nothing but the calling frame's value stack refers to.
// Only meaningful before the caller takes a reference of its own; false where the
// interpreter cannot tell.
inline bool is_unique_temporary(PyObject* obj) noexcept {
#if PY_VERSION_HEX >= 0x030E0000 && !defined(PYPY_VERSION)
    return PyUnstable_Object_IsUniqueReferencedTemporary(obj) == 1;
#else
    (void)obj;
    return false;
#endif
}

// Takes the pending exception as a normalised instance carrying its traceback; null if none.
inline PyObject* take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && !defined(PYPY_VERSION)
    return PyErr_GetRaisedException();
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) {
        return nullptr;
    }
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) {
        PyException_SetTraceback(value, tb);
    }
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Raises an exception instance (taken over) as the pending exception.
inline void restore_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && !defined(PYPY_VERSION)
    PyErr_SetRaisedException(exc);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// Whether listeners are best called through vectorcall. On PyPy every call from C crosses
// into the interpreter, and there PyObject_Vectorcall packs the argument array into a new
// tuple (and the keyword names and values into a new dict) on every call, while
// PyObject_Call hands over the emission's own tuple and dict: measured on PyPy 7.3 and 8.0,
// vectorcall costs 3-18% more per positional call and 35-60% more per keyword call. So PyPy
// keeps PyObject_Call; where a call has exactly one positional argument and no keywords,
// call_one_arg is cheaper still there (20-30% under PyObject_Call).
#ifdef PYPY_VERSION
inline constexpr bool kVectorcallListeners = false;
#else
inline constexpr bool kVectorcallListeners = true;
#endif

// Calls `callable` with the one positional argument of `args` (a 1-tuple) and no keywords:
// PyObject_CallOneArg where that is the cheaper form, PyObject_Call with the tuple elsewhere.
inline PyObject* call_one_arg(PyObject* callable, PyObject* args) noexcept {
#ifdef PYPY_VERSION
    return PyObject_CallOneArg(callable, PyTuple_GET_ITEM(args, 0));
#else
    return PyObject_Call(callable, args, nullptr);
#endif
}

#ifdef TALLOWMERE_NO_DISALLOW_INSTANTIATION
// Stands in for Py_TPFLAGS_DISALLOW_INSTANTIATION, with the interpreter's own message.
inline PyObject* refuse_instantiation(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}
#define TALLOWMERE_DISALLOW_INSTANTIATION_SLOT                                                     \
    {.slot = Py_tp_new, .pfunc = reinterpret_cast<void*>(tallowmere::compat::refuse_instantiation)},
#else
#define TALLOWMERE_DISALLOW_INSTANTIATION_SLOT
#endif

} // namespace tallowmere::compat
