// Connecting listeners: argument conversions, the weak-listener step, the connect core and the
// connect methods, connected() among them.
#include "signal/signal.h"

#include "connection/connection.h"

#include <cstring>
#include <limits>
#include <optional>

namespace tallowmere {

bool convert_u64(PyObject* value, const char* name, std::uint64_t* out) noexcept {
    PyRef index;
    if (!PyLong_Check(value)) {
        index = PyRef::steal(PyNumber_Index(value));
        if (!index) {
            return wrap_argument_error(name);
        }
        value = index.get();
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(value);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return wrap_argument_error(name);
    }
    *out = static_cast<std::uint64_t>(v);
    return true;
}

namespace {

bool convert_weak(PyObject* value, bool* out) noexcept {
    if (value == nullptr) {
        *out = false;
        return true;
    }
    if (PyBool_Check(value)) [[likely]] {
        *out = value == Py_True;
        return true;
    }
    // NumPy's boolean scalar, recognised without importing NumPy: a static type of that name
    // (a class made in Python may take the name, but is a heap type).
    PyTypeObject* type = Py_TYPE(value);
    const char* tp_name = type->tp_name;
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) &&
        (std::strcmp(tp_name, "numpy.bool") == 0 || std::strcmp(tp_name, "numpy.bool_") == 0)) {
        PyRef result = PyRef::steal(PyObject_CallMethodNoArgs(value, process.names.dunder_bool));
        if (!result) {
            return wrap_argument_error("weak");
        }
        if (PyBool_Check(result.get())) {
            *out = result.get() == Py_True;
            return true;
        }
        raise_not_instance(result.get(), "bool");
        return wrap_argument_error("weak");
    }
    raise_not_instance(value, "bool");
    return wrap_argument_error("weak");
}

bool convert_priority(PyObject* value, std::int32_t* out) noexcept {
    if (value == nullptr) {
        *out = 0;
        return true;
    }
    long v = compat::as_long(value);
    if (v == -1 && PyErr_Occurred()) {
        return wrap_argument_error("priority");
    }
    if (v > std::numeric_limits<std::int32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
        return false;
    }
    if (v < std::numeric_limits<std::int32_t>::min()) {
        PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
        return false;
    }
    *out = static_cast<std::int32_t>(v);
    return true;
}

// Calls `fn` with a one-element tuple that takes over `arg`.
PyRef call_one(PyObject* fn, PyRef arg) noexcept {
    PyRef tuple = PyRef::steal(PyTuple_New(1));
    if (!tuple) {
        return tuple;
    }
    PyTuple_SET_ITEM(tuple.get(), 0, arg.release());
    return PyRef::steal(PyObject_Call(fn, tuple.get(), nullptr));
}

// Refuses (false, TypeError set) a weak callback that nothing else keeps alive: a function, or
// the object of a bound method. The count is taken through sys.getrefcount; where the
// interpreter has none (it does not count references), nothing is refused. `temporary` tells
// whether the callback was a temporary held only by the caller's value stack.
bool refuse_unreferenced(PyObject* callback, bool has_self, bool temporary) noexcept {
    PyRef subject;
    if (has_self) {
        subject = PyRef::steal(PyObject_GetAttr(callback, process.names.dunder_self));
        if (!subject) {
            return false;
        }
    } else {
        subject = PyRef::borrow(callback);
    }
    PyRef sys = PyRef::steal(PyImport_Import(process.names.sys));
    if (!sys) {
        return false;
    }
    PyRef getrefcount;
    int found = lookup_optional(sys.get(), process.names.getrefcount, &getrefcount);
    if (found <= 0) {
        return found == 0;
    }
    PyRef result = call_one(getrefcount.get(), std::move(subject));
    if (!result) {
        return false;
    }
    unsigned long long count = PyLong_AsUnsignedLongLong(result.get());
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return false;
    }
    if (count > std::numeric_limits<std::uint32_t>::max()) {
#ifdef Py_GIL_DISABLED
        // Deferred and immortal objects report counts beyond 32 bits here: alive by any
        // measure, so the count saturates.
        count = std::numeric_limits<std::uint32_t>::max();
#else
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
        return false;
#endif
    }
    // The references counted besides others' are the one-element tuple's and, for a method's
    // object, the method's; for a function, the binding's and the caller's argument.
    std::uint32_t threshold = has_self ? 2 : 3;
    if (static_cast<std::uint32_t>(count) <= threshold) {
        // Where a local variable's value sits on the value stack without a reference of its
        // own, a callback held by a local reads at the threshold too: only a temporary is
        // refused there.
        if (compat::kStackBorrowsLocals && !has_self && !temporary) {
            return true;
        }
        PyErr_SetString(PyExc_TypeError,
                        "Callback passed with weak=True has no other strong reference and "
                        "would be garbage collected immediately.");
        return false;
    }
    return true;
}

