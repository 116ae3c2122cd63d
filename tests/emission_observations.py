"""What listeners and callers can observe of an emission, one function per case, each
returning plain data. Run as a script it prints every case's data as JSON, so that one process
can run them with the native loop (TALLOWMERE_NATIVE_EMIT=1) and another without, and the
outputs be compared (tests/test_emission_loops.py)."""

import asyncio
import functools
import gc
import json
import sys
import threading
import traceback
import warnings
import weakref

import tallowmere

CASES = {}

# Run as `emission_observations.py padded`, every signal starts with this many strong listeners
# (called last), so that the signals of the cases with weak or counted listeners are long
# enough for the embedded loop too; plainly, those signals are short and take the native loop.
PADDING = 8


def pad(*args, **kwargs):
    return None


def Signal():
    s = tallowmere.Signal()
    if "padded" in sys.argv[1:]:
        for _ in range(PADDING):
            s.connect(pad, priority=-1000)
    return s


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def frames(exc):
    """Where a traceback passes: function names, and lines relative to this file."""
    return [
        (f.name, f.lineno if f.filename == __file__ else f.filename)
        for f in traceback.extract_tb(exc.__traceback__)
    ]


def raiser(exc_type):
    def listener(*args, **kwargs):
        raise exc_type(*args)

    return listener


class Counter:
    def __init__(self):
        self.calls = 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        return ("object", args, sorted(kwargs.items()))

    def method(self, *args, **kwargs):
        return ("method", args, sorted(kwargs.items()))


def plain(*args, **kwargs):
    return ("plain", args, sorted(kwargs.items()))


def connect_kinds(s):
    counter = Counter()
    s.connect(plain)
    s.connect(counter)
    s.connect(counter.method, priority=5)
    s.connect(functools.partial(plain, "bound"))
    s.connect(len)
    return counter


@case
def results_of_each_kind_twice():
    s = Signal()
    connect_kinds(s)
    out = [s.emit((1, 2)), s.emit("ab"), s.emit([3], on_error="collect")]
    s2 = Signal()
    connect_kinds(s2)
    s2.disconnect(s2.connect(plain))
    out.append([repr(r) for r in s2.emit((1,))])
    return repr(out)


@case
def keywords_and_positional():
    s = Signal()
    s.connect(lambda *a, **k: (a, sorted(k.items())))
    s.connect(lambda x, y=0: x + y)
    return repr([s.emit(1), s.emit(1, y=2), s.emit(x=3, y=4), s.emit(x=5, on_error="collect")])


class OwnHashKey(str):
    """A key whose __eq__ and __hash__ must not be asked by the search for on_error."""

    def __hash__(self):
        return 7

    def __eq__(self, other):
        raise AssertionError("__eq__ of a keyword asked")


class EqualToAllKey(str):
    def __hash__(self):
        return hash("on_error")

    def __eq__(self, other):
        return True


@case
def on_error_keys_however_spelled():
    s = Signal()
    s.connect(lambda *a, **k: sorted((type(key).__name__, str(key), v) for key, v in k.items()))
    s.connect(raiser(KeyError))
    built = "".join(["on_", "error"])
    out = []
    for keywords in (
        {built: "collect", "a": 1},
        {OwnHashKey("on_error"): "collect", "b": 2},
        {"x": 1, EqualToAllKey("other"): 2, OwnHashKey("on_error"): "collect"},
        {EqualToAllKey("other"): 2},
        {OwnHashKey("on_error"): "collect"},
        {built: "Collect"},
        {OwnHashKey("on_error"): 3},
    ):
        try:
            out.append(["ok", [repr(r) for r in s.emit(1, **keywords)]])
        except BaseException as exc:
            out.append(["raised", repr(exc)])
    return out


@case
def listener_mutating_its_kwargs():
    s = Signal()
    s.connect(lambda **k: k.pop("x"))
    s.connect(lambda **k: sorted(k))
    return s.emit(x=1, y=2)


