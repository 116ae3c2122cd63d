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

#include "support/recursion_guard.h"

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
// references among them, and resolve every one of those before the first call (resolve): if
// any is dead they call nothing and return retire's (RETIRE, the dead ones' indices into
// `weak`, the live callables), so that the dead entries are retired first; else they run emit
// or emit_async over the callables.
//
// bind makes what a cached list hands its emissions: three functions closed over its stored
// objects, so that an emission passes only its own arguments (a call with one argument crosses
// into Python faster than any other form): fast(args) for emit without keywords that fails
// fast, emit(args, kwargs, collect) and emit_async(args, kwargs, collect) for the rest; then
// the weak entries' ids, handed through, for their retirement.
//
// find_on_error(kwargs) counts the keys whose text is "on_error", comparing texts only (no
// key's __eq__ or __hash__ runs): None, or (count, the first such key, its value). The loops
// over a cached list take collect None when on_error is still to be looked for among kwargs
// (the emission's one crossing makes the search): if it is there they call nothing and return
// (SEARCHED, what find_on_error found), else they fail fast.
//
// emit returns the result list. emit_async returns the finaliser's arguments: the results
// with None in place of each awaitable (an object whose `__await__` can be looked up), the
// awaitables' places, the awaitables, and whether to fail fast. A listener failing fast closes
// the awaitables gathered so far (errors of `close()` ignored) and its exception goes on.
constexpr const char kLoopSource[] =
    "def emit(listeners, take, args, kwargs, collect):\n"
    "    if collect is None:\n"
    "        found = find_on_error(kwargs)\n"
    "        if found is not None:\n"
    "            return SEARCHED, found\n"
    "        collect = False\n"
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
    "def emit_async(listeners, take, args, kwargs, collect, asyncio, finalize):\n"
    "    if collect is None:\n"
    "        found = find_on_error(kwargs)\n"
    "        if found is not None:\n"
    "            return SEARCHED, found\n"
    "        collect = False\n"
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
    "    if finalize is None:\n"
    "        return results, positions, tuple(awaitables), not collect\n"
    "    asyncio.get_running_loop()\n"
    "    return finalize(results, positions, tuple(awaitables), not collect)\n"
    "\n"
    "RETIRE = object()\n"
    "SEARCHED = object()\n"
    "\n"
    "def resolve(listeners, weak):\n"
    "    callables = list(listeners)\n"
    "    for i in weak:\n"
    "        target = callables[i]()\n"
    "        if target is None:\n"
    "            return None\n"
    "        callables[i] = target\n"
    "    return callables\n"
    "\n"
    "def retire(listeners, weak):\n"
    "    callables = list(listeners)\n"
    "    dead = []\n"
    "    for j in range(len(weak)):\n"
    "        i = weak[j]\n"
    "        target = callables[i]()\n"
    "        if target is None:\n"
    "            dead.append(j)\n"
    "        callables[i] = target\n"
    "    live = []\n"
    "    for callable in callables:\n"
    "        if callable is not None:\n"
    "            live.append(callable)\n"
    "    return RETIRE, dead, live\n"
    "\n"
    "def emit_weak(listeners, weak, args, kwargs, collect):\n"
    "    if collect is None:\n"
    "        found = find_on_error(kwargs)\n"
    "        if found is not None:\n"
    "            return SEARCHED, found\n"
    "        collect = False\n"
    "    callables = resolve(listeners, weak)\n"
    "    if callables is None:\n"
    "        return retire(listeners, weak)\n"
    "    return emit(callables, True, args, kwargs, collect)\n"
    "\n"
    "def emit_async_weak(listeners, weak, args, kwargs, collect, asyncio, finalize):\n"
    "    if collect is None:\n"
    "        found = find_on_error(kwargs)\n"
    "        if found is not None:\n"
    "            return SEARCHED, found\n"
    "        collect = False\n"
    "    callables = resolve(listeners, weak)\n"
    "    if callables is None:\n"
    "        return retire(listeners, weak)\n"
    "    return emit_async(callables, True, args, kwargs, collect, asyncio, finalize)\n"
    "\n"
    "def find_on_error(kwargs):\n"
    "    count = 0\n"
    "    found = None\n"
    "    for item in kwargs.items():\n"
    "        key = item[0]\n"
    "        if type(key) is str or issubclass(type(key), str):\n"
    "            if str.__eq__(key, \"on_error\") is True:\n"
    "                count += 1\n"
    "                if found is None:\n"
    "                    found = item\n"
    "    if found is None:\n"
    "        return None\n"
    "    return count, found[0], found[1]\n"
    "\n"
    "def bind(listeners, weak, weak_ids):\n"
    "    if weak:\n"
    "        def fast(args):\n"
    "            callables = list(listeners)\n"
    "            for i in weak:\n"
    "                target = callables[i]()\n"
    "                if target is None:\n"
    "                    return retire(listeners, weak)\n"
    "                callables[i] = target\n"
    "            results = []\n"
    "            for i in range(len(callables)):\n"
    "                listener = callables[i]\n"
    "                callables[i] = None\n"
    "                results.append(listener(*args))\n"
    "            return results\n"
    "        def bound_emit(args, kwargs, collect):\n"
    "            return emit_weak(listeners, weak, args, kwargs, collect)\n"
    "        def bound_emit_async(args, kwargs, collect, asyncio, finalize):\n"
    "            return emit_async_weak(listeners, weak, args, kwargs, collect, asyncio,\n"
    "                                   finalize)\n"
    "    else:\n"
    "        def fast(args):\n"
    "            results = []\n"
    "            for listener in listeners:\n"
    "                results.append(listener(*args))\n"
    "            return results\n"
    "        def bound_emit(args, kwargs, collect):\n"
    "            return emit(listeners, False, args, kwargs, collect)\n"
    "        def bound_emit_async(args, kwargs, collect, asyncio, finalize):\n"
    "            return emit_async(listeners, False, args, kwargs, collect, asyncio, finalize)\n"
    "    return hide(fast), hide(bound_emit), hide(bound_emit_async), weak_ids\n";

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
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0 ||
        PyDict_SetItemString(globals.get(), "hide", hide) < 0) {
        return PyRef();
    }
    PyRef done = PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (!done) {
        return PyRef();
    }
    // In the order of Loop; every function is hidden, also the one the others call.
    const char* const names[] = {"emit",          "emit_async",     "bind",    "RETIRE",
                                 "find_on_error", "SEARCHED",       "resolve", "retire",
                                 "emit_weak",     "emit_async_weak"};
    constexpr Py_ssize_t kKept = 6;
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
    Bind = 2,
    Retire = 3,
    FindOnError = 4,
    Searched = 5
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

