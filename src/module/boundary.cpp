// Argument binding, receiver checks and the internal-failure exception of the call boundary.
#include "module/boundary.h"

#include "module/process_state.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tallowmere {

using detail::ParamList;

namespace {

const char* was_were(Py_ssize_t n) noexcept {
    return n == 1 ? "was" : "were";
}

// The wording follows whether any parameter has a default. Signal.connect() has one required
// parameter out of three, so four positional arguments give "takes from 1 to 3 positional
// arguments but 4 were given".
void raise_too_many_positional(const ParamList& spec, Py_ssize_t given) noexcept {
    if (spec.required == spec.count) {
        PyErr_Format(PyExc_TypeError, "%s takes %d positional arguments but %zd %s given",
                     spec.full_name, spec.count, given, was_were(given));
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%s takes from %d to %d positional arguments but %zd %s given", spec.full_name,
                     spec.required, spec.count, given, was_were(given));
    }
}

// `Given` is a plain pointer or a PyRef, and both test false when nothing was bound. The missing
// names are counted before any text is built, because the separators and the plural depend on the
// total.
template <class Given> void raise_missing(const ParamList& spec, const Given* out) noexcept {
    std::string names;
    int missing = 0;
    for (int i = 0; i < spec.required; ++i) {
        missing += !out[i];
    }
    int seen = 0;
    for (int i = 0; i < spec.required; ++i) {
        if (out[i]) {
            continue;
        }
        if (seen > 0) {
            // Two missing names read "'a' and 'b'". With three, seen == 1 adds ", " and seen == 2
            // == missing - 1 adds ", and ", giving "'a', 'b', and 'c'".
            names += missing == 2 ? " and " : (seen == missing - 1 ? ", and " : ", ");
        }
        names += '\'';
        names += spec.names[i];
        names += '\'';
        ++seen;
    }
    PyErr_Format(PyExc_TypeError, "%s missing %d required positional argument%s: %s",
                 spec.full_name, missing, missing == 1 ? "" : "s", names.c_str());
}

// Index of the parameter named by `key`, or -1.
int find_param(const ParamList& spec, PyObject* key) noexcept {
    for (int i = 0; i < spec.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, spec.names[i]) == 0) {
            return i;
        }
    }
    return -1;
}

// Why a keyword could not be bound.
enum class KeywordError { None, NotString, Unexpected, Multiple };

// The parameter that `key` fills, or -1 with the reason; runs no Python code, so it may run
// inside a dict's critical section. `filled(i)` tells whether parameter i has a value.
template <class Filled>
int keyword_slot(const ParamList& spec, PyObject* key, Filled filled,
                 KeywordError* error) noexcept {
    // This has to come before find_param, whose string comparison is valid only for a str and
    // reports no error of its own.
    if (!PyUnicode_Check(key)) {
        *error = KeywordError::NotString;
        return -1;
    }
    int index = find_param(spec, key);
    if (index < 0) {
        *error = KeywordError::Unexpected;
        return -1;
    }
    // The slot may have been filled by a positional argument or by an earlier keyword. On success
    // `*error` is not written, so callers start it at None.
    if (filled(index)) {
        *error = KeywordError::Multiple;
        return -1;
    }
    return index;
}

void raise_keyword_error(const ParamList& spec, KeywordError error, PyObject* key) noexcept {
    switch (error) {
    case KeywordError::NotString:
        PyErr_Format(PyExc_TypeError, "%s keywords must be strings", spec.full_name);
        break;
    case KeywordError::Unexpected:
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", spec.full_name,
                     key);
        break;
    case KeywordError::Multiple:
        // Searching again cannot give -1 here: Multiple is reported only after the same search has
        // found the key.
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", spec.full_name,
                     spec.names[find_param(spec, key)]);
        break;
    case KeywordError::None:
        break;
    }
}

bool bind_keyword(const ParamList& spec, PyObject* key, PyObject* value, PyObject** out) noexcept {
    KeywordError error = KeywordError::None;
    int index = keyword_slot(
        spec, key, [&](int i) { return out[i] != nullptr; }, &error);
    if (index < 0) {
        raise_keyword_error(spec, error, key);
        return false;
    }
    out[index] = value;
    return true;
}

// Only the required parameters are checked. An omitted optional one stays null, which the
// converters read as its default: convert_weak turns null into false, convert_priority into 0.
template <class Given> bool finish_binding(const ParamList& spec, const Given* out) noexcept {
    for (int i = 0; i < spec.required; ++i) {
        if (!out[i]) {
            raise_missing(spec, out);
            return false;
        }
    }
    return true;
}

} // namespace

// The vector holds `nargs` positional values followed by one value per name in `kwnames`. For
// connect(cb, priority=5), nargs is 1 and args[1] is the 5, so `out` becomes {cb, null, 5}. The
// results are borrowed from the vector and are valid only while the caller keeps it alive.
bool detail::bind_fastcall(const ParamList& spec, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, PyObject** out) noexcept {
    // Without this check the surplus arguments would be dropped silently, as the loop below stops
    // at spec.count.
    if (nargs > spec.count) {
        raise_too_many_positional(spec, nargs);
        return false;
    }
    // Every slot is written, nulls included: the caller's array starts uninitialised, and the
    // keyword step reads it to detect duplicates.
    for (int i = 0; i < spec.count; ++i) {
        out[i] = i < nargs ? args[i] : nullptr;
    }
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (!bind_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) {
                return false;
            }
        }
    }
    return finish_binding(spec, out);
}

