"""Wrong uses of the public API that a type checker must reject; never run.

Each line that must be reported ends with `# mypy: <codes>; pyright: <rules>` (either part
may be missing, each a comma-separated list); tests/test_typing.py checks that mypy --strict
and pyright in strict mode report exactly these codes and rules on exactly these lines.
"""

from __future__ import annotations

from tallowmere import Signal, SignalConnection


def on_saved(path: str) -> str:
    return path


signal = Signal("saved")  # a bare signal: the connect methods' errors name their overloads
# A signal whose listeners take one str and return a str.
typed: "Signal[[str], str]" = Signal()

Signal(5)  # mypy: arg-type; pyright: reportArgumentType
Signal(b"saved")  # mypy: arg-type; pyright: reportArgumentType
Signal(name="saved", listeners=0)  # mypy: call-arg; pyright: reportCallIssue

signal.connect(42)  # mypy: call-overload; pyright: reportArgumentType, reportCallIssue
signal.connect(on_saved, priority="x")  # mypy: call-overload; pyright: reportArgumentType, reportCallIssue
signal.connect(on_saved, priority=1.5)  # mypy: call-overload; pyright: reportArgumentType, reportCallIssue
signal.connect(on_saved, weak=None)  # mypy: call-overload; pyright: reportArgumentType, reportCallIssue
signal.connect(on_saved, foo=1)  # mypy: call-overload; pyright: reportCallIssue
signal.connect_once(None)  # mypy: call-overload; pyright: reportArgumentType, reportCallIssue
signal.connect_finite(on_saved)  # mypy: call-overload; pyright: reportCallIssue
signal.connect_finite(on_saved, times="3")  # mypy: call-overload; pyright: reportArgumentType, reportCallIssue
signal.disconnect("0")  # mypy: arg-type; pyright: reportArgumentType
signal.disconnect()  # mypy: call-arg; pyright: reportCallIssue

count: str = signal.connect(on_saved)  # mypy: assignment; pyright: reportAssignmentType
signal.name  # mypy: attr-defined; pyright: reportAttributeAccessIssue, reportUnknownMemberType


class LoudSignal(Signal):  # mypy: misc; pyright: reportGeneralTypeIssues
    pass


def scoped() -> None:
    signal.connected(on_saved, weak=1)  # mypy: call-overload; pyright: reportArgumentType, reportCallIssue
    connection = signal.connected(on_saved)
    with connection as conn_id:
        conn_id.upper()  # mypy: attr-defined; pyright: reportAttributeAccessIssue, reportUnknownMemberType
    connection.__exit__(None, None)  # mypy: call-arg; pyright: reportCallIssue


def construct_connection() -> None:
    SignalConnection()
    print("a SignalConnection cannot be constructed")  # mypy: unreachable


async def emitting_async() -> None:
    signal.emit_async("a.txt")  # mypy: unused-coroutine; pyright: reportUnusedCoroutine
    typed.emit_async("a.txt", on_error="ignore")  # mypy: call-overload; pyright: reportArgumentType, reportCallIssue
    results: dict[str, int] = await signal.emit_async()  # mypy: assignment; pyright: reportAssignmentType, reportUnusedVariable


# Typed payloads: the listener signature is checked at connect, the payload at emit.
def on_count(count: int) -> int:
    return count


typed.connect(on_count)  # mypy: arg-type; pyright: reportArgumentType
typed.connect(lambda: "no payload")  # mypy: arg-type, misc; pyright: reportArgumentType
typed.connect_once(lambda path: len(path))  # mypy: arg-type, return-value; pyright: reportArgumentType
# Without `on_error` positional and keyword arguments are checked; naming the policy checks
# the policy and types the results.
typed.emit("a.txt", 2)  # mypy: call-overload; pyright: reportCallIssue
typed.emit(1)  # mypy: call-overload; pyright: reportArgumentType
typed.emit()  # mypy: call-overload; pyright: reportCallIssue
typed.emit(path="a.txt")  # mypy: call-overload; pyright: reportCallIssue
typed.emit("a.txt", user="ann")  # mypy: call-overload; pyright: reportCallIssue
results: list[str] = typed.emit("a.txt", on_error="collect")  # mypy: assignment; pyright: reportAssignmentType
typed.emit("a.txt", on_error="fail")  # mypy: call-overload; pyright: reportArgumentType, reportCallIssue
typed.emit("a.txt", on_error=None)  # mypy: call-overload; pyright: reportArgumentType, reportCallIssue


def policy_in_a_variable(log: bool) -> None:
    # mypy infers `str` for the variable: annotate it `Literal["fast_fail", "collect"]`.
    policy = "collect" if log else "fast_fail"
    typed.emit("a.txt", on_error=policy)  # mypy: call-overload
