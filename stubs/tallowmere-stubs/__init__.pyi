from collections.abc import Callable, Coroutine
from types import TracebackType
from typing import Any, Literal, NoReturn, SupportsIndex, final

from typing_extensions import Self

__all__ = ["Signal", "SignalConnection"]

@final
class Signal:
    """A priority-ordered list of listeners that are called when the signal is emitted."""

    def __new__(cls, name: str | None = None) -> Self: ...
    def __len__(self) -> int:
        """Number of stored listeners, including spent or dead ones not yet retired."""

    def connect(
        self, callback: Callable[..., Any], weak: bool = False, priority: SupportsIndex = 0
    ) -> int:
        """Connect `callback` until it is disconnected; returns its connection id.

        Higher `priority` (a signed 32-bit integer) runs first; equal priorities run in
        connection order. With `weak=True` the listener is held by a weak reference.
        """

    def connect_once(
        self, callback: Callable[..., Any], weak: bool = False, priority: SupportsIndex = 0
    ) -> int:
        """Connect `callback` for one emission; returns its connection id."""

    def connect_finite(
        self,
        callback: Callable[..., Any],
        times: SupportsIndex,
        weak: bool = False,
        priority: SupportsIndex = 0,
    ) -> int:
        """Connect `callback` for `times` emissions (at least 1); returns its connection id."""

    def disconnect(self, id: SupportsIndex) -> bool:
        """Remove the listener with connection id `id`; True if one was removed."""

    def connected(
        self, callback: Callable[..., Any], weak: bool = False, priority: SupportsIndex = 0
    ) -> SignalConnection:
        """Connect `callback` now; the result disconnects it when its `with` block ends."""

    def emit(
        self, *args: Any, on_error: Literal["fast_fail", "collect"] = "fast_fail", **kwargs: Any
    ) -> list[Any]:
        """Call every listener in order with the arguments; returns their results.

        With `on_error="collect"` a listener's exception takes its place in the results
        instead of propagating.
        """

    def emit_async(
        self, *args: Any, on_error: Literal["fast_fail", "collect"] = "fast_fail", **kwargs: Any
    ) -> Coroutine[Any, Any, list[Any]]:
        """Call every listener now; the coroutine awaits the awaitables they returned.

        Must be called from code running in an asyncio event loop.
        """

@final
class SignalConnection:
    """A listener connected by `Signal.connected`, disconnected by `__exit__`."""

    # Made only by Signal.connected; calling the class raises TypeError.
    def __new__(cls) -> NoReturn: ...
    def __enter__(self) -> int:
        """The listener's connection id."""

    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> Literal[False]:
        """Disconnect the listener; exceptions of the block propagate."""
