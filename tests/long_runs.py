"""Calls of each entry function that run for seconds inside the engine, for
the interrupt tests and the Ctrl-C latency benchmark.

The driver's engines get a long contract whose every 100th row is a
condition (settlement then rescales the earlier cashflow records, so the
work grows with the square of the length); the grids get a one-year
contract on a step of half a minute.
"""

from __future__ import annotations

import os
import signal
import threading
import time
from typing import Any, Callable

import numpy as np
import pyarrow as pa

import _morvik

YEAR_MS = 31_536_000_000
ENTRIES = ("fixed_price", "mc_price", "fd_hullwhite_price", "fd_blackscholes_price", "backtest_py", "backtest_csv")


def interrupt_latency(run: Callable[[], Any], delay: float = 0.5) -> float | None:
    """Runs `run` while a timer sends this process SIGINT after `delay`
    seconds: the seconds from the signal to the KeyboardInterrupt, or None
    when the run finished first (the signal then still arrives later).

    A process started from a shell in the background inherits SIGINT
    ignored, and the interpreter then installs no handler of its own: the
    engine would never see the signal. The default handler goes in first,
    so the figure is the engine's and not the launcher's."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sent: list[float] = []

    def fire() -> None:
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(delay, fire).start()
    try:
        run()
    except KeyboardInterrupt:
        return time.perf_counter() - sent[0]
    return None


def conditional_contract(n: int) -> pa.RecordBatch:
    k = np.arange(n, dtype=np.int64)
    ops = pa.DictionaryArray.from_arrays((k % 100 == 0).astype(np.int64), pa.array(["+", "EUR"]))
    return pa.RecordBatch.from_pydict(
        {
            "time": pa.array(k * 60_000, pa.timestamp("ms")),
            "track": pa.DictionaryArray.from_arrays(k % 10, pa.array([f"leg{i}" for i in range(10)])),
            "op": ops,
            "quantity": pa.array(1.0 + (k % 7).astype(np.float64)),
            "unit": pa.DictionaryArray.from_arrays(np.zeros(n, dtype=np.int64), pa.array(["EUR"])),
        }
    )


def one_word(text: str) -> pa.DictionaryArray:
    return pa.DictionaryArray.from_arrays(np.zeros(1, dtype=np.int64), pa.array([text]))


def grid_contract() -> pa.RecordBatch:
    return pa.RecordBatch.from_pydict(
        {
            "time": pa.array([YEAR_MS], pa.timestamp("ms")),
            "track": one_word("price"),
            "op": one_word("+"),
            "quantity": pa.array([1.0]),
            "unit": one_word("EUR"),
        }
    )


def dataset() -> dict[str, Any]:
    flat = np.array([[0.0, 0.02], [10.0, 0.02]])
    return {
        "BASE": "USD",
        "ASSETS": {"USD": ("ZERO_RATES", flat), "EUR": ("FORWARDS", np.array([[0.0, 1.1], [10.0, 1.1]]))},
        "PRICING_TS": 0,
        "FIXED": {"FLAGS": 8},
        "MC": {"PATHS": 1, "SEED": 1, "FLAGS": 8},
        "FD": {"N_X": 100, "MAX_X": 1.0, "TIMESTEP": 1e-6},
        "HW": {"MEANREV": 0.1, "VOL": 0.01},
        "BS": {"VOL": 0.2, "ASSET": "EUR"},
    }


class State:
    def advance(self, y: float) -> float:
        return 1.0

    def get_value(self, name: str, *time_ms: int) -> Any:
        return 1.1 if time_ms else None

    def set_stat(self, key: str, value: object) -> None:
        pass


def long_call(fn: str, rows: int = 1_500_000) -> Callable[[], object]:
    """A call of `fn` that takes seconds (more on a loaded machine)."""
    state, ds = State(), dataset()
    f = getattr(_morvik, fn)
    if fn.startswith("fd_"):
        events = grid_contract()
        return lambda: f(events, state, ds, {})
    events = conditional_contract(rows)
    if fn == "backtest_py":
        return lambda: f(events, state, {}, "USD")
    if fn == "backtest_csv":
        return lambda: f(events, state, "unused.csv", "USD", {})
    return lambda: f(events, state, ds, {})
