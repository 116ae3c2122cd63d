// Differences between the supported interpreters' C APIs, kept in one place.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cstdint>
#include <cstring>
#if PY_VERSION_HEX < 0x030C0000 && !defined(PYPY_VERSION)
#include <structmember.h> // PyMemberDef before 3.12
#endif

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

#ifndef PYPY_VERSION
// The referent of a weak reference as a new reference in `*out` (null once it is gone): 1
// when alive, 0 when gone, -1 with an exception set.
inline int weakref_target(PyObject* ref, PyObject** out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    int alive = PyWeakref_GetRef(ref, out);
    return alive;
#else
    PyObject* obj = PyWeakref_GET_OBJECT(ref);
    if (obj == Py_None) {
        *out = nullptr;
        return 0;
    }
    Py_INCREF(obj);
    *out = obj;
    return 1;
#endif
}

// The value stored under `key` in `dict` as a new reference in `*out` (null when absent): 1
// when found, 0 when not, -1 with an exception set. From 3.13 the reference is taken inside
// the lookup (PyDict_GetItemRef), so that on a free-threaded build another thread that
// replaces or deletes the value cannot free it first; before, only the GIL's holder changes a
// dict, and nothing between the lookup and the increment lets it go.
inline int dict_get_item_ref(PyObject* dict, PyObject* key, PyObject** out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, out);
#else
    PyObject* value = PyDict_GetItemWithError(dict, key);
    *out = Py_XNewRef(value);
    return value != nullptr ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
}

// Up to 3.12 every change to a dict gives it a new version, never given out before, so a
// dict that shows the version it had holds what it held then: an attribute write of an object
// goes through its __dict__ once that exists (3.11 and 3.12 move the object's inline values
// into the dict when it is made). 3.13 keeps the versions but writes an attribute of an object
// whose __dict__ still uses the object's inline values into those values, with no new version
// (nor a watcher's event), so there the versions do not tell; 3.14 has none.
#if PY_VERSION_HEX < 0x030D0000
inline constexpr bool kDictVersions = true;
inline std::uint64_t dict_version(PyObject* dict) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}
#else
inline constexpr bool kDictVersions = false;
inline std::uint64_t dict_version(PyObject*) noexcept {
    return 0;
}
#endif

// From 3.14, with the GIL, changes to a dict are followed through a dict watcher instead.
#if PY_VERSION_HEX >= 0x030E0000 && !defined(PYPY_VERSION) && !defined(Py_GIL_DISABLED)
#define TALLOWMERE_DICT_WATCHERS 1
#endif

#ifndef PYPY_VERSION
// The hash an exact str has cached, or -1 while it has none.
inline Py_hash_t cached_str_hash(PyObject* str) noexcept {
#if PY_VERSION_HEX >= 0x030F0000
    return PyUnstable_Unicode_GET_CACHED_HASH(str);
#elif defined(Py_GIL_DISABLED)
    return __atomic_load_n(&reinterpret_cast<PyASCIIObject*>(str)->hash, __ATOMIC_RELAXED);
#else
    return reinterpret_cast<PyASCIIObject*>(str)->hash;
#endif
}
#endif

// PyVectorcall_Function, inline (3.11 and earlier export only a function for it).
inline vectorcallfunc vectorcall_of(PyObject* callable) noexcept {
    PyTypeObject* type = Py_TYPE(callable);
    if (!(type->tp_flags & Py_TPFLAGS_HAVE_VECTORCALL)) {
        return nullptr;
    }
    vectorcallfunc func = nullptr;
    std::memcpy(&func, reinterpret_cast<char*>(callable) + type->tp_vectorcall_offset, sizeof func);
    return func;
}

// The member type of a __slots__ entry that holds an object and raises when unset.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr int kMemberObjectEx = Py_T_OBJECT_EX;
#else
inline constexpr int kMemberObjectEx = T_OBJECT_EX;
#endif

// The type's version tag when it is valid, else 0. A change to the type's dict makes the tag
// invalid, and a tag once given up is never given out again.
inline unsigned int valid_version_tag(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    if (!(PyType_GetFlags(type) & Py_TPFLAGS_VALID_VERSION_TAG)) {
        return 0;
    }
#endif
    return __atomic_load_n(&type->tp_version_tag, __ATOMIC_ACQUIRE);
}
#endif

// Runs `body` inside `obj`'s critical section on free-threaded builds, plainly with the GIL
// and on PyPy.
template <class Body> inline void in_critical_section(PyObject* obj, Body&& body) {
#ifdef Py_GIL_DISABLED
    Py_BEGIN_CRITICAL_SECTION(obj);
    body();
    Py_END_CRITICAL_SECTION();
#else
    (void)obj;
    body();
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