@case
def collected_exceptions_and_tracebacks():
    s = Signal()
    s.connect(plain)
    s.connect(raiser(ValueError))
    s.connect(raiser(KeyboardInterrupt))
    s.connect(raiser(SystemExit))
    s.connect(raiser(GeneratorExit))
    s.connect(plain)
    out = []
    for _ in range(2):
        results = s.emit(7, on_error="collect")
        out.append(
            [
                (type(r).__name__, r.args, frames(r)) if isinstance(r, BaseException) else r
                for r in results
            ]
        )
    return out


@case
def fast_fail_exception_identity_and_traceback():
    raised = []
    called = []

    def fail(*args):
        exc = LookupError("boom")
        raised.append(exc)
        raise exc

    s = Signal()
    s.connect(lambda *a: called.append("before"))
    s.connect(fail)
    s.connect(lambda *a: called.append("after"))
    out = []
    for _ in range(2):
        try:
            s.emit(1)
        except LookupError as exc:
            out.append((exc is raised[-1], frames(exc), exc.__context__ is None))
    return [out, called]


@case
def exception_context_inside_an_except_block():
    s = Signal()
    s.connect(lambda: 1 / 0)
    try:
        raise KeyError("outer")
    except KeyError:
        collected = s.emit(on_error="collect")[0]
        try:
            s.emit()
        except ZeroDivisionError as exc:
            raised = exc
    return [repr(collected.__context__), repr(raised.__context__), repr(sys.exc_info()[1])]


@case
def exc_info_seen_by_listeners():
    seen = []
    s = Signal()
    s.connect(raiser(ValueError))
    s.connect(lambda: seen.append(repr(sys.exc_info()[1])))
    s.emit(on_error="collect")
    try:
        raise KeyError("handled")
    except KeyError:
        s.emit(on_error="collect")
    return seen


@case
def caller_frame_seen_by_listeners():
    s = Signal()

    def where():
        frame = sys._getframe(1)
        return [frame.f_code.co_name, frame.f_back.f_code.co_name]

    s.connect(where)
    s.connect(where)
    return s.emit()


@case
def warning_with_stacklevel_two():
    s = Signal()
    s.connect(lambda: warnings.warn("from a listener", stacklevel=2))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s.emit()
        s.emit()
    return [(w.filename == __file__, w.lineno, str(w.message)) for w in caught]


@case
def trace_and_profile_events():
    s = Signal()

    def listener():
        return 1

    s.connect(listener)
    s.connect(listener)
    events = []

    def tracer(frame, event, arg):
        events.append(("trace", event, frame.f_code.co_name))
        return None

    def profiler(frame, event, arg):
        if event in ("call", "return"):
            events.append(("profile", event, frame.f_code.co_name))

    s.emit()  # the first emission may make what later ones use
    sys.settrace(tracer)
    try:
        s.emit()
    finally:
        sys.settrace(None)
    sys.setprofile(profiler)
    try:
        s.emit()
    finally:
        sys.setprofile(None)
    # Only the listeners' own frames: C calls appear in profiles under names of their own.
    return [e for e in events if e[2] == "listener"]


@case
def len_read_by_listeners():
    s = Signal()
    s.connect(lambda: len(s))
    s.connect(lambda: s.connect(plain) and len(s))
    s.connect(lambda: len(s))
    return [s.emit(), s.emit()]


@case
def connect_and_disconnect_during_emission():
    log = []
    s = Signal()
    ids = {}

    def first():
        log.append("first")
        ids["late"] = s.connect(lambda: log.append("late"))
        s.disconnect(ids["third"])

    s.connect(first)
    s.connect(lambda: log.append("second"))
    ids["third"] = s.connect(lambda: log.append("third"))
    s.emit()
    s.disconnect(s.connect(plain))
    out = [list(log)]
    log.clear()
    s.emit()
    out.append(list(log))
    return out


