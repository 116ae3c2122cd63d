// The call boundary: argument binding, receiver checks and conversion of internal failures.
#pragma once

#include "module/compat.h"

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>

namespace tallowmere {

// The declared parameters of one slot or method; all positional-or-keyword.
struct ParamSpec {
    const char* full_name;    // as reported in errors, e.g. "Signal.connect()"
    const char* const* names; // parameter names, in order
    int count;                // number of parameters
    int required;             // the first `required` parameters have no default
};

// Binds a fast-call argument vector; `out[i]` receives a borrowed reference or null.
bool bind_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** out) noexcept;

// Binds an argument tuple and keyword dict; `out[i]` receives a borrowed reference or null.
bool bind_tuple_dict(const ParamSpec& spec, PyObject* args, PyObject* kwargs,
                     PyObject** out) noexcept;

// Replaces a pending TypeError (exactly that type) by "argument 'NAME': <text>" keeping its
// cause; any other pending error is left as it is. Always returns false.
bool wrap_argument_error(const char* name) noexcept;

// Raises "'<qualname>' object is not an instance of '<expected>'" (or the None form).
void raise_not_instance(PyObject* obj, const char* expected) noexcept;

inline bool is_instance_of(PyObject* obj, PyTypeObject* type) noexcept {
    return Py_IS_TYPE(obj, type) || PyType_IsSubtype(Py_TYPE(obj), type);
}

// True when `obj` is an instance of `type`; otherwise raises the receiver TypeError.
inline bool check_instance(PyObject* obj, PyTypeObject* type, const char* expected) noexcept {
    if (is_instance_of(obj, type)) [[likely]] {
        return true;
    }
    raise_not_instance(obj, expected);
    return false;
}

// The exception type, derived from BaseException, that reports failures of native code.
PyObject* internal_failure_type() noexcept;

// Raises the internal failure with `what`; aborts when even that fails.
void raise_internal_failure(const char* what) noexcept;

// Ensures an exception is pending: SystemError when a failure set none.
inline void ensure_pending_exception() noexcept {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
}

[[noreturn]] void abort_with(const char* message) noexcept;

// Turns the C++ exception in flight into a Python exception (call from a catch block).
void raise_current_exception() noexcept;

// Runs `body` so that no C++ exception leaves it: one in flight becomes a Python exception
// and `failure` is returned instead.
template <class R, class F> inline R guarded(R failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        raise_current_exception();
        return failure;
    }
}

} // namespace tallowmere
