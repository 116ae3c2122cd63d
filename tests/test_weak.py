"""Weak listeners: which callbacks are accepted, how they are stored, and how dead ones go."""

import builtins
import functools  # noqa: F401 (the sources compiled below use it)
import gc
import re
import sys
import textwrap
import weakref
from types import SimpleNamespace

import pytest

from conftest import (
    FREE_THREADED,
    IS_CPYTHON,
    SEES_NATIVE_REFERENTS,
    collect,
    requires_refcount,
    requires_weakref_refusal,
)
from tallowmere import Signal

REFUSAL = (
    "Callback passed with weak=True has no other strong reference and would be "
    "garbage collected immediately."
)
REFUSAL_RE = f"^{re.escape(REFUSAL)}$"

# From 3.14 CPython loads a local variable onto the value stack without a new reference, so
# a callback held only by a local reads one reference lower than before.
STACK_BORROWS_LOCALS = IS_CPYTHON and sys.version_info >= (3, 14)


class Target:
    def __init__(self, log=None, name="method"):
        self.log = [] if log is None else log
        self.name = name

    def method(self, *args, **kwargs):
        self.log.append((self.name, args, kwargs))
        return self.name


def module_function(*args, **kwargs):
    return "function"


# Each entry connects the callback that `make()` builds right in the call, so the only
# references to a fresh callback are the ones the call itself holds. The keywords are
# spelled out: a call through **kwargs would copy the arguments and add a reference.
CONNECTS = {
    "connect": lambda sig, make, weak=False, priority=0: sig.connect(
        make(), weak=weak, priority=priority
    ),
    "connect_once": lambda sig, make, weak=False, priority=0: sig.connect_once(
        make(), weak=weak, priority=priority
    ),
    "connect_finite": lambda sig, make, weak=False, priority=0: sig.connect_finite(
        make(), 3, weak=weak, priority=priority
    ),
    "connected": lambda sig, make, weak=False, priority=0: sig.connected(
        make(), weak=weak, priority=priority
    ).__enter__(),
}


@pytest.fixture(params=sorted(CONNECTS))
def via(request):
    return request.param


def stored_objects(sig):
    """The objects the signal's entries hold, in list order (only where SEES_NATIVE_REFERENTS)."""
    return gc.get_referents(sig)


@pytest.fixture
def refcount_as(monkeypatch):
    """Replaces sys.getrefcount by a function reporting `count`; returns what it was given."""
    seen = []

    def install(count):
        def fake(obj):
            seen.append(obj)
            return count

        monkeypatch.setattr(sys, "getrefcount", fake, raising=False)
        return seen

    return install


@pytest.fixture
def imports(monkeypatch):
    """Records the imports of sys and weakref; names put into `failing` raise ImportError."""
    state = SimpleNamespace(seen=[], failing=set())
    real_import = builtins.__import__

    def recording_import(name, *args, **kwargs):
        if name in ("sys", "weakref"):
            state.seen.append(name)
        if name in state.failing:
            raise ImportError(f"import of {name} blocked")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", recording_import)
    return state


# --- acceptance and refusal under real reference counts -------------------------------


@requires_refcount
@pytest.mark.parametrize(
    "make, kind",
    [
        pytest.param(lambda held: held.method, weakref.WeakMethod, id="held-object-method"),
        pytest.param(lambda held: module_function, weakref.ref, id="module-function"),
    ],
)
def test_weak_accepts_callbacks_held_elsewhere(via, make, kind):
    held = Target()
    sig = Signal()
    assert CONNECTS[via](sig, lambda: make(held), weak=True) == 0
    (stored,) = stored_objects(sig)
    assert type(stored) is kind
    assert stored() == make(held)
    assert len(sig) == 1


@requires_refcount
@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: Target().method, id="fresh-instance-method"),
        pytest.param(lambda: lambda: None, id="inline-lambda"),
    ],
)
def test_weak_refuses_callbacks_nothing_else_holds(via, make):
    sig = Signal()
    with pytest.raises(TypeError) as info:
        CONNECTS[via](sig, make, weak=True)
    assert type(info.value) is TypeError
    assert str(info.value) == REFUSAL
    assert len(sig) == 0
    assert sig.connect(module_function) == 0  # the refused call drew no id


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda held: held.method, id="held-object-method"),
        pytest.param(lambda held: module_function, id="module-function"),
        pytest.param(lambda held: Target().method, id="fresh-instance-method"),
        pytest.param(lambda held: lambda: "lambda", id="inline-lambda"),
    ],
)
def test_strong_connect_accepts_every_callable(via, make):
    held = Target()
    sig = Signal()
    assert CONNECTS[via](sig, lambda: make(held), weak=False) == 0
    if SEES_NATIVE_REFERENTS:
        (stored,) = stored_objects(sig)
        assert not isinstance(stored, weakref.ref)
        assert callable(stored)
    assert len(sig) == 1


