// On PyPy a call from native code into Python code crosses the C-API layer, which costs far
// more than the call itself, while calls made by Python code that the JIT compiled cost a few
// nanoseconds. So an emission hands its listeners to one function of embedded source that calls
// them all. A list without counted entries is kept as one tuple of its stored objects until it
// changes, and the embedded code resolves its weak references, every one before the first
// call; entries found dead are retired natively before any listener is called. A list with
// counted entries is snapshot, counted, resolved and retired natively as everywhere, and the
// loop gets the callables. The functions are hidden from tracebacks, frame walks, tracing and
// warnings, so listeners and callers see what the native loop shows them; where they cannot be
// made, and where the native loop is faster (see below), the native loop runs.
#include "signal/pypy_dispatch.h"

#ifdef PYPY_VERSION

#include <cstdlib>
#include <iterator>

namespace tallowmere {

namespace {

// The plain loops take: listeners, the callables in call order, a tuple (the cached one) or a
// list whose slots are emptied as they are called, so that each callable is released once its
// call returned, as the native loop releases them; take, whether it is such a list; args, the
// positional tuple; kwargs, the keyword dict or None; collect, the policy.
//
// emit_weak and emit_async_weak take the cached stored objects and the places of the weak
// references among them, and resolve every one of those before the first call: if any is
// dead they call nothing and return (RETIRE, the dead ones' indices into `weak`, the live
// callables), so that the dead entries are retired first; else they run emit or emit_async
// over the callables.
//
// emit returns the result list. emit_async returns the finaliser's arguments: the results
// with None in place of each awaitable (an object whose `__await__` can be looked up), the
// awaitables' places, the awaitables, and whether to fail fast. A listener failing fast closes
// the awaitables gathered so far (errors of `close()` ignored) and its exception goes on.
constexpr const char kLoopSource[] =
    "def emit(listeners, take, args, kwargs, collect):\n"
    "    results = []\n"
    "    for i in range(len(listeners)):\n"
    "        listener = listeners[i]\n"
    "        if take:\n"
    "            listeners[i] = None\n"
    "        if collect:\n"
    "            try:\n"
    "                if kwargs is None:\n"
    "                    result = listener(*args)\n"
    "                else:\n"
    "                    result = listener(*args, **kwargs)\n"
    "            except BaseException as exc:\n"
    "                result = exc\n"
    "        elif kwargs is None:\n"
    "            result = listener(*args)\n"
    "        else:\n"
    "            result = listener(*args, **kwargs)\n"
    "        results.append(result)\n"
    "    return results\n"
    "\n"
    "def emit_async(listeners, take, args, kwargs, collect):\n"
    "    results = []\n"
    "    positions = []\n"
    "    awaitables = []\n"
    "    failed = None\n"
    "    for i in range(len(listeners)):\n"
    "        listener = listeners[i]\n"
    "        if take:\n"
    "            listeners[i] = None\n"
    "        try:\n"
    "            if kwargs is None:\n"
    "                result = listener(*args)\n"
    "            else:\n"
    "                result = listener(*args, **kwargs)\n"
    "        except BaseException as exc:\n"
    "            if not collect:\n"
    "                failed = exc\n"
    "                break\n"
    "            results.append(exc)\n"
    "            continue\n"
    "        try:\n"
    "            result.__await__\n"
    "        except AttributeError:\n"
    "            results.append(result)\n"
    "        else:\n"
    "            positions.append(len(results))\n"
    "            awaitables.append(result)\n"
    "            results.append(None)\n"
    "    if failed is not None:\n"
    "        listener = result = None\n"
    "        for awaitable in awaitables:\n"
    "            try:\n"
    "                close = awaitable.close\n"
    "            except AttributeError:\n"
    "                continue\n"
    "            try:\n"
    "                close()\n"
    "            except BaseException:\n"
    "                pass\n"
    "        raise failed\n"
    "    return results, positions, tuple(awaitables), not collect\n"
    "\n"
    "RETIRE = object()\n"
    "\n"
    "def resolve(listeners, weak):\n"
    "    callables = list(listeners)\n"
    "    dead = None\n"
    "    for j in range(len(weak)):\n"
    "        i = weak[j]\n"
    "        target = callables[i]()\n"
    "        if target is None:\n"
    "            if dead is None:\n"
    "                dead = []\n"
    "            dead.append(j)\n"
    "        callables[i] = target\n"
    "    if dead is None:\n"
    "        return callables, None\n"
    "    live = []\n"
    "    for callable in callables:\n"
    "        if callable is not None:\n"
    "            live.append(callable)\n"
    "    return live, dead\n"
    "\n"
    "def emit_weak(listeners, weak, args, kwargs, collect):\n"
    "    callables, dead = resolve(listeners, weak)\n"
    "    if dead is not None:\n"
    "        return RETIRE, dead, callables\n"
    "    return emit(callables, True, args, kwargs, collect)\n"
    "\n"
    "def emit_async_weak(listeners, weak, args, kwargs, collect):\n"
    "    callables, dead = resolve(listeners, weak)\n"
    "    if dead is not None:\n"
    "        return RETIRE, dead, callables\n"
    "    return emit_async(callables, True, args, kwargs, collect)\n";

constexpr const char kLoopFile[] = "<tallowmere emission>";

// Whether the native loop is asked for instead (tests compare the two loops with it).
bool native_loop_requested() noexcept {
    const char* value = std::getenv("TALLOWMERE_NATIVE_EMIT");
    return value != nullptr && value[0] != '\0';
}

// The hiding decorator, borrowed from the interpreter's own module (always loaded), or null.
PyObject* hiding_decorator() noexcept {
    PyObject* pypy = PyDict_GetItemString(PyImport_GetModuleDict(), "__pypy__");
    if (pypy == nullptr) {
        return nullptr;
    }
    PyObject* hide = PyObject_GetAttrString(pypy, "hidden_applevel");
    if (hide == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(hide); // the module keeps it
    return hide;
}

// Compiles the loops into a namespace of their own (no module, nothing imported) and hides
// them; (emit, emit_async), or null with an exception set, or with none when this interpreter
// has no way to hide them.
PyRef make_loops() noexcept {
    PyObject* hide = hiding_decorator();
    if (hide == nullptr || native_loop_requested()) {
        return PyRef();
    }
    PyRef code = PyRef::steal(Py_CompileString(kLoopSource, kLoopFile, Py_file_input));
    PyRef globals = PyRef::steal(PyDict_New());
    if (!code || !globals ||
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) {
        return PyRef();
    }
    PyRef done = PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (!done) {
        return PyRef();
    }
    // In the order of Loop; every function is hidden, also the one the others call.
    const char* const names[] = {"emit",   "emit_async", "emit_weak", "emit_async_weak",
                                 "RETIRE", "resolve"};
    constexpr Py_ssize_t kKept = 5;
    PyRef loops = PyRef::steal(PyTuple_New(kKept));
    if (!loops) {
        return PyRef();
    }
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(std::size(names)); ++i) {
        PyObject* item = PyDict_GetItemString(globals.get(), names[i]);
        if (item == nullptr) {
            PyErr_SetString(PyExc_SystemError, "embedded emission loop missing");
            return PyRef();
        }
        PyRef kept = PyRef::borrow(item);
        if (PyFunction_Check(item)) {
            kept = PyRef::steal(PyObject_CallOneArg(hide, item));
            if (!kept) {
                return PyRef();
            }
        }
        if (i < kKept) {
            PyTuple_SET_ITEM(loops.get(), i, kept.release());
        }
    }
    return loops;
}

enum class Loop : Py_ssize_t {
    Emit = 0,
    EmitAsync = 1,
    EmitWeak = 2,
    EmitAsyncWeak = 3,
    Retire = 4
};

// The loops (a borrowed tuple in the order of Loop), made at most once per process; null when
// they cannot be made, which is remembered (as None), so that the native loop runs from then on.
PyObject* emission_loops() noexcept {
    PyRef loops = process.emission_loops.get_or_init([] {
        PyRef made = make_loops();
        if (!made) {
            PyErr_Clear();
            made = PyRef::borrow(Py_None);
        }
        return made;
    });
    // The cell keeps the value for the process's life, so it is returned borrowed.
    return loops.get() == Py_None ? nullptr : loops.get();
}

PyObject* loop_of(PyObject* loops, Loop which) noexcept {
    return PyTuple_GET_ITEM(loops, static_cast<Py_ssize_t>(which));
}

// Whether no entry is counted: then the stored objects, in order, are what every emission
// starts from until the list changes, and can be kept. Under the lock.
bool fit_to_cache(const ListenerList& list) noexcept {
    for (const CallbackEntry& entry : list) {
        if (entry.counted) {
            return false;
        }
    }
    return !list.empty();
}

// Calls `loop(first, second, args, kwargs, collect)`: (listeners, take) for the plain loops,
// (stored objects, weak places) for the resolving ones. The interpreter's own check of the
// native stack comes first: a nested emission that found the stack almost full raises
// RecursionError, where the call would end the process.
PyObject* call_loop(PyObject* loop, PyObject* first, PyObject* second, const EmitCall& call) {
    if (Py_EnterRecursiveCall(" while calling listeners") != 0) {
        return nullptr;
    }
    PyObject* results = PyObject_CallFunctionObjArgs(
        loop, first, second, call.args, call.kwargs != nullptr ? call.kwargs : Py_None,
        call.policy == ErrorPolicy::Collect ? Py_True : Py_False, nullptr);
    Py_LeaveRecursiveCall();
    return results;
}

PyObject* call_plain(PyObject* loop, PyObject* listeners, const EmitCall& call, bool take) {
    return call_loop(loop, listeners, take ? Py_True : Py_False, call);
}

// A list that cannot be cached (it has counted entries) hands the loop a new sequence on each
// emission, which costs about as much as the native loop's calls of a handful of listeners
// (measured on PyPy 7.3: even at 6-8 counted listeners): below this many entries the native
// loop runs. A single listener is called sooner by the native loop than through the embedded
// one too.
constexpr std::size_t kFreshSequencePaysOff = 8;
constexpr std::size_t kCachedSequencePaysOff = 2;

// What one emission hands the loops: the cached (stored objects, weak places, weak ids), or
// this emission's callables as a list (`fresh`, when counted entries keep the list from being
// cached), or neither with `native` set when the native loop is to run instead.
struct LoopInput {
    PyRef cached;
    PyRef fresh;
    bool native = false;
};

// The cache's value for the stored objects of `stored` (references taken over) with the weak
// ones at `weak`; null with an exception set.
PyRef make_cache_value(SmallVector<PyObject*, 16>& stored,
                       const SmallVector<PendingCallback, 8>& weak) {
    auto n = static_cast<Py_ssize_t>(stored.size());
    auto w = static_cast<Py_ssize_t>(weak.size());
    PyRef objects = PyRef::steal(PyTuple_New(n));
    if (!objects) {
        for (PyObject* object : stored) {
            Py_DECREF(object);
        }
        return objects;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTuple_SET_ITEM(objects.get(), i, stored[static_cast<std::size_t>(i)]);
    }
    PyRef places = PyRef::steal(PyTuple_New(w));
    PyRef ids = PyRef::steal(PyTuple_New(w));
    if (!places || !ids) {
        return PyRef();
    }
    for (Py_ssize_t j = 0; j < w; ++j) {
        const PendingCallback& entry = weak[static_cast<std::size_t>(j)];
        PyObject* place = PyLong_FromSize_t(entry.slot);
        if (place == nullptr) {
            return PyRef();
        }
        PyTuple_SET_ITEM(places.get(), j, place);
        PyObject* id = PyLong_FromUnsignedLongLong(entry.id);
        if (id == nullptr) {
            return PyRef();
        }
        PyTuple_SET_ITEM(ids.get(), j, id);
    }
    return PyRef::steal(PyTuple_Pack(3, objects.get(), places.get(), ids.get()));
}

// Fills `in`: the cached value, made and cached first if the list fits, or this emission's
// callables through the native snapshot, counting, resolution and retirement. False with an
// exception set on failure. Asynchronous emissions always take the loops, whose stack check
// the native path lacks: a nested emit_async ends the process there when the stack runs out.
bool loop_input(SignalRecord& rec, LoopInput& in, bool async) {
    {
        ReadGuard guard(rec.listeners.lock);
        in.cached = PyRef::steal(rec.listener_cache.get());
    }
    if (in.cached) [[likely]] {
        return true;
    }
    const char token = 0; // names this emission's claim on the cache
    bool fit = false;
    SmallVector<PyObject*, 16> stored;
    SmallVector<PendingCallback, 8> weak;
    {
        WriteGuard guard(rec.listeners.lock);
        ListenerList& list = rec.listeners.list;
        fit = fit_to_cache(list);
        if (!async && list.size() < (fit ? kCachedSequencePaysOff : kFreshSequencePaysOff)) {
            in.native = true;
            return true;
        }
        if (fit) {
            stored.reserve(list.size()); // no allocation after the first reference is taken
            weak.reserve(list.size());
            for (const CallbackEntry& entry : list) {
                if (entry.weak) {
                    weak.push_back(PendingCallback{stored.size(), entry.id});
                }
                Py_INCREF(entry.callback);
                PyObject* object = entry.callback;
                stored.push_back(std::move(object));
            }
            rec.listener_cache.claim(&token);
        }
    }
    if (fit) {
        in.cached = make_cache_value(stored, weak);
        if (!in.cached) {
            return false;
        }
        WriteGuard guard(rec.listeners.lock);
        rec.listener_cache.fill(&token, in.cached.get());
        return true;
    }
    Snapshot callables;
    if (!prepare_emission(rec, callables)) {
        return false;
    }
    auto n = static_cast<Py_ssize_t>(callables.size());
    in.fresh = PyRef::steal(PyList_New(n));
    if (!in.fresh) {
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyList_SET_ITEM(in.fresh.get(), i, callables.take(static_cast<std::size_t>(i)).release());
    }
    return true;
}

// Retires the entries whose weak references the loop found dead: `dead` lists their indices
// into the cached ids. False with an exception set.
bool retire_dead(SignalRecord& rec, PyObject* ids, PyObject* dead) {
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(dead); ++k) {
        Py_ssize_t j = PyLong_AsSsize_t(PyList_GET_ITEM(dead, k));
        if (j < 0 || j >= PyTuple_GET_SIZE(ids)) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_SystemError, "embedded emission loop: bad retirement");
            }
            return false;
        }
        std::uint64_t id = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(ids, j));
        if (PyErr_Occurred()) {
            return false;
        }
        disconnect(rec, id);
    }
    return true;
}

