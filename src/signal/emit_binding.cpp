// Binding of emit's and emit_async's arguments: the positional tuple, the listeners' keywords
// and the error policy.
#include "signal/emission.h"
#ifdef PYPY_VERSION
#include "signal/pypy_dispatch.h"
#endif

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

// True when `key` has the text "on_error" (`name`, with its hash). Keywords fill parameters by
// their text, so the code points are compared and no __eq__ or __hash__ of a str subclass is
// called; nothing here runs Python code, so it may run inside a dict's critical section.
bool is_on_error_key(PyObject* key, PyObject* name, Py_hash_t name_hash) noexcept {
    if (key == name) {
        return true;
    }
    if (!PyUnicode_Check(key)) {
        return false; // listeners are called with it, and fail as a plain call does
    }
#ifndef PYPY_VERSION
    // Equal texts hash equally: an exact str whose hash is cached and differs is another text.
    if (PyUnicode_CheckExact(key)) {
        Py_hash_t hash = compat::cached_str_hash(key);
        if (hash != -1 && hash != name_hash) {
            return false;
        }
    }
#else
    (void)name_hash;
#endif
    return PyUnicode_CompareWithASCIIString(key, "on_error") == 0;
}

// The keys of `dict` with the text "on_error": how many (0, 1, or 2 for two or more), and the
// first one with its value (borrowed). The caller holds the dict's critical section, or the
// dict is its own.
struct OnErrorKeys {
    int count = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
};

OnErrorKeys find_on_error(PyObject* dict) noexcept {
    PyObject* name = process.names.on_error;
#ifndef PYPY_VERSION
    Py_hash_t name_hash = compat::cached_str_hash(name); // interned, so hashed
#else
    Py_hash_t name_hash = -1;
#endif
    OnErrorKeys found;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // As many steps as the dict has keys, which spares the step that finds the end.
    for (Py_ssize_t left = PyDict_GET_SIZE(dict); left != 0 && found.count < 2; --left) {
        if (!PyDict_Next(dict, &pos, &key, &value)) {
            break;
        }
        if (is_on_error_key(key, name, name_hash) && found.count++ == 0) {
            found.key = key;
            found.value = value;
        }
    }
    return found;
}

// `dict` (its own) without the key object `key`, found by identity. A key that is an exact str
// is deleted by its own hash; any other is left out of a new dict, so that no __hash__ or
// __eq__ of a str subclass is called for it (the other keys are hashed, as the dict that a plain
// call gathers its **kwargs in hashes them). Null with an exception set on failure.
// find_on_error, on PyPy through the embedded code where it can be had (far cheaper there than
// the C API's walk of the dict); false with an exception set.
bool search_on_error(PyObject* dict, OnErrorKeys* out) noexcept {
#ifdef PYPY_VERSION
    int count = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    int searched = find_on_error_through_loop(dict, &count, &key, &value);
    if (searched < 0) {
        return false;
    }
    if (searched == 1) {
        *out = OnErrorKeys{count, key, value};
        return true;
    }
#endif
    *out = find_on_error(dict);
    return true;
}

PyObject* without_key(PyRef dict, PyObject* key) noexcept {
    PyRef held = PyRef::borrow(key);
    if (PyUnicode_CheckExact(key)) {
        if (PyDict_DelItem(dict.get(), key) < 0) {
            return nullptr;
        }
        return dict.release();
    }
    PyRef rest = PyRef::steal(PyDict_New());
    if (!rest) {
        return nullptr;
    }
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(dict.get(), &pos, &k, &v)) {
        if (k == key) {
            continue;
        }
        PyRef item_key = PyRef::borrow(k); // held while a __hash__ runs
        PyRef item_value = PyRef::borrow(v);
        if (PyDict_SetItem(rest.get(), k, v) < 0) {
            return nullptr;
        }
    }
    return rest.release();
}

