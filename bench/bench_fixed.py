"""fixed_price throughput on a long schedule of cashflows.

Run by hand: `.venv/bin/python bench/bench_fixed.py`. Prices 1,000,000 `Plus`
events on one track, paid in the base asset (discount curve only) and in a
forward asset (one more curve look-up per event), and prints events per
second for the whole call and for the valuation alone (the whole call minus
the events import and Timetable build, timed with a dataset that fails
straight away). Times are the best CPU time of the calling thread over five
calls, so that neighbours on a shared machine do not count.
"""

from __future__ import annotations

import time

import numpy as np
import pyarrow as pa

import _morvik

ROWS = 1_000_000
YEAR_MS = 31_536_000_000
PRICING_TS = 1_600_000_000_000


def schedule(unit: str) -> pa.RecordBatch:
    keys = pa.array(np.zeros(ROWS, dtype=np.int64))
    # Payments spread evenly over 30 years.
    times = PRICING_TS + np.linspace(0, 30 * YEAR_MS, ROWS).astype(np.int64)
    return pa.RecordBatch.from_pydict(
        {
            "time": pa.array(times, pa.timestamp("ms")),
            "track": pa.DictionaryArray.from_arrays(keys, pa.array(["coupons"])),
            "op": pa.DictionaryArray.from_arrays(keys, pa.array(["+"])),
            "quantity": pa.array(np.full(ROWS, 2.5)),
            "unit": pa.DictionaryArray.from_arrays(keys, pa.array([unit])),
        }
    )


def dataset() -> dict:
    knots = np.linspace(0.25, 31.0, 60)
    zero_rates = 0.02 + 0.01 * np.sqrt(knots / 31.0)
    return {
        "BASE": "USD",
        "PRICING_TS": PRICING_TS,
        "ASSETS": {
            "USD": ("ZERO_RATES", np.column_stack([knots, zero_rates])),
            "EUR": ("FORWARDS", np.column_stack([knots, 1.1 * np.exp(0.005 * knots)])),
        },
    }


def best_of(fn, repeat: int = 5) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.thread_time()
        fn()
        best = min(best, time.thread_time() - start)
    return best


def road_only(events: pa.RecordBatch) -> None:
    try:
        _morvik.fixed_price(events, None, {}, {})
    except RuntimeError:
        pass


def main() -> None:
    ds = dataset()
    print(f"fixed_price, {ROWS:,} Plus events on one track, 60-knot curves")
    for unit, label in (("USD", "base asset (discount look-up)"), ("EUR", "forward asset (discount + forward look-ups)")):
        events = schedule(unit)
        price = _morvik.fixed_price(events, None, ds, {})
        total = best_of(lambda: _morvik.fixed_price(events, None, ds, {}))
        road = best_of(lambda: road_only(events))
        engine = total - road
        print(f"  {label}: price {price:.6f}")
        print(f"    whole call   {total * 1e3:8.1f} ms  {ROWS / total / 1e6:6.2f} M events/s  {total / ROWS * 1e9:6.1f} ns/event")
        print(f"    import+build {road * 1e3:8.1f} ms")
        print(f"    valuation    {engine * 1e3:8.1f} ms  {ROWS / engine / 1e6:6.2f} M events/s  {engine / ROWS * 1e9:6.1f} ns/event")


if __name__ == "__main__":
    main()
