"""Re-entering a signal from its own listeners and from finalisers.

Listeners and finalisers (``__del__``, ``weakref.finalize``) connect, disconnect and emit on the
signal that is running them, start a garbage collection, or drop the last reference to it. None
of this may crash, lose an entry or change what an emission that is already running calls.
"""

import asyncio
import builtins
import gc
import sys
import weakref

import pytest

from conftest import requires_native_cycle_collection, requires_refcount
from tallowmere import Signal


class Boom(Exception):
    pass


def recorder(log, name, result=None):
    def listener(*args, **kwargs):
        log.append(name)
        return name if result is None else result

    listener.__name__ = name
    return listener


class Finalised:
    """A callable listener that runs `on_del` when it is released."""

    def __init__(self, log, name, on_del=None):
        self.log = log
        self.name = name
        self.on_del = on_del

    def __call__(self, *args):
        self.log.append(self.name)
        return self.name

    def __del__(self):
        self.log.append(f"del {self.name}")
        if self.on_del is not None:
            self.on_del()


def run(coro):
    return asyncio.run(coro)


# --- finalisers that re-enter the signal ----------------------------------------------------


def _release_by_disconnect(sig, connection_id, connection):
    assert sig.disconnect(connection_id)


def _release_by_exit(sig, connection_id, connection):
    assert connection.__exit__(None, None, None) is False


def _release_by_retirement(sig, connection_id, connection):
    assert sig.emit() == ["finalised", "b"]


@requires_refcount
@pytest.mark.parametrize(
    "release", [_release_by_disconnect, _release_by_exit, _release_by_retirement]
)
@pytest.mark.parametrize("hook", ["__del__", "weakref.finalize"])
def test_finaliser_of_released_listener_reenters_the_signal(release, hook):
    """The release of a removed entry happens outside the signal's lock: a finaliser run by it
    connects, disconnects and emits on the same signal."""
    log = []
    sig = Signal()
    other_id = sig.connect(recorder(log, "other"), priority=-5)
    seen = {}

    def reenter():
        seen["len"] = len(sig)
        seen["new_id"] = sig.connect(recorder(log, "new"), priority=10)
        seen["disconnected"] = sig.disconnect(other_id)
        seen["emitted"] = sig.emit()

    if hook == "__del__":
        listener = Finalised(log, "finalised", reenter)
    else:
        listener = Finalised(log, "finalised")
        weakref.finalize(listener, reenter)
    connection = None
    if release is _release_by_exit:
        connection = sig.connected(listener, priority=1)
        connection_id = connection.__enter__()
    elif release is _release_by_retirement:
        connection_id = sig.connect_once(listener, priority=1)
        sig.disconnect(other_id)
        other_id = sig.connect(recorder(log, "b"), priority=-5)
    else:
        connection_id = sig.connect(listener, priority=1)
    del listener
    log.clear()
    probe_id = sig.connect(print)
    sig.disconnect(probe_id)

    release(sig, connection_id, connection)

    assert seen["len"] == 1
    assert seen["new_id"] == probe_id + 1
    assert seen["disconnected"] is True
    assert seen["emitted"] == ["new"]
    assert sig.emit() == ["new"]
    assert len(sig) == 1


@requires_refcount
def test_listener_released_mid_emission_runs_its_finaliser_before_the_next_listener():
    """A once listener whose last reference was its entry is released right after its call;
    its finaliser's nested emission sees the list as it then stands."""
    log = []
    sig = Signal()
    nested = []
    sig.connect_once(Finalised(log, "once", lambda: nested.append(sig.emit("nested"))), priority=5)
    sig.connect(recorder(log, "after"))
    assert sig.emit() == ["once", "after"]
    assert log == ["once", "del once", "after", "after"]
    assert nested == [["after"]]
    assert len(sig) == 1


@requires_refcount
def test_listener_that_disconnects_itself_is_released_after_its_call():
    log = []
    sig = Signal()
    ids = {}

    class SelfRemoving(Finalised):
        def __call__(self):
            log.append(f"{self.name} removed: {sig.disconnect(ids['self'])}")
            return self.name

    ids["self"] = sig.connect(SelfRemoving(log, "self"), priority=1)
    sig.connect(recorder(log, "after"))
    assert sig.emit() == ["self", "after"]
    assert log == ["self removed: True", "del self", "after"]
    assert sig.emit() == ["after"]