// Runs `call` (a call into the loops) after the interpreter's own check of the native stack:
// a nested emission that found the stack almost full raises RecursionError, where the call
// would end the process.
template <typename Call> PyObject* checked(Call&& call) {
    RecursionGuard guard(" while calling listeners");
    return guard ? call() : nullptr;
}

// What emit_async's loops finish with: the signal's asyncio module and finaliser once both are
// known (an earlier emit_async of the signal made them), so that the loop itself checks for a
// running event loop and calls the finaliser, and only the awaitable it makes crosses back;
// None for both before that, and the loop returns the finaliser's arguments.
struct AsyncTail {
    PyRef asyncio = PyRef::borrow(Py_None);
    PyRef finalize = PyRef::borrow(Py_None);

    explicit AsyncTail(SignalRecord& rec) {
        PyObject* module = rec.asyncio_module.peek();
        PyObject* fn = rec.finalize_fn.peek();
        if (module != nullptr && fn != nullptr) {
            asyncio = PyRef::borrow(module);
            finalize = PyRef::borrow(fn);
        }
    }
    bool finishes() const noexcept { return finalize.get() != Py_None; }
};

PyObject* kwargs_or_none(const EmitCall& call) noexcept {
    return call.kwargs != nullptr ? call.kwargs : Py_None;
}

// None while on_error is still to be looked for among the keywords: the loop looks first.
PyObject* collect_flag(const EmitCall& call) noexcept {
    if (call.on_error_unsearched != nullptr) {
        return Py_None;
    }
    return call.policy == ErrorPolicy::Collect ? Py_True : Py_False;
}

// `loop(listeners, take, args, kwargs, collect)`, a plain loop over a list or tuple of
// callables, with `asyncio, finalize` after them for emit_async (`tail`).
PyObject* call_plain(PyObject* loop, PyObject* listeners, const EmitCall& call, bool take,
                     const AsyncTail* tail) {
    PyObject* argv[] = {listeners,
                        take ? Py_True : Py_False,
                        call.args,
                        kwargs_or_none(call),
                        collect_flag(call),
                        tail != nullptr ? tail->asyncio.get() : nullptr,
                        tail != nullptr ? tail->finalize.get() : nullptr};
    std::size_t argc = tail != nullptr ? 7 : 5;
    return checked([&] { return PyObject_Vectorcall(loop, argv, argc, nullptr); });
}

