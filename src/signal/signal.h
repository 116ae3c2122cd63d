// The Signal record, its Python object, and the operations that the other files share.
#pragma once

#include "callback/callback_entry.h"
#include "module/boundary.h"
#include "module/process_state.h"
#ifdef PYPY_VERSION
#include "signal/listener_cache.h"
#endif
#include "signal/weak_method.h"
#include "support/once_cell.h"
#include "support/pyref.h"
#include "support/rwlock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tallowmere {

#ifdef Py_GIL_DISABLED
// Emitting threads would all write one lock word; spread over stripes they write their own.
using ListenerLock = StripedRWLock<8>;
#else
// Only one thread runs at a time, so one word serves.
using ListenerLock = RWLock;
#endif

// The listener list together with the lock that guards it.
struct GuardedListeners {
    ListenerLock lock;
    ListenerList list;
};

// The optional UTF-8 name shown by repr; fixed at construction.
struct SignalName {
    std::unique_ptr<char[]> text;
    std::size_t size = 0;
};

// The interpreters allocate objects at 16-byte alignment (8 on 32-bit targets) and no more,
// so the record, which starts right after the header, lies at a known remainder modulo that
// alignment but anywhere within a cache line; the header's last cache line then ends at most
// kLineAfterHeader bytes into the record. On free-threaded builds the record begins with that
// gap, so that the lock and the id counter, which emissions and connections write, never share
// a cache line with the reference counts and the type pointer of the header, which other
// threads update and read. With the interpreter lock only one thread runs at a time and the
// gap would be memory for nothing.
inline constexpr std::size_t kCacheLine = 64;
inline constexpr std::size_t kObjectAlign = sizeof(void*) > 4 ? 16 : 8;
inline constexpr std::size_t kLineAfterHeader =
    kCacheLine -
    (sizeof(PyObject) % kObjectAlign == 0 ? kObjectAlign : sizeof(PyObject) % kObjectAlign);
#ifdef Py_GIL_DISABLED
inline constexpr std::size_t kHeaderGap = kLineAfterHeader;
#else
inline constexpr std::size_t kHeaderGap = 0;
#endif

// Room that keeps the record's hot fields off the header's cache line (empty when unneeded).
template <std::size_t N> struct Gap { char bytes[N]; };
template <> struct Gap<0> {};

struct SignalRecord {
    [[no_unique_address]] Gap<kHeaderGap> header_gap;
    std::atomic<ConnectionId> next_id{0};
    GuardedListeners listeners;
#ifdef PYPY_VERSION
    ListenerCache listener_cache; // emptied in the critical section of every change of the list
#endif
    OnceCell weakref_module;
    OnceCell asyncio_module;
    OnceCell finalize_fn;
    WeakMethodCache weak_method;
    SignalName name;

    explicit SignalRecord(SignalName n) noexcept : name(std::move(n)) {}
    SignalRecord(const SignalRecord&) = delete;
    SignalRecord& operator=(const SignalRecord&) = delete;
    ~SignalRecord();
};

struct SignalObject {
    PyObject_HEAD
    SignalRecord record;
};

inline SignalRecord& record_of(PyObject* self) noexcept {
    return reinterpret_cast<SignalObject*>(self)->record;
}

// The process-wide Signal type (borrowed), made on first use; null with an exception set.
PyTypeObject* signal_type() noexcept;

// Receiver check of every Signal method and slot. A Signal exists only once its type is
// stored, so the type is read plainly.
inline bool check_signal(PyObject* self) noexcept {
    return check_instance(self, process.signal_type, "Signal");
}

// Removes the entry with `id`; true when the list became shorter.
bool disconnect(SignalRecord& rec, ConnectionId id);

// Lazily filled cells used by asynchronous emission.
PyRef get_asyncio(SignalRecord& rec);
PyRef get_finalize_fn(SignalRecord& rec);

// Converts a connection id or a call count (an int or an object with __index__).
bool convert_u64(PyObject* value, const char* name, std::uint64_t* out) noexcept;

// Python-visible methods.
PyObject* py_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept;
PyObject* py_connect_once(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept;
PyObject* py_connect_finite(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept;
PyObject* py_connected(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept;
PyObject* py_disconnect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept;
PyObject* py_emit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* py_emit_async(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

} // namespace tallowmere
