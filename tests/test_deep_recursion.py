"""Deep recursion through emissions: a listener that emits its own signal again and again ends
in RecursionError, as a plain call does, also on a thread made with a small stack size. Each
case runs in a fresh interpreter, so that a stack overflow fails one test, not the run."""

import json
import os
import resource
import subprocess
import sys

import pytest

import tallowmere
from conftest import IS_CPYTHON

# Runs one recursion and prints what it ended in: the exception raised at the top (or None),
# the depth reached, the exception found at the bottom of the nested results under "collect",
# and whether the signal still emits afterwards.
SCRIPT = r"""
import asyncio, json, sys, threading
import tallowmere

kind, policy, stack_kib, warm = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
report = {}

def innermost_error(results):
    # The nested results of "collect": each level's one element is the next level's list
    # (emit) or coroutine's outcome (emit_async), down to the exception that ended it.
    while isinstance(results, list):
        assert len(results) == 1, results
        results = results[0]
    return type(results).__name__

def recurse():
    sig = tallowmere.Signal()
    depth = 0
    nesting = True

    def listener():
        nonlocal depth
        depth += 1
        if not nesting:
            return "done"
        if kind == "emit":
            return sig.emit(on_error=policy)
        return sig.emit_async(on_error=policy)

    sig.connect(listener)

    async def top():
        return await sig.emit_async(on_error=policy)

    def emit_once():
        return sig.emit(on_error=policy) if kind == "emit" else asyncio.run(top())

    if warm:  # the finaliser of emit_async compiled before the recursion, not at its bottom
        nesting = False
        emit_once()
        nesting = True
        depth = 0
    try:
        results = emit_once()
    except RecursionError:
        report["raised"] = "RecursionError"
    else:
        report["raised"] = None
        report["innermost"] = innermost_error(results)
    report["depth"] = depth
    nesting = False
    depth = 0
    report["after"] = emit_once()

if stack_kib:
    threading.stack_size(stack_kib * 1024)
    thread = threading.Thread(target=recurse)
    thread.start()
    thread.join()
else:
    recurse()
print(json.dumps(report))
"""


def limit_stack(kib):
    """Limits the main thread's stack of the process about to start, which grows up to it."""
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    resource.setrlimit(resource.RLIMIT_STACK, (kib * 1024, hard))


def run_recursion(kind, policy, stack_kib, warm, main_limit_kib=None):
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(tallowmere.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    proc = subprocess.run(
        [sys.executable, "-c", SCRIPT, kind, policy, str(stack_kib), str(int(warm))],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
        preexec_fn=None if main_limit_kib is None else lambda: limit_stack(main_limit_kib),
    )
    assert proc.returncode == 0, f"exit status {proc.returncode}: {proc.stderr[-3000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


# From 3.14 the parser checks the stack too: compiling the finaliser of emit_async at the
# bottom of the recursion may raise its MemoryError ("Parser stack overflowed") instead.
AT_THE_BOTTOM = {"RecursionError"} | ({"MemoryError"} if sys.version_info >= (3, 14) else set())


@pytest.mark.skipif(
    not IS_CPYTHON, reason="PyPy bounds neither the recursion through a C extension nor its stack"
)
@pytest.mark.parametrize(
    "kind, warm",
    [("emit", False), ("emit_async", True), ("emit_async", False)],
    ids=["emit", "emit_async", "emit_async-compiled-at-depth"],
)
@pytest.mark.parametrize("policy", ["fast_fail", "collect"])
@pytest.mark.parametrize(
    "stack_kib, main_limit_kib",
    [(512, None), (640, None), (1024, None), (0, None), (0, 1024)],
    ids=["512KiB", "640KiB", "1MiB", "main-thread", "main-thread-1MiB-limit"],
)
def test_recursion_through_emission_ends_in_recursion_error(
    kind, warm, policy, stack_kib, main_limit_kib
):
    """Under "fast_fail" the RecursionError of the deepest emission reaches the top; under
    "collect" each level keeps it as its listener's result. The signal works afterwards. A
    thread's stack has the size it was made with; the main thread's grows up to its limit."""
    report = run_recursion(kind, policy, stack_kib, warm, main_limit_kib)
    if policy == "fast_fail":
        assert report["raised"] == "RecursionError", report
    else:
        assert report["raised"] is None, report
        assert report["innermost"] in (AT_THE_BOTTOM if not warm else {"RecursionError"}), report
    assert report["after"] == ["done"]
    # The stack check leaves the recursion room to run deep, and on the main thread's large
    # stack the interpreter's own recursion limit ends it first, as it always did.
    limit = sys.getrecursionlimit()
    assert report["depth"] >= (limit // 4 if stack_kib == 0 and main_limit_kib is None else 50), (
        report
    )
