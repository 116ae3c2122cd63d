"""Thread storms: many threads connecting, disconnecting and emitting on one signal.

Each storm runs in its own interpreter so that a hang or a crash fails one test. The scripts
check everything under their own locks and never rely on the interpreter lock making their
bookkeeping atomic, so they hold on an interpreter without one too.
"""

import json
import os
import subprocess
import sys

import pytest

import tallowmere
from conftest import FREE_THREADED, IS_CPYTHON, UNDER_TSAN, cpython_only

THREADS = 8
# ThreadSanitizer slows the interpreter down several times over; it sees a race from one
# occurrence of the interleaving, so the storms there run a quarter of their rounds. PyPy
# switches threads far more slowly at this switch interval: the storm of every operation took
# 12 s on two idle cores on x86-64, 21 s on i386, and over 120 s on i386 with two cores shared
# by other test runs.
STORM_TIMEOUT = 900 if UNDER_TSAN else 120 if IS_CPYTHON else 600


def scaled(rounds):
    return rounds // 4 if UNDER_TSAN else rounds


COMMON = r'''
import gc
import inspect
import json
import random
import sys
import threading
import warnings
import weakref

from tallowmere import Signal

THREADS, ITERATIONS, SEED = (int(a) for a in sys.argv[1:4])
MIN, MAX = -2**31, 2**31 - 1
PRIORITIES = [MAX, 7, 1, 0, 0, -1, -7]
RAISER_PRIORITY = MIN + 1  # counted listeners that raise under "collect"
BOMB_PRIORITY = MIN  # unlimited listeners that raise under "bomb": always last

if hasattr(sys, "setswitchinterval"):
    sys.setswitchinterval(1e-5)

lock = threading.Lock()  # guards everything below that threads share
local = threading.local()
problems = []
registry = []  # every listener except dropped weak ones
dropped = []  # weak references to the referents of dropped weak listeners
all_ids = []
stats = {"emits": 0, "calls": 0, "disconnects": 0, "bombs": 0}


def problem(text):
    with lock:
        if len(problems) < 50:
            problems.append(text)


def unraisable(info):
    problem(f"unraisable: {info.exc_type.__name__}: {info.exc_value} in {info.object!r}")


sys.unraisablehook = unraisable
warnings.simplefilter("error")  # an unawaited coroutine becomes an unraisable error


class Boom(Exception):
    pass


class Bomb(Exception):
    pass


class Listener:
    def __init__(self, token, times, priority, weak, raises=False, bomb=False, coro=False):
        self.token = token
        self.times = times  # None for an unlimited listener
        self.priority = priority
        self.weak = weak
        self.raises = raises
        self.bomb = bomb
        self.coro = coro
        self.calls = 0
        self.disconnected_by = None

    def on(self, mode):
        me = threading.get_ident()
        with lock:
            self.calls += 1
            calls = self.calls
            stats["calls"] += 1
            late = self.disconnected_by == me
        if late:
            problem(f"{self.token} called by the thread that had disconnected it")
        if self.times is not None and calls > self.times:
            problem(f"{self.token} called {calls} times, allowed {self.times}")
        local.called.append(self)
        if self.coro:
            body = self.body(mode)
            local.coroutines.append(body)
            return body
        return self.outcome(mode)

    def outcome(self, mode):
        if self.raises and mode == "collect":
            raise Boom(self.token)
        if self.bomb and mode == "bomb":
            raise Bomb(self.token)
        return self.token

    async def body(self, mode):
        return self.outcome(mode)


def expected_results(called, mode):
    return [("boom", l.token) if l.raises and mode == "collect" else l.token for l in called]


def normalise(results):
    return [("boom", r.args[0]) if isinstance(r, Boom) else r for r in results]


def check_called(called, mode, own_active):
    """The listeners one emission called: in priority order, and every live unlimited
    listener that the emitting thread connected before the emission among them."""
    priorities = [l.priority for l in called]
    if priorities != sorted(priorities, reverse=True):
        problem(f"called out of priority order: {priorities}")
    tokens = {l.token for l in called}
    if len(tokens) != len(called):
        problem("a listener called twice by one emission")
    for l in own_active:
        if l.token not in tokens and not (mode == "bomb" and l.bomb):
            problem(f"{l.token} connected by the emitting thread but not called ({mode})")


def check_bomb(called, exc):
    if not called or not called[-1].bomb or called[-1].token != exc.args[0]:
        problem(f"bomb {exc.args} raised but the last called listener was not that bomb")


def new_listener(rng, tag, coro_allowed=False):
    kind = rng.random()
    weak = rng.random() < 0.4
    coro = coro_allowed and rng.random() < 0.5
    priority = rng.choice(PRIORITIES)
    if kind < 0.3:
        return Listener(tag, None, priority, weak, coro=coro)
    if kind < 0.55:
        return Listener(tag, 1, priority, weak, coro=coro)
    if kind < 0.8:
        return Listener(tag, rng.randint(1, 3), priority, weak, coro=coro)
    if kind < 0.95:
        return Listener(tag, rng.randint(1, 3), RAISER_PRIORITY, weak, raises=True, coro=coro)
    return Listener(tag, None, BOMB_PRIORITY, False, bomb=True)


def connect(sig, l):
    if l.times is None:
        return sig.connect(l.on, weak=l.weak, priority=l.priority)
    if l.times == 1 and l.token[-1] % 2:
        return sig.connect_once(l.on, l.weak, l.priority)
    return sig.connect_finite(l.on, times=l.times, weak=l.weak, priority=l.priority)


def mark_disconnected(l):
    with lock:
        l.disconnected_by = threading.get_ident()
        stats["disconnects"] += 1


def final_checks(sig, drain):
    for _ in range(4):  # every counted listener gets enough emissions after its connect
        drain()
    for l in registry:
        if l.times is None:
            continue
        if l.disconnected_by is None and l.calls != l.times:
            problem(f"{l.token} (times={l.times}, weak={l.weak}) called {l.calls} times")
    expected_len = sum(
        1 for l in registry if l.times is None and l.disconnected_by is None
    ) + sum(1 for ref in dropped if ref() is not None and ref().times is None
            and ref().disconnected_by is None)
    if len(sig) != expected_len:
        problem(f"len {len(sig)}, expected {expected_len}")
    if sorted(all_ids) != list(range(len(all_ids))):
        problem(f"ids not unique and consecutive: {len(set(all_ids))} distinct of {len(all_ids)}")
    if sig.connect(print) != len(all_ids):
        problem("next id does not follow the ids handed out")


def finish(**extra):
    stats.update(extra)
    print(json.dumps({"problems": problems, "stats": stats}))
    sys.exit(1 if problems else 0)
'''