bool parse_on_error(PyObject* on_error, EmitCall* call) noexcept {
    if (!PyUnicode_Check(on_error)) {
        raise_not_instance(on_error, "str");
        return wrap_argument_error("on_error");
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(on_error, &size);
    return text != nullptr && parse_error_policy(text, size, &call->policy);
}

// False when no key of the caller's few keywords can be spelled on_error: each one is an exact
// str whose cached hash differs from that of on_error. Equal texts hash equally, so this never
// misses one.
bool may_hold_on_error(PyObject* kwargs) noexcept {
#ifdef PYPY_VERSION
    (void)kwargs;
    return true;
#else
    constexpr Py_ssize_t kMostScanned = 8; // beyond, the thorough search below runs at once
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

// The caller's dict is never changed, and another thread may change it while this runs: only
// whether it holds on_error is read from it, in its critical section. on_error is then read
// from a private copy and deleted there, and the listeners get the rest of the copy, or no
// keywords at all when nothing is left.
// `known`, when given, is what a search of the caller's dict already found.
[[gnu::noinline]] bool bind_on_error(PyObject* kwargs, const char* full_name, EmitCall* call,
                                     const OnErrorKeys* known = nullptr) noexcept {
    OnErrorKeys shared;
    PyRef only_value; // the value, when on_error is the dict's only key
    bool searched = true;
    compat::in_critical_section(kwargs, [&] {
        if (known != nullptr) {
            shared = *known;
        } else {
            searched = search_on_error(kwargs, &shared);
        }
        if (searched && shared.count == 1 && PyDict_GET_SIZE(kwargs) == 1) {
            only_value = PyRef::borrow(shared.value); // the whole of a one-item copy
        }
    });
    if (!searched) {
        return false;
    }
    if (shared.count == 0) {
        return true; // listeners get the caller's dict
    }
    call->kwargs = nullptr;
    if (only_value) {
        return parse_on_error(only_value.get(), call); // listeners get no keyword arguments
    }
    PyRef copy = PyRef::steal(PyDict_Copy(kwargs));
    if (!copy) {
        return false;
    }
    OnErrorKeys found; // the copy is this call's alone
    if (!search_on_error(copy.get(), &found)) {
        return false;
    }
    if (found.count > 1) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument 'on_error'", full_name);
        return false;
    }
    if (found.count == 1) {
        PyRef on_error = PyRef::borrow(found.value);
        if (!parse_on_error(on_error.get(), call)) {
            return false;
        }
        copy = PyRef::steal(without_key(std::move(copy), found.key));
        if (!copy) {
            return false;
        }
    }
    if (PyDict_GET_SIZE(copy.get()) != 0) {
        call->kwargs = copy.get();
        call->kwargs_copy = std::move(copy);
    }
    return true;
}

// Out of line, so that an emission without keywords pays nothing for them.
[[gnu::noinline]] bool bind_keywords(PyObject* kwargs, const char* full_name,
                                     EmitCall* call) noexcept {
    call->kwargs = kwargs;
    return !may_hold_on_error(kwargs) || bind_on_error(kwargs, full_name, call);
}

} // namespace

bool bind_emission(PyObject* self, PyObject* args, PyObject* kwargs, const char* full_name,
                   EmitCall* call) noexcept {
    call->args = args;
    call->kwargs = nullptr;
    call->policy = ErrorPolicy::FastFail;
    bool keywords = kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0;
#ifdef PYPY_VERSION
    call->on_error_unsearched = nullptr;
    // Left to the emission only for a receiver that passes its check, whose error comes second.
    if (keywords && is_instance_of(self, process.signal_type)) {
        call->kwargs = kwargs;
        call->on_error_unsearched = full_name;
        return true;
    }
#endif
    if (keywords && !bind_keywords(kwargs, full_name, call)) {
        return false;
    }
    return check_signal(self);
}

#ifdef PYPY_VERSION
bool finish_deferred_binding(EmitCall* call) noexcept {
    const char* full_name = call->on_error_unsearched;
    call->on_error_unsearched = nullptr;
    return bind_on_error(call->kwargs, full_name, call);
}

bool finish_binding_with(EmitCall* call, int count, PyObject* key, PyObject* value) noexcept {
    const char* full_name = call->on_error_unsearched;
    call->on_error_unsearched = nullptr;
    OnErrorKeys known{count, key, value};
    return bind_on_error(call->kwargs, full_name, call, &known);
}
#endif

} // namespace tallowmere
