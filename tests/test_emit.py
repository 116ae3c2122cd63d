"""Synchronous emission: arguments, results, error policies, lifetimes, reentrancy, threads."""

import functools
import sys
import threading
import traceback

import pytest

from conftest import IS_CPYTHON
from tallowmere import Signal

BAD_POLICY_MSG = "on_error must be 'fast_fail' or 'collect'."


class Recorder:
    """A listener that records every call and returns a fixed value."""

    def __init__(self, value=None):
        self.value = value
        self.calls = []

    def __call__(self, /, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.value


class Raiser:
    """A listener that raises the same exception instance on every call."""

    def __init__(self, exc):
        self.exc = exc
        self.calls = 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        raise self.exc


class CustomBase(BaseException):
    pass


@pytest.fixture
def signal():
    return Signal()


# --- arguments and results -------------------------------------------------------------


def test_no_listeners_gives_empty_list(signal):
    assert signal.emit() == []
    assert signal.emit(1, x=2, on_error="collect") == []


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((1, 2), {"x": 3}),
        ((None,), {}),
        ((), {"x": 1, "y": [2]}),
        (("a",), {"self": 1, "args": 2, "kwargs": 3, "callback": 4}),
    ],
    ids=["nothing", "args-and-kwargs", "none-arg", "kwargs-only", "reserved-looking-names"],
)
@pytest.mark.parametrize("on_error", [None, "fast_fail", "collect"])
def test_arguments_passed_exactly(signal, args, kwargs, on_error):
    first, second = Recorder(), Recorder()
    signal.connect(first)
    signal.connect_once(second)
    extra = {} if on_error is None else {"on_error": on_error}
    assert signal.emit(*args, **kwargs, **extra) == [None, None]
    assert first.calls == [(args, kwargs)]
    assert second.calls == [(args, kwargs)]


def test_only_on_error_passes_no_arguments(signal):
    seen = []

    def strict():
        return "strict"

    def loose(*a, **k):
        seen.append((a, k))
        return "loose"

    signal.connect(strict)
    signal.connect(loose)
    # Under "collect" a stray argument would show up as a TypeError in the result.
    assert signal.emit(on_error="collect") == ["strict", "loose"]
    assert signal.emit(on_error="fast_fail") == ["strict", "loose"]
    assert signal.emit() == ["strict", "loose"]
    assert seen == [((), {})] * 3


def test_listener_gets_positional_and_keyword_parameters_bound(signal):
    def f(a, b, *, x):
        return (a, b, x)

    signal.connect(f)
    assert signal.emit(1, 2, x=3) == [(1, 2, 3)]
    assert signal.emit(1, b=2, x=3, on_error="collect") == [(1, 2, 3)]


def test_results_in_order_with_none(signal):
    signal.connect(Recorder(1))
    signal.connect(Recorder(None))
    signal.connect(lambda: "x")
    marker = object()
    signal.connect(lambda: marker)
    result = signal.emit()
    assert type(result) is list
    assert result == [1, None, "x", marker]
    assert result[3] is marker
    assert signal.emit() is not result


def test_callers_dict_with_on_error_not_mutated(signal):
    rec = Recorder()
    signal.connect(rec)
    d = {"on_error": "collect", "x": 1, "y": 2}
    signal.emit(**d)
    signal.emit(**d)
    assert d == {"on_error": "collect", "x": 1, "y": 2}
    assert rec.calls == [((), {"x": 1, "y": 2})] * 2

    only = {"on_error": "collect"}
    signal.emit(**only)
    assert only == {"on_error": "collect"}
    assert rec.calls[-1] == ((), {})


def test_listener_changing_its_kwargs_does_not_leak(signal):
    def mutate(**k):
        k["added"] = True
        k.pop("x", None)

    rec = Recorder()
    signal.connect(mutate)
    signal.connect(rec)
    d = {"x": 1}
    signal.emit(**d)
    assert d == {"x": 1}
    assert rec.calls == [((), {"x": 1})]


def test_emit_through_partial_keeps_its_keywords(signal):
    rec = Recorder("r")
    signal.connect(rec)
    signal.connect(Raiser(ValueError("boom")))
    emit = functools.partial(signal.emit, on_error="collect", x=1)
    for _ in range(2):
        result = emit()
        assert result[0] == "r"
        assert isinstance(result[1], ValueError)
    assert emit.keywords == {"on_error": "collect", "x": 1}
    assert rec.calls == [((), {"x": 1})] * 2


