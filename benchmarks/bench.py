"""Benchmarks of tallowmere against two native floors, a pure-Python signal and three peers.

Run through benchmarks/run.sh, which installs everything this needs. Every workload runs all
of its implementations in one process, interleaved within each repeat (the order rotates
from repeat to repeat); each sample times a loop of k calls with time.perf_counter_ns, with
k calibrated to about --sample-ms per sample and the garbage collector off (on PyPy on, see
PAUSES_COLLECTOR). Times are medians over the repeats, in nanoseconds per call; a ratio
between two implementations is the median over the repeats of the ratio within each repeat
(see Results). Memory is
measured separately, in a fresh interpreter (see run_memory).

Implementations:
  floor        bench_floor.Floor: a list of callables, each called with PyObject_Call.
  floor-vc     the same list, emit_vector: each called with PyObject_Vectorcall, the keywords
               unpacked once per emission (emit only).
  floor-loop   PyPy only: bench_floor.Crossing, whose emit takes the recursion check and makes
               one call into Python, of a loop over a tuple of the listeners (OneCrossing
               below): the least a native signal pays there for calling its listeners from
               JIT-compiled code. emit(1) only.
  python       PySignal below: a tuple of callables and a list comprehension.
  blinker      blinker.Signal, strong receivers (weak=False, like the others); in the weak
               workloads also weak ones, its default.
  psygnal      psygnal.SignalInstance.emit (its thread-safe emit, like tallowmere's).
  psygnal-fast psygnal.SignalInstance.emit_fast (no locking, no checks), emit only.
  pyee         pyee.EventEmitter, one event name, emit(event, *args, **kwargs).
  tallowmere   tallowmere.Signal.

Instruction counts (--instructions, and in a full run where valgrind is installed) run the
tallowmere and floor cells again in a child process under callgrind, counting only the
instructions inside bench_floor.measure(timer, k), for two values of k: the difference over
the difference in calls is the cost of one call without start-up, warm-up or loop set-up.
Those counts do not move between runs on a loaded machine, so the goals' verdicts are taken
from them where they exist; the times are printed beside them.

Free-threaded builds also run the threads case: T threads emitting on one shared signal
against the same threads each emitting on a signal of its own with the same listener
objects, and each against one thread, for the floor and for tallowmere.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import ctypes
import datetime
import gc
import importlib.metadata
import json
import os
import platform
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
import types
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

from bench_floor import Crossing, Floor, measure

import tallowmere

ROOT = Path(__file__).resolve().parent.parent

EMIT_NS = [0, 1, 4, 10, 16, 64, 256]
PER_LISTENER_NS = [16, 64, 256]
WEAK_NS = [0, 16]
PAIR_NS = [0, 1_000, 100_000]
FRONT_N = 100_000
ENTRY_BYTES = 32  # sizeof(CallbackEntry) in src/callback/callback_entry.h
THREAD_LISTENERS = 4
PEERS = ("blinker", "psygnal", "pyee", "matplotlib")
ASYNC_NS = [1, 16]
MEMORY_NS = [0, 1, 4, 5, 8, 9, 16, 17, 32, 33, 64]
UNROLL = 10  # calls per loop iteration in the timing loops


# --- The pure-Python reference -------------------------------------------------------------


class PySignal:
    """The obvious Python signal: an immutable tuple of listeners, replaced on every change,
    so that emit iterates without copying and listeners may connect and disconnect while it
    runs."""

    __slots__ = ("_listeners",)

    def __init__(self) -> None:
        self._listeners: tuple = ()

    def connect(self, f):
        self._listeners = self._listeners + (f,)
        return f

    def disconnect(self, f) -> None:
        listeners = self._listeners
        i = listeners.index(f)
        self._listeners = listeners[:i] + listeners[i + 1 :]

    def connect_once(self, f):
        def once(*args, **kwargs):
            self.disconnect(once)
            return f(*args, **kwargs)

        return self.connect(once)

    def emit(self, *args, **kwargs):
        return [f(*args, **kwargs) for f in self._listeners]


# --- Listeners -----------------------------------------------------------------------------


def _positional(x):
    pass


class _Owner:
    """Owner of the bound-method listeners."""

    def method(self, x):
        pass


def _variadic(*a, **k):
    pass


async def _coroutine(x):
    return x


def clones(template: Callable, n: int) -> list[Callable]:
    """n distinct function objects sharing the template's code (blinker keys receivers by
    identity, so one function connected twice would count once)."""
    return [
        types.FunctionType(template.__code__, template.__globals__, f"{template.__name__}_{i}")
        for i in range(n)
    ]


# --- Adapters ------------------------------------------------------------------------------
#
# Each adapter makes a signal and gives the names that a timed statement uses: `e` the bound
# emit, `c`/`d` connect and disconnect, `o` a one-shot connect. Statements are the calls a
# user of that library would write, so argument-passing conventions are part of the cost.


@dataclass
class Adapter:
    name: str
    make: Callable[[], Any]
    connect: Callable[[Any, Callable], Any]  # returns the handle for disconnect
    disconnect: Callable[[Any, Any], None]
    emit_names: Callable[[Any], dict]
    emit_kw: bool = True  # takes emit(1, x=2)
    connect_weak: Callable[[Any, Callable], Any] | None = None  # a weak listener, where it has one
    emit_pre: str = ""  # arguments in front of the emitted ones, e.g. pyee's event name
    fill: Callable[[Any, list], None] | None = None  # connects many listeners at once
    pair: tuple[str, Callable[[Any], dict]] | None = None  # connect+disconnect statement
    once: tuple[str, Callable[[Any], dict]] | None = None  # one-shot connect + emit statement
    memory: bool = True
    big: bool = True  # takes part in the pair at the largest listener count
    note: str = ""


def _floor() -> Adapter:
    return Adapter(
        name="floor",
        make=Floor,
        connect=lambda s, f: (s.connect(f), f)[1],
        disconnect=lambda s, h: s.disconnect(h),
        emit_names=lambda s: {"e": s.emit},
        pair=("c(f); d(f)", lambda s: {"c": s.connect, "d": s.disconnect}),
        # No one-shot listener in the floor: the reference cycle is connect, emit, disconnect.
        once=("c(f); e(1); d(f)", lambda s: {"c": s.connect, "d": s.disconnect, "e": s.emit}),
        note="list of callables called with PyObject_Call (benchmarks/floor/floor.c)",
    )


def _floor_vc() -> Adapter:
    return Adapter(
        name="floor-vc",
        make=Floor,
        connect=lambda s, f: (s.connect(f), f)[1],
        disconnect=lambda s, h: s.disconnect(h),
        emit_names=lambda s: {"e": s.emit_vector},
        memory=False,
        note="the floor's list, each listener called with PyObject_Vectorcall (emit_vector)",
    )


class OneCrossing:
    """A Crossing and the loop it calls: a function closed over a tuple of the listeners, made
    again on every change, and hidden from tracebacks as an embedded loop would be."""

    def __init__(self):
        self.native = Crossing()
        self.listeners: tuple = ()
        self._bind()

    def _bind(self):
        from __pypy__ import hidden_applevel

        listeners = self.listeners

        def loop(args):
            results = []
            for listener in listeners:
                results.append(listener(*args))
            return results

        self.native.set_loop(hidden_applevel(loop))

    def connect(self, f):
        self.listeners += (f,)
        self._bind()

    def disconnect(self, f):
        rest = list(self.listeners)
        rest.remove(f)
        self.listeners = tuple(rest)
        self._bind()


def _floor_loop() -> Adapter:
    return Adapter(
        name="floor-loop",
        make=OneCrossing,
        connect=lambda s, f: (s.connect(f), f)[1],
        disconnect=lambda s, h: s.disconnect(h),
        emit_names=lambda s: {"e": s.native.emit},
        emit_kw=False,
        memory=False,
        note="PyPy: a C method taking the recursion check and calling one Python loop",
    )


def _pyee() -> Adapter:
    import pyee

    # pyee's emit(event, *args, **kwargs) calls f(*args, **kwargs) and returns whether any
    # listener was called; once() wraps the listener in one that removes itself first.
    return Adapter(
        name="pyee",
        make=pyee.EventEmitter,
        connect=lambda s, f: (s.on("e", f), f)[1],
        disconnect=lambda s, h: s.remove_listener("e", h),
        emit_names=lambda s: {"e": s.emit, "E": "e"},
        emit_pre="E, ",
        pair=("c(E, f); d(E, f)", lambda s: {"c": s.on, "d": s.remove_listener, "E": "e"}),
        once=("o(E, f); e(E, 1)", lambda s: {"o": s.once, "e": s.emit, "E": "e"}),
        note=f"pyee {importlib.metadata.version('pyee')}, EventEmitter.emit(event, *args, **kw)",
    )


def _python() -> Adapter:
    return Adapter(
        name="python",
        make=PySignal,
        connect=lambda s, f: s.connect(f),
        fill=lambda s, fs: setattr(s, "_listeners", s._listeners + tuple(fs)),
        disconnect=lambda s, h: s.disconnect(h),
        emit_names=lambda s: {"e": s.emit},
        pair=("d(c(f))", lambda s: {"c": s.connect, "d": s.disconnect}),
        once=("o(f); e(1)", lambda s: {"o": s.connect_once, "e": s.emit}),
        note="tuple of callables, list comprehension (PySignal in bench.py)",
    )


def _blinker() -> Adapter:
    # blinker calls receiver(sender, **kwargs), and its sender is the one positional argument
    # of send(): send(1) calls f(1), send(1, x=2) calls f(1, x=2). Receivers are connected
    # for any sender and held strongly, as the other implementations hold them. send()
    # returns (receiver, result) pairs where the others return results.
    import blinker

    any_sender = blinker.ANY
    return Adapter(
        name="blinker",
        make=blinker.Signal,
        connect=lambda s, f: (s.connect(f, any_sender, False), f)[1],
        connect_weak=lambda s, f: (s.connect(f, any_sender, True), f)[1],
        disconnect=lambda s, h: s.disconnect(h),
        emit_names=lambda s: {"e": s.send},
        pair=(
            "c(f, A, False); d(f)",
            lambda s: {"c": s.connect, "d": s.disconnect, "A": any_sender},
        ),
        note=f"blinker {importlib.metadata.version('blinker')}, send(sender, **kw), weak=False",
    )


def _psygnal(fast: bool) -> Adapter:
    # psygnal's emit takes positional arguments only, so it sits out the keyword workload,
    # and returns None where the others return the listeners' results. It has no one-shot
    # connection.
    import psygnal

    def names(s):
        return {"e": s.emit_fast if fast else s.emit}

    return Adapter(
        name="psygnal-fast" if fast else "psygnal",
        make=lambda: psygnal.SignalInstance((object,)),
        connect=lambda s, f: s.connect(f),
        disconnect=lambda s, h: s.disconnect(h),
        emit_names=names,
        emit_kw=False,
        pair=None if fast else ("c(f); d(f)", lambda s: {"c": s.connect, "d": s.disconnect}),
        memory=not fast,
        big=False,  # about 130 ms a pair at 100,000 listeners: it would take most of the run
        note=(
            f"psygnal {importlib.metadata.version('psygnal')}"
            f" ({'compiled' if psygnal._compiled else 'pure Python'}),"
            f" {'emit_fast' if fast else 'emit'}"
        ),
    )


def _tallowmere() -> Adapter:
    return Adapter(
        name="tallowmere",
        make=tallowmere.Signal,
        connect=lambda s, f: s.connect(f),
        connect_weak=lambda s, f: s.connect(f, weak=True),
        disconnect=lambda s, h: s.disconnect(h),
        emit_names=lambda s: {"e": s.emit},
        pair=("d(c(f))", lambda s: {"c": s.connect, "d": s.disconnect}),
        once=("o(f); e(1)", lambda s: {"o": s.connect_once, "e": s.emit}),
        note=f"tallowmere {importlib.metadata.version('tallowmere')}",
    )


def adapters(names: tuple[str, ...] | None = None) -> list[Adapter]:
    """All the implementations, or those named (the peers are imported only when named)."""
    makers = {
        "floor": _floor,
        "floor-vc": _floor_vc,
        "floor-loop": _floor_loop,
        "python": _python,
        "blinker": _blinker,
        "psygnal": lambda: _psygnal(False),
        "psygnal-fast": lambda: _psygnal(True),
        "pyee": _pyee,
        "tallowmere": _tallowmere,
    }
    if not ON_PYPY:
        del makers["floor-loop"]
    return [make() for name, make in makers.items() if names is None or name in names]


def check_adapters(impls: list[Adapter]) -> None:
    """Each adapter calls every listener once per emit with the arguments given."""
    for impl in impls:
        seen: list = []
        sig = impl.make()
        for i in range(3):
            impl.connect(sig, lambda *a, _i=i, **k: seen.append((_i, a, k)))  # noqa: B023
        names = impl.emit_names(sig)
        pre = (names["E"],) if impl.emit_pre else ()
        names["e"](*pre, 1)
        assert sorted(seen) == [(i, (1,), {}) for i in range(3)], (impl.name, seen)
        if impl.emit_kw:
            seen.clear()
            names["e"](*pre, 1, x=2)
            assert sorted(seen) == [(i, (1,), {"x": 2}) for i in range(3)], (impl.name, seen)


# --- Timing --------------------------------------------------------------------------------

ON_PYPY = sys.implementation.name == "pypy"

_timer_cache: dict[tuple, Callable] = {}


def make_timer(stmt: str, names: tuple[str, ...], unroll: int) -> Callable:
    """def timer(k, <names>) -> ns for k iterations of `stmt` repeated `unroll` times.

    On PyPy every cell gets a timer of its own: one shared by all cells would be one call site
    that calls every implementation's emit, which its JIT compiles into guards and bridges for
    each of them (compiling new ones for many repeats), where a program's call site calls one."""
    key = (stmt, names, unroll, len(_timer_cache)) if ON_PYPY else (stmt, names, unroll)
    if key not in _timer_cache:
        body = "".join(f"        {stmt}\n" for _ in range(unroll))
        src = (
            f"def timer(_k, {', '.join(names)}):\n"
            f"    _r = range(_k)\n"
            f"    _t0 = _pc()\n"
            f"    for _ in _r:\n{body}"
            f"    return _pc() - _t0\n"
        )
        ns: dict = {"_pc": time.perf_counter_ns}
        exec(compile(src, f"<timer {stmt}>", "exec"), ns)
        _timer_cache[key] = ns["timer"]
    return _timer_cache[key]


