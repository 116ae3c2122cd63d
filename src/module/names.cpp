// The interned names of Names, made once per process.
#include "module/names.h"

#include <atomic>

namespace tallowmere {

Names names{};

bool init_names() noexcept {
    static std::atomic<bool> ready{false};
    if (ready.load(std::memory_order_acquire)) {
        return true;
    }
    struct Item {
        PyObject** slot;
        const char* text;
    };
    const Item items[] = {
        {&names.dunder_self, "__self__"},
        {&names.dunder_await, "__await__"},
        {&names.dunder_all, "__all__"},
        {&names.dunder_bool, "__bool__"},
        {&names.close, "close"},
        {&names.getrefcount, "getrefcount"},
        {&names.weak_method, "WeakMethod"},
        {&names.ref, "ref"},
        {&names.get_running_loop, "get_running_loop"},
        {&names.on_error, "on_error"},
        {&names.finalize, "_tallowmere_finalize"},
        {&names.sys, "sys"},
        {&names.weakref, "weakref"},
        {&names.asyncio, "asyncio"},
    };
    // Exec steps run with the interpreter attached; a racing second caller only repeats the
    // work, and the strings (interned, immortal for our purposes) are never released.
    for (const Item& item : items) {
        if (*item.slot == nullptr) {
            PyObject* s = PyUnicode_InternFromString(item.text);
            if (s == nullptr) {
                return false;
            }
            *item.slot = s;
        }
    }
    ready.store(true, std::memory_order_release);
    return true;
}

} // namespace tallowmere
