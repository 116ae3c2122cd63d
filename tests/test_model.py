"""Random sequences of operations on one signal, checked against a small model of its list.

The model (tests/listener_model.py) is a plain Python list of entries kept in call order. Every
step of the state machine runs the same operation on the signal and on the model and compares
ids, call order, results, raised errors and the length.
"""

import asyncio
import gc
import random
import sys
import weakref

import pytest
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

from listener_model import ListenerModel
from tallowmere import Signal

PRIORITIES = [-(2**31), -1, 0, 1, 7, 2**31 - 1]
REFCOUNTING = hasattr(sys, "getrefcount")


class Boom(Exception):
    pass


class Target:
    """Listeners are bound methods of targets: `ok` returns what it got, `bad` raises."""

    def __init__(self, log, index):
        self.log = log
        self.index = index

    def ok(self, *args, **kwargs):
        self.log.append((self.index, "ok"))
        return (self.index, args, kwargs)

    def bad(self, *args, **kwargs):
        self.log.append((self.index, "bad"))
        raise Boom(self.index)


class SignalMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.sig = Signal("model")
        self.log = []
        self.held = {}  # index -> Target kept alive by the test
        self.refs = {}  # index -> weak reference to every target ever made
        self.model = ListenerModel()
        self.issued = []
        self.loop = asyncio.new_event_loop()

    def teardown(self):
        self.loop.close()

    # --- model -------------------------------------------------------------------------

    def target_for(self, choice):
        live = sorted(self.held)
        if choice < len(live):
            return self.held[live[choice]]
        index = len(self.refs)
        target = Target(self.log, index)
        self.held[index] = target
        self.refs[index] = weakref.ref(target)
        return target

    def model_emit(self, args, kwargs, policy):
        calls, results = [], []
        for e in self.model.take(lambda index: self.refs[index]() is not None):
            calls.append((e.target, e.method))
            if e.method == "bad":
                if policy == "fast_fail":
                    return calls, None, e.target
                results.append(("boom", e.target))
            else:
                results.append((e.target, args, kwargs))
        return calls, results, None

    def check_emission(self, args, kwargs, policy, run):
        # No automatic collection between the model's look at which targets are alive and
        # the emission's own.
        was_enabled = gc.isenabled()
        gc.disable()
        try:
            expected = self.model_emit(args, kwargs, policy)
            self.log.clear()
            try:
                results = run()
            except Boom as exc:
                actual = (list(self.log), None, exc.args[0])
            else:
                results = [("boom", r.args[0]) if isinstance(r, Boom) else r for r in results]
                actual = (list(self.log), results, None)
        finally:
            if was_enabled:
                gc.enable()
        assert actual == expected

    # --- rules ---------------------------------------------------------------------------

    @rule(
        method=st.sampled_from(["connect", "connect_once", "connect_finite"]),
        times=st.integers(1, 3),
        priority=st.sampled_from(PRIORITIES),
        weak=st.booleans(),
        holder=st.integers(0, 3),
        raising=st.booleans(),
    )
    def connect(self, method, times, priority, weak, holder, raising):
        obj = self.target_for(holder)
        name = "bad" if raising else "ok"
        callback = getattr(obj, name)
        if method == "connect":
            connection_id, remaining = self.sig.connect(callback, weak, priority), None
        elif method == "connect_once":
            connection_id, remaining = (
                self.sig.connect_once(callback, weak=weak, priority=priority),
                1,
            )
        else:
            connection_id, remaining = (
                self.sig.connect_finite(callback, times, weak, priority),
                times,
            )
        entry = self.model.connect(priority, obj.index, name, weak, remaining)
        assert connection_id == entry.id
        self.issued.append(connection_id)

    @rule(choice=st.integers(0, 2**16))
    def disconnect(self, choice):
        if self.issued and choice % 4:
            connection_id = self.issued[choice % len(self.issued)]
        else:
            connection_id = self.model.next_id + choice % 3  # never issued
        expected = self.model.disconnect(connection_id)
        assert self.sig.disconnect(connection_id) is expected

    @rule(
        policy=st.sampled_from(["fast_fail", "collect"]),
        args=st.lists(st.integers(0, 3), max_size=2).map(tuple),
        keyword=st.booleans(),
    )
    def emit(self, policy, args, keyword):
        kwargs = {"k": len(args)} if keyword else {}
        self.check_emission(
            args, kwargs, policy, lambda: self.sig.emit(*args, on_error=policy, **kwargs)
        )

    @rule(
        policy=st.sampled_from(["fast_fail", "collect"]),
        args=st.lists(st.integers(0, 3), max_size=2).map(tuple),
    )
    def emit_async(self, policy, args):
        async def run():
            return await self.sig.emit_async(*args, on_error=policy)

        self.check_emission(args, {}, policy, lambda: self.loop.run_until_complete(run()))

    @rule(choice=st.integers(0, 3))
    def drop_target(self, choice):
        """Drop the test's reference to a target: weak entries of it die unless a strong
        entry still holds it."""
        live = sorted(self.held)
        if live:
            del self.held[live[choice % len(live)]]
            if not REFCOUNTING:
                gc.collect()

    @rule(
        priority=st.sampled_from(PRIORITIES),
        weak=st.booleans(),
        holder=st.integers(0, 3),
        raising=st.booleans(),
        policy=st.sampled_from(["fast_fail", "collect"]),
        fail_inside=st.booleans(),
    )
    def scoped(self, priority, weak, holder, raising, policy, fail_inside):
        obj = self.target_for(holder)
        name = "bad" if raising else "ok"
        connection = self.sig.connected(getattr(obj, name), weak=weak, priority=priority)
        entry = self.model.connect(priority, obj.index, name, weak)
        self.issued.append(entry.id)
        obj = None
        try:
            with connection as connection_id:
                assert connection_id == entry.id
                assert len(self.sig) == len(self.model)
                self.check_emission((), {}, policy, lambda: self.sig.emit(on_error=policy))
                if fail_inside:
                    raise KeyError(connection_id)
        except KeyError as exc:
            assert fail_inside and exc.args == (entry.id,)
        self.model.disconnect(entry.id)

    @invariant()
    def length_matches(self):
        assert len(self.sig) == len(self.model)
        assert repr(self.sig) == f'Signal(name="model", listeners={len(self.model)})'


