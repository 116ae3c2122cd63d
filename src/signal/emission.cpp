// The steps that emit and emit_async share: binding, snapshot, resolution and retirement.
#include "signal/emission.h"

#include <cassert>
#include <cstring>
#include <new>
#include <utility>

namespace tallowmere {

namespace {

bool parse_error_policy(const char* text, Py_ssize_t size, ErrorPolicy* out) noexcept {
    if (size == 9 && std::memcmp(text, "fast_fail", 9) == 0) {
        *out = ErrorPolicy::FastFail;
        return true;
    }
    if (size == 7 && std::memcmp(text, "collect", 7) == 0) {
        *out = ErrorPolicy::Collect;
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "on_error must be 'fast_fail' or 'collect'.");
    return false;
}

// False when no key of the caller's few keywords can be on_error: each one is an exact str
// whose cached hash differs from that of on_error, so the lookup can be skipped. Equal strings
// hash equally, so this never misses one.
bool may_hold_on_error(PyObject* kwargs) noexcept {
#ifdef PYPY_VERSION
    (void)kwargs;
    return true;
#else
    constexpr Py_ssize_t kMostScanned = 8; // beyond, one lookup is cheaper than the scan
    Py_hash_t hash = compat::cached_str_hash(process.names.on_error); // interned: hashed
    if (hash == -1 || PyDict_GET_SIZE(kwargs) > kMostScanned) {
        return true;
    }
    bool may = false;
    compat::in_critical_section(kwargs, [&] {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        // As many steps as the dict has keys, which spares the step that finds the end.
        for (Py_ssize_t left = PyDict_GET_SIZE(kwargs); left != 0 && !may; --left) {
            if (!PyDict_Next(kwargs, &pos, &key, nullptr)) {
                break;
            }
            Py_hash_t key_hash = PyUnicode_CheckExact(key) ? compat::cached_str_hash(key) : -1;
            may = key_hash == -1 || key_hash == hash;
        }
    });
    return may;
#endif
}

[[gnu::noinline]] bool bind_emission_keywords(PyObject* kwargs, EmitCall* call) noexcept {
    if (!may_hold_on_error(kwargs)) {
        call->kwargs = kwargs;
        return true;
    }
    PyObject* on_error = PyDict_GetItemWithError(kwargs, process.names.on_error);
    if (on_error == nullptr) {
        if (PyErr_Occurred()) {
            return false;
        }
        call->kwargs = kwargs;
        return true;
    }
    PyRef keep = PyRef::borrow(on_error);
    if (!PyUnicode_Check(on_error)) {
        raise_not_instance(on_error, "str");
        return wrap_argument_error("on_error");
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(on_error, &size);
    if (text == nullptr || !parse_error_policy(text, size, &call->policy)) {
        return false;
    }
    if (PyDict_GET_SIZE(kwargs) == 1) {
        return true; // listeners get no keyword arguments at all
    }
    // The caller's dict is never changed: listeners get a copy without on_error.
    call->kwargs_copy = PyRef::steal(PyDict_Copy(kwargs));
    if (!call->kwargs_copy || PyDict_DelItem(call->kwargs_copy.get(), process.names.on_error) < 0) {
        return false;
    }
    call->kwargs = call->kwargs_copy.get();
    return true;
}

void take_snapshot(SignalRecord& rec, Snapshot& snapshot, SpentIds& spent) {
    ReadGuard guard(rec.listeners.lock);
    ListenerList& list = rec.listeners.list;
    if (list.empty()) {
        return;
    }
    PyObject** out = snapshot.reserve(list.size());
    std::size_t taken = 0;
    [[maybe_unused]] bool plain_refs = true;
    for (CallbackEntry& entry : list) {
        if (!(entry.counted | entry.weak)) [[likely]] { // one test for the common entry
            Py_INCREF(entry.callback);
            out[taken++] = entry.callback;
            continue;
        }
        if (entry.counted) {
            std::uint64_t n = entry.remaining.load(std::memory_order_relaxed);
            do {
                if (n == 0) {
                    break;
                }
            } while (!entry.remaining.compare_exchange_weak(n, n - 1, std::memory_order_relaxed));
            if (n <= 1) {
                spent.insert(entry.id);
                if (n == 0) {
                    continue; // already spent: not called
                }
            }
        }
        PyObject* object = entry.callback;
        if (entry.weak) [[unlikely]] {
#ifndef PYPY_VERSION
            // A plain weakref.ref is resolved here while no other weak reference has been
            // seen, whose call could run code: what calling it would give, taken now. That
            // runs no code and allocates nothing: with the GIL it is a load, and free-threaded
            // builds take one of the interpreter's weak-reference locks, a leaf lock taken
            // without detaching the thread, so no stop-the-world pause waits on its holder.
            if (plain_refs && PyWeakref_CheckRefExact(object)) {
                PyObject* target = nullptr;
                if (compat::weakref_target(object, &target) == 0) {
                    spent.insert(entry.id);
                    continue;
                }
                assert(target != nullptr); // cannot fail on a weakref.ref
                out[taken++] = target;
                continue;
            }
            plain_refs = false;
#endif
            snapshot.add_weak(taken, entry.id, list.size());
        }
        Py_INCREF(object);
        out[taken++] = object;
    }
    snapshot.commit(taken);
}

// What resolving one weak reference came to: a callable, a dead referent, the reference to
// be called instead, or a failure (an exception set).
enum class Resolved { Alive, Dead, Call, Failed };

#ifndef PYPY_VERSION

// A __slots__ entry of `type` that holds an object: its descriptor (new reference) and
// offset, or null.
PyObject* object_slot(PyObject* dict, PyObject* name, Py_ssize_t* offset) {
    PyObject* descr = PyDict_GetItemWithError(dict, name);
    if (descr == nullptr || !Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
        return nullptr;
    }
    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    if (member->type != compat::kMemberObjectEx || member->offset <= 0) {
        return nullptr;
    }
    *offset = member->offset;
    return Py_NewRef(descr);
}

// The layout of the weakref module's WeakMethod, or one with a null type when it is not
// the one expected: a direct subclass of weakref.ref whose __call__ is a function of the
// module and whose `_func_ref` and `_meth_type` are object slots. Null with MemoryError set
// when memory ran out on the way.
WeakMethodLayout* make_weak_method_layout(SignalRecord& rec) {
    auto* layout = new WeakMethodLayout();
    PyObject* module = rec.weakref_module.peek();
    PyRef type =
        module ? PyRef::steal(PyObject_GetAttr(module, process.names.weak_method)) : PyRef();
    static const char* const kNames[3] = {"__call__", "_func_ref", "_meth_type"};
    bool ok = type && PyType_Check(type.get()) &&
              reinterpret_cast<PyTypeObject*>(type.get())->tp_base == &_PyWeakref_RefType;
    for (std::size_t i = 0; ok && i < 3; ++i) {
        layout->names[i] = PyUnicode_InternFromString(kNames[i]);
        ok = layout->names[i] != nullptr;
    }
    if (ok) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(type.get())->tp_dict;
        PyObject* call = PyDict_GetItemWithError(dict, layout->names[0]);
        ok = call != nullptr && PyFunction_Check(call) &&
             PyFunction_GET_GLOBALS(call) == PyModule_GetDict(module);
        if (ok) {
            layout->call = Py_NewRef(call);
            layout->func_ref = object_slot(dict, layout->names[1], &layout->func_ref_offset);
            layout->meth_type = object_slot(dict, layout->names[2], &layout->meth_type_offset);
            ok = layout->func_ref != nullptr && layout->meth_type != nullptr;
        }
    }
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError)) {
        delete layout;
        return nullptr; // the emission fails, and the next one tries again
    }
    PyErr_Clear(); // a module that does not fit only means the weak methods are called
    if (ok) {
        layout->type = type.release();
    }
    return layout;
}