SYNC_STORM = (
    COMMON
    + r'''
sig = Signal("storm")
barrier = threading.Barrier(THREADS)


def emit(mode, own_active):
    local.called = []
    policy = "collect" if mode == "collect" else "fast_fail"
    try:
        results = sig.emit(mode, on_error=policy)
    except Bomb as exc:
        check_bomb(local.called, exc)
        with lock:
            stats["bombs"] += 1
    else:
        if normalise(results) != expected_results(local.called, mode):
            problem(f"results {results!r} do not match the listeners called")
    check_called(local.called, mode, own_active)
    with lock:
        stats["emits"] += 1


def worker(index):
    rng = random.Random(SEED * 1000 + index)
    own = {}  # token -> listener, for every listener of this thread that is kept alive
    id_of = {}
    active = []  # unlimited listeners still connected, in connection order
    barrier.wait()
    for i in range(ITERATIONS):
        l = new_listener(rng, (index, i))
        if l.times is None and sum(1 for a in active if not a.bomb) >= 4:
            l = Listener((index, i), 2, 0, l.weak)
        own[l.token] = l
        id_of[l.token] = connect(sig, l)
        if l.times is None:
            active.append(l)
        l = None
        if active and rng.random() < 0.3:
            victim = active.pop(rng.randrange(len(active)))
            if not sig.disconnect(id_of[victim.token]):
                problem(f"disconnect of live {victim.token} returned False")
            mark_disconnected(victim)
        if rng.random() < 0.05:
            # Disconnecting a counted listener: it may already have been retired.
            victim = rng.choice(list(own.values()))
            if victim.times is not None and victim.disconnected_by is None:
                sig.disconnect(id_of[victim.token])
                mark_disconnected(victim)
        weak_active = [a for a in active if a.weak]
        if weak_active and rng.random() < 0.1:
            # Drop the only reference to a weak listener's object.
            victim = weak_active[0]
            active.remove(victim)
            del own[victim.token]
            with lock:
                dropped.append(weakref.ref(victim))
        victim = weak_active = None
        emit(rng.choice(["plain", "collect", "bomb"]), active)
        if rng.random() < 0.1:
            scoped = Listener((index, i, "with"), None, rng.choice(PRIORITIES), False)
            with sig.connected(scoped.on, priority=scoped.priority) as scoped_id:
                id_of[scoped.token] = scoped_id
                emit("plain", active + [scoped])
            mark_disconnected(scoped)
            own[scoped.token] = scoped
            emit("plain", active)
        if rng.random() < 0.05:
            repr(sig)
            len(sig)
        if index == 0 and i % 100 == 50:
            gc.collect()
    with lock:
        all_ids.extend(id_of.values())
        registry.extend(own.values())


def once_cell_race(rounds):
    """Many threads make the first weak connection and the first emission of a new signal at
    the same moment."""
    for _ in range(rounds):
        fresh = Signal()
        gate = threading.Barrier(THREADS)
        keep = [Listener(("race", n), None, 0, True) for n in range(THREADS)]
        results = []

        def racer(n):
            gate.wait()
            fresh.connect(keep[n].on, weak=True)
            local.called = []
            got = fresh.emit("plain")
            with lock:
                results.append(len(got))

        threads = [threading.Thread(target=racer, args=(n,)) for n in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        local.called = []
        if len(fresh) != THREADS or len(fresh.emit("plain")) != THREADS:
            problem("a weak connection was lost in the first-use race")


threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join()
final_checks(sig, lambda: emit("plain", []))
once_cell_race(20)
finish()
'''
)

