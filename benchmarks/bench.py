"""Benchmarks of tallowmere against a native floor, a pure-Python signal and two peers.

Run through benchmarks/run.sh, which installs everything this needs. Every workload runs all
of its implementations in one process, interleaved within each repeat (the order rotates
from repeat to repeat); each sample times a loop of k calls with time.perf_counter_ns, with
k calibrated to about --sample-ms per sample and the garbage collector off. Times are
medians over the repeats, in nanoseconds per call; a ratio between two implementations is
the median over the repeats of the ratio within each repeat (see Results). Memory is
measured separately, in a fresh interpreter (see run_memory).

Implementations:
  floor        bench_floor.Floor: a list of callables, each called with PyObject_Call.
  python       PySignal below: a tuple of callables and a list comprehension.
  blinker      blinker.Signal, strong receivers (weak=False, like the others).
  psygnal      psygnal.SignalInstance.emit (its thread-safe emit, like tallowmere's).
  psygnal-fast psygnal.SignalInstance.emit_fast (no locking, no checks), emit only.
  tallowmere   tallowmere.Signal.
"""

from __future__ import annotations

import argparse
import asyncio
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
import time
import tracemalloc
import types
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import blinker
import psygnal
from bench_floor import Floor

import tallowmere

ROOT = Path(__file__).resolve().parent.parent

EMIT_NS = [0, 1, 4, 10, 16, 64, 256]
PER_LISTENER_NS = [16, 64, 256]
PAIR_NS = [0, 64, 10_000]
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
    pair: tuple[str, Callable[[Any], dict]] | None = None  # connect+disconnect statement
    once: tuple[str, Callable[[Any], dict]] | None = None  # one-shot connect + emit statement
    memory: bool = True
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


