// Disconnection by id.
#include "signal/signal.h"

namespace tallowmere {

// Takes the entry out under the write lock and passes on what remove_id reports. An emission whose
// snapshot is already taken can still call the listener, because the snapshot holds its own
// references.
bool disconnect(SignalRecord& rec, ConnectionId id) {
#ifdef PYPY_VERSION
    PyRef stale_cache; // released after the lock, after the entry
#endif
    SmallVector<CallbackEntry, 1> removed; // dropped after the lock is released
    // Declared last so it is destroyed first: dropping a callback can run Python finalisers, which
    // must not happen under this lock.
    WriteGuard guard(rec.listeners.lock);
#ifdef PYPY_VERSION
    if (remove_id(rec.listeners.list, id, removed)) {
        stale_cache = rec.listener_cache.invalidate();
        return true;
    }
    return false;
#else
    return remove_id(rec.listeners.list, id, removed);
#endif
}

namespace {

constexpr ParamSpec kDisconnectSpec{"Signal.disconnect()", {"id"}, 1};

} // namespace

PyObject* py_disconnect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
    auto bound = bind_fastcall(kDisconnectSpec, args, nargs, kwnames);
    // A binding error is reported before a wrong receiver, and a bad id after both.
    if (!bound || !check_signal(self)) {
        return nullptr;
    }
    ConnectionId id = 0;
    if (!convert_u64((*bound)[0], "id", &id)) {
        return nullptr;
    }
    return guarded<PyObject*>(nullptr,
                              [&] { return PyBool_FromLong(disconnect(record_of(self), id)); });
}

} // namespace tallowmere