def make_async_timer(stmt: str, names: tuple[str, ...]) -> Callable:
    src = (
        f"async def timer(_k, {', '.join(names)}):\n"
        f"    _r = range(_k)\n"
        f"    _t0 = _pc()\n"
        f"    for _ in _r:\n"
        f"        {stmt}\n"
        f"    return _pc() - _t0\n"
    )
    ns: dict = {"_pc": time.perf_counter_ns}
    exec(compile(src, f"<async timer {stmt}>", "exec"), ns)
    return ns["timer"]


# PyPy frees the objects that native code handed to Python (every list an emit returns) only in
# a major collection, which gc.disable() stops there: while it is off they pile up and each
# minor collection walks them all, so that an empty emit timed with the collector off takes
# 3-10 times as long as with it on, the more the longer the sample. On PyPy the samples run
# with the collector on (its collections are incremental), for every implementation alike.
PAUSES_COLLECTOR = not ON_PYPY


@contextlib.contextmanager
def collector_paused():
    if not PAUSES_COLLECTOR:
        yield
        return
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


@dataclass
class Cell:
    """One implementation in one workload: what to run and the samples it gave."""

    workload: str
    impl: str
    n: int
    run: Callable[[int], int]  # k -> elapsed ns
    calls_per_k: int
    k: int = 0
    samples: list[float] = field(default_factory=list)  # ns per call

    def sample(self) -> float:
        with collector_paused():
            elapsed = self.run(self.k)
        return elapsed / (self.k * self.calls_per_k)

    def calibrate(self, target_ns: float) -> None:
        k = 1
        while True:
            with collector_paused():
                elapsed = self.run(k)
            if elapsed >= target_ns / 8 or k >= 1 << 30:
                break
            k *= 4 if elapsed < target_ns / 64 else 2
        self.k = max(1, round(k * target_ns / max(elapsed, 1)))

    @property
    def median(self) -> float:
        return statistics.median(self.samples)

    def summary(self) -> dict:
        q = statistics.quantiles(self.samples, n=4) if len(self.samples) > 1 else [self.median] * 3
        return {
            "workload": self.workload,
            "impl": self.impl,
            "n": self.n,
            "k": self.k,
            "calls_per_sample": self.k * self.calls_per_k,
            "median_ns": self.median,
            "q1_ns": q[0],
            "q3_ns": q[2],
            "min_ns": min(self.samples),
            "max_ns": max(self.samples),
            "samples_ns": self.samples,
        }


