// SignalConnection: a signal and the id of one connection on it, usable as a context manager.
#pragma once

#include "callback/callback_entry.h"
#include "module/compat.h"

namespace tallowmere {

struct SignalConnectionObject {
    PyObject_HEAD PyObject* signal; // owned; null only after the collector cleared it
    ConnectionId id;
};

// The process-wide SignalConnection type (borrowed), made on first use.
PyTypeObject* connection_type() noexcept;

// A new SignalConnection holding no signal yet; null with an exception set.
SignalConnectionObject* connection_alloc() noexcept;

} // namespace tallowmere
