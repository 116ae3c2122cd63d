// The Signal record, its Python object, and the operations that the other files share.
#pragma once

#include "callback/callback_entry.h"
#include "module/boundary.h"
#include "module/pyref.h"
#include "signal/once_cell.h"
#include "signal/rwlock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace tallowmere {

// The listener list together with the lock that guards it.
struct GuardedListeners {
    RWLock lock;
    ListenerList list;
};

// The optional UTF-8 name shown by repr; fixed at construction.
struct SignalName {
    std::unique_ptr<char[]> text;
    std::size_t size = 0;
};

struct SignalRecord {
    std::atomic<ConnectionId> next_id{0};
    GuardedListeners listeners;
    OnceCell weakref_module;
    OnceCell asyncio_module;
    OnceCell finalize_fn;
    SignalName name;

    explicit SignalRecord(SignalName n) noexcept : name(std::move(n)) {}
    SignalRecord(const SignalRecord&) = delete;
    SignalRecord& operator=(const SignalRecord&) = delete;
    ~SignalRecord();
};

struct SignalObject {
    PyObject_HEAD SignalRecord record;
};

inline SignalRecord& record_of(PyObject* self) noexcept {
    return reinterpret_cast<SignalObject*>(self)->record;
}

// The process-wide Signal type (borrowed), made on first use; null with an exception set.
PyTypeObject* signal_type() noexcept;
// The Signal type once it exists (hot paths, after the module was imported).
extern PyTypeObject* g_signal_type;

// Receiver check of every Signal method and slot.
inline bool check_signal(PyObject* self) noexcept {
    return check_instance(self, g_signal_type, "Signal");
}

// Removes the entry with `id`; true when the list became shorter.
bool signal_disconnect(PyObject* self, ConnectionId id);

// Lazily filled cells used by asynchronous emission.
PyRef get_asyncio(SignalRecord& rec);
PyRef get_finalize_fn(SignalRecord& rec);

// Python-visible methods.
PyObject* py_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept;
PyObject* py_connect_once(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept;
PyObject* py_connect_finite(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept;
PyObject* py_disconnect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept;
PyObject* py_connected(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept;
PyObject* py_emit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* py_emit_async(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// The bound and converted arguments (callback, weak=False, priority=0) of the connect methods.
struct ConnectArgs {
    PyRef callback;
    bool weak = false;
    std::int32_t priority = 0;
    // The callback was a temporary held only by the caller's value stack (see
    // compat::is_unique_temporary), asked before the binding took its reference.
    bool temporary = false;
};
inline const char* const kConnectParams[] = {"callback", "weak", "priority"};
// Binds them by `spec`, checks the receiver and converts weak and priority.
bool bind_connect(const ParamSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, ConnectArgs* out) noexcept;

// Connect core: the callback's ownership passes in; returns the new id or nullopt with an
// exception set, in which case nothing changed and no id was drawn. Given `id_object`, it
// also makes the id a Python int there, before the entry is inserted.
std::optional<ConnectionId> signal_connect(PyObject* self, ConnectArgs args,
                                           PyRef* id_object = nullptr);
std::optional<ConnectionId> signal_connect_finite(PyObject* self, ConnectArgs args,
                                                  std::uint64_t times, PyRef* id_object = nullptr);

// Shared by connect, connected and disconnect: the argument conversions.
bool convert_weak(PyObject* value, bool* out) noexcept;
bool convert_priority(PyObject* value, std::int32_t* out) noexcept;
bool convert_u64(PyObject* value, const char* name, std::uint64_t* out) noexcept;

} // namespace tallowmere