def sync_cell(workload: str, impl: str, n: int, stmt: str, names: dict) -> Cell:
    keys = tuple(sorted(names))
    timer = make_timer(stmt, keys, UNROLL)
    values = [names[key] for key in keys]
    return Cell(workload, impl, n, lambda k: timer(k, *values), UNROLL)


def filled(impl: Adapter, template: Callable, n: int):
    sig = impl.make()
    fs = clones(template, n)
    if impl.fill is not None:
        impl.fill(sig, fs)
    else:
        for f in fs:
            impl.connect(sig, f)
    return sig


def _keep(sig, objs: list):
    """Keeps the listeners' owners alive as long as the timed cell (weak entries die else)."""
    _KEEP.append((sig, objs))
    return sig


_KEEP: list = []


def build_cells(
    impls: list[Adapter], loop: asyncio.AbstractEventLoop | None, instructions: bool = False
) -> dict[str, list[Cell]]:
    """The workloads: name -> cells, one per implementation and listener count. For the
    instruction counts (instructions=True) only what they compare: no async, and the floor's
    pair only on the empty list (its disconnect scans, which no goal compares)."""
    workloads: dict[str, list[Cell]] = {}
    by_name = {impl.name: impl for impl in impls}
    made: dict = {}

    def full(impl: Adapter, n: int):
        """A signal of n listeners def f(x), one per implementation and n: the pair and the
        front pair leave it as they found it, so they share it."""
        if (impl.name, n) not in made:
            made[impl.name, n] = filled(impl, _positional, n)
        return made[impl.name, n]

    def emit_cell(wl, impl, n, args, sig):
        names = impl.emit_names(sig)
        return sync_cell(wl, impl.name, n, f"e({impl.emit_pre}{args})", names)

    for n in EMIT_NS:
        workloads[f"emit_pos/{n}"] = [
            emit_cell("emit_pos", impl, n, "1", filled(impl, _positional, n)) for impl in impls
        ]
    for n in EMIT_NS:
        workloads[f"emit_kw/{n}"] = [
            emit_cell("emit_kw", impl, n, "1, x=2", filled(impl, _variadic, n))
            for impl in impls
            if impl.emit_kw
        ]

    # Weak against strong listeners, per emission per listener: functions and bound methods;
    # blinker's receivers both ways too (weak is its default).
    tm = by_name.get("tallowmere")
    for n in WEAK_NS:
        for kind in ("func", "method"):
            for weak in (False, True):
                cells = []
                for impl in impls:
                    if impl.name not in ("floor", "tallowmere", "blinker") or (
                        weak and impl.connect_weak is None
                    ):
                        continue
                    if kind == "func":
                        objs = clones(_positional, n)
                        fs = objs
                    else:
                        objs = [_Owner() for _ in range(n)]
                        fs = [o.method for o in objs]
                    sig = impl.make()
                    for f in fs:
                        (impl.connect_weak if weak else impl.connect)(sig, f)
                    _keep(sig, objs)
                    wl = f"{kind}_{'weak' if weak else 'strong'}"
                    cells.append(emit_cell(wl, impl, n, "1", sig))
                workloads[f"{kind}_{'weak' if weak else 'strong'}/{n}"] = cells

    for n in PAIR_NS:
        cells = []
        for impl in impls:
            if impl.pair is None or (n == PAIR_NS[-1] and not impl.big):
                continue
            if not (instructions and n and impl.name != "tallowmere"):
                stmt, names = impl.pair
                sig = full(impl, n)
                fresh = clones(_positional, 1)[0]  # not among the connected ones
                cells.append(sync_cell("pair", impl.name, n, stmt, {**names(sig), "f": fresh}))
        workloads[f"pair/{n}"] = cells

    # A pair at the front of a full list moves every entry twice; the reference moves the
    # entries' bytes twice with memmove.
    if tm is not None:
        for n in (0, FRONT_N):
            sig = full(tm, n)
            fresh = clones(_positional, 1)[0]
            cells = [
                sync_cell(
                    "front",
                    "tallowmere",
                    n,
                    "d(c(f, False, 1))",
                    {"c": sig.connect, "d": sig.disconnect, "f": fresh},
                )
            ]
            if n:
                size = n * ENTRY_BYTES
                src, dst = ctypes.create_string_buffer(size), ctypes.create_string_buffer(size)
                cells.append(
                    sync_cell(
                        "front",
                        "memmove",
                        n,
                        "m(a, b, z); m(a, b, z)",
                        {"m": ctypes.memmove, "a": dst, "b": src, "z": size},
                    )
                )
            workloads[f"front/{n}"] = cells

    cells = []
    for impl in impls:
        if impl.once is not None:
            stmt, names = impl.once
            sig = impl.make()
            cells.append(sync_cell("once", impl.name, 0, stmt, {**names(sig), "f": _positional}))
    workloads["once/0"] = cells
    if tm is not None:
        # The cycle that connect_once + its emission replaces: connect, emit, disconnect.
        sig = tm.make()
        workloads["cycle/0"] = [
            sync_cell(
                "cycle",
                "tallowmere",
                0,
                "h = c(f); e(1); d(h)",
                {"c": sig.connect, "e": sig.emit, "d": sig.disconnect, "f": _positional},
            )
        ]

    if instructions or loop is None:
        return workloads
    for n in ASYNC_NS:
        listeners = clones(_coroutine, n)
        sig = tallowmere.Signal()
        for f in listeners:
            sig.connect(f)
        gather_timer = make_async_timer("await g(*[f(1) for f in fs])", ("fs", "g"))
        emit_timer = make_async_timer("await ea(1)", ("ea",))

        def run_gather(k, t=gather_timer, fs=listeners):
            return loop.run_until_complete(t(k, fs, asyncio.gather))

        def run_emit(k, t=emit_timer, ea=sig.emit_async):
            return loop.run_until_complete(t(k, ea))

        workloads[f"async/{n}"] = [
            Cell("async", "gather", n, run_gather, 1),
            Cell("async", "tallowmere", n, run_emit, 1),
        ]
    return workloads


# On PyPy a cell runs for this long before it is calibrated: until its JIT has compiled the
# loop and the calls, a run takes several times as long as it will, and a calibration then
# would make samples a fraction of the time asked for.
JIT_WARMUP_NS = 300e6 if ON_PYPY else 0


def warm_up(cell: Cell) -> None:
    spent, k = 0, 1
    while spent < JIT_WARMUP_NS:
        spent += cell.run(k)
        k *= 2


def run_timings(workloads: dict[str, list[Cell]], repeats: int, sample_ns: float, log) -> None:
    for name, cells in workloads.items():
        for cell in cells:
            warm_up(cell)
            cell.calibrate(sample_ns)
        log(f"calibrated {name}: " + ", ".join(f"{c.impl} k={c.k}" for c in cells))
    for r in range(repeats):
        t0 = time.perf_counter()
        # One collection a repeat, not one a sample: with the large signals a free-threaded
        # build's collection takes tens of milliseconds even after gc.freeze(). The samples
        # run with the collector off either way.
        gc.collect()
        for cells in workloads.values():
            shift = r % len(cells)
            for cell in cells[shift:] + cells[:shift]:
                cell.samples.append(cell.sample())
        log(f"repeat {r + 1}/{repeats} done in {time.perf_counter() - t0:.1f} s")


# --- Instruction counts --------------------------------------------------------------------

