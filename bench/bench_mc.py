"""mc_price of an average-price contract against a hand-written NumPy script.

Run by hand: `.venv/bin/python bench/bench_mc.py [paths]` (default 100,000).
The contract observes one asset at 252 daily fixings over a year and pays,
path by path, max(sum_i D_i S_i / 252 - D_T K, 0): the averaging leg is built
on its own track and a choice at the pricing time takes it or nothing. The
paths come from a vectorised geometric-Brownian-motion `py_state` (NumPy
Generator, fixed seed; `advance` answers the step's discount factor as one
number). The same simulator, with the same seed, drives a NumPy script that
prices the same payoff. Prints both totals, the time spent inside the
`py_state` methods, the engine's own share of the mc_price call, and the
ratio of the two totals. Times are CPU time of the calling thread (the
machine may be shared, and wall time then measures the neighbours); the
wall-clock totals are printed beside them.
"""

from __future__ import annotations

import math
import sys
import time

import numpy as np
import pyarrow as pa

import _morvik

YEAR_MS = 31_536_000_000
PRICING_TS = 1_700_000_000_000
FIXINGS = 252
STRIKE = 100.0
RATE, SIGMA, SPOT = 0.03, 0.25, 100.0


class GbmState:
    """Vectorised GBM of the asset "S"; keeps the time spent in its methods."""

    def __init__(self, paths: int, seed: int = 20240601):
        self.rng = np.random.default_rng(seed)
        self.s = np.full(paths, SPOT)
        self.z = np.empty(paths)
        self.y = 0.0
        self.seconds = 0.0

    def advance(self, y: float) -> float:
        start = time.thread_time()
        dt = y - self.y
        self.rng.standard_normal(out=self.z)
        self.z *= SIGMA * math.sqrt(dt)
        self.z += (RATE - 0.5 * SIGMA**2) * dt
        np.exp(self.z, out=self.z)
        self.s *= self.z
        self.y = y
        self.seconds += time.thread_time() - start
        return math.exp(-RATE * dt)

    def get_value(self, name: str):
        start = time.thread_time()
        value = self.s if name == "S" else None
        self.seconds += time.thread_time() - start
        return value

    def set_stat(self, key, value) -> None:
        pass


def fixing_times() -> np.ndarray:
    return PRICING_TS + np.round(np.arange(1, FIXINGS + 1) * (YEAR_MS / FIXINGS)).astype(np.int64)


def contract() -> pa.RecordBatch:
    times = fixing_times()
    rows = 1 + FIXINGS + 1
    track_keys = np.ones(rows, dtype=np.int64)
    track_keys[0] = 0
    op_keys = np.zeros(rows, dtype=np.int64)
    op_keys[0] = 1
    unit_keys = np.full(rows, 1, dtype=np.int64)
    unit_keys[0], unit_keys[-1] = 0, 2
    quantity = np.full(rows, 1.0 / FIXINGS)
    quantity[0], quantity[-1] = 1.0, -STRIKE
    return pa.RecordBatch.from_pydict(
        {
            "time": pa.array(np.concatenate([[PRICING_TS], times, [times[-1]]]), pa.timestamp("ms")),
            "track": pa.DictionaryArray.from_arrays(pa.array(track_keys), pa.array(["option", "average"])),
            "op": pa.DictionaryArray.from_arrays(pa.array(op_keys), pa.array(["+", ">"])),
            "quantity": pa.array(quantity),
            "unit": pa.DictionaryArray.from_arrays(pa.array(unit_keys), pa.array(["average", "S", "USD"])),
        }
    )


def dataset(paths: int) -> dict:
    return {
        "BASE": "USD",
        "PRICING_TS": PRICING_TS,
        "ASSETS": {"USD": ("ZERO_RATES", np.array([[1.0, RATE], [2.0, RATE]]))},
        "MC": {"PATHS": paths, "SEED": 1, "FLAGS": 0},
    }


def numpy_script(state: GbmState) -> float:
    """The same payoff by hand, over the same simulator."""
    years = (fixing_times() - PRICING_TS) / YEAR_MS
    discount = 1.0
    average = np.zeros(state.s.size)
    for y in years:
        discount *= state.advance(float(y))
        average += (discount / FIXINGS) * state.get_value("S")
    return float(np.maximum(average - discount * STRIKE, 0.0).mean())


def main() -> None:
    paths = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    events, ds = contract(), dataset(paths)
    print(f"average-price contract, {FIXINGS} fixings, {paths:,} paths")
    best = {}

    def run(label, fn):
        state = GbmState(paths)
        wall, cpu = time.perf_counter(), time.thread_time()
        value = fn(state)
        cpu, wall = time.thread_time() - cpu, time.perf_counter() - wall
        if label not in best or cpu < best[label][0]:
            best[label] = (cpu, wall, state.seconds, value)

    for _ in range(3):
        run("mc", lambda state: _morvik.mc_price(events, state, ds, {}))
        run("np", numpy_script)
    mc_total, mc_wall, mc_py, mc_price = best["mc"]
    np_total, np_wall, np_py, np_price = best["np"]
    engine = mc_total - mc_py
    print(f"  mc_price      {mc_total * 1e3:8.1f} ms  (wall {mc_wall * 1e3:.1f} ms)  price {mc_price:.10f}")
    print(f"    in py_state {mc_py * 1e3:8.1f} ms")
    print(f"    engine      {engine * 1e3:8.1f} ms  ({engine / mc_total:.1%} of the call)")
    print(f"  NumPy script  {np_total * 1e3:8.1f} ms  (wall {np_wall * 1e3:.1f} ms)  price {np_price:.10f}  (simulator {np_py * 1e3:.1f} ms)")
    print(f"  mc_price / NumPy script: {mc_total / np_total:.2f}x; prices differ by {abs(mc_price - np_price):.2e}")


if __name__ == "__main__":
    main()
