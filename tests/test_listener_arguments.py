"""What listeners receive, against a model that does not use tallowmere: for every kind of
listener, every source of the caller's keyword dict and every change a listener makes to that
dict, each listener gets exactly what `listener(*args, **D)` gives when the test evaluates it
at that point, where D is the dict the emission hands on: the caller's dict, or the private
copy made when on_error was among the keywords."""

import _thread
import asyncio
import contextvars
import functools
import itertools
import sys
import types

import pytest

from conftest import IS_CPYTHON
from tallowmere import Signal

# --- listeners ---------------------------------------------------------------------------------
# Each one returns a description of how it was bound, and records it when the emission calls
# it (not while the model evaluates it).

LOG = []
MODELLING = [False]


class Done:
    """Put last among the positional arguments of a threaded emission; not described."""


def record(name, args, named=(), kw=None):
    """(name, positional arguments, values of named parameters, keyword items)."""
    args = tuple(a for a in args if not isinstance(a, Done))
    desc = (name, args, named, tuple(kw.items()) if kw is not None else ())
    if not MODELLING[0]:
        LOG.append(desc)
    return desc


def varargs(*args, **kw):
    return record("varargs", args, kw=kw)


def positional_only(p, /, *args, **kw):
    return record("positional-only", args, (p,), kw)


def keyword_only(*args, a=None, **kw):
    return record("keyword-only", args, (a,), kw)


def strict(*args, a=None, b=None):  # fails on any other keyword
    return record("strict", args, (a, b))


class Constructed:
    def __init__(self, *args, **kw):
        self.desc = record("class", args, kw=kw)


class CallableInstance:  # no vectorcall: called through its type's __call__
    def __call__(self, *args, **kw):
        return record("callable instance", args, kw=kw)


class Owner:
    def method(self, *args, **kw):
        return record("method", args, (type(self),), kw)

    def strict_method(self, *args, a=None, b=None):
        return record("strict method", args, (type(self), a, b))

    @classmethod
    def class_method(cls, *args, **kw):
        return record("classmethod", args, (cls,), kw)

    @staticmethod
    def static_method(*args, **kw):
        return record("staticmethod", args, kw=kw)


def fresh_function():
    def weak_function(*args, a=None, **kw):
        return record("weak function", args, (a,), kw)

    return weak_function


def _weak_method(name):
    owner = Owner()
    return getattr(owner, name), (), True, owner


# Each maker gives (listener, positional arguments in front of the emission's, weak[, object
# to keep alive]). The model calls the listener itself (for a weak one, its referent).
KINDS = {
    "function": lambda: (varargs, (), False),
    "positional-only": lambda: (positional_only, (), False),
    "keyword-only": lambda: (keyword_only, (), False),
    "strict keyword-only": lambda: (strict, (), False),
    # A builtin method with vectorcall that hands every argument on.
    "builtin": lambda: (contextvars.copy_context().run, (varargs,), False),
    "class": lambda: (Constructed, (), False),
    "callable instance": lambda: (CallableInstance(), (), False),
    "bound method": lambda: (Owner().method, (), False),
    "strict bound method": lambda: (Owner().strict_method, (), False),
    "classmethod": lambda: (Owner.class_method, (), False),
    "staticmethod": lambda: (Owner().static_method, (), False),
    "partial": lambda: (functools.partial(varargs, "bound"), (), False),
    "partial with keyword": lambda: (functools.partial(strict, a="bound"), (), False),
    "weak function": lambda: (fresh_function(), (), True),
    "weak method": lambda: _weak_method("method"),
    "weak strict method": lambda: _weak_method("strict_method"),
    "weak classmethod": lambda: (Owner.class_method, (), True),
}

# --- the caller's dict -------------------------------------------------------------------------

BIG = 10**20  # equal copies of it are other objects


def plain():
    return {"a": BIG, "b": "two"}, None


def _attributes(materialise):
    owner = type("Attributes", (), {})()  # a class of its own: its shared keys are fresh
    owner.a = BIG
    owner.b = "two"
    d = owner.__dict__
    if materialise:
        d[0] = 0  # a key that is not a string gives the dict a table of its own
        del d[0]
    return d, owner


def module_dict():
    module = types.ModuleType("listener_arguments_module")
    module.__dict__.clear()
    module.a = BIG
    module.b = "two"
    return module.__dict__, module


def function_dict():
    def owner():
        pass

    owner.a = BIG
    owner.b = "two"
    return owner.__dict__, owner


DICTS = {
    "plain": plain,
    "inline attributes": lambda: _attributes(False),
    "materialised attributes": lambda: _attributes(True),
    "module": module_dict,
    "function": function_dict,
}


# --- changes a listener makes between two listeners --------------------------------------------
# change(d, owner, step): each is valid at any step and changes something at each.