INSTR_IMPLS = ("floor", "floor-vc", "tallowmere")
INSTR_K = (4, 24)  # loop iterations (each UNROLL calls) of the two counted runs
# Before them two warm-up runs: the interpreter specialises the loop and the calls in them.
INSTR_RUNS = (INSTR_K[1], INSTR_K[0], *INSTR_K)
# A cell whose first loop iteration takes longer than this under callgrind is counted with
# these runs instead (a signal of 100,000 listeners), where warm-up is lost in the cost.
INSTR_SLOW_S = 0.2
INSTR_SLOW_RUNS = (1, 3)


def run_instructions_worker(out: Path) -> None:
    """Under callgrind: for every cell, one first run of one loop iteration and then the runs
    of INSTR_RUNS (or INSTR_SLOW_RUNS), each inside bench_floor.measure, which callgrind dumps
    on leaving. The cells and their runs are written to `out` in order; the last two runs of a
    cell are the counted ones."""
    impls = adapters(INSTR_IMPLS)
    workloads = build_cells(impls, None, instructions=True)
    gc.collect()
    getattr(gc, "freeze", lambda: None)()
    order = []
    for key, cells in workloads.items():
        for cell in cells:
            gc.collect()
            gc.disable()
            try:
                t0 = time.perf_counter()
                measure(cell.run, 1)
                slow = time.perf_counter() - t0 > INSTR_SLOW_S
                runs = INSTR_SLOW_RUNS if slow else INSTR_RUNS
                for k in runs:
                    measure(cell.run, k)
            finally:
                gc.enable()
            order.append([key, cell.impl, cell.calls_per_k, [1, *runs]])
    out.write_text(json.dumps(order))


def _dump_total(path: Path) -> int:
    for line in path.read_text().splitlines():
        if line.startswith(("totals:", "summary:")):
            return int(line.split()[1])
    raise RuntimeError(f"no totals in {path}")


def run_instructions(log) -> dict | None:
    """Instructions per call of each counted cell, {"key|impl": Ir}, or None without valgrind."""
    import shutil

    valgrind = shutil.which("valgrind")
    if valgrind is None:
        log("valgrind not found: no instruction counts")
        return None
    with tempfile.TemporaryDirectory(prefix="bench-cg-") as tmp:
        out = Path(tmp) / "order.json"
        cmd = [
            valgrind,
            "--tool=callgrind",
            "--collect-atstart=no",
            "--toggle-collect=bench_floor_measure",
            "--dump-after=bench_floor_measure",
            "--dump-line=no",
            "--compress-strings=no",
            f"--callgrind-out-file={tmp}/cg.out",
            sys.executable,
            __file__,
            "--instructions-worker",
            str(out),
        ]
        started = time.perf_counter()
        env = dict(os.environ, PYTHONHASHSEED="0")
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            log(f"callgrind run failed ({proc.returncode}):\n{proc.stderr[-3000:]}")
            return None
        log(f"callgrind run took {time.perf_counter() - started:.0f} s")
        dumps = sorted(
            (p for p in Path(tmp).glob("cg.out.*") if p.suffix[1:].isdigit()),
            key=lambda p: int(p.suffix[1:]),
        )
        cells = json.loads(out.read_text())
        expected = sum(len(runs) for *_, runs in cells)
        if len(dumps) != expected:
            log(f"callgrind wrote {len(dumps)} dumps where {expected} were due; no counts")
            return None
        counts = {}
        i = 0
        for key, impl, per_k, runs in cells:
            i += len(runs)
            a, b = _dump_total(dumps[i - 2]), _dump_total(dumps[i - 1])
            counts[f"{key}|{impl}"] = (b - a) / ((runs[-1] - runs[-2]) * per_k)
    return counts


def instr_results(counts: dict) -> InstrResults:
    return InstrResults({tuple(k.split("|")): v for k, v in counts.items()})


# --- Threads (free-threaded builds) -----------------------------------------------------------


def free_threaded() -> bool:
    return (
        bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
        and not getattr(sys, "_is_gil_enabled", lambda: True)()
    )


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def thread_count() -> int:
    return max(1, min(8, usable_cores()))


def run_threads(repeats: int, sample_ns: float, log) -> dict:
    """Throughput (emissions per second, all threads together) of t threads calling emit(1)
    on THREAD_LISTENERS listeners def f(x): on one shared signal, or each on a signal of its
    own holding the same listener objects; for t = 1 and t = thread_count()."""
    t_n = thread_count()
    listeners = clones(_positional, THREAD_LISTENERS)
    makers = {"floor": Floor, "tallowmere": tallowmere.Signal}
    timer = make_timer("e(1)", ("e",), UNROLL)

    def make(impl):
        sig = makers[impl]()
        for f in listeners:
            sig.connect(f)
        return sig

    def throughput(impl: str, mode: str, t: int, k: int) -> float:
        shared = make(impl)
        emits = [(shared if mode == "shared" else make(impl)).emit for _ in range(t)]
        barrier = threading.Barrier(t + 1)
        done = [0] * t

        def work(i):
            barrier.wait()
            done[i] = timer(k, emits[i])

        threads = [threading.Thread(target=work, args=(i,)) for i in range(t)]
        for th in threads:
            th.start()
        barrier.wait()
        t0 = time.perf_counter_ns()
        for th in threads:
            th.join()
        elapsed = time.perf_counter_ns() - t0
        return t * k * UNROLL / elapsed * 1e9

    configs = [(impl, mode, t) for impl in makers for mode in ("shared", "own") for t in (1, t_n)]
    # One k for every configuration: about sample_ns for one thread of the floor.
    k = 1
    while True:
        t0 = time.perf_counter_ns()
        timer(k, make("floor").emit)
        if time.perf_counter_ns() - t0 >= sample_ns / 4:
            break
        k *= 2
    k = max(1, k * 4)
    samples: dict = {c: [] for c in configs}
    gc.collect()
    gc.disable()
    try:
        for r in range(repeats):
            shift = r % len(configs)
            for c in configs[shift:] + configs[:shift]:
                samples[c].append(throughput(*c, k))
    finally:
        gc.enable()
    log(f"threads: {repeats} repeats at 1 and {t_n} threads")

    def paired(a, b):
        return statistics.median(x / y for x, y in zip(samples[a], samples[b]))

    return {
        "threads": t_n,
        "cores_available": usable_cores(),
        "listeners": THREAD_LISTENERS,
        "calls_per_thread": k * UNROLL,
        "throughput_per_s": {
            f"{impl}/{mode}/{t}": statistics.median(samples[(impl, mode, t)])
            for impl, mode, t in configs
        },
        "samples_per_s": {f"{i}/{m}/{t}": samples[(i, m, t)] for i, m, t in configs},
        "shared_vs_own": {
            impl: paired((impl, "shared", t_n), (impl, "own", t_n)) for impl in makers
        },
        "scaling": {impl: paired((impl, "shared", t_n), (impl, "shared", 1)) for impl in makers},
        "scaling_own": {impl: paired((impl, "own", t_n), (impl, "own", 1)) for impl in makers},
    }


# --- Memory --------------------------------------------------------------------------------


class _MallInfo2(ctypes.Structure):
    _names = "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost"
    _fields_ = [(name, ctypes.c_size_t) for name in _names.split()]


def _malloc_in_use() -> Callable[[], int] | None:
    """Bytes that glibc's malloc has handed out, or None where mallinfo2 is missing."""
    try:
        fn = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    fn.restype = _MallInfo2

    def in_use() -> int:
        info = fn()
        return info.uordblks + info.hblkhd

    return in_use


def measure_memory(impl: Adapter, n: int, copies: int, traced: bool) -> float:
    """Bytes per signal holding n listeners, averaged over `copies` signals: traced by
    tracemalloc (traced=True), or handed out by malloc with tracemalloc off (traced=False)."""
    import tracemalloc

    listeners = clones(_positional, n)
    signals: list = [None] * copies
    in_use = None if traced else _malloc_in_use()
    gc.collect()
    gc.disable()
    try:
        if traced:
            tracemalloc.start()
            before = tracemalloc.get_traced_memory()[0]
        else:
            before = in_use()
        for i in range(copies):
            sig = impl.make()
            for f in listeners:
                impl.connect(sig, f)
            signals[i] = sig
        if traced:
            after = tracemalloc.get_traced_memory()[0]
            tracemalloc.stop()
        else:
            after = in_use()
    finally:
        gc.enable()
    del signals
    return (after - before) / copies