// True when `type`'s __call__ and slot descriptors are still the layout's.
bool layout_current(WeakMethodLayout& layout, PyTypeObject* type) {
    unsigned int version = compat::valid_version_tag(type);
    if (version != 0 && version == layout.checked_version.load(std::memory_order_relaxed)) {
        return true;
    }
    PyObject* dict = type->tp_dict;
    PyObject* const expected[3] = {layout.call, layout.func_ref, layout.meth_type};
    for (std::size_t i = 0; i < 3; ++i) {
        PyObject* found = PyDict_GetItemWithError(dict, layout.names[i]);
        if (found != expected[i]) {
            PyErr_Clear();
            return false;
        }
    }
    // The tag was read before the dict: a change made meanwhile has given it up already.
    layout.checked_version.store(version, std::memory_order_relaxed);
    return true;
}

// Reads two object slots of `obj` as new references (null when unset), both at one moment.
void read_slots(PyObject* obj, Py_ssize_t first_offset, PyObject** first, Py_ssize_t second_offset,
                PyObject** second) {
    auto at = [obj](Py_ssize_t offset) {
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
    };
    compat::in_critical_section(obj, [&] {
        *first = Py_XNewRef(at(first_offset));
        *second = Py_XNewRef(at(second_offset));
    });
}

// Resolves a standard weakref.WeakMethod the way its __call__ does, without building the
// bound method: `*func` and `*self` get the function and its object. Call when the
// reference is not laid out as expected (it is then called instead).
Resolved take_weak_method(WeakMethodLayout& layout, PyObject* wr, PyObject** func,
                          PyObject** self) {
    if (!layout_current(layout, Py_TYPE(wr))) {
        return Resolved::Call;
    }
    PyObject* func_ref_obj = nullptr;
    PyObject* meth_type_obj = nullptr;
    read_slots(wr, layout.func_ref_offset, &func_ref_obj, layout.meth_type_offset, &meth_type_obj);
    PyRef func_ref = PyRef::steal(func_ref_obj);
    PyRef meth_type = PyRef::steal(meth_type_obj);
    if (!func_ref || !PyWeakref_CheckRefExact(func_ref.get()) ||
        meth_type.get() != reinterpret_cast<PyObject*>(&PyMethod_Type)) {
        return Resolved::Call;
    }
    PyObject* obj = nullptr;
    int alive = compat::weakref_target(wr, &obj);
    if (alive <= 0) {
        return alive < 0 ? Resolved::Failed : Resolved::Dead;
    }
    PyObject* target = nullptr;
    alive = compat::weakref_target(func_ref.get(), &target);
    if (alive <= 0) {
        Py_DECREF(obj);
        return alive < 0 ? Resolved::Failed : Resolved::Dead;
    }
    if (!PyCallable_Check(target)) { // types.MethodType refuses it: let __call__ raise
        Py_DECREF(target);
        Py_DECREF(obj);
        return Resolved::Call;
    }
    *func = target;
    *self = obj;
    return Resolved::Alive;
}

