"""The module object, the two types it exports, and the rules every call across the boundary
follows: argument binding, receiver checks and conversion errors."""

import ctypes
import gc
import importlib
import importlib.util
import inspect
import os
import platform
import subprocess
import sys
import weakref

import pytest

import tallowmere
from conftest import FREE_THREADED, cpython_only
from tallowmere import Signal, SignalConnection

SIGNAL_METHODS = {
    "connect": "($self, callback, weak=False, priority=0)",
    "connect_once": "($self, callback, weak=False, priority=0)",
    "connect_finite": "($self, callback, times, weak=False, priority=0)",
    "disconnect": "($self, id)",
    "connected": "($self, callback, weak=False, priority=0)",
    "emit": '($self, *args, on_error="fast_fail", **kwargs)',
    "emit_async": '($self, *args, on_error="fast_fail", **kwargs)',
}
CONNECTION_METHODS = {
    "__enter__": "($self)",
    "__exit__": "($self, _exc_type, _exc_val, _exc_tb)",
}


def listener():
    return None


@pytest.fixture
def connection():
    return Signal().connected(listener)


# --- the module ---------------------------------------------------------------------------


def test_module_attributes():
    assert tallowmere.__all__ == ["Signal", "SignalConnection"]
    assert type(tallowmere.__all__) is list
    assert tallowmere.__doc__ == ""
    public = {name for name in vars(tallowmere) if not name.startswith("__")}
    assert public == {"Signal", "SignalConnection"}


@pytest.mark.parametrize("tp, name", [(Signal, "Signal"), (SignalConnection, "SignalConnection")])
def test_type_names(tp, name):
    assert tp.__module__ == "tallowmere"
    assert tp.__name__ == name
    assert tp.__qualname__ == name
    assert repr(tp) == f"<class 'tallowmere.{name}'>"


