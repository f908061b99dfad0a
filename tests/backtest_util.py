"""Running small contracts through the backtests and reading their cashflows."""

from __future__ import annotations

from typing import Any, Sequence

import _morvik
from events_util import make_events


class State:
    """A py_state that keeps what it is sent and answers get_value from a table."""

    def __init__(self, values: dict[str, Any] | None = None):
        self.stats: dict[str, Any] = {}
        self.values = values or {}
        self.asked: list[tuple[str, int]] = []

    def set_stat(self, key, value):
        self.stats[key] = value

    def get_value(self, name, time_ms):
        self.asked.append((name, time_ms))
        value = self.values[name]
        return value(time_ms) if callable(value) else value


def rows(spec: Sequence[tuple]):
    """Events from (time, track, op, quantity, unit) rows."""
    times, tracks, ops, quantities, units = (list(c) for c in zip(*spec))
    return make_events(times, tracks, ops, quantities, units)


def cashflows_of(state: State) -> dict[int, dict[int, float]]:
    """The reported CASHFLOW batches as {track: {event: value}}."""
    out = {}
    for track, batch in state.stats["CASHFLOW"].items():
        out[track] = dict(zip(batch.column("index").to_pylist(), batch.column("value").to_pylist()))
    return out


def backtest(spec, expressions=None, base="USD", values=None) -> dict[int, dict[int, float]]:
    """Runs backtest_csv (or backtest_py when `values` are given) and returns the cashflows."""
    state = State(values)
    events = rows(spec)
    if values is None:
        result = _morvik.backtest_csv(events, state, "unused.csv", base, expressions or {})
    else:
        result = _morvik.backtest_py(events, state, expressions or {}, base)
    assert result is None
    return cashflows_of(state)


def failure(spec, expressions=None, base="USD", values=None) -> str:
    """The RuntimeError text of a backtest that must fail."""
    import pytest

    with pytest.raises(RuntimeError) as info:
        backtest(spec, expressions, base, values)
    return str(info.value)


def phrase(fn, inp=()):
    return {"type": "phrase", "fn": fn, "inp": list(inp)}


def snapper(fn, inp=(), out=()):
    return {"type": "snapper", "fn": fn, "inp": list(inp), "out": list(out)}
