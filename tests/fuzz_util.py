"""Shared pieces of the robustness tests: a small contract that every engine
can price, its dataset and py_state, a uniform way to call the six entry
functions, and the outcome rule (a result or a clear Python exception)."""

from __future__ import annotations

import numpy as np
import pyarrow as pa

import _morvik
from events_util import YEAR_MS, make_events

WIDTH = 8  # paths of the Monte Carlo runs; nodes are 2 * N_X + 1
PRICING = ("mc_price", "fixed_price", "fd_hullwhite_price", "fd_blackscholes_price")
BACKTESTS = ("backtest_py", "backtest_csv")
ENTRIES = PRICING + BACKTESTS
# Python exceptions a caller may see; anything else (or a dead interpreter)
# is a fault.
CLEAR_ERRORS = (TypeError, RuntimeError, ValueError, MemoryError)


def dataset(**override) -> dict:
    ds = {
        "BASE": "USD",
        "ASSETS": {
            "USD": ("ZERO_RATES", np.array([[0.0, 0.02], [10.0, 0.03]])),
            "S": ("FORWARDS", np.array([[0.0, 100.0], [10.0, 120.0]])),
        },
        "PRICING_TS": 0,
        "FIXED": {"FLAGS": 0},
        "MC": {"PATHS": WIDTH, "SEED": 7, "FLAGS": 0},
        "FD": {"N_X": 8, "MAX_X": 1.0, "TIMESTEP": 0.1},
        "HW": {"MEANREV": 0.1, "VOL": 0.01},
        "BS": {"VOL": 0.2, "ASSET": "S"},
    }
    ds.update(override)
    return ds


def contract() -> pa.RecordBatch:
    """A payment of S at half a year, one of 0.5 * S through a phrase, a
    snap of S and a payment of the snap at one year, less one USD."""
    half, year = YEAR_MS // 2, YEAR_MS
    return make_events(
        [half, half, half, year, year],
        ["price"] * 5,
        ["+"] * 5,
        [1.0, 2.0, 0.0, 1.0, -1.0],
        ["S", "half_s", "snap", "s_out", "USD"],
    )


def plain_contract() -> pa.RecordBatch:
    """Assets only: the finite-difference engines price it too."""
    return make_events([YEAR_MS // 2, YEAR_MS], ["price", "price"], ["+", "+"], [1.0, -1.0], ["S", "USD"])


def half(xs):
    return [np.asarray(xs[0]) * 0.5]


def expressions(phrase_fn=half, snap_fn=lambda xs: [xs[0]]) -> dict:
    return {
        "half_s": {"type": "phrase", "fn": phrase_fn, "inp": ["S"]},
        "snap": {"type": "snapper", "fn": snap_fn, "inp": ["S"], "out": ["s_out"]},
    }


class State:
    """A well-behaved py_state: flat paths at the forward curve's values."""

    def __init__(self):
        self.stats = {}

    def advance(self, t):
        return np.full(WIDTH, 0.99)

    def get_value(self, name, *time_ms):
        if time_ms:  # backtest_py asks for an observed value at a time
            return 1.0 if name == "USD" else 100.0
        return np.full(WIDTH, 1.0 if name == "USD" else 100.0)

    def set_stat(self, key, value):
        self.stats[key] = value


def call(fn: str, events, state, ds, exprs, base="USD"):
    f = getattr(_morvik, fn)
    if fn == "backtest_py":
        return f(events, state, exprs, base)
    if fn == "backtest_csv":
        return f(events, state, "observed.csv", base, exprs)
    return f(events, state, ds, exprs)


def outcome(fn: str, *args, **kwargs):
    """The result, or the exception object when the call raised a clear error."""
    try:
        result = call(fn, *args, **kwargs)
    except CLEAR_ERRORS as e:
        assert str(e), f"{fn} raised {type(e).__name__} without a message"
        return e
    except SystemExit as e:  # a callable's sys.exit(3) ends the call unchanged
        assert e.code == 3
        return e
    if fn in BACKTESTS:
        assert result is None
    else:
        assert type(result) is float
    return result


