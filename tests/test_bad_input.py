"""Bad input to every parameter of every method: the exact error, and a signal left as it was.

Each case runs against a signal with three listeners (one of them a once listener). After the
refused call the signal still has three listeners, an emission still calls all three in
order, and the next connection gets the id that the refused call would have taken.
"""

import operator
import re
import sys

import pytest

from conftest import requires_refcount, requires_weakref_refusal
from tallowmere import Signal

CALLBACK_MSG = "Callback must be a function."
TIMES_MSG = "times must be greater than zero."
POLICY_MSG = "on_error must be 'fast_fail' or 'collect'."
WEAK_REFUSED_MSG = (
    "Callback passed with weak=True has no other strong reference and would be "
    "garbage collected immediately."
)
HUGE = 10**6


CPYTHON = sys.implementation.name == "cpython"


class Prefix(str):
    """An expected message of which only the start is fixed."""


def converted(name, value):
    """The text for a value that the integer conversion of argument `name` refuses: the
    argument prefix and the interpreter's own words, compared in full on CPython only."""
    prefix = f"argument '{name}': "
    if not CPYTHON:
        return Prefix(prefix)
    try:
        operator.index(value)
    except TypeError as exc:
        return prefix + str(exc)
    raise AssertionError(f"{value!r} converts")


def encode_message(text):
    """The interpreter's encoding error text, where it is known to be the codec's."""
    if not CPYTHON:
        return None
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as exc:
        return str(exc)
    raise AssertionError(f"{text!r} encodes")


def not_instance(value, expected):
    if value is None:
        return f"'None' is not an instance of '{expected}'"
    return f"'{type(value).__qualname__}' object is not an instance of '{expected}'"


class IndexRaises:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class IndexReturns:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BoolRaises:
    """Truthiness that cannot be asked: `weak` must not ask it."""

    def __bool__(self):
        raise ZeroDivisionError("bool")


class SelfRaises:
    """A callable whose `__self__` lookup fails."""

    __slots__ = ("exc",)

    def __init__(self, exc):
        self.exc = exc

    @property
    def __self__(self):
        raise self.exc

    def __call__(self):
        return "self-raises"


class SelfRaisesSecondTime:
    """`__self__` is there on the presence test and fails when it is read for the count."""

    def __init__(self):
        self.lookups = 0

    @property
    def __self__(self):
        self.lookups += 1
        if self.lookups > 1:
            raise LookupError("second lookup")
        return self

    def __call__(self):
        return "second"


class FreshSelf:
    """Every `__self__` lookup makes a new object, which nothing else holds."""

    @property
    def __self__(self):
        return object()

    def __call__(self):
        return "fresh"


def _cause():
    try:
        try:
            raise KeyError("root")
        except KeyError as root:
            raise TypeError("index refused") from root
    except TypeError as exc:
        return exc


CHAINED = _cause()


def f():
    return "f"


def g():
    return "g"


def h():
    return "h"


def probe():
    return "probe"


# (id, call, error class, exact message or None where the interpreter words it)
CONNECT_LIKE = ["connect", "connect_once", "connected"]


