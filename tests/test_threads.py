"""Two threads pricing different contracts at once get exactly the results of
sequential calls. The callables give up the interpreter lock in the middle of
every evaluation, so the other thread runs while an engine is half-way
through its events: any state shared between calls would show."""

from __future__ import annotations

import sys
import threading
import time

import numpy as np
import pytest

from events_util import YEAR_MS, make_events
from fuzz_util import ENTRIES, State, dataset, expressions, outcome

ROUNDS = 100


def yielding(scale: float):
    def fn(xs):
        time.sleep(0)  # lets the other thread in mid-evaluation
        return [np.asarray(xs[0]) * scale]

    return fn


def case(k: int):
    """Contract k: different times, quantities and phrase, its own state."""
    early = YEAR_MS // (k + 2)
    events = make_events(
        [early, early, early, YEAR_MS, YEAR_MS],
        ["price"] * 5,
        ["+"] * 5,
        [1.0 + k, 0.5 * k - 1.0, 0.0, 2.0, -1.0 - k],
        ["S", "half_s", "snap", "s_out", "USD"],
    )
    ds = dataset()
    ds["MC"]["FLAGS"] = 1
    exprs = expressions(phrase_fn=yielding(0.25 + k), snap_fn=yielding(1.0))
    return events, ds, exprs


def observed(result) -> str:
    """A result or an error, comparable across calls."""
    return f"{type(result).__name__}: {result}"


def price(fn: str, k: int) -> str:
    events, ds, exprs = case(k)
    state = YieldingState()
    return observed(outcome(fn, events, state, ds, exprs)) + observed(sorted(state.stats))


class YieldingState(State):
    def advance(self, t):
        time.sleep(0)
        return super().advance(t)

    def get_value(self, name, *time_ms):
        time.sleep(0)
        return super().get_value(name, *time_ms)


@pytest.fixture(autouse=True)
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


@pytest.mark.parametrize(
    "first, second",
    [(fn, fn) for fn in ENTRIES] + [("mc_price", "fixed_price"), ("fd_hullwhite_price", "fd_blackscholes_price"),
                                     ("backtest_py", "mc_price")],
)
def test_two_threads_match_sequential_calls(first, second):
    expected = (price(first, 0), price(second, 1))
    results: dict[int, list[str]] = {0: [], 1: []}
    barrier = threading.Barrier(2)

    def worker(slot: int, fn: str):
        barrier.wait()
        for _ in range(ROUNDS):
            results[slot].append(price(fn, slot))

    threads = [threading.Thread(target=worker, args=(0, first)), threading.Thread(target=worker, args=(1, second))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert results[0] == [expected[0]] * ROUNDS
    assert results[1] == [expected[1]] * ROUNDS


def test_the_module_keeps_the_interpreter_lock_off_on_a_free_threaded_build():
    import sysconfig

    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        pytest.skip("interpreter built with the lock")
    import _morvik  # noqa: F401  (the Py_mod_gil slot declares it safe without the lock)

    assert not sys._is_gil_enabled()
