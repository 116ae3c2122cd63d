"""The Signal object: construction, repr, len, listener order, collector support and
teardown."""

import asyncio
import ctypes
import gc
import platform
import sys
import weakref

import pytest

from conftest import (
    requires_mortal_modules,
    requires_native_cycle_collection,
    requires_native_referents,
    requires_refcount,
)
from tallowmere import Signal


def listener():
    return None


class Token:
    """A weak-referenceable object whose death can be observed."""


class Outer:
    class Inner:
        pass


# --- construction -------------------------------------------------------------------------


class NameStr(str):
    def __str__(self):
        return "something else"


class OwnHashKey(str):
    def __hash__(self):
        return 7


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: Signal(), "Signal(name=None, listeners=0)"),
        (lambda: Signal(None), "Signal(name=None, listeners=0)"),
        (lambda: Signal(name=None), "Signal(name=None, listeners=0)"),
        (lambda: Signal("emit"), 'Signal(name="emit", listeners=0)'),
        (lambda: Signal(name="emit"), 'Signal(name="emit", listeners=0)'),
        (lambda: Signal(NameStr("sub")), 'Signal(name="sub", listeners=0)'),
        # A keyword binds by its text, also a str subclass key with a hash of its own.
        (lambda: Signal(**{OwnHashKey("name"): "key"}), 'Signal(name="key", listeners=0)'),
        (lambda: Signal("None"), 'Signal(name="None", listeners=0)'),
        (lambda: Signal(""), 'Signal(name="", listeners=0)'),
        (lambda: Signal("x" * 10_000), 'Signal(name="' + "x" * 10_000 + '", listeners=0)'),
    ],
)
def test_construction_forms(make, expected):
    assert repr(make()) == expected


@pytest.mark.parametrize(
    "name, type_name",
    [(5, "int"), (b"x", "bytes"), (1.5, "float"), (["a"], "list"), (Outer.Inner(), "Outer.Inner")],
)
def test_name_must_be_a_string(name, type_name):
    for call in (lambda: Signal(name), lambda: Signal(name=name)):
        with pytest.raises(TypeError) as info:
            call()
        assert type(info.value) is TypeError
        assert (
            str(info.value) == f"argument 'name': '{type_name}' object is not an instance of 'str'"
        )


@pytest.mark.parametrize("name", ["\udc80", "a\ud800b"])
def test_unencodable_name_raises_the_encoding_error(name):
    with pytest.raises(UnicodeEncodeError):
        Signal(name)


def test_name_is_copied():
    name = NameStr("copied")
    signal = Signal(name)
    del name
    gc.collect()
    assert repr(signal) == 'Signal(name="copied", listeners=0)'


# --- repr ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "char, shown",
    [
        ('"', '\\"'),
        ("\\", "\\\\"),
        ("\n", "\\n"),
        ("\t", "\\t"),
        ("\r", "\\r"),
        ("\0", "\\0"),
        ("'", "'"),
        (" ", " "),
        ("~", "~"),
        ("\u00e9", "\u00e9"),  # precomposed letter
        ("\u4e2d", "\u4e2d"),  # CJK ideograph
        ("\U0001f600", "\U0001f600"),  # emoji
        ("\u0903", "\u0903"),  # spacing mark that does not extend a grapheme
        ("\x07", "\\u{7}"),  # Cc
        ("\x7f", "\\u{7f}"),  # Cc
        ("\x85", "\\u{85}"),  # Cc
        ("\u0301", "\\u{301}"),  # combining accent (Grapheme_Extend)
        ("\u20dd", "\\u{20dd}"),  # enclosing mark (Grapheme_Extend)
        ("\ufe0f", "\\u{fe0f}"),  # variation selector (Grapheme_Extend)
        ("\u09be", "\\u{9be}"),  # spacing mark that extends a grapheme
        ("\u00ad", "\\u{ad}"),  # Cf
        ("\u200b", "\\u{200b}"),  # Cf
        ("\ufeff", "\\u{feff}"),  # Cf
        ("\u00a0", "\\u{a0}"),  # Zs
        ("\u3000", "\\u{3000}"),  # Zs
        ("\u2028", "\\u{2028}"),  # Zl
        ("\u2029", "\\u{2029}"),  # Zp
        ("\ue000", "\\u{e000}"),  # Co
        ("\U000f0000", "\\u{f0000}"),  # Co, supplementary plane
        ("\u0378", "\\u{378}"),  # Cn
        ("\U0010ffff", "\\u{10ffff}"),  # Cn, last code point
    ],
)
def test_repr_escapes_the_name(char, shown):
    assert repr(Signal(f"a{char}b")) == f'Signal(name="a{shown}b", listeners=0)'