# --- the same cases written out in a function body -----------------------------------
# How the interpreter passes an argument (a new reference, a borrowed one from a local, a
# temporary) is what the reference test sees, so every case is a literal call in a function
# body, never routed through a helper. Each setup leaves the listener in scope while the body
# emits.


class Holder:
    def method(self):
        return "method"

    @staticmethod
    def static():
        return "static"


HELD = Holder()


def _partial_target():
    return "partial"


# Source of the body before the call, and the expression that names the callback.
ACCEPTED_BODIES = {
    "local function": ("def on_event():\n    return 'local'", "on_event"),
    "local object's method": ("holder = Holder()", "holder.method"),
    "function in a cell": (
        "def on_event():\n    return 'cell'\ndef uses_cell():\n    return on_event",
        "on_event",
    ),
    "function in a dict": ("table = {'f': lambda: 'dict'}", "table['f']"),
    "function in a list": ("table = [lambda: 'list']", "table[0]"),
    "module-level function": ("", "module_function"),
    "module-level object's method": ("", "HELD.method"),
    "class attribute": ("", "Holder.static"),
}
REFUSED_BODIES = {
    "lambda literal": ("", "lambda: 'lambda'"),
    "fresh object's method": ("", "Holder().method"),
    "fresh partial": ("", "functools.partial(_partial_target)"),
}
# Every way of connecting weakly, as a call expression around the callback.
WEAK_CALLS = {
    "connect": "sig.connect({cb}, weak=True)",
    "connect(callback=)": "sig.connect(callback={cb}, weak=True)",
    "connect_once": "sig.connect_once({cb}, weak=True)",
    "connect_finite": "sig.connect_finite({cb}, 2, weak=True)",
    "connected": "sig.connected({cb}, weak=True).__enter__()",
    "connected(callback=)": "sig.connected(callback={cb}, weak=True).__enter__()",
}


def compile_case(setup, callback, call):
    """A function `case(sig)` whose body runs `setup`, connects and then emits."""
    source = "def case(sig):\n" + textwrap.indent(
        f"{setup}\nconnection_id = {call.format(cb=callback)}\nreturn connection_id, sig.emit()\n",
        "    ",
    )
    namespace = {}
    exec(compile(source, "<weak case>", "exec"), globals(), namespace)
    return namespace["case"]


@pytest.mark.parametrize("call", sorted(WEAK_CALLS))
@pytest.mark.parametrize("body", sorted(ACCEPTED_BODIES))
def test_weak_accepts_callbacks_held_in_the_calling_frame(body, call):
    setup, callback = ACCEPTED_BODIES[body]
    sig = Signal()
    connection_id, results = compile_case(setup, callback, WEAK_CALLS[call])(sig)
    assert connection_id == 0
    assert len(results) == 1 and results[0] is not None
    if SEES_NATIVE_REFERENTS and call != "connect_once":
        (stored,) = stored_objects(sig)
        assert type(stored) is (weakref.WeakMethod if "method" in callback else weakref.ref)


@requires_refcount
@pytest.mark.parametrize("call", sorted(WEAK_CALLS))
@pytest.mark.parametrize("body", sorted(REFUSED_BODIES))
def test_weak_refuses_temporaries_in_the_calling_frame(body, call):
    setup, callback = REFUSED_BODIES[body]
    sig = Signal()
    with pytest.raises(TypeError, match=REFUSAL_RE):
        compile_case(setup, callback, WEAK_CALLS[call])(sig)
    assert len(sig) == 0
    assert sig.connect(module_function) == 0  # the refused call drew no id


# --- the reference test, with sys.getrefcount replaced ---------------------------------


def _fresh_function():
    return lambda: "fresh"


# The callbacks of the threshold tests: a bound method (its object is counted), a function
# that a global holds, and a fresh function that only the call's value stack holds.
THRESHOLD_CALLBACKS = {
    "bound": lambda held: held.method,
    "global": lambda held: module_function,
    "temporary": lambda held: _fresh_function(),
}