def _python() -> Adapter:
    return Adapter(
        name="python",
        make=PySignal,
        connect=lambda s, f: s.connect(f),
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
    any_sender = blinker.ANY
    return Adapter(
        name="blinker",
        make=blinker.Signal,
        connect=lambda s, f: (s.connect(f, any_sender, False), f)[1],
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
        disconnect=lambda s, h: s.disconnect(h),
        emit_names=lambda s: {"e": s.emit},
        pair=("d(c(f))", lambda s: {"c": s.connect, "d": s.disconnect}),
        once=("o(f); e(1)", lambda s: {"o": s.connect_once, "e": s.emit}),
        note=f"tallowmere {importlib.metadata.version('tallowmere')}",
    )


def adapters() -> list[Adapter]:
    return [_floor(), _python(), _blinker(), _psygnal(False), _psygnal(True), _tallowmere()]


def check_adapters(impls: list[Adapter]) -> None:
    """Each adapter calls every listener once per emit with the arguments given."""
    for impl in impls:
        seen: list = []
        sig = impl.make()
        for i in range(3):
            impl.connect(sig, lambda *a, _i=i, **k: seen.append((_i, a, k)))  # noqa: B023
        impl.emit_names(sig)["e"](1)
        assert sorted(seen) == [(i, (1,), {}) for i in range(3)], (impl.name, seen)
        if impl.emit_kw:
            seen.clear()
            impl.emit_names(sig)["e"](1, x=2)
            assert sorted(seen) == [(i, (1,), {"x": 2}) for i in range(3)], (impl.name, seen)


# --- Timing --------------------------------------------------------------------------------

_timer_cache: dict[tuple, Callable] = {}


def make_timer(stmt: str, names: tuple[str, ...], unroll: int) -> Callable:
    """def timer(k, <names>) -> ns for k iterations of `stmt` repeated `unroll` times."""
    key = (stmt, names, unroll)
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
        gc.collect()
        gc.disable()
        try:
            elapsed = self.run(self.k)
        finally:
            gc.enable()
        return elapsed / (self.k * self.calls_per_k)

    def calibrate(self, target_ns: float) -> None:
        k = 1
        while True:
            gc.disable()
            try:
                elapsed = self.run(k)
            finally:
                gc.enable()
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
    for f in clones(template, n):
        impl.connect(sig, f)
    return sig


def build_cells(impls: list[Adapter], loop: asyncio.AbstractEventLoop) -> dict[str, list[Cell]]:
    """The workloads: name -> cells, one per implementation and listener count."""
    workloads: dict[str, list[Cell]] = {}
    for n in EMIT_NS:
        cells = []
        for impl in impls:
            sig = filled(impl, _positional, n)
            cells.append(sync_cell("emit_pos", impl.name, n, "e(1)", impl.emit_names(sig)))
        workloads[f"emit_pos/{n}"] = cells
    for n in EMIT_NS:
        cells = []
        for impl in impls:
            if impl.emit_kw:
                sig = filled(impl, _variadic, n)
                cells.append(sync_cell("emit_kw", impl.name, n, "e(1, x=2)", impl.emit_names(sig)))
        workloads[f"emit_kw/{n}"] = cells
    for n in PAIR_NS:
        cells = []
        for impl in impls:
            if impl.pair is not None:
                stmt, names = impl.pair
                sig = filled(impl, _positional, n)
                fresh = clones(_positional, 1)[0]  # not among the connected ones
                cells.append(sync_cell("pair", impl.name, n, stmt, {**names(sig), "f": fresh}))
        workloads[f"pair/{n}"] = cells
    cells = []
    for impl in impls:
        if impl.once is not None:
            stmt, names = impl.once
            sig = impl.make()
            cells.append(sync_cell("once", impl.name, 0, stmt, {**names(sig), "f": _positional}))
    workloads["once/0"] = cells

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


def run_timings(workloads: dict[str, list[Cell]], repeats: int, sample_ns: float, log) -> None:
    for name, cells in workloads.items():
        for cell in cells:
            cell.calibrate(sample_ns)
        log(f"calibrated {name}: " + ", ".join(f"{c.impl} k={c.k}" for c in cells))
    for r in range(repeats):
        t0 = time.perf_counter()
        for cells in workloads.values():
            shift = r % len(cells)
            for cell in cells[shift:] + cells[:shift]:
                cell.samples.append(cell.sample())
        log(f"repeat {r + 1}/{repeats} done in {time.perf_counter() - t0:.1f} s")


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
        "versions": {
            name: importlib.metadata.version(name)
            for name in ("tallowmere", "blinker", "psygnal", "matplotlib")
        },
        "psygnal_compiled": bool(getattr(psygnal, "_compiled", False)),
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

    def per_listener_ratio(self, wl: str, impl: str, ref: str, n: int) -> float | None:
        an, a0 = self.cell(f"{wl}/{n}", impl), self.cell(f"{wl}/0", impl)
        bn, b0 = self.cell(f"{wl}/{n}", ref), self.cell(f"{wl}/0", ref)
        if None in (an, a0, bn, b0):
            return None
        return self._paired(
            lambda r: an.samples[r] - a0.samples[r], lambda r: bn.samples[r] - b0.samples[r]
        )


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
        return (
            f"  {verdict}  {self.name:<62} {value:>10}  (target {target})"
            f"{'  [' + self.note + ']' if self.note else ''}"
        )


def evaluate_targets(res: Results, d: dict) -> list[Target]:
    """Ratio targets use paired ratios (see Results); each note gives the ratio of the
    medians as well."""
    t: list[Target] = []

    def of_medians(a: float | None, b: float | None) -> str:
        return "" if a is None or b is None else f"ratio of medians {a / b:.3f}×"

    for wl, label in (("emit_pos", "f(x), emit(1)"), ("emit_kw", "f(*a, **k), emit(1, x=2)")):
        for n in PER_LISTENER_NS:
            t.append(
                Target(
                    f"per-listener cost vs floor at N={n}, {label}",
                    res.per_listener_ratio(wl, "tallowmere", "floor", n),
                    1.05,
                    "<=",
                    "×",
                    of_medians(
                        res.per_listener(wl, "tallowmere", n), res.per_listener(wl, "floor", n)
                    ),
                )
            )
        t.append(
            Target(
                f"empty emit vs floor, {label}",
                res.ratio(f"{wl}/0", "tallowmere", f"{wl}/0", "floor"),
                1.5,
                "<=",
                "×",
                of_medians(res.median(f"{wl}/0", "tallowmere"), res.median(f"{wl}/0", "floor")),
            )
        )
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
    big = res.cell("pair/10000", "tallowmere")
    t.append(
        Target(
            "connect+disconnect at 10,000 listeners (median)",
            big and big.median,
            10_000,
            "<",
            " ns",
            big and f"samples {min(big.samples):,.0f} to {max(big.samples):,.0f} ns",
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
    t.append(Target("empty Signal (tracemalloc)", mem and mem["empty"], 256, "<=", " B"))
    worst = mem and max(mem["per_listener_beyond_4"].items(), key=lambda kv: kv[1])
    t.append(
        Target(
            "each listener beyond the inline four (N=4 → 64)",
            mem and mem["per_listener_beyond_4"][64],
            48,
            "<=",
            " B",
            worst and f"highest over N=5..64: {worst[1]:.0f} B at N={worst[0]}",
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


def report(res: Results, d: dict, targets: list[Target], info: dict, args) -> None:
    order = ["floor", "python", "blinker", "psygnal", "psygnal-fast", "tallowmere"]
    print(f"\n{info['implementation']} ({info['python']})")
    print(f"{info['cpu']}, {info['cores']} cores, {info['platform']}")
    print(
        f"tallowmere {info['versions']['tallowmere']} at {info['commit'][:12]}"
        f"{' (src modified)' if info['src_modified'] else ''}; {args.repeats} repeats,"
        f" ~{args.sample_ms:g} ms per sample"
    )
    print(
        "median ns per call (in brackets: ratio to the reference, the median over repeats"
        " of the ratio within each repeat)"
    )

    def cells_row(key: str, ref: str) -> dict:
        return {
            c.impl: (c.median, res.ratio(key, c.impl, key, ref) if c.impl != ref else None)
            for c in res.workloads[key]
        }

    def columns(rows) -> list[str]:
        return [c for c in order if any(c in v for _, v in rows)]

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

    rows = [(f"N={n}", cells_row(f"pair/{n}", "floor")) for n in PAIR_NS]
    print_table("connect + disconnect pair, N listeners already connected", rows, columns(rows))

    rows = [("", cells_row("once/0", "floor"))]
    print_table(
        "one-shot connect + emit cycle (floor: connect, emit, disconnect)", rows, columns(rows)
    )

    rows = [(f"N={n}", cells_row(f"async/{n}", "gather")) for n in ASYNC_NS]
    print_table(
        "emit_async(1) vs asyncio.gather of the same coroutines, awaited in one loop",
        rows,
        ["gather", "tallowmere"],
    )

    print(
        "\nmemory per signal, bytes (tracemalloc; tallowmere adds what malloc handed out"
        " for its listener buffer, which tracemalloc does not see)"
    )
    mem_impls = list(d["memory"])
    print(f"  {'N':>8}" + "".join(f"{i:>14}" for i in mem_impls))
    for n in MEMORY_NS:
        print(f"  {n:>8}" + "".join(f"{d['memory_raw'][i][n]['total']:>14,.0f}" for i in mem_impls))
    print(
        f"  {'≥5: /N':>8}"
        + "".join(f"{d['memory'][i]['per_listener_beyond_4'][64]:>14,.1f}" for i in mem_impls)
        + "   (bytes per listener beyond four, N=4 → 64)"
    )

    print("\ntargets")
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
        help="smoke run: 3 repeats, ~1 ms samples, fewer memory copies",
    )
    p.add_argument("--json", type=Path, help="write every sample and figure to this file")
    p.add_argument("--chart", type=Path, help="write a log-log chart of emit cost (PNG)")
    p.add_argument("--memory-worker", type=int, metavar="COPIES", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.memory_worker:
        json.dump(run_memory(adapters(), args.memory_worker), sys.stdout)
        return 0
    if args.repeats is None:
        args.repeats = 3 if args.quick else 15
    if args.sample_ms is None:
        args.sample_ms = 1.0 if args.quick else 20.0
    copies = 20 if args.quick else 200

    def log(msg: str) -> None:
        print(f"# {msg}", file=sys.stderr, flush=True)

    impls = adapters()
    check_adapters(impls)
    info = machine_info()
    loop = asyncio.new_event_loop()
    try:
        workloads = build_cells(impls, loop)
        started = time.perf_counter()
        run_timings(workloads, args.repeats, args.sample_ms * 1e6, log)
        log(f"timings took {time.perf_counter() - started:.0f} s")
    finally:
        loop.close()
    memory = run_memory_worker(copies)
    log("measured memory")

    res = Results(workloads)
    d = derived_metrics(res, memory)
    d["memory_raw"] = memory
    targets = evaluate_targets(res, d)
    report(res, d, targets, info, args)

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
                "implementations": {i.name: i.note for i in impls},
            },
            "cells": [c.summary() for cells in workloads.values() for c in cells],
            "derived": d,
            "targets": [
                {
                    "name": t.name,
                    "value": t.value,
                    "op": t.op,
                    "limit": t.limit,
                    "unit": t.unit.strip(),
                    "passed": t.passed,
                    "note": t.note,
                }
                for t in targets
            ],
        }
        args.json.write_text(json.dumps(doc, indent=1) + "\n")
        log(f"wrote {args.json}")
    if args.chart:
        draw_chart(res, args.chart, info)
        log(f"wrote {args.chart}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