@requires_refcount
@pytest.mark.parametrize("hook", ["__del__", "weakref.finalize"])
def test_finaliser_of_weak_referent_runs_during_retirement_and_emits(hook):
    """The only strong reference to a weak listener's object is a spent once entry; retiring
    that entry releases the object, and the object's finaliser emits on the same signal while
    the outer emission is between its retirement and its first call."""
    log = []
    sig = Signal()

    class Flaky:
        """A method-like listener whose rebuild by WeakMethod can be made to fail."""

        broken = False

        def __init__(self, func, obj):
            if Flaky.broken:
                raise Boom("resolution failed")
            self.__func__ = func
            self.__self__ = obj

        def __call__(self):
            return self.__func__(self.__self__)

    def flaky_func(obj):
        log.append("flaky")
        return "flaky"

    seen = {}

    def on_death():
        seen["len"] = len(sig)
        seen["nested"] = sig.emit()
        seen["new_id"] = sig.connect(recorder(log, "new"), priority=9)

    class Referent:
        def keep(self):
            log.append("keeper")

        def method(self):
            log.append("weak")

        if hook == "__del__":

            def __del__(self):
                on_death()

    class Target:
        pass

    target = Target()
    referent = Referent()
    keeper_id = sig.connect_once(referent.keep)
    weak_id = sig.connect_once(referent.method, weak=True)
    flaky_id = sig.connect(Flaky(flaky_func, target), weak=True)
    if hook == "weakref.finalize":
        weakref.finalize(referent, on_death)
    del referent

    # The first emission uses up both once entries, then fails resolving the flaky listener:
    # nothing is retired and nothing is called.
    Flaky.broken = True
    with pytest.raises(Boom):
        sig.emit()
    assert log == [] and len(sig) == 3
    Flaky.broken = False

    # The next one finds both spent, retires them (releasing the referent) and calls the rest.
    assert sig.emit() == ["flaky"]
    assert seen["len"] == 1
    assert seen["nested"] == ["flaky"]
    assert seen["new_id"] == flaky_id + 1
    assert log == ["flaky", "flaky"]
    assert sig.emit() == ["new", "flaky"]
    assert not sig.disconnect(keeper_id) and not sig.disconnect(weak_id)


def test_weak_resolution_reenters_the_signal():
    """Resolving a weak listener runs Python code (WeakMethod rebuilds the method). Here that
    code emits, connects and disconnects on the same signal and collects garbage, between the
    outer emission's snapshot and its first call."""
    log = []
    sig = Signal()
    seen = {}

    class Rebuilt:
        reenter = False

        def __init__(self, func, obj):
            self.__func__ = func
            self.__self__ = obj
            if Rebuilt.reenter:
                Rebuilt.reenter = False
                seen["nested"] = sig.emit()
                seen["new_id"] = sig.connect(recorder(log, "new"), priority=10)
                seen["removed"] = sig.disconnect(later_id)
                gc.collect()

        def __call__(self):
            return self.__func__(self.__self__)

    def weak_func(obj):
        log.append("weak")
        return "weak"

    class Target:
        pass

    target = Target()
    sig.connect_once(recorder(log, "once"), priority=5)
    sig.connect(Rebuilt(weak_func, target), weak=True, priority=1)
    later_id = sig.connect(recorder(log, "later"))
    Rebuilt.reenter = True
    assert sig.emit() == ["once", "weak", "later"]
    # The nested emission found the once entry already used up by the outer snapshot.
    assert seen == {"nested": ["weak", "later"], "new_id": 3, "removed": True}
    assert log == ["weak", "later", "once", "weak", "later"]
    assert sig.emit() == ["new", "weak"]
    assert len(sig) == 2


# --- garbage collection from inside an emission --------------------------------------------


class Owner:
    """Holds a signal whose listener is one of its own methods: a reference cycle."""

    def __init__(self, log):
        self.log = log
        self.signal = Signal()
        self.signal.connect(self.method, priority=1)

    def method(self, *args):
        self.log.append("owner")
        return "owner"


@requires_native_cycle_collection
def test_collection_inside_emission_leaves_the_emitting_cycle_alone(no_auto_gc):
    """While it emits, a signal that is otherwise only reachable through a garbage cycle is
    referenced by the call itself: a collection started by a listener does not clear it."""
    log = []
    owners = [Owner(log)]
    owner_ref = weakref.ref(owners[0])

    def collect():
        owners.clear()
        gc.collect()
        log.append(f"alive after collect: {owner_ref() is not None}")
        return "collected"

    owners[0].signal.connect(collect)
    owners[0].signal.connect(recorder(log, "later"), priority=-1)
    result = owners[0].signal.emit()
    assert result == ["owner", "collected", "later"]
    assert log == ["owner", "alive after collect: True", "later"]
    gc.collect()
    assert owner_ref() is None


