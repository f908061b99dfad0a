"""Backtest throughput, growth with contract length, peak memory, and the
cost of calling an expression.

Run by hand: `.venv/bin/python bench/bench_backtest.py`. The contract has
events on 10 tracks in turn, all `Plus` except a `Max` every 100 events,
no expressions, valued with the constant source of `backtest_csv`, which
records every event's cashflow as backtests always do. Each size runs in a
fresh process so that its peak resident memory is its own.

Reported per size: the whole call (events import, Timetable build,
valuation, settlement, reporting of the cashflow batches), the same minus
the import and build (timed with a contract whose first event fails at
once), events per second, and the growth of peak resident memory during the
call (the peak is reset just before it). Then the same contract with a
condition in place of each Max, whose growth shows the direct scaling of
earlier records. Then the expression overhead: a phrase that returns its
input, against the same contract paying in the base asset, minus the time
of the Python callable itself.
"""

from __future__ import annotations

import json
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa

import _morvik
from timing import best_of

TRACKS = 10
MAX_EVERY = 100
SIZES = (250_000, 500_000, 1_000_000)


def contract(
    n: int, *, max_every: int = MAX_EVERY, unit: str = "EUR", first_time: int = 0, every_op: str = ">"
) -> pa.RecordBatch:
    k = np.arange(n, dtype=np.int64)
    times = first_time + k * 60_000  # one event a minute
    if first_time < 0:
        times[1:] = 0
    tracks = pa.DictionaryArray.from_arrays(k % TRACKS, pa.array([f"leg{i}" for i in range(TRACKS)]))
    ops = pa.DictionaryArray.from_arrays((k % max_every == 0).astype(np.int64), pa.array(["+", every_op]))
    units = pa.DictionaryArray.from_arrays(np.zeros(n, dtype=np.int64), pa.array([unit]))
    return pa.RecordBatch.from_pydict(
        {
            "time": pa.array(times, pa.timestamp("ms")),
            "track": tracks,
            "op": ops,
            "quantity": pa.array(1.0 + (k % 7).astype(np.float64)),
            "unit": units,
        }
    )


class Sink:
    def __init__(self) -> None:
        self.stats: dict = {}

    def set_stat(self, key: str, value: object) -> None:
        self.stats[key] = value


def status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak_rss() -> int:
    """Resets the peak resident size to the current one (Linux) and returns it."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_kb("VmRSS")


def measure_size(n: int) -> dict:
    """Runs in a child process: one size, its time and its memory."""
    events = contract(n)
    failing = contract(n, first_time=-1)

    def road_only() -> None:
        try:
            _morvik.backtest_csv(failing, None, "", "USD", {})
        except RuntimeError:
            pass

    road_only()
    before = reset_peak_rss()
    sink = Sink()
    _morvik.backtest_csv(events, sink, "", "USD", {})
    peak_growth_kb = status_kb("VmHWM") - before
    rows = sum(b.num_rows for b in sink.stats["CASHFLOW"].values())
    assert rows == n, rows
    del sink
    total = best_of(lambda: _morvik.backtest_csv(events, Sink(), "", "USD", {}))
    road = best_of(road_only)
    return {"n": n, "total": total, "road": road, "peak_growth_mb": peak_growth_kb / 1024}


def condition_growth(n: int) -> float:
    """A condition every MAX_EVERY events instead of a Max: each one scales
    every earlier record of its track, which stays a direct pass (deferring
    the products would change their rounding)."""
    events = contract(n, every_op="half")
    expressions = {"half": {"type": "phrase", "fn": lambda xs: [0.5], "inp": []}}
    return best_of(lambda: _morvik.backtest_csv(events, None, "", "USD", expressions), repeat=1)


def expression_overhead(n: int = 200_000) -> dict:
    identity = lambda xs: xs  # noqa: E731
    plain = contract(n, max_every=n + 1, unit="USD")
    with_phrase = contract(n, max_every=n + 1, unit="p")
    expressions = {"p": {"type": "phrase", "fn": identity, "inp": ["USD"]}}
    t_plain = best_of(lambda: _morvik.backtest_csv(plain, None, "", "USD", {}))
    t_phrase = best_of(lambda: _morvik.backtest_csv(with_phrase, None, "", "USD", expressions))
    # The callable's own time, called the way the engine calls it.
    args = [np.ones(1)]

    def python_only() -> None:
        for _ in range(n):
            identity(args)

    t_python = best_of(python_only)
    return {
        "n": n,
        "per_call_us": (t_phrase - t_plain) / n * 1e6,
        "python_us": t_python / n * 1e6,
        "overhead_us": (t_phrase - t_plain - t_python) / n * 1e6,
    }


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "--size":
        print(json.dumps(measure_size(int(sys.argv[2]))))
        return
    print(f"backtest_csv: {TRACKS} tracks, Plus events with a Max every {MAX_EVERY}, constant source, cashflows recorded")
    print(f"{'events':>10} {'whole call':>12} {'engine+report':>14} {'M events/s':>11} {'ns/event':>9} {'peak +MB':>9}")
    for n in SIZES:
        out = subprocess.run([sys.executable, __file__, "--size", str(n)], capture_output=True, text=True, check=True)
        r = json.loads(out.stdout)
        engine = r["total"] - r["road"]
        print(
            f"{n:>10,} {r['total'] * 1e3:>10.1f}ms {engine * 1e3:>12.1f}ms {n / r['total'] / 1e6:>11.2f}"
            f" {r['total'] / n * 1e9:>9.1f} {r['peak_growth_mb']:>9.1f}"
        )
    print("the same with a condition (a phrase returning 0.5) in place of each Max:")
    for n in SIZES:
        t = condition_growth(n)
        print(f"{n:>10,} {t * 1e3:>10.1f}ms {n / t / 1e6:>26.2f} {t / n * 1e9:>9.1f}")
    e = expression_overhead()
    print(
        f"phrase returning its input, {e['n']:,} events: {e['per_call_us']:.2f} us per event in all,"
        f" of which the Python callable {e['python_us']:.2f} us; overhead {e['overhead_us']:.2f} us per call"
    )


if __name__ == "__main__":
    main()
