// The embedded finalisation module and the two cells of asynchronous emission.
#include "signal/signal.h"

#include "module/names.h"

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
    return PyRef::steal(PyObject_GetAttr(module.get(), names.finalize));
}

} // namespace

PyRef get_asyncio(SignalRecord& rec) {
    return rec.asyncio_module.get_or_init(
        [] { return PyRef::steal(PyImport_Import(names.asyncio)); });
}

PyRef get_finalize_fn(SignalRecord& rec) {
    return rec.finalize_fn.get_or_init(load_finalize_fn);
}

} // namespace tallowmere
