"""Old spellings kept for one release, with a `DeprecationWarning`.

Options became keyword-only, some constructors were renamed (``from_*``)
and modules moved into the package's layers (``morvik.times`` is now
``morvik._base.times``, ``morvik.simulators`` is ``morvik.models``, ...).
Code written against the previous release keeps working for one more
release: `keyword_only` accepts the old positional options, `renamed`
forwards an old name to its new one, and `moved_module` makes an old module
path forward every name to its new home, each warning once per call site.
"""

from __future__ import annotations

import functools
import importlib
import inspect
import warnings
from collections.abc import Callable
from typing import Any, TypeVar, cast

from .errors import ArgumentTypeError

__all__ = ["keyword_only", "moved_module", "renamed", "warn_deprecated"]

F = TypeVar("F", bound=Callable[..., Any])

REMOVED_IN = "0.3"
"""The release that drops the old spellings."""


def warn_deprecated(message: str, stacklevel: int = 3) -> None:
    """Warn that `message`'s spelling goes in the release named by `REMOVED_IN`."""
    warnings.warn(f"{message} (deprecated; removed in morvik {REMOVED_IN})", DeprecationWarning, stacklevel=stacklevel)


def _positional_count(fn: Callable[..., Any]) -> int:
    kinds = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    return sum(1 for p in inspect.signature(fn).parameters.values() if p.kind in kinds)


def _accept_old_positionals(fn: Callable[..., Any], old: tuple[str, ...], label: str) -> Callable[..., Any]:
    n = _positional_count(fn)

    @functools.wraps(fn)
    def call(*args: Any, **kwargs: Any) -> Any:
        if len(args) > n:
            extra = args[n:]
            if len(extra) > len(old):
                raise ArgumentTypeError(f"{label} takes {n} positional arguments but {len(args)} were given")
            names = old[: len(extra)]
            clash = [name for name in names if name in kwargs]
            if clash:
                raise ArgumentTypeError(f"{label} got multiple values for argument {clash[0]!r}")
            shown = ", ".join(f"{name}=" for name in names)
            warn_deprecated(f"{label}: pass {shown} by keyword, not by position")
            kwargs.update(zip(names, extra))
            args = args[:n]
        return fn(*args, **kwargs)

    return call


def keyword_only(*old: str) -> Callable[[F], F]:
    """Accept, with a warning, options passed by position in their old order.

    `old` names the now keyword-only parameters in the order the previous
    release took them by position. Works on functions and on classes (their
    ``__init__``; apply it above ``@dataclass``)."""

    def wrap(target: F) -> F:
        if isinstance(target, type):
            init = getattr(target, "__init__")
            setattr(target, "__init__", _accept_old_positionals(init, old, target.__qualname__))
            return target
        return cast(F, _accept_old_positionals(target, old, f"{target.__qualname__}()"))

    return wrap


def renamed(new_name: str) -> Callable[[F], F]:
    """Mark a function as the old name of `new_name` (which it calls)."""

    def wrap(fn: F) -> F:
        @functools.wraps(fn)
        def call(*args: Any, **kwargs: Any) -> Any:
            warn_deprecated(f"{fn.__qualname__} is now {new_name}")
            return fn(*args, **kwargs)

        return cast(F, call)

    return wrap


def moved_module(old: str, *homes: str) -> tuple[Callable[[str], Any], Callable[[], list[str]]]:
    """The module ``__getattr__`` and ``__dir__`` of the old module path `old`,
    whose names now live in `homes` (searched in order): each name asked for
    is forwarded there with a warning that names its new home."""

    def lookup(name: str) -> tuple[str, Any]:
        for home in homes:
            module = importlib.import_module(home)
            if hasattr(module, name):
                return home, getattr(module, name)
        raise AttributeError(f"module {old!r} has no attribute {name!r}")

    def __getattr__(name: str) -> Any:
        if name.startswith("__"):
            raise AttributeError(name)
        home, value = lookup(name)
        warn_deprecated(f"{old}.{name} is now {home}.{name}", stacklevel=3)
        return value

    def __dir__() -> list[str]:
        return sorted({n for home in homes for n in getattr(importlib.import_module(home), "__all__", ())})

    return __getattr__, __dir__
