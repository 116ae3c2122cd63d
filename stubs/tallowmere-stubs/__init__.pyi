from collections.abc import Awaitable, Callable, Coroutine
from types import TracebackType
from typing import Any, Generic, Literal, NoReturn, Protocol, SupportsIndex, final, overload

# Checkers read typing_extensions from the typeshed they bundle: these stubs add no run-time
# dependency, on 3.10 as on later versions.
from typing_extensions import ParamSpec, Self, TypeAlias, TypeVar

__all__ = ["Signal", "SignalConnection"]

# A signal's listener signature, for type checkers only: `Signal[[str, int], bool]` takes
# listeners callable as `f(str, int) -> bool`. The class is not subscriptable at run time, so
# write such annotations in quotes or under `from __future__ import annotations`. A bare
# `Signal` is `Signal[..., Any]`: any listener, any payload.
_P = ParamSpec("_P", default=...)
_R = TypeVar("_R", default=Any)
_T = TypeVar("_T")
_Policy = Literal["fast_fail", "collect"]

# A bare signal takes any callable. The connect methods have three overloads for it ahead of
# the typed one, because checkers give a lambda's parameters their types only from a callable
# with the same kinds of parameters in the same places: one for a lambda of *args and
# **kwargs, one for up to six positional parameters (each Any) or up to three and **kwargs,
# and Callable[..., Any] for the rest. Starred parameters are objects to the checker. The
# three apply only to a signal whose result type accepts _Untyped: Any, as in a bare signal,
# and no declared type.
@final
class _Untyped:
    """Never made; only a type of `self` in the overloads for a bare signal."""

class _AnyArgs(Protocol):
    def __call__(self, *args: object, **kwargs: object) -> Any: ...

class _Keywords0(Protocol):
    def __call__(self, **kwargs: object) -> Any: ...

class _Keywords1(Protocol):
    def __call__(self, a: Any, /, **kwargs: object) -> Any: ...

class _Keywords2(Protocol):
    def __call__(self, a: Any, b: Any, /, **kwargs: object) -> Any: ...

class _Keywords3(Protocol):
    def __call__(self, a: Any, b: Any, c: Any, /, **kwargs: object) -> Any: ...

_Positional: TypeAlias = (
    Callable[[], Any]
    | Callable[[Any], Any]
    | Callable[[Any, Any], Any]
    | Callable[[Any, Any, Any], Any]
    | Callable[[Any, Any, Any, Any], Any]
    | Callable[[Any, Any, Any, Any, Any], Any]
    | Callable[[Any, Any, Any, Any, Any, Any], Any]
    | _Keywords0
    | _Keywords1
    | _Keywords2
    | _Keywords3
)

