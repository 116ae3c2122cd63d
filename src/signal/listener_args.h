// How a listener is called with an emission's arguments: the call forms, with the keywords
// unpacked for vectorcall listeners.
#pragma once

#include "callback/pending_callback.h"
#include "module/process_state.h"
#include "support/compat.h"
#include "support/pyref.h"
#include "support/small_vector.h"

#include <cstdint>

namespace tallowmere {

// The arguments of one emission in the forms its listeners are called with. A listener
// without vectorcall gets the tuple and the dict (null when there is none) through
// PyObject_Call. One with vectorcall gets what PyObject_Call would hand it: the tuple's items,
// and with keywords the dict's values behind them and its keys as the names, unpacked here
// once and unpacked again whenever the dict changed (any listener may change a dict it can
// reach, also through the object, module or function whose __dict__ it is). How a change is
// seen, by interpreter:
// - 3.10 to 3.12: the dict's version, which every change replaces by one never given out
//   before (compat::kDictVersions says why attribute writes are among them).
// - 3.13 (also free-threaded): neither the version nor a watcher sees an attribute write into
//   an object's inline values, so the dict's keys and values are compared with the unpacked
//   ones, in order. The unpacked objects are held, so none can be replaced by another at its
//   address, and the dict's iteration reads the values where they live, inline ones included:
//   the same size and the same objects in the same order is the same content.
// - 3.14 on: no versions; with the GIL, in the main interpreter, a dict watcher counts the
//   changes (an attribute write into inline values notifies the dict's watchers there);
//   elsewhere the comparison of 3.13.
// PyPy calls every listener through PyObject_Call: there vectorcall packs the arguments into a
// new tuple (and the keywords into a new dict) on each call, and measured on PyPy 7.3 and 8.0 it
// costs 3-18% more per positional call and 35-60% more per keyword call.
class ListenerArgs {
public:
    // `args` a tuple, `kwargs` a dict or null; both borrowed for the object's life.
    ListenerArgs(PyObject* args, PyObject* kwargs) noexcept
        : args_(args), kwargs_(kwargs), nargs_(PyTuple_GET_SIZE(args)) {}
    ListenerArgs(const ListenerArgs&) = delete;
    ListenerArgs& operator=(const ListenerArgs&) = delete;
    ~ListenerArgs() { release_keywords(); }

    // As PyObject_Call(callable, args, kwargs).
    PyObject* call(PyObject* callable) {
#ifndef PYPY_VERSION
        vectorcallfunc vectorcall = compat::vectorcall_of(callable);
        if (vectorcall != nullptr) {
            if (kwargs_ == nullptr) {
                // PyObject_Call makes this very call for a vectorcall callable.
                return vectorcall(callable, &PyTuple_GET_ITEM(args_, 0),
                                  static_cast<std::size_t>(nargs_), nullptr);
            }
            if (keywords_current()) {
                return PyObject_Vectorcall(callable, kw_stack_,
                                           static_cast<std::size_t>(nargs_) |
                                               PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kw_names_arg_);
            }
        }
#endif
        return PyObject_Call(callable, args_, kwargs_);
    }

    // As PyObject_Call(types.MethodType(func, self), args, kwargs): `func` called with
    // `self` in front of the arguments.
    PyObject* call_bound(PyObject* func, PyObject* self);

private:
    // True when the names and values match the dict, unpacking it again if they do not;
    // false when it cannot be unpacked.
    bool keywords_current() {
#ifndef PYPY_VERSION
        return keywords_unchanged() || unpack_keywords();
#else
        return false;
#endif
    }
#ifndef PYPY_VERSION
    // True when keywords are unpacked and the dict has not changed since: its version tells
    // up to 3.12, the watcher's count of changes from 3.14 where a watcher could be had, and
    // a comparison with the dict elsewhere (see the class comment).
    bool keywords_unchanged() noexcept {
        if (kwnames_ == nullptr) {
            return false;
        }
        if constexpr (compat::kDictVersions) {
            return compat::dict_version(kwargs_) == kwargs_version_;
        }
#ifdef TALLOWMERE_DICT_WATCHERS
        if (watched_) {
            return process.keyword_dict_changes == kwargs_version_;
        }
#endif
        return keywords_match_dict();
    }
    bool keywords_match_dict() noexcept;
#endif
    [[gnu::noinline]] bool unpack_keywords();
    bool copy_positional(Py_ssize_t room = 0);
    void release_keywords() noexcept;

    PyObject* args_;
    PyObject* kwargs_;
    Py_ssize_t nargs_;
    // Empty until first needed; then slot 0 is free room (PY_VECTORCALL_ARGUMENTS_OFFSET, or
    // the bound object), then the positional arguments (borrowed from the tuple) and the
    // keyword values (owned while `kwnames_` is set).
    SmallVector<PyObject*, 8> stack_;
    PyObject* kwnames_ = nullptr;      // owned; null while no keywords are unpacked
    PyObject* kw_names_arg_ = nullptr; // `kwnames_`, or null when the dict was empty
    PyObject** kw_stack_ = nullptr;    // the stack's slot 1 while keywords are unpacked
    // When unpacked: the dict's version (compat::dict_version), or the count of watched
    // changes while `watched_`.
    std::uint64_t kwargs_version_ = 0;
#ifdef TALLOWMERE_DICT_WATCHERS
    bool watched_ = false; // the dict's changes are counted (it stays watched after)
#endif
};

// Calls the listener in slot `i` of a resolved snapshot, releasing it (and the object bound
// to it) after the call.
inline PyObject* call_listener(Snapshot& callables, std::size_t i, ListenerArgs& args) {
    PyRef callable = callables.take(i);
    PyRef self = PyRef::steal(callables.take_self(i));
    if (!self) [[likely]] {
        return args.call(callable.get());
    }
    PyObject* result = args.call_bound(callable.get(), self.get());
    callable.reset(); // the function before its object, as releasing a bound method does
    return result;
}

} // namespace tallowmere
