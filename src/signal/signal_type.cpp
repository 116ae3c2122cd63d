// The Signal type: construction, repr, len, collector support, teardown and registration.
#include "signal/signal.h"

#include "signal/unicode_tables.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>

namespace tallowmere {

// Torn down in an order that finalisers may observe: the name, the listeners front to back,
// then the cells as declared.
SignalRecord::~SignalRecord() {
    name.text.reset();
#ifdef PYPY_VERSION
    listener_cache.invalidate(); // released here, before the listeners
#endif
    listeners.list.clear();
    Py_XDECREF(weakref_module.take());
    Py_XDECREF(asyncio_module.take());
    Py_XDECREF(finalize_fn.take());
}

namespace {

// The record starts right after the header (at the first offset its alignment allows: PyPy's
// 12-byte header on i386 is followed by 4 bytes of padding), and its hot fields lie at least
// kHeaderGap bytes into it, past the header's last cache line whatever the object's address.
constexpr std::size_t kRecordOffset =
    (sizeof(PyObject) + alignof(SignalRecord) - 1) / alignof(SignalRecord) * alignof(SignalRecord);
static_assert(offsetof(SignalObject, record) == kRecordOffset);
static_assert(offsetof(SignalRecord, next_id) >= kHeaderGap &&
              offsetof(SignalRecord, listeners) >= kHeaderGap);

constexpr ParamSpec kNewSpec{"Signal.__new__()", {"name"}, 0};

bool convert_name(PyObject* value, SignalName* out) noexcept {
    if (value == nullptr || value == Py_None) {
        return true;
    }
    if (!PyUnicode_Check(value)) {
        raise_not_instance(value, "str");
        return wrap_argument_error("name");
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 == nullptr) {
        return false;
    }
    auto text = std::unique_ptr<char[]>(new (std::nothrow) char[size > 0 ? size : 1]);
    if (!text) {
        PyErr_NoMemory();
        return false;
    }
    std::memcpy(text.get(), utf8, static_cast<std::size_t>(size));
    out->text = std::move(text);
    out->size = static_cast<std::size_t>(size);
    return true;
}

PyObject* signal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    auto bound = bind_tuple_dict(kNewSpec, args, kwargs);
    if (!bound) {
        return nullptr;
    }
    SignalName name;
    if (!convert_name((*bound)[0].get(), &name)) {
        return nullptr;
    }
    allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    PyObject* self = alloc(type, 0);
    if (self == nullptr) {
        return nullptr; // `name` is freed on the way out
    }
    assert(reinterpret_cast<std::uintptr_t>(self) % kObjectAlign == 0);
    ::new (static_cast<void*>(&record_of(self))) SignalRecord(std::move(name));
    return self;
}

std::size_t listener_count(SignalRecord& rec) noexcept {
    ReadGuard guard(rec.listeners.lock);
    return rec.listeners.list.size();
}

Py_ssize_t signal_len(PyObject* self) noexcept {
    if (!check_signal(self)) {
        return -1;
    }
    return static_cast<Py_ssize_t>(listener_count(record_of(self)));
}

bool escaped(std::uint32_t cp) noexcept {
    const auto* first = std::begin(unicode::kEscapedRanges);
    const auto* last = std::end(unicode::kEscapedRanges);
    const auto* it =
        std::upper_bound(first, last, cp, [](std::uint32_t c, const unicode::CodePointRange& r) {
            return c < r.first;
        });
    return it != first && cp <= (it - 1)->last;
}

// Decodes one code point of valid UTF-8 at `p`, advancing it.
std::uint32_t next_code_point(const unsigned char*& p) noexcept {
    std::uint32_t c = *p++;
    if (c < 0x80) {
        return c;
    }
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    c &= 0x3Fu >> extra;
    while (extra-- > 0) {
        c = (c << 6) | (*p++ & 0x3Fu);
    }
    return c;
}

void append_quoted(std::string& out, const SignalName& name) {
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(name.text.get());
    const auto* end = p + name.size;
    while (p < end) {
        const unsigned char* start = p;
        std::uint32_t cp = next_code_point(p);
        switch (cp) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case 0:
            out += "\\0";
            continue;
        default:
            break;
        }
        if (escaped(cp)) {
            char buf[16];
            int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out.append(buf, static_cast<std::size_t>(n));
        } else {
            out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        }
    }
    out += '"';
}

