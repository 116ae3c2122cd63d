"""Removing listeners by id, and connections scoped to a with block."""

import contextlib
import gc
import random
import re
import sys
import weakref

import pytest

from conftest import (
    collect,
    requires_native_referents,
    requires_refcount,
    requires_weakref_refusal,
)
from listener_model import ListenerModel
from tallowmere import Signal, SignalConnection


def recorder(log, name):
    def listener(*args, **kwargs):
        log.append(name)
        return name

    return listener


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


# --- disconnect ---------------------------------------------------------------------


def test_disconnect_removes_once():
    log = []
    sig = Signal()
    cid = sig.connect(recorder(log, "a"))
    assert sig.disconnect(cid) is True
    assert len(sig) == 0
    assert sig.disconnect(cid) is False
    assert sig.emit() == []
    assert log == []


@pytest.mark.parametrize("cid", [1, 2**63, 2**64 - 1])
def test_disconnect_of_unissued_id_is_false(cid):
    assert Signal().disconnect(0) is False
    sig = Signal()
    sig.connect(print)
    assert sig.disconnect(cid) is False
    assert len(sig) == 1


def test_disconnect_does_not_reuse_ids():
    sig = Signal()
    first = sig.connect(print)
    sig.disconnect(first)
    assert sig.connect(print) == first + 1
    assert sig.disconnect(first) is False


def test_ids_are_per_signal():
    log = []
    a, b = Signal(), Signal()
    a.connect(recorder(log, "a0"))
    a.connect(recorder(log, "a1"))
    b_id = b.connect(recorder(log, "b0"))
    assert b_id == 0
    assert a.disconnect(b_id) is True  # removes a's listener numbered 0
    assert a.emit() == ["a1"]
    assert b.emit() == ["b0"]


def test_disconnect_removes_only_that_connection_of_a_callable():
    log = []
    listener = recorder(log, "x")
    sig = Signal()
    first = sig.connect(listener)
    sig.connect(listener)
    assert sig.disconnect(first) is True
    assert sig.emit() == ["x"]
    assert len(sig) == 1


def test_disconnect_keeps_order_of_the_others():
    log = []
    sig = Signal()
    ids = {}
    for name, priority in [("p0", 0), ("p5a", 5), ("p10", 10), ("p5b", 5), ("p5c", 5), ("m1", -1)]:
        ids[name] = sig.connect(recorder(log, name), priority=priority)
    assert sig.emit() == ["p10", "p5a", "p5b", "p5c", "p0", "m1"]
    assert sig.disconnect(ids["p5b"]) is True
    assert sig.disconnect(ids["p10"]) is True
    assert sig.emit() == ["p5a", "p5c", "p0", "m1"]
    sig.connect(recorder(log, "p5d"), priority=5)  # still lands after the other fives
    assert sig.emit() == ["p5a", "p5c", "p5d", "p0", "m1"]


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda sig, cid: sig.disconnect(cid), id="positional"),
        pytest.param(lambda sig, cid: sig.disconnect(id=cid), id="keyword"),
        pytest.param(lambda sig, cid: sig.disconnect(Index(cid)), id="index"),
        pytest.param(lambda sig, cid: sig.disconnect(bool(cid)), id="bool"),
    ],
)
def test_disconnect_id_forms(call):
    sig = Signal()
    first, second = sig.connect(print), sig.connect(repr)
    assert (first, second) == (0, 1)
    assert call(sig, second) is True
    assert call(sig, second) is False
    assert call(sig, first) is True
    assert len(sig) == 0


@pytest.mark.parametrize("value", [-1, -(2**70), 2**64, 2**100, Index(-1), Index(2**64)])
def test_disconnect_out_of_range_raises_overflow(value):
    sig = Signal()
    sig.connect(print)
    with pytest.raises(OverflowError):
        sig.disconnect(value)
    assert len(sig) == 1


