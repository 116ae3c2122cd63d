"""How listeners are called: every kind of callable gets exactly what a call with the
positional tuple and the keyword dict would give it, also when a listener changes that dict,
and weak listeners resolve to exactly what calling their weak references gives."""

import functools
import types
import weakref

import pytest

from conftest import IS_CPYTHON, collect
from tallowmere import Signal

EMITS = {
    "emit": lambda s, *a, **k: s.emit(*a, **k),
    "emit_async": None,  # filled below: runs the coroutine on a fresh loop
}


def _emit_async(s, *args, **kwargs):
    import asyncio

    async def run():
        return await s.emit_async(*args, **kwargs)

    return asyncio.run(run())


EMITS["emit_async"] = _emit_async


@pytest.fixture(params=sorted(EMITS))
def emit(request):
    return EMITS[request.param]


def seen(log, name):
    """A listener that records its name, positional and keyword arguments."""

    def listener(*args, **kwargs):
        log.append((name, args, kwargs))
        return name

    return listener


class CallableObject:
    """No vectorcall: called through its type's __call__."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def __call__(self, *args, **kwargs):
        self.log.append((self.name, args, kwargs))
        return self.name


class Holder:
    def __init__(self, log, name):
        self.log, self.name = log, name

    def method(self, *args, **kwargs):
        self.log.append((self.name, args, kwargs))
        return self.name


# Each maker returns (listener, keep-alive objects) for one kind of callable.
KINDS = {
    "function": lambda log, n: (seen(log, n), ()),
    "callable object": lambda log, n: (CallableObject(log, n), ()),
    "partial": lambda log, n: (functools.partial(seen(log, n)), ()),
    "partial of callable object": lambda log, n: (functools.partial(CallableObject(log, n)), ()),
    "bound method": lambda log, n: (Holder(log, n).method, ()),
    "method of callable object": lambda log, n: (_method_of_object(log, n), ()),
}


class TakesSelf(CallableObject):
    def __call__(self, bound, *args, **kwargs):
        assert type(bound) is Holder
        return super().__call__(*args, **kwargs)


def _method_of_object(log, name):
    # A bound method whose function is a callable object without vectorcall.
    return types.MethodType(TakesSelf(log, name), Holder(log, name))


def connect_all(signal, log, weak_holders):
    """Connects one listener of every kind, and weak bound methods and functions, in order;
    returns their names in call order."""
    names = []
    keep = []
    for kind, make in KINDS.items():
        listener, extra = make(log, kind)
        keep.append((listener, extra))
        signal.connect(listener)
        names.append(kind)
    holder = Holder(log, "weak method")
    weak_holders.append(holder)
    signal.connect(holder.method, weak=True)
    names.append("weak method")
    fn = seen(log, "weak function")
    weak_holders.append(fn)
    signal.connect(fn, weak=True)
    names.append("weak function")
    weak_holders.append(keep)
    return names


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((1,), {}),
        ((1, 2, 3, 4, 5, 6, 7, 8, 9), {}),
        ((), {"x": 1}),
        ((1, 2), {"b": 2, "a": 1, "c": 3}),
        (tuple(range(12)), {f"k{i}": i for i in range(12)}),
    ],
)
def test_every_kind_of_listener_gets_the_same_arguments(emit, args, kwargs):
    log, keep = [], []
    s = Signal()
    names = connect_all(s, log, keep)
    for _ in range(2):
        log.clear()
        assert emit(s, *args, **kwargs) == names
        assert [entry[0] for entry in log] == names
        for name, got_args, got_kwargs in log:
            assert got_args == args, name
            assert got_kwargs == kwargs, name
            assert list(got_kwargs) == list(kwargs), name  # keyword order kept


def test_bound_self_and_argument_room_do_not_leak_into_later_listeners():
    log = []
    s = Signal()
    h = Holder(log, "h")
    fn = seen(log, "fn")
    s.connect(h.method)
    s.connect(fn)
    s.connect(h.method, weak=True)
    s.connect(fn)
    s.connect(h.method)
    s.emit(1, 2, k=3)
    s.emit(1, 2)
    assert [(n, a) for n, a, _ in log] == [
        (name, (1, 2)) for name in ["h", "fn", "h", "fn", "h"]
    ] * 2
    assert [k for _, _, k in log] == [{"k": 3}] * 5 + [{}] * 5


def test_listener_changing_its_own_kwargs_is_not_seen_by_the_next(emit):
    log = []

    class Mutates:
        def __call__(self, **k):
            k["added"] = 1
            k.pop("x")

    s = Signal()
    s.connect(Mutates())
    s.connect(functools.partial(Mutates()))
    s.connect(seen(log, "after"))
    d = {"x": 1}
    emit(s, **d)
    assert d == {"x": 1}
    assert log == [("after", (), {"x": 1})]


requires_c_call = pytest.mark.skipif(
    not IS_CPYTHON, reason="hands emit a dict of its own through the C API (ctypes)"
)


def call_with_dict(fn, args, kwargs):
    """fn(*args, **kwargs) made from C, so that `fn` gets this very dict."""
    import ctypes

    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return call(fn, args, kwargs)


# Changes a listener makes to the dict handed to emit, and what the next listener gets.
DICT_CHANGES = {
    "value replaced": (lambda d: d.__setitem__("x", 10), {"x": 10, "y": 2}),
    "key added": (lambda d: d.__setitem__("z", 3), {"x": 1, "y": 2, "z": 3}),
    "key removed": (lambda d: d.pop("x"), {"y": 2}),
    "reordered": (lambda d: d.__setitem__("x", d.pop("x")), {"y": 2, "x": 1}),
    "emptied": (lambda d: d.clear(), {}),
    "same value stored": (lambda d: d.__setitem__("x", d["x"]), {"x": 1, "y": 2}),
}


@requires_c_call
@pytest.mark.parametrize("change", sorted(DICT_CHANGES))
@pytest.mark.parametrize("next_kind", sorted(KINDS) + ["weak method"])
def test_change_to_the_emitted_dict_is_seen_by_the_next_listener(change, next_kind):
    mutate, expected = DICT_CHANGES[change]
    log = []
    s = Signal()
    kwargs = {"x": 1, "y": 2}
    s.connect(seen(log, "first"))
    s.connect(lambda *a, **k: mutate(kwargs))
    if next_kind == "weak method":
        holder = Holder(log, next_kind)
        s.connect(holder.method, weak=True)
    else:
        listener, _ = KINDS[next_kind](log, next_kind)
        s.connect(listener)
    s.connect(seen(log, "last"))
    call_with_dict(s.emit, (7,), kwargs)
    assert log[0] == ("first", (7,), {"x": 1, "y": 2})
    assert log[1:] == [(next_kind, (7,), expected), ("last", (7,), expected)]
    for _, _, got in log[1:]:
        assert list(got) == list(expected)


@requires_c_call
def test_change_after_a_nested_emission_of_the_same_dict_is_seen():
    """A listener hands the emitted dict itself to another emission, which unpacks it too,
    and changes it once that has returned: the outer emission's next listener sees it."""
    log = []
    inner = Signal()
    inner.connect(seen(log, "inner"))
    kwargs = {"x": 1}

    def nested(*a, **k):
        call_with_dict(inner.emit, (), kwargs)
        kwargs["x"] = 2

    s = Signal()
    s.connect(seen(log, "first"))
    s.connect(lambda *a, **k: nested())
    s.connect(seen(log, "last"))
    call_with_dict(s.emit, (), kwargs)
    assert log == [
        ("first", (), {"x": 1}),
        ("inner", (), {"x": 1}),
        ("last", (), {"x": 2}),
    ]


