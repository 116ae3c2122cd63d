"""A short tour of tallowmere: signals, listeners, emission and scoped connections."""

from __future__ import annotations

import asyncio
import gc
from collections.abc import Awaitable
from typing import TYPE_CHECKING, Any, NoReturn

if TYPE_CHECKING:
    from typing_extensions import Concatenate

from tallowmere import Signal


def main() -> None:
    # Listeners take a path and any keywords and return a str; type checkers hold every
    # connect and emit to that (a bare `Signal("saved")` takes anything).
    saved: Signal[Concatenate[str, ...], str] = Signal("saved")
    print(repr(saved), len(saved))

    def log(path: str, **meta: object) -> str:
        return f"log: {path} {meta}"

    def audit(path: str, **meta: object) -> str:
        return f"audit: {path}"

    saved.connect(log)
    saved.connect(audit, priority=10)  # higher priority runs first

    def first_save(path: str, **meta: object) -> str:
        return f"first save of {path}"

    saved.connect_once(first_save)
    print(repr(saved), len(saved))

    print(saved.emit("a.txt", user="ann"))
    print(saved.emit("b.txt", user="bob"))  # the once listener is gone

    # Errors: stop at the first failure, or collect them in place.
    def broken(path: str, **meta: object) -> NoReturn:
        raise ValueError(f"cannot handle {path}")

    broken_id = saved.connect(broken)
    try:
        saved.emit("c.txt")
    except ValueError as exc:
        print("fast_fail raised:", exc)
    print("collect:", saved.emit("c.txt", on_error="collect"))
    print("disconnected:", saved.disconnect(broken_id))

    # Weak listeners vanish with their object.
    class Window:
        def on_saved(self, path: str, **meta: object) -> str:
            return f"window refreshed for {path}"

    window = Window()
    saved.connect(window.on_saved, weak=True)
    print(saved.emit("d.txt"))
    del window
    gc.collect()
    print(saved.emit("e.txt"), len(saved))

    # A listener connected for the length of a block.
    def scoped(path: str, **meta: object) -> str:
        return f"scoped {path}"

    with saved.connected(scoped) as conn_id:
        print("inside block, id", conn_id, saved.emit("f.txt"))
    print("after block:", len(saved))

    # Asynchronous emission gathers the awaitables listeners return.
    async def fetch(path: str, **meta: object) -> str:
        await asyncio.sleep(0)
        return f"fetched {path}"

    async def run_async() -> list[Any]:
        loaded: Signal[Concatenate[str, ...], Awaitable[str] | str] = Signal("loaded")
        loaded.connect(fetch)
        loaded.connect(scoped)
        return await loaded.emit_async("g.txt")

    print(asyncio.run(run_async()))


if __name__ == "__main__":
    main()
