"""Allocation failures: every operation, with its k-th allocation failing for k = 0, 1, 2, ...
until it runs without meeting a failure.

After each failure the operation must have raised MemoryError (possibly as the cause or context
of another exception), given back every reference it took, and left the state that a failure at
that step prescribes: connect, connected and disconnect change nothing (listeners, next id); an
emission that fails before its snapshot changes nothing, one that fails while resolving weak
listeners has consumed counters but retired nothing, and one that fails later has retired its
spent and dead entries, never calling a listener it did not count.

Allocations fail only inside a tight window, a `with` block around the call: armed as it is
entered and disarmed as it is left, with nothing recorded or formatted in between, so that
pytest's own code never meets a failing allocation. Asynchronous emission arms inside a running
event loop, around the call and the await only.
"""

import asyncio
import functools
import gc
import json
import os
import platform
import shlex
import subprocess
import sys
import sysconfig
import traceback

import pytest

from conftest import FREE_THREADED, UNDER_TSAN
from tallowmere import Signal, SignalConnection

try:
    import _testcapi
except Exception:  # absent, or on PyPy a stand-in that may fail to build
    _testcapi = None

# Ids from 256 on are no cached small ints: making one allocates.
PAST_SMALL_INTS = 300
# A sweep ends after this many attempts in a row that ended before their failing allocation.
CLEAN_STREAK = 3
# Far above what any operation here allocates: reaching it means the sweep never ends.
MAX_ATTEMPTS = 3000
# Reached only by a hang: every awaited emission here finishes within a few turns of the loop.
AWAIT_TIMEOUT = 60.0


def allocate(n):
    """Makes n allocations or more: run after an operation with allocation k failing, it
    meets the failure (MemoryError) exactly when the operation made fewer than k + 1."""
    for _ in range(n):
        object()


class FailingAllocation:
    """A block in which allocation k (counting from 0) fails. Its exception goes to out[1]
    (one that is no Exception, such as the GeneratorExit of a coroutine closed in the block,
    goes on); out[3] tells whether the block made allocation k at all."""

    def __init__(self, k, out):
        self.k, self.out = k, out

    def __enter__(self):
        _testcapi.set_nomemory(self.k, self.k + 1)

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None and not issubclass(exc_type, Exception):
            _testcapi.remove_mem_hooks()
            return False
        try:
            self.out[1] = exc
            self.out[3] = True
            allocate(self.k + 1)
        except MemoryError:
            self.out[3] = False
        finally:
            _testcapi.remove_mem_hooks()
        return True


def memory_error_in(exc):
    """Whether `exc` is a MemoryError or has one in its chain of causes and contexts."""
    pending, seen = [exc], set()
    while pending:
        e = pending.pop()
        if e is None or id(e) in seen:
            continue
        if isinstance(e, MemoryError):
            return True
        seen.add(id(e))
        pending += [e.__cause__, e.__context__]
    return False


class EventLoopFailure(Exception):
    """The event loop's own code met the failure, which is this exception's cause. What that
    code raises is the interpreter's business (CPython 3.10 can raise a SystemError there)."""


def check_memory_error(exc):
    if not isinstance(exc, EventLoopFailure) and not memory_error_in(exc):
        trace = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        raise AssertionError(f"raised {exc!r}, with no MemoryError in its chain:\n{trace}")


class RefCounts:
    """The reference counts of some objects: `mark` reads them, `check` compares. Both are
    called where no local variable refers to the objects."""

    def __init__(self, **objects):
        self.objects = objects
        self.before = None

    def read(self):
        return {name: sys.getrefcount(obj) for name, obj in self.objects.items()}

    def mark(self):
        self.before = self.read()

    def check(self, when):
        # An exception's frames in a cycle may hold them until collected: a cycle made by the
        # attempt is young, so a collection of the youngest generation is tried first.
        for generation in (None, 0, 2):
            if generation is not None:
                gc.collect(generation)
            now = self.read()
            if now == self.before:
                return
        raise AssertionError(f"reference counts {when}: {self.before}, then {now}")