bool detail::bind_tuple_dict(const ParamList& spec, PyObject* args, PyObject* kwargs,
                             PyRef* out) noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > spec.count) {
        raise_too_many_positional(spec, nargs);
        return false;
    }
    for (int i = 0; i < spec.count; ++i) {
        out[i] = PyRef::borrow(i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr);
    }
    if (kwargs != nullptr) {
        // The caller's dict may be shared with other threads: it is walked in its critical
        // section, and what leaves the section is held (the values bound, the key an error
        // names).
        KeywordError error = KeywordError::None;
        PyRef bad_key;
        compat::in_critical_section(kwargs, [&] {
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                // PyDict_Next gives borrowed references and needs the dict unchanged during the
                // walk, which is why the slot search must not run Python code.
                int index = keyword_slot(
                    spec, key, [&](int i) { return static_cast<bool>(out[i]); }, &error);
                if (index < 0) {
                    bad_key = PyRef::borrow(key);
                    break;
                }
                // The slot is known to be empty here, so the assignment releases no earlier value
                // while the section is held.
                out[index] = PyRef::borrow(value);
            }
        });
        // The lambda can only end the walk, so `error` carries its outcome out and the exception
        // is raised once the section has been left.
        if (error != KeywordError::None) {
            raise_keyword_error(spec, error, bad_key.get());
            return false;
        }
    }
    return finish_binding(spec, out);
}

// The constant false lets a converter end with `return wrap_argument_error(...)`. Passing the int
// 1 as `weak` turns "'int' object is not an instance of 'bool'" into "argument 'weak': 'int'
// object is not an instance of 'bool'".
bool wrap_argument_error(const char* name) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
        return false;
    }
    PyRef first = PyRef::steal(compat::take_exception());
    if (!first) {
        return false;
    }
    // The match above also accepts subclasses of TypeError. Those are put back unchanged, since
    // rebuilding one as a plain TypeError would lose its type and attributes.
    if (!Py_IS_TYPE(first.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        compat::restore_exception(first.release());
        return false;
    }
    // The original exception is no longer pending from here on, so if a step below fails, that
    // step's own error is what the caller sees.
    PyRef text = PyRef::steal(PyObject_Str(first.get()));
    if (!text) {
        return false;
    }
    PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) {
        return false;
    }
    PyRef replacement = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!replacement) {
        return false;
    }
    // PyException_GetCause returns a new reference and PyException_SetCause takes it over, so
    // `cause` is not released here.
    if (PyObject* cause = PyException_GetCause(first.get())) {
        PyException_SetCause(replacement.get(), cause);
    }
    PyErr_SetObject(PyExc_TypeError, replacement.get());
    return false;
}

void raise_not_instance(PyObject* obj, const char* expected) noexcept {
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return;
    }
    PyRef qualname = PyRef::steal(compat::type_qualname(Py_TYPE(obj)));
    if (!qualname) {
        return;
    }
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname.get(),
                 expected);
}

int lookup_optional(PyObject* obj, PyObject* name, PyRef* out) noexcept {
    PyRef value = PyRef::steal(PyObject_GetAttr(obj, name));
    if (!value) {
        // Only AttributeError counts as absence; an error of another kind raised by a property or
        // `__getattr__` stays pending and gives -1.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    // `out` is null when only presence matters, as in the weak-listener step's test for
    // `__self__`. It is left untouched unless the result is 1.
    if (out != nullptr) {
        *out = std::move(value);
    }
    return 1;
}

// Because the base is BaseException, a Python `except Exception` does not catch these failures.
PyObject* internal_failure_type() noexcept {
    return store_first(process.internal_failure_type, [] {
        return PyErr_NewExceptionWithDoc("tallowmere.InternalFailure",
                                         "A failure inside tallowmere's native code.",
                                         PyExc_BaseException, nullptr);
    });
}

[[noreturn]] void abort_with(const char* message) noexcept {
    std::fprintf(stderr, "tallowmere: %s\n", message);
    // abort() is not required to flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

void raise_internal_failure(const char* what) noexcept {
    PyObject* type = internal_failure_type();
    if (type == nullptr) {
        abort_with("uncaught internal failure reached the boundary with the interpreter");
    }
    PyErr_SetString(type, what);
}

void raise_current_exception() noexcept {
    try {
        // Rethrowing lets the handlers below sort the exception by type. With none in flight,
        // `throw;` would terminate the process.
        throw;
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so its handler must come first for memory
        // exhaustion to surface as MemoryError and not as the internal failure.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal_failure(e.what());
    } catch (...) {
        raise_internal_failure("unknown internal failure");
    }
}

} // namespace tallowmere