ASYNC_STORM = (
    COMMON
    + r"""
import asyncio

# The first event loop of a process sets a flag of the socket module's own (whether
# socketpair() takes SOCK_CLOEXEC) without a lock on CPython 3.13: made here, before the
# threads, so that ThreadSanitizer does not report that race of the interpreter's.
asyncio.new_event_loop().close()

sig = Signal("async storm")
barrier = threading.Barrier(THREADS)


async def emit_async(mode, own_active):
    local.called = []
    local.coroutines = []
    policy = "collect" if mode == "collect" else "fast_fail"
    try:
        pending = sig.emit_async(mode, on_error=policy)
    except Bomb as exc:
        check_bomb(local.called, exc)
        for body in local.coroutines:
            if inspect.getcoroutinestate(body) != inspect.CORO_CLOSED:
                problem("an awaitable was not closed when a later listener raised")
        with lock:
            stats["bombs"] += 1
    else:
        called = local.called
        results = await pending
        if normalise(results) != expected_results(called, mode):
            problem(f"awaited results {results!r} do not match the listeners called")
    check_called(local.called, mode, own_active)
    with lock:
        stats["emits"] += 1


async def main(index):
    rng = random.Random(SEED * 1000 + index)
    own = {}
    id_of = {}
    active = []
    for i in range(ITERATIONS):
        l = new_listener(rng, (index, i), coro_allowed=True)
        if l.times is None and sum(1 for a in active if not a.bomb) >= 4:
            l = Listener((index, i), 2, 0, l.weak, coro=l.coro)
        own[l.token] = l
        id_of[l.token] = connect(sig, l)
        if l.times is None:
            active.append(l)
        l = None
        if active and rng.random() < 0.3:
            victim = active.pop(rng.randrange(len(active)))
            if not sig.disconnect(id_of[victim.token]):
                problem(f"disconnect of live {victim.token} returned False")
            mark_disconnected(victim)
        weak_active = [a for a in active if a.weak]
        if weak_active and rng.random() < 0.1:
            victim = weak_active[0]
            active.remove(victim)
            del own[victim.token]
            with lock:
                dropped.append(weakref.ref(victim))
        victim = weak_active = None
        await emit_async(rng.choice(["plain", "collect", "bomb"]), active)
    with lock:
        all_ids.extend(id_of.values())
        registry.extend(own.values())


def worker(index):
    barrier.wait()
    asyncio.run(main(index))


threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join()


def drain():
    asyncio.run(emit_async("plain", []))


final_checks(sig, drain)
finish()
"""
)


