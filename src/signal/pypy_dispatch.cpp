// On PyPy a call from native code into Python code crosses the C-API layer, which costs far
// more than the call itself, while calls made by Python code that the JIT compiled cost a few
// nanoseconds. So an emission takes its snapshot, counts and retires natively as everywhere,
// and hands the callables to one function of embedded source that calls them all. The function
// is hidden from tracebacks, frame walks, tracing and warnings, so listeners and callers see
// what the native loop shows them; where it cannot be made, the native loop runs.
#include "signal/pypy_dispatch.h"

#ifdef PYPY_VERSION

#include <cstdlib>

namespace tallowmere {

namespace {

// Both loops take: listeners, the callables in call order, a tuple (the cached one) or a list
// whose slots are emptied as they are called, so that each callable is released once its
// call returned, as the native loop releases them; args, the positional tuple; kwargs, the
// keyword dict or None; collect and take, flags that hold for the whole loop.
//
// emit returns the result list. emit_async returns the finaliser's arguments: the results
// with None in place of each awaitable (an object whose `__await__` can be looked up), the
// awaitables' places, the awaitables, and whether to fail fast. A listener failing fast closes
// the awaitables gathered so far (errors of `close()` ignored) and its exception goes on.
constexpr const char kLoopSource[] =
    "def emit(listeners, args, kwargs, collect, take):\n"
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
    "def emit_async(listeners, args, kwargs, collect, take):\n"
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
    "    return results, positions, tuple(awaitables), not collect\n";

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
    PyRef loops = PyRef::steal(PyTuple_New(2));
    if (!loops) {
        return PyRef();
    }
    const char* const names[] = {"emit", "emit_async"};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* loop = PyDict_GetItemString(globals.get(), names[i]);
        if (loop == nullptr) {
            PyErr_SetString(PyExc_SystemError, "embedded emission loop missing");
            return PyRef();
        }
        PyObject* hidden = PyObject_CallOneArg(hide, loop);
        if (hidden == nullptr) {
            return PyRef();
        }
        PyTuple_SET_ITEM(loops.get(), i, hidden);
    }
    return loops;
}

enum class Loop : Py_ssize_t { Emit = 0, EmitAsync = 1 };

// The loop (borrowed), made at most once per process; null when it cannot be made, which is
// remembered (as None), so that the native loop runs from then on.
PyObject* emission_loop(Loop which) noexcept {
    PyRef loops = process.emission_loops.get_or_init([] {
        PyRef made = make_loops();
        if (!made) {
            PyErr_Clear();
            made = PyRef::borrow(Py_None);
        }
        return made;
    });
    // The cell keeps the value for the process's life, so it is returned borrowed.
    if (loops.get() == Py_None) {
        return nullptr;
    }
    return PyTuple_GET_ITEM(loops.get(), static_cast<Py_ssize_t>(which));
}

// Whether every entry is strong and unlimited: then a snapshot is the list's callables, in
// order, and can be kept until the list changes. Under the lock.
bool fit_to_cache(const ListenerList& list) noexcept {
    for (const CallbackEntry& entry : list) {
        if (entry.counted | entry.weak) {
            return false;
        }
    }
    return !list.empty();
}

// The interpreter's own check of the native stack comes first: a nested emission that found
// the stack almost full raises RecursionError, where the call would end the process.
PyObject* call_loop(PyObject* loop, PyObject* listeners, const EmitCall& call, bool take) {
    if (Py_EnterRecursiveCall(" while calling listeners") != 0) {
        return nullptr;
    }
    PyObject* results = PyObject_CallFunctionObjArgs(
        loop, listeners, call.args, call.kwargs != nullptr ? call.kwargs : Py_None,
        call.policy == ErrorPolicy::Collect ? Py_True : Py_False, take ? Py_True : Py_False,
        nullptr);
    Py_LeaveRecursiveCall();
    return results;
}

// A list that cannot be cached hands the loop a new sequence on each emission, which costs
// about as much as the native loop's calls of a handful of listeners (measured on PyPy 7.3:
// even at 6-8 weak or counted listeners): below this many entries the native loop runs. A
// single listener is called sooner by the native loop than through the embedded one too.
constexpr std::size_t kFreshSequencePaysOff = 8;
constexpr std::size_t kCachedSequencePaysOff = 2;

// The listeners to hand to the loop, with snapshot, counting and retirement done as for the
// native loop: the cached tuple, or this emission's callables (a tuple, cached, when every
// entry is strong and unlimited; a list to be emptied as they are called, `*take`, when not).
// Null with an exception set on failure, or null with `*native` set when the native loop is
// to run instead (nothing was taken then).
PyRef listeners_for_loop(SignalRecord& rec, bool* take, bool* native) {
    PyRef cached;
    {
        ReadGuard guard(rec.listeners.lock);
        cached = PyRef::steal(rec.listener_cache.get());
    }
    *take = false;
    *native = false;
    if (cached) [[likely]] {
        return cached;
    }
    const char token = 0; // names this emission's claim on the cache
    bool fit = false;
    {
        WriteGuard guard(rec.listeners.lock);
        fit = fit_to_cache(rec.listeners.list);
        if (rec.listeners.list.size() < (fit ? kCachedSequencePaysOff : kFreshSequencePaysOff)) {
            *native = true;
            return PyRef();
        }
        if (fit) {
            rec.listener_cache.claim(&token);
        }
    }
    Snapshot callables;
    if (!prepare_emission(rec, callables)) {
        return PyRef();
    }
    auto n = static_cast<Py_ssize_t>(callables.size());
    PyRef listeners = PyRef::steal(fit ? PyTuple_New(n) : PyList_New(n));
    if (!listeners) {
        return listeners;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* callable = callables.take(static_cast<std::size_t>(i)).release();
        if (fit) {
            PyTuple_SET_ITEM(listeners.get(), i, callable);
        } else {
            PyList_SET_ITEM(listeners.get(), i, callable);
        }
    }
    if (fit) {
        WriteGuard guard(rec.listeners.lock);
        rec.listener_cache.fill(&token, listeners.get());
    }
    *take = !fit;
    return listeners;
}

} // namespace

bool emit_through_loop(SignalRecord& rec, const EmitCall& call, PyObject** out) {
    PyObject* loop = emission_loop(Loop::Emit);
    if (loop == nullptr) {
        return false;
    }
    bool take = false;
    bool native = false;
    PyRef listeners = listeners_for_loop(rec, &take, &native);
    if (native) {
        return false;
    }
    if (!listeners) {
        *out = nullptr;
    } else if ((take ? PyList_GET_SIZE(listeners.get()) : PyTuple_GET_SIZE(listeners.get())) == 0) {
        *out = PyList_New(0);
    } else {
        *out = call_loop(loop, listeners.get(), call, take);
    }
    return true;
}

bool emit_async_through_loop(SignalRecord& rec, const EmitCall& call, PyObject** out) {
    PyObject* loop = emission_loop(Loop::EmitAsync);
    if (loop == nullptr) {
        return false;
    }
    bool take = false;
    bool native = false;
    PyRef listeners = listeners_for_loop(rec, &take, &native);
    if (native) {
        return false;
    }
    *out = listeners ? call_loop(loop, listeners.get(), call, take) : nullptr;
    return true;
}

} // namespace tallowmere

#endif