@pytest.mark.parametrize(
    "value, message",
    [
        ("0", "argument 'id': 'str' object cannot be interpreted as an integer"),
        (0.0, "argument 'id': 'float' object cannot be interpreted as an integer"),
        (None, "argument 'id': 'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_disconnect_non_integer_raises_type_error(value, message):
    sig = Signal()
    sig.connect(print)
    with pytest.raises(TypeError) as info:
        sig.disconnect(value)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert len(sig) == 1


def test_disconnect_index_errors():
    sig = Signal()
    sig.connect(print)
    # A TypeError is renamed after the argument and keeps its cause ...
    cause = KeyError("why")
    error = TypeError("bad index")
    error.__cause__ = cause
    with pytest.raises(TypeError) as info:
        sig.disconnect(Index(error))
    assert str(info.value) == "argument 'id': bad index"
    assert info.value.__cause__ is cause
    # ... other errors, TypeError subclasses included, pass unchanged.
    for raised in (ValueError("no"), type("TypeErrorSub", (TypeError,), {})("sub")):
        with pytest.raises(type(raised)) as info:
            sig.disconnect(Index(raised))
        assert info.value is raised
    assert len(sig) == 1


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda s: s.disconnect(),
            "Signal.disconnect() missing 1 required positional argument: 'id'",
        ),
        (
            lambda s: s.disconnect(0, 1),
            "Signal.disconnect() takes 1 positional arguments but 2 were given",
        ),
        (
            lambda s: s.disconnect(ident=0),
            "Signal.disconnect() got an unexpected keyword argument 'ident'",
        ),
        (
            lambda s: s.disconnect(0, id=0),
            "Signal.disconnect() got multiple values for argument 'id'",
        ),
    ],
)
def test_disconnect_binding_errors(call, message):
    sig = Signal()
    sig.connect(print)
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        call(sig)
    assert len(sig) == 1


def test_disconnect_during_emission():
    """Listeners may disconnect others mid-emission; the current snapshot still runs."""
    log = []
    sig = Signal()
    ids = {}

    def first():
        log.append("first")
        assert sig.disconnect(ids["first"]) is True
        assert sig.disconnect(ids["later"]) is True
        assert len(sig) == 1
        return "first"

    ids["first"] = sig.connect(first, priority=1)
    ids["later"] = sig.connect(recorder(log, "later"))
    sig.connect(recorder(log, "last"), priority=-1)
    assert sig.emit() == ["first", "later", "last"]
    assert sig.emit() == ["last"]
    assert log == ["first", "later", "last", "last"]