@requires_c_call
@pytest.mark.parametrize("next_kind", sorted(KINDS) + ["weak method"])
def test_non_string_key_added_to_the_emitted_dict_fails_the_next_call(next_kind):
    log = []
    s = Signal()
    kwargs = {"x": 1}
    s.connect(lambda *a, **k: kwargs.__setitem__(1, 2))
    if next_kind == "weak method":
        holder = Holder(log, next_kind)
        listener = holder.method
        s.connect(listener, weak=True)
    else:
        listener, _ = KINDS[next_kind](log, next_kind)
        s.connect(listener)
    with pytest.raises(TypeError) as direct:
        call_with_dict(listener, (), {"x": 1, 1: 2})
    with pytest.raises(TypeError) as emitted:
        call_with_dict(s.emit, (), kwargs)
    assert str(emitted.value) == str(direct.value)
    assert log == []


@requires_c_call
def test_dict_kept_by_a_listener_and_changed_later_is_seen_by_later_listeners():
    log = []
    kept = []
    s = Signal()
    kwargs = {"x": 1}
    s.connect(lambda *a, **k: kept.append(k))  # a copy: the interpreter unpacks the dict
    s.connect(lambda *a, **k: kwargs.update(x=kept[0]["x"] + 1))
    s.connect(seen(log, "after"))
    call_with_dict(s.emit, (), kwargs)
    assert kept == [{"x": 1}]
    assert log == [("after", (), {"x": 2})]


