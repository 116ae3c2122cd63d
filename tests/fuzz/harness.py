"""Differential harness: random programs of operations on two signals, run on tallowmere and on
the listener-list model (tests/listener_model.py) in lockstep.

The input bytes are read as a program: connect, connect_once and connect_finite (strong and
weak, at several priorities, one at a time or by the dozen), refused connects, disconnect,
connected with and without `with` (and its __exit__ after the signal was replaced), emit and
emit_async under both error policies (and invalid ones), dropping listener objects, gc
collections, and replacing a signal by a new one, the old one left to the collector (through
its traversal when listeners refer to it). Listeners are methods of `Target` objects
(or the targets themselves, for weakref.ref). They record every call; some raise (Exception, a
BaseException subclass, KeyboardInterrupt), some return awaitables, and some run a program of
their own, so emissions nest, also inside coroutines that an emit_async is gathering.

For each emission the model says which listeners are called and in which order; the listeners'
records say what they got and returned, which the emission's result or exception must match by
identity. Lengths and reprs are compared after every operation, and once an input is done, every
listener object must be gone. The first difference raises Disagreement.

`run_input(data)` runs one input; it needs no fuzzer, so tests can replay inputs with it.
"""

import asyncio
import gc
import inspect
import warnings
import weakref

from listener_model import ListenerModel
from tallowmere import Signal

PRIORITIES = [-(2**31), -1, 0, 0, 1, 1, 7, 2**31 - 1]
# None: on_error left out; the last two are refused.
POLICIES = [None, "fast_fail", "fast_fail", "collect", "collect", "collect", "fast-fail", 0]
TIMES = [1, 2, 3, True, 2**64 - 1]  # for connect_finite
METHODS = ["ok", "bad", "halt", "interrupt", "act", "coro", "future", "lure", "trap", "call"]
MAX_OPS = 64  # top-level operations per input
MAX_DEPTH = 3  # emissions open at once before listeners stop running their programs
BUDGET = 60  # operations that listeners and `with` blocks may run per input
CALL_BUDGET = 1500  # listener calls per input after which listeners stop running programs
MAX_CALLS = 20000  # listener calls per input after which emissions are skipped
MANY = 160  # connect_many adds listeners up to this length (past 64, the largest stack snapshot)
REFUSED_WEAK = (
    "Callback passed with weak=True has no other strong reference and would be "
    "garbage collected immediately."
)
BAD_POLICY = "on_error must be 'fast_fail' or 'collect'."


class Disagreement(AssertionError):
    pass


class Boom(Exception):
    pass


class Halt(BaseException):
    pass


class Leave(Exception):
    """Ends a `with` block early."""


RAISES = {"bad": Boom, "halt": Halt, "interrupt": KeyboardInterrupt}


class Token:
    """A listener's result; results are compared by identity."""

    __slots__ = ("source",)

    def __init__(self, source):
        self.source = source

    def __repr__(self):
        return f"Token({self.source})"


class Lure:
    """Awaitable whose `close` lookup raises: emit_async's closing pass stops at it."""

    def __init__(self, token, error):
        self.token = token
        self.error = error

    def __await__(self):
        yield from ()
        return self.token

    @property
    def close(self):
        raise self.error


class Trap:
    """Its `__await__` lookup raises, which ends emit_async under either policy."""

    def __init__(self, error):
        self.error = error

    @property
    def __await__(self):
        raise self.error


class Unweakable:
    __slots__ = ()

    def __call__(self, *args, **kwargs):
        return None


_current = None  # the Harness running the current input


class Target:
    def __init__(self, index, program=(), coro_mode=0, cyclic=False):
        self.index = index
        self.program = program
        self.coro_mode = coro_mode
        self.cycle = self if cyclic else None  # only a collection frees it


def _listener(method):
    """A listener method that reports each call to the running harness as `method`."""

    def listener(self, *args, **kwargs):
        return _current.called(self, method, args, kwargs)

    listener.__name__ = method
    return listener


# The target itself is the listener "call" (held through weakref.ref when weak).
for _method in METHODS:
    setattr(Target, "__call__" if _method == "call" else _method, _listener(_method))