# Priority layouts of a large signal: one long run, a few long runs, runs of one listener,
# every listener going in at the front, and runs long and short.
LAYOUTS = {
    "one priority": lambda i, rng: 0,
    "three long runs": lambda i, rng: i % 3,
    "all distinct": lambda i, rng: -i,
    "each at the front": lambda i, rng: i,
    "random": lambda i, rng: rng.randint(-3, 3),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_disconnect_on_a_large_signal_follows_the_stable_pass(layout):
    """disconnect searches for the id instead of passing over every listener: it removes the
    listener the id names and no other, keeps the order of the rest, and returns False for an
    id already removed (inside the ids of a run) or never issued; connects in between add to
    the runs. Checked against a model that makes the stable pass."""
    rng = random.Random(layout)
    priority_of = LAYOUTS[layout]
    sig, model = Signal(), ListenerModel()
    removed = []

    def connect():
        entry = model.connect(priority_of(model.next_id, rng), None, "")
        assert sig.connect(lambda cid=entry.id: cid, priority=entry.priority) == entry.id

    def check():
        assert len(sig) == len(model)
        assert sig.emit() == [e.id for e in model.entries]

    for _ in range(600):
        connect()
    check()
    for step in range(1500):
        choice = rng.random()
        if choice < 0.3:
            connect()
            continue
        if choice < 0.75 and len(model):
            cid = rng.choice(model.entries).id
        elif choice < 0.9 and removed:
            cid = rng.choice(removed)
        else:
            cid = rng.choice([model.next_id + rng.randrange(1000), 2**64 - 1])
        expected = model.disconnect(cid)
        assert sig.disconnect(cid) is expected
        if expected:
            removed.append(cid)
        if step % 100 == 0:
            check()
    check()
    for entry in rng.sample(model.entries, len(model)):
        assert sig.disconnect(entry.id) is model.disconnect(entry.id) is True
    assert len(sig) == 0 and sig.emit() == []


# --- connected and SignalConnection --------------------------------------------------


@pytest.mark.parametrize("ending", ["normal", "exception"])
def test_with_block_scopes_the_listener(ending):
    log = []
    sig = Signal()
    sig.connect(recorder(log, "outside"))
    sig.connect(print)
    sig.disconnect(1)  # the next id is 2
    with pytest.raises(KeyError) if ending == "exception" else contextlib.nullcontext():
        with sig.connected(recorder(log, "scoped"), priority=1) as cid:
            assert type(cid) is int
            assert cid == 2
            assert len(sig) == 2
            assert sig.emit() == ["scoped", "outside"]
            if ending == "exception":
                raise KeyError("inside")
    assert len(sig) == 1
    assert sig.emit() == ["outside"]
    assert log == ["scoped", "outside", "outside"]


def test_with_block_exception_is_the_same_object():
    sig = Signal()
    error = ValueError("from the block")
    with pytest.raises(ValueError) as info:
        with sig.connected(print):
            raise error
    assert info.value is error
    assert len(sig) == 0


def test_connected_connects_without_with():
    log = []
    sig = Signal()
    sig.connect(print)
    conn = sig.connected(recorder(log, "kept"), weak=False, priority=3)
    assert type(conn) is SignalConnection
    assert len(sig) == 2
    assert conn.__enter__() == 1
    assert conn.__enter__() == 1  # changes nothing, always the same id
    assert len(sig) == 2
    assert sig.emit() == ["kept", None]
    assert sig.disconnect(conn.__enter__()) is True


def test_disconnect_inside_block_then_exit_removes_nothing():
    log = []
    sig = Signal()
    with sig.connected(recorder(log, "scoped")) as cid:
        sig.connect(recorder(log, "other"))
        assert sig.disconnect(cid) is True
        assert sig.emit() == ["other"]
    assert len(sig) == 1
    assert sig.emit() == ["other"]


def test_exit_twice_is_harmless():
    sig = Signal()
    conn = sig.connected(print)
    sig.connect(repr)
    assert conn.__exit__(None, None, None) is False
    assert len(sig) == 1
    assert conn.__exit__(ValueError, ValueError("x"), None) is False
    assert conn.__exit__(_exc_type=None, _exc_val=None, _exc_tb=None) is False
    assert len(sig) == 1
    assert sig.emit(5) == ["5"]
    assert conn.__enter__() == 0  # the record is unchanged by __exit__


def test_deleting_connection_does_not_disconnect():
    log = []
    sig = Signal()
    conn = sig.connected(recorder(log, "kept"))
    cid = conn.__enter__()
    del conn
    gc.collect()
    assert len(sig) == 1
    assert sig.emit() == ["kept"]
    assert sig.disconnect(cid) is True


@requires_native_referents
def test_connection_keeps_its_signal_alive():
    log = []
    conn = Signal(name="owned").connected(recorder(log, "x"))
    gc.collect()
    (sig,) = gc.get_referents(conn)
    assert type(sig) is Signal and repr(sig) == 'Signal(name="owned", listeners=1)'
    assert sig.emit() == ["x"]
    del sig
    assert conn.__exit__(None, None, None) is False
    assert len(gc.get_referents(conn)[0]) == 0


def test_connection_alone_keeps_the_signal_and_its_listener_alive():
    class Listener:
        def __call__(self):
            return "x"

    listener = Listener()
    alive = weakref.ref(listener)
    conn = Signal().connected(listener)
    del listener
    collect()
    assert alive() is not None  # conn -> signal -> listener
    assert conn.__exit__(None, None, None) is False
    collect()
    assert alive() is None


@requires_refcount
def test_connection_releases_its_signal():
    sig = Signal()
    before = sys.getrefcount(sig)
    conn = sig.connected(print)
    assert sys.getrefcount(sig) == before + 1
    del conn
    assert sys.getrefcount(sig) == before


@requires_refcount
def test_weak_scoped_listener_retired_inside_block():
    class Owner:
        def method(self):
            return "owner"

    owner = Owner()
    sig = Signal()
    sig.connect(print)
    with sig.connected(owner.method, weak=True) as cid:
        assert cid == 1
        assert sig.emit() == [None, "owner"]
        del owner
        assert len(sig) == 2
        assert sig.emit() == [None]
        assert len(sig) == 1
    assert len(sig) == 1


class Fresh:
    def method(self):
        return None


class NoWeakrefs:
    __slots__ = ()

    def __call__(self):
        return None


NO_WEAKREFS = NoWeakrefs()


@pytest.mark.parametrize(
    "make, kwargs",
    [
        pytest.param(lambda: 42, {}, id="not-callable"),
        pytest.param(lambda: None, {}, id="none"),
        pytest.param(lambda: print, {"weak": 1}, id="weak-int"),
        pytest.param(lambda: print, {"weak": None}, id="weak-none"),
        pytest.param(lambda: print, {"priority": 2**31}, id="priority-too-big"),
        pytest.param(lambda: print, {"priority": -(2**31) - 1}, id="priority-too-small"),
        pytest.param(lambda: print, {"priority": "high"}, id="priority-str"),
        pytest.param(
            lambda: Fresh().method, {"weak": True}, id="weak-refused", marks=requires_refcount
        ),
        pytest.param(
            lambda: NO_WEAKREFS,
            {"weak": True},
            id="weak-unsupported",
            marks=requires_weakref_refusal,
        ),
    ],
)
def test_connected_raises_what_connect_raises(make, kwargs):
    sig = Signal()
    with pytest.raises(BaseException) as expected:
        sig.connect(make(), **kwargs)
    with pytest.raises(BaseException) as got:
        sig.connected(make(), **kwargs)
    assert type(got.value) is type(expected.value)
    assert str(got.value) == str(expected.value)
    assert len(sig) == 0
    assert sig.connect(print) == 0  # neither call drew an id


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda s: s.connected(),
            "Signal.connected() missing 1 required positional argument: 'callback'",
        ),
        (
            lambda s: s.connected(print, False, 0, 1),
            "Signal.connected() takes from 1 to 3 positional arguments but 4 were given",
        ),
    ],
)
def test_connected_binding_errors(call, message):
    sig = Signal()
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        call(sig)
    assert len(sig) == 0