RACED_CONNECTS = r"""
import json
import random
import sys
import threading

from tallowmere import Signal

# At least ROUNDS rounds; with UNTIL_INVERTED, more (up to 20) until some connects have
# reached the list in the other order than they drew their ids.
THREADS, PER_THREAD, ROUNDS, UNTIL_INVERTED = (int(a) for a in sys.argv[1:5])
PRIORITIES = [0, 0, 0, 1, -1]
problems = []
stats = {"inversions": 0, "disconnects": 0}


def problem(text):
    if len(problems) < 50:
        problems.append(text)


def run_threads(target):
    threads = [threading.Thread(target=target, args=(n,)) for n in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def one_round(seed):
    rng = random.Random(seed)
    sig = Signal()
    barrier = threading.Barrier(THREADS)
    token_of = {}  # id -> token; each thread writes its own keys

    def connector(index):
        barrier.wait()
        for i in range(PER_THREAD):
            token = (index, i)
            priority = PRIORITIES[i % len(PRIORITIES)]
            token_of[sig.connect(lambda t=token: t, priority=priority)] = token

    run_threads(connector)
    total = THREADS * PER_THREAD
    if sorted(token_of) != list(range(total)):
        problem("ids are not distinct and consecutive")
    id_of = {token: cid for cid, token in token_of.items()}
    order = sig.emit()  # the order in which the connects took the lock
    ids = [id_of[t] for t in order]
    priorities = [PRIORITIES[t[1] % len(PRIORITIES)] for t in order]
    if priorities != sorted(priorities, reverse=True):
        problem("priorities out of order")
    for index in range(THREADS):  # each thread's connects stand in its own order
        own = [t for t in order if t[0] == index and PRIORITIES[t[1] % len(PRIORITIES)] == 0]
        if own != sorted(own):
            problem(f"thread {index}'s listeners out of order")
    stats["inversions"] += sum(
        1 for a, b, pa, pb in zip(ids, ids[1:], priorities, priorities[1:]) if pa == pb and a > b
    )

    # Half the ids from one thread, in random order, with ids gone or never issued between.
    victims = rng.sample(ids, total // 2)
    gone = set()
    for n, cid in enumerate(victims):
        if sig.disconnect(cid) is not True:
            problem(f"disconnect of live id {cid} did not return True")
        gone.add(cid)
        if sig.disconnect(cid) is not False or sig.disconnect(total + n) is not False:
            problem("disconnect of an id that is gone returned True")
        if n % 1000 == 0:
            if sig.emit() != [t for t in order if id_of[t] not in gone]:
                problem("disconnect changed the order of the others")
    # The rest from two threads at once for every id: exactly one of them removes it.
    rest = [cid for cid in ids if cid not in gone]
    outcomes = [[] for _ in range(THREADS)]

    def disconnector(index):
        mine = [cid for n, cid in enumerate(rest) if n % (THREADS // 2) == index // 2]
        random.Random(seed * 100 + index).shuffle(mine)
        barrier.wait()
        outcomes[index] = [(cid, sig.disconnect(cid)) for cid in mine]

    run_threads(disconnector)
    removed = sorted(cid for result in outcomes for cid, ok in result if ok)
    if removed != sorted(rest):
        problem("concurrent disconnects did not remove every id exactly once")
    if len(sig) != 0 or sig.emit() != []:
        problem("listeners left over")
    stats["disconnects"] += len(victims) + len(removed)


rounds = 0
while rounds < ROUNDS or (UNTIL_INVERTED and not stats["inversions"] and rounds < 20):
    one_round(rounds)
    rounds += 1
stats["rounds"] = rounds
print(json.dumps({"problems": problems, "stats": stats}))
sys.exit(1 if problems else 0)
"""