// The weak-listener step: turns the callback into its weak-reference object.
PyRef weak_reference(SignalRecord& rec, PyRef callback, bool temporary) {
    int has_self = lookup_optional(callback.get(), process.names.dunder_self);
    if (has_self < 0 || !refuse_unreferenced(callback.get(), has_self == 1, temporary)) {
        return PyRef();
    }
    PyRef weakref = rec.weakref_module.get_or_init(
        [] { return PyRef::steal(PyImport_Import(process.names.weakref)); });
    if (!weakref) {
        return weakref;
    }
    PyRef ctor = PyRef::steal(PyObject_GetAttr(
        weakref.get(), has_self == 1 ? process.names.weak_method : process.names.ref));
    if (!ctor) {
        return ctor;
    }
    return call_one(ctor.get(), std::move(callback));
}

// An id drawn from a signal's counter for one connect. Unless kept, it is given back when
// it goes out of scope: the counter steps back from id + 1 to id, which always succeeds while
// the GIL serialises connects; without it a racing connect may have drawn the next id, and
// this one then stays unused (never reused).
class DrawnId {
public:
    explicit DrawnId(std::atomic<ConnectionId>& counter) noexcept
        : counter_(counter), id_(counter.fetch_add(1, std::memory_order_relaxed)) {}
    DrawnId(const DrawnId&) = delete;
    DrawnId& operator=(const DrawnId&) = delete;
    ~DrawnId() {
        if (!kept_) {
            ConnectionId expected = id_ + 1;
            counter_.compare_exchange_strong(expected, id_, std::memory_order_relaxed);
        }
    }

    ConnectionId value() const noexcept { return id_; }
    ConnectionId keep() noexcept {
        kept_ = true;
        return id_;
    }

private:
    std::atomic<ConnectionId>& counter_;
    ConnectionId id_;
    bool kept_ = false;
};

// The bound and converted arguments (callback, weak=False, priority=0) of the connect methods.
struct ConnectArgs {
    PyRef callback;
    bool weak = false;
    std::int32_t priority = 0;
    // The callback was a temporary held only by the caller's value stack (see
    // compat::is_unique_temporary), asked before the binding took its reference.
    bool temporary = false;
};

bool check_callable(PyObject* callback) noexcept {
    if (PyCallable_Check(callback)) [[likely]] {
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "Callback must be a function.");
    return false;
}