@requires_refcount
def test_collection_inside_emission_clears_another_garbage_signal(no_auto_gc):
    """A listener starts a collection that reclaims another signal's cycle; finalisers run by
    that collection emit on and connect to the emitting signal."""
    log = []
    sig = Signal()
    finalised = []

    class Doomed:
        def __init__(self):
            self.signal = Signal()
            self.signal.connect(self.method)
            self.signal.connect(Finalised(log, "held"))

        def method(self):
            return "doomed"

        def __del__(self):
            # Runs before the collector clears the cycle: the doomed signal still works.
            finalised.append(self.signal.emit())
            finalised.append(sig.emit())
            finalised.append(sig.connect(recorder(log, "from finaliser"), priority=-9))

    doomed_ref = weakref.ref(Doomed())

    def collect():
        gc.collect()
        return "collected"

    sig.connect(collect, priority=1)
    sig.connect(recorder(log, "plain"))
    assert sig.emit() == ["collected", "plain"]
    assert doomed_ref() is None
    # The nested emission's collect() finds a collection already running and returns.
    assert finalised == [["doomed", "held"], ["collected", "plain"], 2]
    assert "del held" in log
    assert sig.emit() == ["collected", "plain", "from finaliser"]


def test_weak_listener_resolved_before_a_collection_started_by_an_earlier_listener(no_auto_gc):
    """Weak listeners are resolved before the first call, so one whose object is only kept by
    a garbage cycle is still called when an earlier listener collects."""
    log = []

    class Cyclic:
        def __init__(self):
            self.me = self

        def method(self):
            log.append("weak")
            return "weak"

    def collect():
        gc.collect()

    obj = Cyclic()
    sig = Signal()
    sig.connect(collect, priority=1)
    sig.connect(obj.method, weak=True)
    obj_ref = weakref.ref(obj)
    del obj
    assert sig.emit() == [None, "weak"]
    gc.collect()
    assert obj_ref() is None
    assert len(sig) == 2
    assert sig.emit() == [None]
    assert len(sig) == 1


# --- the last reference to the signal goes away while it emits ------------------------------


class Holder:
    pass


def _emit_sync(holder):
    return holder.signal.emit(1, on_error="collect")


def _emit_async(holder):
    async def main():
        return await holder.signal.emit_async(1, on_error="collect")

    return run(main())


def _emit_with_block(holder):
    sig = holder.signal
    with sig.connected(recorder([], "scoped"), priority=-10):
        del sig  # the connection now holds the only other reference
        return holder.signal.emit(1, on_error="collect")


@pytest.mark.parametrize("emit", [_emit_sync, _emit_async, _emit_with_block])
def test_listener_drops_the_last_reference_to_the_emitting_signal(emit):
    log = []
    holder = Holder()
    holder.signal = Signal("doomed")
    signal_gone = []

    def drop(_):
        del holder.signal
        gc.collect()
        return "dropped"

    holder.signal.connect(drop, priority=2)
    holder.signal.connect(recorder(log, "next"), priority=1)
    holder.signal.connect(Finalised(log, "held", lambda: signal_gone.append(True)))
    result = emit(holder)
    assert result[:3] == ["dropped", "next", "held"]
    assert not hasattr(holder, "signal")
    assert log[:2] == ["next", "held"]
    if hasattr(sys, "getrefcount"):
        # The signal was released once the call returned, and with it its listeners.
        assert signal_gone == [True]


# --- the list changes under a running emission --------------------------------------------


def test_growth_and_removal_during_emission_keep_the_snapshot():
    """A listener connects enough listeners to move the list to a larger buffer twice and
    disconnects everything else; the running emission calls exactly its snapshot."""
    log = []
    sig = Signal()
    first_ids = [sig.connect(recorder(log, f"old{i}"), priority=-i) for i in range(3)]
    added = []

    def churn():
        for i in range(20):
            added.append(sig.connect(recorder(log, f"new{i}"), priority=i % 3))
        for connection_id in first_ids:
            sig.disconnect(connection_id)
        return "churn"

    churn_id = sig.connect(churn, priority=5)
    assert sig.emit() == ["churn", "old0", "old1", "old2"]
    assert sig.disconnect(churn_id)
    expected = [f"new{i}" for p in (2, 1, 0) for i in range(20) if i % 3 == p]
    assert sig.emit() == expected
    assert len(sig) == 20
    assert added == list(range(4, 24))


def test_counted_listener_under_deep_nested_emission():
    """Each nested emission consumes one call of a finite listener; across all levels it is
    called exactly `times` times and the recursion ends with a consistent list."""
    log = []
    sig = Signal()
    depth = []

    def recurse():
        depth.append(len(depth))
        if len(depth) < 30:
            sig.emit()
        return "recurse"

    sig.connect(recurse, priority=1)
    finite_id = sig.connect_finite(recorder(log, "finite"), 7)
    sig.connect_once(recorder(log, "once"), priority=2)
    sig.emit()
    assert len(depth) == 30
    assert log.count("finite") == 7
    assert log.count("once") == 1
    assert len(sig) == 1
    assert not sig.disconnect(finite_id)