class Case:
    """One operation to sweep. `prepare` makes fresh objects for an attempt and returns them
    with the operation as `.call`; `check` takes the attempt's outcome out of the list it came
    in (so that dropping an exception frees it) and asserts what the attempt left. The counts
    of `long_lived` objects must come back after each attempt."""

    long_lived = {}
    seen = frozenset()

    def skip_reason(self):
        return None

    def must_see(self):
        """The outcomes that some failure of the sweep must have led to."""
        return set()

    def attempt(self, k, t):
        """Returns [result, exception, whether the call returned (asynchronous emission),
        whether allocation k was made]."""
        out = [None, None, False, False]
        with FailingAllocation(k, out):
            out[0] = t.call()
        return out

    def finish(self):
        """Releases what the attempts of a sweep shared."""

    def sweep(self):
        """Returns (allocations failed, faults found as 'allocation k: ...')."""
        try:
            return self.sweep_attempts()
        finally:
            self.finish()

    def sweep_attempts(self):
        failed, faults, streak = 0, [], 0
        for k in range(MAX_ATTEMPTS):
            counts = RefCounts(**self.long_lived)
            counts.mark()
            t = self.prepare()
            t.counts.mark()
            out = self.attempt(k, t)
            reached = out.pop()
            try:
                assert reached or out[1] is None, "raised without meeting the failure"
                self.check(t, out)
            except AssertionError as exc:
                faults.append(f"allocation {k}: {exc}")
            out = t = None
            try:
                counts.check("of the long-lived objects after the attempt")
            except AssertionError as exc:
                faults.append(f"allocation {k}: {exc}")
            failed += reached
            streak = 0 if reached else streak + 1
            if streak == CLEAN_STREAK:
                return failed, faults
        raise AssertionError(f"still meeting failures after {MAX_ATTEMPTS} attempts")


class Objects:
    def __init__(self, **kw):
        self.__dict__.update(kw)


# --- connecting and disconnecting ------------------------------------------------------------


def first(*args):
    return "first"


def added(*args):
    return "added"


class Owner:
    def added(self, *args):
        return "added"


OWNER = Owner()


def signal_past_small_ints():
    """A signal whose next id is PAST_SMALL_INTS + 1, holding `first` under PAST_SMALL_INTS."""
    s = Signal()
    for _ in range(PAST_SMALL_INTS):
        s.disconnect(s.connect(first))
    assert s.connect(first) == PAST_SMALL_INTS
    return s


def check_listeners(s, results, next_id):
    """`s` holds listeners returning `results`, in order, and gives `next_id` to the next one."""
    assert len(s) == len(results)
    assert s.emit() == results
    assert s.connect(first) == next_id, "the next id moved"


# How each kind of callback is passed: the callable (made afresh for a bound method) and `weak`.
CALLBACKS = {
    "strong": (lambda: added, False),
    "weak function": (lambda: added, True),
    "weak method": (lambda: OWNER.added, True),
}

CONNECT_FORMS = {
    "connect": lambda s, cb, weak: s.connect(cb, weak=weak),
    "connect_once": lambda s, cb, weak: s.connect_once(cb, weak=weak),
    "connect_finite": lambda s, cb, weak: s.connect_finite(cb, 2, weak=weak),
    "connected": lambda s, cb, weak: s.connected(cb, weak=weak),
}


# Makes a closure with each of its first allocations failing in turn, then tells whether that
# released the inner function's code object once too often (which frees it while in use, a
# crash to come), or kept the argument alive.
CLOSURE_PROBE = """
import _testcapi, sys
def make(a):
    def inner():
        return a
    return inner
code = next(c for c in make.__code__.co_consts if hasattr(c, "co_code"))
keep = [code] * 8  # so that releasing it too often cannot free it here
arg = object()
counts = sys.getrefcount(code), sys.getrefcount(arg)
for k in range(6):
    _testcapi.set_nomemory(k, k + 1)
    try:
        make(arg)
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()
if sys.getrefcount(code) < counts[0]:
    print("crash")
elif sys.getrefcount(arg) > counts[1]:
    print("leak")
else:
    print("ok")
"""