// One emission through the loops: the results (emit) or the finaliser's arguments
// (emit_async) in `*out`, or null with an exception set; false when the native loop is to run.
bool run_loops(SignalRecord& rec, const EmitCall& call, bool async, PyObject** out) {
    PyObject* loops = emission_loops();
    if (loops == nullptr) {
        return false;
    }
    LoopInput in;
    if (!loop_input(rec, in, async)) {
        *out = nullptr;
        return true;
    }
    if (in.native) {
        return false;
    }
    PyObject* plain = loop_of(loops, async ? Loop::EmitAsync : Loop::Emit);
    if (in.fresh) {
        *out = !async && PyList_GET_SIZE(in.fresh.get()) == 0
                   ? PyList_New(0)
                   : call_plain(plain, in.fresh.get(), call, true);
        return true;
    }
    PyObject* objects = PyTuple_GET_ITEM(in.cached.get(), 0);
    PyObject* places = PyTuple_GET_ITEM(in.cached.get(), 1);
    if (PyTuple_GET_SIZE(places) == 0) [[likely]] {
        *out = call_plain(plain, objects, call, false);
        return true;
    }
    PyObject* resolving = loop_of(loops, async ? Loop::EmitAsyncWeak : Loop::EmitWeak);
    PyRef result = PyRef::steal(call_loop(resolving, objects, places, call));
    if (!result || !PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 3 ||
        PyTuple_GET_ITEM(result.get(), 0) != loop_of(loops, Loop::Retire)) {
        *out = result.release();
        return true;
    }
    // Some weak referents are gone: their entries are retired before any listener is called.
    PyObject* callables = PyTuple_GET_ITEM(result.get(), 2);
    if (!retire_dead(rec, PyTuple_GET_ITEM(in.cached.get(), 2),
                     PyTuple_GET_ITEM(result.get(), 1))) {
        *out = nullptr;
        return true;
    }
    *out = !async && PyList_GET_SIZE(callables) == 0 ? PyList_New(0)
                                                     : call_plain(plain, callables, call, true);
    return true;
}

} // namespace

bool emit_through_loop(SignalRecord& rec, const EmitCall& call, PyObject** out) {
    return run_loops(rec, call, false, out);
}

bool emit_async_through_loop(SignalRecord& rec, const EmitCall& call, PyObject** out) {
    return run_loops(rec, call, true, out);
}

} // namespace tallowmere

#endif
