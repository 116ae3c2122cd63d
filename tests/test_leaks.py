"""Every public operation, repeated many times, gives back every reference and byte it takes.

Each case builds its objects once and returns an operation plus the objects it touches. The
operation runs a warm-up phase and then a measured phase; afterwards the reference counts of
the touched objects are back where they were, the memory traced by tracemalloc has not grown
beyond a small slack, and neither has the native heap (glibc's own accounting, which also sees
allocations made by C++ code that tracemalloc cannot trace).
"""
import asyncio
import ctypes
import ctypes.util
import gc
import sys
import warnings
import weakref

import pytest

from conftest import FREE_THREADED, requires_refcount

try:
    import tracemalloc
except ImportError:  # PyPy has none; the whole file is skipped there
    tracemalloc = None
from tallowmere import Signal, SignalConnection

pytestmark = requires_refcount

WARMUP = 300
ITERATIONS = 2000
# One leaked object or buffer per iteration is at least 16 bytes, 32 KiB over the run.
TRACED_SLACK = 8 * 1024
NATIVE_SLACK = 16 * 1024
# asyncio's own structures (task sets, free lists, gather's bookkeeping) keep settling for
# thousands of rounds, so asynchronous operations warm up longer, run twice as often and get
# a wider slack; one leaked 16-byte block per round is still 64 KiB.
ASYNC_WARMUP = 3000
ASYNC_ITERATIONS = 4000
ASYNC_TRACED_SLACK = 32 * 1024


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                     "uordblks", "fordblks", "keepcost")
    ]


def _native_heap_probe():
    """Bytes in use on the C heap, or None where glibc's mallinfo2 is not available."""
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or None)
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _MallInfo2
    mallinfo2.argtypes = []

    def probe():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return probe


NATIVE_HEAP = _native_heap_probe()


class Boom(Exception):
    pass


class Holder:
    """Gives listeners as bound methods; instances keep a reference to the class."""

    def method(self, *args, **kwargs):
        return args

    def other(self, *args, **kwargs):
        return kwargs

    def boom(self, *args, **kwargs):
        raise Boom(args)


class NotCallable:
    pass


class Slotted:
    """Callable, but cannot be the target of a weak reference."""

    __slots__ = ()

    def __call__(self):
        return None


class Awaitable:
    """An awaitable that is not a coroutine, so dropping it unawaited warns about nothing."""

    def __await__(self):
        return iter(())


class FlakyMethod:
    """A method-like callable; weakref.WeakMethod rebuilds it on every resolution, and the
    rebuild raises, so every emission that resolves it fails."""

    def __init__(self, func, obj):
        if getattr(type(self), "broken", False):
            raise Boom("cannot resolve")
        self.__func__ = func
        self.__self__ = obj

    def __call__(self, *args):
        return self.__func__(self.__self__, *args)


def _fresh_text(text):
    """A string built at run time: never interned, so its reference count is meaningful."""
    return "".join(list(text))


def _lambda_factory():
    return lambda *args: args


def run_and_measure(step, tracked, warmup=WARMUP, iterations=ITERATIONS):
    """Runs `step(k)` (k iterations) for a warm-up and a measured phase and returns the change
    of the tracked reference counts and of the traced and the native memory."""
    gc.collect()
    native_growth = None
    if NATIVE_HEAP is not None:
        step(warmup)
        gc.collect()
        before = NATIVE_HEAP()
        step(iterations)
        gc.collect()
        native_growth = NATIVE_HEAP() - before
    tracemalloc.start()
    try:
        step(warmup)
        gc.collect()
        counts = [sys.getrefcount(obj) for obj in tracked]
        before = tracemalloc.get_traced_memory()[0]
        step(iterations)
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - before
        after = [sys.getrefcount(obj) for obj in tracked]
    finally:
        tracemalloc.stop()
    count_growth = [a - b for a, b in zip(after, counts)]
    return count_growth, traced_growth, native_growth