@functools.cache
def closure_failures():
    """What this interpreter does when an allocation fails while it makes a closure, as in
    WeakMethod.__new__ and asyncio.gather: "ok"; "leak" (CPython 3.11 keeps the frame's
    arguments alive); "crash" (CPython 3.12.1 and 3.13.0 release the code object once too
    often). Asked in a subprocess, which would survive a crash."""
    probe = subprocess.run([sys.executable, "-c", CLOSURE_PROBE], capture_output=True, text=True)
    return probe.stdout.strip() if probe.returncode == 0 else "crash"


class ConnectCase(Case):
    def __init__(self, form, callback):
        self.form = CONNECT_FORMS[form]
        self.callback, self.weak = CALLBACKS[callback]
        self.returns_connection = form == "connected"
        self.weak_method = callback == "weak method"

    @property
    def long_lived(self):
        return {"added": added, **self.owner()}

    def skip_reason(self):
        if self.weak_method and closure_failures() == "crash":
            return "this interpreter crashes on a failed allocation inside WeakMethod.__new__"
        return None

    def owner(self):
        # Where WeakMethod itself leaks its method, the count of the method's object cannot
        # tell whether connect did.
        return {} if self.weak_method and closure_failures() == "leak" else {"owner": OWNER}

    def prepare(self):
        s = signal_past_small_ints()
        form, callback, weak = self.form, self.callback, self.weak
        call = lambda: form(s, callback(), weak)  # noqa: E731
        counts = RefCounts(signal=s, added=added, **self.owner())
        return Objects(signal=s, call=call, counts=counts)

    def check(self, t, out):
        result, error, _ = out
        out.clear()
        if error is None:
            if self.returns_connection:
                assert type(result) is SignalConnection
                result = result.__enter__()
            assert result == PAST_SMALL_INTS + 1
            check_listeners(t.signal, ["first", "added"], PAST_SMALL_INTS + 2)
            return
        check_memory_error(error)
        del error  # its frames refer to the callback and the signal
        t.counts.check("after the failed call")
        check_listeners(t.signal, ["first"], PAST_SMALL_INTS + 1)


class ScopedCase(Case):
    """`__enter__`, `__exit__` and `disconnect` on a listener connected by `connected`."""

    long_lived = {"added": added}

    def __init__(self, step):
        self.step = step

    def prepare(self):
        s = signal_past_small_ints()
        conn = s.connected(added)
        conn_id = conn.__enter__()
        call = {
            "__enter__": conn.__enter__,
            "__exit__": lambda: conn.__exit__(None, None, None),
            "disconnect": lambda: s.disconnect(conn_id),
        }[self.step]
        return Objects(signal=s, call=call, counts=RefCounts(signal=s, added=added))

    def check(self, t, out):
        result, error, _ = out
        out.clear()
        next_id = PAST_SMALL_INTS + 2
        if error is None:
            if self.step == "__enter__":
                assert result == PAST_SMALL_INTS + 1
                check_listeners(t.signal, ["first", "added"], next_id)
            else:
                assert result is (self.step == "disconnect")
                check_listeners(t.signal, ["first"], next_id)
            return
        check_memory_error(error)
        del error
        t.counts.check("after the failed call")
        check_listeners(t.signal, ["first", "added"], next_id)


# --- construction, repr, len -----------------------------------------------------------------


class SignalCase(Case):
    """Construction, repr and len; the name is made afresh for each attempt, since a non-ASCII
    str caches its UTF-8 form on first use."""

    long_lived = {"Signal": Signal}
    NAME = "naïve ✓"

    def __init__(self, op):
        self.op = op

    def prepare(self):
        name = "".join(["naïve", " ✓"])
        s = Signal(self.NAME)
        s.connect(first)
        call = {
            "Signal()": Signal,
            "Signal(name)": lambda: Signal(name),
            "repr": lambda: repr(s),
            "len": lambda: len(s),
        }[self.op]
        return Objects(signal=s, call=call, counts=RefCounts(signal=s, name=name))

    def check(self, t, out):
        result, error, _ = out
        out.clear()
        if error is None:
            expected = {
                "Signal()": "Signal(name=None, listeners=0)",
                "Signal(name)": f'Signal(name="{self.NAME}", listeners=0)',
                "repr": f'Signal(name="{self.NAME}", listeners=1)',
            }
            if self.op == "len":
                assert result == 1
            else:
                assert (result if self.op == "repr" else repr(result)) == expected[self.op]
            return
        check_memory_error(error)
        del error
        t.counts.check("after the failed call")
        assert len(t.signal) == 1