@final
class Signal(Generic[_P, _R]):
    """A priority-ordered list of listeners that are called when the signal is emitted."""

    def __new__(cls, name: str | None = None) -> Self: ...
    def __len__(self) -> int:
        """Number of stored listeners, including spent or dead ones not yet retired."""

    @overload
    def connect(
        self: Signal[..., _Untyped],
        callback: _AnyArgs,
        weak: bool = False,
        priority: SupportsIndex = 0,
    ) -> int: ...
    @overload
    def connect(
        self: Signal[..., _Untyped],
        callback: _Positional,
        weak: bool = False,
        priority: SupportsIndex = 0,
    ) -> int: ...
    @overload
    def connect(  # type: ignore[overload-cannot-match]  # the union above does not cover it
        self: Signal[..., _Untyped],
        callback: Callable[..., Any],
        weak: bool = False,
        priority: SupportsIndex = 0,
    ) -> int: ...
    @overload
    def connect(
        self, callback: Callable[_P, _R], weak: bool = False, priority: SupportsIndex = 0
    ) -> int:
        """Connect `callback` until it is disconnected; returns its connection id.

        Higher `priority` (a signed 32-bit integer) runs first; equal priorities run in
        connection order. With `weak=True` the listener is held by a weak reference.
        """

    @overload
    def connect_once(
        self: Signal[..., _Untyped],
        callback: _AnyArgs,
        weak: bool = False,
        priority: SupportsIndex = 0,
    ) -> int: ...
    @overload
    def connect_once(
        self: Signal[..., _Untyped],
        callback: _Positional,
        weak: bool = False,
        priority: SupportsIndex = 0,
    ) -> int: ...
    @overload
    def connect_once(  # type: ignore[overload-cannot-match]  # the union above does not cover it
        self: Signal[..., _Untyped],
        callback: Callable[..., Any],
        weak: bool = False,
        priority: SupportsIndex = 0,
    ) -> int: ...
    @overload
    def connect_once(
        self, callback: Callable[_P, _R], weak: bool = False, priority: SupportsIndex = 0
    ) -> int:
        """Connect `callback` for one emission; returns its connection id."""

    @overload
    def connect_finite(
        self: Signal[..., _Untyped],
        callback: _AnyArgs,
        times: SupportsIndex,
        weak: bool = False,
        priority: SupportsIndex = 0,
    ) -> int: ...
    @overload
    def connect_finite(
        self: Signal[..., _Untyped],
        callback: _Positional,
        times: SupportsIndex,
        weak: bool = False,
        priority: SupportsIndex = 0,
    ) -> int: ...
    @overload
    def connect_finite(  # type: ignore[overload-cannot-match]  # the union above does not cover it
        self: Signal[..., _Untyped],
        callback: Callable[..., Any],
        times: SupportsIndex,
        weak: bool = False,
        priority: SupportsIndex = 0,
    ) -> int: ...
    @overload
    def connect_finite(
        self,
        callback: Callable[_P, _R],
        times: SupportsIndex,
        weak: bool = False,
        priority: SupportsIndex = 0,
    ) -> int:
        """Connect `callback` for `times` emissions (at least 1); returns its connection id."""

    def disconnect(self, id: SupportsIndex) -> bool:
        """Remove the listener with connection id `id`; True if one was removed."""

    @overload
    def connected(
        self: Signal[..., _Untyped],
        callback: _AnyArgs,
        weak: bool = False,
        priority: SupportsIndex = 0,
    ) -> SignalConnection: ...
    @overload
    def connected(
        self: Signal[..., _Untyped],
        callback: _Positional,
        weak: bool = False,
        priority: SupportsIndex = 0,
    ) -> SignalConnection: ...
    @overload
    def connected(  # type: ignore[overload-cannot-match]  # the union above does not cover it
        self: Signal[..., _Untyped],
        callback: Callable[..., Any],
        weak: bool = False,
        priority: SupportsIndex = 0,
    ) -> SignalConnection: ...
    @overload
    def connected(
        self, callback: Callable[_P, _R], weak: bool = False, priority: SupportsIndex = 0
    ) -> SignalConnection:
        """Connect `callback` now; the result disconnects it when its `with` block ends."""

    # A "fast_fail" overload returns list[R], which is not a list[R | BaseException]: the
    # overlap with the overload for either policy is meant.
    # The payload is checked against the listener signature where no `on_error` is given: a
    # ParamSpec's *args and **kwargs admit no keyword-only parameter between them. Naming the
    # policy types the results (exceptions among them under "collect") but not the payload.
    @overload
    def emit(self, *args: _P.args, **kwargs: _P.kwargs) -> list[_R]:
        """Call every listener in order with the arguments; returns their results.

        With `on_error="collect"` a listener's exception takes its place in the results
        instead of propagating.
        """

    @overload
    def emit(  # pyright: ignore[reportOverlappingOverload]
        self, *args: Any, on_error: Literal["fast_fail"], **kwargs: Any
    ) -> list[_R]: ...
    @overload
    def emit(self, *args: Any, on_error: _Policy, **kwargs: Any) -> list[_R | BaseException]: ...

    # Listeners declared to return `Awaitable[T]` give `T` once awaited; any other result is
    # passed through as it is.
    @overload
    def emit_async(
        self: Signal[_P, Awaitable[_T]], *args: _P.args, **kwargs: _P.kwargs
    ) -> Coroutine[Any, Any, list[_T]]:
        """Call every listener now; the coroutine awaits the awaitables they returned.

        Must be called from code running in an asyncio event loop.
        """

    @overload
    def emit_async(  # pyright: ignore[reportOverlappingOverload]
        self: Signal[_P, Awaitable[_T]],
        *args: Any,
        on_error: Literal["fast_fail"],
        **kwargs: Any,
    ) -> Coroutine[Any, Any, list[_T]]: ...
    @overload
    def emit_async(
        self: Signal[_P, Awaitable[_T]], *args: Any, on_error: _Policy, **kwargs: Any
    ) -> Coroutine[Any, Any, list[_T | BaseException]]: ...
    @overload
    def emit_async(self, *args: _P.args, **kwargs: _P.kwargs) -> Coroutine[Any, Any, list[_R]]: ...
    @overload
    def emit_async(  # pyright: ignore[reportOverlappingOverload]
        self, *args: Any, on_error: Literal["fast_fail"], **kwargs: Any
    ) -> Coroutine[Any, Any, list[_R]]: ...
    @overload
    def emit_async(
        self, *args: Any, on_error: _Policy, **kwargs: Any
    ) -> Coroutine[Any, Any, list[_R | BaseException]]: ...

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