# --- weak listeners ------------------------------------------------------------------------


def test_weak_listeners_give_what_their_references_give(emit):
    log = []
    s = Signal()
    holder = Holder(log, "m")
    fn = seen(log, "f")
    s.connect(holder.method, weak=True)
    s.connect(fn, weak=True)
    assert emit(s, 1, k=2) == ["m", "f"]
    assert log == [("m", (1,), {"k": 2}), ("f", (1,), {"k": 2})]


def test_weak_method_with_dead_object_or_dead_function_is_retired(emit):
    log = []
    s = Signal()
    dead_object = Holder(log, "dead object")
    s.connect(dead_object.method, weak=True)

    # The function is held by nothing but the method, and the WeakMethod keeps only a weak
    # reference to it: dropping the method kills the function while its object lives.
    alive_object = Holder(log, "alive object")
    method = types.MethodType(lambda self, *a, **k: log.append("dead function"), alive_object)
    s.connect(method, weak=True)
    fn_ref = weakref.ref(method.__func__)
    live = Holder(log, "live")
    s.connect(live.method, weak=True)
    del dead_object, method
    collect()
    assert fn_ref() is None
    assert len(s) == 3
    assert emit(s) == ["live"]
    assert len(s) == 1
    assert log == [("live", (), {})]


def test_weak_method_listener_that_raises(emit):
    class Boom:
        def method(self, x):
            raise ValueError(x)

    s = Signal()
    b = Boom()
    s.connect(b.method, weak=True)
    with pytest.raises(ValueError, match="^1$"):
        emit(s, 1)
    result = emit(s, 2, on_error="collect")
    assert isinstance(result[0], ValueError) and result[0].args == (2,)


def test_weak_method_keeps_its_object_until_called():
    log = []
    s = Signal()
    first = Holder(log, "first")
    second = Holder(log, "second")
    holders = {"second": second}
    del second

    def drop(*a, **k):
        holders.clear()  # the second listener's object loses its last strong reference

    s.connect(drop)
    s.connect(first.method, weak=True)
    s.connect(holders["second"].method, weak=True)
    assert s.emit() == [None, "first", "second"]
    collect()
    assert s.emit() == [None, "first"]


class CountingWeakMethod(weakref.WeakMethod):
    __slots__ = ()
    calls = 0

    def __call__(self):
        type(self).calls += 1
        return super().__call__()


