"""Correct uses of the public API; type-checked by tests/test_typing.py and also run there.

Every `assert_type` pins the type that the stubs give to an expression, so a stub change that
widens or narrows a result shows up as a type error.
"""

from __future__ import annotations

import asyncio
import sys
from collections.abc import Coroutine
from typing import Any, Literal

if sys.version_info >= (3, 11):
    from typing import assert_type
else:
    from typing_extensions import assert_type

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


async def emitting_async() -> list[Any]:
    loaded = Signal("loaded")
    loaded.connect(fetch)
    loaded.connect(on_loaded)
    pending = assert_type(loaded.emit_async("g.txt"), Coroutine[Any, Any, list[Any]])
    results = assert_type(await pending, list[Any])
    collected = await loaded.emit_async("h.txt", on_error="collect")
    assert_type(collected, list[Any])
    return results


def main() -> None:
    assert_type(tallowmere.__all__, list[str])
    signal = assert_type(Signal(), Signal)
    assert_type(Signal("saved"), Signal)
    assert_type(Signal(name=None), Signal)
    assert len(connecting(signal)) == 8
    emitting(Signal())
    scoped(signal)
    before = len(signal)
    returns_inside_scope(signal)
    assert len(signal) == before
    assert asyncio.run(emitting_async()) == ["fetched g.txt", "sync g.txt"]


if __name__ == "__main__":
    main()