def test_connected_accepts_keywords_and_positions():
    log = []
    sig = Signal()
    sig.connected(callback=recorder(log, "kw"), priority=-5, weak=False)
    sig.connected(recorder(log, "pos"), False, 5)
    assert sig.emit() == ["pos", "kw"]


EXIT = "SignalConnection.__exit__()"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (
            (),
            {},
            f"{EXIT} missing 3 required positional arguments: "
            "'_exc_type', '_exc_val', and '_exc_tb'",
        ),
        ((None,), {}, f"{EXIT} missing 2 required positional arguments: '_exc_val' and '_exc_tb'"),
        ((None, None), {}, f"{EXIT} missing 1 required positional argument: '_exc_tb'"),
        ((None,) * 4, {}, f"{EXIT} takes 3 positional arguments but 4 were given"),
        ((None,) * 3, {"extra": 1}, f"{EXIT} got an unexpected keyword argument 'extra'"),
        ((None,), {"_exc_type": None}, f"{EXIT} got multiple values for argument '_exc_type'"),
    ],
)
def test_exit_argument_errors(args, kwargs, message):
    sig = Signal()
    conn = sig.connected(print)
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        conn.__exit__(*args, **kwargs)
    assert len(sig) == 1  # a failed __exit__ disconnects nothing
    with pytest.raises(TypeError):
        conn.__enter__(None)
