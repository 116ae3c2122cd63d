// Resolution of a standard weakref.WeakMethod without calling it.
#include "signal/weak_method.h"

#include "module/process_state.h"
#include "support/pyref.h"

namespace tallowmere {

#ifndef PYPY_VERSION

namespace {

// The type dicts below are read with owned references: another thread may replace or delete
// an attribute of the type meanwhile, which on a free-threaded build frees the old value.

// A __slots__ entry of `type` that holds an object: its descriptor (new reference) and
// offset, or null.
PyObject* object_slot(PyObject* dict, PyObject* name, Py_ssize_t* offset) {
    PyObject* found = nullptr;
    if (compat::dict_get_item_ref(dict, name, &found) <= 0) {
        return nullptr;
    }
    PyRef descr = PyRef::steal(found);
    if (!Py_IS_TYPE(descr.get(), &PyMemberDescr_Type)) {
        return nullptr;
    }
    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr.get())->d_member;
    if (member->type != compat::kMemberObjectEx || member->offset <= 0) {
        return nullptr;
    }
    *offset = member->offset;
    return descr.release();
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
        PyObject* found = nullptr;
        compat::dict_get_item_ref(dict, layout.names[i], &found);
        bool same = found == expected[i];
        Py_XDECREF(found);
        if (!same) {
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

} // namespace

WeakMethodLayout* make_weak_method_layout(PyObject* module) {
    auto* layout = new WeakMethodLayout();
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
        PyObject* found = nullptr;
        compat::dict_get_item_ref(dict, layout->names[0], &found);
        PyRef call = PyRef::steal(found);
        ok = call && PyFunction_Check(call.get()) &&
             PyFunction_GET_GLOBALS(call.get()) == PyModule_GetDict(module);
        if (ok) {
            layout->call = call.release();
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

} // namespace tallowmere
