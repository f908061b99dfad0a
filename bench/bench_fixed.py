"""fixed_price throughput on a long schedule of cashflows.

Run by hand: `.venv/bin/python bench/bench_fixed.py [rounds]`. Prices
1,000,000 `Plus` events on one track, paid in the base asset (discount curve
only) and in a forward asset (one more curve look-up per event), and prints
events per second for the whole call and for the valuation alone (the whole
call minus the events import and Timetable build, timed with a dataset that
fails straight away). Times are CPU time of the calling thread, so that
neighbours on a shared machine count less.

Then the same cashflows side by side with two references, in interleaved
rounds: a vectorised NumPy present value (np.interp on the curves'
log-values, exp, a dot product) and a bare C++ loop (fixed_kernel.cpp: year
fraction, log-linear look-up, exp, multiply-add; no checks), built with the
system compiler and called through ctypes. Prints the median of each and the
spread of the per-round ratios.
"""

from __future__ import annotations

import ctypes
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa

import _morvik
from timing import best_of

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


def road_only(events: pa.RecordBatch) -> None:
    try:
        _morvik.fixed_price(events, None, {}, {})
    except RuntimeError:
        pass


HERE = pathlib.Path(__file__).resolve().parent


def log_knots(ds: dict, name: str) -> tuple[np.ndarray, np.ndarray]:
    """The curve's knot times and log-values (zero rates: t x r; forwards: log)."""
    kind, table = ds["ASSETS"][name]
    t, v = np.ascontiguousarray(table[:, 0]), table[:, 1]
    return t, np.ascontiguousarray(t * v if kind == "ZERO_RATES" else np.log(v))


def numpy_pv(events: pa.RecordBatch, ds: dict) -> float:
    """The present value by NumPy: the curves' log-values with the origin
    segment, interpolated by np.interp, exp, and one dot product."""

    def log_value(name: str, years: np.ndarray) -> np.ndarray:
        t, lv = log_knots(ds, name)
        return np.interp(years, np.concatenate([[0.0], t]), np.concatenate([[0.0], lv]))

    times = events.column("time").cast("int64").to_numpy()
    years = (times - ds["PRICING_TS"]) / 3.1536e10
    quantity = events.column("quantity").to_numpy()
    unit = events.column("unit").dictionary[0].as_py()
    value = np.exp(-log_value(ds["BASE"], years))
    if unit != ds["BASE"]:
        value *= np.exp(log_value(unit, years))
    return float(np.dot(quantity, value))


def bare_kernel(workdir: str):
    """fixed_kernel.cpp as a shared library; returns pv(events, ds)."""
    lib_path = pathlib.Path(workdir) / "fixed_kernel.so"
    subprocess.check_call(["g++", "-std=c++23", "-O2", "-shared", "-fPIC", "-o", str(lib_path),
                           str(HERE / "fixed_kernel.cpp")])
    lib = ctypes.CDLL(str(lib_path))
    lib.bare_pv.restype = ctypes.c_double
    ptr, size = ctypes.c_void_p, ctypes.c_size_t
    lib.bare_pv.argtypes = [ptr, ptr, size, ctypes.c_int64, ptr, ptr, size, ptr, ptr, size]

    def pv(events: pa.RecordBatch, ds: dict) -> float:
        # The columns are read in place, as the engine reads them.
        times = events.column("time").cast("int64").to_numpy()
        quantity = events.column("quantity").to_numpy()
        unit = events.column("unit").dictionary[0].as_py()
        dt, dl = log_knots(ds, ds["BASE"])
        ft, fl = log_knots(ds, unit) if unit != ds["BASE"] else (dt[:0], dl[:0])
        return lib.bare_pv(times.ctypes.data, quantity.ctypes.data, times.size, ds["PRICING_TS"],
                           dt.ctypes.data, dl.ctypes.data, dt.size, ft.ctypes.data, fl.ctypes.data, ft.size)

    return pv


def cpu_time(fn) -> float:
    start = time.thread_time()
    fn()
    return time.thread_time() - start


def side_by_side(unit: str, kernel, rounds: int = 7) -> dict:
    """Interleaved rounds of fixed_price, the NumPy PV and the bare loop on
    the same cashflows: medians, per-round ratios, and the three prices."""
    ds = dataset()
    events = schedule(unit)
    runs = {
        "ours": lambda: _morvik.fixed_price(events, None, ds, {}),
        "numpy": lambda: numpy_pv(events, ds),
        "bare": lambda: kernel(events, ds),
    }
    prices = {k: fn() for k, fn in runs.items()}
    times: dict[str, list[float]] = {k: [] for k in runs}
    for _ in range(rounds):
        for k, fn in runs.items():
            times[k].append(cpu_time(fn))
    out = {"prices": prices, "median": {k: statistics.median(v) for k, v in times.items()}}
    for ref in ("numpy", "bare"):
        ratios = [a / b for a, b in zip(times["ours"], times[ref])]
        out[f"vs_{ref}"] = (statistics.median(ratios), min(ratios), max(ratios))
    return out


def main() -> None:
    ds = dataset()
    print(f"fixed_price, {ROWS:,} Plus events on one track, 60-knot curves")
    for unit, label in (("USD", "base asset (discount look-up)"), ("EUR", "forward asset (discount + forward look-ups)")):
        events = schedule(unit)
        price = _morvik.fixed_price(events, None, ds, {})
        total = best_of(lambda: _morvik.fixed_price(events, None, ds, {}), clock=time.thread_time)
        road = best_of(lambda: road_only(events), clock=time.thread_time)
        engine = total - road
        print(f"  {label}: price {price:.6f}")
        print(f"    whole call   {total * 1e3:8.1f} ms  {ROWS / total / 1e6:6.2f} M events/s  {total / ROWS * 1e9:6.1f} ns/event")
        print(f"    import+build {road * 1e3:8.1f} ms")
        print(f"    valuation    {engine * 1e3:8.1f} ms  {ROWS / engine / 1e6:6.2f} M events/s  {engine / ROWS * 1e9:6.1f} ns/event")
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    print(f"side by side, {rounds} interleaved rounds (median; per-round ratio median [min-max])")
    with tempfile.TemporaryDirectory() as tmp:
        kernel = bare_kernel(tmp)
        for unit in ("USD", "EUR"):
            r = side_by_side(unit, kernel, rounds)
            m, p = r["median"], r["prices"]
            print(f"  {unit}: fixed_price {m['ours'] * 1e3:.2f} ms, NumPy {m['numpy'] * 1e3:.2f} ms, "
                  f"bare loop {m['bare'] * 1e3:.2f} ms")
            for ref in ("numpy", "bare"):
                med, lo, hi = r[f"vs_{ref}"]
                print(f"    fixed_price / {ref}: {med:.2f}x [{lo:.2f}-{hi:.2f}]")
            print(f"    prices: {p['ours']!r} (ours), {p['numpy']!r} (NumPy), {p['bare']!r} (bare)")


if __name__ == "__main__":
    main()
