"""SignalConnection and the cycle collector: cycles through a connection are reclaimed."""

import gc
import weakref

import pytest

from conftest import (
    collect,
    cpython_only,
    requires_native_cycle_collection,
    requires_native_referents,
    requires_weakref_refusal,
)
from tallowmere import Signal, SignalConnection

try:
    import tracemalloc
except ImportError:  # PyPy ships the module, but not the native part behind it
    tracemalloc = None


class Widget:
    """Keeps the connection of its own bound method: widget -> conn -> signal -> method."""

    def __init__(self, sig):
        self.conn = sig.connected(self.on_event)

    def on_event(self, *args):
        return "event"


class ListWidget:
    """The same cycle, with the connection kept in a list the widget owns."""

    def __init__(self, sig):
        self.conns = [sig.connected(self.on_event, priority=1)]

    def on_event(self, *args):
        return "event"


class ClosureWidget:
    """Held only by its listener's closure: conn -> signal -> listener -> cells -> conn."""

    def __init__(self, sig):
        conn = None

        def listener():
            return self, conn

        conn = sig.connected(listener)


WIDGETS = [Widget, ListWidget, ClosureWidget]


@requires_native_referents
def test_connection_is_tracked_and_reports_its_signal():
    sig = Signal()
    conn = sig.connected(print)
    assert gc.is_tracked(conn)
    assert gc.get_referents(conn) == [sig]
    assert conn in gc.get_referrers(sig)


@requires_native_cycle_collection
@pytest.mark.parametrize("widget_type", WIDGETS)
def test_cycle_through_connection_is_collected(no_auto_gc, widget_type):
    widget = widget_type(Signal())
    alive = weakref.ref(widget)
    finalized = []
    weakref.finalize(widget, finalized.append, True)
    del widget
    gc.collect()
    assert alive() is None
    assert finalized == [True]


@requires_native_cycle_collection
def test_collected_cycle_releases_signal_and_listener(no_auto_gc):
    class Probe:
        def __init__(self, sig):
            self.conn = sig.connected(self.method)
            self.partner = Partner()
            sig.connect(self.partner.method)

        def method(self):
            return None

    class Partner:
        def method(self):
            return None

    probe = Probe(Signal())
    partner = weakref.ref(probe.partner)
    del probe
    gc.collect()
    assert partner() is None  # the signal let go of its other listeners too


def test_live_widget_still_works_after_collection(no_auto_gc):
    sig = Signal()
    widgets = [widget_type(sig) for widget_type in (Widget, ListWidget)]
    gc.collect()
    assert len(sig) == 2
    assert sig.emit() == ["event", "event"]
    widgets[0].conn.__exit__(None, None, None)
    assert sig.emit() == ["event"]


@requires_native_cycle_collection
@pytest.mark.skipif(tracemalloc is None, reason="needs tracemalloc, which PyPy lacks")
@pytest.mark.parametrize("widget_type", WIDGETS)
def test_widget_churn_keeps_memory_flat(widget_type):
    def churn(count):
        for _ in range(count):
            widget_type(Signal())
        gc.collect()

    gc.collect()
    tracemalloc.start()
    try:
        churn(500)  # warm up caches and free lists
        baseline = tracemalloc.get_traced_memory()[0]
        churn(5000)
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    # A leaked widget with its dict, bound method, connection and signal is several
    # hundred bytes, so 5000 of them would be far beyond this slack.
    assert after - baseline < 64 * 1024


def test_collecting_a_connection_does_not_disconnect(no_auto_gc):
    class Token:
        pass

    calls = []
    sig = Signal()
    token = Token()
    collected = weakref.ref(token)
    holder = [sig.connected(lambda: calls.append("called")), token]
    holder.append(holder)  # a garbage cycle holding the connection
    del holder, token
    collect()
    assert collected() is None
    assert len(sig) == 1
    sig.emit()
    assert calls == ["called"]


NATIVE_INSTANCES_HAVE_NO_DICT = cpython_only(
    "PyPy gives every instance of a native type an attribute dictionary"
)


@pytest.mark.parametrize(
    "action, error",
    [
        pytest.param(lambda conn: SignalConnection(), TypeError, id="instantiate"),
        pytest.param(lambda conn: type(conn)(), TypeError, id="instantiate-via-type"),
        pytest.param(
            lambda conn: type("Sub", (SignalConnection,), {}),
            TypeError,
            id="subclass",
            marks=cpython_only(
                "PyPy lets Python code subclass a native type without Py_TPFLAGS_BASETYPE"
            ),
        ),
        pytest.param(
            lambda conn: setattr(conn, "extra", 1),
            AttributeError,
            id="set-attribute",
            marks=NATIVE_INSTANCES_HAVE_NO_DICT,
        ),
        pytest.param(
            lambda conn: conn.__dict__,
            AttributeError,
            id="dict",
            marks=NATIVE_INSTANCES_HAVE_NO_DICT,
        ),
        pytest.param(
            lambda conn: weakref.ref(conn), TypeError, id="weakref", marks=requires_weakref_refusal
        ),
    ],
)
def test_connection_type_is_closed(action, error):
    sig = Signal()
    conn = sig.connected(print)
    with pytest.raises(error):
        action(conn)
    assert len(sig) == 1
