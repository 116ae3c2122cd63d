// The call boundary: argument binding, receiver checks and conversion of internal failures.
#pragma once

#include "support/compat.h"
#include "support/pyref.h"

#include <array>
#include <cstddef>
#include <optional>

namespace tallowmere {

// The declared parameters of one slot or method, all positional-or-keyword, e.g.
// `constexpr ParamSpec kSpec{"Signal.connect()", {"callback", "weak", "priority"}, 1};`.
template <std::size_t N> struct ParamSpec {
    static_assert(N > 0);
    const char* full_name;            // as reported in errors
    std::array<const char*, N> names; // in order
    int required;                     // the first `required` parameters have no default

    constexpr ParamSpec(const char* full_name, const char* const (&names)[N], int required)
        : full_name(full_name), names(), required(required) {
        for (std::size_t i = 0; i < N; ++i) {
            this->names[i] = names[i];
        }
    }
};

// One borrowed reference or null (not given) per declared parameter.
template <std::size_t N> using BoundArgs = std::array<PyObject*, N>;
// One owned reference or null (not given) per declared parameter: what is read out of a
// keyword dict, which another thread may change once it is read.
template <std::size_t N> using OwnedArgs = std::array<PyRef, N>;

namespace detail {

// A ParamSpec with its count as a value, for the binding code that serves every size.
struct ParamList {
    const char* full_name;
    const char* const* names;
    int count;
    int required;

    template <std::size_t N>
    constexpr ParamList(const ParamSpec<N>& spec) noexcept
        : full_name(spec.full_name), names(spec.names.data()), count(static_cast<int>(N)),
          required(spec.required) {}
};

bool bind_fastcall(const ParamList& params, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** out) noexcept;
bool bind_tuple_dict(const ParamList& params, PyObject* args, PyObject* kwargs,
                     PyRef* out) noexcept;

} // namespace detail

// Binds a fast-call argument vector; nullopt with the binding TypeError set.
template <std::size_t N>
std::optional<BoundArgs<N>> bind_fastcall(const ParamSpec<N>& spec, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kwnames) noexcept {
    BoundArgs<N> out;
    if (!detail::bind_fastcall(spec, args, nargs, kwnames, out.data())) {
        return std::nullopt;
    }
    return out;
}

// Binds an argument tuple and keyword dict; nullopt with the binding TypeError set.
template <std::size_t N>
std::optional<OwnedArgs<N>> bind_tuple_dict(const ParamSpec<N>& spec, PyObject* args,
                                            PyObject* kwargs) noexcept {
    OwnedArgs<N> out;
    if (!detail::bind_tuple_dict(spec, args, kwargs, out.data())) {
        return std::nullopt;
    }
    return out;
}

// A method of any of the calling conventions, as the method table stores it.
template <class R, class... Args> PyCFunction as_cfunction(R (*method)(Args...)) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

// Looks `name` up on `obj` with hasattr's rule: 1 present (value in *out if asked), 0 absent
// (AttributeError cleared), -1 failed.
int lookup_optional(PyObject* obj, PyObject* name, PyRef* out = nullptr) noexcept;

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

// The exception type, derived from BaseException, that reports failures of native code;
// borrowed, made on first use; null with an exception set.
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