@pytest.mark.skipif(
    sys.implementation.name != "cpython", reason="calls the interpreter's C API through ctypes"
)
def test_emit_called_from_c_with_a_kwargs_dict(signal):
    ctypes = pytest.importorskip("ctypes")
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]

    rec = Recorder("r")
    signal.connect(rec)
    kwargs = {"on_error": "collect", "x": 1}
    assert call(signal.emit, (5,), kwargs) == ["r"]
    assert kwargs == {"on_error": "collect", "x": 1}
    only = {"on_error": "fast_fail"}
    assert call(signal.emit, (), only) == ["r"]
    assert only == {"on_error": "fast_fail"}
    plain = {"x": 2}
    assert call(signal.emit, (), plain) == ["r"]
    assert plain == {"x": 2}
    assert rec.calls == [((5,), {"x": 1}), ((), {}), ((), {"x": 2})]


# --- on_error --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "on_error",
    [
        "Collect",
        "COLLECT",
        "",
        "fast-fail",
        "Fast_Fail",
        "fastfail",
        " collect",
        "collect ",
        "collect\n",
        "collect\0",
        "fast_fail\0",
        "collectt",
        "fast_fai",
        "c\u00f6llect",
    ],
)
def test_invalid_on_error_text(signal, on_error):
    rec = Recorder()
    signal.connect(rec)
    signal.connect_once(rec)
    signal.connect_finite(rec, 2)
    with pytest.raises(TypeError) as info:
        signal.emit(1, on_error=on_error)
    assert type(info.value) is TypeError
    assert str(info.value) == BAD_POLICY_MSG
    assert rec.calls == []
    assert len(signal) == 3
    # nothing was consumed: the once and finite entries are still due
    assert signal.emit() == [None, None, None]
    assert signal.emit() == [None, None]


@pytest.mark.parametrize(
    "on_error, message",
    [
        (None, "argument 'on_error': 'None' is not an instance of 'str'"),
        (0, "argument 'on_error': 'int' object is not an instance of 'str'"),
        (b"collect", "argument 'on_error': 'bytes' object is not an instance of 'str'"),
        (True, "argument 'on_error': 'bool' object is not an instance of 'str'"),
    ],
    ids=["None", "int", "bytes", "bool"],
)
def test_on_error_must_be_a_str(signal, on_error, message):
    rec = Recorder()
    signal.connect_once(rec)
    with pytest.raises(TypeError) as info:
        signal.emit(on_error=on_error)
    assert str(info.value) == message
    assert rec.calls == []
    assert len(signal) == 1


def test_on_error_str_subclass_accepted(signal):
    class Text(str):
        pass

    signal.connect(Raiser(KeyError("k")))
    (result,) = signal.emit(on_error=Text("collect"))
    assert isinstance(result, KeyError)


class KeyText(str):
    __hash__ = str.__hash__


def runtime_on_error():
    return "".join(["on_", "error"])  # equal to the keyword, not the same (interned) object


# However on_error's key is spelled or placed among the others, it sets the policy and is
# never passed on.
@pytest.mark.parametrize(
    "make_keywords",
    [
        lambda policy: {runtime_on_error(): policy},
        lambda policy: {"a": 1, runtime_on_error(): policy, "b": 2},
        lambda policy: {KeyText("on_error"): policy, "a": 1},
        lambda policy: {**{f"k{i}": i for i in range(12)}, "on_error": policy},
        lambda policy: {**{f"k{i}": i for i in range(12)}, runtime_on_error(): policy},
    ],
    ids=["built", "built-among-others", "str-subclass", "many", "built-among-many"],
)
def test_on_error_found_however_its_key_is_held(make_keywords):
    sig = Signal()
    seen = []
    sig.connect(lambda **k: seen.append(k))
    sig.connect(Raiser(KeyError("k")))
    result = sig.emit(**make_keywords("collect"))
    assert isinstance(result[1], KeyError)
    expected = {k: v for k, v in make_keywords("collect").items() if k != "on_error"}
    assert seen == [expected]
    with pytest.raises(TypeError) as info:
        sig.emit(**make_keywords("Collect"))
    assert str(info.value) == BAD_POLICY_MSG
    assert len(seen) == 1


