"""Asynchronous emission and the finalisation coroutine behind it."""

import asyncio
import builtins
import contextlib
import gc
import inspect
import os
import re
import subprocess
import sys
import textwrap
import threading
import types
import warnings

import pytest

import tallowmere
from conftest import (
    collect,
    cpython_only,
    requires_finalizer_per_signal,
    requires_native_referents,
    requires_refcount,
)
from tallowmere import Signal

INTERNAL = "tallowmere_internal"
POLICY_MSG = "on_error must be 'fast_fail' or 'collect'."


def run(main):
    """Runs the coroutine function `main` on a fresh event loop and returns its result."""
    return asyncio.run(main())


async def yield_times(n):
    for _ in range(n):
        await asyncio.sleep(0)


@contextlib.contextmanager
def unawaited_coroutines():
    """Collects the qualified names of coroutines released without being awaited or closed."""
    names = []
    # Leftovers of earlier tests are released first, so that their warnings land outside.
    collect()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield names
        collect()
    for w in caught:
        m = re.fullmatch(r"coroutine '(.+)' was never awaited", str(w.message))
        if m and issubclass(w.category, RuntimeWarning):
            names.append(m.group(1))


class Awaitable:
    """An awaitable that is not a coroutine; records whether `close` was called."""

    def __init__(self, value=None):
        self.value = value
        self.closed = False

    def __await__(self):
        return self._run().__await__()

    async def _run(self):
        return self.value

    def close(self):
        self.closed = True


class CloseLookupFails(Awaitable):
    @property
    def close(self):
        raise KeyError("close lookup failed")


class WithoutClose:
    def __await__(self):
        return iter(())


class AwaitLookupFails:
    @property
    def __await__(self):
        raise RuntimeError("await lookup failed")


class AwaitLookupAbsent:
    @property
    def __await__(self):
        raise AttributeError("no __await__ here")


@pytest.fixture
def finalize():
    """A new signal's `_tallowmere_finalize`, taken from the module its first emission loads."""

    async def main():
        coro = Signal().emit_async()
        fn = sys.modules[INTERNAL]._tallowmere_finalize
        await coro
        return fn

    return run(main)


# --- emit_async: results and ordering ------------------------------------------------------


def test_no_listeners_inside_running_loop_yields_empty_list():
    async def main():
        coro = Signal().emit_async()
        assert inspect.iscoroutine(coro)
        return await coro

    assert run(main) == []


def test_without_running_loop_raises_after_calling_listeners():
    with pytest.raises(RuntimeError, match="no running event loop"):
        Signal().emit_async()

    calls = []

    async def body():
        calls.append("body")

    sig = Signal()
    sig.connect_once(lambda: calls.append("once"))
    sig.connect(body)
    with unawaited_coroutines() as unawaited:
        with pytest.raises(RuntimeError, match="no running event loop"):
            sig.emit_async()
        assert calls == ["once"]
        assert len(sig) == 1
        with pytest.raises(RuntimeError, match="no running event loop"):
            sig.emit_async()
    # the once listener is gone; the coroutines were dropped without being closed
    assert calls == ["once"]
    assert unawaited == [body.__qualname__, body.__qualname__]


def test_plain_listeners_run_at_once_coroutine_bodies_when_awaited():
    log = []

    def one():
        log.append("one")
        return 1

    async def two():
        log.append("two")
        return 2

    def three():
        log.append("three")

    sig = Signal()
    for listener in (one, two, three):
        sig.connect(listener)

    async def main():
        coro = sig.emit_async()
        log.append("returned")
        return await coro

    assert run(main) == [1, 2, None]
    assert log == ["one", "three", "returned", "two"]


def test_awaitables_of_every_kind_are_awaited_in_place():
    async def coroutine_fn():
        await asyncio.sleep(0)
        return "coroutine"

    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        loop.call_soon(future.set_result, "future")
        sig = Signal()
        sig.connect(lambda: future)
        sig.connect(lambda: Awaitable("custom"))
        sig.connect(lambda: loop.create_task(coroutine_fn()))
        sig.connect(lambda: "plain")
        sig.connect(lambda: WithoutClose())
        return await sig.emit_async()

    assert run(main) == ["future", "custom", "coroutine", "plain", None]


@types.coroutine
def generator_based():
    yield