# --- emission ----------------------------------------------------------------------------------
# Five listeners, in priority order: `a` (unlimited), `once`, `fin` (weak, 2 calls), a weak one
# whose object is gone, `last` (once). Each live one counts its call first, then allocates its
# result, so a failure inside it comes after the count.

DEAD_CALLS = [0]


class Ready:
    """An awaitable that gives `value` without suspending; counts its `close` calls."""

    __slots__ = ("value", "closed")

    def __init__(self, value):
        self.value = value
        self.closed = 0

    def __await__(self):
        return self.value
        yield  # makes this a generator function: its generator returns at once

    def close(self):
        self.closed += 1


class Listeners:
    def __init__(self, awaitable):
        self.calls = [0, 0, 0, 0]
        self.made = [None, None]  # the Ready objects of `a` and `fin`
        self.awaitable = awaitable

    def called(self, index, x, slot=None):
        """Counts the call of listener `index`, then makes its result: for `a` and `fin` in
        an asynchronous emission a Ready kept in `made[slot]`, otherwise a list."""
        self.calls[index] += 1
        if slot is None or not self.awaitable:
            return [x]
        self.made[slot] = r = Ready(x)
        return r

    def a(self, x, y):
        return self.called(0, x, 0)

    def once(self, x, y):
        return self.called(1, x)

    def fin(self, x, y):
        return self.called(2, x, 1)

    def last(self, x, y):
        return self.called(3, x)


LISTENER_CODES = {
    f.__code__
    for f in (Listeners.called, Listeners.a, Listeners.once, Listeners.fin, Listeners.last)
}


def traceback_codes(exc):
    """The code objects of the frames that `exc` passed through."""
    codes, tb = set(), exc.__traceback__
    while tb is not None:
        codes.add(tb.tb_frame.f_code)
        tb = tb.tb_next
    return codes


class Gone:
    def method(self, x, y):
        DEAD_CALLS[0] += 1


# What two clean emissions after the attempt see, for each state the attempt may leave:
# (len after the attempt, (calls, len) after the first clean emission, the same after the second).
ALL, A_FIN, A = (1, 1, 1, 1), (1, 0, 1, 0), (1, 0, 0, 0)
STATES = {
    (5, (ALL, 2), (A_FIN, 1)): "untouched",
    (5, (A_FIN, 1), (A, 1)): "consumed",  # counted down, nothing retired
    (2, (A_FIN, 1), (A, 1)): "retired",
}


def prefix(n):
    return (1,) * n + (0,) * (4 - n)