def _connect_rows():
    rows = []
    for method in CONNECT_LIKE:

        def call(method=method, **kwargs):
            return lambda s: getattr(s, method)(**kwargs)

        for name, callback in [("int", 42), ("none", None), ("str", "f"), ("object", object())]:
            rows.append(
                (f"{method}-callback-{name}", call(callback=callback), TypeError, CALLBACK_MSG)
            )
        for name, weak in [
            ("int1", 1),
            ("int0", 0),
            ("none", None),
            ("str", "True"),
            ("float", 1.0),
            ("bool-raises", BoolRaises()),
        ]:
            rows.append(
                (
                    f"{method}-weak-{name}",
                    call(callback=f, weak=weak),
                    TypeError,
                    f"argument 'weak': {not_instance(weak, 'bool')}",
                )
            )
        for name, priority in [
            ("2**31", 2**31),
            ("-2**31-1", -(2**31) - 1),
            ("2**63", 2**63),
            ("-2**64", -(2**64)),
            ("index-2**40", IndexReturns(2**40)),
        ]:
            rows.append(
                (
                    f"{method}-priority-{name}",
                    call(callback=f, priority=priority),
                    OverflowError,
                    None,
                )
            )
        for name, priority in [("str", "1"), ("float", 1.5), ("none", None), ("list", [])]:
            rows.append(
                (
                    f"{method}-priority-{name}",
                    call(callback=f, priority=priority),
                    TypeError,
                    converted("priority", priority),
                )
            )
        rows += [
            (
                f"{method}-priority-index-value-error",
                call(callback=f, priority=IndexRaises(ValueError("index"))),
                ValueError,
                "index",
            ),
            (
                f"{method}-priority-index-type-error",
                call(callback=f, priority=IndexRaises(CHAINED)),
                TypeError,
                "argument 'priority': index refused",
            ),
            (
                f"{method}-priority-index-returns-str",
                call(callback=f, priority=IndexReturns("1")),
                TypeError,
                converted("priority", IndexReturns("1")),
            ),
            (
                f"{method}-self-raises",
                call(callback=SelfRaises(RuntimeError("self")), weak=True),
                RuntimeError,
                "self",
            ),
            (
                f"{method}-self-attribute-error-no-weakref",
                call(callback=SelfRaises(AttributeError("none")), weak=True),
                TypeError,
                None,
            ),
            (
                f"{method}-self-second-lookup",
                lambda s, method=method: getattr(s, method)(SelfRaisesSecondTime(), weak=True),
                LookupError,
                "second lookup",
            ),
        ]
    return rows


def _finite_rows():
    def call(*args, **kwargs):
        return lambda s: s.connect_finite(*args, **kwargs)

    rows = [
        ("finite-times-0", call(f, 0), TypeError, TIMES_MSG),
        ("finite-times-false", call(f, False), TypeError, TIMES_MSG),
        ("finite-times-index-0", call(f, IndexReturns(0)), TypeError, TIMES_MSG),
        ("finite-callback-then-times-0", call(42, 0), TypeError, CALLBACK_MSG),
        ("finite-times-before-callback", call(42, -1), OverflowError, None),
        ("finite-times-type-before-callback", call(42, "1"), TypeError, converted("times", "1")),
        (
            "finite-times-index-value-error",
            call(f, IndexRaises(ValueError("times"))),
            ValueError,
            "times",
        ),
        (
            "finite-times-index-type-error",
            call(f, IndexRaises(CHAINED)),
            TypeError,
            "argument 'times': index refused",
        ),
        (
            "finite-weak-before-priority",
            call(f, 1, 1, "x"),
            TypeError,
            f"argument 'weak': {not_instance(1, 'bool')}",
        ),
        ("finite-priority", call(f, 1, False, 2**31), OverflowError, None),
        (
            "finite-self-raises",
            call(SelfRaises(RuntimeError("self")), 2, True),
            RuntimeError,
            "self",
        ),
    ]
    for name, times in [
        ("-1", -1),
        ("2**64", 2**64),
        ("-2**70", -(2**70)),
        ("index-negative", IndexReturns(-1)),
    ]:
        rows.append((f"finite-times-{name}", call(f, times), OverflowError, None))
    for name, times in [("str", "2"), ("float", 2.0), ("none", None), ("bytes", b"2")]:
        rows.append((f"finite-times-{name}", call(f, times), TypeError, converted("times", times)))
    return rows


def _disconnect_rows():
    rows = []
    for name, value in [
        ("-1", -1),
        ("2**64", 2**64),
        ("index-negative", IndexReturns(-1)),
        ("index-2**64", IndexReturns(2**64)),
    ]:
        rows.append((f"disconnect-{name}", lambda s, v=value: s.disconnect(v), OverflowError, None))
    for name, value in [("str", "0"), ("float", 0.0), ("none", None), ("list", [0])]:
        rows.append(
            (
                f"disconnect-{name}",
                lambda s, v=value: s.disconnect(id=v),
                TypeError,
                converted("id", value),
            )
        )
    rows += [
        (
            "disconnect-index-value-error",
            lambda s: s.disconnect(IndexRaises(ValueError("id"))),
            ValueError,
            "id",
        ),
        (
            "disconnect-index-type-error",
            lambda s: s.disconnect(IndexRaises(CHAINED)),
            TypeError,
            "argument 'id': index refused",
        ),
        (
            "disconnect-index-returns-str",
            lambda s: s.disconnect(IndexReturns("0")),
            TypeError,
            converted("id", IndexReturns("0")),
        ),
    ]
    return rows