@pytest.mark.parametrize(
    "make",
    [generator_based, object, AwaitLookupAbsent, lambda: iter([1, 2])],
    ids=["generator-based-coroutine", "object", "await-lookup-attribute-error", "iterator"],
)
def test_value_without_await_attribute_is_returned_unawaited(make):
    value = make()
    sig = Signal()
    sig.connect(lambda: value)

    async def main():
        return await sig.emit_async()

    result = run(main)
    assert len(result) == 1 and result[0] is value
    if inspect.isgenerator(value):
        assert inspect.getgeneratorstate(value) == inspect.GEN_CREATED


@pytest.mark.parametrize("on_error", ["fast_fail", "collect"])
def test_await_lookup_failure_fails_emission(on_error):
    calls = []

    async def early():
        calls.append("early body")

    sig = Signal()
    sig.connect(early)
    sig.connect_once(lambda: calls.append("once"))
    sig.connect(AwaitLookupFails)
    sig.connect(lambda: calls.append("after"))

    async def main():
        with pytest.raises(RuntimeError, match="await lookup failed"):
            sig.emit_async(on_error=on_error)

    with unawaited_coroutines() as unawaited:
        run(main)
    assert calls == ["once"]
    assert len(sig) == 3
    # the earlier coroutine was released, not closed
    assert unawaited == [early.__qualname__]


# --- emit_async: listener errors ------------------------------------------------------------


def test_fast_fail_listener_error_closes_earlier_awaitables():
    calls = []
    custom = Awaitable()
    error = ValueError("listener failed")

    async def a():
        calls.append("a body")

    def b():
        calls.append("b")
        raise error

    sig = Signal()
    sig.connect(a)
    sig.connect(lambda: custom)
    sig.connect(WithoutClose)
    sig.connect(b)
    sig.connect(lambda: calls.append("c"))

    async def main():
        with pytest.raises(ValueError) as info:
            sig.emit_async()
        assert info.value is error

    with unawaited_coroutines() as unawaited:
        run(main)
    assert calls == ["b"]
    assert custom.closed
    assert unawaited == []


def test_close_lookup_failure_replaces_listener_error():
    calls = []
    before, failing, after = Awaitable(), CloseLookupFails(), Awaitable()

    async def late():
        calls.append("late body")

    def raising():
        raise ValueError("listener failed")

    sig = Signal()
    for listener in (lambda: before, lambda: failing, lambda: after, late, raising):
        sig.connect(listener)
    sig.connect(lambda: calls.append("not called"))

    async def main():
        with pytest.raises(KeyError, match="close lookup failed"):
            sig.emit_async()

    with unawaited_coroutines() as unawaited:
        run(main)
    assert before.closed
    assert not after.closed
    assert calls == []
    assert unawaited == [late.__qualname__]


def test_collect_keeps_listener_and_awaitable_errors_in_place():
    call_error = ValueError("raised when called")
    await_error = TypeError("raised when awaited")

    async def a():
        return "a"

    def b():
        raise call_error

    async def d():
        raise await_error

    sig = Signal()
    for listener in (a, b, lambda: "c", d):
        sig.connect(listener)

    async def main():
        return await sig.emit_async(on_error="collect")

    result = run(main)
    assert result[0] == "a" and result[2] == "c"
    assert result[1] is call_error
    assert result[3] is await_error


def test_fast_fail_awaited_raises_first_failure_in_listener_order_after_all_finish():
    log = []
    first = ValueError("first in listener order")

    async def slow_failure():
        await yield_times(3)
        log.append("ValueError")
        raise first

    async def quick_failure():
        log.append("TypeError")
        raise TypeError("first in time")

    async def slowest_success():
        await yield_times(6)
        log.append("success")
        return "done"

    sig = Signal()
    for listener in (slow_failure, quick_failure, slowest_success):
        sig.connect(listener)

    async def main():
        coro = sig.emit_async()
        with pytest.raises(ValueError) as info:
            await coro
        assert info.value is first

    run(main)
    assert log == ["TypeError", "ValueError", "success"]


# --- emit_async: listener list and arguments ------------------------------------------------


@requires_refcount
def test_dead_weak_listener_is_skipped_and_removed():
    calls = []

    def weak_listener():
        calls.append("weak")

    sig = Signal()
    sig.connect(lambda: "first")
    sig.connect(weak_listener, weak=True)
    sig.connect(lambda: "last")
    del weak_listener
    assert len(sig) == 3

    async def main():
        return await sig.emit_async()

    assert run(main) == ["first", "last"]
    assert calls == []
    assert len(sig) == 2


