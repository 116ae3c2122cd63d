// The module definition, its exec step and the exported entry point.
#include "module/boundary.h"
#include "module/process_state.h"
#include "support/pyref.h"

#include "connection/connection.h"
#include "signal/signal.h"

namespace tallowmere {

namespace {

// Appends `name` to the module's __all__ (made when missing) and sets the attribute.
bool add_type(PyObject* module, const char* name, PyTypeObject* type) noexcept {
    PyRef all;
    int found = lookup_optional(module, process.names.dunder_all, &all);
    if (found < 0) {
        return false;
    }
    // The new list is set on the module before anything is appended, so the later append shows up
    // in the module's __all__, and the next add_type call finds the same list.
    if (found == 0) {
        all = PyRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttr(module, process.names.dunder_all, all.get()) < 0) {
            return false;
        }
    }
    // An existing __all__ of another kind is refused: a tuple gives "'tuple' object is not an
    // instance of 'list'".
    if (!PyList_Check(all.get())) {
        raise_not_instance(all.get(), "list");
        return false;
    }
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text) {
        return false;
    }
    if (PyList_Append(all.get(), text.get()) < 0) {
        // The append's own error is dropped so that the internal failure is the one reported.
        PyErr_Clear();
        raise_internal_failure("could not append __name__ to __all__");
        return false;
    }
    // Runs after the append, so if setting the attribute fails, the name stays in __all__.
    return PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

// Runs for each module object made from the definition, so its steps must tolerate repetition.
int exec_module(PyObject* module) noexcept {
    if (module == nullptr) {
        // Returning -1 without a pending exception would break the exec slot's contract.
        ensure_pending_exception();
        return -1;
    }
    if (!PyModule_Check(module)) {
        raise_not_instance(module, "module");
        return -1;
    }
    // Has to precede add_type, which looks up __all__ through the interned name and would
    // otherwise pass null.
    if (!init_names()) {
        return -1;
    }
    PyTypeObject* signal = signal_type();
    if (signal == nullptr || !add_type(module, "Signal", signal)) {
        return -1;
    }
    PyTypeObject* connection = connection_type();
    if (connection == nullptr || !add_type(module, "SignalConnection", connection)) {
        return -1;
    }
    return 0;
}

PyModuleDef_Slot kSlots[] = {
    {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(exec_module)},
#ifdef Py_GIL_DISABLED
    {.slot = Py_mod_gil, .value = Py_MOD_GIL_NOT_USED},
    // The types are made once per process and shared by every module object; the collector
    // of a free-threaded subinterpreter would take them for its own and rewrite their
    // ownership and reference counts under the main interpreter. So the module loads in the
    // main interpreter only, and every subinterpreter gets the interpreter's ImportError.
    {.slot = Py_mod_multiple_interpreters, .value = Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {.slot = 0, .value = nullptr},
};

// No module state (m_size 0): what outlives a module object is in `process`.
PyModuleDef kModule = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tallowmere",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = kSlots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

} // namespace

} // namespace tallowmere

PyMODINIT_FUNC PyInit_tallowmere(void) {
    // Returns only the definition: the import machinery then creates the module and runs
    // exec_module, so no name or type is made here.
    return PyModuleDef_Init(&tallowmere::kModule);
}
