import gc
import platform
import sys
import sysconfig
import weakref

import pytest

# The reference leak check of a debug CPython run (tools/test-refcounts.sh).
pytest_plugins = ["refcount_check"]

requires_refcount = pytest.mark.skipif(
    not hasattr(sys, "getrefcount"), reason="needs CPython reference counting"
)

# --- interpreter differences ------------------------------------------------------------------
# PyPy runs the module through its C API emulation layer, which differs from CPython in ways
# that some tests observe directly. Each marker names the difference it skips for.

IS_CPYTHON = platform.python_implementation() == "CPython"


def cpython_only(reason):
    """Skips a test on other interpreters; `reason` says which CPython behaviour it needs."""
    return pytest.mark.skipif(not IS_CPYTHON, reason=reason)


# gc.get_referents on a native object returns only its type on PyPy: tp_traverse is not used.
SEES_NATIVE_REFERENTS = IS_CPYTHON
requires_native_referents = cpython_only("PyPy's gc.get_referents does not see native traversal")

# PyPy's C API layer never calls tp_traverse or tp_clear, so a reference cycle that runs
# through a native object is never collected.
requires_native_cycle_collection = cpython_only(
    "PyPy does not collect reference cycles through native objects"
)


class _NoWeakrefSlot:
    __slots__ = ()


def _weak_references_can_be_refused():
    try:
        weakref.ref(_NoWeakrefSlot())
    except TypeError:
        return True
    return False


requires_weakref_refusal = pytest.mark.skipif(
    not _weak_references_can_be_refused(),
    reason="every PyPy object supports weak references, __slots__ = () or not",
)


FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# An interpreter built with ThreadSanitizer (tools/tsan.sh runs the `threads` tests on one).
UNDER_TSAN = "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or "")

# Free-threaded CPython 3.13 makes modules, top-level functions and code objects immortal as
# soon as a second thread has run, so their reference counts no longer move.
requires_mortal_modules = pytest.mark.skipif(
    FREE_THREADED, reason="a free-threaded build makes modules immortal once a thread has run"
)

# There the signals of the main interpreter share one compiled finaliser, since one compiled
# per signal would stay immortal.
SHARES_FINALIZER = FREE_THREADED and sys.version_info[:2] == (3, 13)
requires_finalizer_per_signal = pytest.mark.skipif(
    SHARES_FINALIZER,
    reason="free-threaded 3.13 shares one compiled finaliser among signals (one per signal "
    "would be immortal)",
)


# --- the thread tests -------------------------------------------------------------------------
# Tests that run threads against one another carry the `threads` marker; tools/tsan.sh runs them
# (`pytest -m threads`) under ThreadSanitizer. Every test in a file named test_threads*.py gets
# it; a thread test elsewhere is marked with @pytest.mark.threads.


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "threads: runs threads against one another (run under ThreadSanitizer)"
    )


def pytest_collection_modifyitems(config, items):
    for item in items:
        if item.path.name.startswith("test_threads"):
            item.add_marker(pytest.mark.threads)


@pytest.fixture
def no_auto_gc():
    """Only explicit gc.collect() calls reclaim cycles while the test runs."""
    was_enabled = gc.isenabled()
    gc.disable()
    gc.collect()
    yield
    if was_enabled:
        gc.enable()


def collect():
    """Collects garbage until objects that native code let go of are freed too.

    PyPy frees an object that native code held only on the second collection after its
    release; on CPython the extra passes find nothing.
    """
    for _ in range(3):
        gc.collect()
