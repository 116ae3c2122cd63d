"""Correct uses of the public API; type-checked by tests/test_typing.py and also run there.

Every `assert_type` pins the type that the stubs give to an expression, so a stub change that
widens or narrows a result shows up as a type error. Its types are evaluated at run time, so
they are spelt as PyPy 3.9 reads them (`Union`, not `|`).
"""

from __future__ import annotations

import asyncio
import sys
from collections.abc import Awaitable, Callable, Coroutine
from typing import Any, Literal, TypeVar, Union

if sys.version_info >= (3, 11):
    from typing import Concatenate, ParamSpec, assert_type
else:
    from typing_extensions import Concatenate, ParamSpec, assert_type

import tallowmere
from tallowmere import Signal, SignalConnection


def on_saved(path: str, **meta: object) -> str:
    return f"saved {path}"


class Window:
    def refresh(self, path: str) -> str:
        return f"refreshed {path}"


def connecting(signal: Signal) -> list[int]:
    window = Window()
    ids = [
        assert_type(signal.connect(on_saved), int),
        assert_type(signal.connect(on_saved, False, 5), int),
        assert_type(signal.connect(callback=on_saved, weak=False, priority=-3), int),
        assert_type(signal.connect(window.refresh, weak=True), int),
        assert_type(signal.connect_once(lambda *args, **kwargs: None, priority=2), int),
        assert_type(signal.connect_finite(on_saved, 3), int),
        assert_type(signal.connect_finite(on_saved, times=2, weak=False, priority=1), int),
        assert_type(signal.connect(Window().refresh, priority=True), int),
    ]
    assert_type(signal.disconnect(ids[0]), bool)
    assert_type(signal.disconnect(id=ids[1]), bool)
    assert_type(len(signal), int)
    # `window` stays alive until here, so its weak listener is still connected.
    assert signal.emit("x.txt", on_error="collect").count("refreshed x.txt") == 2
    return ids


def keyword_only(path: str, *, user: str = "") -> str:
    return f"{user} {path}"


def bare_listeners(signal: Signal) -> None:
    """A bare signal takes any callable: lambdas of each shape, functions, methods, builtins."""
    window = Window()
    ids = [
        assert_type(signal.connect(lambda: None), int),
        signal.connect(lambda path: path.upper()),
        signal.connect(lambda path, user="": (path, user), priority=1),
        signal.connect(lambda *args, **kwargs: (args, kwargs)),
        signal.connect(lambda path, **meta: (path, meta)),
        signal.connect(lambda a, b, c, d, e, f: (a, f)),
        assert_type(signal.connect_once(lambda path: path), int),
        assert_type(signal.connect_finite(lambda path, n: n, 2), int),
        signal.connect(keyword_only),
        signal.connect(window.refresh, weak=True),
        signal.connect(print),
    ]
    with assert_type(signal.connected(lambda path: len(path)), SignalConnection) as conn_id:
        assert len(signal) == len(ids) + 1
    assert not signal.disconnect(conn_id)
    assert all(signal.disconnect(i) for i in ids)


def emitting(signal: Signal) -> None:
    signal.connect(lambda *args, **kwargs: (args, kwargs))
    results = assert_type(signal.emit("a.txt", user="ann"), list[Any])
    assert_type(signal.emit(), list[Any])
    assert_type(signal.emit(1, 2, on_error="collect"), list[Any])
    policy: Literal["fast_fail", "collect"] = "fast_fail"
    assert_type(signal.emit(on_error=policy), list[Any])
    assert isinstance(results, list)


def scoped(signal: Signal) -> int:
    connection = assert_type(signal.connected(on_saved, priority=1), SignalConnection)
    with connection as conn_id:
        assert_type(conn_id, int)
        signal.emit("inside")
    with signal.connected(on_saved, weak=False) as other_id:
        assert_type(other_id, int)
    exit_result = assert_type(connection.__exit__(None, None, None), Literal[False])
    assert exit_result is False
    return conn_id