class EmitCase(Case):
    """emit(1, y=2, on_error=policy); the keyword y makes emit copy the keyword dict."""

    awaitable = False

    def __init__(self, policy):
        self.policy = policy
        self.listeners = Listeners(self.awaitable)
        self.long_lived = {"listeners": self.listeners}
        self.seen = set()

    def prepare(self):
        s = Signal()
        self.connect_listeners(s)
        policy = self.policy
        call = lambda: s.emit(1, y=2, on_error=policy)  # noqa: E731
        return Objects(signal=s, call=call, counts=RefCounts(signal=s))

    def connect_listeners(self, s):
        L = self.listeners
        s.connect(L.a, priority=5)
        s.connect_once(L.once, priority=4)
        s.connect_finite(L.fin, 2, weak=True, priority=3)
        gone = Gone()
        s.connect(gone.method, weak=True, priority=2)
        del gone
        s.connect_once(L.last, priority=1)
        L.calls[:] = [0, 0, 0, 0]
        L.made[:] = [None, None]
        DEAD_CALLS[0] = 0

    def must_see(self):
        seen = {"stopped" if self.policy == "fast_fail" else "collected"}
        # On 3.14 and 3.15 no allocation of the interpreter's falls between the snapshot and
        # the retirement (the sweep finds none there), so no failure can stop an emission
        # with its counters consumed; before 3.14 one does.
        if sys.version_info < (3, 14):
            seen.add("consumed")
        return seen

    def expected_results(self):
        return [[1], [1], [1], [1]]

    def check(self, t, out):
        result, error, returned = out
        out.clear()
        raised_in_listener = False
        if error is not None:
            check_memory_error(error)
            raised_in_listener = not LISTENER_CODES.isdisjoint(traceback_codes(error))
            error = True  # the exception's frames refer to the signal and the listeners
            t.counts.check("of the signal after the failed emission")
        L, s = self.listeners, t.signal
        calls = tuple(L.calls)
        made = [r for r in L.made if r is not None]
        n = len(s)
        probes = []
        for _ in range(2):
            L.calls[:] = [0, 0, 0, 0]
            s.emit(1, y=2)
            probes.append((tuple(L.calls), len(s)))
        state = STATES.get((n, *probes))
        assert state is not None, f"left {n} listeners, then {probes} on clean emissions"
        assert DEAD_CALLS[0] == 0, "the listener whose object is gone was called"
        assert all(r.closed <= 1 for r in made), "an awaitable was closed twice"
        if error is not None:
            assert calls in {prefix(i) for i in range(5)}, f"listeners called: {calls}"
            if state != "retired":
                assert calls == prefix(0), f"{state}, yet listeners were called: {calls}"
            label = "awaited" if returned else state if calls == prefix(0) else "stopped"
            self.check_closed(made, label, raised_in_listener)
            self.seen.add(label)
            return
        assert state == "retired"
        expected = self.expected_results()
        assert len(result) == 4
        failed = [i for i, r in enumerate(result) if isinstance(r, BaseException)]
        assert all(result[i] == expected[i] for i in range(4) if i not in failed), result
        assert not any(r.closed for r in made), "an awaitable was closed, yet none failed"
        if not failed:
            assert calls == ALL
            return
        assert self.policy == "collect" and len(failed) == 1, f"results: {result}"
        check_memory_error(result[failed[0]])
        # A call that fails before the listener's body leaves it uncounted.
        assert calls in (ALL, tuple(int(i != failed[0]) for i in range(4))), calls
        self.seen.add("collected")

    def check_closed(self, made, label, raised_in_listener):
        """Awaitables are closed only by fast_fail, when a listener's call failed; the closing
        pass meets no failure (the one failure came before it)."""
        if self.policy == "collect" or label != "stopped":
            assert not any(r.closed for r in made), "an awaitable was closed"
        elif raised_in_listener:
            assert all(r.closed for r in made), "a listener raised, yet not all were closed"
        else:  # a failed call before the listener's body, or a failed test for __await__
            assert len({r.closed for r in made}) <= 1, "only some awaitables were closed"