def test_import_emits_no_warning():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(tallowmere.__file__))
    proc = subprocess.run(
        [sys.executable, "-W", "error", "-c", "import tallowmere; print(tallowmere.__all__)"],
        capture_output=True,
        text=True,
        env=env,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout == "['Signal', 'SignalConnection']\n"


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded build")
def test_import_keeps_the_gil_disabled():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(tallowmere.__file__))
    env.pop("PYTHON_GIL", None)
    proc = subprocess.run(
        [sys.executable, "-c", "import sys, tallowmere; print(sys._is_gil_enabled())"],
        capture_output=True,
        text=True,
        env=env,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "False\n"


@pytest.fixture
def restore_module():
    saved = sys.modules["tallowmere"]
    yield
    sys.modules["tallowmere"] = saved


def test_reimport_gives_new_module_with_the_same_types(restore_module):
    old_signal = Signal("old")
    old_signal.connect(listener)
    del sys.modules["tallowmere"]
    fresh = importlib.import_module("tallowmere")
    assert fresh is not tallowmere
    assert fresh.Signal is Signal
    assert fresh.SignalConnection is SignalConnection
    # Each module object gets its own list, filled once.
    assert fresh.__all__ == ["Signal", "SignalConnection"]
    assert fresh.__all__ is not tallowmere.__all__
    assert tallowmere.__all__ == ["Signal", "SignalConnection"]
    assert type(fresh.Signal("new")) is type(old_signal)
    assert old_signal.emit() == [None]


def fresh_module(all_value):
    """A new, not yet executed module object for the extension, with `__all__` preset."""
    found = importlib.util.find_spec("tallowmere")
    module = importlib.util.module_from_spec(found)
    module.__all__ = all_value
    return found, module


def test_exec_appends_to_an_existing_all_list():
    found, module = fresh_module(["extra"])
    found.loader.exec_module(module)
    assert module.__all__ == ["extra", "Signal", "SignalConnection"]
    assert module.Signal is Signal


def test_exec_refuses_an_all_that_is_not_a_list():
    found, module = fresh_module(("extra",))
    with pytest.raises(TypeError) as info:
        found.loader.exec_module(module)
    assert str(info.value) == "'tuple' object is not an instance of 'list'"
    assert not hasattr(module, "Signal")


# --- type properties ----------------------------------------------------------------------


def test_signal_text_signature():
    assert Signal.__text_signature__ == "(name=None)"
    assert Signal.__doc__ in (None, "")


# PyPy 8's inspect takes the __new__ that its C API layer gives every native type for a
# user-defined one, and that has no signature; any native type with tp_new fails the same way.
@pytest.mark.skipif(
    getattr(sys, "pypy_version_info", (0,)) >= (8,),
    reason="PyPy 8's inspect looks for a native type's signature on its __new__, which has none",
)
def test_inspect_reads_the_signal_signature():
    assert str(inspect.signature(Signal)) == "(name=None)"


@cpython_only("PyPy's descriptors for native methods have no __text_signature__")
@pytest.mark.parametrize(
    "tp, name, signature",
    [(Signal, n, s) for n, s in SIGNAL_METHODS.items()]
    + [(SignalConnection, n, s) for n, s in CONNECTION_METHODS.items()],
)
def test_method_text_signatures(tp, name, signature):
    method = getattr(tp, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ in (None, "")
    params = list(inspect.signature(method).parameters.values())
    assert params[0].kind is inspect.Parameter.POSITIONAL_ONLY  # $self
    assert all(p.kind is not inspect.Parameter.POSITIONAL_ONLY for p in params[1:])


def test_method_tables_are_complete():
    def own_methods(tp):
        return {n for n, v in vars(tp).items() if type(v).__name__ == "method_descriptor"}

    assert own_methods(Signal) == set(SIGNAL_METHODS)
    assert own_methods(SignalConnection) == set(CONNECTION_METHODS)
    assert SignalConnection.__doc__ in (None, "")


@cpython_only("PyPy lets Python code subclass a native type without Py_TPFLAGS_BASETYPE")
@pytest.mark.parametrize("tp", [Signal, SignalConnection])
def test_not_subclassable(tp):
    with pytest.raises(TypeError):
        type("Sub", (tp,), {})


def test_signal_connection_cannot_be_instantiated():
    with pytest.raises(TypeError):
        SignalConnection()
    with pytest.raises(TypeError):
        SignalConnection.__new__(SignalConnection)


@cpython_only(
    "PyPy gives every instance of a native type an attribute dictionary and weak-reference support"
)
def test_instances_take_no_attributes_or_weak_references(connection):
    for obj in (Signal(), connection):
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(AttributeError):
            obj.__dict__  # noqa: B018 (the lookup is the test)
        with pytest.raises(TypeError):
            weakref.ref(obj)
    with pytest.raises(AttributeError):
        Signal().connect = None


@pytest.mark.skipif(not hasattr(gc, "is_tracked"), reason="PyPy's gc module has no is_tracked")
def test_both_types_take_part_in_garbage_collection(connection):
    assert gc.is_tracked(Signal())
    assert gc.is_tracked(connection)


# --- argument binding ---------------------------------------------------------------------


F = listener
BINDING_ERRORS = [
    # too many positional arguments, every positional parameter required
    (
        lambda s, c: s.disconnect(1, 2),
        "Signal.disconnect() takes 1 positional arguments but 2 were given",
    ),
    (
        lambda s, c: c.__exit__(1, 2, 3, 4),
        "SignalConnection.__exit__() takes 3 positional arguments but 4 were given",
    ),
    # too many positional arguments, some optional
    (
        lambda s, c: Signal(1, 2),
        "Signal.__new__() takes from 0 to 1 positional arguments but 2 were given",
    ),
    (
        lambda s, c: s.connect(F, False, 0, 1),
        "Signal.connect() takes from 1 to 3 positional arguments but 4 were given",
    ),
    (
        lambda s, c: s.connect_once(F, False, 0, 1, 2),
        "Signal.connect_once() takes from 1 to 3 positional arguments but 5 were given",
    ),
    (
        lambda s, c: s.connect_finite(F, 1, False, 0, 1),
        "Signal.connect_finite() takes from 2 to 4 positional arguments but 5 were given",
    ),
    (
        lambda s, c: s.connected(F, False, 0, 1),
        "Signal.connected() takes from 1 to 3 positional arguments but 4 were given",
    ),
    # unknown keyword
    (lambda s, c: s.connect(F, foo=1), "Signal.connect() got an unexpected keyword argument 'foo'"),
    (
        lambda s, c: Signal(name="x", other=1),
        "Signal.__new__() got an unexpected keyword argument 'other'",
    ),
    (
        lambda s, c: s.disconnect(ID=1),
        "Signal.disconnect() got an unexpected keyword argument 'ID'",
    ),
    (
        lambda s, c: c.__exit__(None, None, None, exc=1),
        "SignalConnection.__exit__() got an unexpected keyword argument 'exc'",
    ),
    # a keyword for a parameter already given by position
    (
        lambda s, c: s.connect(F, callback=F),
        "Signal.connect() got multiple values for argument 'callback'",
    ),
    (
        lambda s, c: s.connect_finite(F, 1, times=2),
        "Signal.connect_finite() got multiple values for argument 'times'",
    ),
    (
        lambda s, c: s.connected(F, True, weak=True),
        "Signal.connected() got multiple values for argument 'weak'",
    ),
    (
        lambda s, c: Signal("a", name="b"),
        "Signal.__new__() got multiple values for argument 'name'",
    ),
    (
        lambda s, c: s.disconnect(0, id=0),
        "Signal.disconnect() got multiple values for argument 'id'",
    ),
    # required parameters left out
    (
        lambda s, c: s.connect(),
        "Signal.connect() missing 1 required positional argument: 'callback'",
    ),
    (
        lambda s, c: s.connect_once(priority=1),
        "Signal.connect_once() missing 1 required positional argument: 'callback'",
    ),
    (
        lambda s, c: s.disconnect(),
        "Signal.disconnect() missing 1 required positional argument: 'id'",
    ),
    (
        lambda s, c: s.connect_finite(),
        "Signal.connect_finite() missing 2 required positional arguments: 'callback' and 'times'",
    ),
    (
        lambda s, c: s.connect_finite(times=1),
        "Signal.connect_finite() missing 1 required positional argument: 'callback'",
    ),
    (
        lambda s, c: s.connect_finite(F),
        "Signal.connect_finite() missing 1 required positional argument: 'times'",
    ),
    (
        lambda s, c: c.__exit__(),
        "SignalConnection.__exit__() missing 3 required positional arguments: "
        "'_exc_type', '_exc_val', and '_exc_tb'",
    ),
    (
        lambda s, c: c.__exit__(None),
        "SignalConnection.__exit__() missing 2 required positional arguments: "
        "'_exc_val' and '_exc_tb'",
    ),
    (
        lambda s, c: c.__exit__(_exc_val=None),
        "SignalConnection.__exit__() missing 2 required positional arguments: "
        "'_exc_type' and '_exc_tb'",
    ),
    (
        lambda s, c: c.__exit__(None, _exc_tb=None),
        "SignalConnection.__exit__() missing 1 required positional argument: '_exc_val'",
    ),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors(call, message, connection):
    signal = Signal()
    with pytest.raises(TypeError) as info:
        call(signal, connection)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    # A refused call changes nothing.
    assert len(signal) == 0


def test_binding_by_keyword_and_position():
    signal = Signal(name="kw")
    seen = []

    def record(*args, **kwargs):
        seen.append((args, kwargs))

    assert signal.connect(callback=record, weak=False, priority=1) == 0
    assert signal.connect_finite(record, 2, False, 0) == 1
    assert signal.connect_finite(callback=record, times=2, priority=0, weak=False) == 2
    # emit takes any positional and keyword arguments; only on_error is its own.
    assert signal.emit(1, 2, foo=3) == [None, None, None]
    assert seen == [((1, 2), {"foo": 3})] * 3
    assert signal.disconnect(id=1) is True
    assert len(signal) == 2


def test_exit_binding_by_keyword(connection):
    assert connection.__exit__(_exc_tb=None, _exc_type=None, _exc_val=None) is False


# --- conversion errors --------------------------------------------------------------------


class BadIndex:
    """An object whose integer conversion raises the given exception."""

    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class TypeErrorSubclass(TypeError):
    pass


CONVERTED_PARAMETERS = [
    ("times", lambda s, v: s.connect_finite(listener, times=v)),
    ("priority", lambda s, v: s.connect(listener, priority=v)),
    ("priority", lambda s, v: s.connected(listener, priority=v)),
    ("id", lambda s, v: s.disconnect(v)),
]


@pytest.mark.parametrize("name, call", CONVERTED_PARAMETERS)
def test_conversion_type_error_names_the_argument(name, call):
    signal = Signal()
    first = TypeError("no integer here")
    with pytest.raises(TypeError) as info:
        call(signal, BadIndex(first))
    assert type(info.value) is TypeError
    assert info.value is not first
    assert str(info.value) == f"argument '{name}': no integer here"
    assert info.value.__cause__ is None
    assert len(signal) == 0


@pytest.mark.parametrize("name, call", CONVERTED_PARAMETERS)
def test_conversion_type_error_keeps_its_cause(name, call):
    cause = ValueError("c")
    first = TypeError("x")
    first.__cause__ = cause
    with pytest.raises(TypeError) as info:
        call(Signal(), BadIndex(first))
    assert str(info.value) == f"argument '{name}': x"
    assert info.value.__cause__ is cause


@pytest.mark.parametrize("name, call", CONVERTED_PARAMETERS)
@pytest.mark.parametrize("exc_type", [TypeErrorSubclass, ValueError, ZeroDivisionError])
def test_other_conversion_errors_pass_unchanged(name, call, exc_type):
    first = exc_type("raw")
    with pytest.raises(exc_type) as info:
        call(Signal(), BadIndex(first))
    assert info.value is first
    assert str(info.value) == "raw"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Signal(name=5), "argument 'name': 'int' object is not an instance of 'str'"),
        (
            lambda: Signal().connect(listener, weak=1),
            "argument 'weak': 'int' object is not an instance of 'bool'",
        ),
        (
            lambda: Signal().emit(on_error=None),
            "argument 'on_error': 'None' is not an instance of 'str'",
        ),
    ],
)
def test_type_test_failures_name_the_argument(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# --- receiver checks ----------------------------------------------------------------------
#
# Python-level calls cannot reach these checks: method descriptors and slot wrappers test
# the receiver themselves. The entry points are reached here through the C API instead.

requires_cpython = pytest.mark.skipif(
    platform.python_implementation() != "CPython", reason="reaches entry points via the C API"
)

Py_mp_length, Py_tp_clear, Py_tp_repr = 4, 51, 66


class _MethodDef(ctypes.Structure):
    _fields_ = [
        ("ml_name", ctypes.c_char_p),
        ("ml_meth", ctypes.c_void_p),
        ("ml_flags", ctypes.c_int),
        ("ml_doc", ctypes.c_char_p),
    ]


def slot(tp, number, restype):
    api = ctypes.pythonapi
    api.PyType_GetSlot.restype = ctypes.c_void_p
    api.PyType_GetSlot.argtypes = [ctypes.py_object, ctypes.c_int]
    address = api.PyType_GetSlot(tp, number)
    assert address
    return ctypes.PYFUNCTYPE(restype, ctypes.py_object)(address)


def method_bound_to(tp, name, receiver):
    """The native method `name` of `tp` as a builtin whose self is `receiver`."""
    descr = vars(tp)[name]
    # A method descriptor: the object header, d_type, d_name, d_qualname, then d_method.
    offset = object.__basicsize__ + 3 * ctypes.sizeof(ctypes.c_void_p)
    address = ctypes.c_void_p.from_address(id(descr) + offset).value
    if not address or _MethodDef.from_address(address).ml_name != name.encode():
        pytest.skip("unexpected method descriptor layout")
    api = ctypes.pythonapi
    api.PyCFunction_NewEx.restype = ctypes.py_object
    api.PyCFunction_NewEx.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_void_p]
    return api.PyCFunction_NewEx(address, receiver, None)