@case
def counted_listeners_mixed_with_strong():
    s = Signal()
    s.connect(lambda: "strong")
    s.connect_once(lambda: "once")
    s.connect_finite(lambda: "twice", 2)
    return [s.emit(), s.emit(), s.emit(), len(s)]


@case
def nested_emissions():
    s = Signal()
    depth = []

    def nest(level):
        depth.append(level)
        if level < 5:
            return s.emit(level + 1)
        return level

    s.connect(nest)
    s.connect(lambda level: -level)
    return [s.emit(0), depth]


@case
def weak_referents_dying_mid_emission():
    log = []

    class Holder:
        def __init__(self, name):
            self.name = name

        def method(self):
            log.append(self.name)
            return self.name

    holders = {name: Holder(name) for name in ("a", "c", "d")}
    d_ref = weakref.ref(holders["d"])

    def killer():
        # c and d were resolved before the first listener, so both are called still.
        holders.pop("c", None)
        holders.pop("d", None)
        gc.collect()
        gc.collect()
        return "killer"

    s = Signal()
    s.connect(holders["a"].method, weak=True)
    s.connect(killer)
    s.connect(holders["c"].method, weak=True)
    s.connect(lambda: d_ref() is None)
    s.connect(holders["d"].method, weak=True)
    first = s.emit()
    gc.collect()
    return [first, s.emit(), len(s), log]


@case
def on_error_with_weak_listeners_dying():
    """The search for on_error comes before the weak references are resolved and the dead
    retired: a binding that fails retires nothing."""

    class Holder:
        def method(self, *args, **kwargs):
            return ("method", args, sorted(kwargs.items()))

    holders = [Holder(), Holder()]
    s = Signal()
    s.connect(holders[0].method, weak=True)
    s.connect(raiser(KeyError))
    s.connect(holders[1].method, weak=True)
    out = [[repr(r) for r in s.emit(1, on_error="collect", a=2)]]
    del holders[1]
    gc.collect()
    gc.collect()
    for keywords in ({"on_error": "Collect", "a": 3}, {"on_error": 4}, {"on_error": "collect"}):
        try:
            out.append(["ok", [repr(r) for r in s.emit(1, **keywords)], len(s)])
        except BaseException as exc:
            out.append(["raised", repr(exc), len(s)])
    try:
        s.emit(5, b=6)
    except KeyError as exc:
        out.append(["raised", repr(exc), len(s)])
    return out


@case
def strong_listener_released_once_disconnected():
    """Released by the emission it disconnected itself in, and collected after it. (Within that
    emission the embedded loop's tuple of the listeners still holds it.)"""
    state = {"calls": 0}

    class Listener:
        def __call__(self):
            state["calls"] += 1
            if state["calls"] == 2:
                s.disconnect(state["id"])

    s = Signal()
    listener = Listener()
    ref = weakref.ref(listener)
    state["id"] = s.connect(listener)
    del listener
    s.connect(lambda: None)
    out = [s.emit(), s.emit()]
    for _ in range(3):  # PyPy frees what native code let go of on the second collection
        gc.collect()
    return [out, ref() is None, len(s)]


@case
def threads_emitting_on_one_signal():
    s = Signal()
    for i in range(8):
        s.connect(functools.partial(lambda i: i, i))
    bad = []
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            s.disconnect(s.connect(lambda: -1, priority=-1))

    def emitter():
        for _ in range(300):
            results = s.emit()
            # The eight, then at most one churned listener, then any padding.
            rest = [r for r in results[8:] if r is not None]
            if results[:8] != list(range(8)) or rest not in ([], [-1]):
                bad.append(results)

    churner = threading.Thread(target=churn)
    churner.start()
    emitters = [threading.Thread(target=emitter) for _ in range(3)]
    for t in emitters:
        t.start()
    for t in emitters:
        t.join()
    stop.set()
    churner.join()
    return [bad[:3], s.emit()]


# --- emit_async ----------------------------------------------------------------------------