def run_memory(impls: list[Adapter], copies: int) -> dict:
    """tracemalloc sees what goes through Python's allocators. tallowmere's listener buffer
    beyond the inline four comes from malloc, which tracemalloc does not trace, so for it the
    bytes that malloc handed out are measured too (with tracemalloc off) and added. The other
    implementations allocate through Python's allocators only."""
    out: dict = {}
    native = _malloc_in_use() is not None
    for impl in impls:
        if not impl.memory:
            continue
        rows = {}
        for n in MEMORY_NS:
            traced = measure_memory(impl, n, copies, traced=True)
            untraced = (
                measure_memory(impl, n, copies, traced=False)
                if impl.name == "tallowmere" and native
                else 0.0
            )
            rows[n] = {"traced": traced, "malloc": untraced, "total": traced + untraced}
        out[impl.name] = rows
    return out


def memory_measurable() -> bool:
    try:
        import tracemalloc  # noqa: F401
    except ImportError:  # PyPy has no tracemalloc
        return False
    return True


def run_memory_worker(copies: int) -> dict:
    """run_memory in a fresh interpreter whose malloc keeps no per-thread cache: chunks parked
    in glibc's tcache still count as in use, so reusing them would hide allocations."""
    env = dict(os.environ)
    env["GLIBC_TUNABLES"] = ":".join(
        t for t in (env.get("GLIBC_TUNABLES"), "glibc.malloc.tcache_count=0") if t
    )
    proc = subprocess.run(
        [sys.executable, __file__, "--memory-worker", str(copies)],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    raw = json.loads(proc.stdout)
    return {impl: {int(n): row for n, row in rows.items()} for impl, rows in raw.items()}


# --- Report --------------------------------------------------------------------------------


def _version(name: str) -> str | None:
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return None


def machine_info() -> dict:
    cpu = platform.processor() or ""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass

    def git(*args: str) -> str:
        try:
            return subprocess.run(
                ["git", *args], cwd=ROOT, capture_output=True, text=True, check=True
            ).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            return ""

    return {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "python": sys.version.replace("\n", " "),
        "implementation": f"{sys.implementation.name}-{sys.version_info[0]}.{sys.version_info[1]}",
        "platform": platform.platform(),
        "cpu": cpu,
        "cores": os.cpu_count(),
        "load_average": list(os.getloadavg()) if hasattr(os, "getloadavg") else None,
        "commit": git("rev-parse", "HEAD"),
        "src_modified": bool(git("status", "--porcelain", "--", "src")),
        "affinity": usable_cores(),
        "free_threaded": free_threaded(),
        "versions": {name: _version(name) for name in ("tallowmere", *PEERS)},
        "psygnal_compiled": bool(getattr(sys.modules.get("psygnal"), "_compiled", False)),
    }


class Results:
    """The samples of every cell. Ratios between two cells are paired: the ratio is taken
    within each repeat, where the two ran close together in time, and the median of those
    ratios is reported. On a machine whose speed drifts (shared hosts, frequency changes) a
    ratio of medians can mix a fast phase of one cell with a slow phase of the other; the
    paired ratio does not."""

    def __init__(self, workloads: dict[str, list[Cell]]):
        self.workloads = workloads
        self.repeats = min(len(c.samples) for cells in workloads.values() for c in cells)

    def cell(self, key: str, impl: str) -> Cell | None:
        for cell in self.workloads.get(key, []):
            if cell.impl == impl:
                return cell
        return None

    def median(self, key: str, impl: str) -> float | None:
        cell = self.cell(key, impl)
        return cell.median if cell else None

    def per_listener(self, wl: str, impl: str, n: int) -> float | None:
        """(t(N) - t(0)) / N from the medians."""
        tn, t0 = self.median(f"{wl}/{n}", impl), self.median(f"{wl}/0", impl)
        return None if tn is None or t0 is None else (tn - t0) / n

    def _paired(self, num: Callable[[int], float], den: Callable[[int], float]) -> float:
        return statistics.median(num(r) / den(r) for r in range(self.repeats))

    def ratio(self, key: str, impl: str, ref_key: str, ref: str) -> float | None:
        a, b = self.cell(key, impl), self.cell(ref_key, ref)
        if a is None or b is None:
            return None
        return self._paired(lambda r: a.samples[r], lambda r: b.samples[r])

    def per_listener_ratio(
        self, wl: str, impl: str, ref: str, n: int, ref_wl: str | None = None
    ) -> float | None:
        ref_wl = ref_wl or wl
        an, a0 = self.cell(f"{wl}/{n}", impl), self.cell(f"{wl}/0", impl)
        bn, b0 = self.cell(f"{ref_wl}/{n}", ref), self.cell(f"{ref_wl}/0", ref)
        if None in (an, a0, bn, b0):
            return None
        return self._paired(
            lambda r: an.samples[r] - a0.samples[r], lambda r: bn.samples[r] - b0.samples[r]
        )

    def difference_ratio(self, key: str, impl: str, base: str, ref_key: str, ref: str):
        """(a(key) - a(base)) / b(ref_key), paired."""
        a, a0, b = self.cell(key, impl), self.cell(base, impl), self.cell(ref_key, ref)
        if None in (a, a0, b):
            return None
        return self._paired(lambda r: a.samples[r] - a0.samples[r], lambda r: b.samples[r])


class InstrResults:
    """Instructions per call of each cell that callgrind counted, with the interface of
    Results (the counts do not vary, so a ratio is just the ratio)."""

    def __init__(self, counts: dict[tuple[str, str], float]):
        self.counts = counts

    def median(self, key: str, impl: str) -> float | None:
        return self.counts.get((key, impl))

    def per_listener(self, wl: str, impl: str, n: int) -> float | None:
        tn, t0 = self.median(f"{wl}/{n}", impl), self.median(f"{wl}/0", impl)
        return None if tn is None or t0 is None else (tn - t0) / n

    def ratio(self, key: str, impl: str, ref_key: str, ref: str) -> float | None:
        a, b = self.median(key, impl), self.median(ref_key, ref)
        return None if a is None or b is None else a / b

    def per_listener_ratio(
        self, wl: str, impl: str, ref: str, n: int, ref_wl: str | None = None
    ) -> float | None:
        a, b = self.per_listener(wl, impl, n), self.per_listener(ref_wl or wl, ref, n)
        return None if a is None or b is None else a / b

    def difference_ratio(self, key: str, impl: str, base: str, ref_key: str, ref: str):
        a, a0, b = self.median(key, impl), self.median(base, impl), self.median(ref_key, ref)
        return None if None in (a, a0, b) else (a - a0) / b


def derived_metrics(res: Results, memory: dict) -> dict:
    impl_names = sorted({c.impl for cells in res.workloads.values() for c in cells})
    d: dict = {"per_listener_ns": {}, "per_listener_ratio_to_floor": {}}
    for wl in ("emit_pos", "emit_kw"):
        impls = [i for i in impl_names if res.cell(f"{wl}/0", i)]
        d["per_listener_ns"][wl] = {
            i: {n: res.per_listener(wl, i, n) for n in PER_LISTENER_NS} for i in impls
        }
        d["per_listener_ratio_to_floor"][wl] = {
            i: {n: res.per_listener_ratio(wl, i, "floor", n) for n in PER_LISTENER_NS}
            for i in impls
        }
    d["ratio_to_floor"] = {
        key: {c.impl: res.ratio(key, c.impl, key, "floor") for c in cells}
        for key, cells in res.workloads.items()
        if res.cell(key, "floor")
    }
    d["emit_async_ratio_to_gather"] = {
        n: res.ratio(f"async/{n}", "tallowmere", f"async/{n}", "gather") for n in ASYNC_NS
    }
    mem: dict = {}
    for impl, rows in memory.items():
        total = {n: row["total"] for n, row in rows.items()}
        mem[impl] = {
            "empty": total[0],
            "per_listener_1_to_4": (total[4] - total[0]) / 4,
            "per_listener_beyond_4": {n: (total[n] - total[4]) / (n - 4) for n in total if n > 4},
        }
    d["memory"] = mem
    return d


@dataclass
class Target:
    name: str
    value: float | None
    limit: float
    op: str  # "<=", "<" or ">="
    unit: str  # "×", " ns" or " B"
    note: str = ""
    goal: str = ""  # the goal of the performance work it checks, if any
    source: str = "time"  # "time", "instructions" or "memory"

    @property
    def passed(self) -> bool | None:
        if self.value is None:
            return None
        return {
            "<=": self.value <= self.limit,
            "<": self.value < self.limit,
            ">=": self.value >= self.limit,
        }[self.op]

    def fmt(self, v: float) -> str:
        return f"{v:.3f}×" if self.unit == "×" else f"{v:,.0f}{self.unit}"

    def line(self) -> str:
        verdict = {True: "PASS", False: "MISS", None: "n/a "}[self.passed]
        value = "—" if self.value is None else self.fmt(self.value)
        target = f"{self.op} {self.limit:,g}{self.unit}"
        goal = f"[{self.goal}]" if self.goal else ""
        return (
            f"  {verdict} {goal:>4} {self.name:<64} {value:>10}  (target {target})"
            f"{'  [' + self.note + ']' if self.note else ''}"
        )

    def as_dict(self) -> dict:
        return {
            "name": self.name,
            "goal": self.goal,
            "source": self.source,
            "value": self.value,
            "op": self.op,
            "limit": self.limit,
            "unit": self.unit.strip(),
            "passed": self.passed,
            "note": self.note,
        }


LABELS = {"emit_pos": "f(x), emit(1)", "emit_kw": "f(*a, **k), emit(1, x=2)"}


def goal_targets(src, source: str) -> list[Target]:
    """The goals' bounds, from times (src a Results) or instruction counts (an InstrResults).
    Ratios from times are paired (see Results); the note gives the ratio of the medians."""
    t: list[Target] = []

    def add(goal, name, value, limit, op="<=", note=""):
        t.append(Target(name, value, limit, op, "×", note, goal, source))

    def of_medians(a, b) -> str:
        return "" if a is None or b is None or source != "time" else f"of medians {a / b:.3f}×"

    for wl, label in LABELS.items():
        for n in PER_LISTENER_NS:
            vc = src.per_listener(wl, "floor-vc", n)
            add(
                "1",
                f"per listener vs vectorcall floor, N={n}, {label}",
                src.per_listener_ratio(wl, "tallowmere", "floor-vc", n),
                1.05,
                note=of_medians(src.per_listener(wl, "tallowmere", n), vc),
            )
        for n in PER_LISTENER_NS:
            add(
                "",
                f"per listener vs PyObject_Call floor, N={n}, {label}",
                src.per_listener_ratio(wl, "tallowmere", "floor", n),
                1.05,
                note=of_medians(
                    src.per_listener(wl, "tallowmere", n), src.per_listener(wl, "floor", n)
                ),
            )
    n = PER_LISTENER_NS[-1]
    vc_kw = src.per_listener_ratio("emit_kw", "floor-vc", "floor", n)
    tm_kw = src.per_listener_ratio("emit_kw", "tallowmere", "floor", n)
    add(
        "1",
        f"per listener, keywords, vs PyObject_Call floor, N={n} (about 0.7×)",
        tm_kw,
        0.75,
        note=vc_kw and f"the vectorcall floor's: {vc_kw:.3f}×",
    )
    for wl, label in LABELS.items():
        add(
            "2",
            f"fixed cost (no listener) vs PyObject_Call floor, {label}",
            src.ratio(f"{wl}/0", "tallowmere", f"{wl}/0", "floor"),
            1.05,
            note=of_medians(src.median(f"{wl}/0", "tallowmere"), src.median(f"{wl}/0", "floor")),
        )
    n = WEAK_NS[-1]
    for kind, limit in (("method", 1.5), ("func", 1.2)):
        what = "bound method" if kind == "method" else "function"
        strong = src.per_listener(f"{kind}_strong", "tallowmere", n)
        weak = src.per_listener(f"{kind}_weak", "tallowmere", n)
        add(
            "3",
            f"weak {what} vs strong {what}, per emission per listener (N={n})",
            src.per_listener_ratio(f"{kind}_weak", "tallowmere", "tallowmere", n, f"{kind}_strong"),
            limit,
            note=""
            if strong is None or weak is None
            else f"{weak:,.0f} vs {strong:,.0f}" + (" ns" if source == "time" else " Ir"),
        )
    big = PAIR_NS[-1]
    add(
        "5",
        f"connect+disconnect at {big:,} listeners vs on an empty signal",
        src.ratio(f"pair/{big}", "tallowmere", "pair/0", "tallowmere"),
        3,
        note=of_medians(
            src.median(f"pair/{big}", "tallowmere"), src.median("pair/0", "tallowmere")
        ),
    )
    add(
        "5",
        f"front insert+remove at {FRONT_N:,}, beyond an empty signal's, vs 2 memmoves",
        src.difference_ratio(
            f"front/{FRONT_N}", "tallowmere", "front/0", f"front/{FRONT_N}", "memmove"
        ),
        1,
        note=f"{FRONT_N:,} × {ENTRY_BYTES} B moved twice"
        + (
            "; memmove's wide moves make few instructions of a copy that memory traffic"
            " bounds: judge this one by time"
            if source == "instructions"
            else ""
        ),
    )
    add(
        "7",
        "connect_once + its emission vs connect + emit + disconnect",
        src.ratio("once/0", "tallowmere", "cycle/0", "tallowmere"),
        1.3,
        note=of_medians(src.median("once/0", "tallowmere"), src.median("cycle/0", "tallowmere")),
    )
    return t


def thread_targets(th: dict | None) -> list[Target]:
    if not th:
        return []
    t_n = th["threads"]
    note = "" if t_n >= 8 else f"at {t_n} threads: {t_n} cores available, fewer than 8"
    shared = th["shared_vs_own"]["tallowmere"]
    return [
        Target(
            f"{t_n} threads on one signal vs each on its own (throughput)",
            shared,
            0.95,
            ">=",
            "×",
            note,
            "4",
        ),
        Target(
            f"1 → {t_n} threads scaling on one signal vs the floor's",
            th["scaling"]["tallowmere"] / th["scaling"]["floor"],
            1.0,
            ">=",
            "×",
            f"tallowmere {th['scaling']['tallowmere']:.2f}×, floor {th['scaling']['floor']:.2f}×",
            "4",
        ),
    ]


def evaluate_targets(res: Results, d: dict) -> list[Target]:
    """Targets measured in time and memory only: the peers, the pair against the floor's
    list, emit_async and memory."""
    t: list[Target] = []

    def of_medians(a: float | None, b: float | None) -> str:
        return "" if a is None or b is None else f"ratio of medians {a / b:.3f}×"

    floor_vs_blinker = res.ratio("emit_pos/10", "blinker", "emit_pos/10", "floor")
    t.append(
        Target(
            "N=10 speed-up over blinker, f(x), emit(1)",
            res.ratio("emit_pos/10", "blinker", "emit_pos/10", "tallowmere"),
            20,
            ">=",
            "×",
            floor_vs_blinker and f"the floor's own speed-up: {floor_vs_blinker:.1f}×",
        )
    )
    t.append(
        Target(
            "N=10 speed-up over psygnal (emit), f(x), emit(1)",
            res.ratio("emit_pos/10", "psygnal", "emit_pos/10", "tallowmere"),
            5,
            ">=",
            "×",
        )
    )
    t.append(
        Target(
            "connect+disconnect at 0 listeners vs floor append+remove",
            res.ratio("pair/0", "tallowmere", "pair/0", "floor"),
            2,
            "<=",
            "×",
        )
    )
    t.append(
        Target(
            "emit_async vs direct gather, 16 coroutine listeners",
            d["emit_async_ratio_to_gather"][16],
            1.1,
            "<=",
            "×",
            of_medians(res.median("async/16", "tallowmere"), res.median("async/16", "gather")),
        )
    )
    mem = d["memory"].get("tallowmere")
    t.append(
        Target("empty Signal (tracemalloc)", mem and mem["empty"], 256, "<=", " B", source="memory")
    )
    worst = mem and max(mem["per_listener_beyond_4"].items(), key=lambda kv: kv[1])
    t.append(
        Target(
            "each listener beyond the inline four (N=4 → 64)",
            mem and mem["per_listener_beyond_4"][64],
            48,
            "<=",
            " B",
            worst and f"highest over N=5..64: {worst[1]:.0f} B at N={worst[0]}",
            source="memory",
        )
    )
    return t


def fmt_ns(ns: float | None) -> str:
    if ns is None:
        return "—"
    if ns >= 100_000:
        return f"{ns / 1000:,.0f} µs"
    if ns >= 10_000:
        return f"{ns / 1000:.1f} µs"
    return f"{ns:,.1f}"


def print_table(title: str, rows: list[tuple[str, dict]], columns: list[str]) -> None:
    """rows: (label, {column: (ns, ratio or None)})."""
    print(f"\n{title}")
    width = 19
    print(f"  {'':>8}" + "".join(f"{c:>{width}}" for c in columns))
    for label, values in rows:
        line = f"  {label:>8}"
        for c in columns:
            ns, ratio = values.get(c, (None, None))
            cell = fmt_ns(ns) + (f" ({ratio:.2f}×)" if ratio is not None else "")
            line += f"{cell:>{width}}"
        print(line)


ORDER = [
    "floor",
    "floor-vc",
    "floor-loop",
    "python",
    "blinker",
    "psygnal",
    "psygnal-fast",
    "pyee",
    "tallowmere",
    "memmove",
]


def report_header(info: dict, args) -> None:
    print(f"\n{info['implementation']} ({info['python']})")
    print(f"{info['cpu']}, {info['cores']} cores ({info['affinity']} usable), {info['platform']}")
    print(
        f"tallowmere {info['versions']['tallowmere']} at {info['commit'][:12]}"
        f"{' (src modified)' if info['src_modified'] else ''}; peers: "
        + ", ".join(f"{name} {info['versions'][name]}" for name in PEERS)
    )


def report_instructions(ir: InstrResults) -> None:
    print(
        "\ninstructions per call (callgrind; the difference between two counted runs over the"
        " difference in calls)"
    )
    keys = list(dict.fromkeys(key for key, _ in ir.counts))
    impls = [i for i in ORDER if any(impl == i for _, impl in ir.counts)]
    print(f"  {'':>16}" + "".join(f"{i:>14}" for i in impls))
    for key in keys:
        row = f"  {key:>16}"
        for i in impls:
            v = ir.median(key, i)
            row += f"{'—' if v is None else f'{v:,.0f}':>14}"
        print(row)
    print("  per listener, (I(N) - I(0)) / N:")
    for wl in ("emit_pos", "emit_kw", "func_strong", "func_weak", "method_strong", "method_weak"):
        ns = PER_LISTENER_NS if wl.startswith("emit") else WEAK_NS[1:]
        for n in ns:
            row = f"  {wl + '/' + str(n):>16}"
            for i in impls:
                v = ir.per_listener(wl, i, n)
                row += f"{'—' if v is None else f'{v:,.1f}':>14}"
            print(row)


def report_threads(th: dict) -> None:
    t_n = th["threads"]
    print(
        f"\nthreads: emit(1) to {th['listeners']} listeners def f(x), throughput in million"
        f" emissions per second (all threads together), {th['calls_per_thread']:,} calls per"
        " thread and sample"
    )
    if t_n < 8:
        print(f"  measured at {t_n} threads: this process may use {t_n} cores, fewer than 8")
    print(f"  {'':>12}" + "".join(f"{c:>16}" for c in ("1 shared", f"{t_n} shared", f"{t_n} own")))
    for impl in ("floor", "tallowmere"):
        tp = th["throughput_per_s"]
        print(
            f"  {impl:>12}"
            + "".join(
                f"{tp[f'{impl}/{m}/{t}'] / 1e6:>16.2f}"
                for m, t in (("shared", 1), ("shared", t_n), ("own", t_n))
            )
            + f"   scaling 1 → {t_n} shared {th['scaling'][impl]:.2f}×,"
            f" own {th['scaling_own'][impl]:.2f}×; shared / own {th['shared_vs_own'][impl]:.3f}×"
        )


def report(res: Results, d: dict, info: dict, args) -> None:
    print(
        f"{args.repeats} repeats, ~{args.sample_ms:g} ms per sample; median ns per call (in"
        " brackets: ratio to the reference, the median over repeats of the ratio within each"
        " repeat)"
    )

    def cells_row(key: str, ref: str) -> dict:
        return {
            c.impl: (c.median, res.ratio(key, c.impl, key, ref) if c.impl != ref else None)
            for c in res.workloads.get(key, [])
        }

    def columns(rows) -> list[str]:
        return [c for c in ORDER if any(c in v for _, v in rows)]

    for wl, title in (
        ("emit_pos", "emit(1) to N listeners def f(x)"),
        ("emit_kw", "emit(1, x=2) to N listeners def f(*a, **k)"),
    ):
        rows = [(f"N={n}", cells_row(f"{wl}/{n}", "floor")) for n in EMIT_NS]
        print_table(title, rows, columns(rows))
        per = d["per_listener_ns"][wl]
        ratio = d["per_listener_ratio_to_floor"][wl]
        prow = [
            (f"N={n}", {i: (per[i][n], ratio[i][n] if i != "floor" else None) for i in per})
            for n in PER_LISTENER_NS
        ]
        print_table(f"  per-listener cost (t(N) - t(0)) / N, {wl}", prow, columns(prow))
        for ref, what in (("floor-vc", "the vectorcall floor"), ("python", "the Python loop")):
            rs = [res.per_listener_ratio(wl, "tallowmere", ref, n) for n in PER_LISTENER_NS]
            if None not in rs:
                print(
                    f"  tallowmere per listener against {what} ({ref}): "
                    + ", ".join(f"N={n} {r:.2f}×" for n, r in zip(PER_LISTENER_NS, rs))
                )

    n = WEAK_NS[-1]
    rows = []
    for kind in ("func_strong", "func_weak", "method_strong", "method_weak"):
        ref = kind.replace("weak", "strong")
        rows.append(
            (
                kind,
                {
                    c.impl: (
                        res.per_listener(kind, c.impl, n),
                        None
                        if kind == ref
                        else res.per_listener_ratio(kind, c.impl, c.impl, n, ref),
                    )
                    for c in res.workloads[f"{kind}/{n}"]
                },
            )
        )
    print_table(
        f"per listener per emission, emit(1), N={n}, weak against strong (ratio to strong)",
        rows,
        columns(rows),
    )

    rows = [(f"N={n}", cells_row(f"pair/{n}", "floor")) for n in PAIR_NS]
    print_table(
        "connect + disconnect pair, N listeners already connected (psygnal not at the largest N:"
        " about 130 ms a pair there)",
        rows,
        columns(rows),
    )
    rows = [(f"N={n}", cells_row(f"front/{n}", "tallowmere")) for n in (0, FRONT_N)]
    print_table(
        f"front insert + remove (priority 1 over N of priority 0); memmove: {ENTRY_BYTES} B × N,"
        " twice",
        rows,
        columns(rows),
    )

    rows = [("once", cells_row("once/0", "floor")), ("cycle", cells_row("cycle/0", "floor"))]
    print_table(
        "one-shot connect + emit (once; floor: connect, emit, disconnect);"
        " cycle: tallowmere connect, emit, disconnect",
        rows,
        columns(rows),
    )

    rows = [(f"N={n}", cells_row(f"async/{n}", "gather")) for n in ASYNC_NS]
    print_table(
        "emit_async(1) vs asyncio.gather of the same coroutines, awaited in one loop",
        rows,
        ["gather", "tallowmere"],
    )

    mem_impls = list(d["memory"])
    if not mem_impls:
        print("\nmemory: not measured (no tracemalloc)")
        return
    print(
        "\nmemory per signal, bytes (tracemalloc; tallowmere adds what malloc handed out"
        " for its listener buffer, which tracemalloc does not see)"
    )
    print(f"  {'N':>8}" + "".join(f"{i:>14}" for i in mem_impls))
    for n in MEMORY_NS:
        print(f"  {n:>8}" + "".join(f"{d['memory_raw'][i][n]['total']:>14,.0f}" for i in mem_impls))
    print(
        f"  {'≥5: /N':>8}"
        + "".join(f"{d['memory'][i]['per_listener_beyond_4'][64]:>14,.1f}" for i in mem_impls)
        + "   (bytes per listener beyond four, N=4 → 64)"
    )


def report_targets(groups: list[tuple[str, list[Target]]]) -> None:
    for title, targets in groups:
        if targets:
            print(f"\n{title}")
            for target in targets:
                print(target.line())


def draw_chart(res: Results, path: Path, info: dict) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    styles = {
        "floor": ("black", "s", "--"),
        "python": ("tab:gray", "o", "-"),
        "blinker": ("tab:orange", "^", "-"),
        "psygnal": ("tab:green", "v", "-"),
        "psygnal-fast": ("tab:olive", "v", ":"),
        "pyee": ("tab:purple", "x", "-"),
        "floor-vc": ("0.35", "s", ":"),
        "floor-loop": ("0.6", "s", "-."),
        "tallowmere": ("tab:blue", "D", "-"),
    }
    x_of = {n: (n if n else 0.5) for n in EMIT_NS}  # N=0 drawn at 0.5 on the log axis
    fig, axes = plt.subplots(1, 2, figsize=(13, 5.5), sharey=True)
    for ax, (wl, title) in zip(
        axes,
        (
            ("emit_pos", "emit(1), listeners def f(x)"),
            ("emit_kw", "emit(1, x=2), listeners def f(*a, **k)"),
        ),
    ):
        for impl, (color, marker, ls) in styles.items():
            pts = [(x_of[n], res.median(f"{wl}/{n}", impl)) for n in EMIT_NS]
            pts = [(x, y) for x, y in pts if y is not None]
            if pts:
                ax.plot(
                    *zip(*pts),
                    marker=marker,
                    linestyle=ls,
                    color=color,
                    label=impl,
                    markersize=5,
                    linewidth=1.6 if impl == "tallowmere" else 1.1,
                )
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks([x_of[n] for n in EMIT_NS])
        ax.set_xticklabels([str(n) for n in EMIT_NS])
        ax.minorticks_off()
        ax.set_xlabel("listeners N")
        ax.set_title(title)
        ax.grid(True, which="major", alpha=0.3)
        if wl == "emit_kw":
            ax.text(
                0.98,
                0.02,
                "psygnal's emit takes no keyword arguments",
                transform=ax.transAxes,
                ha="right",
                va="bottom",
                fontsize=8,
                color="0.4",
            )
    axes[0].set_ylabel("ns per emit (median)")
    axes[0].legend(loc="upper left", fontsize=9)
    fig.suptitle(
        f"Signal emit cost vs listeners (median ns per emit, log-log; N=0 drawn at 0.5) —"
        f" {info['implementation']}, {info['cpu']}, {info['date'][:10]}",
        fontsize=11,
    )
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeats", type=int, default=None, help="repeats per cell (default 15)")
    p.add_argument(
        "--sample-ms", type=float, default=None, help="target time of one sample (default 20)"
    )
    p.add_argument(
        "--quick",
        action="store_true",
        help="smoke run: 3 repeats, ~1 ms samples, fewer memory copies, no instruction counts",
    )
    p.add_argument(
        "--instructions",
        action="store_true",
        help="instruction counts only (callgrind), and the goals' verdicts from them",
    )
    p.add_argument(
        "--no-instructions", action="store_true", help="a full run without instruction counts"
    )
    p.add_argument("--json", type=Path, help="write every sample and figure to this file")
    p.add_argument("--chart", type=Path, help="write a log-log chart of emit cost (PNG)")
    p.add_argument("--memory-worker", type=int, metavar="COPIES", help=argparse.SUPPRESS)
    p.add_argument("--instructions-worker", type=Path, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.memory_worker:
        json.dump(run_memory(adapters(), args.memory_worker), sys.stdout)
        return 0
    if args.instructions_worker:
        run_instructions_worker(args.instructions_worker)
        return 0
    if args.repeats is None:
        args.repeats = 3 if args.quick else 15
    if args.sample_ms is None:
        args.sample_ms = 1.0 if args.quick else 20.0
    copies = 20 if args.quick else 200
    timed = not args.instructions
    # Under PyPy callgrind would count the JIT's work: only when asked for.
    counted = args.instructions or not (
        args.quick or args.no_instructions or sys.implementation.name != "cpython"
    )

    def log(msg: str) -> None:
        print(f"# {msg}", file=sys.stderr, flush=True)

    began = time.perf_counter()
    impls = adapters()
    check_adapters(impls)
    info = machine_info()
    if sysconfig.get_config_var("Py_GIL_DISABLED") and not info["free_threaded"]:
        log("this free-threaded build runs with the GIL enabled (an extension enabled it)")

    counts = run_instructions(log) if counted else None
    ir = instr_results(counts) if counts else None

    res = d = memory = threads = None
    if timed:
        loop = asyncio.new_event_loop()
        try:
            started = time.perf_counter()
            workloads = build_cells(impls, loop)
            # The signals and listeners live to the end: the collections before each sample
            # need not walk them again.
            gc.collect()
            getattr(gc, "freeze", lambda: None)()
            log(f"made the cells in {time.perf_counter() - started:.0f} s")
            started = time.perf_counter()
            run_timings(workloads, args.repeats, args.sample_ms * 1e6, log)
            log(f"timings took {time.perf_counter() - started:.0f} s")
        finally:
            loop.close()
        if info["free_threaded"]:
            threads = run_threads(args.repeats, args.sample_ms * 1e6 * 2.5, log)
        if memory_measurable():
            memory = run_memory_worker(copies)
            log("measured memory")
        else:
            memory = {}
            log("no tracemalloc here: memory not measured")
        res = Results(workloads)
        d = derived_metrics(res, memory)
        d["memory_raw"] = memory

    report_header(info, args)
    if ir:
        report_instructions(ir)
    if res is not None:
        report(res, d, info, args)
    if threads:
        report_threads(threads)
    elif timed:
        print("\nthreads: not measured (not a free-threaded build running without the GIL)")

    # A quick run's samples are too short and too few to judge a goal by: it prints figures
    # only. Verdicts come from full runs, against the goals listed on docs/benchmarks.md.
    groups = []
    if args.quick:
        print(
            "\nquick run: figures only, no verdicts (a full run, bash benchmarks/run.sh, judges"
            " the goals listed on docs/benchmarks.md)"
        )
    else:
        if ir:
            groups.append(
                ("goals, from instruction counts (the verdicts)", goal_targets(ir, "instructions"))
            )
        if res is not None:
            title = "goals, from times" + (
                " (beside the counts)" if ir else " (the verdicts: no counts)"
            )
            groups.append((title, goal_targets(res, "time")))
        if threads:
            groups.append(("goals, free-threaded (times)", thread_targets(threads)))
        if res is not None:
            groups.append(("other goals (times and memory)", evaluate_targets(res, d)))
    report_targets(groups)
    log(f"the whole run took {time.perf_counter() - began:.0f} s")

    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        doc = {
            "machine": info,
            "config": {
                "repeats": args.repeats,
                "sample_ms": args.sample_ms,
                "quick": args.quick,
                "unroll": UNROLL,
                "memory_copies": copies,
                "instruction_runs": {"default": INSTR_RUNS, "slow": INSTR_SLOW_RUNS},
                "implementations": {i.name: i.note for i in impls},
                "peers_pinned": {name: info["versions"][name] for name in PEERS},
            },
            "cells": [c.summary() for cells in workloads.values() for c in cells] if timed else [],
            "instructions_per_call": counts,
            "threads": threads,
            "derived": d,
            "targets": [t.as_dict() for _, targets in groups for t in targets],
        }
        args.json.write_text(json.dumps(doc, indent=1) + "\n")
        log(f"wrote {args.json}")
    if args.chart and res is not None:
        if info["versions"]["matplotlib"] is None:
            log("matplotlib is not installed: no chart")
        else:
            draw_chart(res, args.chart, info)
            log(f"wrote {args.chart}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
