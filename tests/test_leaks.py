"""Every public operation, repeated many times, gives back every reference, object and byte it
takes.

Each case builds its objects once and returns an operation plus the objects it touches. The
operation runs for a warm-up and then for windows of ROUNDS rounds each, with garbage collected
at the end of each. The figures read there come in two kinds. Exact counts: the reference
count of every touched object, the interpreter's total reference count (debug builds only),
the number of objects the collector tracks and the number of blocks the Python allocator has
handed out. Bytes: glibc's native heap, which also sees what the C++ code allocates, and the
memory traced by tracemalloc (in windows of their own, as tracemalloc allocates on the native
heap while it traces).

A leak grows a figure in every window by the same amount. The allocator and the interpreter's
caches settling (free lists, arenas, a table resized once, garbage that one collection leaves
to the next, asyncio's structures filling ever more slowly) grow it in some windows, by less
and less. So a figure counts as leaking only when it grows in every window by at least a
bound per round: one item in eight for a count, and for memory 8 bytes, half of one leaked
16-byte block a round. Two windows are measured; while a figure has grown by its bound in each
window so far, another follows, up to MAX_WINDOWS.
"""

import asyncio
import collections
import ctypes
import ctypes.util
import functools
import gc
import inspect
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

WARMUP = 200
# The windows under tracemalloc follow the others: their warm-up only lets tracemalloc's first
# traces settle.
TRACED_WARMUP = 50
ROUNDS = 1000
MAX_WINDOWS = 6
COUNT_BOUND = ROUNDS // 8
BYTE_BOUND = 8 * ROUNDS


class _MallInfo2(ctypes.Structure):
    _names = "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost"
    _fields_ = [(name, ctypes.c_size_t) for name in _names.split()]


LIBC = ctypes.CDLL(ctypes.util.find_library("c") or None)
LIBC.malloc.restype = ctypes.c_void_p
LIBC.malloc.argtypes = [ctypes.c_size_t]
LIBC.free.restype = None
LIBC.free.argtypes = [ctypes.c_void_p]


def _native_heap_probe():
    """Bytes in use on the C heap, or None where glibc's mallinfo2 is not there or does not see
    malloc (a sanitizer's allocator replaces glibc's)."""
    try:
        mallinfo2 = LIBC.mallinfo2
    except AttributeError:
        return None
    mallinfo2.restype = _MallInfo2
    mallinfo2.argtypes = []

    def probe():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    before = probe()
    block = LIBC.malloc(4096)
    seen = probe() - before
    LIBC.free(block)
    return probe if seen >= 4096 else None


NATIVE_HEAP = _native_heap_probe()
# Zero where the Python allocator is plain malloc (PYTHONMALLOC=malloc): nothing to count.
COUNTS_BLOCKS = getattr(sys, "getallocatedblocks", lambda: 0)() > 0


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


def _describe(obj):
    return repr(obj)[:60]


def _collect():
    gc.collect()
    if FREE_THREADED:
        # Some of what a collection finds there is freed only by the next one.
        gc.collect()


def _figures(tracked):
    """(name, bound per window, reader) of each figure read with tracemalloc off, exact counts
    first."""
    figures = [
        (f"references to {_describe(obj)}", COUNT_BOUND, lambda obj=obj: sys.getrefcount(obj))
        for obj in tracked
    ]
    if hasattr(sys, "gettotalrefcount"):
        figures.append(("total reference count", COUNT_BOUND, sys.gettotalrefcount))
    figures.append(("objects tracked by gc", COUNT_BOUND, lambda: len(gc.get_objects())))
    if COUNTS_BLOCKS:
        figures.append(("allocated blocks", COUNT_BOUND, sys.getallocatedblocks))
    if NATIVE_HEAP is not None:
        figures.append(("native heap bytes", BYTE_BOUND, NATIVE_HEAP))
    return figures