def test_result_never_awaited():
    calls = []

    async def body():
        calls.append("body")

    sig = Signal()
    sig.connect(lambda: calls.append("plain"))
    sig.connect_once(lambda: calls.append("once"))
    sig.connect(body)

    async def main():
        coro = sig.emit_async()
        await yield_times(3)
        coro.close()

    with unawaited_coroutines():
        run(main)
    assert calls == ["plain", "once"]
    assert len(sig) == 2


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1, 2), {"x": 3}, ((1, 2), {"x": 3})),
        ((1,), {"on_error": "collect", "y": 2}, ((1,), {"y": 2})),
        ((), {"on_error": "collect"}, ((), {})),
        ((), {}, ((), {})),
    ],
)
def test_arguments_are_passed_like_emit(args, kwargs, expected):
    received = []

    def plain(*a, **k):
        received.append((a, k))
        return "plain"

    async def coroutine_fn(*a, **k):
        received.append((a, k))
        return "coroutine"

    sig = Signal()
    sig.connect(plain)
    sig.connect(coroutine_fn)

    async def main():
        return await sig.emit_async(*args, **kwargs)

    assert run(main) == ["plain", "coroutine"]
    assert received == [expected, expected]


@pytest.mark.parametrize(
    "on_error, message",
    [
        ("COLLECT", re.escape(POLICY_MSG)),
        ("", re.escape(POLICY_MSG)),
        ("fast-fail", re.escape(POLICY_MSG)),
        (None, "^argument 'on_error': "),
        (1, "^argument 'on_error': "),
    ],
)
def test_invalid_on_error_calls_nothing(on_error, message):
    calls = []

    async def body():
        calls.append("body")

    sig = Signal()
    sig.connect_once(lambda: calls.append("once"))
    sig.connect(body)
    # checked before the listeners and before the event-loop test
    with unawaited_coroutines() as unawaited:
        with pytest.raises(TypeError, match=message):
            sig.emit_async(on_error=on_error)
    assert calls == []
    assert unawaited == []
    assert len(sig) == 2