class OwnHash(str):
    """A key with a hash of its own, and an __eq__ that must not be asked."""

    hashes = 0

    def __hash__(self):
        type(self).hashes += 1
        return 7

    def __eq__(self, other):
        raise AssertionError("__eq__ of a keyword asked")


class EqualToAll(str):
    def __hash__(self):
        return hash("on_error")

    def __eq__(self, other):
        return True


def test_keywords_bind_on_error_by_their_text(monkeypatch):
    """A key spelled on_error binds it whatever its hash and __eq__ say; the very key object
    is the one left out of what listeners get, and no __hash__ or __eq__ of it is called. A
    key of another text binds nothing, even if it claims to equal every string."""
    sig = Signal()
    seen = []
    sig.connect(lambda **k: seen.append(k))
    sig.connect(lambda **k: {}["k"])  # no named parameter that `other` could claim to equal
    other = EqualToAll("other")
    keywords = {"x": 1, OwnHash("on_error"): "collect", other: 2}
    monkeypatch.setattr(OwnHash, "hashes", 0)
    result = sig.emit(**keywords)
    if IS_CPYTHON:  # PyPy hashes the keys itself, in the call and in its dict iteration
        assert OwnHash.hashes == 0
    assert isinstance(result[1], KeyError)
    assert [list(k.items()) for k in seen] == [[("x", 1), (other, 2)]]
    assert type(list(seen[0])[1]) is EqualToAll
    assert len(keywords) == 3  # the caller's dict as it was
    (only,) = sig.emit(**{OwnHash("on_error"): "collect"})[1:]
    assert isinstance(only, KeyError) and seen[-1] == {}


class SevenHash(str):
    def __hash__(self):
        return 7


@pytest.mark.parametrize("method", ["emit", "emit_async"])
@pytest.mark.parametrize("subclass_first", [False, True])
def test_two_keys_spelled_on_error_fail_as_a_plain_call(method, subclass_first):
    def plain(*args, on_error="fast_fail", **kwargs):
        pass

    pair = [("on_error", "collect"), (SevenHash("on_error"), "fast_fail")]
    keywords = dict(pair[::-1] if subclass_first else pair)
    message = f"Signal.{method}() got multiple values for argument 'on_error'"
    if IS_CPYTHON:  # PyPy's text says "keyword argument"
        plain.__qualname__ = f"Signal.{method}"
        with pytest.raises(TypeError) as direct:
            plain(**keywords)
        assert str(direct.value) == message
    sig = Signal()
    listener = Recorder()
    sig.connect_once(listener)
    with pytest.raises(TypeError) as emitted:
        getattr(sig, method)(1, **keywords)
    if IS_CPYTHON:  # PyPy refuses the call itself, with its own text
        assert str(emitted.value) == message
    assert listener.calls == [] and len(sig) == 1


# --- fast_fail and collect -------------------------------------------------------------


def raising_listener(*args):
    raise ValueError("second")


@pytest.mark.parametrize("on_error", [None, "fast_fail"])
def test_fast_fail_reraises_the_listeners_exception(signal, on_error):
    first, third = Recorder(1), Recorder(3)
    signal.connect(first)
    signal.connect(raising_listener)
    signal.connect(third)
    kwargs = {} if on_error is None else {"on_error": on_error}
    with pytest.raises(ValueError) as info:
        signal.emit("a", **kwargs)
    assert str(info.value) == "second"
    assert len(first.calls) == 1
    assert third.calls == []
    codes = [frame.f_code for frame, _ in traceback.walk_tb(info.value.__traceback__)]
    assert raising_listener.__code__ in codes


def test_fast_fail_raises_the_same_object(signal):
    exc = RuntimeError("same")
    signal.connect(Raiser(exc))
    with pytest.raises(RuntimeError) as info:
        signal.emit()
    assert info.value is exc