class Call:
    """One listener call, as the listener saw it."""

    def __init__(self, target, method, args, kwargs):
        self.target = target
        self.method = method
        self.args = args
        self.kwargs = kwargs
        self.returned = None
        self.raised = None
        self.token = None  # what awaiting `returned` gives, for futures and lures
        self.started = False  # coroutine bodies: started, finished and their outcome
        self.done = False
        self.value = None
        self.error = None

    def outcome(self):
        return self.raised if self.raised is not None else self.returned

    def __repr__(self):
        return f"{self.method}@{self.target}"


class Frame:
    """An emission in progress: the calls the model expects and the calls made."""

    def __init__(self, expected):
        self.expected = expected
        self.calls = []


def calls_made(entries, fast_fail, is_async):
    """The entries an emission gets to call: it stops after a listener that raises under
    fast_fail and, in emit_async, after a result whose `__await__` lookup raises."""
    made = []
    for e in entries:
        made.append(e)
        if (fast_fail and e.method in RAISES) or (is_async and e.method == "trap"):
            break
    return made


def loop_running():
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


_loop = None


def event_loop():
    global _loop
    if _loop is None:
        _loop = asyncio.new_event_loop()
    return _loop


# --- decoding ------------------------------------------------------------------------------


class Reader:
    """Small numbers from the input bytes; past the end every read gives 0."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def more(self):
        return self.pos < len(self.data)

    def pick(self, n):
        if self.pos >= len(self.data):
            return 0
        byte = self.data[self.pos]
        self.pos += 1
        return byte % n


def read_who(r, level):
    """An existing target by number, or a new one with its program."""
    if r.pick(4) == 0:
        return ("new", read_program(r, level + 1), r.pick(8), r.pick(4) == 0)
    return ("old", r.pick(16))


def read_program(r, level):
    if level > 2:
        return ()
    return tuple(read_op(r, level) for _ in range(r.pick(4)))


def read_op(r, level):
    kind = r.pick(18)
    s = r.pick(2)
    if kind <= 3:
        return (
            "connect",
            s,
            r.pick(3),
            TIMES[r.pick(len(TIMES))],
            r.pick(3) == 0,
            PRIORITIES[r.pick(len(PRIORITIES))],
            read_who(r, level),
            METHODS[r.pick(len(METHODS))],
        )
    if kind == 4:
        return (
            "connect_many",
            s,
            1 + r.pick(96),
            r.pick(256),
            read_who(r, level),
            METHODS[r.pick(len(METHODS))],
        )
    if kind == 5:
        return ("refused", s, r.pick(len(REFUSALS)))
    if kind in (6, 7):
        return ("disconnect", s, r.pick(256))
    if kind == 8:
        return (
            "connected",
            s,
            r.pick(3) == 0,
            PRIORITIES[r.pick(len(PRIORITIES))],
            read_who(r, level),
            METHODS[r.pick(len(METHODS))],
            r.pick(4),
            read_program(r, level + 1),
        )
    if kind in (9, 10, 11):
        return ("emit", s, POLICIES[r.pick(len(POLICIES))], r.pick(3), r.pick(2) == 1)
    if kind in (12, 13):
        return (
            "emit_async",
            s,
            POLICIES[r.pick(len(POLICIES))],
            r.pick(3),
            r.pick(2) == 1,
            r.pick(4) != 0,
        )
    if kind == 14:
        return ("drop", r.pick(16))
    if kind == 15:
        return ("renew", s, r.pick(2) == 1)
    if kind == 16:
        return ("exit_open", r.pick(16))
    return ("collect", (0, 0, 1, 2)[r.pick(4)])


# Calls that must fail, given a signal `s`, a listener `f` and a callable `u` that takes no
# weak references: (call, exception type, the start of its message or None). None of them
# may change the signal or use up an id.
REFUSALS = [
    (lambda s, f, u: s.connect(42), TypeError, "Callback must be a function."),
    (lambda s, f, u: s.connect_once(None), TypeError, "Callback must be a function."),
    (lambda s, f, u: s.connect_finite(f, 0), TypeError, "times must be greater than zero."),
    (lambda s, f, u: s.connect_finite(42, 0), TypeError, "Callback must be a function."),
    (
        lambda s, f, u: s.connect_finite(f, 0, weak=True),
        TypeError,
        "times must be greater than zero.",
    ),
    (lambda s, f, u: s.connect_finite(f, -1), OverflowError, None),
    (lambda s, f, u: s.connect_finite(f, 2**64), OverflowError, None),
    (lambda s, f, u: s.connect_finite(f, "2"), TypeError, "argument 'times': "),
    (
        lambda s, f, u: s.connect_finite(f),
        TypeError,
        "Signal.connect_finite() missing 1 required positional argument: 'times'",
    ),
    (lambda s, f, u: s.connect(lambda *a, **k: None, weak=True), TypeError, REFUSED_WEAK),
    (lambda s, f, u: s.connect_once(Target(-1).ok, weak=True), TypeError, REFUSED_WEAK),
    (lambda s, f, u: s.connect(u, weak=True), TypeError, None),
    (lambda s, f, u: s.connect(f, priority=2**31), OverflowError, None),
    (lambda s, f, u: s.connect(f, priority=-(2**31) - 1), OverflowError, None),
    (lambda s, f, u: s.connect(f, priority="1"), TypeError, "argument 'priority': "),
    (lambda s, f, u: s.connect(f, weak=1), TypeError, "argument 'weak': "),
    (lambda s, f, u: s.connect(), TypeError, None),
    (lambda s, f, u: s.connect(f, False, 0, 1), TypeError, None),
    (lambda s, f, u: s.connect(f, callback=f), TypeError, None),
    (lambda s, f, u: s.connect(f, bogus=1), TypeError, None),
    (lambda s, f, u: s.connected(42), TypeError, "Callback must be a function."),
    (lambda s, f, u: s.connected(f, weak=None), TypeError, "argument 'weak': "),
    (lambda s, f, u: s.disconnect(-1), OverflowError, None),
    (lambda s, f, u: s.disconnect(2**64), OverflowError, None),
    (lambda s, f, u: s.disconnect("0"), TypeError, "argument 'id': "),
    (lambda s, f, u: s.disconnect(), TypeError, None),
    (lambda s, f, u: s.emit(on_error=None), TypeError, "argument 'on_error': "),
]


# --- the harness ---------------------------------------------------------------------------


class Harness:
    def __init__(self, reader):
        self.reader = reader
        self.signals = [Signal("a"), Signal()]
        self.names = ['"a"', "None"]
        self.models = [ListenerModel(), ListenerModel()]
        self.held = {}  # index -> Target that the harness keeps alive
        self.refs = []  # weak reference to every target, by index
        self.issued = []  # ids returned by the signals
        self.open = []  # (SignalConnection, its signal's model, id) not yet exited
        self.frames = []  # emissions in progress, innermost last
        self.budget = BUDGET
        self.calls = 0
        self.trace = []
        self.failure = None
        self.oldest = -1  # the oldest generation that a collection of the program went through

    # --- checks ------------------------------------------------------------------------

    def fail(self, message):
        if self.failure is None:
            recent = "\n  ".join(self.trace[-40:])
            self.failure = f"{message}\nlast operations (depth, operation):\n  {recent}"
        raise Disagreement(self.failure)

    def check(self, condition, message):
        """`message` is a string or a function that makes one (only on failure)."""
        if not condition:
            self.fail(message() if callable(message) else message)

    def check_lengths(self):
        for sig, model, name in zip(self.signals, self.models, self.names):
            n = len(model)
            self.check(
                len(sig) == n, lambda: f"len(signal {name}) is {len(sig)}, the model has {n}"
            )
            text = repr(sig)
            self.check(
                text == f"Signal(name={name}, listeners={n})",
                lambda: f"repr is {text}, the model has {n} listeners",
            )

    def alive(self, index):
        return self.refs[index]() is not None

    # --- targets and listeners -----------------------------------------------------------

    def obtain(self, who):
        if who[0] == "old" and self.held:
            keys = sorted(self.held)
            return self.held[keys[who[1] % len(keys)]]
        _, program, coro_mode, cyclic = who if who[0] == "new" else ("new", (), 0, False)
        target = Target(len(self.refs), program, coro_mode, cyclic)
        self.refs.append(weakref.ref(target))
        self.held[target.index] = target
        return target

    def called(self, target, method, args, kwargs):
        self.check(
            bool(self.frames), lambda: f"{method}@{target.index} called outside any emission"
        )
        frame = self.frames[-1]
        call = Call(target.index, method, args, kwargs)
        frame.calls.append(call)
        n = len(frame.calls)
        self.check(
            n <= len(frame.expected),
            lambda: f"call {n} ({call}) where the model expects {frame.expected}",
        )
        want = frame.expected[n - 1]
        self.check(
            (want.target, want.method) == (target.index, method),
            lambda: f"call {n} is {call}, the model expects {want}",
        )
        depth = len(self.frames)
        self.calls += 1
        if method in ("act", "call") and depth <= MAX_DEPTH and self.calls < CALL_BUDGET:
            self.run_program(target.program, depth)
        if method in RAISES:
            call.raised = RAISES[method](target.index)
            raise call.raised
        if method == "coro":
            call.returned = self.body(target, call, depth)
        elif method == "future":
            call.token = Token(target.index)
            call.returned = event_loop().create_future()
            call.returned.set_result(call.token)
        elif method == "lure":
            call.token = Token(target.index)
            call.returned = Lure(call.token, Boom("close", target.index))
        elif method == "trap":
            call.returned = Trap(Boom("__await__", target.index))
        else:
            call.returned = Token(target.index)
        return call.returned

    async def body(self, target, call, depth):
        call.started = True
        mode = target.coro_mode
        if mode & 1:
            await asyncio.sleep(0)
        if mode & 2 and depth <= MAX_DEPTH and self.calls < CALL_BUDGET:
            await self.run_program_async(target.program, depth)
        call.done = True
        if mode & 4:
            call.error = Boom("body", target.index)
            raise call.error
        call.value = Token(target.index)
        return call.value

    # --- running programs ----------------------------------------------------------------

    def run_program(self, program, depth):
        for op in program:
            if self.budget <= 0:
                return
            self.budget -= 1
            self.run(op, depth)

    async def run_program_async(self, program, depth):
        for op in program:
            if self.budget <= 0:
                return
            self.budget -= 1
            if op[0] == "emit_async":
                self.trace.append(f"{depth} {op}")
                await self.emit_async_awaited(op, depth)
                self.check_lengths()
            else:
                self.run(op, depth)

    def run_top(self, op):
        if op[0] == "emit_async" and op[5]:
            self.trace.append(f"0 {op}")
            event_loop().run_until_complete(self.emit_async_awaited(op, 0))
            self.check_lengths()
        else:
            self.run(op, 0)

    def run(self, op, depth):
        self.trace.append(f"{depth} {op}")
        getattr(self, "op_" + op[0])(op, depth)
        self.check_lengths()

    # --- operations ----------------------------------------------------------------------

    def op_connect(self, op, depth):
        _, s, how, times, weak, priority, who, method = op
        target = self.obtain(who)
        callback = target if method == "call" else getattr(target, method)
        sig = self.signals[s]
        try:
            if how == 0:
                connection_id, remaining = sig.connect(callback, weak, priority), None
            elif how == 1:
                connection_id = sig.connect_once(callback, weak=weak, priority=priority)
                remaining = 1
            else:
                connection_id = sig.connect_finite(
                    callback, times=times, weak=weak, priority=priority
                )
                remaining = int(times)
        except BaseException as exc:
            self.fail(f"connect raised {exc!r}")
        entry = self.models[s].connect(priority, target.index, method, weak, remaining)
        self.check(
            connection_id == entry.id,
            lambda: f"connect returned {connection_id}, the model's id is {entry.id}",
        )
        self.issued.append(connection_id)

    def op_connect_many(self, op, depth):
        _, s, count, seed, who, method = op
        target = self.obtain(who)
        callback = target if method == "call" else getattr(target, method)
        sig, model = self.signals[s], self.models[s]
        for i in range(min(count, MANY - len(model))):
            priority = (seed * 31 + i * 17) % 9 - 4
            weak = (seed >> 5) & 1 == 1 and i % 3 == 0
            times = None if seed & 3 == 0 else (seed + i) % 4 or None
            try:
                if times is None:
                    connection_id = sig.connect(callback, weak=weak, priority=priority)
                else:
                    connection_id = sig.connect_finite(callback, times, weak, priority)
            except BaseException as exc:
                self.fail(f"connect raised {exc!r}")
            entry = model.connect(priority, target.index, method, weak, times)
            self.check(
                connection_id == entry.id,
                lambda: f"connect returned {connection_id}, the model's id is {entry.id}",
            )
            self.issued.append(connection_id)

    def op_refused(self, op, depth):
        _, s, kind = op
        call, exc_type, message = REFUSALS[kind]
        try:
            result = call(self.signals[s], self.obtain(("old", 0)).ok, Unweakable())
        except BaseException as exc:
            self.check(
                type(exc) is exc_type and (message is None or str(exc).startswith(message)),
                lambda: f"refusal {kind} raised {exc!r}, expected {exc_type.__name__}: {message}",  # noqa: F821
            )
        else:
            self.fail(f"refusal {kind} returned {result!r}, expected {exc_type.__name__}")

    def op_disconnect(self, op, depth):
        _, s, choice = op
        model = self.models[s]
        if self.issued and choice % 4:
            connection_id = self.issued[choice % len(self.issued)]
        else:
            connection_id = model.next_id + choice % 3  # not issued by this signal
        expected = model.disconnect(connection_id)
        sig = self.signals[s]
        try:
            removed = (
                sig.disconnect(connection_id) if choice & 1 else sig.disconnect(id=connection_id)
            )
        except BaseException as exc:
            self.fail(f"disconnect({connection_id}) raised {exc!r}")
        self.check(
            removed is expected,
            lambda: f"disconnect({connection_id}) returned {removed!r}, the model says {expected}",
        )

    def op_connected(self, op, depth):
        _, s, weak, priority, who, method, mode, program = op
        target = self.obtain(who)
        callback = target if method == "call" else getattr(target, method)
        sig, model = self.signals[s], self.models[s]
        try:
            connection = sig.connected(callback, weak=weak, priority=priority)
        except BaseException as exc:
            self.fail(f"connected raised {exc!r}")
        # Only the harness's `held` keeps a weak listener's target alive in the block.
        entry = model.connect(priority, target.index, method, weak)
        del target, callback
        self.issued.append(entry.id)
        if mode == 0:  # no `with`: stays connected until op_exit_open, if it comes
            self.check(connection.__enter__() == entry.id, "__enter__ gave another id")
            self.open.append((connection, model, entry.id))
            return
        leave = Leave() if mode == 2 else None
        try:
            with connection as connection_id:
                self.check(
                    connection_id == entry.id,
                    lambda: f"with connected(...) gave {connection_id}, expected {entry.id}",
                )
                self.check(connection.__enter__() == entry.id, "__enter__ gave another id")
                if mode == 3:
                    removed = sig.disconnect(connection_id)
                    self.check(
                        removed is model.disconnect(connection_id),
                        lambda: f"disconnect in the with block returned {removed!r}",
                    )
                self.run_program(program, depth)
                if leave is not None:
                    raise leave
        except Leave as exc:
            self.check(exc is leave, "another Leave left the with block")
        else:
            self.check(leave is None, "the with block swallowed its exception")
        model.disconnect(entry.id)
        self.check(connection.__exit__(None, None, None) is False, "__exit__ did not return False")

    def op_emit(self, op, depth):
        _, s, policy, nargs, keyword = op
        if self.calls >= MAX_CALLS:
            return
        sig, model = self.signals[s], self.models[s]
        args = tuple(range(nargs))
        kwargs = {"k": nargs} if keyword else {}
        if self.refused_policy(policy, lambda: sig.emit(*args, on_error=policy, **kwargs)):
            return
        fast_fail = policy != "collect"
        frame = Frame(calls_made(model.take(self.alive), fast_fail, False))
        self.frames.append(frame)
        try:
            if policy is None:
                result = sig.emit(*args, **kwargs)
            else:
                result = sig.emit(*args, on_error=policy, **kwargs)
            raised = None
        except BaseException as exc:
            result, raised = None, exc
        finally:
            self.frames.pop()
        self.check_calls(frame, args, kwargs)
        last = frame.calls[-1] if frame.calls else None
        if fast_fail and last is not None and last.raised is not None:
            self.check(
                raised is last.raised,
                lambda: (
                    f"emit raised {raised!r} and returned {result!r}, "
                    f"expected the {last.raised!r} of {last}"
                ),
            )
            self.check_traceback(raised, "emit")
        else:
            self.check(raised is None, lambda: f"emit raised {raised!r}")
            self.check_results(result, [c.outcome() for c in frame.calls], "emit")

    def op_emit_async(self, op, depth):
        """emit_async where the caller cannot await: with no running loop it must raise
        RuntimeError; inside a running loop the coroutine it returns is closed unawaited."""
        frame, args, kwargs, fast_fail, raised, coroutine = self.start_async(op)
        if frame is None:
            return
        self.check_async_start(frame, fast_fail, raised, coroutine, loop_running())
        if coroutine is not None:
            coroutine.close()

    async def emit_async_awaited(self, op, depth):
        frame, args, kwargs, fast_fail, raised, coroutine = self.start_async(op)
        if frame is None:
            return
        self.check_async_start(frame, fast_fail, raised, coroutine, True)
        if coroutine is None:
            return
        try:
            result, raised = await coroutine, None
        except BaseException as exc:
            result, raised = None, exc
        expected, first_error = [], None
        for c in frame.calls:
            if c.method == "coro" and c.raised is None:
                self.check(c.done, lambda: f"{c} was not awaited to its end")
                expected.append(c.error if c.error is not None else c.value)
                if c.error is not None and first_error is None:
                    first_error = c.error
            elif c.token is not None:
                expected.append(c.token)
            else:
                expected.append(c.outcome())
        if fast_fail and first_error is not None:
            self.check(
                raised is first_error,
                lambda: f"awaiting emit_async raised {raised!r}, expected {first_error!r}",
            )
        else:
            self.check(raised is None, lambda: f"awaiting emit_async raised {raised!r}")
            self.check_results(result, expected, "awaiting emit_async")

    def start_async(self, op):
        _, s, policy, nargs, keyword, _ = op
        if self.calls >= MAX_CALLS:
            return (None,) * 6
        sig, model = self.signals[s], self.models[s]
        args = tuple(range(nargs))
        kwargs = {"k": nargs} if keyword else {}
        if self.refused_policy(policy, lambda: sig.emit_async(*args, on_error=policy, **kwargs)):
            return (None,) * 6
        fast_fail = policy != "collect"
        frame = Frame(calls_made(model.take(self.alive), fast_fail, True))
        self.frames.append(frame)
        try:
            if policy is None:
                coroutine = sig.emit_async(*args, **kwargs)
            else:
                coroutine = sig.emit_async(*args, on_error=policy, **kwargs)
            raised = None
        except BaseException as exc:
            coroutine, raised = None, exc
        finally:
            self.frames.pop()
        self.check_calls(frame, args, kwargs)
        return frame, args, kwargs, fast_fail, raised, coroutine

    def check_async_start(self, frame, fast_fail, raised, coroutine, running):
        """What emit_async itself raised or returned, and which awaitables it closed."""
        calls = frame.calls
        last = calls[-1] if calls else None
        closed = set()
        if last is not None and last.method == "trap":
            expected = last.returned.error
        elif last is not None and fast_fail and last.raised is not None:
            expected = last.raised
            for c in calls[:-1]:
                if c.method == "lure":
                    expected = c.returned.error
                    break
                if c.method == "coro":
                    closed.add(id(c))
        elif not running:
            expected = RuntimeError
        else:
            expected = None
        if expected is RuntimeError:
            self.check(
                type(raised) is RuntimeError,
                lambda: f"emit_async with no running loop raised {raised!r}",
            )
        elif expected is not None:
            self.check(
                raised is expected, lambda: f"emit_async raised {raised!r}, expected {expected!r}"
            )
            if expected is last.raised:
                self.check_traceback(raised, "emit_async")
        else:
            self.check(
                raised is None and inspect.iscoroutine(coroutine),
                lambda: f"emit_async raised {raised!r} and returned {coroutine!r}",
            )
        for c in calls:
            if c.method == "coro":
                state = inspect.getcoroutinestate(c.returned)
                want = inspect.CORO_CLOSED if id(c) in closed else inspect.CORO_CREATED
                self.check(
                    state == want and not c.started,
                    lambda: f"{c}'s coroutine is {state} (started: {c.started}), expected {want}",
                )

    def refused_policy(self, policy, call):
        if policy in (None, "fast_fail", "collect"):
            return False
        try:
            result = call()
        except TypeError as exc:
            message = BAD_POLICY if isinstance(policy, str) else "argument 'on_error': "
            self.check(str(exc).startswith(message), lambda: f"on_error={policy!r} raised {exc!r}")  # noqa: F821
        except BaseException as exc:
            self.fail(f"on_error={policy!r} raised {exc!r}")
        else:
            self.fail(f"on_error={policy!r} returned {result!r}")
        return True

    def check_calls(self, frame, args, kwargs):
        got = [(c.target, c.method) for c in frame.calls]
        want = [(e.target, e.method) for e in frame.expected]
        self.check(got == want, lambda: f"calls {frame.calls}, the model expects {frame.expected}")
        for c in frame.calls:
            self.check(
                c.args == args and c.kwargs == kwargs,
                lambda: f"{c} got {c.args} {c.kwargs}, expected {args} {kwargs}",
            )

    def check_traceback(self, exc, what):
        """A listener's exception leaves the emission with the traceback it was raised with,
        which ends in the listener."""
        tb = exc.__traceback__
        while tb is not None and tb.tb_next is not None:
            tb = tb.tb_next
        self.check(
            tb is not None and tb.tb_frame.f_code is Harness.called.__code__,
            lambda: f"{what} raised {exc!r} without the listener's traceback",
        )

    def check_results(self, result, expected, what):
        self.check(
            type(result) is list
            and len(result) == len(expected)
            and all(a is b for a, b in zip(result, expected)),
            lambda: f"{what} gave {result!r}, expected {expected!r}",
        )

    def op_renew(self, op, depth):
        """A new signal takes the place of signal s. With `tie`, the held targets refer to the
        old one, which is then collected only with them (through its traversal, if it holds
        them strongly)."""
        _, s, tie = op
        if tie:
            for target in self.held.values():
                target.keep = self.signals[s]
        self.signals[s] = Signal("a") if s == 0 else Signal()
        self.models[s] = ListenerModel()

    def op_exit_open(self, op, depth):
        """__exit__ of a connection made without `with`, whose signal may have been renewed."""
        if self.open:
            connection, model, connection_id = self.open.pop(op[1] % len(self.open))
            model.disconnect(connection_id)
            self.check(
                connection.__exit__(None, None, None) is False, "__exit__ did not return False"
            )

    def op_drop(self, op, depth):
        keys = sorted(self.held)
        if keys:
            del self.held[keys[op[1] % len(keys)]]

    def op_collect(self, op, depth):
        self.oldest = max(self.oldest, op[1])
        gc.collect(op[1])


def run_input(data):
    """Runs one input; raises Disagreement on the first difference from the model."""
    global _current
    was_enabled = gc.isenabled()
    gc.disable()  # only the program's own collections free cycles
    try:
        with warnings.catch_warnings():
            # Coroutines that a program never awaits warn when they are freed.
            warnings.simplefilter("ignore")
            harness = Harness(Reader(data))
            _current = harness
            try:
                reader = harness.reader
                for _ in range(MAX_OPS):
                    if not reader.more():
                        break
                    harness.run_top(read_op(reader, 0))
                    if harness.failure is not None:
                        raise Disagreement(harness.failure)
                if harness.failure is not None:
                    raise Disagreement(harness.failure)
            finally:
                _current = None
            refs, trace = harness.refs, harness.trace
            # With automatic collections off, what the program made is in the generations
            # that its own collections moved it to, or in the youngest.
            generation = min(harness.oldest + 1, 2)
            del harness
            gc.collect(generation)
            leaked = [i for i, ref in enumerate(refs) if ref() is not None]
            if leaked:
                recent = "\n  ".join(trace[-40:])
                raise Disagreement(
                    f"targets {leaked} outlived their signals\nlast operations:\n  {recent}"
                )
    finally:
        if was_enabled:
            gc.enable()