class Closable:
    """An awaitable that records being closed; its close() may fail, or looking it up may."""

    def __init__(self, log, name, close_fails=False, lookup_fails=False):
        self.log, self.name = log, name
        self.close_fails, self.lookup_fails = close_fails, lookup_fails

    def __await__(self):
        self.log.append(("awaited", self.name))
        yield  # a bare yield lets the loop run once
        return self.name

    def __getattribute__(self, attr):
        if attr == "close" and object.__getattribute__(self, "lookup_fails"):
            raise KeyError("close lookup")
        return object.__getattribute__(self, attr)

    def close(self):
        self.log.append(("closed", self.name))
        if self.close_fails:
            raise ValueError("close")


class NoClose:
    def __await__(self):
        yield
        return "no close"


class AwaitLookupFails:
    def __getattr__(self, attr):
        raise KeyError(attr)


def run_async(s, *args, **kwargs):
    async def main():
        try:
            results = await s.emit_async(*args, **kwargs)
        except BaseException as exc:
            return ["raised", repr(exc), frames(exc), repr(exc.__context__)]
        return [
            "ok",
            [
                (type(r).__name__, r.args, frames(r)) if isinstance(r, BaseException) else repr(r)
                for r in results
            ],
        ]

    return asyncio.run(main())


def async_signal(log, **closable):
    async def coro(x):
        return ("coro", x)

    s = Signal()
    s.connect(plain)
    s.connect(coro)
    s.connect(lambda x: Closable(log, "closable", **closable))
    s.connect(lambda x: NoClose())
    s.connect(lambda x: [x])
    return s


@case
def async_results_and_collect():
    log = []
    s = async_signal(log)
    s.connect(raiser(ValueError))
    s.connect(raiser(KeyboardInterrupt))
    s.connect(lambda x: Closable(log, "last"))
    return [run_async(s, 3, on_error="collect"), run_async(s, 4), log, run_async(Signal())]


@case
def async_fast_fail_closes_what_was_gathered():
    out = []
    for closable in ({}, {"close_fails": True}, {"lookup_fails": True}):
        log = []
        s = async_signal(log, **closable)
        s.connect(raiser(ValueError))
        s.connect(lambda x, log=log: log.append("after"))
        try:
            raise KeyError("handled")
        except KeyError:
            out.append([run_async(s, 1), log])
    return out


@case
def async_await_lookup_failure():
    log = []
    s = async_signal(log)
    s.connect(lambda x: AwaitLookupFails())
    s.connect(lambda x: log.append("after"))
    return [run_async(s, 1), run_async(s, 2, on_error="collect"), log]


@case
def async_without_a_running_loop():
    out = []
    for emitted_before in (False, True):  # the second signal knows its finaliser already
        log = []
        s = async_signal(log)
        if emitted_before:
            out.append(run_async(s, 0))
        try:
            s.emit_async(1)
        except RuntimeError as exc:
            out.append([repr(exc), frames(exc), log])
        else:
            out.append("no error")
    return out


@case
def async_weak_listeners_dying_between_emissions():
    class Holder:
        def __init__(self, name):
            self.name = name

        async def method(self, x):
            return (self.name, x)

    holders = {name: Holder(name) for name in ("a", "b")}
    s = Signal()
    s.connect(holders["a"].method, weak=True)
    s.connect(plain)
    s.connect(holders["b"].method, weak=True)
    out = [run_async(s, 1), run_async(s, 2)]
    del holders["b"]
    gc.collect()
    gc.collect()
    # A binding that fails retires nothing.
    out += [run_async(s, 5, on_error="Collect", key="k"), len(s)]
    out += [run_async(s, 3), len(s), run_async(s, 4, on_error="collect", key="k")]
    return out


def main():
    out = {}
    for name, fn in CASES.items():
        try:
            out[name] = ["ok", fn()]
        except BaseException as exc:  # an observation too
            out[name] = ["raised", repr(exc), frames(exc)]
    json.dump(out, sys.stdout, default=repr)


if __name__ == "__main__":
    main()