@pytest.mark.parametrize(
    "exc",
    [
        ValueError("v"),
        KeyboardInterrupt(),
        SystemExit(3),
        CustomBase("custom"),
        GeneratorExit(),
        StopIteration(7),
    ],
    ids=lambda e: type(e).__name__,
)
def test_collect_puts_exceptions_in_place(signal, exc):
    third = Recorder(3)
    signal.connect(Recorder(1))
    signal.connect(Raiser(exc))
    signal.connect(third)
    result = signal.emit(on_error="collect")
    assert len(result) == 3
    assert result[0] == 1
    assert result[1] is exc
    assert result[2] == 3
    assert len(third.calls) == 1


def test_collect_instantiates_exceptions_raised_as_classes(signal):
    def raise_class():
        raise LookupError

    signal.connect(raise_class)
    signal.connect(raise_class)
    first, second = signal.emit(on_error="collect")
    assert type(first) is LookupError and type(second) is LookupError
    assert first is not second


@pytest.mark.parametrize(
    "exc", [KeyboardInterrupt(), SystemExit(1), CustomBase()], ids=lambda e: type(e).__name__
)
def test_fast_fail_propagates_base_exceptions(signal, exc):
    later = Recorder()
    signal.connect(Raiser(exc))
    signal.connect(later)
    with pytest.raises(type(exc)) as info:
        signal.emit()
    assert info.value is exc
    assert later.calls == []


# --- once and finite lifetimes ---------------------------------------------------------


def test_finite_listener_called_by_exactly_times_emissions(signal):
    rec = Recorder("f")
    signal.connect_finite(rec, 2)
    signal.connect(Recorder("u"))
    assert signal.emit() == ["f", "u"]
    assert len(signal) == 2
    assert signal.emit() == ["f", "u"]
    assert len(signal) == 1
    assert signal.emit() == ["u"]
    assert len(rec.calls) == 2


def test_once_listener_called_by_first_emission_only(signal):
    rec = Recorder("o")
    signal.connect_once(rec)
    assert signal.emit(1) == ["o"]
    assert len(signal) == 0
    assert signal.emit(2) == []
    assert rec.calls == [((1,), {})]


def test_once_listener_after_fast_fail_stop_is_consumed_uncalled(signal):
    once, finite = Recorder(), Recorder()
    boom = Raiser(ValueError("boom"))
    signal.connect(boom)
    signal.connect_once(once)
    signal.connect_finite(finite, 2)
    with pytest.raises(ValueError):
        signal.emit()
    assert len(signal) == 2  # the once entry is gone
    with pytest.raises(ValueError):
        signal.emit()
    assert len(signal) == 1  # the finite entry used both its calls
    result = signal.emit(on_error="collect")
    assert result == [boom.exc]
    assert once.calls == [] and finite.calls == []
    assert boom.calls == 3


@pytest.mark.parametrize("on_error", ["fast_fail", "collect"])
def test_raising_counted_listener_still_uses_its_call(signal, on_error):
    once = Raiser(ValueError("once"))
    finite = Raiser(ValueError("finite"))
    signal.connect_once(once)
    signal.connect_finite(finite, 2, priority=-1)
    outcomes = []
    for _ in range(3):
        try:
            outcomes.append(signal.emit(on_error=on_error))
        except ValueError as exc:
            outcomes.append(exc)
    assert once.calls == 1
    assert len(signal) == 0
    if on_error == "collect":
        assert outcomes == [[once.exc, finite.exc], [finite.exc], []]
        assert finite.calls == 2
    else:
        # the stop at the once listener cost the finite listener one of its calls
        assert outcomes == [once.exc, finite.exc, []]
        assert finite.calls == 1


def test_len_inside_emission_leaves_out_spent_once_listener(signal):
    seen = []

    def reader():
        seen.append(len(signal))

    signal.connect_once(reader)  # reads its own length while being spent
    signal.connect(reader)
    signal.connect_once(Recorder())
    signal.connect_finite(reader, 2)
    signal.emit()
    assert seen == [2, 2, 2]
    signal.emit()
    assert seen == [2, 2, 2, 1, 1]


# --- reentrancy ------------------------------------------------------------------------


def test_listener_connected_during_emission_is_not_called_by_it(signal):
    added = Recorder("added")

    def connector():
        if not added.calls:
            signal.connect(added, priority=-1)
            signal.connect(added, priority=10)
        return "connector"

    signal.connect(connector)
    assert signal.emit() == ["connector"]
    assert added.calls == []
    assert signal.emit() == ["added", "connector", "added"]


