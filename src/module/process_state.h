// The process-wide state: everything that outlives a module object, in one place.
#pragma once

#include "support/compat.h"
#include "support/once_cell.h"

namespace tallowmere {

// Interned attribute and module names.
struct Names {
    PyObject* dunder_self = nullptr;
    PyObject* dunder_await = nullptr;
    PyObject* dunder_all = nullptr;
    PyObject* dunder_bool = nullptr;
    PyObject* close = nullptr;
    PyObject* getrefcount = nullptr;
    PyObject* weak_method = nullptr;
    PyObject* ref = nullptr;
    PyObject* get_running_loop = nullptr;
    PyObject* on_error = nullptr;
    PyObject* finalize = nullptr;
    PyObject* sys = nullptr;
    PyObject* weakref = nullptr;
    PyObject* asyncio = nullptr;
};

// Module objects keep no state (m_size 0): every module object made from the definition shares
// this. Each member is made the first time it is needed, the first one stored winning (see
// store_first), and kept until the process ends. Members are read plainly once stored.
struct ProcessState {
    PyTypeObject* signal_type = nullptr; // read by every Signal receiver check
    PyTypeObject* connection_type = nullptr;
    PyObject* internal_failure_type = nullptr;
    Names names;
    // The compiled finaliser that the signals share where a compilation per signal would stay
    // immortal (free-threaded 3.13); empty elsewhere.
    OnceCell shared_finalize_fn;
#ifdef Py_GIL_DISABLED
    // Held while the internal module is built, so that no two builds overlap.
    FillGate internal_module_gate;
#endif
#ifdef PYPY_VERSION
    // The embedded loops that call emissions' listeners, or None where they cannot be made.
    OnceCell emission_loops;
#endif
#ifdef TALLOWMERE_DICT_WATCHERS
    // The main interpreter's watcher of the dicts whose keywords emissions unpacked, and the
    // count of the changes it saw; both used with the GIL held.
    static constexpr int kWatcherUntried = -1;
    static constexpr int kNoWatcher = -2;
    int keyword_watcher = kWatcherUntried;
    std::uint64_t keyword_dict_changes = 0;
#endif
};

extern constinit ProcessState process;

// Interns every name of process.names (valid from then on); false with an exception set on failure.
// Safe to call again, also from racing threads.
bool init_names() noexcept;

} // namespace tallowmere
