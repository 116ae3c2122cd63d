// The process-wide state and the interning of its names.
#include "module/process_state.h"

namespace tallowmere {

// Holds the one shared state object and fills in its interned names. Constant initialisation makes
// it usable before any dynamic initialiser runs, with the names null until init_names stores them.
constinit ProcessState process{};

bool init_names() noexcept {
    struct Item {
        PyObject** slot;
        const char* text;
    };
    Names& n = process.names;
    const Item items[] = {
        {&n.dunder_self, "__self__"},
        {&n.dunder_await, "__await__"},
        {&n.dunder_all, "__all__"},
        {&n.dunder_bool, "__bool__"},
        {&n.close, "close"},
        {&n.getrefcount, "getrefcount"},
        {&n.weak_method, "WeakMethod"},
        {&n.ref, "ref"},
        {&n.get_running_loop, "get_running_loop"},
        {&n.on_error, "on_error"},
        {&n.finalize, "_tallowmere_finalize"},
        {&n.sys, "sys"},
        {&n.weakref, "weakref"},
        {&n.asyncio, "asyncio"},
    };
    // Each item points at a field of process.names, so storing through the slot fills the shared
    // state. The loop stops at the first failure and leaves the names already stored in place.
    for (const Item& item : items) {
        if (store_first(*item.slot, [&] { return PyUnicode_InternFromString(item.text); }) ==
            nullptr) {
            return false;
        }
    }
    return true;
}

} // namespace tallowmere
