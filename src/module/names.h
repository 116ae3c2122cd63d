// Interned attribute and module names, made once per process by the module's exec step.
#pragma once

#include "module/compat.h"

namespace tallowmere {

struct Names {
    PyObject* dunder_self;
    PyObject* dunder_await;
    PyObject* dunder_all;
    PyObject* dunder_bool;
    PyObject* close;
    PyObject* getrefcount;
    PyObject* weak_method;
    PyObject* ref;
    PyObject* get_running_loop;
    PyObject* on_error;
    PyObject* finalize;
    PyObject* sys;
    PyObject* weakref;
    PyObject* asyncio;
};

// Valid once init_names() has succeeded.
extern Names names;

// Fills `names`; false with an exception set on failure. Safe to call again.
bool init_names() noexcept;

} // namespace tallowmere