@pytest.mark.threads
def test_concurrent_first_emissions_from_many_loops():
    sig = Signal()
    finite_calls = []
    sig.connect_finite(lambda i: finite_calls.append(i), 5)

    async def body(i):
        await asyncio.sleep(0)
        return i

    sig.connect(body)
    # A process's first event loop sets a flag of the socket module without a lock on
    # CPython 3.13, which ThreadSanitizer would report: one is made before the threads.
    asyncio.new_event_loop().close()
    threads_n, rounds = 8, 3
    barrier = threading.Barrier(threads_n)
    results, errors = [], []

    def worker():
        async def main():
            out = []
            for _ in range(rounds):
                out.append(await sig.emit_async(7, on_error="collect"))
            return out

        try:
            barrier.wait()
            results.extend(asyncio.run(main()))
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(threads_n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(results) == threads_n * rounds
    assert len(finite_calls) == 5
    assert sum(r == [None, 7] for r in results) == 5
    assert sum(r == [7] for r in results) == threads_n * rounds - 5
    assert len(sig) == 1


# --- the internal finalisation module --------------------------------------------------------


def run_fresh_interpreter(code):
    module_dir = os.path.dirname(tallowmere.__file__)
    path = os.environ.get("PYTHONPATH")
    env = dict(os.environ, PYTHONPATH=module_dir + (os.pathsep + path if path else ""))
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_internal_module_loaded_only_by_emit_async():
    out = run_fresh_interpreter(
        """
        import sys
        preloaded = "asyncio" in sys.modules
        from tallowmere import Signal
        sig = Signal()
        sig.connect(print)
        sig.emit("emitted")
        assert "tallowmere_internal" not in sys.modules
        assert preloaded or "asyncio" not in sys.modules
        try:
            sig.emit_async("emitted async")
        except RuntimeError as exc:
            print("RuntimeError:", exc)
        # asyncio is imported for the loop test, which fails before the module is compiled
        assert "asyncio" in sys.modules
        assert "tallowmere_internal" not in sys.modules
        """
    )
    assert out.splitlines() == ["emitted", "emitted async", "RuntimeError: no running event loop"]


@requires_finalizer_per_signal
def test_first_emit_async_loads_internal_module(monkeypatch):
    monkeypatch.delitem(sys.modules, INTERNAL, raising=False)

    async def main():
        coro = Signal().emit_async()
        module = sys.modules[INTERNAL]
        await coro
        return coro, module

    coro, module = run(main)
    assert isinstance(module, types.ModuleType)
    assert module.__name__ == INTERNAL
    assert module.__file__ == "tallowmere_internal.py"
    fn = module._tallowmere_finalize
    assert inspect.iscoroutinefunction(fn)
    code = fn.__code__
    assert code.co_filename == "tallowmere_internal.py"
    assert code.co_argcount == 4
    assert code.co_varnames[:4] == ("results", "positions", "awaitables", "fast_fail")
    assert coro.cr_code is code


@pytest.mark.parametrize(
    "replaced",
    [
        pytest.param(False, id="module-removed"),
        pytest.param(
            True,
            id="module-replaced",
            marks=cpython_only(
                "PyPy's PyImport_ExecCodeModuleEx executes into a non-module found in "
                "sys.modules instead of replacing it"
            ),
        ),
    ],
)
@requires_finalizer_per_signal
def test_embedded_source_is_compiled_once_per_signal(monkeypatch, replaced):
    """After the first compilation a signal never looks at sys.modules again; another
    signal compiles the source anew."""
    sentinel = object()
    first, second = Signal(), Signal()

    async def main():
        coro = first.emit_async()
        fn = sys.modules[INTERNAL]._tallowmere_finalize
        await coro
        if replaced:
            monkeypatch.setitem(sys.modules, INTERNAL, sentinel)
        else:
            monkeypatch.delitem(sys.modules, INTERNAL)

        again = first.emit_async()
        assert sys.modules.get(INTERNAL, None) is (sentinel if replaced else None)
        assert again.cr_code is fn.__code__
        await again

        other = second.emit_async()
        module = sys.modules[INTERNAL]
        assert module is not sentinel
        assert module._tallowmere_finalize is not fn
        assert other.cr_code is module._tallowmere_finalize.__code__
        assert other.cr_code is not fn.__code__
        await other

    run(main)


# Short-lived signals that each emit asynchronously once, after a second thread has run (which
# is when free-threaded 3.13 starts making new modules and functions immortal). Prints the
# resident set growth in bytes over the second half. Transparent huge pages are turned off for
# the process first: khugepaged may otherwise collapse a partly used 2 MiB heap region at any
# moment, which adds its untouched pages to the resident set (seen on a loaded machine).
LEAK_SCRIPT = """
import ctypes
PR_SET_THP_DISABLE = 41
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0)

import asyncio, threading
import tallowmere

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

import os
PAGE = os.sysconf("SC_PAGE_SIZE")
threading.Thread(target=lambda: None).start()

async def main(n):
    marks = []
    for i in range(n):
        if i in (n // 2, n - 1):
            marks.append(resident())
        sig = tallowmere.Signal()
        sig.connect(lambda: None)
        await sig.emit_async()
    return marks

half, end = asyncio.run(main({n}))
print(end - half)
"""


# PyPy's resident set follows its GC heap, which grows for tens of thousands of rounds whether
# the loop emits or not.
@cpython_only("PyPy's resident set grows with its GC heap for longer than the test runs")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's quarantine holds on to freed memory",
)
def test_short_lived_async_signals_give_their_memory_back():
    rounds = 20_000
    done = subprocess.run(
        [sys.executable, "-c", LEAK_SCRIPT.format(n=rounds)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    growth = int(done.stdout)
    # Less than 16 bytes per signal over the second half; each one leaked a compiled
    # module (about 1.6 KB) where that was kept per signal and immortal.
    assert growth < 16 * (rounds // 2), f"resident set grew by {growth} bytes"


@requires_native_referents
def test_gc_traversal_visits_finalize_function_not_asyncio():
    def listener():
        return None

    sig = Signal()
    sig.connect(listener)
    assert gc.get_referents(sig) == [listener]

    async def main():
        coro = sig.emit_async()
        fn = sys.modules[INTERNAL]._tallowmere_finalize
        await coro
        return fn

    fn = run(main)
    referents = gc.get_referents(sig)
    assert any(r is fn for r in referents)
    assert any(r is listener for r in referents)
    assert not any(r is asyncio for r in referents)


def test_failed_asyncio_import_is_retried(monkeypatch):
    calls = []

    async def body():
        return "body"

    sig = Signal()
    sig.connect_once(lambda: calls.append("once"))
    sig.connect(body)

    async def main():
        with unawaited_coroutines() as unawaited:
            with monkeypatch.context() as m:
                m.setitem(sys.modules, "asyncio", None)
                with pytest.raises(ImportError):
                    sig.emit_async()
        # listeners ran before the import; their coroutine was released unclosed
        assert calls == ["once"]
        assert unawaited == [body.__qualname__]

        assert await sig.emit_async() == ["body"]

        # once imported, the module is kept: no further import is attempted
        with monkeypatch.context() as m:
            m.setitem(sys.modules, "asyncio", None)
            coro = sig.emit_async()
        assert await coro == ["body"]

    run(main)
    assert len(sig) == 1


@requires_finalizer_per_signal
def test_failed_internal_module_initialisation_is_retried(monkeypatch):
    real_import = builtins.__import__

    def blocking_import(name, globals=None, *args, **kwargs):
        if name == "asyncio" and (globals or {}).get("__name__") == INTERNAL:
            raise ImportError("blocked in the internal module")
        return real_import(name, globals, *args, **kwargs)

    calls = []
    sig = Signal()
    sig.connect_once(lambda: calls.append("once"))
    sig.connect(lambda: "plain")

    async def main():
        with monkeypatch.context() as m:
            m.setattr(builtins, "__import__", blocking_import)
            with pytest.raises(ImportError, match="blocked in the internal module"):
                sig.emit_async()
        assert calls == ["once"]
        return await sig.emit_async()

    assert run(main) == ["plain"]
    assert len(sig) == 1


# --- _tallowmere_finalize called directly ----------------------------------------------------


def slot_awaitables(log, errors):
    """Awaitables for slots 0, 1, 3 and 4: slot 1 and 3 fail, slot 3 first in time."""

    async def slot0():
        log.append(0)
        return "v0"

    async def slot1():
        await yield_times(3)
        log.append(1)
        raise errors[1]

    async def slot3():
        log.append(3)
        raise errors[3]

    async def slot4():
        await yield_times(6)
        log.append(4)
        return "v4"

    return (slot0(), slot1(), slot3(), slot4())


@pytest.fixture
def slot_errors():
    return {1: ValueError("slot 1"), 3: TypeError("slot 3")}


def test_finalize_fast_fail_raises_first_slot_error_after_all_finish(finalize, slot_errors):
    log = []
    results = [None, None, "r2", None, None]

    async def main():
        coro = finalize(results, [0, 1, 3, 4], slot_awaitables(log, slot_errors), True)
        assert inspect.iscoroutine(coro)
        with pytest.raises(ValueError) as info:
            await coro
        return info.value

    assert run(main) is slot_errors[1]
    assert log == [0, 3, 1, 4]
    # pairs are merged in order up to the failing one
    assert results == ["v0", None, "r2", None, None]


def test_finalize_collect_leaves_exceptions_in_their_slots(finalize, slot_errors):
    log = []
    results = [None, None, "r2", None, None]

    async def main():
        return await finalize(results, [0, 1, 3, 4], slot_awaitables(log, slot_errors), False)

    returned = run(main)
    assert returned is results
    assert returned[0] == "v0" and returned[2] == "r2" and returned[4] == "v4"
    assert returned[1] is slot_errors[1]
    assert returned[3] is slot_errors[3]


def test_finalize_treats_cancelled_awaitable_as_failure(finalize):
    async def main():
        loop = asyncio.get_running_loop()

        def cancelled():
            future = loop.create_future()
            future.cancel()
            return future

        collected = await finalize(["before", None], [1], (cancelled(),), False)
        with pytest.raises(asyncio.CancelledError):
            await finalize([None], [0], (cancelled(),), True)
        return collected

    result = run(main)
    assert result[0] == "before"
    assert isinstance(result[1], asyncio.CancelledError)


@pytest.mark.parametrize("fast_fail", [True, False])
def test_finalize_without_awaitables_returns_results_unchanged(finalize, fast_fail):
    error = ValueError("collected earlier")
    results = [1, error, None]

    async def main():
        return await finalize(results, [], (), fast_fail)

    returned = run(main)
    assert returned is results
    assert returned == [1, error, None]