def test_repr_of_a_mixed_name():
    name = 'say "hi"\\\n\u00e9\u0301\u00a0 it\'s'
    assert (
        repr(Signal(name))
        == 'Signal(name="say \\"hi\\"\\\\\\n\u00e9\\u{301}\\u{a0} it\'s", listeners=0)'
    )


def test_repr_and_len_count_listeners():
    signal = Signal("emit")
    assert len(signal) == 0
    signal.connect(listener)
    signal.connect_finite(listener, 2)
    assert repr(signal) == 'Signal(name="emit", listeners=2)'
    assert len(signal) == 2
    signal.connect_once(listener)
    assert len(signal) == 3
    signal.emit()
    assert len(signal) == 2
    signal.emit()
    assert len(signal) == 1
    assert repr(Signal(None)) == "Signal(name=None, listeners=0)"


@requires_refcount
def test_len_counts_a_dead_weak_listener_until_an_emission():
    class Owner:
        def method(self):
            return "alive"

    signal = Signal()
    owner = Owner()
    signal.connect(owner.method, weak=True)
    signal.connect(listener)
    del owner
    assert len(signal) == 2
    assert signal.emit() == [None]
    assert len(signal) == 1


# --- listener order -----------------------------------------------------------------------


def connect_all(signal, priorities):
    """Connects listeners returning their index; returns the ids."""
    return [signal.connect(lambda i=i: i, priority=p) for i, p in enumerate(priorities)]


def expected_order(priorities):
    """Highest priority first, equal priorities in connection order."""
    return sorted(range(len(priorities)), key=lambda i: -priorities[i])


INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)


@pytest.mark.parametrize(
    "priorities, order",
    [
        ([0, 10, 5], [1, 2, 0]),
        ([0, 10, 5, 5], [1, 2, 3, 0]),
        ([0, 10, 5, 5, -1], [1, 2, 3, 0, 4]),
        ([0, 10, 5, 5, -1, INT32_MAX], [5, 1, 2, 3, 0, 4]),
        ([0, INT32_MIN, -1, INT32_MAX, 0], [3, 0, 4, 2, 1]),
        ([INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX], [1, 3, 0, 2]),
        ([7, 7, 7, 7, 7], [0, 1, 2, 3, 4]),
    ],
)
def test_listener_order(priorities, order):
    signal = Signal()
    connect_all(signal, priorities)
    assert signal.emit() == order
    assert order == expected_order(priorities)


@pytest.mark.parametrize("count", [5, 8, 9, 16, 17, 40])
@pytest.mark.parametrize(
    "pattern",
    [
        lambda i: (i * 7) % 5 - 2,  # ties and jumps
        lambda i: i,  # each one goes to the front
        lambda i: -i,  # each one goes to the back
        lambda i: (INT32_MAX, 0, INT32_MIN)[i % 3],
    ],
    ids=["mixed", "ascending", "descending", "extremes"],
)
def test_order_survives_growth(count, pattern):
    signal = Signal()
    priorities = []
    for i in range(count):
        priorities.append(pattern(i))
        signal.connect(lambda i=i: i, priority=priorities[-1])
        assert signal.emit() == expected_order(priorities)
    assert len(signal) == count