PyObject* signal_repr(PyObject* self) noexcept {
    if (!check_signal(self)) {
        return nullptr;
    }
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        SignalRecord& rec = record_of(self);
        std::size_t n = listener_count(rec);
        std::string text = "Signal(name=";
        if (rec.name.text) {
            append_quoted(text, rec.name);
        } else {
            text += "None";
        }
        text += ", listeners=";
        text += std::to_string(n);
        text += ')';
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

int signal_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    SignalRecord& rec = record_of(self);
    {
        ReadGuard guard(rec.listeners.lock);
        for (const CallbackEntry& entry : rec.listeners.list) {
            if (int r = visit(entry.callback, arg)) {
                return r;
            }
        }
    }
    if (PyObject* fn = rec.finalize_fn.peek()) {
        return visit(fn, arg);
    }
    return 0;
}

// The entries are taken out under the lock and dropped after it, since a release may run Python
// code that uses this signal; popped from the back, so the rest stay whole while one goes.
int signal_clear(PyObject* self) noexcept {
    if (!check_signal(self)) {
        return -1;
    }
    return guarded(-1, [&] {
        SignalRecord& rec = record_of(self);
#ifdef PYPY_VERSION
        PyRef stale_cache; // released after the lock and the entries
#endif
        SmallVector<CallbackEntry, 8> removed;
        {
            WriteGuard guard(rec.listeners.lock);
            removed.reserve(rec.listeners.list.size());
            rec.listeners.list.take_all(removed);
#ifdef PYPY_VERSION
            stale_cache = rec.listener_cache.invalidate();
#endif
        }
        while (!removed.empty()) {
            removed.pop_back(); // the last one first
        }
        return 0;
    });
}

// Untracked before the record is torn down, so that a collection run by a listener's release
// never reaches a half-torn record; the type goes last, as the instance kept it alive.
void signal_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    record_of(self).~SignalRecord();
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef kSignalMethods[] = {
    {"connect", as_cfunction(py_connect), METH_FASTCALL | METH_KEYWORDS,
     "connect($self, callback, weak=False, priority=0)\n--\n\n"},
    {"connect_once", as_cfunction(py_connect_once), METH_FASTCALL | METH_KEYWORDS,
     "connect_once($self, callback, weak=False, priority=0)\n--\n\n"},
    {"connect_finite", as_cfunction(py_connect_finite), METH_FASTCALL | METH_KEYWORDS,
     "connect_finite($self, callback, times, weak=False, priority=0)\n--\n\n"},
    {"disconnect", as_cfunction(py_disconnect), METH_FASTCALL | METH_KEYWORDS,
     "disconnect($self, id)\n--\n\n"},
    {"connected", as_cfunction(py_connected), METH_FASTCALL | METH_KEYWORDS,
     "connected($self, callback, weak=False, priority=0)\n--\n\n"},
    {"emit", as_cfunction(py_emit), METH_VARARGS | METH_KEYWORDS,
     "emit($self, *args, on_error=\"fast_fail\", **kwargs)\n--\n\n"},
    {"emit_async", as_cfunction(py_emit_async), METH_VARARGS | METH_KEYWORDS,
     "emit_async($self, *args, on_error=\"fast_fail\", **kwargs)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSignalSlots[] = {
    {.slot = Py_tp_new, .pfunc = reinterpret_cast<void*>(signal_new)},
    {.slot = Py_tp_traverse, .pfunc = reinterpret_cast<void*>(signal_traverse)},
    {.slot = Py_tp_clear, .pfunc = reinterpret_cast<void*>(signal_clear)},
    {.slot = Py_mp_length, .pfunc = reinterpret_cast<void*>(signal_len)},
    {.slot = Py_tp_repr, .pfunc = reinterpret_cast<void*>(signal_repr)},
    {.slot = Py_tp_dealloc, .pfunc = reinterpret_cast<void*>(signal_dealloc)},
    {.slot = Py_tp_doc, .pfunc = const_cast<char*>("Signal(name=None)\n--\n\n")},
    {.slot = Py_tp_methods, .pfunc = kSignalMethods},
    {.slot = 0, .pfunc = nullptr},
};

// The dotted name gives the type its __module__; __name__ and __qualname__ stay "Signal".
PyType_Spec kSignalSpec = {
    .name = "tallowmere.Signal",
    .basicsize = static_cast<int>(sizeof(SignalObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .slots = kSignalSlots,
};

} // namespace

PyTypeObject* signal_type() noexcept {
    return store_first(process.signal_type, [] {
        return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSignalSpec));
    });
}

} // namespace tallowmere
