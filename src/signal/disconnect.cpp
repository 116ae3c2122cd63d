// Disconnection by id, and connected(), which makes a SignalConnection.
#include "signal/signal.h"

#include "connection/connection.h"

namespace tallowmere {

bool signal_disconnect(PyObject* self, ConnectionId id) {
    SignalRecord& rec = record_of(self);
    SmallVector<CallbackEntry, 1> removed; // dropped after the lock is released
    std::size_t removed_count;
    {
        WriteGuard guard(rec.listeners.lock);
        removed_count = remove_entries(
            rec.listeners.list, [id](ConnectionId other) { return other == id; }, removed);
    }
    return removed_count != 0;
}

namespace {

const char* const kDisconnectParams[] = {"id"};
constexpr ParamSpec kDisconnectSpec{"Signal.disconnect()", kDisconnectParams, 1, 1};
constexpr ParamSpec kConnectedSpec{"Signal.connected()", kConnectParams, 3, 1};

} // namespace

PyObject* py_disconnect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
    PyObject* a[1];
    if (!bind_fastcall(kDisconnectSpec, args, nargs, kwnames, a) || !check_signal(self)) {
        return nullptr;
    }
    ConnectionId id = 0;
    if (!convert_u64(a[0], "id", &id)) {
        return nullptr;
    }
    return guarded<PyObject*>(nullptr,
                              [&] { return PyBool_FromLong(signal_disconnect(self, id)); });
}

PyObject* py_connected(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    ConnectArgs c;
    if (!bind_connect(kConnectedSpec, self, args, nargs, kwnames, &c)) {
        return nullptr;
    }
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // Made before connecting, so that a failed allocation leaves nothing connected.
        PyRef conn = PyRef::steal(reinterpret_cast<PyObject*>(connection_alloc()));
        if (!conn) {
            return nullptr;
        }
        auto id = signal_connect(self, std::move(c));
        if (!id) {
            return nullptr;
        }
        auto* made = reinterpret_cast<SignalConnectionObject*>(conn.get());
        made->id = *id;
        made->signal = PyRef::borrow(self).release();
        return conn.release();
    });
}

} // namespace tallowmere