SHARED_DICT_STORM = r"""
import ctypes
import json
import sys
import threading
import time

from tallowmere import Signal

# Emitters hand one dict from C to emit (or to Signal) while writers keep storing fresh
# strings in it, which frees the ones stored before.
THREADS, TARGET, SECONDS = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
call = ctypes.pythonapi.PyObject_Call
call.restype = ctypes.py_object
call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]

problems = []
counts = {"calls": 0, "writes": 0}
lock = threading.Lock()
stop = threading.Event()
sig = Signal()
if TARGET == "emit":
    shared = {"on_error": "collect", "x": 1}
    key, texts = "on_error", ["collect", "fast_fail"]
    sig.connect(lambda **k: k)
    expected = [{"x": 1}]
else:
    shared = {"name": "first"}
    key, texts = "name", ["first", "second"]
    expected = [f'Signal(name="{t}", listeners=0)' for t in texts]


def fresh(i):
    return "".join(list(texts[i % 2]))  # a new object each time


def emitter():
    n = 0
    while not stop.is_set():
        try:
            if TARGET == "emit":
                result = call(sig.emit, (), shared)
                ok = result == expected
            else:
                ok = repr(call(Signal, (), shared)) in expected
        except BaseException as exc:  # reported below
            ok, result = False, exc
        if not ok:
            with lock:
                if len(problems) < 20:
                    problems.append(repr(result) if TARGET == "emit" else "bad name")
        n += 1
    with lock:
        counts["calls"] += n


def writer():
    n = 0
    while not stop.is_set():
        shared[key] = fresh(n)
        n += 1
    with lock:
        counts["writes"] += n


threads = [threading.Thread(target=emitter) for _ in range(5)]
threads += [threading.Thread(target=writer) for _ in range(3)]
for t in threads:
    t.start()
time.sleep(SECONDS)
stop.set()
for t in threads:
    t.join()
print(json.dumps({"problems": problems, "stats": counts}))
sys.exit(1 if problems else 0)
"""