#endif

// Turns the weak slots into callables, in place: a dead referent's slot is dropped and its
// id added to `spent`. A plain weakref.ref is read directly and a standard weakref.WeakMethod
// taken apart into its function and object, which give what calling them gives.
bool resolve_pending(SignalRecord& rec, Snapshot& snapshot, SpentIds& spent) {
    PyObject** slots = snapshot.data();
    const PendingCallback* weak = snapshot.weak().begin();
    const PendingCallback* weak_end = snapshot.weak().end();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        PyRef held = PyRef::steal(std::exchange(slots[i], nullptr));
        if (weak == weak_end || weak->slot != i) {
            slots[kept++] = held.release();
            continue;
        }
        PyObject* object = held.get();
        ConnectionId id = (weak++)->id;
        PyObject* target = nullptr;
        Resolved resolved = Resolved::Call;
#ifndef PYPY_VERSION
        if (PyWeakref_CheckRefExact(object)) {
            int alive = compat::weakref_target(object, &target);
            resolved = alive > 0 ? Resolved::Alive : alive == 0 ? Resolved::Dead : Resolved::Failed;
        } else {
            WeakMethodLayout* layout = rec.weak_method.peek();
            if (layout == nullptr) {
                layout = make_weak_method_layout(rec);
                if (layout == nullptr) {
                    return false;
                }
                layout = rec.weak_method.store(layout);
            }
            if (layout->type != nullptr &&
                Py_TYPE(object) == reinterpret_cast<PyTypeObject*>(layout->type)) {
                PyObject* self = nullptr;
                resolved = take_weak_method(*layout, object, &target, &self);
                if (resolved == Resolved::Alive) {
                    try {
                        snapshot.add_bound(kept, self);
                    } catch (...) {
                        Py_DECREF(self);
                        Py_DECREF(target);
                        throw;
                    }
                }
            }
        }
#else
        (void)rec;
#endif
        if (resolved == Resolved::Call) {
            target = PyObject_CallObject(object, nullptr);
            resolved = target == nullptr   ? Resolved::Failed
                       : target == Py_None ? Resolved::Dead
                                           : Resolved::Alive;
            if (resolved == Resolved::Dead) {
                Py_DECREF(target);
            }
        }
        held.reset();
        if (resolved == Resolved::Failed) {
            return false;
        }
        if (resolved == Resolved::Dead) {
            spent.insert(id);
            continue;
        }
        slots[kept++] = target;
    }
    snapshot.truncate(kept);
    return true;
}

