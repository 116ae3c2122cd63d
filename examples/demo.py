"""A short tour of tallowmere: signals, listeners, emission and scoped connections."""

import asyncio
import gc
from typing import Any, NoReturn

from tallowmere import Signal


def main() -> None:
    saved = Signal("saved")
    print(repr(saved), len(saved))

    def log(path: str, **meta: object) -> str:
        return f"log: {path} {meta}"

    def audit(path: str, **meta: object) -> str:
        return f"audit: {path}"

    saved.connect(log)
    saved.connect(audit, priority=10)  # higher priority runs first
    saved.connect_once(lambda path, **meta: f"first save of {path}")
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
    with saved.connected(lambda path, **meta: f"scoped {path}") as conn_id:
        print("inside block, id", conn_id, saved.emit("f.txt"))
    print("after block:", len(saved))

    # Asynchronous emission gathers the awaitables listeners return.
    async def fetch(path: str, **meta: object) -> str:
        await asyncio.sleep(0)
        return f"fetched {path}"

    async def run_async() -> list[Any]:
        loaded = Signal("loaded")
        loaded.connect(fetch)
        loaded.connect(lambda path, **meta: f"sync {path}")
        return await loaded.emit_async("g.txt")

    print(asyncio.run(run_async()))


if __name__ == "__main__":
    main()