def test_disconnected_later_listener_still_called_in_current_emission(signal):
    later = Recorder("later")
    ids = {}

    def disconnector():
        signal.disconnect(ids["later"])
        return "d"

    signal.connect(disconnector)
    ids["later"] = signal.connect(later)
    assert signal.emit() == ["d", "later"]
    assert len(later.calls) == 1
    assert signal.emit() == ["d"]
    assert len(later.calls) == 1


def test_nested_emission_sees_outer_spent_entries_gone(signal):
    once = Recorder("once")
    finite = Recorder("finite")
    nested_results = []
    depth = [0]

    def nester():
        if depth[0] == 0:
            depth[0] += 1
            nested_results.append(signal.emit())
            depth[0] -= 1
        return "nester"

    signal.connect_once(once)
    signal.connect_finite(finite, 2)
    signal.connect(nester)
    assert signal.emit() == ["once", "finite", "nester"]
    # the nested emission ran on the list without the once listener and took
    # the finite listener's second call
    assert nested_results == [["finite", "nester"]]
    assert signal.emit() == ["nester"]
    assert nested_results == [["finite", "nester"], ["nester"]]
    assert len(once.calls) == 1 and len(finite.calls) == 2


def test_recursive_emission_bounded(signal):
    limit = 25

    def recurse(level):
        if level == limit:
            return level
        return signal.emit(level + 1)

    signal.connect(recurse)
    result = signal.emit(0)
    for _ in range(limit + 1):
        assert type(result) is list and len(result) == 1
        result = result[0]
    assert result == limit


def test_listener_disconnecting_itself_and_reconnecting(signal):
    ids = {}

    def self_removing():
        signal.disconnect(ids["me"])
        ids["me"] = signal.connect_once(self_removing)
        return "me"

    ids["me"] = signal.connect(self_removing)
    signal.connect(Recorder("other"))
    assert signal.emit() == ["me", "other"]
    assert signal.emit() == ["other", "me"]
    assert len(signal) == 2


# --- threads ---------------------------------------------------------------------------

THREADS = 8


def run_threads(target, count=THREADS):
    barrier = threading.Barrier(count)
    errors = []

    def body(index):
        try:
            barrier.wait()
            target(index)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "threads did not finish"
    assert errors == []


@pytest.mark.threads
def test_concurrent_emissions_respect_counters(signal):
    emits_per_thread = 300
    finite_times = 57
    counts = {"finite": 0, "once": 0, "unlimited": 0}
    lock = threading.Lock()
    once_calls = []

    def counter(key):
        def listener():
            with lock:
                counts[key] += 1

        return listener

    signal.connect_finite(counter("finite"), finite_times)
    signal.connect_once(counter("once"))
    signal.connect(counter("unlimited"))
    for i in range(40):
        signal.connect_once(functools.partial(once_calls.append, i))

    run_threads(lambda _: [signal.emit() for _ in range(emits_per_thread)])

    assert counts == {
        "finite": finite_times,
        "once": 1,
        "unlimited": THREADS * emits_per_thread,
    }
    assert sorted(once_calls) == list(range(40))
    assert len(signal) == 1


@pytest.mark.threads
def test_concurrent_connects_get_distinct_ids(signal):
    per_thread = 250
    results = [None] * THREADS

    def connect_many(index):
        results[index] = [
            signal.connect_once(lambda: None) if i % 2 else signal.connect(lambda: None)
            for i in range(per_thread)
        ]

    run_threads(connect_many)
    ids = [i for chunk in results for i in chunk]
    assert sorted(ids) == list(range(THREADS * per_thread))
    for chunk in results:
        assert chunk == sorted(chunk)
    assert len(signal) == THREADS * per_thread


@pytest.mark.threads
def test_concurrent_connects_and_emissions(signal):
    per_thread = 200
    calls = []

    def work(index):
        for i in range(per_thread):
            if index % 2:
                signal.connect_once(functools.partial(calls.append, (index, i)))
            else:
                signal.emit()

    run_threads(work)
    signal.emit()
    expected = {(t, i) for t in range(1, THREADS, 2) for i in range(per_thread)}
    assert len(calls) == len(expected)
    assert set(calls) == expected
    assert len(signal) == 0