class EmitAsyncCase(EmitCase):
    """emit_async(1, y=2, on_error=policy) and its await, inside a running event loop, on a
    signal that has emitted asynchronously before. (On its first asynchronous emission a signal
    compiles its finalisation module, and CPython's compiler can crash on a failed allocation.)
    """

    awaitable = True
    loop = None  # kept from one attempt to the next while nothing is left running on it

    def must_see(self):
        return super().must_see() | ({"awaited"} if closure_failures() != "crash" else set())

    def expected_results(self):
        return [1, [1], 1, [1]]

    def prepare(self):
        s = Signal()  # its listeners are connected inside the event loop, after a first emission
        return Objects(signal=s, counts=RefCounts(signal=s))

    def attempt(self, k, t):
        out = [None, None, False, False]
        signal, policy = t.signal, self.policy

        async def prepare():
            signal.emit_async().close()  # fills the signal's asyncio and finalisation cells
            self.connect_listeners(signal)

        # Awaiting runs asyncio.gather, which makes a closure: where that can crash the
        # interpreter, allocations fail only inside the call.
        arm_await = closure_failures() != "crash"

        async def attempt():
            coro = None
            with FailingAllocation(k, out):
                coro = signal.emit_async(1, y=2, on_error=policy)
                out[2] = True
                if arm_await:
                    out[0] = await coro
            if coro is not None and not arm_await:
                out[0] = await coro

        def lost(loop, context):
            # A failure in the event loop's own machinery (a task step, say) can leave a task
            # waiting for ever; the loop's exception handler hears of it and ends the run.
            if memory_error_in(context.get("exception")) and loop_failure[0] is None:
                loop_failure[0] = context["exception"]
                loop.stop()

        loop_failure = [None]
        loop = self.loop or asyncio.new_event_loop()
        self.loop = None
        loop.set_exception_handler(lost)
        timeout = loop.call_later(AWAIT_TIMEOUT, loop.stop)
        try:
            loop.run_until_complete(prepare())
            loop.run_until_complete(attempt())
        except Exception as exc:  # the loop was stopped, or its own code failed
            out[1] = EventLoopFailure()
            out[1].__cause__ = loop_failure[0] or exc
            out[3] = True
        finally:
            _testcapi.remove_mem_hooks()
            timeout.cancel()
            # Nothing of this attempt stays reachable from the loop: a Handle that CPython
            # leaks when a failed allocation stops loop.call_soon's append to its ready queue
            # (3.11, 3.14) keeps the loop, and through its exception handler this attempt's
            # error and frames, alive.
            loop.set_exception_handler(None)
            loop_failure.clear()
        # A loop that was stopped, or has tasks left from this attempt, is not used again.
        if not isinstance(out[1], EventLoopFailure) and not asyncio.all_tasks(loop):
            self.loop = loop
        else:
            loop.close()
        return out

    def finish(self):
        if self.loop is not None:
            self.loop.close()
            self.loop = None


CASES = {
    **{
        f"{form}[{callback}]": ConnectCase(form, callback)
        for form in CONNECT_FORMS
        for callback in CALLBACKS
    },
    **{step: ScopedCase(step) for step in ("__enter__", "__exit__", "disconnect")},
    **{op: SignalCase(op) for op in ("Signal()", "Signal(name)", "repr", "len")},
    "emit[fast_fail]": EmitCase("fast_fail"),
    "emit[collect]": EmitCase("collect"),
    "emit_async[fast_fail]": EmitAsyncCase("fast_fail"),
    "emit_async[collect]": EmitAsyncCase("collect"),
}


def total_refcount_growth(body, runs=3):
    """On a debug build: the growth of the interpreter's total reference count over `body()`,
    the least of up to `runs` runs (a first run may fill caches for good)."""

    def measure(body):
        gc.collect()
        before = sys.gettotalrefcount()
        body()
        gc.collect()
        return sys.gettotalrefcount() - before

    reading = min(measure(lambda: None) for _ in range(3))  # what the reading itself adds
    growth = []
    while len(growth) < runs and (not growth or growth[-1] > 0):
        growth.append(measure(body) - reading)
    return min(growth)


@pytest.mark.skipif(
    not hasattr(_testcapi, "set_nomemory"),
    reason="needs CPython's _testcapi.set_nomemory to make allocations fail",
)
@pytest.mark.skipif(
    FREE_THREADED,
    reason="the free-threaded build corrupts its heap on a failed allocation (str.split's first)",
)
# A failed allocation inside asyncio.gather can drop the wrapper coroutine that
# ensure_future made for an awaitable before anything awaits it (3.14 and later).
@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
@pytest.mark.parametrize("name", CASES)
def test_every_allocation_failure_leaves_a_prescribed_state(name, no_auto_gc):
    case = CASES[name]
    if case.skip_reason():
        pytest.skip(case.skip_reason())
    failed, faults = case.sweep()
    print(f"{name}: {failed} allocations failed, {len(faults)} revealed a fault")
    assert not faults, f"{len(faults)} of {failed} failed allocations:\n" + "\n".join(faults)
    missed = case.must_see() - case.seen
    assert not missed, f"no failure led to {missed}; the outcomes were {case.seen}"
    if hasattr(sys, "gettotalrefcount"):
        grown = total_refcount_growth(case.sweep)
        assert grown <= 0, f"the total reference count grew by {grown} on every sweep"


