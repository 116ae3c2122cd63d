"""The two loops that call an emission's listeners give the same observations: on PyPy the
embedded Python loop runs unless TALLOWMERE_NATIVE_EMIT is set, which makes the module use the
native loop it falls back to; elsewhere there is only the native loop and the two runs agree
trivially. Each run is a process of its own (tests/emission_observations.py), since the choice
is made once per process."""

import gc
import json
import os
import subprocess
import sys
import types
import weakref
from pathlib import Path

import emission_observations
import pytest

from conftest import IS_CPYTHON
from tallowmere import Signal

SCRIPT = Path(emission_observations.__file__)


def observe(native, padded):
    env = dict(os.environ)
    env.pop("TALLOWMERE_NATIVE_EMIT", None)
    if native:
        env["TALLOWMERE_NATIVE_EMIT"] = "1"
    command = [sys.executable, str(SCRIPT)] + (["padded"] if padded else [])
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@pytest.fixture(scope="module", params=["short signals", "padded signals"])
def observations(request):
    padded = request.param == "padded signals"
    return {"native": observe(True, padded), "default": observe(False, padded)}


@pytest.mark.parametrize("name", sorted(emission_observations.CASES))
def test_both_loops_observe_the_same(observations, name):
    native, default = observations["native"][name], observations["default"][name]
    assert native[0] == "ok", native
    assert default == native


def executing(frame):
    """Whether the frame runs now: only a finished one can be cleared (which then drops what
    it still held)."""
    try:
        frame.clear()
    except RuntimeError:
        return True
    return False


def running_loops():
    """What the embedded loops running now call: (type name, id, names) of each one's
    listeners (a weak list's resolved callables). Its frames are hidden from frame walks, not
    from gc.get_objects(), which also finds the finished frames that earlier tests' tracebacks
    keep."""
    return [
        (type(seq).__name__, id(seq), [getattr(x, "__name__", None) for x in seq])
        for frame in gc.get_objects()
        if type(frame) is types.FrameType
        and frame.f_code.co_filename == "<tallowmere emission>"
        and frame.f_code.co_name in ("emit", "emit_async", "fast")
        and executing(frame)
        for locals_ in [frame.f_locals]
        for seq in [locals_["callables"] if "callables" in locals_ else locals_["listeners"]]
    ]


@pytest.mark.skipif(IS_CPYTHON, reason="the embedded loop runs on PyPy only")
@pytest.mark.skipif(
    bool(os.environ.get("TALLOWMERE_NATIVE_EMIT")), reason="the native loop was asked for"
)
def test_strong_listeners_are_handed_over_as_one_tuple_until_the_list_changes():
    def f(*args):
        return "f"

    def g(*args):
        return running_loops()

    class Holder:
        def h(self, *args):
            return "h"

    s = Signal()
    s.connect(f)
    s.connect(g)
    [(kind, first, names)] = s.emit()[1]
    assert (kind, names) == ("tuple", ["f", "g"])
    assert s.emit()[1] == [("tuple", first, ["f", "g"])]  # the same tuple

    # Weak references are cached too, and resolved by the embedded code before the first
    # call: the loop gets a list of this emission's callables (emptied as they are called).
    holder = Holder()
    weak_id = s.connect(holder.h, weak=True)
    [(kind, _, names)] = s.emit()[1]
    assert (kind, names) == ("list", [None, None, "h"])
    # A dead one is retired before the first call, and the loop runs over the live ones.
    del holder
    collect_native_releases()
    [(kind, _, names)] = s.emit()[1]
    assert (kind, names) == ("list", [None, None])
    assert len(s) == 2
    assert s.disconnect(weak_id) is False
    # Counted entries are counted natively on each emission: a short signal then takes the
    # native loop, a longer one hands the loop a list of this emission's callables.
    pads = [s.connect(len, priority=-1) for _ in range(5)]
    s.connect_once(lambda *a: "once")
    [(kind, _, names)] = s.emit("ab")[1]
    assert (kind, names) == ("list", [None, None, "<lambda>"] + ["len"] * 5)
    [(kind, again, names)] = s.emit("ab")[1]  # the spent entry was retired
    assert (kind, names) == ("tuple", ["f", "g"] + ["len"] * 5)
    assert s.emit("ab")[1] == [("tuple", again, ["f", "g"] + ["len"] * 5)]
    for pad in pads[1:]:
        s.disconnect(pad)
    s.connect_finite(lambda *a: "finite", 10)
    assert s.emit("ab")[1:] == [[], "finite", 2]  # short: the native loop


def collect_native_releases():
    for _ in range(3):
        gc.collect()


@pytest.mark.parametrize("change", ["disconnect", "retire"])
def test_listener_let_go_of_by_the_list_is_not_kept_by_a_cache(change):
    class Listener:
        def __call__(self, text):
            return "listener"

    s = Signal()
    listener = Listener()
    ref = weakref.ref(listener)
    if change == "retire":
        s.connect_finite(listener, 3)
    else:
        lid = s.connect(listener)
    s.connect(len, priority=-1)  # a builtin, so that the list holds a second entry
    assert s.emit("ab") == ["listener", 2]
    assert s.emit("ab") == ["listener", 2]
    del listener
    if change == "disconnect":
        s.disconnect(lid)
    else:
        s.emit("ab")  # the third call retires it
    collect_native_releases()
    assert ref() is None
    assert s.emit("abc")[-1] == 3


RECURSION_SCRIPT = """
import asyncio, sys
from tallowmere import Signal

s = Signal()
depth = 0

def again(*args):
    global depth
    depth += 1
    if sys.argv[1] == "emit":
        s.emit()
    else:
        s.emit_async().close()  # each level nests in the listener call, never awaited

if sys.argv[3] == "counted":
    s.connect_finite(again, 10**9)
else:
    s.connect(again)
for _ in range(int(sys.argv[2]) - 1):
    s.connect(lambda *a: None)

async def main():
    return s.emit_async()

try:
    if sys.argv[1] == "emit":
        s.emit()
    else:
        asyncio.run(main()).close()
except RecursionError:
    print("RecursionError", depth)
"""


@pytest.mark.parametrize("loop", ["default", "native"])
@pytest.mark.parametrize(
    "method, listeners, kind",
    [
        ("emit", 2, "strong"),
        ("emit", 1, "strong"),
        ("emit", 2, "counted"),  # a short counted list: the native loop on PyPy
        ("emit_async", 2, "strong"),
        ("emit_async", 1, "strong"),
        ("emit_async", 2, "counted"),
    ],
)
def test_deep_recursion_through_an_emission_ends_in_recursion_error(method, listeners, kind, loop):
    """At the default recursion limit, in a process of its own: the native stack must not
    overflow first, on either loop."""
    env = dict(os.environ)
    env.pop("TALLOWMERE_NATIVE_EMIT", None)
    if loop == "native":
        env["TALLOWMERE_NATIVE_EMIT"] = "1"
    run = subprocess.run(
        [sys.executable, "-c", RECURSION_SCRIPT, method, str(listeners), kind],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )
    assert run.returncode == 0, run.stderr[-2000:]
    word, depth = run.stdout.split()
    assert word == "RecursionError" and int(depth) > 50