@pytest.mark.parametrize("patched_first", [False, True])
def test_weak_method_subclass_is_called(monkeypatch, patched_first):
    log = []
    s = Signal()
    holder = Holder(log, "m")
    if not patched_first:
        # The signal learns the standard WeakMethod first, then gets a subclass's instance.
        other = Holder(log, "standard")
        s.connect(other.method, weak=True)
        s.emit()
    monkeypatch.setattr(weakref, "WeakMethod", CountingWeakMethod)
    monkeypatch.setattr(CountingWeakMethod, "calls", 0)
    s.connect(holder.method, weak=True)
    log.clear()
    s.emit(1)
    assert CountingWeakMethod.calls == 1
    assert ("m", (1,), {}) in log


def test_weak_method_call_patched_after_it_was_learnt(monkeypatch):
    log = []
    s = Signal()
    holder = Holder(log, "m")
    s.connect(holder.method, weak=True)
    assert s.emit() == ["m"]
    original = weakref.WeakMethod.__call__
    monkeypatch.setattr(weakref.WeakMethod, "__call__", lambda self: lambda *a, **k: "patched")
    assert s.emit() == ["patched"]
    monkeypatch.setattr(weakref.WeakMethod, "__call__", original)
    assert s.emit() == ["m"]
    assert len(log) == 2


def test_weak_method_slot_descriptor_replaced_on_the_class(monkeypatch):
    log = []
    s = Signal()
    holder = Holder(log, "m")
    s.connect(holder.method, weak=True)
    assert s.emit() == ["m"]
    other = Holder(log, "other")
    replacement = weakref.ref(Holder.method)  # what every instance now reads as _func_ref
    monkeypatch.setattr(weakref.WeakMethod, "_func_ref", replacement)
    # WeakMethod.__call__ now reads the class attribute: Holder.method bound to `holder`.
    assert s.emit(other) == ["m"]
    assert log[-1] == ("m", (other,), {})


@pytest.mark.skipif(IS_CPYTHON, reason="other interpreters always call the weak reference")
def test_weak_method_on_other_interpreters_is_called(monkeypatch):
    calls = []
    original = weakref.WeakMethod.__call__

    def counting(self):
        calls.append(1)
        return original(self)

    monkeypatch.setattr(weakref.WeakMethod, "__call__", counting)
    s = Signal()
    holder = Holder([], "m")
    s.connect(holder.method, weak=True)
    assert s.emit() == ["m"]
    assert calls == [1]


def test_weak_function_dead_before_emission_is_retired(emit):
    s = Signal()
    log = []
    fn = seen(log, "f")
    keep = seen(log, "keep")
    s.connect(fn, weak=True)
    s.connect(keep, weak=True)
    s.connect_once(fn, weak=True)
    del fn
    collect()
    assert emit(s, 1) == ["keep"]
    assert len(s) == 1
    assert log == [("keep", (1,), {})]


def test_weak_function_after_a_weak_method_whose_call_kills_it(monkeypatch):
    log = []
    s = Signal()
    fns = {"f": seen(log, "f")}

    class Killing(weakref.WeakMethod):
        __slots__ = ()

        def __call__(self):
            fns.clear()  # the weak function after this entry dies during resolution
            collect()
            return super().__call__()

    monkeypatch.setattr(weakref, "WeakMethod", Killing)
    holder = Holder(log, "m")
    s.connect(holder.method, weak=True)
    s.connect(fns["f"], weak=True)
    assert s.emit() == ["m"]
    assert len(s) == 1
    assert log == [("m", (), {})]


def test_methods_of_objects_without_vectorcall_get_self_first():
    log = []
    s = Signal()
    holder = Holder(log, "h")
    inner = CallableObject(log, "inner")
    method = types.MethodType(inner, holder)
    s.connect(method)
    s.connect(method, weak=True)
    s.emit(1, k=2)
    s.emit(1)
    assert log == [("inner", (holder, 1), {"k": 2})] * 2 + [("inner", (holder, 1), {})] * 2
