"""The benchmarks' timer: the best of a few runs of a call."""

from __future__ import annotations

import time
from typing import Any, Callable


def best_of(fn: Callable[[], Any], repeat: int = 5, clock: Callable[[], float] = time.perf_counter) -> float:
    """The shortest of `repeat` runs of `fn`, in seconds of `clock` (wall
    time by default; `time.thread_time` for the calling thread's CPU time
    on a shared machine)."""
    best = float("inf")
    for _ in range(repeat):
        start = clock()
        fn()
        best = min(best, clock() - start)
    return best


def best_with_result(fn: Callable[[], Any], repeat: int = 5) -> tuple[float, Any]:
    """`best_of` by wall time, and the last run's result."""
    result: list[Any] = [None]

    def run() -> None:
        result[0] = fn()

    return best_of(run, repeat), result[0]