def _windows(step, readers, bounds, warmup):
    """Runs `warmup` rounds, then windows of ROUNDS while some reader has grown by its bound
    in each window so far (two at least, MAX_WINDOWS at most); returns each reader's growth in
    each window."""
    step(warmup)
    _collect()
    last = [read() for read in readers]
    grown = [[] for _ in readers]
    while len(grown[0]) < MAX_WINDOWS:
        step(ROUNDS)
        _collect()
        now = [read() for read in readers]
        for growths, before, after in zip(grown, last, now):
            growths.append(after - before)
        last = now
        if len(grown[0]) >= 2 and not any(
            min(growths) >= bound for growths, bound in zip(grown, bounds)
        ):
            break
    return grown


def measure(step, tracked):
    """Runs `step(k)` (k rounds of an operation) for a warm-up and its windows, then for more
    under tracemalloc; returns {figure: (growth in each window, bound)}."""
    figures = _figures(tracked)
    bounds = [bound for _, bound, _ in figures]
    grown = _windows(step, [read for _, _, read in figures], bounds, WARMUP)
    tracemalloc.start()
    try:
        (traced,) = _windows(
            step, [lambda: tracemalloc.get_traced_memory()[0]], [BYTE_BOUND], TRACED_WARMUP
        )
    finally:
        tracemalloc.stop()
    growth = {name: (g, bound) for (name, bound, _), g in zip(figures, grown)}
    growth["traced bytes"] = (traced, BYTE_BOUND)
    return growth


def leaking(growth):
    """The figures that grew in every window by at least their bound."""
    return {name: g for name, g in growth.items() if min(g[0]) >= g[1]}


def _diagnose(step):
    """What two more windows leave behind: the object types whose count grew most, then
    (apart, as a snapshot's traces are objects too) the source lines whose traced memory grew
    most."""
    _collect()
    before = collections.Counter(map(type, gc.get_objects()))
    step(ROUNDS)
    _collect()
    types = collections.Counter(map(type, gc.get_objects()))
    types.subtract(before)
    del before
    tracemalloc.start()
    try:
        before = tracemalloc.take_snapshot()
        step(ROUNDS)
        _collect()
        lines = tracemalloc.take_snapshot().compare_to(before, "lineno")
    finally:
        tracemalloc.stop()
    return [
        f"  {kind.__qualname__} objects: {n:+d}"
        for kind, n in types.most_common(5)
        if n >= COUNT_BOUND
    ] + [f"  {stat}" for stat in lines[:5] if stat.size_diff >= BYTE_BOUND]


def assert_no_leak(op, tracked):
    """Runs `op` many times (a coroutine function runs on one event loop) and asserts that no
    figure leaks."""
    loop = None
    if inspect.iscoroutinefunction(op):
        loop = asyncio.new_event_loop()

        async def repeat(k):
            for _ in range(k):
                await op()

        def step(k):
            loop.run_until_complete(repeat(k))

    else:

        def step(k):
            for _ in range(k):
                op()

    try:
        leaks = leaking(measure(step, tracked))
        if not leaks:
            return
        report = [
            f"{name}: {', '.join(f'{g:+d}' for g in growths)} in windows of {ROUNDS} rounds "
            f"(bound {bound})"
            for name, (growths, bound) in leaks.items()
        ]
        found = _diagnose(step)
        if found:
            report += ["in two more windows:", *found]
    finally:
        if loop is not None:
            loop.close()
    raise AssertionError("\n".join(report))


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
    name = _fresh_text('a signal name with "quotes" and \u0301 and \u00e9')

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
    sig = Signal(_fresh_text('repr "name"\t\\ \u0301 \U0001f600 \x00'))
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


class Kept:
    """Holds on to what a deliberate leak takes, in room made beforehand, so that holding it
    allocates nothing; gives it all back at the end, so the leak outlives no test."""

    def __init__(self, room):
        self.objects = [None] * room
        self.blocks = (ctypes.c_void_p * room)()
        self.count = 0
        self.free = None

    def object(self, obj):
        self.objects[self.count] = obj
        self.count += 1

    def block(self, address, free):
        self.blocks[self.count] = address
        self.free = free
        self.count += 1

    def release(self):
        self.objects[:] = [None] * len(self.objects)
        for address in self.blocks[: self.count]:
            if address and self.free is not None:
                self.free(address)