# --- failed allocations of the C library's malloc ---------------------------------------------
# The listener list and an emission's working storage allocate with the C library's malloc,
# which _testcapi cannot make fail; a malloc put in front of it, armed from Python, fails the
# next call (fail_next_malloc) or the k-th from now (fail_malloc_in = k) instead.

FAILING_MALLOC = r"""
#include <stddef.h>
extern void *__libc_malloc(size_t);
int fail_next_malloc;
int fail_malloc_in;
void *malloc(size_t n) {
    if (__atomic_exchange_n(&fail_next_malloc, 0, __ATOMIC_SEQ_CST)) {
        return NULL;
    }
    if (__atomic_load_n(&fail_malloc_in, __ATOMIC_SEQ_CST) > 0 &&
        __atomic_sub_fetch(&fail_malloc_in, 1, __ATOMIC_SEQ_CST) == 0) {
        return NULL;
    }
    return __libc_malloc(n);
}
"""


def requires_replaceable_malloc(test):
    for mark in (
        pytest.mark.skipif(
            platform.python_implementation() != "CPython" or platform.libc_ver()[0] != "glibc",
            reason="needs CPython on glibc: no other malloc is called between arming and the call",
        ),
        pytest.mark.skipif(
            "libasan" in os.environ.get("LD_PRELOAD", ""),
            reason="the sanitizer's malloc comes first and would not be replaced",
        ),
        pytest.mark.skipif(
            UNDER_TSAN,
            reason="ThreadSanitizer intercepts malloc, so the preloaded one is never called",
        ),
    ):
        test = mark(test)
    return test


@pytest.fixture
def run_with_failing_malloc(tmp_path):
    """Runs a script in a new interpreter with the failing malloc preloaded; the script gets
    the library's path as its first argument."""
    cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
    source, library = tmp_path / "failing_malloc.c", tmp_path / "failing_malloc.so"
    source.write_text(FAILING_MALLOC)
    try:
        subprocess.run([*cc, "-shared", "-fPIC", "-o", library, source], check=True)
    except (OSError, subprocess.CalledProcessError) as exc:
        pytest.skip(f"cannot build a shared library with {cc}: {exc}")
    env = dict(os.environ, LD_PRELOAD=f"{library} {os.environ.get('LD_PRELOAD', '')}".strip())

    def run(script, *args):
        return subprocess.run(
            [sys.executable, "-c", script, str(library), *args],
            env=env,
            capture_output=True,
            text=True,
            timeout=120,
        )

    return run


GROWTH_SCRIPT = r"""
import ctypes, sys
from tallowmere import Signal
armed = ctypes.c_int.in_dll(ctypes.CDLL(sys.argv[1]), "fail_next_malloc")
s = Signal()
for _ in range(4):  # fills the room for four inside the signal
    s.connect(print)
armed.value = 1
try:
    s.connect(print)
    outcome = "connected"
except MemoryError:
    outcome = "MemoryError"
print(outcome, armed.value, len(s), s.connect(print))
"""


@requires_replaceable_malloc
def test_failed_growth_of_the_listener_list_stores_nothing_and_draws_no_id(run_with_failing_malloc):
    run = run_with_failing_malloc(GROWTH_SCRIPT)
    assert run.returncode == 0, run.stderr
    # The growth met the failure; four listeners stay, and the next id is the failed call's.
    assert run.stdout.split() == ["MemoryError", "0", "4", "4"]


