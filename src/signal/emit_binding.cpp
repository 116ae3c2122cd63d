// Binding of emit's and emit_async's arguments: the positional tuple, the listeners' keywords
// and the error policy.
#include "signal/emission.h"

#include <cstring>

namespace tallowmere {

namespace {

bool parse_error_policy(const char* text, Py_ssize_t size, ErrorPolicy* out) noexcept {
    if (size == 9 && std::memcmp(text, "fast_fail", 9) == 0) {
        *out = ErrorPolicy::FastFail;
        return true;
    }
    if (size == 7 && std::memcmp(text, "collect", 7) == 0) {
        *out = ErrorPolicy::Collect;
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "on_error must be 'fast_fail' or 'collect'.");
    return false;
}

// False when no key of the caller's few keywords can be on_error: each one is an exact str
// whose cached hash differs from that of on_error, so the lookup can be skipped. Equal strings
// hash equally, so this never misses one.
bool may_hold_on_error(PyObject* kwargs) noexcept {
#ifdef PYPY_VERSION
    (void)kwargs;
    return true;
#else
    constexpr Py_ssize_t kMostScanned = 8; // beyond, one lookup is cheaper than the scan
    Py_hash_t hash = compat::cached_str_hash(process.names.on_error); // interned: hashed
    if (hash == -1 || PyDict_GET_SIZE(kwargs) > kMostScanned) {
        return true;
    }
    bool may = false;
    compat::in_critical_section(kwargs, [&] {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        // As many steps as the dict has keys, which spares the step that finds the end.
        for (Py_ssize_t left = PyDict_GET_SIZE(kwargs); left != 0 && !may; --left) {
            if (!PyDict_Next(kwargs, &pos, &key, nullptr)) {
                break;
            }
            Py_hash_t key_hash = PyUnicode_CheckExact(key) ? compat::cached_str_hash(key) : -1;
            may = key_hash == -1 || key_hash == hash;
        }
    });
    return may;
#endif
}

[[gnu::noinline]] bool bind_emission_keywords(PyObject* kwargs, EmitCall* call) noexcept {
    if (!may_hold_on_error(kwargs)) {
        call->kwargs = kwargs;
        return true;
    }
    PyObject* on_error = PyDict_GetItemWithError(kwargs, process.names.on_error);
    if (on_error == nullptr) {
        if (PyErr_Occurred()) {
            return false;
        }
        call->kwargs = kwargs;
        return true;
    }
    PyRef keep = PyRef::borrow(on_error);
    if (!PyUnicode_Check(on_error)) {
        raise_not_instance(on_error, "str");
        return wrap_argument_error("on_error");
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(on_error, &size);
    if (text == nullptr || !parse_error_policy(text, size, &call->policy)) {
        return false;
    }
    if (PyDict_GET_SIZE(kwargs) == 1) {
        return true; // listeners get no keyword arguments at all
    }
    // The caller's dict is never changed: listeners get a copy without on_error.
    call->kwargs_copy = PyRef::steal(PyDict_Copy(kwargs));
    if (!call->kwargs_copy || PyDict_DelItem(call->kwargs_copy.get(), process.names.on_error) < 0) {
        return false;
    }
    call->kwargs = call->kwargs_copy.get();
    return true;
}

} // namespace

bool bind_emission(PyObject* self, PyObject* args, PyObject* kwargs, EmitCall* call) noexcept {
    call->args = args;
    call->kwargs = nullptr;
    call->policy = ErrorPolicy::FastFail;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0 &&
        !bind_emission_keywords(kwargs, call)) {
        return false;
    }
    return check_signal(self);
}

} // namespace tallowmere
