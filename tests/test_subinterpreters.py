"""Subinterpreters: the module shares its types across every interpreter of the process, so it
loads only in interpreters that share the main interpreter's GIL, and on a free-threaded build
(where a subinterpreter's collector would take the shared types for its own) in none."""

import subprocess
import sys
import textwrap

import pytest

from conftest import FREE_THREADED, IS_CPYTHON

pytestmark = pytest.mark.skipif(
    not IS_CPYTHON or sys.version_info < (3, 12),
    reason="interpreters with a GIL of their own exist from CPython 3.12 on",
)

# Each script prints one line per check; the main interpreter's signal is used before and
# after, and the reference count of the shared type is compared after a collection, so a
# subinterpreter that broke shared state shows up there too.
PRELUDE = """
import gc
import sys
import tallowmere
main_signal = tallowmere.Signal("main")
main_signal.connect(lambda x: x * 2)
assert main_signal.emit(1) == [2]
gc.collect()
type_refs = sys.getrefcount(tallowmere.Signal)
"""
EPILOGUE = """
gc.collect()
now_refs = sys.getrefcount(tallowmere.Signal)
assert now_refs == type_refs, (type_refs, now_refs)
assert main_signal.emit(21) == [42]
later = tallowmere.Signal()
later.connect(lambda: "later")
assert later.emit() == ["later"]
print("main ok")
"""

# Runs `code` in a new interpreter of the given kind and prints None on success or the name
# of the exception it raised. The API moved between versions.
if sys.version_info >= (3, 14):
    RUNNER = """
import _interpreters
from concurrent import interpreters

def run_in(kind, code):
    if kind == "isolated":
        interp = interpreters.create()
        try:
            interp.exec(code)
        except interpreters.ExecutionFailed as exc:
            return exc.excinfo.type.__name__ + ": " + exc.excinfo.msg
        finally:
            interp.close()
        return None
    iid = _interpreters.create(_interpreters.new_config("legacy"))
    try:
        exc = _interpreters.exec(iid, code)
    finally:
        _interpreters.destroy(iid)
    return None if exc is None else exc.type.__name__ + ": " + exc.msg
"""
elif sys.version_info >= (3, 13):
    RUNNER = """
import _interpreters

def run_in(kind, code):
    iid = _interpreters.create(_interpreters.new_config(kind))
    try:
        exc = _interpreters.exec(iid, code)
    finally:
        _interpreters.destroy(iid)
    return None if exc is None else exc.type.__name__ + ": " + exc.msg
"""
else:
    RUNNER = """
import _xxsubinterpreters as _interpreters

def run_in(kind, code):
    iid = _interpreters.create(isolated=(kind == "isolated"))
    try:
        _interpreters.run_string(iid, code)
    except _interpreters.RunFailedError as exc:
        return str(exc).replace("<class 'ImportError'>", "ImportError")
    finally:
        _interpreters.destroy(iid)
    return None
"""

SUB_CODE = """
import tallowmere
sig = tallowmere.Signal("sub")
sig.connect(lambda **k: "sub")
assert sig.emit() == ["sub"], sig.emit()
sig.connect(lambda **k: k)
sig.connect(lambda **k: sorted(k))
assert sig.emit(x=1, y=2) == ["sub", {"x": 1, "y": 2}, ["x", "y"]]
"""


# Twice: a subinterpreter's import that upset the shared type's reference count showed it only
# after the second one had ended.
def run_script(kind):
    script = "\n".join(
        [
            textwrap.dedent(RUNNER),
            PRELUDE,
            *[f"print('sub:', run_in({kind!r}, {SUB_CODE!r}))"] * 2,
            EPILOGUE,
        ]
    )
    return subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )


REFUSED = "sub: ImportError: module tallowmere does not support loading in subinterpreters"


@pytest.mark.parametrize(
    "kind, expected",
    [
        pytest.param("isolated", REFUSED, id="isolated"),
        pytest.param("legacy", REFUSED if FREE_THREADED else "sub: None", id="legacy"),
    ],
)
def test_subinterpreter_import(kind, expected):
    done = run_script(kind)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [expected, expected, "main ok"]