@pytest.mark.parametrize(
    "kind, count, accepted",
    [
        ("bound", 0, False),
        ("bound", 2, False),
        ("bound", 3, True),
        ("temporary", 1, False),
        ("temporary", 3, False),
        ("temporary", 4, True),
        ("global", 1, STACK_BORROWS_LOCALS),
        ("global", 3, STACK_BORROWS_LOCALS),
        ("global", 4, True),
        ("bound", 2**32 - 1, True),
        ("global", 2**32 - 1, True),
    ],
)
def test_reference_threshold(refcount_as, kind, count, accepted):
    """At or below the threshold a callback is refused; where locals are borrowed from the
    value stack, a callback without __self__ only when it is a temporary."""
    held = Target()
    make = THRESHOLD_CALLBACKS[kind]
    seen = refcount_as(count)
    sig = Signal()
    if accepted:
        assert sig.connect(make(held), weak=True) == 0
        assert len(sig) == 1
    else:
        with pytest.raises(TypeError, match=REFUSAL_RE):
            sig.connect(make(held), weak=True)
        assert len(sig) == 0
    # With __self__ the bound object is counted, otherwise the callback itself.
    assert len(seen) == 1
    if kind == "bound":
        assert seen[0] is held
    elif kind == "global":
        assert seen[0] is module_function
    else:
        assert seen[0].__name__ == "<lambda>"


# On free-threaded builds a count beyond 32 bits (deferred or immortal objects) saturates;
# elsewhere it cannot be narrowed and raises, as do counts beyond 64 bits and negative ones.
@pytest.mark.parametrize(
    "count, saturates",
    [
        (2**32, FREE_THREADED),
        (2**40, FREE_THREADED),
        (2**64, False),
        (-1, False),
        (-(2**40), False),
    ],
)
@pytest.mark.parametrize("has_self", [True, False])
def test_unrepresentable_count(refcount_as, has_self, count, saturates):
    held = Target()
    refcount_as(count)
    sig = Signal()
    callback = held.method if has_self else module_function
    if saturates:
        assert sig.connect(callback, weak=True) == 0
        assert len(sig) == 1
    else:
        with pytest.raises(OverflowError):
            sig.connect(callback, weak=True)
        assert len(sig) == 0
        assert sig.connect(module_function) == 0


def test_non_integer_count_raises_type_error(refcount_as):
    refcount_as(5.0)
    sig = Signal()
    with pytest.raises(TypeError):
        sig.connect(module_function, weak=True)
    assert len(sig) == 0
    assert sig.connect(module_function) == 0


@pytest.mark.parametrize("has_self", [True, False])
def test_getrefcount_failure_propagates(monkeypatch, has_self):
    error = RuntimeError("getrefcount failed")

    def failing(obj):
        raise error

    monkeypatch.setattr(sys, "getrefcount", failing, raising=False)
    held = Target()
    sig = Signal()
    with pytest.raises(RuntimeError) as info:
        sig.connect(held.method if has_self else module_function, weak=True)
    assert info.value is error
    assert len(sig) == 0
    assert sig.connect(module_function) == 0


def test_without_getrefcount_reference_test_is_skipped(monkeypatch, via):
    monkeypatch.delattr(sys, "getrefcount", raising=False)
    connect = CONNECTS[via]
    held = Target()
    sig = Signal()
    # Neither would pass the reference test; without a count they are taken as they are.
    assert connect(sig, lambda: Target().method, weak=True) == 0
    assert connect(sig, lambda: lambda: "lambda", weak=True) == 1
    assert connect(sig, lambda: held.method, weak=True) == 2
    assert len(sig) == 3
    collect()
    assert sig.emit(7) == ["method"]
    assert held.log == [("method", (7,), {})]
    assert len(sig) == (0 if via == "connect_once" else 1)


def test_getrefcount_lookup_failure_propagates(monkeypatch):
    """Only an AttributeError from the lookup means "no count"; other errors propagate."""
    monkeypatch.delattr(sys, "getrefcount", raising=False)
    sig = Signal()
    with monkeypatch.context() as m:

        def module_getattr(name):
            if name == "getrefcount":
                raise LookupError(name)
            raise AttributeError(name)  # other lookups, such as the import system's

        m.setattr(sys, "__getattr__", module_getattr, raising=False)
        with pytest.raises(LookupError, match="getrefcount"):
            sig.connect(module_function, weak=True)
    assert len(sig) == 0
    assert sig.connect(module_function, weak=True) == 0


# --- the __self__ test ----------------------------------------------------------------