// The connect core: stores the callback (its ownership passes in), allowed `calls` calls or
// without limit, and returns the new id, or nullopt with an exception set, in which case
// nothing changed and no id was drawn. Given `id_object`, it also makes the id a Python int
// there, before the entry is inserted.
std::optional<ConnectionId> connect(SignalRecord& rec, ConnectArgs args,
                                    const std::optional<std::uint64_t>& calls = std::nullopt,
                                    PyRef* id_object = nullptr) {
    if (!check_callable(args.callback.get())) {
        return std::nullopt;
    }
    if (calls && *calls == 0) {
        PyErr_SetString(PyExc_TypeError, "times must be greater than zero.");
        return std::nullopt;
    }
    PyRef stored = std::move(args.callback);
    if (args.weak) {
        stored = weak_reference(rec, std::move(stored), args.temporary);
        if (!stored) {
            return std::nullopt;
        }
    }
    // The entry is declared before the id and the lock, so that on a failure the id is given
    // back first and the entry, whose release may run Python code, dropped last.
    CallbackEntry entry(stored.release(), args.weak, calls, 0, args.priority);
    DrawnId id(rec.next_id);
    entry.id = id.value();
    if (id_object != nullptr) {
        *id_object = PyRef::steal(PyLong_FromUnsignedLongLong(entry.id));
        if (!*id_object) {
            return std::nullopt;
        }
    }
#ifdef PYPY_VERSION
    PyRef stale_cache; // released after the lock
#endif
    {
        WriteGuard guard(rec.listeners.lock);
        insert_sorted(rec.listeners.list, std::move(entry));
#ifdef PYPY_VERSION
        stale_cache = rec.listener_cache.invalidate();
#endif
    }
    return id.keep();
}

constexpr ParamSpec kConnectSpec{"Signal.connect()", {"callback", "weak", "priority"}, 1};
constexpr ParamSpec kOnceSpec{"Signal.connect_once()", {"callback", "weak", "priority"}, 1};
constexpr ParamSpec kConnectedSpec{"Signal.connected()", {"callback", "weak", "priority"}, 1};
constexpr ParamSpec kFiniteSpec{
    "Signal.connect_finite()", {"callback", "times", "weak", "priority"}, 2};

// Takes the bound callback once `out->weak` is known; for a weak connect, whether it is a
// temporary is asked before anything takes a reference to it.
void take_callback(PyObject* callback, ConnectArgs* out) noexcept {
    out->temporary = out->weak && compat::is_unique_temporary(callback);
    out->callback = PyRef::borrow(callback);
}

// Binds (callback, weak, priority) by `spec`, checks the receiver and converts them.
bool bind_connect(const ParamSpec<3>& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, ConnectArgs* out) noexcept {
    auto bound = bind_fastcall(spec, args, nargs, kwnames);
    if (!bound || !check_signal(self)) {
        return false;
    }
    auto [callback, weak, priority] = *bound;
    if (!convert_weak(weak, &out->weak)) {
        return false;
    }
    take_callback(callback, out);
    return convert_priority(priority, &out->priority);
}

// Runs the connect core and returns the id as a Python int.
PyObject* connect_returning_id(PyObject* self, ConnectArgs args,
                               const std::optional<std::uint64_t>& calls) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyRef id;
        return connect(record_of(self), std::move(args), calls, &id) ? id.release() : nullptr;
    });
}

} // namespace

PyObject* py_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    ConnectArgs c;
    if (!bind_connect(kConnectSpec, self, args, nargs, kwnames, &c)) {
        return nullptr;
    }
    return connect_returning_id(self, std::move(c), std::nullopt);
}

PyObject* py_connect_once(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
    ConnectArgs c;
    if (!bind_connect(kOnceSpec, self, args, nargs, kwnames, &c)) {
        return nullptr;
    }
    return connect_returning_id(self, std::move(c), 1);
}

PyObject* py_connect_finite(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    auto bound = bind_fastcall(kFiniteSpec, args, nargs, kwnames);
    if (!bound || !check_signal(self)) {
        return nullptr;
    }
    auto [callback, times_arg, weak, priority] = *bound;
    ConnectArgs c;
    std::uint64_t times = 0;
    if (!convert_u64(times_arg, "times", &times) || !convert_weak(weak, &c.weak)) {
        return nullptr;
    }
    take_callback(callback, &c);
    if (!convert_priority(priority, &c.priority)) {
        return nullptr;
    }
    return connect_returning_id(self, std::move(c), times);
}

PyObject* py_connected(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    ConnectArgs c;
    if (!bind_connect(kConnectedSpec, self, args, nargs, kwnames, &c)) {
        return nullptr;
    }
    return guarded<PyObject*>(nullptr, [&] {
        return make_connection(self, [&] { return connect(record_of(self), std::move(c)); });
    });
}

} // namespace tallowmere