TestSignalModel = SignalMachine.TestCase
TestSignalModel.settings = settings(
    max_examples=200,
    stateful_step_count=50,
    deadline=None,
    derandomize=True,
    database=None,
)
# hypothesis's state-machine runner keeps about 150 references per run for itself (a bare
# machine that never touches a signal does too), so the refcount check measures it only once.
TestSignalModel.pytestmark = [pytest.mark.no_refcount_rerun]


def test_large_list_matches_the_model():
    """Thousands of listeners with many distinct priorities, emitted, thinned out and emitted
    again, against the same model."""
    rng = random.Random(20240601)
    machine = SignalMachine()
    try:
        for _ in range(3000):
            machine.connect(
                method=rng.choice(["connect", "connect", "connect_once", "connect_finite"]),
                times=rng.randint(1, 3),
                priority=rng.randint(-50, 50) if rng.random() < 0.9 else rng.choice(PRIORITIES),
                weak=rng.random() < 0.3,
                holder=rng.randint(0, 12),
                raising=rng.random() < 0.05,
            )
        for step in range(12):
            machine.emit(policy="collect", args=(step,), keyword=step % 2 == 0)
            machine.length_matches()
            for _ in range(300):
                machine.disconnect(choice=rng.randrange(2**16))
            if step % 3 == 0:
                machine.drop_target(choice=rng.randint(0, 3))
            machine.emit(policy="fast_fail", args=(), keyword=False)
            machine.length_matches()
    finally:
        machine.teardown()