class OwnHash(str):
    """A key whose str hash is never cached: the dict holds a hash of its own."""

    def __hash__(self):
        return str.__hash__(self) ^ 1


def _first_str_key(d):
    return next((k for k in d if type(k) is str), None)


def _delete(d, owner, step):
    if "a" in d:
        del d["a"]
    else:
        d["a"] = f"back{step}"


def _clear(d, owner, step):
    if d:
        d.clear()
    else:
        d["c"] = step


def _pop(d, owner, step):
    if d:
        d.pop(next(iter(d)))
    else:
        d["p"] = step


def _setattr(d, owner, step):
    setattr(owner, "a" if step % 2 else f"new{step}", f"attr{step}")


def _delattr(d, owner, step):
    key = _first_str_key(d)
    if key is None:
        owner.a = step
    else:
        delattr(owner, key)


def _assign(d, owner, step):
    # An attribute statement, which the interpreter may specialise once it has run a few times.
    if step % 2:
        owner.a = f"assigned{step}"
    else:
        owner.added = step


def _equal(d, owner, step):
    d["a"] = int(str(d["a"])) if "a" in d else int(str(BIG))


CHANGES = {
    "set": (lambda d, o, i: d.__setitem__("a", f"set{i}"), False),
    "add": (lambda d, o, i: d.__setitem__(f"n{i}", i), False),
    "delete": (_delete, False),
    "clear": (_clear, False),
    "update": (lambda d, o, i: d.update({"b": f"u{i}", f"u{i}": i}), False),
    "pop": (_pop, False),
    "setattr": (_setattr, True),
    "delattr": (_delattr, True),
    "attribute statement": (_assign, True),
    "equal value": (_equal, False),
    "uncached hash": (lambda d, o, i: d.__setitem__(OwnHash(f"h{i}"), i), False),
}

# How the dict reaches the emission.
HANDOFFS = ["literal", "C call", "thread", "nested"]


def _cases():
    for dict_name, handoff in itertools.product(DICTS, HANDOFFS):
        yield dict_name, handoff, False
        if handoff != "nested" and dict_name in ("plain", "inline attributes"):
            yield dict_name, handoff, True  # on_error among the keywords


CASES = list(_cases())


# --- the model ---------------------------------------------------------------------------------


def outcome(value):
    if isinstance(value, BaseException):
        return ("err", type(value), str(value))
    if isinstance(value, Constructed):
        value = value.desc
    return ("ok", value)


def identities(log):
    """The ids of the objects that the descriptions in `log` hold, so that an equal but other
    value counts as a difference (on CPython, where the ids of live objects differ)."""
    return [
        (*map(id, args), *map(id, named), *(id(x) for item in kw for x in item))
        for _, args, named, kw in log
    ]


def model(listener, args, D):
    MODELLING[0] = True
    try:
        return outcome(listener(*args, **D))
    except Exception as e:
        return outcome(e)
    finally:
        MODELLING[0] = False


class Plan:
    """The listeners of one emission: a check, then K, a change, K, a change, K..., where K is
    one kind of listener and each check or change listener (after its change) evaluates the
    model for the K after it. `expected` gathers (level, outcome) in call order."""

    def __init__(self, kind, change, d, owner, D, args):
        self.listener, front, self.weak, *self.keep = KINDS[kind]()
        self.args = front + args
        self.change = CHANGES[change][0]
        self.d, self.owner, self.D = d, owner, D
        self.steps = itertools.count(1)
        self.expected = []

    def _check(self, level, change):
        def check(*a, **k):
            if change:
                self.change(self.d, self.owner, next(self.steps))
            self.expected.append((level, model(self.listener, self.args, self.D)))

        return check

    def signal(self, level, calls, first=None, last=None):
        """The signal, and the places of K's results in its emission's list."""
        s = Signal()
        listeners = [first] if first else []
        positions = []
        for i in range(calls):
            listeners.append(self._check(level, change=i > 0))
            positions.append(len(listeners))
            listeners.append(None)
        if last:
            listeners.append(last)
        for listener in listeners:
            if listener is None:
                s.connect(self.listener, weak=self.weak)
            else:
                s.connect(listener)
        return s, positions


# --- handing the dict to the emission ----------------------------------------------------------


def _c_call():
    import ctypes

    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return call


# PyObject_Call(fn, args, d) made from C: `fn` gets this very dict.
c_call = _c_call() if IS_CPYTHON else None

# _thread.start_new_thread hands emit the very dict on CPython, a copy on PyPy.
THREAD_PASSES_THE_DICT = IS_CPYTHON


def emit_in_thread(method, args, d, thread_errors):
    """_thread.start_new_thread(method, args, d); returns the exception the thread ended with,
    or None. `args` ends with the last listener, which tells that the emission is done."""
    done = _thread.allocate_lock()
    done.acquire()
    ended = []

    def hook(info):
        ended.append(info.exc_value)
        done.release()

    thread_errors.append(hook)
    args[-1].done = done
    _thread.start_new_thread(method, args, d)
    assert done.acquire(timeout=10)
    if not ended:
        thread_errors.remove(hook)
    return ended[0] if ended else None


