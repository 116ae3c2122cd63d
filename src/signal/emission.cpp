// The steps that emit and emit_async share: snapshot, resolution and retirement.
#include "signal/emission.h"

#include "signal/weak_method.h"

#include <cassert>
#include <utility>

namespace tallowmere {

namespace {

// Writes a new reference to the callable of every entry to call into `out`, counting counted
// entries down and adding the ids of spent and dead ones to `spent`; `taken` counts the
// references written, also when adding an id or a weak slot throws for want of memory.
void take_entries(ListenerList& list, Snapshot& snapshot, SpentIds& spent, PyObject** out,
                  std::size_t& taken) {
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
}

void take_snapshot(SignalRecord& rec, Snapshot& snapshot, SpentIds& spent) {
    ReadGuard guard(rec.listeners.lock);
    ListenerList& list = rec.listeners.list;
    if (list.empty()) {
        return;
    }
    PyObject** out = snapshot.reserve(list.size());
    std::size_t taken = 0;
    try {
        take_entries(list, snapshot, spent, out, taken);
    } catch (...) {
        // Counters consumed, nothing retired; the snapshot drops the references taken.
        snapshot.commit(taken);
        throw;
    }
    snapshot.commit(taken);
}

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
                layout = make_weak_method_layout(rec.weakref_module.peek());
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
#ifdef PYPY_VERSION
    PyRef stale_cache; // released after the lock
#endif
    SmallVector<CallbackEntry, 4> removed; // dropped after the lock is released
    removed.reserve(spent.size());
    WriteGuard guard(rec.listeners.lock);
    remove_entries(
        rec.listeners.list, [&](ConnectionId id) { return spent.contains(id); }, removed);
#ifdef PYPY_VERSION
    stale_cache = rec.listener_cache.invalidate();
#endif
}

} // namespace

void raise_stack_exhausted() noexcept {
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while calling a Python object");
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
