// Resolution of a standard weakref.WeakMethod without calling it: the layout of the weakref
// module's type, checked once per signal, and the reading of an instance's two slots.
#pragma once

#include "support/compat.h"

#include <atomic>

namespace tallowmere {

// What resolution needs to take a standard weakref.WeakMethod apart without calling it: the
// type and its __call__ as the weakref module had them, and where the instances keep
// `_func_ref` and `_meth_type`. `type` is null when the module's WeakMethod is not laid out
// as expected; such a signal always calls its weak methods.
struct WeakMethodLayout {
    PyObject* type = nullptr;      // owned
    PyObject* call = nullptr;      // owned: type.__call__
    PyObject* func_ref = nullptr;  // owned: the `_func_ref` slot's descriptor
    PyObject* meth_type = nullptr; // owned: the `_meth_type` slot's descriptor
    PyObject* names[3] = {};       // owned: "__call__", "_func_ref", "_meth_type"
    Py_ssize_t func_ref_offset = 0;
    Py_ssize_t meth_type_offset = 0;
    // The type's version tag when its dict last matched the above; 0 while unknown.
    std::atomic<unsigned int> checked_version{0};

    WeakMethodLayout() noexcept = default;
    WeakMethodLayout(const WeakMethodLayout&) = delete;
    WeakMethodLayout& operator=(const WeakMethodLayout&) = delete;
    ~WeakMethodLayout() {
        Py_XDECREF(type);
        Py_XDECREF(call);
        Py_XDECREF(func_ref);
        Py_XDECREF(meth_type);
        for (PyObject* name : names) {
            Py_XDECREF(name);
        }
    }
};

// A signal's WeakMethodLayout, made at the first resolution that needs it; the first one
// stored wins.
class WeakMethodCache {
public:
    WeakMethodCache() noexcept = default;
    WeakMethodCache(const WeakMethodCache&) = delete;
    WeakMethodCache& operator=(const WeakMethodCache&) = delete;
    ~WeakMethodCache() { delete layout_.load(std::memory_order_acquire); }

    WeakMethodLayout* peek() noexcept { return layout_.load(std::memory_order_acquire); }
    // Stores `made` unless a layout is stored already; returns the stored one.
    WeakMethodLayout* store(WeakMethodLayout* made) noexcept {
        WeakMethodLayout* expected = nullptr;
        if (!layout_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
            delete made;
            return expected;
        }
        return made;
    }

private:
    std::atomic<WeakMethodLayout*> layout_{nullptr};
};

// What resolving one weak reference came to: a callable, a dead referent, the reference to
// be called instead, or a failure (an exception set).
enum class Resolved { Alive, Dead, Call, Failed };

#ifndef PYPY_VERSION

// The layout of `weakref_module`'s WeakMethod (null when the module is not loaded gives a layout
// with a null type); null with MemoryError set when memory ran out on the way.
WeakMethodLayout* make_weak_method_layout(PyObject* weakref_module);

// Resolves a standard weakref.WeakMethod the way its __call__ does, without building the bound
// method: `*func` and `*self` get the function and its object (new references). Resolved::Call
// when the reference is not laid out as expected (it is then called instead).
Resolved take_weak_method(WeakMethodLayout& layout, PyObject* wr, PyObject** func, PyObject** self);

#endif

} // namespace tallowmere