def _emit_rows():
    rows = []
    for method in ["emit", "emit_async"]:
        for name, policy in [
            ("none", None),
            ("int", 1),
            ("bytes", b"collect"),
            ("bool-raises", BoolRaises()),
        ]:
            rows.append(
                (
                    f"{method}-on_error-{name}",
                    lambda s, m=method, p=policy: getattr(s, m)(1, on_error=p),
                    TypeError,
                    f"argument 'on_error': {not_instance(policy, 'str')}",
                )
            )
        for name, policy in [
            ("capitals", "Collect"),
            ("empty", ""),
            ("hyphen", "fast-fail"),
            ("blank", " collect"),
            ("nul-suffix", "collect\x00"),
            ("nul-only", "\x00"),
            ("nul-inside", "fast\x00fail"),
            ("long", "collect" * (HUGE // 7)),
            ("non-ascii", "coll\u00e9ct"),
            ("astral", "\U0001f600"),
        ]:
            rows.append(
                (
                    f"{method}-on_error-{name}",
                    lambda s, m=method, p=policy: getattr(s, m)(on_error=p, x=1),
                    TypeError,
                    POLICY_MSG,
                )
            )
        for name, policy in [
            ("lone-surrogate", "\ud800"),
            ("long-then-surrogate", "c" * HUGE + "\udfff"),
        ]:
            rows.append(
                (
                    f"{method}-on_error-{name}",
                    lambda s, m=method, p=policy: getattr(s, m)(on_error=p),
                    UnicodeEncodeError,
                    encode_message(policy),
                )
            )
    return rows


def _constructor_rows():
    rows = []
    for name, value in [
        ("int", 5),
        ("bytes", b"x"),
        ("bytearray", bytearray(b"x")),
        ("float", 1.5),
        ("list", ["x"]),
    ]:
        rows.append(
            (
                f"name-{name}",
                lambda s, v=value: Signal(v),
                TypeError,
                f"argument 'name': {not_instance(value, 'str')}",
            )
        )
    for name, value in [
        ("lone-surrogate", "\ud800"),
        ("long-then-surrogate", "n" * HUGE + "\udc00"),
        ("surrogate-pair-halves", "\ud83d\ude00"),
    ]:
        rows.append(
            (
                f"name-{name}",
                lambda s, v=value: Signal(name=v),
                UnicodeEncodeError,
                encode_message(value),
            )
        )
    return rows


CASES = _constructor_rows() + _connect_rows() + _finite_rows() + _disconnect_rows() + _emit_rows()

REFCOUNT_CASES = [
    (f"{method}-{name}", call, TypeError, WEAK_REFUSED_MSG)
    for method in CONNECT_LIKE
    for name, call in [
        ("fresh-self", lambda s, m=method: getattr(s, m)(FreshSelf(), weak=True)),
        ("inline-lambda", lambda s, m=method: getattr(s, m)(lambda: None, weak=True)),
    ]
] + [
    (
        "finite-fresh-self",
        lambda s: s.connect_finite(FreshSelf(), 1, True),
        TypeError,
        WEAK_REFUSED_MSG,
    ),
]


@pytest.fixture
def signal():
    sig = Signal("target")
    assert sig.connect(f) == 0
    assert sig.connect_once(g, priority=-1) == 1
    assert sig.connect(h, priority=2) == 2
    return sig


def assert_unchanged(sig):
    assert len(sig) == 3
    assert sig.emit() == ["h", "f", "g"]
    assert sig.connect(probe) == 3


def check_refused(sig, call, error, message):
    with pytest.raises(error) as raised:
        call(sig)
    assert type(raised.value) is error
    if isinstance(message, Prefix):
        assert str(raised.value).startswith(message)
    elif message is not None:
        assert str(raised.value) == message
    assert_unchanged(sig)
    return raised.value


# Rows that need an object refusing weak references, which not every interpreter has.
NEEDS_WEAKREF_REFUSAL = ("-no-weakref",)


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(
            *c[1:],
            id=c[0],
            marks=[requires_weakref_refusal] if c[0].endswith(NEEDS_WEAKREF_REFUSAL) else [],
        )
        for c in CASES
    ],
)
def test_bad_input_is_refused_and_changes_nothing(signal, call, error, message):
    check_refused(signal, call, error, message)


