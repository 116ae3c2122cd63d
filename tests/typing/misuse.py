"""Wrong uses of the public API that a type checker must reject; never run.

Each line that must be reported ends with `# E: <error code>[, <error code>...]`;
tests/test_typing.py checks that mypy reports exactly these codes on exactly these lines.
"""

from __future__ import annotations

from tallowmere import Signal, SignalConnection


def on_saved(path: str) -> str:
    return path


signal = Signal("saved")

Signal(5)  # E: arg-type
Signal(b"saved")  # E: arg-type
Signal(name="saved", listeners=0)  # E: call-arg

signal.connect(42)  # E: arg-type
signal.connect(on_saved, priority="x")  # E: arg-type
signal.connect(on_saved, priority=1.5)  # E: arg-type
signal.connect(on_saved, weak=None)  # E: arg-type
signal.connect(on_saved, foo=1)  # E: call-arg
signal.connect_once(None)  # E: arg-type
signal.connect_finite(on_saved)  # E: call-arg
signal.connect_finite(on_saved, times="3")  # E: arg-type
signal.disconnect("0")  # E: arg-type
signal.disconnect()  # E: call-arg

signal.emit(on_error="fail")  # E: arg-type
signal.emit("a.txt", on_error=None)  # E: arg-type
count: str = signal.connect(on_saved)  # E: assignment
signal.name  # E: attr-defined


class LoudSignal(Signal):  # E: misc
    pass


def scoped() -> None:
    connection = signal.connected(on_saved, weak=1)  # E: arg-type
    with connection as conn_id:
        conn_id.upper()  # E: attr-defined
    connection.__exit__(None, None)  # E: call-arg


def construct_connection() -> None:
    SignalConnection()
    print("a SignalConnection cannot be constructed")  # E: unreachable


async def emitting_async() -> None:
    signal.emit_async("a.txt")  # E: unused-coroutine
    signal.emit_async(on_error="ignore")  # E: arg-type, unused-coroutine
    results: dict[str, int] = await signal.emit_async()  # E: assignment