class Outer:
    class Inner:
        pass


WRONG_RECEIVERS = [
    (5, "'int' object is not an instance of '{}'"),
    (None, "'None' is not an instance of '{}'"),
    (Outer.Inner(), "'Outer.Inner' object is not an instance of '{}'"),
]


@requires_cpython
@pytest.mark.parametrize("receiver, message", WRONG_RECEIVERS)
@pytest.mark.parametrize(
    "number, restype",
    [(Py_tp_repr, ctypes.py_object), (Py_mp_length, ctypes.c_ssize_t), (Py_tp_clear, ctypes.c_int)],
    ids=["repr", "len", "clear"],
)
def test_signal_slots_check_the_receiver(number, restype, receiver, message):
    entry = slot(Signal, number, restype)
    with pytest.raises(TypeError) as info:
        entry(receiver)
    assert str(info.value) == message.format("Signal")


@requires_cpython
def test_slots_reached_directly_work_on_a_signal():
    signal = Signal("s")
    signal.connect(listener)
    assert slot(Signal, Py_tp_repr, ctypes.py_object)(signal) == 'Signal(name="s", listeners=1)'
    assert slot(Signal, Py_mp_length, ctypes.c_ssize_t)(signal) == 1


METHOD_CALLS = [
    (Signal, "connect", (listener,)),
    (Signal, "connect_once", (listener,)),
    (Signal, "connect_finite", (listener, 1)),
    (Signal, "disconnect", (0,)),
    (Signal, "connected", (listener,)),
    (Signal, "emit", ()),
    (Signal, "emit_async", ()),
    (SignalConnection, "__enter__", ()),
    (SignalConnection, "__exit__", (None, None, None)),
]


@requires_cpython
@pytest.mark.parametrize(
    "receiver, message", WRONG_RECEIVERS + [(Signal, "'type' object is not an instance of '{}'")]
)
@pytest.mark.parametrize(
    "tp, name, args", METHOD_CALLS, ids=[f"{t.__name__}.{n}" for t, n, _ in METHOD_CALLS]
)
def test_methods_check_the_receiver(tp, name, args, receiver, message):
    method = method_bound_to(tp, name, receiver)
    with pytest.raises(TypeError) as info:
        method(*args)
    assert str(info.value) == message.format(tp.__name__)


@requires_cpython
def test_arguments_are_bound_before_the_receiver_is_checked():
    method = method_bound_to(Signal, "connect", 5)
    with pytest.raises(TypeError, match=r"^Signal\.connect\(\) missing 1 required"):
        method()
    exit_method = method_bound_to(SignalConnection, "__exit__", 5)
    with pytest.raises(TypeError, match=r"^SignalConnection\.__exit__\(\) takes 3 positional"):
        exit_method(1, 2, 3, 4)
