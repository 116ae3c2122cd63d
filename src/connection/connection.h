// SignalConnection: a signal and the id of one connection on it, usable as a context manager.
#pragma once

#include "callback/callback_entry.h"
#include "support/compat.h"
#include "support/pyref.h"

#include <optional>

namespace tallowmere {

// Its fields are written only here and in connection.cpp.
struct SignalConnectionObject {
    PyObject_HEAD
    PyObject* signal; // owned; null only before it is bound and after the collector cleared it
    ConnectionId id;
};

// The process-wide SignalConnection type (borrowed), made on first use; null with an
// exception set.
PyTypeObject* connection_type() noexcept;

// A new SignalConnection bound to `signal` and the id of the listener that `connect()`
// connects (it returns the id, or nullopt with an exception set). The object is allocated
// before `connect` runs, so that a failed allocation leaves nothing connected. A new
// reference, or null with an exception set.
template <class Connect> PyObject* make_connection(PyObject* signal, Connect&& connect) {
    PyTypeObject* type = connection_type();
    if (type == nullptr) {
        return nullptr;
    }
    PyRef conn = PyRef::steal(type->tp_alloc(type, 0));
    if (!conn) {
        return nullptr;
    }
    std::optional<ConnectionId> id = connect();
    if (!id) {
        return nullptr;
    }
    auto* made = reinterpret_cast<SignalConnectionObject*>(conn.get());
    made->signal = PyRef::borrow(signal).release();
    made->id = *id;
    return conn.release();
}

} // namespace tallowmere