// The cached value, as bind returns it: its three functions, then the weak entries' ids.
enum class Bound : Py_ssize_t { Fast = 0, Emit = 1, EmitAsync = 2, WeakIds = 3 };

PyObject* bound_of(PyObject* cached, Bound which) noexcept {
    return PyTuple_GET_ITEM(cached, static_cast<Py_ssize_t>(which));
}

// One emission through the functions bound to a cached list: fast(args) when it can, else
// emit(args, kwargs, collect) or emit_async(args, kwargs, collect, asyncio, finalize).
PyObject* call_bound(PyObject* cached, const EmitCall& call, const AsyncTail* tail) {
    if (tail == nullptr && call.kwargs == nullptr && call.policy == ErrorPolicy::FastFail)
        [[likely]] {
        return checked(
            [&] { return PyObject_CallOneArg(bound_of(cached, Bound::Fast), call.args); });
    }
    PyObject* argv[] = {call.args, kwargs_or_none(call), collect_flag(call),
                        tail != nullptr ? tail->asyncio.get() : nullptr,
                        tail != nullptr ? tail->finalize.get() : nullptr};
    std::size_t argc = tail != nullptr ? 5 : 3;
    PyObject* bound = bound_of(cached, tail != nullptr ? Bound::EmitAsync : Bound::Emit);
    return checked([&] { return PyObject_Vectorcall(bound, argv, argc, nullptr); });
}

// A list that cannot be cached (it has counted entries) hands the loop a new sequence on each
// emission, which costs about as much as the native loop's calls of a handful of listeners
// (measured on PyPy 7.3: even at 6-8 counted listeners): below this many entries the native
// loop runs. A cached list takes the loop from one listener on.
constexpr std::size_t kFreshSequencePaysOff = 8;

// What one emission hands the loops: the cached value (bind's functions, weak ids), or
// this emission's callables as a list (`fresh`, when counted entries keep the list from being
// cached), or neither with `native` set when the native loop is to run instead.
struct LoopInput {
    PyRef cached;
    PyRef fresh;
    bool native = false;
};

// The cache's value for the stored objects of `stored` (references taken over) with the weak
// ones at `weak`: what bind makes of them; null with an exception set. Runs Python code
// (bind), so never under the lock.
PyRef make_cache_value(PyObject* loops, SmallVector<PyObject*, 16>& stored,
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
    PyObject* argv[] = {objects.get(), places.get(), ids.get()};
    PyRef bound = PyRef::steal(checked([&] {
        return PyObject_Vectorcall(loop_of(loops, Loop::Bind), argv, std::size(argv), nullptr);
    }));
    if (bound && (!PyTuple_Check(bound.get()) || PyTuple_GET_SIZE(bound.get()) != 4)) {
        PyErr_SetString(PyExc_SystemError, "embedded emission loop: bad binding");
        return PyRef();
    }
    return bound;
}