def test_ids_do_not_depend_on_priorities():
    signal = Signal()
    assert signal.connect(listener, priority=5) == 0
    assert signal.connect_once(listener, priority=-5) == 1
    assert signal.connect_finite(listener, 3, priority=100) == 2
    assert connect_all(signal, [INT32_MIN, INT32_MAX]) == [3, 4]


def test_removal_keeps_the_order_of_the_rest():
    signal = Signal()
    priorities = [3, 1, 3, 2, 1, 0, 2, 3]
    ids = connect_all(signal, priorities)
    before = signal.emit()
    assert signal.disconnect(999) is False
    assert signal.emit() == before
    assert signal.disconnect(ids[2]) is True
    assert signal.emit() == [i for i in before if i != 2]


def test_emptied_list_takes_new_listeners():
    signal = Signal()
    ids = connect_all(signal, [4, 3, 2, 1, 0, -1, -2, -3, -4])
    for connection_id in ids[::2] + ids[1::2]:
        assert signal.disconnect(connection_id) is True
    assert len(signal) == 0
    assert signal.emit() == []
    priorities = [1, 3, 2, 3, 0, 1]
    assert connect_all(signal, priorities) == list(range(9, 15))
    assert signal.emit() == expected_order(priorities)


# --- collector support and teardown -------------------------------------------------------


@requires_native_cycle_collection
def test_cycle_through_a_bound_method_is_reclaimed():
    class Holder:
        def __init__(self):
            self.signal = Signal("held")
            self.signal.connect(self.on_signal)

        def on_signal(self):
            return "holder"

    holder = Holder()
    assert holder.signal.emit() == ["holder"]
    alive = weakref.ref(holder)
    finalised = []
    weakref.finalize(holder, finalised.append, True)
    del holder
    gc.collect()
    assert alive() is None
    assert finalised == [True]


@requires_native_cycle_collection
def test_cycle_through_a_closure_is_reclaimed():
    finalised = []

    def make_cycle():
        signal = Signal()
        token = Token()
        weakref.finalize(token, finalised.append, True)
        signal.connect(lambda: (signal, token))  # signal -> lambda -> cell -> signal

    make_cycle()
    gc.collect()
    assert finalised == [True]


@requires_native_referents
def test_traversal_reports_listeners_only():
    signal = Signal()
    assert gc.get_referents(signal) == []

    def a():
        pass

    def b():
        pass

    signal.connect(a)
    signal.connect(b, priority=1)
    signal.connect_once(a)
    signal.emit()
    repr(signal)
    assert gc.get_referents(signal) == [b, a]


@requires_native_referents
def test_traversal_reports_weak_reference_objects():
    class Owner:
        def method(self):
            pass

    owner = Owner()
    signal = Signal()
    signal.connect(listener)
    signal.connect(owner.method, weak=True)
    referents = gc.get_referents(signal)
    assert referents[0] is listener
    assert len(referents) == 2
    assert isinstance(referents[1], weakref.ref)
    assert referents[1]() == owner.method


@requires_refcount
def test_unused_cells_hold_no_module_reference():
    baseline = sys.getrefcount(weakref), sys.getrefcount(asyncio)
    signal = Signal("plain")
    signal.connect(listener)
    signal.connect_once(listener)
    signal.emit()
    repr(signal)
    len(signal)
    assert (sys.getrefcount(weakref), sys.getrefcount(asyncio)) == baseline
    del signal
    assert (sys.getrefcount(weakref), sys.getrefcount(asyncio)) == baseline


@requires_refcount
@requires_mortal_modules
def test_weak_connection_holds_the_weakref_module_until_teardown():
    owner = Token()
    owner.fn = lambda: None
    baseline = sys.getrefcount(weakref)
    signal = Signal()
    signal.connect(owner.fn, weak=True)
    signal.connect(owner.fn, weak=True)
    assert sys.getrefcount(weakref) == baseline + 1
    del signal
    assert sys.getrefcount(weakref) == baseline