EVERY_OPERATION = r"""
import asyncio
import gc
import json
import random
import sys
import threading

from tallowmere import Signal

THREADS, ITERATIONS, SEED = (int(a) for a in sys.argv[1:4])
PRIORITIES = [3, 1, 0, 0, -1]
OPERATIONS = ["connect", "once", "finite", "disconnect", "drop", "emit", "emit_async", "len",
              "repr", "with"]

if hasattr(sys, "setswitchinterval"):
    sys.setswitchinterval(1e-5)

# The first event loop of a process sets a flag of the socket module's own (whether
# socketpair() takes SOCK_CLOEXEC) without a lock on CPython 3.13: made here, before the
# threads, so that ThreadSanitizer does not report that race of the interpreter's.
asyncio.new_event_loop().close()

sig = Signal("every operation")
barrier = threading.Barrier(THREADS)
lock = threading.Lock()  # guards everything below that threads share
problems = []
listener_of = {}  # id -> listener, for every id handed out
open_ids = []  # ids that any thread may disconnect (not those of a running with block)
removed = set()  # ids that a disconnect reported removed
stats = dict.fromkeys(OPERATIONS, 0)


def problem(text):
    with lock:
        if len(problems) < 50:
            problems.append(text)


class Listener:
    def __init__(self, token, times=None, coro=False):
        self.token = token
        self.times = times  # None for an unlimited listener
        self.coro = coro
        self.calls = 0
        self.removed = False

    def on(self, *args, **kwargs):
        with lock:
            self.calls += 1
            calls = self.calls
        if self.times is not None and calls > self.times:
            problem(f"{self.token} called {calls} times, allowed {self.times}")
        return self.body() if self.coro else self.token

    async def body(self):
        await asyncio.sleep(0)
        return self.token


def issued(cid, listener, shared=True):
    with lock:
        if cid in listener_of:
            problem(f"id {cid} handed out twice")
        listener_of[cid] = listener
        if shared:
            open_ids.append(cid)


def check_results(results, awaited):
    for r in results:
        if asyncio.iscoroutine(r):
            if awaited:
                problem("emit_async handed back an awaitable unawaited")
            r.close()
        elif not isinstance(r, tuple):
            problem(f"result {r!r} is no listener's token")


async def emit_async(i, index):
    return await sig.emit_async(i, key=index)


def worker(index):
    rng = random.Random(SEED * 1000 + index)
    loop = asyncio.new_event_loop()
    own = []  # keeps weak listeners' objects alive until dropped
    barrier.wait()
    for i in range(ITERATIONS):
        op = rng.choice(OPERATIONS)
        stats[op] += 1  # a rough count: racing increments may be lost
        weak = rng.random() < 0.4
        priority = rng.choice(PRIORITIES)
        if op in ("connect", "once", "finite"):
            times = {"connect": None, "once": 1, "finite": rng.randint(2, 4)}[op]
            l = Listener((index, i), times, coro=rng.random() < 0.3)
            if op == "connect":
                cid = sig.connect(l.on, weak=weak, priority=priority)
            elif op == "once":
                cid = sig.connect_once(l.on, weak, priority)
            else:
                cid = sig.connect_finite(l.on, times=times, weak=weak, priority=priority)
            own.append(l)
            issued(cid, l)
        elif op == "disconnect":
            with lock:
                cid = rng.choice(open_ids) if open_ids else None
            if cid is not None and sig.disconnect(cid):
                with lock:
                    if cid in removed:
                        problems.append(f"id {cid} removed twice")
                    removed.add(cid)
                    listener_of[cid].removed = True
        elif op == "drop":
            if own:
                victim = own.pop(rng.randrange(len(own)))
                if victim.times is not None:
                    own.append(victim)  # counted listeners stay alive for the final count
                victim = None
        elif op == "emit":
            check_results(sig.emit(i, on_error=rng.choice(["fast_fail", "collect"])), False)
        elif op == "emit_async":
            check_results(loop.run_until_complete(emit_async(i, index)), True)
        elif op == "len":
            if len(sig) < 0:
                problem("negative length")
        elif op == "repr":
            if "every operation" not in repr(sig):
                problem(f"repr {repr(sig)!r} lacks the name")
        else:
            l = Listener((index, i, "with"))
            with sig.connected(l.on, weak=weak, priority=priority) as cid:
                issued(cid, l, shared=False)
                results = sig.emit(i)
                check_results(results, False)  # closes the others' coroutines
                if l.token not in results:
                    problem(f"{l.token} not called inside its with block")
            if sig.disconnect(cid):
                problem(f"{l.token} still connected after its with block")
        if index == 0 and i % 100 == 50:
            gc.collect()
    loop.close()
    with lock:
        own_of[index] = own


def guarded(index):
    try:
        worker(index)
    except BaseException as exc:  # noqa: BLE001 - reported as a problem
        problem(f"thread {index}: {type(exc).__name__}: {exc}")


own_of = {}
threads = [threading.Thread(target=guarded, args=(n,)) for n in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join()

for _ in range(4):  # every counted listener gets its emissions
    check_results(sig.emit(), False)
for cid, l in listener_of.items():
    if l.times is not None and not l.removed and l.calls != l.times:
        problem(f"{l.token} (times={l.times}) called {l.calls} times")
if sorted(listener_of) != list(range(len(listener_of))):
    problem("ids not distinct and consecutive")
for cid in listener_of:
    sig.disconnect(cid)
if len(sig) != 0 or sig.emit() != []:
    problem(f"{len(sig)} listeners left after every id was disconnected")
print(json.dumps({"problems": problems, "stats": stats}))
sys.exit(1 if problems else 0)
"""


