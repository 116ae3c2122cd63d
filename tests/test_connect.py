"""Connecting listeners: ids, argument conversion, check order and listener order."""

import gc
import re

import pytest

from conftest import requires_refcount, requires_weakref_refusal
from tallowmere import Signal

try:
    import numpy as np
except ImportError:  # pragma: no cover - depends on the environment
    np = None

requires_numpy = pytest.mark.skipif(np is None, reason="needs numpy")

CALLBACK_MSG = "Callback must be a function."
TIMES_MSG = "times must be greater than zero."
WEAK_REFUSED_MSG = (
    "Callback passed with weak=True has no other strong reference and would be "
    "garbage collected immediately."
)


def listener():
    return "f"


def returning(value):
    return lambda *args, **kwargs: value


class Index:
    """Not an int, but convertible through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadIndex:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class NoWeakref:
    """A callable whose instances cannot be weakly referenced."""

    __slots__ = ()

    def __call__(self):
        return "no-weakref"


NO_WEAKREF = NoWeakref()


class Holder:
    class Flag:
        pass


def emit_count(signal, emissions):
    """Number of calls a counting listener gets over `emissions` emits."""
    return sum(len(signal.emit()) for _ in range(emissions))


# --- ids -------------------------------------------------------------------------------


def test_ids_count_up_from_zero_across_all_connect_kinds():
    s = Signal()
    assert s.connect(listener) == 0
    assert s.connect_once(listener) == 1
    assert s.connect_finite(listener, 3) == 2
    assert s.connect(listener, priority=7) == 3
    assert len(s) == 4
    ids = [s.connect(listener) for _ in range(3)]
    assert ids == [4, 5, 6]
    assert all(type(i) is int for i in ids)


def test_ids_are_not_reused_after_disconnect_or_retirement():
    s = Signal()
    first = s.connect(listener)
    s.connect_once(listener)
    s.emit()  # retires the once listener
    assert s.disconnect(first)
    assert len(s) == 0
    assert s.connect(listener) == 2


def test_duplicate_connections_are_separate_entries():
    s = Signal()
    calls = []

    def f():
        calls.append(1)

    a = s.connect(f)
    b = s.connect(f)
    c = s.connect_once(f)
    assert len({a, b, c}) == 3
    assert len(s) == 3
    assert s.emit() == [None, None, None]
    assert len(calls) == 3
    assert len(s) == 2


FAILED_CONNECTS = [
    pytest.param(lambda s: s.connect(42), TypeError, CALLBACK_MSG, id="connect-not-callable"),
    pytest.param(lambda s: s.connect_once(None), TypeError, CALLBACK_MSG, id="once-not-callable"),
    pytest.param(
        lambda s: s.connect_finite("x", 1), TypeError, CALLBACK_MSG, id="finite-not-callable"
    ),
    pytest.param(lambda s: s.connect_finite(listener, 0), TypeError, TIMES_MSG, id="times-zero"),
    pytest.param(
        lambda s: s.connect_finite(listener, -1), OverflowError, None, id="times-negative"
    ),
    pytest.param(
        lambda s: s.connect_finite(listener, "3"), TypeError, "argument 'times': ", id="times-str"
    ),
    pytest.param(
        lambda s: s.connect(listener, weak=1), TypeError, "argument 'weak': ", id="weak-int"
    ),
    pytest.param(
        lambda s: s.connect_once(listener, priority="high"),
        TypeError,
        "argument 'priority': ",
        id="priority-str",
    ),
    pytest.param(
        lambda s: s.connect_finite(listener, 2, priority=2**31),
        OverflowError,
        None,
        id="priority-overflow",
    ),
    pytest.param(
        lambda s: s.connect(NO_WEAKREF, weak=True),
        TypeError,
        None,
        id="weakref-unsupported",
        marks=requires_weakref_refusal,
    ),
    pytest.param(
        lambda s: s.connect(lambda: None, weak=True),
        TypeError,
        WEAK_REFUSED_MSG,
        id="weak-refused",
        marks=requires_refcount,
    ),
    pytest.param(
        lambda s: s.connect_once(lambda: None, weak=True),
        TypeError,
        WEAK_REFUSED_MSG,
        id="weak-once-refused",
        marks=requires_refcount,
    ),
    pytest.param(
        lambda s: s.connect_finite(lambda: None, 2, weak=True),
        TypeError,
        WEAK_REFUSED_MSG,
        id="weak-finite-refused",
        marks=requires_refcount,
    ),
    pytest.param(lambda s: s.connect_finite(listener), TypeError, None, id="missing-times"),
    pytest.param(lambda s: s.connect(listener, foo=1), TypeError, None, id="unexpected-kw"),
]


@pytest.mark.parametrize("fail, exc_type, message", FAILED_CONNECTS)
def test_failed_connect_draws_no_id(fail, exc_type, message):
    s = Signal()
    assert s.connect(listener) == 0
    with pytest.raises(exc_type) as info:
        fail(s)
    if message is not None:
        assert str(info.value).startswith(message)
    assert len(s) == 1
    with pytest.raises(exc_type):
        fail(s)
    assert s.connect_once(listener) == 1
    assert len(s) == 2
    assert s.emit() == ["f", "f"]


def test_missing_times_message():
    with pytest.raises(TypeError) as info:
        Signal().connect_finite(listener)
    assert str(info.value) == (
        "Signal.connect_finite() missing 1 required positional argument: 'times'"
    )


# --- times -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "times, expected_calls",
    [
        (1, 1),
        (3, 3),
        (True, 1),
        (Index(2), 2),
        (2**64 - 1, 5),  # effectively unlimited over five emissions
    ],
    ids=["one", "three", "true", "index", "max-u64"],
)
def test_times_accepted(times, expected_calls):
    s = Signal()
    s.connect_finite(returning("x"), times)
    assert emit_count(s, 5) == expected_calls
    assert len(s) == (1 if expected_calls == 5 else 0)


@pytest.mark.parametrize(
    "times",
    [-1, -(2**70), 2**64, 2**100, Index(-1), Index(2**64)],
    ids=["-1", "-2**70", "2**64", "2**100", "index-negative", "index-2**64"],
)
def test_times_out_of_range_is_overflow_error(times):
    s = Signal()
    with pytest.raises(OverflowError):
        s.connect_finite(listener, times)
    assert len(s) == 0


@pytest.mark.parametrize(
    "times",
    ["3", 2.0, None, b"1", [1], Index("2")],
    ids=["str", "float", "none", "bytes", "list", "index-returns-str"],
)
def test_times_of_wrong_type_names_the_argument(times):
    s = Signal()
    with pytest.raises(TypeError) as info:
        s.connect_finite(listener, times)
    assert type(info.value) is TypeError
    assert re.match(r"argument 'times': .+", str(info.value))
    assert len(s) == 0


def test_times_conversion_error_keeps_its_cause():
    cause = KeyError("inner")
    first = TypeError("not a count")
    first.__cause__ = cause
    with pytest.raises(TypeError) as info:
        Signal().connect_finite(listener, BadIndex(first))
    assert str(info.value) == "argument 'times': not a count"
    assert info.value.__cause__ is cause


@pytest.mark.parametrize(
    "exc",
    [ValueError("bad index"), type("TypeErrorSub", (TypeError,), {})("sub")],
    ids=["value-error", "type-error-subclass"],
)
def test_times_conversion_errors_of_other_types_pass_unchanged(exc):
    with pytest.raises(type(exc)) as info:
        Signal().connect_finite(listener, BadIndex(exc))
    assert info.value is exc


# --- weak ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "weak, message",
    [
        (0, "argument 'weak': 'int' object is not an instance of 'bool'"),
        (1, "argument 'weak': 'int' object is not an instance of 'bool'"),
        (None, "argument 'weak': 'None' is not an instance of 'bool'"),
        ("x", "argument 'weak': 'str' object is not an instance of 'bool'"),
        (1.0, "argument 'weak': 'float' object is not an instance of 'bool'"),
        (Holder.Flag(), "argument 'weak': 'Holder.Flag' object is not an instance of 'bool'"),
    ],
    ids=["0", "1", "None", "str", "float", "qualname"],
)
@pytest.mark.parametrize(
    "connect",
    [
        lambda s, weak: s.connect(listener, weak=weak),
        lambda s, weak: s.connect_once(listener, weak),
        lambda s, weak: s.connect_finite(listener, 2, weak=weak),
    ],
    ids=["connect", "connect_once", "connect_finite"],
)
def test_weak_must_be_a_bool(connect, weak, message):
    s = Signal()
    with pytest.raises(TypeError) as info:
        connect(s, weak)
    assert str(info.value) == message
    assert info.value.__cause__ is None
    assert len(s) == 0
    assert connect(s, False) == 0


def test_weak_false_and_positional_arguments_accepted():
    s = Signal()
    assert s.connect(returning("a"), weak=False) == 0
    assert s.connect(returning("b"), False, 5) == 1
    assert s.emit() == ["b", "a"]


@requires_numpy
def test_numpy_bools_accepted_for_weak():
    class Obj:
        def method(self):
            return "weak"

    s = Signal()
    s.connect(returning("strong"), weak=np.False_)
    obj = Obj()
    s.connect(obj.method, weak=np.True_)
    assert s.emit() == ["strong", "weak"]
    del obj
    gc.collect()
    assert s.emit() == ["strong"]
    assert len(s) == 1


@requires_numpy
def test_numpy_non_bool_scalar_refused_for_weak():
    with pytest.raises(TypeError) as info:
        Signal().connect(listener, weak=np.int64(1))
    assert str(info.value) == "argument 'weak': 'int64' object is not an instance of 'bool'"


# --- priority --------------------------------------------------------------------------


def test_priority_bounds_and_order():
    s = Signal()
    s.connect(returning("min"), priority=-(2**31))
    s.connect(returning("zero"))
    s.connect(returning("max"), priority=2**31 - 1)
    s.connect(returning("true"), priority=True)
    s.connect(returning("index"), priority=Index(2))
    assert s.emit() == ["max", "index", "true", "zero", "min"]


@pytest.mark.parametrize(
    "priority",
    [2**31, -(2**31) - 1, 2**63, -(2**64), Index(2**31)],
    ids=["2**31", "-2**31-1", "2**63", "-2**64", "index-2**31"],
)
def test_priority_out_of_range_is_overflow_error(priority):
    s = Signal()
    with pytest.raises(OverflowError):
        s.connect(listener, priority=priority)
    with pytest.raises(OverflowError):
        s.connect_finite(listener, 1, False, priority)
    assert len(s) == 0


@pytest.mark.parametrize(
    "priority", ["1", 1.5, None, Index("1")], ids=["str", "float", "none", "index-returns-str"]
)
def test_priority_of_wrong_type_names_the_argument(priority):
    s = Signal()
    with pytest.raises(TypeError) as info:
        s.connect_once(listener, priority=priority)
    assert type(info.value) is TypeError
    assert re.match(r"argument 'priority': .+", str(info.value))
    assert len(s) == 0


# --- check order -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, exc_type, message",
    [
        # the callable test comes before the zero test of times
        (lambda s: s.connect_finite(42, 0), TypeError, CALLBACK_MSG),
        # conversions come before the callable test
        (lambda s: s.connect_finite(42, -1), OverflowError, None),
        (lambda s: s.connect_finite(42, 2**64), OverflowError, None),
        (lambda s: s.connect_finite(42, "x"), TypeError, "argument 'times': "),
        (lambda s: s.connect(42, weak=1), TypeError, "argument 'weak': "),
        (lambda s: s.connect_once(42, priority=2**31), OverflowError, None),
        # times, then weak, then priority
        (lambda s: s.connect_finite(listener, "x", weak=1), TypeError, "argument 'times': "),
        (lambda s: s.connect_finite(listener, -1, weak=1), OverflowError, None),
        (lambda s: s.connect(listener, weak=1, priority="x"), TypeError, "argument 'weak': "),
        (lambda s: s.connect_finite(listener, 0, weak=1), TypeError, "argument 'weak': "),
        (lambda s: s.connect_finite(listener, 0, priority="x"), TypeError, "argument 'prio"),
        # the weak step runs last
        (lambda s: s.connect(42, weak=True), TypeError, CALLBACK_MSG),
        (lambda s: s.connect_finite(lambda: None, 0, weak=True), TypeError, TIMES_MSG),
        (lambda s: s.connect_finite(NO_WEAKREF, 0, weak=True), TypeError, TIMES_MSG),
    ],
    ids=[
        "callable-before-zero",
        "negative-times-before-callable",
        "huge-times-before-callable",
        "times-type-before-callable",
        "weak-before-callable",
        "priority-before-callable",
        "times-before-weak",
        "times-overflow-before-weak",
        "weak-before-priority",
        "weak-before-zero",
        "priority-before-zero",
        "callable-before-weak-step",
        "zero-before-weak-refusal",
        "zero-before-weakref-failure",
    ],
)
def test_check_order(call, exc_type, message):
    s = Signal()
    with pytest.raises(exc_type) as info:
        call(s)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value).startswith(message)
    assert len(s) == 0
    assert s.connect(listener) == 0


# --- keywords and order ----------------------------------------------------------------


def test_keyword_calls():
    s = Signal()
    assert s.connect(callback=returning("a"), priority=3) == 0
    assert s.connect_finite(returning("b"), times=2, weak=False) == 1
    assert s.connect_once(callback=returning("c"), weak=False, priority=-1) == 2
    assert s.connect_finite(priority=1, times=1, callback=returning("d")) == 3
    assert s.emit() == ["a", "d", "b", "c"]
    assert s.emit() == ["a", "b"]
    assert s.emit() == ["a"]


def test_priority_order_with_stable_ties():
    s = Signal()
    s.connect(returning("p0"), priority=0)
    s.connect(returning("p10"), priority=10)
    s.connect(returning("p5a"), priority=5)
    s.connect_once(returning("p5b"), priority=5)
    s.connect_finite(returning("p10b"), 2, priority=10)
    s.connect(returning("m1"), priority=-1)
    s.connect(returning("p5c"), priority=5)
    assert s.emit() == ["p10", "p10b", "p5a", "p5b", "p5c", "p0", "m1"]
    # retiring entries keeps the others in order; new ties go after existing ones
    s.connect(returning("p5d"), priority=5)
    assert s.emit() == ["p10", "p10b", "p5a", "p5c", "p5d", "p0", "m1"]
    s.connect(returning("p10c"), priority=10)
    assert s.emit() == ["p10", "p10c", "p5a", "p5c", "p5d", "p0", "m1"]


def test_connect_once_and_connect_finite_one_behave_alike():
    s = Signal()
    s.connect_once(returning("once"))
    s.connect_finite(returning("finite"), 1)
    assert len(s) == 2
    assert s.emit() == ["once", "finite"]
    assert len(s) == 0
    assert s.emit() == []


def test_many_listeners_keep_order():
    # more entries than fit inline
    s = Signal()
    for i in range(40):
        s.connect(returning(i), priority=i % 4)
    expected = [i for p in (3, 2, 1, 0) for i in range(40) if i % 4 == p]
    assert s.emit() == expected


@pytest.mark.parametrize("name", ["numpy.bool", "numpy.bool_"])
def test_class_named_like_numpy_bool_is_not_taken_for_one(name):
    impostor = type(name, (), {"__bool__": lambda self: 1 / 0})()
    s = Signal()
    with pytest.raises(TypeError) as info:
        s.connect(listener, weak=impostor)
    assert str(info.value) == f"argument 'weak': '{name}' object is not an instance of 'bool'"
    assert len(s) == 0
