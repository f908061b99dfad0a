"""The engine's large buffers kept between the runs of one call.

A Monte Carlo run holds a path-long buffer per row until settlement and
frees them all at its end; malloc then gives those pages back to the
system, and the next run (the pricing pass after the fit, the next batch,
the next bump of a risk report, the next price of a loop) touches fresh
pages again: a page fault per 4 kB. Inside `reusing_buffers` the engine
keeps what it frees (at most 512 MiB) and hands it out again for the same
size; everything is freed when the function returns, and no result changes
by a bit. `monte_carlo`, `risk` and `bump_greeks` run inside it already; a
loop of calls gains from one more around it."""

from __future__ import annotations

from collections.abc import Callable
from functools import wraps
from typing import ParamSpec, TypeVar

import _morvik

__all__ = ["keeps_buffers", "reusing_buffers"]

_P = ParamSpec("_P")
_R = TypeVar("_R")


def reusing_buffers(fn: Callable[_P, _R], /, *args: _P.args, **kwargs: _P.kwargs) -> _R:
    """``fn(*args, **kwargs)`` with the engine's large buffers kept for
    reuse between the runs it makes on this thread, all freed when it
    returns: for example ``reusing_buffers(lambda: [monte_carlo(c, data,
    sim) for c in contracts])``."""
    return _morvik.reusing_buffers(fn, *args, **kwargs)


def keeps_buffers(fn: Callable[_P, _R]) -> Callable[_P, _R]:
    """`fn` run inside `reusing_buffers` at every call (a decorator)."""

    @wraps(fn)
    def run(*args: _P.args, **kwargs: _P.kwargs) -> _R:
        return _morvik.reusing_buffers(fn, *args, **kwargs)

    return run