WEAK_METHOD_TYPE_CHANGES = r"""
import json
import sys
import threading
import types
import weakref

from tallowmere import Signal

THREADS, ROUNDS = int(sys.argv[1]), int(sys.argv[2])
original = weakref.WeakMethod.__call__
stop = threading.Event()
problems = []


class Owner:
    def method(self):
        return "method"


def rewrite():
    # A fresh copy of __call__ each time, so that the one it replaces loses its last reference.
    while not stop.is_set():
        weakref.WeakMethod.__call__ = types.FunctionType(
            original.__code__, original.__globals__, original.__name__, original.__defaults__,
            original.__closure__)
    weakref.WeakMethod.__call__ = original


def emitter():
    owner = Owner()
    for _ in range(ROUNDS):
        sig = Signal()  # reads the layout of WeakMethod at its first emission
        sig.connect(owner.method, weak=True)
        for _ in range(3):
            got = sig.emit()
            if got != ["method"]:
                problems.append(repr(got))


rewriters = [threading.Thread(target=rewrite) for _ in range(2)]
emitters = [threading.Thread(target=emitter) for _ in range(THREADS - 2)]
for t in rewriters + emitters:
    t.start()
for t in emitters:
    t.join()
stop.set()
for t in rewriters:
    t.join()
print(json.dumps({"problems": problems[:50], "stats": {}}))
sys.exit(1 if problems else 0)
"""


