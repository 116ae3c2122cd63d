// The call forms of a listener call: vectorcall with the positional arguments borrowed from
// the tuple and the keywords unpacked once per change of the dict, or PyObject_Call.
#include "signal/listener_args.h"

#include <new>

namespace tallowmere {

#ifndef PYPY_VERSION

void ListenerArgs::release_keywords() noexcept {
    if (kwnames_ == nullptr) {
        return;
    }
    PyObject** values = stack_.data() + 1 + nargs_;
    std::size_t owned = stack_.size() - static_cast<std::size_t>(1 + nargs_);
    for (std::size_t i = 0; i < owned; ++i) {
        Py_DECREF(values[i]);
    }
    stack_.set_size_unchecked(static_cast<std::size_t>(1 + nargs_));
    kw_names_arg_ = nullptr;
    kw_stack_ = nullptr;
    Py_CLEAR(kwnames_);
}

bool ListenerArgs::copy_positional(Py_ssize_t room) {
    try {
        stack_.reserve(static_cast<std::size_t>(1 + nargs_ + room));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (stack_.empty()) {
        PyObject** stack = stack_.data();
        stack[0] = nullptr;
        for (Py_ssize_t i = 0; i < nargs_; ++i) {
            stack[1 + i] = PyTuple_GET_ITEM(args_, i);
        }
        stack_.set_size_unchecked(static_cast<std::size_t>(1 + nargs_));
    }
    return true;
}

#ifdef TALLOWMERE_DICT_WATCHERS

namespace {

int count_keyword_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++process.keyword_dict_changes;
    return 0;
}

// Has the main interpreter's watcher count the changes to `dict`; false where that cannot be
// (another interpreter, no watcher left). The dict stays watched, since an emission nested in
// a listener may watch the same dict: after the emission its changes are counted for nothing.
bool watch_keyword_dict(PyObject* dict) noexcept {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        return false;
    }
    int& id = process.keyword_watcher;
    if (id == ProcessState::kWatcherUntried) {
        id = PyDict_AddWatcher(count_keyword_dict_change);
        if (id < 0) {
            PyErr_Clear();
            id = ProcessState::kNoWatcher;
        }
    }
    if (id < 0 || PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

} // namespace

#endif

// True when the dict holds the unpacked names and values, in order. The unpacked objects are
// held, so none of them can have been replaced by another at its address.
bool ListenerArgs::keywords_match_dict() noexcept {
    Py_ssize_t n = PyTuple_GET_SIZE(kwnames_);
    if (PyDict_GET_SIZE(kwargs_) != n) {
        return false;
    }
    PyObject* const* values = kw_stack_ + nargs_;
    bool same = true;
    compat::in_critical_section(kwargs_, [&] {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        for (Py_ssize_t i = 0; same && i < n; ++i) {
            same = PyDict_Next(kwargs_, &pos, &key, &value) &&
                   key == PyTuple_GET_ITEM(kwnames_, i) && value == values[i];
        }
    });
    return same;
}

// Unpacks the dict as PyObject_Call does for a vectorcall callable (in the dict's order,
// names that must all be strings). False when it cannot: the listeners are then called
// through PyObject_Call, which reports what is wrong.
bool ListenerArgs::unpack_keywords() {
    release_keywords();
#ifdef TALLOWMERE_DICT_WATCHERS
    if (!watched_) {
        watched_ = watch_keyword_dict(kwargs_);
    }
#endif
    Py_ssize_t nkw = PyDict_GET_SIZE(kwargs_);
    if (!copy_positional(nkw)) {
        return false;
    }
    PyObject** stack = stack_.data();
    PyObject* names = PyTuple_New(nkw);
    if (names == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool strings = true;
    Py_ssize_t i = 0;
    // In one critical section: a listener may have handed the dict to another thread.
    compat::in_critical_section(kwargs_, [&] {
        // As many steps as the dict has items, which spares the step that finds the end.
        bool whole = PyDict_GET_SIZE(kwargs_) == nkw;
        for (; whole && i < nkw && PyDict_Next(kwargs_, &pos, &key, &value); ++i) {
            strings = strings && PyUnicode_Check(key);
            PyTuple_SET_ITEM(names, i, Py_NewRef(key));
            stack[1 + nargs_ + i] = Py_NewRef(value);
        }
#ifdef TALLOWMERE_DICT_WATCHERS
        kwargs_version_ = process.keyword_dict_changes; // read after the last step that runs code
#else
        kwargs_version_ = compat::dict_version(kwargs_);
#endif
    });
    stack_.set_size_unchecked(static_cast<std::size_t>(1 + nargs_ + i));
    kwnames_ = names;
    kw_names_arg_ = nkw != 0 ? names : nullptr; // as PyObject_Call passes an empty dict
    kw_stack_ = stack + 1;
    if (!strings || i != nkw) {
        release_keywords(); // (names left unset in a short tuple are null, which it allows)
        return false;
    }
    return true;
}

PyObject* ListenerArgs::call_bound(PyObject* func, PyObject* self) {
    if (kwargs_ == nullptr) {
        if (!copy_positional()) {
            return PyErr_NoMemory();
        }
        stack_.data()[0] = self;
        return PyObject_Vectorcall(func, stack_.data(), static_cast<std::size_t>(nargs_ + 1),
                                   nullptr);
    }
    if (keywords_current()) {
        kw_stack_[-1] = self;
        return PyObject_Vectorcall(func, kw_stack_ - 1, static_cast<std::size_t>(nargs_ + 1),
                                   kw_names_arg_);
    }
    PyRef method = PyRef::steal(PyMethod_New(func, self));
    if (!method) {
        return nullptr;
    }
    return PyObject_Call(method.get(), args_, kwargs_);
}

#else

void ListenerArgs::release_keywords() noexcept {}

PyObject* ListenerArgs::call_bound(PyObject* func, PyObject* self) {
    PyRef method = PyRef::steal(PyMethod_New(func, self));
    if (!method) {
        return nullptr;
    }
    return PyObject_Call(method.get(), args_, kwargs_);
}

#endif

} // namespace tallowmere