@requires_refcount
@pytest.mark.parametrize(
    "call, error, message", [c[1:] for c in REFCOUNT_CASES], ids=[c[0] for c in REFCOUNT_CASES]
)
def test_weak_refusal_changes_nothing(signal, call, error, message):
    check_refused(signal, call, error, message)


@pytest.mark.parametrize("name", ["priority", "times", "id"])
def test_wrapped_conversion_error_keeps_the_cause(signal, name):
    bad = IndexRaises(CHAINED)
    call = {
        "priority": lambda s: s.connect(f, priority=bad),
        "times": lambda s: s.connect_finite(f, bad),
        "id": lambda s: s.disconnect(bad),
    }[name]
    error = check_refused(signal, call, TypeError, f"argument '{name}': index refused")
    assert isinstance(error.__cause__, KeyError)


class HostileStr(str):
    """A str whose comparison, hashing and printing all fail: the module reads its text."""

    def __eq__(self, other):
        raise ZeroDivisionError("eq")

    def __ne__(self, other):
        raise ZeroDivisionError("ne")

    def __hash__(self):
        raise ZeroDivisionError("hash")

    def __str__(self):
        raise ZeroDivisionError("str")

    def __repr__(self):
        raise ZeroDivisionError("repr")


def test_hostile_str_subclass_is_read_as_text(signal):
    named = Signal(HostileStr('he said "hi"'))
    assert repr(named) == 'Signal(name="he said \\"hi\\"", listeners=0)'
    assert signal.emit(on_error=HostileStr("collect")) == ["h", "f", "g"]
    with pytest.raises(TypeError, match=re.escape(POLICY_MSG)):
        signal.emit(on_error=HostileStr("Collect"))
    assert signal.emit(on_error=HostileStr("fast_fail")) == ["h", "f"]


def test_keyword_name_with_hostile_comparison(signal):
    """A str-subclass keyword whose __eq__ raises: the emission either reports that error or
    binds the keyword by its text; either way nothing is called before the outcome is known."""

    class EqRaises(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            raise ZeroDivisionError("eq")

    calls = []
    signal.connect(lambda *a, **k: calls.append((a, k)), priority=10)
    try:
        result = signal.emit(**{EqRaises("on_error"): "collect"})
    except ZeroDivisionError:
        assert calls == []
        assert len(signal) == 4
    else:
        assert result[1:] == ["h", "f", "g"]
        assert calls == [((), {})]


def test_huge_and_odd_names_round_trip_through_repr():
    name = "x" * HUGE + '\x00\t"\\\u0301\U0001f600'
    text = repr(Signal(name))
    assert text == 'Signal(name="' + "x" * HUGE + '\\0\\t\\"\\\\\\u{301}\U0001f600", listeners=0)'


def test_huge_argument_lists_pass_through():
    sig = Signal()
    args = tuple(range(10**5))
    kwargs = {f"k{i}": i for i in range(1000)}
    got = []
    sig.connect(lambda *a, **k: got.append((a, k)))
    sig.connect(lambda *a, **k: len(a) + len(k))
    assert sig.emit(*args, on_error="collect", **kwargs) == [None, 10**5 + 1000]
    assert got == [(args, kwargs)]


@pytest.mark.parametrize(
    "hostile", [SelfRaises(RuntimeError("self")), SelfRaisesSecondTime(), FreshSelf()]
)
def test_strong_connect_never_looks_at_self(signal, hostile):
    """`__self__` is read only on the weak path: with weak=False each of these connects."""
    assert signal.connect(hostile) == 3
    assert len(signal) == 4


def test_receiver_of_another_type_is_refused(signal):
    for method in ("connect", "connect_once", "connected"):
        with pytest.raises(TypeError):
            getattr(Signal, method)(object(), f)
    with pytest.raises(TypeError):
        Signal.connect_finite(object(), f, 1)
    with pytest.raises(TypeError):
        Signal.disconnect(object(), 0)
    for method in ("emit", "emit_async"):
        with pytest.raises(TypeError):
            getattr(Signal, method)(object())
    with pytest.raises(TypeError):
        Signal.__len__(object())
    assert_unchanged(signal)