# Each listener set is larger than any inline room of an emission (snapshot slots, weak slots,
# bound objects, spent ids, results and awaitables), so that its working storage grows with
# malloc. For k = 1, 2, ... the k-th malloc inside the emission fails, until one runs without
# meeting its failure. Each attempt must raise MemoryError or return every live listener's
# result; afterwards the signal still emits, and once it is dropped no listener, weak
# reference or awaitable that the attempt took is left referenced.
EMISSION_SWEEP_SCRIPT = r"""
import asyncio, ctypes, gc, json, sys, weakref
from tallowmere import Signal

fail_in = ctypes.c_int.in_dll(ctypes.CDLL(sys.argv[1]), "fail_malloc_in")
kind = sys.argv[2]
COUNT = 100


class Ready:
    def __await__(self):
        return 1
        yield


class Owner:
    def method(self, x):
        return 1


def strong(x):
    return 1


def ready(x):
    return Ready()


def make():
    s = Signal()
    owners = [Owner() for _ in range(COUNT)]
    if kind == "strong":
        for _ in range(COUNT):
            s.connect(strong)
    elif kind == "weak methods":
        s.connect(strong)
        for owner in owners:
            s.connect(owner.method, weak=True)
    elif kind == "weak functions":  # plain references first, then behind a weak method
        for _ in range(COUNT // 2):
            s.connect(strong, weak=True)
        s.connect(owners[0].method, weak=True)
        for _ in range(COUNT // 2):
            s.connect(strong, weak=True)
    elif kind == "once and dead":
        for _ in range(COUNT):
            s.connect_once(strong)
        for owner in owners[COUNT // 2:]:
            s.connect(owner.method, weak=True)
        del owners[COUNT // 2:]
    elif kind == "awaitables":
        # One signal for all attempts, so that its finaliser is compiled before them.
        s = AWAITING[0] = AWAITING[0] or s
        if not len(s):
            for _ in range(COUNT):
                s.connect(ready)
    return s, owners


AWAITING = [None]


# Emits once, the k-th malloc inside the emission failing (none for 0); returns the result
# and whether the failure was met.
def emit(s, k=0):
    def call():
        fail_in.value = k
        try:
            return s.emit(1) if kind != "awaitables" else s.emit_async(1)
        finally:
            reached[0] = k != 0 and fail_in.value == 0
            fail_in.value = 0

    async def run():
        return await call()

    reached = [False]
    return (call() if kind != "awaitables" else asyncio.run(run())), reached[0]


def alive(kind_of):
    gc.collect()
    return sum(isinstance(o, kind_of) for o in gc.get_objects())


def held():
    return sys.getrefcount(strong), sys.getrefcount(ready), alive(weakref.ref), alive(Ready)


emit(make()[0])  # what the first emission sets up for good is in the baseline
faults, failed, outcomes = [], 0, set()
baseline = held()
for k in range(1, 200):
    s, owners = make()
    reached = True
    try:
        result, reached = emit(s, k)
        outcome = "returned"
        if not result or result != [1] * len(result):
            faults.append(f"malloc {k}: returned {result!r}")
    except MemoryError:
        outcome = "MemoryError"
    except BaseException as exc:
        outcome = "other"
        faults.append(f"malloc {k}: raised {exc!r}")
    result = None
    outcomes.add(outcome)
    if not reached:
        break
    failed += 1
    again, _ = emit(s)
    if again != [1] * len(again):
        faults.append(f"malloc {k}: the next emission returned {again!r}")
    s = owners = again = None
    now = held()
    if now != baseline:
        faults.append(f"malloc {k}: {outcome}, then left {now}, not {baseline}")
else:
    faults.append("still meeting failures after 200 mallocs")
print(json.dumps({"faults": faults, "failed": failed, "outcomes": sorted(outcomes)}))
"""


@pytest.mark.parametrize(
    "kind", ["strong", "weak methods", "weak functions", "once and dead", "awaitables"]
)
@requires_replaceable_malloc
def test_failed_malloc_in_an_emission_raises_and_releases_everything(run_with_failing_malloc, kind):
    run = run_with_failing_malloc(EMISSION_SWEEP_SCRIPT, kind)
    assert run.returncode == 0, run.stderr[-3000:]
    report = json.loads(run.stdout.strip().splitlines()[-1])
    assert report["faults"] == [], report
    # The working storage of each set allocates at least once, and every failure is reported.
    assert report["failed"] >= 1 and "MemoryError" in report["outcomes"], report
