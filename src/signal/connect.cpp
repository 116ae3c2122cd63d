// Connecting listeners: argument conversions, the weak-listener step and the connect core.
#include "signal/signal.h"

#include "module/names.h"

#include <cstring>
#include <limits>

namespace tallowmere {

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
        PyRef result = PyRef::steal(PyObject_CallMethodNoArgs(value, names.dunder_bool));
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

// Looks `name` up on `obj` with hasattr's rule: 1 present (value in *out if asked), 0 absent
// (AttributeError cleared), -1 failed.
int lookup_optional(PyObject* obj, PyObject* name, PyRef* out) noexcept {
    PyObject* value = PyObject_GetAttr(obj, name);
    if (value == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (out != nullptr) {
        *out = PyRef::steal(value);
    } else {
        Py_DECREF(value);
    }
    return 1;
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

// Refuses a weak callback that nothing else keeps alive. The count is taken through
// sys.getrefcount; where the interpreter has none (it does not count references), the test
// cannot be made and is skipped. `temporary` tells whether the callback was a temporary held
// only by the caller's value stack.
bool reference_test(PyObject* callback, bool has_self, bool temporary) noexcept {
    PyRef subject;
    if (has_self) {
        subject = PyRef::steal(PyObject_GetAttr(callback, names.dunder_self));
        if (!subject) {
            return false;
        }
    } else {
        subject = PyRef::borrow(callback);
    }
    PyRef sys = PyRef::steal(PyImport_Import(names.sys));
    if (!sys) {
        return false;
    }
    PyRef getrefcount;
    int found = lookup_optional(sys.get(), names.getrefcount, &getrefcount);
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
    int has_self = lookup_optional(callback.get(), names.dunder_self, nullptr);
    if (has_self < 0 || !reference_test(callback.get(), has_self == 1, temporary)) {
        return PyRef();
    }
    PyRef weakref =
        rec.weakref_module.get_or_init([] { return PyRef::steal(PyImport_Import(names.weakref)); });
    if (!weakref) {
        return weakref;
    }
    PyRef ctor = PyRef::steal(
        PyObject_GetAttr(weakref.get(), has_self == 1 ? names.weak_method : names.ref));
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

std::optional<ConnectionId> connect_entry(PyObject* self, ConnectArgs args, bool counted,
                                          std::uint64_t times, PyRef* id_object) {
    SignalRecord& rec = record_of(self);
    PyRef stored = std::move(args.callback);
    if (args.weak) {
        stored = weak_reference(rec, std::move(stored), args.temporary);
        if (!stored) {
            return std::nullopt;
        }
    }
    // The entry is declared before the id and the lock, so that on a failure the id is given
    // back first and the entry, whose release may run Python code, dropped last.
    CallbackEntry entry(stored.release(), args.weak, counted, times, 0, args.priority);
    DrawnId id(rec.next_id);
    entry.id = id.value();
    if (id_object != nullptr) {
        *id_object = PyRef::steal(PyLong_FromUnsignedLongLong(entry.id));
        if (!*id_object) {
            return std::nullopt;
        }
    }
    {
        WriteGuard guard(rec.listeners.lock);
        insert_sorted(rec.listeners.list, std::move(entry));
    }
    return id.keep();
}

bool check_callable(PyObject* callback) noexcept {
    if (PyCallable_Check(callback)) [[likely]] {
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "Callback must be a function.");
    return false;
}

const char* const kFiniteParams[] = {"callback", "times", "weak", "priority"};
constexpr ParamSpec kConnectSpec{"Signal.connect()", kConnectParams, 3, 1};
constexpr ParamSpec kOnceSpec{"Signal.connect_once()", kConnectParams, 3, 1};
constexpr ParamSpec kFiniteSpec{"Signal.connect_finite()", kFiniteParams, 4, 2};

} // namespace

std::optional<ConnectionId> signal_connect(PyObject* self, ConnectArgs args, PyRef* id_object) {
    if (!check_callable(args.callback.get())) {
        return std::nullopt;
    }
    return connect_entry(self, std::move(args), false, 0, id_object);
}

std::optional<ConnectionId> signal_connect_finite(PyObject* self, ConnectArgs args,
                                                  std::uint64_t times, PyRef* id_object) {
    if (!check_callable(args.callback.get())) {
        return std::nullopt;
    }
    if (times == 0) {
        PyErr_SetString(PyExc_TypeError, "times must be greater than zero.");
        return std::nullopt;
    }
    return connect_entry(self, std::move(args), true, times, id_object);
}

bool bind_connect(const ParamSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, ConnectArgs* out) noexcept {
    PyObject* a[3];
    if (!bind_fastcall(spec, args, nargs, kwnames, a) || !check_signal(self)) {
        return false;
    }
    // Asked before anything takes a reference to the callback.
    out->temporary = compat::is_unique_temporary(a[0]);
    out->callback = PyRef::borrow(a[0]);
    return convert_weak(a[1], &out->weak) && convert_priority(a[2], &out->priority);
}

PyObject* py_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    ConnectArgs c;
    if (!bind_connect(kConnectSpec, self, args, nargs, kwnames, &c)) {
        return nullptr;
    }
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyRef id;
        return signal_connect(self, std::move(c), &id) ? id.release() : nullptr;
    });
}

PyObject* py_connect_once(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
    ConnectArgs c;
    if (!bind_connect(kOnceSpec, self, args, nargs, kwnames, &c)) {
        return nullptr;
    }
    // A counter of 1 never meets the zero check.
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyRef id;
        return signal_connect_finite(self, std::move(c), 1, &id) ? id.release() : nullptr;
    });
}

PyObject* py_connect_finite(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    PyObject* a[4];
    if (!bind_fastcall(kFiniteSpec, args, nargs, kwnames, a) || !check_signal(self)) {
        return nullptr;
    }
    ConnectArgs c;
    c.temporary = compat::is_unique_temporary(a[0]);
    c.callback = PyRef::borrow(a[0]);
    std::uint64_t times = 0;
    if (!convert_u64(a[1], "times", &times) || !convert_weak(a[2], &c.weak) ||
        !convert_priority(a[3], &c.priority)) {
        return nullptr;
    }
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyRef id;
        return signal_connect_finite(self, std::move(c), times, &id) ? id.release() : nullptr;
    });
}

} // namespace tallowmere