class SelfRaises:
    def __init__(self, error):
        self.error = error

    @property
    def __self__(self):
        raise self.error

    def __call__(self):
        return "called"


def test_self_lookup_error_propagates(refcount_as):
    seen = refcount_as(100)
    error = RuntimeError("no self today")
    callback = SelfRaises(error)
    sig = Signal()
    with pytest.raises(RuntimeError) as info:
        sig.connect(callback, weak=True)
    assert info.value is error
    assert seen == []  # failed before the reference test
    assert len(sig) == 0
    assert sig.connect(module_function) == 0


def test_self_attribute_error_means_no_self(refcount_as):
    seen = refcount_as(100)
    callback = SelfRaises(AttributeError("__self__"))
    sig = Signal()
    assert sig.connect(callback, weak=True) == 0
    assert seen == [callback]
    if SEES_NATIVE_REFERENTS:
        (stored,) = stored_objects(sig)
        assert type(stored) is weakref.ref
    assert sig.emit() == ["called"]


class SelfOnce:
    """Has __self__ on the first lookup only; the second one raises."""

    def __init__(self, anchor):
        self.anchor = anchor
        self.lookups = 0

    @property
    def __self__(self):
        self.lookups += 1
        if self.lookups > 1:
            raise KeyError("second lookup")
        return self.anchor

    def __call__(self):
        return None


def test_second_self_lookup_error_propagates(refcount_as):
    seen = refcount_as(100)
    callback = SelfOnce(Target())
    sig = Signal()
    with pytest.raises(KeyError, match="second lookup"):
        sig.connect(callback, weak=True)
    assert callback.lookups == 2
    assert seen == []
    assert len(sig) == 0
    assert sig.connect(module_function) == 0


# --- failures of the weak-reference constructors --------------------------------------

ANCHOR = Target()


class NotAMethod:
    """Callable with a __self__ class attribute, but not a bound method."""

    __self__ = ANCHOR

    def __call__(self):
        return None


class NoWeakrefs:
    __slots__ = ()

    def __call__(self):
        return None


def constructor_error(ctor, obj):
    try:
        ctor(obj)
    except Exception as error:
        return type(error), str(error)
    raise AssertionError(f"{ctor} accepted {obj!r}")


@pytest.mark.parametrize(
    "obj, ctor",
    [
        pytest.param(NotAMethod(), weakref.WeakMethod, id="self-but-not-a-method"),
        pytest.param(
            NoWeakrefs(), weakref.ref, id="no-weakref-support", marks=requires_weakref_refusal
        ),
    ],
)
def test_weak_reference_constructor_error_propagates(via, obj, ctor):
    expected = constructor_error(ctor, obj)
    sig = Signal()
    gc.collect()
    before = sys.getrefcount(obj) if hasattr(sys, "getrefcount") else None
    with pytest.raises(Exception) as info:
        CONNECTS[via](sig, lambda: obj, weak=True)
    assert (type(info.value), str(info.value)) == expected
    assert len(sig) == 0
    if SEES_NATIVE_REFERENTS:
        assert stored_objects(sig) == []
    if before is not None:
        del info
        gc.collect()
        assert sys.getrefcount(obj) == before  # nothing kept a reference to it
    assert sig.connect(module_function) == 0  # no id consumed
    # The same callables are fine when held strongly.
    assert sig.connect(obj) == 1


# --- importing sys and weakref --------------------------------------------------------


def test_refused_weak_connects_do_not_fetch_weakref(imports, refcount_as):
    refcount_as(1)
    sig = Signal()
    held = Target()
    for connect in (sig.connect, sig.connect_once, sig.connected):
        with pytest.raises(TypeError, match=REFUSAL_RE):
            connect(held.method, weak=True)
    with pytest.raises(TypeError, match=REFUSAL_RE):
        sig.connect_finite(_fresh_function(), 2, weak=True)  # a temporary: refused everywhere
    assert imports.seen == ["sys"] * 4

    refcount_as(10)
    del imports.seen[:]
    assert sig.connect(held.method, weak=True) == 0
    assert sig.connect_finite(module_function, 2, weak=True) == 1
    assert imports.seen == ["sys", "weakref", "sys"]  # weakref is kept by the signal

    del imports.seen[:]
    assert Signal().connect(module_function, weak=True) == 0
    assert imports.seen == ["sys", "weakref"]  # each signal fetches its own