async def emit_async_once(signal):
    return await signal.emit_async()


@requires_refcount
@requires_mortal_modules
def test_async_emission_holds_asyncio_and_the_finaliser_until_teardown():
    asyncio.run(emit_async_once(Signal()))  # the internal module now exists
    baseline = sys.getrefcount(asyncio)
    signal = Signal()
    signal.connect(listener)
    assert asyncio.run(emit_async_once(signal)) == [None]
    assert sys.getrefcount(asyncio) == baseline + 1
    referents = gc.get_referents(signal)
    assert referents[0] is listener
    assert len(referents) == 2
    finaliser = referents[1]
    assert finaliser.__name__ == "_tallowmere_finalize"
    finaliser_count = sys.getrefcount(finaliser)
    del referents
    assert sys.getrefcount(finaliser) == finaliser_count - 1
    del signal
    assert sys.getrefcount(asyncio) == baseline
    assert sys.getrefcount(finaliser) == finaliser_count - 2


@requires_refcount
def test_teardown_releases_listeners_front_to_back():
    signal = Signal()
    log = []
    for label, priority in [("A", 0), ("B", 10), ("C", 5), ("D", 5)]:
        token = Token()
        weakref.finalize(token, log.append, label)
        signal.connect(lambda token=token: token, priority=priority)
    del token
    assert log == []
    del signal
    assert log == ["B", "C", "D", "A"]


@requires_refcount
def test_teardown_releases_weak_reference_objects():
    owner = Token()
    owner.method = listener.__get__(owner)  # a bound method kept alive by its owner
    function = Token()
    function.fn = lambda: None
    signal = Signal()
    signal.connect(owner.method, weak=True)
    signal.connect(function.fn, weak=True)
    assert weakref.getweakrefcount(owner) == 1
    assert weakref.getweakrefcount(function.fn) == 1
    del signal
    assert weakref.getweakrefcount(owner) == 0
    assert weakref.getweakrefcount(function.fn) == 0


@requires_refcount
def test_listener_reference_counts_return_to_baseline():
    def fn():
        return 1

    baseline = sys.getrefcount(fn)
    signal = Signal()
    signal.connect(fn)
    signal.connect_once(fn)
    signal.connect_finite(fn, 2)
    connection = signal.connected(fn)
    assert sys.getrefcount(fn) == baseline + 4
    assert signal.emit() == [1, 1, 1, 1]
    assert sys.getrefcount(fn) == baseline + 3
    del connection  # does not disconnect
    assert sys.getrefcount(fn) == baseline + 3
    del signal
    assert sys.getrefcount(fn) == baseline


# The collector's clear, reached directly: Python code never sees a signal after the
# collector cleared it, since only unreachable signals are cleared.

requires_cpython = pytest.mark.skipif(
    platform.python_implementation() != "CPython", reason="reaches the clear slot via the C API"
)


def clear_slot():
    api = ctypes.pythonapi
    api.PyType_GetSlot.restype = ctypes.c_void_p
    api.PyType_GetSlot.argtypes = [ctypes.py_object, ctypes.c_int]
    Py_tp_clear = 51
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(
        api.PyType_GetSlot(Signal, Py_tp_clear)
    )


@requires_cpython
@requires_refcount
def test_clear_empties_the_list_last_listener_first_and_keeps_the_signal_usable():
    signal = Signal("cleared")
    log = []
    for label, priority in [("A", 0), ("B", 10), ("C", 5)]:
        token = Token()
        weakref.finalize(token, log.append, label)
        signal.connect(lambda token=token: token, priority=priority)
    del token
    signal.connect_once(listener)
    assert clear_slot()(signal) == 0
    assert log == ["A", "C", "B"]
    assert len(signal) == 0
    assert repr(signal) == 'Signal(name="cleared", listeners=0)'
    assert gc.get_referents(signal) == []
    assert signal.emit() == []
    assert signal.connect(lambda: "again") == 4
    assert signal.emit() == ["again"]