@pytest.fixture
def kept():
    # Room for every round assert_no_leak runs, diagnosis included.
    keeper = Kept(WARMUP + TRACED_WARMUP + (2 * MAX_WINDOWS + 2) * ROUNDS)
    yield keeper
    keeper.release()


@functools.cache
def _python_allocator():
    api = ctypes.pythonapi
    api.PyMem_Malloc.restype = ctypes.c_void_p
    api.PyMem_Malloc.argtypes = [ctypes.c_size_t]
    api.PyMem_Free.restype = None
    api.PyMem_Free.argtypes = [ctypes.c_void_p]
    return api.PyMem_Malloc, api.PyMem_Free


def _leak_python_buffer(kept):
    malloc, free = _python_allocator()
    kept.block(malloc(16), free)


LEAKED = object()

# Each deliberate leak, one a round, and the figures that must report it.
DELIBERATE_LEAKS = {
    "reference": (lambda kept: kept.object(LEAKED), [f"references to {_describe(LEAKED)}"]),
    "object": (
        lambda kept: kept.object(object()),
        ["traced bytes"] + ["allocated blocks"] * COUNTS_BLOCKS,
    ),
    "tracked object": (lambda kept: kept.object([]), ["objects tracked by gc"]),
    "16-byte Python buffer": (
        _leak_python_buffer,
        ["traced bytes"] + ["allocated blocks"] * COUNTS_BLOCKS,
    ),
    "16-byte native buffer": (
        lambda kept: kept.block(LIBC.malloc(16), LIBC.free),
        ["native heap bytes"],
    ),
}


@pytest.mark.parametrize("kind", DELIBERATE_LEAKS)
def test_deliberate_leak_is_reported(kind, kept):
    leak, figures = DELIBERATE_LEAKS[kind]
    if "native heap bytes" in figures and NATIVE_HEAP is None:
        pytest.skip("glibc's mallinfo2 does not see malloc here")
    with pytest.raises(AssertionError) as failure:
        assert_no_leak(lambda: leak(kept), [LEAKED])
    for figure in figures:
        assert f"\n{figure}: " in f"\n{failure.value}"
    if kind == "reference":
        grown = ", ".join([f"{ROUNDS:+d}"] * MAX_WINDOWS)
        assert f": {grown} in windows" in str(failure.value)


@pytest.mark.parametrize(
    "fill, grows",
    [
        # Still filling in the first half of window A.
        (lambda window, offset: window == 0 and offset < ROUNDS // 2, (ROUNDS // 2, 0)),
        # Filled all at once in window B.
        (lambda window, offset: ROUNDS if (window, offset) == (1, 10) else 0, (0, ROUNDS)),
        # Filling at a third of the rate each window: A and B exceed the bound, C does not.
        (
            lambda window, offset: window < 3 and offset % 3**window == 0,
            (ROUNDS, ROUNDS // 3 + 1, ROUNDS // 9 + 1),
        ),
    ],
    ids=["filling in window A", "filled at once in window B", "filling ever more slowly"],
)
def test_settling_is_not_a_leak(fill, grows):
    """A cache that fills (`fill` tells how many tracked objects each round keeps) and then
    stays full grows some windows only, by less and less."""
    kept = []
    rounds = 0

    def step(k):
        nonlocal rounds
        for _ in range(k):
            if rounds >= WARMUP:
                window, offset = divmod(rounds - WARMUP, ROUNDS)
                kept.extend([] for _ in range(fill(window, offset)))
            rounds += 1

    growth = measure(step, [])
    growths, bound = growth["objects tracked by gc"]
    # The fill shows, give or take the readings kept between windows, and exceeds the bound;
    # windows beyond those listed (another figure may still be settling) grow by nothing.
    assert len(growths) >= len(grows)
    expected = grows + (0,) * (len(growths) - len(grows))
    assert all(abs(g - e) <= 10 for g, e in zip(growths, expected)), growths
    assert max(growths) >= bound
    assert leaking(growth) == {}