def test_nested_fast_fail_error_is_collected_by_the_outer_emission():
    sig = Signal()
    calls = []

    def outer():
        if not calls:
            calls.append("outer")
            return sig.emit()  # raises Boom from the nested emission
        return "inner"

    def bomb():
        if len(calls) == 1:
            calls.append("bomb")
            raise Boom("nested")
        return "bomb"

    sig.connect(outer, priority=1)
    sig.connect(bomb)
    result = sig.emit(on_error="collect")
    assert isinstance(result[0], Boom) and result[0].args == ("nested",)
    assert result[1] == "bomb"
    assert sig.emit() == ["inner", "bomb"]


# --- asynchronous emission re-entered from its callbacks ------------------------------------


def test_close_of_an_awaitable_reenters_the_signal_in_the_closing_pass():
    """Under fast_fail the closing pass calls close() on the awaitables gathered so far; a
    close() that emits, connects and disconnects on the same signal runs safely, and the
    listener's error is still what emit_async raises."""
    log = []
    sig = Signal()
    seen = {}

    class Reentrant:
        def __await__(self):
            return iter(())

        def close(self):
            seen["nested"] = sig.emit(on_error="collect")
            seen["new_id"] = sig.connect(recorder(log, "from close"), priority=-9)
            seen["removed"] = sig.disconnect(awaitable_id)

    def bomb():
        raise Boom("stop")

    awaitable_id = sig.connect(Reentrant, priority=2)
    bomb_id = sig.connect(bomb, priority=1)

    async def main():
        with pytest.raises(Boom) as raised:
            sig.emit_async()
        return raised.value

    assert run(main()).args == ("stop",)
    nested = seen["nested"]
    assert type(nested[0]) is Reentrant and isinstance(nested[1], Boom)
    assert seen["new_id"] == bomb_id + 1
    assert seen["removed"] is True
    result = sig.emit(on_error="collect")
    assert isinstance(result[0], Boom) and result[1] == "from close"


def test_await_attribute_lookup_reenters_the_signal():
    """The awaitable test reads `__await__`; a property that emits and connects on the same
    signal runs in the middle of the asynchronous emission."""
    log = []
    sig = Signal()
    seen = []

    class Tricky:
        @property
        def __await__(self):
            seen.append(sig.emit("nested"))
            sig.connect(recorder(log, "late"), priority=-1)
            raise AttributeError("not awaitable")

    sig.connect(lambda arg: Tricky() if arg == "outer" else "plain", priority=1)
    sig.connect(recorder(log, "second"))

    async def main():
        return await sig.emit_async("outer")

    result = run(main())
    assert isinstance(result[0], Tricky) and result[1] == "second"
    assert seen == [["plain", "second"]]
    assert len(sig) == 3


def test_coroutine_listener_awaits_a_nested_async_emission():
    """Coroutine bodies emit asynchronously on their own signal; the listeners of each level
    are called when that level's emit_async is called, so a finite listener serves the first
    three levels."""
    sig = Signal()

    async def nested(level):
        if level == 5:
            return level
        return [level, await sig.emit_async(level + 1)]

    sig.connect(nested)
    sig.connect_finite(lambda level: f"finite {level}", 3, priority=-1)

    def expected(level):
        if level == 5:
            return 5
        finite = [f"finite {level + 1}"] if level + 1 <= 2 else []
        return [level, [expected(level + 1), *finite]]

    async def main():
        return await sig.emit_async(0)

    assert run(main()) == [expected(0), "finite 0"]
    assert len(sig) == 1


def test_import_hook_reenters_while_a_cell_is_being_filled(monkeypatch):
    """The first weak connection imports weakref and the first asynchronous emission imports
    asyncio; an import hook that connects and emits on the same signal at that moment fills
    the cell first, and the outer call goes on with the value stored."""
    sig = Signal()
    real_import = builtins.__import__
    nested = {}

    class Target:
        def method(self, *args):
            return "weak"

    target = Target()

    def hook(name, *args, **kwargs):
        if name == "weakref" and "weak" not in nested:
            nested["weak"] = None
            nested["weak"] = sig.connect(target.method, weak=True)
        if name == "asyncio" and "async" not in nested:
            nested["async"] = None
            nested["async"] = sig.emit_async("nested")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", hook)
    outer_id = sig.connect(target.method, weak=True, priority=1)
    assert (nested["weak"], outer_id) == (0, 1)
    assert sig.emit() == ["weak", "weak"]
    sig.connect(lambda *args: args)

    async def main():
        outer = await sig.emit_async("outer")
        return outer, await nested["async"]

    assert run(main()) == (["weak", "weak", ("outer",)], ["weak", "weak", ("nested",)])
    monkeypatch.undo()

    async def again():
        return await sig.emit_async("again")

    assert run(again()) == ["weak", "weak", ("again",)]