async def emit_here(mode, handoff, s, args, d):
    """Returns (results, None) or (None, exception)."""
    method = getattr(s, mode)
    try:
        result = method(*args, **d) if handoff == "literal" else c_call(method, args, d)
        return (await result if mode == "emit_async" else result), None
    except Exception as e:
        return None, e


# --- the test ----------------------------------------------------------------------------------

ARGS = (1, "p")


@pytest.fixture
def thread_errors(monkeypatch):
    """Hooks for the exception that ends a thread started by _thread, one per thread."""
    hooks = []
    original = sys.unraisablehook
    monkeypatch.setattr(
        sys, "unraisablehook", lambda info: (hooks.pop(0) if hooks else original)(info)
    )
    return hooks


@pytest.fixture(scope="module")
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


def caller_dict(dict_name, handoff, with_on_error):
    """The caller's dict with its owner, and D, the dict the emission hands on."""
    d, owner = DICTS[dict_name]()
    if with_on_error:
        if owner is None:
            d["on_error"] = "collect"
        else:
            owner.on_error = "collect"
        return d, owner, {k: v for k, v in d.items() if k != "on_error"}  # the private copy
    if handoff == "literal" or (handoff == "thread" and not THREAD_PASSES_THE_DICT):
        return d, owner, dict(d)  # the interpreter's copy
    return d, owner, d


async def emit_one_kind(kind, mode, dict_name, handoff, change, with_on_error, thread_errors):
    """Emits to one kind of listener; returns the plan with what the model expected, what the
    listeners recorded, the results (None from a thread) and the exception the emission
    raised, if any."""
    d, owner, D = caller_dict(dict_name, handoff, with_on_error)
    plan = Plan(kind, change, d, owner, D, ARGS + (Done(),) if handoff == "thread" else ARGS)
    first = last = None
    if handoff == "nested":
        # The first listener hands the very dict to a nested emission, whose listeners change
        # it too.
        inner, _ = plan.signal("inner", 2)

        def first(*a, **k):
            result = c_call(getattr(inner, mode), plan.args, d)
            if mode == "emit_async":
                result.close()

    elif handoff == "thread" and mode == "emit":

        def last(*a, **k):
            a[-1].done.release()

    s, positions = plan.signal("outer", 3, first, last)
    LOG.clear()
    if handoff == "thread":
        results, raised = None, emit_in_thread(getattr(s, mode), plan.args, d, thread_errors)
    else:
        results, raised = await emit_here(mode, handoff, s, plan.args, d)
        results = results and [results[i] for i in positions]
    return plan, list(LOG), results, raised


def check(plan, log, results, raised, mode, handoff, with_on_error):
    expected = plan.expected
    errors = [o for _, o in expected if o[0] == "err"]
    if errors and not with_on_error:
        # fast_fail: the first failing call ends the emission and is raised.
        assert errors == [expected[-1][1]]
        assert raised is not None and outcome(raised) == errors[0]
    elif mode == "emit_async" and handoff == "thread":
        assert type(raised) is RuntimeError  # no event loop in that thread
    else:
        assert raised is None
    ok = [o[1] for _, o in expected if o[0] == "ok"]
    assert log == ok
    if IS_CPYTHON:
        assert identities(log) == identities(ok)
    if results is not None:  # the descriptions in it are those recorded
        assert [outcome(r) for r in results] == [o for lv, o in expected if lv == "outer"]


@pytest.mark.parametrize("mode", ["emit", "emit_async"])
@pytest.mark.parametrize("dict_name, handoff, with_on_error", CASES)
def test_listeners_get_what_a_plain_call_gives(
    mode, dict_name, handoff, with_on_error, thread_errors, loop
):
    """Every change between listeners, for every kind of listener."""
    if handoff in ("C call", "nested") and c_call is None:
        pytest.skip("hands emit a dict from C through ctypes.pythonapi, which PyPy lacks")
    runs = [
        (change, kind)
        for change, (_, needs_owner) in CHANGES.items()
        if not (needs_owner and dict_name == "plain")
        for kind in KINDS
    ]

    async def emit_all():  # on one running loop, which emit_async needs
        return [
            await emit_one_kind(
                kind, mode, dict_name, handoff, change, with_on_error, thread_errors
            )
            for change, kind in runs
        ]

    failures = []
    for (change, kind), outcome_ in zip(runs, loop.run_until_complete(emit_all())):
        try:
            check(*outcome_, mode, handoff, with_on_error)
        except AssertionError as e:
            failures.append(f"{change}, {kind}: {e}")
    assert not failures, "\n".join(failures)