def test_failed_weakref_import_propagates_and_is_retried(imports):
    imports.failing.add("weakref")
    sig = Signal()
    with pytest.raises(ImportError, match="import of weakref blocked"):
        sig.connect(module_function, weak=True)
    with pytest.raises(ImportError, match="import of weakref blocked"):
        sig.connect_once(module_function, weak=True)
    assert len(sig) == 0
    imports.failing.clear()
    assert sig.connect(module_function, weak=True) == 0
    assert imports.seen.count("weakref") == 3
    if SEES_NATIVE_REFERENTS:
        assert type(stored_objects(sig)[0]) is weakref.ref


def test_failed_sys_import_propagates(imports):
    imports.failing.add("sys")
    sig = Signal()
    with pytest.raises(ImportError, match="import of sys blocked"):
        sig.connect(module_function, weak=True)
    assert len(sig) == 0
    assert sig.connect(module_function) == 0  # a strong connect imports nothing
    assert imports.seen == ["sys"]
    imports.failing.clear()
    assert sig.connect(module_function, weak=True) == 1


# --- weak entries in emission ---------------------------------------------------------


def test_weak_listeners_called_like_strong_ones_in_priority_order():
    log = []
    strong_low, weak_mid, strong_mid, weak_high = (
        Target(log, name) for name in ("strong_low", "weak_mid", "strong_mid", "weak_high")
    )

    def weak_function(*args, **kwargs):
        log.append(("weak_function", args, kwargs))
        return "weak_function"

    sig = Signal()
    sig.connect(strong_low.method, priority=-1)
    sig.connect(weak_mid.method, weak=True, priority=5)
    sig.connect(strong_mid.method, priority=5)
    sig.connect(weak_function, weak=True, priority=5)
    sig.connect(weak_high.method, weak=True, priority=10)

    order = ["weak_high", "weak_mid", "strong_mid", "weak_function", "strong_low"]
    for _ in range(2):  # live weak entries stay connected
        del log[:]
        assert sig.emit(1, "two", x=3) == order
        assert log == [(name, (1, "two"), {"x": 3}) for name in order]
    assert len(sig) == 5


@requires_refcount
def test_dead_weak_entry_counted_until_emit_then_retired(via):
    log = []
    doomed = Target(log, "doomed")
    survivor = Target(log, "survivor")
    sig = Signal()
    sig.connect(survivor.method)
    CONNECTS[via](sig, lambda: doomed.method, weak=True, priority=1)  # noqa: F821
    del doomed
    assert len(sig) == 2  # connect and len never look at the referent
    assert sig.emit("x") == ["survivor"]
    assert log == [("survivor", ("x",), {})]
    assert len(sig) == 1
    assert sig.emit() == ["survivor"]


@requires_refcount
def test_weak_once_listener_dying_before_emission_is_never_called():
    doomed = Target()
    calls = doomed.log
    sig = Signal()
    sig.connect_once(doomed.method, weak=True)
    del doomed
    assert len(sig) == 1
    assert sig.emit() == []
    assert calls == []
    assert len(sig) == 0


@requires_refcount
def test_dead_weak_entry_can_be_disconnected():
    doomed = Target()
    sig = Signal()
    cid = sig.connect(doomed.method, weak=True)
    del doomed
    assert sig.disconnect(cid) is True
    assert len(sig) == 0
    assert sig.emit() == []


@requires_refcount
def test_weak_entry_does_not_keep_its_object_alive():
    target = Target()
    alive = weakref.ref(target)
    sig = Signal()
    sig.connect(target.method, weak=True)
    sig.connect_finite(target.method, 5, weak=True)
    del target
    assert alive() is None


class Exploding:
    """Stands in for a weak reference whose call fails."""

    def __init__(self, referent):
        self.referent = referent

    def __call__(self):
        raise RuntimeError("weak reference failed")


@pytest.mark.parametrize("on_error", ["fast_fail", "collect"])
def test_weak_reference_call_failure_fails_emission_and_keeps_entry(monkeypatch, on_error):
    calls = []
    sig = Signal()
    sig.connect(lambda: calls.append("first"), priority=1)
    with monkeypatch.context() as m:
        m.setattr(weakref, "ref", Exploding)
        sig.connect(module_function, weak=True)
    if SEES_NATIVE_REFERENTS:
        assert type(stored_objects(sig)[1]) is Exploding
    for _ in range(2):
        with pytest.raises(RuntimeError, match="weak reference failed"):
            sig.emit(on_error=on_error)
        assert len(sig) == 2
    assert calls == []  # resolution happens before any listener is called