void retire_spent(SignalRecord& rec, const SpentIds& spent) {
    SmallVector<CallbackEntry, 4> removed; // dropped after the lock is released
    removed.reserve(spent.size());
    WriteGuard guard(rec.listeners.lock);
    remove_entries(
        rec.listeners.list, [&](ConnectionId id) { return spent.contains(id); }, removed);
}

} // namespace

#ifndef PYPY_VERSION

void ListenerArgs::release_keywords() noexcept {
    if (kwnames_ == nullptr) {
        return;
    }
    PyObject** values = stack_.data() + 1 + nargs_;
    std::size_t owned = stack_.size() - static_cast<std::size_t>(1 + nargs_);
    for (std::size_t i = 0; i < owned; ++i) {
        Py_DECREF(values[i]);
    }
    stack_.set_size_unchecked(static_cast<std::size_t>(1 + nargs_));
    kw_names_arg_ = nullptr;
    kw_stack_ = nullptr;
    Py_CLEAR(kwnames_);
}

bool ListenerArgs::copy_positional(Py_ssize_t room) {
    try {
        stack_.reserve(static_cast<std::size_t>(1 + nargs_ + room));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (stack_.empty()) {
        PyObject** stack = stack_.data();
        stack[0] = nullptr;
        for (Py_ssize_t i = 0; i < nargs_; ++i) {
            stack[1 + i] = PyTuple_GET_ITEM(args_, i);
        }
        stack_.set_size_unchecked(static_cast<std::size_t>(1 + nargs_));
    }
    return true;
}

#ifdef TALLOWMERE_DICT_WATCHERS

namespace {

int count_keyword_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++process.keyword_dict_changes;
    return 0;
}

// Has the main interpreter's watcher count the changes to `dict`; false where that cannot be
// (another interpreter, no watcher left). The dict stays watched, since an emission nested in
// a listener may watch the same dict: after the emission its changes are counted for nothing.
bool watch_keyword_dict(PyObject* dict) noexcept {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        return false;
    }
    int& id = process.keyword_watcher;
    if (id == ProcessState::kWatcherUntried) {
        id = PyDict_AddWatcher(count_keyword_dict_change);
        if (id < 0) {
            PyErr_Clear();
            id = ProcessState::kNoWatcher;
        }
    }
    if (id < 0 || PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

} // namespace

#endif

// True when the dict holds the unpacked names and values, in order. The unpacked objects are
// held, so none of them can have been replaced by another at its address.
bool ListenerArgs::keywords_match_dict() noexcept {
    Py_ssize_t n = PyTuple_GET_SIZE(kwnames_);
    if (PyDict_GET_SIZE(kwargs_) != n) {
        return false;
    }
    PyObject* const* values = kw_stack_ + nargs_;
    bool same = true;
    compat::in_critical_section(kwargs_, [&] {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        for (Py_ssize_t i = 0; same && i < n; ++i) {
            same = PyDict_Next(kwargs_, &pos, &key, &value) &&
                   key == PyTuple_GET_ITEM(kwnames_, i) && value == values[i];
        }
    });
    return same;
}

// Unpacks the dict as PyObject_Call does for a vectorcall callable (in the dict's order,
// names that must all be strings). False when it cannot: the listeners are then called
// through PyObject_Call, which reports what is wrong.
bool ListenerArgs::unpack_keywords() {
    release_keywords();
#ifdef TALLOWMERE_DICT_WATCHERS
    if (!watched_) {
        watched_ = watch_keyword_dict(kwargs_);
    }
#endif
    Py_ssize_t nkw = PyDict_GET_SIZE(kwargs_);
    if (!copy_positional(nkw)) {
        return false;
    }
    PyObject** stack = stack_.data();
    PyObject* names = PyTuple_New(nkw);
    if (names == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool strings = true;
    Py_ssize_t i = 0;
    // In one critical section: a listener may have handed the dict to another thread.
    compat::in_critical_section(kwargs_, [&] {
        // As many steps as the dict has items, which spares the step that finds the end.
        bool whole = PyDict_GET_SIZE(kwargs_) == nkw;
        for (; whole && i < nkw && PyDict_Next(kwargs_, &pos, &key, &value); ++i) {
            strings = strings && PyUnicode_Check(key);
            PyTuple_SET_ITEM(names, i, Py_NewRef(key));
            stack[1 + nargs_ + i] = Py_NewRef(value);
        }
#ifdef TALLOWMERE_DICT_WATCHERS
        kwargs_version_ = process.keyword_dict_changes; // read after the last step that runs code
#else
        kwargs_version_ = compat::dict_version(kwargs_);
#endif
    });
    stack_.set_size_unchecked(static_cast<std::size_t>(1 + nargs_ + i));
    kwnames_ = names;
    kw_names_arg_ = nkw != 0 ? names : nullptr; // as PyObject_Call passes an empty dict
    kw_stack_ = stack + 1;
    if (!strings || i != nkw) {
        release_keywords(); // (names left unset in a short tuple are null, which it allows)
        return false;
    }
    return true;
}

PyObject* ListenerArgs::call_bound(PyObject* func, PyObject* self) {
    if (kwargs_ == nullptr) {
        if (!copy_positional()) {
            return PyErr_NoMemory();
        }
        stack_.data()[0] = self;
        return PyObject_Vectorcall(func, stack_.data(), static_cast<std::size_t>(nargs_ + 1),
                                   nullptr);
    }
    if (keywords_current()) {
        kw_stack_[-1] = self;
        return PyObject_Vectorcall(func, kw_stack_ - 1, static_cast<std::size_t>(nargs_ + 1),
                                   kw_names_arg_);
    }
    PyRef method = PyRef::steal(PyMethod_New(func, self));
    if (!method) {
        return nullptr;
    }
    return PyObject_Call(method.get(), args_, kwargs_);
}

#else

void ListenerArgs::release_keywords() noexcept {}

PyObject* ListenerArgs::call_bound(PyObject* func, PyObject* self) {
    PyRef method = PyRef::steal(PyMethod_New(func, self));
    if (!method) {
        return nullptr;
    }
    return PyObject_Call(method.get(), args_, kwargs_);
}

#endif

bool bind_emission(PyObject* self, PyObject* args, PyObject* kwargs, EmitCall* call) noexcept {
    call->args = args;
    call->kwargs = nullptr;
    call->policy = ErrorPolicy::FastFail;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0 &&
        !bind_emission_keywords(kwargs, call)) {
        return false;
    }
    return check_signal(self);
}

bool has_listeners(SignalRecord& rec) noexcept {
#ifdef Py_GIL_DISABLED
    ReadGuard guard(rec.listeners.lock);
#endif
    return !rec.listeners.list.empty();
}

bool prepare_emission(SignalRecord& rec, Snapshot& callables) {
    SpentIds spent;
    take_snapshot(rec, callables, spent);
    if (!callables.weak().empty() && !resolve_pending(rec, callables, spent)) {
        return false;
    }
    if (!spent.empty()) [[unlikely]] {
        retire_spent(rec, spent);
    }
    return true;
}

} // namespace tallowmere