def returns_inside_scope(signal: Signal) -> int:
    # __exit__ is typed Literal[False]: the block's exits are not swallowed, so a checker
    # needs no return statement after the `with`.
    with signal.connected(on_saved) as conn_id:
        return conn_id


async def fetch(path: str) -> str:
    await asyncio.sleep(0)
    return f"fetched {path}"


def on_loaded(path: str) -> str:
    return f"sync {path}"


async def emitting_typed_async() -> list[str]:
    loaded: Signal[[str], Awaitable[str]] = Signal()
    loaded.connect(fetch)
    # Results that are not awaitable pass through; a sync listener fits an awaitable-typed
    # signal only by returning an awaitable, so this one is on a signal of its own.
    plain: Signal[[str], str] = Signal()
    plain.connect(on_loaded)
    assert_type(await plain.emit_async("i.txt"), list[str])
    collected = await loaded.emit_async("j.txt", on_error="collect")
    assert_type(collected, list[Union[str, BaseException]])
    assert_type(await loaded.emit_async("k.txt", on_error="fast_fail"), list[str])
    return assert_type(await loaded.emit_async("l.txt"), list[str])


async def emitting_async() -> list[Any]:
    loaded = Signal("loaded")
    loaded.connect(fetch)
    loaded.connect(on_loaded)
    pending = assert_type(loaded.emit_async("g.txt"), Coroutine[Any, Any, list[Any]])
    results = assert_type(await pending, list[Any])
    # mypy gives Any here (a bare signal's result matches the awaitable overloads too).
    collected: list[Any] = await loaded.emit_async("h.txt", on_error="collect")
    assert collected == ["fetched h.txt", "sync h.txt"]
    return results


def upper(path: str) -> str:
    return path.upper()


def with_default(path: str, retries: int = 3) -> str:
    return f"{path} {retries}"


def typed_payloads() -> None:
    saved: Signal[[str], str] = Signal("saved")
    assert_type(saved.connect(upper), int)
    assert_type(saved.connect_once(with_default, priority=1), int)
    # A lambda's parameters take the declared payload's types.
    saved.connect_finite(lambda path: path.lower(), 2)
    with saved.connected(lambda path: path * 2):
        assert_type(saved.emit("a"), list[str])
    assert_type(saved.emit("b", on_error="fast_fail"), list[str])
    collected = assert_type(saved.emit("c", on_error="collect"), list[Union[str, BaseException]])
    policy: Literal["fast_fail", "collect"] = "collect"
    assert_type(saved.emit("d", on_error=policy), list[Union[str, BaseException]])
    # The once listener and the finite one were spent by "a" and "b".
    assert collected == ["C"]

    # A signal declared with `...` after the positional part takes keyword payloads too.
    tagged: Signal[Concatenate[str, ...], str] = Signal()
    tagged.connect(on_saved)
    assert_type(tagged.emit("f", user="ann"), list[str])


_P = ParamSpec("_P")
_R = TypeVar("_R")


def signal_like(prototype: Callable[_P, _R]) -> Signal[_P, _R]:
    """A signal whose listeners have the prototype's signature, keyword parameters included."""
    return Signal(prototype.__name__)


def on_moved(source: str, *, target: str, force: bool = False) -> bool:
    return force or source != target


def keyword_payloads() -> None:
    moved = signal_like(on_moved)
    moved.connect(on_moved)
    assert_type(moved.emit("a", target="b"), list[bool])
    assert moved.emit("a", target="a", force=True) == [True]


def main() -> None:
    assert_type(tallowmere.__all__, list[str])
    signal = assert_type(Signal(), Signal)
    assert_type(Signal("saved"), Signal)
    assert_type(Signal(name=None), Signal)
    assert len(connecting(signal)) == 8
    typed_payloads()
    keyword_payloads()
    emitting(Signal())
    bare_listeners(Signal())
    scoped(signal)
    before = len(signal)
    returns_inside_scope(signal)
    assert len(signal) == before
    assert asyncio.run(emitting_async()) == ["fetched g.txt", "sync g.txt"]
    assert asyncio.run(emitting_typed_async()) == ["fetched l.txt"]


if __name__ == "__main__":
    main()