def run_storm(script, *args, env_extra=None):
    env = dict(os.environ, **(env_extra or {}))
    module_dir = os.path.dirname(os.path.abspath(tallowmere.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    proc = subprocess.run(
        [sys.executable, "-c", script, str(THREADS), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=STORM_TIMEOUT,
        env=env,
    )
    assert proc.stdout.strip(), f"storm exited with {proc.returncode}: {proc.stderr[-4000:]}"
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["problems"] == [], report
    assert proc.returncode == 0, proc.stderr[-4000:]
    return report["stats"]


@pytest.mark.parametrize("seed", [1, 2])
def test_sync_storm_loses_nothing(seed):
    """Exact call counts for counted listeners, no call after a disconnect from the
    disconnecting thread, results and order of every emission, final length and ids."""
    stats = run_storm(SYNC_STORM, scaled(400), seed)
    assert stats["emits"] >= THREADS * scaled(400)
    assert stats["disconnects"] > 0 and stats["bombs"] > 0


@pytest.mark.parametrize("seed", [1, 2])
def test_async_storm_loses_nothing(seed):
    """The same checks with emit_async on one event loop per thread, coroutine listeners
    among the others, and closed awaitables when a later listener raises."""
    stats = run_storm(ASYNC_STORM, scaled(300), seed)
    assert stats["emits"] >= THREADS * scaled(300)
    assert stats["disconnects"] > 0 and stats["bombs"] > 0


def test_raced_connects_are_found_by_disconnect():
    """Connects that draw their ids at once may reach the list in the other order than they
    drew (only where threads run at the same time); disconnect then cannot rely on the ids of
    a run of equal priority being in order, and still removes exactly the listener named,
    keeping the order in which the connects took the lock."""
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    parallel = FREE_THREADED and (cores or 1) > 1
    stats = run_storm(RACED_CONNECTS, scaled(2000), 3, int(parallel))
    assert stats["disconnects"] == stats["rounds"] * THREADS * scaled(2000)
    if parallel:
        assert stats["inversions"] > 0  # the search had to cope with runs out of id order
    elif IS_CPYTHON and not FREE_THREADED:
        assert stats["inversions"] == 0  # the interpreter lock keeps connects whole


@pytest.mark.skipif(
    UNDER_TSAN and sys.version_info[:2] == (3, 13),
    reason="CPython 3.13 frees a function reading its weak-reference list without the lock "
    "under which another thread clears a weak reference to it: ThreadSanitizer reports that "
    "race of the interpreter's when, as here, a listener's function dies while its weak "
    "reference is dropped",
)
def test_weak_functions_die_while_threads_emit():
    """A plain weak reference is read while the emission takes its snapshot: here its referent
    dies, and new weak listeners arrive, while other threads emit. Every result comes from a
    listener that was alive, and the dead ones are retired."""
    import threading

    from conftest import collect

    sig = tallowmere.Signal()
    keep = {}
    stop = threading.Event()
    bad = []

    def make(i):
        def listener():
            return i

        return listener

    def emit_until_stopped():
        try:
            while not stop.is_set():
                bad.extend(r for r in sig.emit() if not isinstance(r, int))
        except BaseException as exc:  # noqa: BLE001 - reported by the assertion below
            bad.append(exc)

    threads = [threading.Thread(target=emit_until_stopped) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        for i in range(3000):
            keep[i] = make(i)
            sig.connect(keep[i], weak=True)
            keep.pop(i - 8, None)  # the listener connected 8 rounds ago loses its function
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert bad == []
    collect()
    results = sig.emit()
    assert set(keep) <= set(results)
    if IS_CPYTHON:  # PyPy may clear a weak reference only on a later collection
        assert sorted(results) == sorted(keep)
        assert len(sig) == len(keep) == 8


@pytest.mark.skipif(not IS_CPYTHON, reason="hands the dict over from C through ctypes.pythonapi")
@pytest.mark.parametrize("target", ["emit", "Signal"])
def test_dict_shared_with_writers_while_threads_bind_it(target):
    """Five threads hand one dict to emit (or to Signal(**shared)) from C while three keep
    storing fresh strings at on_error (or name) in it: the binding reads only what it holds
    (a private copy, or references of its own), so no freed string is read and every
    emission gets the other keywords and a valid policy."""
    # Freed memory is overwritten, so that reading a string after it was freed fails plainly.
    malloc = {"PYTHONMALLOC": "mimalloc_debug" if FREE_THREADED else "debug"}
    stats = run_storm(SHARED_DICT_STORM, target, 0.5 if FREE_THREADED else 0.2, env_extra=malloc)
    assert stats["calls"] > 0 and stats["writes"] > 0


def test_every_operation_at_once_on_one_signal():
    """Every operation of a signal from several threads at once: connects of each kind, strong
    and weak, disconnects of ids that other threads hold, weak listeners losing their objects,
    emit and emit_async, len, repr and with blocks. No id is handed out or removed twice, no
    counted listener is called beyond its count nor short of it, a with block's listener is
    called inside it and gone after it, and nothing is left once every id is disconnected."""
    stats = run_storm(EVERY_OPERATION, scaled(400), 3)
    assert all(count > 0 for count in stats.values()), stats


@cpython_only("PyPy always calls weak methods: no layout of WeakMethod is read there")
def test_weak_methods_resolve_while_their_type_changes():
    """Fresh signals read the layout of weakref.WeakMethod and resolve weak methods through
    it while other threads keep replacing WeakMethod.__call__ with fresh copies, each freeing
    the one before: every emission still gets the method's result."""
    run_storm(WEAK_METHOD_TYPE_CHANGES, scaled(2000))
