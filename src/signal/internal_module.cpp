// The embedded finalisation module and the two cells of asynchronous emission.
#include "signal/signal.h"

namespace tallowmere {

namespace {

constexpr const char kFinalizeSource[] =
    "import asyncio\n"
    "\n"
    "async def _tallowmere_finalize(results, positions, awaitables, fast_fail):\n"
    "    gathered = await asyncio.gather(*awaitables, return_exceptions=True)\n"
    "    for pos, value in zip(positions, gathered):\n"
    "        if fast_fail and isinstance(value, BaseException):\n"
    "            raise value\n"
    "        results[pos] = value\n"
    "    return results\n";

constexpr const char kFinalizeFile[] = "tallowmere_internal.py";
constexpr const char kFinalizeModule[] = "tallowmere_internal";

PyRef load_finalize_fn() noexcept {
    PyRef code =
        PyRef::steal(Py_CompileStringFlags(kFinalizeSource, kFinalizeFile, Py_file_input, nullptr));
    if (!code) {
        return code;
    }
    PyRef module =
        PyRef::steal(PyImport_ExecCodeModuleEx(kFinalizeModule, code.get(), kFinalizeFile));
    if (!module) {
        return module;
    }
    if (!PyModule_Check(module.get())) {
        raise_not_instance(module.get(), "module");
        return PyRef();
    }
    code.reset();
    return PyRef::steal(PyObject_GetAttr(module.get(), process.names.finalize));
}

// Runs the internal module's body. Without the interpreter lock two threads could do so at once:
// each may miss the module in sys.modules and register its own, and one then reads back the
// other's half-run module. So on free-threaded builds every build takes the process's gate.
PyRef build_finalize_fn() noexcept {
#ifdef Py_GIL_DISABLED
    return process.internal_module_gate.run(load_finalize_fn);
#else
    return load_finalize_fn();
#endif
}

// Free-threaded 3.13 makes module, function and code objects immortal once a second thread
// has run, so a compilation per signal would never be given back: there the signals share one
// function, made under the gate so that no second build is left behind (the module loads in
// the main interpreter only on free-threaded builds).
PyRef load_or_share_finalize_fn() noexcept {
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
    if (PyObject* shared = process.shared_finalize_fn.peek()) {
        return PyRef::borrow(shared);
    }
    return process.internal_module_gate.run(
        [] { return process.shared_finalize_fn.get_or_init(build_finalize_fn); }); // never emptied
#else
    return build_finalize_fn();
#endif
}

} // namespace

PyRef get_asyncio(SignalRecord& rec) {
    return rec.asyncio_module.get_or_init(
        [] { return PyRef::steal(PyImport_Import(process.names.asyncio)); });
}

PyRef get_finalize_fn(SignalRecord& rec) {
    return rec.finalize_fn.get_or_init(load_or_share_finalize_fn);
}

} // namespace tallowmere