// Fills `in`: the cached value, made and cached first if the list fits, or this emission's
// callables through the native snapshot, counting, resolution and retirement, before which
// the binding is finished. False with an exception set on failure. Asynchronous emissions
// always take the loops, whose stack check the native path lacks: a nested emit_async ends
// the process there when the stack runs out.
bool loop_input(PyObject* loops, SignalRecord& rec, LoopInput& in, EmitCall& call, bool async) {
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
        if (!async && !fit && list.size() < kFreshSequencePaysOff) {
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
        in.cached = make_cache_value(loops, stored, weak);
        if (!in.cached) {
            return false;
        }
        WriteGuard guard(rec.listeners.lock);
        rec.listener_cache.fill(&token, in.cached.get());
        return true;
    }
    Snapshot callables;
    if (!finish_binding(&call) || !prepare_emission(rec, callables)) {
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

// Reads what find_on_error found, (count, key, value): the count (0, 1, or 2 for more) into
// `*count`, the key and value borrowed from `found`. False with an exception set.
bool read_found(PyObject* found, int* count, PyObject** key, PyObject** value) {
    if (!PyTuple_Check(found) || PyTuple_GET_SIZE(found) != 3) {
        PyErr_SetString(PyExc_SystemError, "embedded emission loop: bad on_error search");
        return false;
    }
    long n = PyLong_AsLong(PyTuple_GET_ITEM(found, 0));
    if (n == -1 && PyErr_Occurred()) {
        return false;
    }
    *count = n > 1 ? 2 : static_cast<int>(n);
    *key = PyTuple_GET_ITEM(found, 1);
    *value = PyTuple_GET_ITEM(found, 2);
    return true;
}

// After an emission whose loop looked for on_error among the keywords first: if it found it,
// it called nothing and returned (SEARCHED, what it found), with which the binding is
// finished before the emission is made again with the policy, its result in `result`; else
// the binding is marked finished (no on_error). False with an exception set.
bool searched_again(PyObject* loops, EmitCall& call, PyObject* cached, const AsyncTail* tail,
                    PyRef& result) {
    PyObject* got = result.get();
    if (got == nullptr || !PyTuple_Check(got) || PyTuple_GET_SIZE(got) != 2 ||
        PyTuple_GET_ITEM(got, 0) != loop_of(loops, Loop::Searched)) {
        call.on_error_unsearched = nullptr;
        return true;
    }
    int count = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (!read_found(PyTuple_GET_ITEM(got, 1), &count, &key, &value) ||
        !finish_binding_with(&call, count, key, value)) {
        return false;
    }
    result = PyRef::steal(call_bound(cached, call, tail));
    return true;
}

// One emission through the loops: the results (emit), or for emit_async (`tail`) the
// finaliser's awaitable or, when the loop could not finish (see AsyncTail), its arguments, in
// `*out`, or null with an exception set; false when the native loop is to run.
bool run_loops(SignalRecord& rec, EmitCall& call, const AsyncTail* tail, PyObject** out) {
    PyObject* loops = emission_loops();
    if (loops == nullptr) {
        return false;
    }
    bool async = tail != nullptr;
    LoopInput in;
    if (!loop_input(loops, rec, in, call, async)) {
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
                   : call_plain(plain, in.fresh.get(), call, true, tail);
        return true;
    }
    PyObject* cached = in.cached.get();
    PyObject* weak_ids = bound_of(cached, Bound::WeakIds);
    if (PyTuple_GET_SIZE(weak_ids) == 0 && call.on_error_unsearched == nullptr) [[likely]] {
        *out = call_bound(cached, call, tail);
        return true;
    }
    PyRef result = PyRef::steal(call_bound(cached, call, tail));
    if (call.on_error_unsearched != nullptr && !searched_again(loops, call, cached, tail, result)) {
        *out = nullptr;
        return true;
    }
    if (PyTuple_GET_SIZE(weak_ids) == 0) {
        *out = result.release();
        return true;
    }
    if (!result || !PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 3 ||
        PyTuple_GET_ITEM(result.get(), 0) != loop_of(loops, Loop::Retire)) {
        *out = result.release();
        return true;
    }
    // Some weak referents are gone: their entries are retired before any listener is called.
    PyObject* callables = PyTuple_GET_ITEM(result.get(), 2);
    if (!retire_dead(rec, weak_ids, PyTuple_GET_ITEM(result.get(), 1))) {
        *out = nullptr;
        return true;
    }
    *out = !async && PyList_GET_SIZE(callables) == 0
               ? PyList_New(0)
               : call_plain(plain, callables, call, true, tail);
    return true;
}

} // namespace

int find_on_error_through_loop(PyObject* kwargs, int* count, PyObject** key, PyObject** value) {
    PyObject* loops = emission_loops();
    if (loops == nullptr) {
        return 0;
    }
    PyRef found = PyRef::steal(
        checked([&] { return PyObject_CallOneArg(loop_of(loops, Loop::FindOnError), kwargs); }));
    if (!found) {
        return -1;
    }
    if (found.get() == Py_None) {
        *count = 0;
        return 1;
    }
    // `kwargs` holds the key and the value that `found` lends.
    return read_found(found.get(), count, key, value) ? 1 : -1;
}

bool emit_through_loop(SignalRecord& rec, EmitCall& call, PyObject** out) {
    return run_loops(rec, call, nullptr, out);
}

bool emit_async_through_loop(SignalRecord& rec, EmitCall& call, PyObject** out, bool* finished) {
    AsyncTail tail(rec);
    *finished = tail.finishes();
    return run_loops(rec, call, &tail, out);
}
} // namespace tallowmere

#endif