def assert_no_leak(op, tracked):
    """Runs `op` many times (a coroutine function runs on one event loop) and asserts that
    nothing it touches or allocates is left behind."""
    if asyncio.iscoroutinefunction(op):
        loop = asyncio.new_event_loop()

        async def repeat(k):
            for _ in range(k):
                await op()

        def step(k):
            loop.run_until_complete(repeat(k))

        try:
            result = run_and_measure(step, tracked, ASYNC_WARMUP, ASYNC_ITERATIONS)
        finally:
            loop.close()
        traced_slack = ASYNC_TRACED_SLACK
    else:

        def step(k):
            for _ in range(k):
                op()

        result = run_and_measure(step, tracked)
        traced_slack = TRACED_SLACK
    count_growth, traced_growth, native_growth = result
    assert count_growth == [0] * len(tracked), [
        (repr(obj)[:60], grown) for obj, grown in zip(tracked, count_growth) if grown
    ]
    assert traced_growth < traced_slack, f"traced memory grew by {traced_growth} bytes"
    if native_growth is not None:
        assert native_growth < NATIVE_SLACK, f"native heap grew by {native_growth} bytes"


def expect(exc_type, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc_type:
        return
    raise AssertionError(f"{fn!r} did not raise {exc_type.__name__}")


# --- cases ---------------------------------------------------------------------------------
# Each returns (operation, objects whose reference counts must come back).


def case_construct_unnamed():
    return (lambda: Signal()), [Signal]


def case_construct_named():
    name = _fresh_text("a signal name with \"quotes\" and \u0301 and \u00e9")

    def op():
        Signal(name)
        Signal(name=name)

    return op, [Signal, name]


def case_construct_refused():
    bad_name = _fresh_text("lone \ud800 surrogate")
    not_a_name = NotCallable()

    def op():
        expect(UnicodeEncodeError, Signal, bad_name)
        expect(TypeError, Signal, not_a_name)
        expect(TypeError, Signal, "x", other=not_a_name)
        expect(TypeError, Signal, "x", not_a_name)

    return op, [Signal, bad_name, not_a_name]


def case_signal_with_many_listeners_dropped():
    holder = Holder()
    arg = object()

    def op():
        sig = Signal(_fresh_text("nine"))
        for priority in range(9):
            sig.connect(holder.method, priority=priority)
        sig.connect(holder.other, weak=True)
        sig.connect_finite(holder.method, 3)
        sig.emit(arg)

    return op, [Signal, holder, Holder, arg]


def _connect_case(method, weak):
    def make():
        holder = Holder()
        sig = Signal()
        extra = (2,) if method == "connect_finite" else ()

        def op():
            connection_id = getattr(sig, method)(holder.method, *extra, weak=weak, priority=3)
            if method == "connected":
                connection_id = connection_id.__enter__()
            assert sig.disconnect(connection_id)

        return op, [sig, holder, Holder]

    return make


def _connect_function_case(method, weak):
    def make():
        def listener(*args):
            return args

        sig = Signal()
        extra = (2,) if method == "connect_finite" else ()

        def op():
            # Dropped with its signal rather than disconnected.
            getattr(Signal(), method)(listener, *extra, weak=weak)
            connection_id = getattr(sig, method)(listener, *extra, weak=weak)
            sig.disconnect(connection_id)

        return op, [Signal, sig, listener]

    return make


def case_refused_connects():
    holder = Holder()
    not_callable = NotCallable()
    slotted = Slotted()
    bad = NotCallable()
    big = 2**40 + 1
    sig = Signal()
    code = _lambda_factory().__code__

    def op():
        for method in (sig.connect, sig.connect_once, sig.connected):
            expect(TypeError, method, not_callable)
            expect(TypeError, method, holder.method, weak=bad)
            expect(TypeError, method, holder.method, priority=bad)
            expect(OverflowError, method, holder.method, priority=big)
            expect(TypeError, method, Holder().method, weak=True)
            try:
                # Passed straight from the factory: nothing else refers to the lambda.
                method(_lambda_factory(), weak=True)
            except TypeError:
                pass
            else:
                raise AssertionError("weak lambda accepted")
            expect(TypeError, method, slotted, weak=True)
            expect(TypeError, method, holder.method, foo=bad)
            expect(TypeError, method, holder.method, callback=bad)
            expect(TypeError, method, holder.method, False, 0, bad)
            expect(TypeError, method)
        expect(TypeError, sig.connect_finite, holder.method, 0)
        expect(TypeError, sig.connect_finite, not_callable, 0)
        expect(OverflowError, sig.connect_finite, holder.method, -big)
        expect(OverflowError, sig.connect_finite, holder.method, 2**64)
        expect(TypeError, sig.connect_finite, holder.method, bad)
        expect(TypeError, sig.connect_finite, Holder().method, 2, True)
        expect(TypeError, sig.connect_finite, holder.method)
        assert len(sig) == 0

    return op, [sig, holder, Holder, not_callable, slotted, bad, big, code]


def case_disconnect():
    holder = Holder()
    sig = Signal()
    sig.connect(holder.method)
    bad = NotCallable()
    big = 2**40 + 7

    def op():
        assert not sig.disconnect(big)
        assert not sig.disconnect(id=big)
        expect(OverflowError, sig.disconnect, -big)
        expect(OverflowError, sig.disconnect, 2**64)
        expect(TypeError, sig.disconnect, bad)
        expect(TypeError, sig.disconnect, big, bad)
        expect(TypeError, sig.disconnect)

    return op, [sig, holder, bad, big]


def case_connected_with_block():
    holder = Holder()
    sig = Signal()
    arg = object()

    def op():
        with sig.connected(holder.method, priority=1) as connection_id:
            assert sig.emit(arg) == [(arg,)]
        with sig.connected(holder.method, weak=True):
            pass
        try:
            with sig.connected(holder.method):
                raise Boom(connection_id)
        except Boom:
            pass
        assert len(sig) == 0

    return op, [sig, holder, Holder, arg, SignalConnection]


def case_connected_without_block():
    holder = Holder()
    sig = Signal()
    bad = NotCallable()

    def op():
        connection = sig.connected(holder.method, weak=True)
        connection.__enter__()
        assert sig.disconnect(connection.__enter__())
        assert connection.__exit__(None, None, None) is False
        expect(TypeError, connection.__exit__, None)
        expect(TypeError, sig.connected, bad)
        expect(TypeError, sig.connected, Holder().method, weak=True)
        sig.connected(holder.method)  # left connected, then dropped
        sig.disconnect(connection.__enter__() + 1)

    return op, [sig, holder, Holder, bad, SignalConnection]


def _emit_case(policy, raising):
    def make():
        holder = Holder()
        other = Holder()
        sig = Signal()
        sig.connect(holder.method, priority=2)
        sig.connect(other.other, weak=True, priority=1)
        if raising:
            sig.connect(holder.boom)
        sig.connect(holder.method, priority=-1)
        arg = object()
        value = object()

        def op():
            sig.connect_once(holder.other, priority=5)
            sig.connect_finite(other.method, 2, weak=True)
            try:
                result = sig.emit(arg, on_error=policy, key=value)
            except Boom:
                assert policy == "fast_fail" and raising
            else:
                assert result[0] == {"key": value}

        return op, [sig, holder, other, Holder, arg, value, Boom]

    return make


def case_emit_refused_policy():
    holder = Holder()
    sig = Signal()
    sig.connect(holder.method)
    arg = object()
    bad_text = _fresh_text("Collect")
    not_text = NotCallable()

    def op():
        expect(TypeError, sig.emit, arg, on_error=bad_text)
        expect(TypeError, sig.emit, arg, on_error=not_text)
        expect(UnicodeEncodeError, sig.emit, arg, on_error="\udc80")

    return op, [sig, holder, arg, bad_text, not_text]


def case_emit_retires_dead_weak():
    sig = Signal()
    arg = object()

    def op():
        holder = Holder()
        sig.connect(holder.method, weak=True)
        sig.connect_once(holder.other, weak=True)
        del holder
        assert sig.emit(arg) == []
        assert len(sig) == 0

    return op, [sig, Holder, arg]


def case_emit_weak_resolution_fails():
    class Flaky(FlakyMethod):
        broken = False

    def func(self, *args):
        return args

    target = Holder()
    sig = Signal()
    sig.connect(target.method)
    sig.connect(Flaky(func, target), weak=True)
    Flaky.broken = True
    arg = object()

    def op():
        expect(Boom, sig.emit, arg)
        expect(Boom, sig.emit_async, arg)
        assert len(sig) == 2

    return op, [sig, target, Flaky, func, arg, Boom]


def case_emit_many_arguments():
    holder = Holder()
    sig = Signal()
    sig.connect(holder.method)
    sig.connect(holder.other)
    args = tuple(object() for _ in range(50))
    kwargs = {f"k{i}": object() for i in range(50)}

    def op():
        first, second = sig.emit(*args, on_error="collect", **kwargs)
        assert first == args and second == kwargs

    return op, [sig, holder, *args, *kwargs.values()]


def case_emit_async_success():
    holder = Holder()
    arg = object()

    async def coroutine_listener(value):
        return value

    def future_listener(value):
        future = asyncio.get_running_loop().create_future()
        future.set_result(value)
        return future

    sig = Signal()
    sig.connect(holder.method, priority=3)
    sig.connect(coroutine_listener, priority=2)
    sig.connect(future_listener, weak=True, priority=1)
    sig.connect(lambda value: Awaitable())

    async def op():
        sig.connect_once(coroutine_listener)
        result = await sig.emit_async(arg)
        assert result == [(arg,), arg, arg, None, arg]

    return op, [sig, holder, arg, coroutine_listener, future_listener, Awaitable]


def case_emit_async_fast_fail_listener_raises():
    holder = Holder()
    arg = object()

    async def coroutine_listener(value):
        return value

    class Closable(Awaitable):
        def close(self):
            return None

    sig = Signal()
    sig.connect(coroutine_listener, priority=3)
    sig.connect(lambda value: Closable(), priority=2)
    sig.connect(lambda value: Awaitable(), priority=1)
    sig.connect(holder.boom)
    sig.connect(holder.method, priority=-1)

    async def op():
        sig.connect_once(coroutine_listener, priority=4)
        expect(Boom, sig.emit_async, arg)

    return op, [sig, holder, arg, coroutine_listener, Closable, Awaitable, Boom]


def case_emit_async_fast_fail_awaitable_raises():
    holder = Holder()
    arg = object()

    async def failing(value):
        raise Boom(value)

    sig = Signal()
    sig.connect(holder.method)
    sig.connect(failing)

    async def op():
        try:
            await sig.emit_async(arg)
        except Boom:
            pass
        else:
            raise AssertionError("awaiting did not raise")

    return op, [sig, holder, arg, failing, Boom]


def case_emit_async_collect():
    holder = Holder()
    arg = object()

    async def failing(value, **kwargs):
        raise Boom(value)

    async def succeeding(value, **kwargs):
        return value

    sig = Signal()
    sig.connect(holder.boom, priority=3)
    sig.connect(failing, priority=2)
    sig.connect(succeeding, priority=1)
    sig.connect(holder.method)

    async def op():
        result = await sig.emit_async(arg, on_error="collect", key=holder)
        assert [type(r) for r in result] == [Boom, Boom, object, tuple]

    return op, [sig, holder, arg, failing, succeeding, Boom]


def case_emit_async_no_running_loop():
    holder = Holder()
    arg = object()

    async def coroutine_listener(value):
        return value

    sig = Signal()
    sig.connect(holder.method)
    sig.connect(lambda value: Awaitable())
    sig.connect(coroutine_listener)

    async def fill_cells():
        await sig.emit_async(arg)

    asyncio.run(fill_cells())

    def op():
        with warnings.catch_warnings():
            # The coroutine listener's coroutine is released unawaited.
            warnings.simplefilter("ignore", RuntimeWarning)
            expect(RuntimeError, sig.emit_async, arg)
            sig.connect_once(holder.other)
            expect(RuntimeError, sig.emit_async, arg, on_error="collect")
        expect(TypeError, sig.emit_async, arg, on_error="")

    return op, [sig, holder, arg, coroutine_listener, Awaitable]


def case_emit_async_on_fresh_signals():
    holder = Holder()
    arg = object()

    async def coroutine_listener(value):
        return value

    async def op():
        # Each signal fills its own weakref, asyncio and finaliser cells and drops them.
        sig = Signal()
        sig.connect(holder.method, weak=True)
        sig.connect(coroutine_listener)
        assert await sig.emit_async(arg) == [(arg,), arg]

    return op, [Signal, holder, arg, coroutine_listener, weakref, asyncio]


def case_repr_and_len():
    sig = Signal(_fresh_text("repr \"name\"\t\\ \u0301 \U0001F600 \x00"))
    holder = Holder()
    for _ in range(6):
        sig.connect(holder.method)

    def op():
        assert repr(sig).endswith(", listeners=6)")
        assert len(sig) == 6
        repr(Signal())

    return op, [sig, holder]


class Cyclic:
    """Holds the signal that holds its bound method: a cycle only the collector reclaims."""

    def __init__(self, use_connection):
        sig = Signal()
        if use_connection:
            self.connection = sig.connected(self.method)
        else:
            self.signal = sig
            sig.connect(self.method)
        sig.connect(self.method, weak=True)

    def method(self):
        return self


def case_gc_clears_cycle():
    def op():
        Cyclic(use_connection=False)
        Cyclic(use_connection=True)

    return op, [Cyclic, Signal, SignalConnection]


CASES = {
    "construct_unnamed": case_construct_unnamed,
    "construct_named": case_construct_named,
    "construct_refused": case_construct_refused,
    "signal_with_many_listeners_dropped": case_signal_with_many_listeners_dropped,
    **{
        f"{method}_{'weak' if weak else 'strong'}": _connect_case(method, weak)
        for method in ("connect", "connect_once", "connect_finite", "connected")
        for weak in (False, True)
    },
    **{
        f"{method}_function_{'weak' if weak else 'strong'}": _connect_function_case(method, weak)
        for method in ("connect", "connect_once", "connect_finite")
        for weak in (False, True)
    },
    "refused_connects": case_refused_connects,
    "disconnect": case_disconnect,
    "connected_with_block": case_connected_with_block,
    "connected_without_block": case_connected_without_block,
    **{
        f"emit_{policy}{'_raising' if raising else ''}": _emit_case(policy, raising)
        for policy in ("fast_fail", "collect")
        for raising in (False, True)
    },
    "emit_refused_policy": case_emit_refused_policy,
    "emit_retires_dead_weak": case_emit_retires_dead_weak,
    "emit_weak_resolution_fails": case_emit_weak_resolution_fails,
    "emit_many_arguments": case_emit_many_arguments,
    "emit_async_success": case_emit_async_success,
    "emit_async_fast_fail_listener_raises": case_emit_async_fast_fail_listener_raises,
    "emit_async_fast_fail_awaitable_raises": case_emit_async_fast_fail_awaitable_raises,
    "emit_async_collect": case_emit_async_collect,
    "emit_async_no_running_loop": case_emit_async_no_running_loop,
    "emit_async_on_fresh_signals": case_emit_async_on_fresh_signals,
    "repr_and_len": case_repr_and_len,
    "gc_clears_cycle": case_gc_clears_cycle,
}


# A free-threaded 3.13 makes module objects, their functions and code immortal once a thread
# has run, so the helper module that each signal compiles for itself stays.
IMMORTAL_MODULES = {"emit_async_on_fresh_signals"} if FREE_THREADED else set()


@pytest.mark.parametrize(
    "case",
    [
        pytest.param(
            name,
            marks=pytest.mark.skipif(
                name in IMMORTAL_MODULES,
                reason="a free-threaded build makes each signal's compiled helper module immortal",
            ),
        )
        for name in CASES
    ],
)
def test_operation_leaks_nothing(case):
    op, tracked = CASES[case]()
    assert_no_leak(op, tracked)


def test_helper_detects_a_leak():
    """The measurement is sharp enough to see one leaked reference, object and 16-byte native
    buffer per run."""
    kept = []
    target = object()
    malloc = None
    if NATIVE_HEAP is not None:
        malloc = ctypes.CDLL(ctypes.util.find_library("c") or None).malloc
        malloc.restype = ctypes.c_void_p
        malloc.argtypes = [ctypes.c_size_t]

    def leaky():
        kept.append((target, object(), malloc and malloc(16)))

    count_growth, traced_growth, native_growth = run_and_measure(
        lambda k: [leaky() for _ in range(k)], [target]
    )
    assert count_growth == [ITERATIONS]
    assert traced_growth >= TRACED_SLACK
    if NATIVE_HEAP is not None:
        assert native_growth >= NATIVE_SLACK
