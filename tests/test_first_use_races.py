"""First asynchronous emissions that race: threads that reach the internal module's build at
the same moment, and a build that Python code run inside it re-enters.

Each case runs in a fresh interpreter (the build happens once per process or per signal), so
that a hang or a crash fails one test. A hook on the import machinery's `_fix_up_module`, which
every build of the internal module calls after registering it, counts the builds and how many
of them overlap in time; it holds each build open for a moment and runs a full collection
inside it, which needs every other thread to stop or be detached from the interpreter.
"""

import json
import subprocess
import sys

import pytest

from conftest import FREE_THREADED, IS_CPYTHON, SHARES_FINALIZER

THREADS = 8

HOOK = r"""
import gc, sys, threading, time
from importlib import _bootstrap_external

hook_lock = threading.Lock()
builds = {"running": 0, "most": 0, "count": 0}
fix_up = _bootstrap_external._fix_up_module
inside_hook = threading.local()


def on_build():
    pass


def watched(ns, name, *rest):
    if name == "tallowmere_internal" and not getattr(inside_hook, "active", False):
        inside_hook.active = True
        try:
            with hook_lock:
                builds["count"] += 1
                builds["running"] += 1
                builds["most"] = max(builds["most"], builds["running"])
            time.sleep(0.002)
            gc.collect()
            on_build()
            with hook_lock:
                builds["running"] -= 1
        finally:
            inside_hook.active = False
    return fix_up(ns, name, *rest)


_bootstrap_external._fix_up_module = watched
"""

RACE = r"""
import asyncio, json, sys, threading
import tallowmere

THREADS, SHARED = int(sys.argv[1]), sys.argv[2] == "shared"
lock = threading.Lock()
arrived = [0]
go = threading.Event()
outcomes = [None] * THREADS
shared = tallowmere.Signal()
shared.connect(lambda token: token)


def worker(token):
    sig = shared
    if not SHARED:
        sig = tallowmere.Signal()
        sig.connect(lambda token: token)

    async def main():
        with lock:
            arrived[0] += 1
        while not go.is_set():  # spin, so that every thread starts within microseconds
            pass
        results = await sig.emit_async(token)
        return results if SHARED else results[0]

    try:
        outcomes[token] = asyncio.run(main())
    except BaseException as exc:
        outcomes[token] = f"{type(exc).__name__}: {exc}"


threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
for t in threads:
    t.start()
while True:
    with lock:
        if arrived[0] == THREADS:
            break
go.set()
for t in threads:
    t.join()
print(json.dumps({"outcomes": outcomes, "builds": globals().get("builds")}))
"""


def run_script(source, *args):
    done = subprocess.run(
        [sys.executable, "-c", source, *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.skipif(not FREE_THREADED, reason="only free-threaded builds run threads in parallel")
@pytest.mark.parametrize("watched", [False, True], ids=["plain", "watched"])
@pytest.mark.parametrize("signals", ["own", "shared"])
def test_threads_racing_their_first_emit_async_all_succeed(signals, watched):
    expected = (
        [[token] for token in range(THREADS)] if signals == "shared" else list(range(THREADS))
    )
    # Without the hook the race is narrow, so a few fresh processes try it.
    for _ in range(1 if watched else 5):
        got = run_script((HOOK if watched else "") + RACE, THREADS, signals)
        assert got["outcomes"] == expected
    if watched:
        builds = got["builds"]
        assert builds["most"] == 1, builds
        one_build = signals == "shared" or SHARES_FINALIZER
        assert builds["count"] == (1 if one_build else THREADS), builds


# A build during which Python code (standing in for a finaliser or an import hook) emits
# asynchronously for the first time, on a fresh signal and on the signal being built for.
REENTER = r"""
import asyncio, json
import tallowmere

outer = tallowmere.Signal()
outer.connect(lambda: "outer")
fresh = tallowmere.Signal()
fresh.connect(lambda: "fresh")
nested = []


def on_build():
    if not nested:
        for sig in (fresh, outer):
            nested.append(sig.emit_async())


async def main():
    first = await outer.emit_async()
    return [first] + [await coro for coro in nested] + [await outer.emit_async()]


print(json.dumps({"outcomes": asyncio.run(main())}))
"""


@pytest.mark.skipif(
    not IS_CPYTHON, reason="PyPy's PyImport_ExecCodeModuleEx does not call _fix_up_module"
)
def test_build_reentered_from_python_code_inside_it():
    got = run_script(HOOK + REENTER)
    assert got["outcomes"] == [["outer"], ["fresh"], ["outer"], ["outer"]]
