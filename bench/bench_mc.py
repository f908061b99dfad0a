"""mc_price against hand-written NumPy pricers of the same paths.

Run by hand: `.venv/bin/python bench/bench_mc.py [paths] [rounds]` (default
100,000 paths, 5 rounds). Three contracts over one asset, each priced by
mc_price and by a NumPy script driving the same simulator with the same seed:

- "asian52" and "average252": an average-price option: the averaging leg
  (52 weekly or 252 daily fixings over a year) on its own track, then a
  choice at the pricing time takes it or nothing, path by path:
  max(sum_i D_i S_i / n - D_T K, 0);
- "european252": a European call after 252 daily rows that pay nothing (so
  that the simulator steps daily, as a path-dependent payoff would need).

The paths come from a vectorised geometric-Brownian-motion `py_state` (NumPy
Generator, fixed seed; `advance` answers the step's discount factor as one
number). Times are CPU time of the calling thread (the machine may be
shared); the two pricers and the simulation alone (the same steps and
values called from a Python loop) run in interleaved rounds, and the script
prints the median of each, the spread of the per-round ratios, and the
engine's own share of the mc_price call: (call - simulation alone) / call. Peak memory is measured in fresh processes (`--child`), one
pricing each: the peak resident set of the process (VmHWM), its growth over
the resident set before the call, and the minor page faults of the call.
"""

from __future__ import annotations

import json
import math
import resource
import statistics
import subprocess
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
CASES = {"asian52": 52, "average252": 252, "european252": 252}


class PlainGbm:
    """Vectorised GBM of the asset "S"."""

    def __init__(self, paths: int, seed: int = 20240601):
        self.rng = np.random.default_rng(seed)
        self.s = np.full(paths, SPOT)
        self.z = np.empty(paths)
        self.y = 0.0

    def advance(self, y: float) -> float:
        dt = y - self.y
        self.rng.standard_normal(out=self.z)
        self.z *= SIGMA * math.sqrt(dt)
        self.z += (RATE - 0.5 * SIGMA**2) * dt
        np.exp(self.z, out=self.z)
        self.s *= self.z
        self.y = y
        return math.exp(-RATE * dt)

    def get_value(self, name: str):
        return self.s if name == "S" else None

    def set_stat(self, key, value) -> None:
        pass


class GbmState(PlainGbm):
    """The same, keeping the time spent in its methods (clock reads of
    thread CPU time are system calls: the untimed one measures the engine)."""

    def __init__(self, paths: int, seed: int = 20240601):
        super().__init__(paths, seed)
        self.seconds = 0.0

    def advance(self, y: float) -> float:
        start = time.thread_time()
        discount = super().advance(y)
        self.seconds += time.thread_time() - start
        return discount

    def get_value(self, name: str):
        start = time.thread_time()
        value = super().get_value(name)
        self.seconds += time.thread_time() - start
        return value


def fixing_times(fixings: int = FIXINGS) -> np.ndarray:
    return PRICING_TS + np.round(np.arange(1, fixings + 1) * (YEAR_MS / fixings)).astype(np.int64)


def contract(fixings: int = FIXINGS) -> pa.RecordBatch:
    """The average-price option: choice row, the fixings, the strike."""
    times = fixing_times(fixings)
    rows = 1 + fixings + 1
    track_keys = np.ones(rows, dtype=np.int64)
    track_keys[0] = 0
    op_keys = np.zeros(rows, dtype=np.int64)
    op_keys[0] = 1
    unit_keys = np.full(rows, 1, dtype=np.int64)
    unit_keys[0], unit_keys[-1] = 0, 2
    quantity = np.full(rows, 1.0 / fixings)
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


def european_contract(steps: int = FIXINGS) -> pa.RecordBatch:
    """Rows paying 0 USD at each step, then at the last: the holder's choice
    of the exercise leg (S - K) or nothing."""
    times = fixing_times(steps)
    t_end = times[-1]
    n = steps + 3
    track = np.zeros(n, dtype=np.int64)
    track[-2:] = 1
    op = np.zeros(n, dtype=np.int64)
    op[steps] = 1
    unit = np.zeros(n, dtype=np.int64)  # USD
    unit[steps], unit[steps + 1] = 2, 1
    quantity = np.zeros(n)
    quantity[steps:] = [1.0, 1.0, -STRIKE]
    return pa.RecordBatch.from_pydict(
        {
            "time": pa.array(np.concatenate([times, [t_end] * 3]), pa.timestamp("ms")),
            "track": pa.DictionaryArray.from_arrays(pa.array(track), pa.array(["price", "exercise"])),
            "op": pa.DictionaryArray.from_arrays(pa.array(op), pa.array(["+", ">"])),
            "quantity": pa.array(quantity),
            "unit": pa.DictionaryArray.from_arrays(pa.array(unit), pa.array(["USD", "S", "exercise"])),
        }
    )


def dataset(paths: int) -> dict:
    return {
        "BASE": "USD",
        "PRICING_TS": PRICING_TS,
        "ASSETS": {"USD": ("ZERO_RATES", np.array([[1.0, RATE], [2.0, RATE]]))},
        "MC": {"PATHS": paths, "SEED": 1, "FLAGS": 0},
    }


def numpy_script(state: GbmState, fixings: int = FIXINGS) -> float:
    """The average-price option by hand, over the same simulator."""
    years = (fixing_times(fixings) - PRICING_TS) / YEAR_MS
    discount = 1.0
    average = np.zeros(state.s.size)
    for y in years:
        discount *= state.advance(float(y))
        average += (discount / fixings) * state.get_value("S")
    return float(np.maximum(average - discount * STRIKE, 0.0).mean())


def numpy_european(state: GbmState, steps: int = FIXINGS) -> float:
    """The European call by hand: every step, then the payoff at the last."""
    discount = 1.0
    for y in (fixing_times(steps) - PRICING_TS) / YEAR_MS:
        discount *= state.advance(float(y))
    return float(np.maximum(discount * (state.get_value("S") - STRIKE), 0.0).mean())


def pricers(case: str, paths: int):
    """(mc_price call, NumPy script), each taking a fresh GbmState."""
    ds = dataset(paths)
    if case == "european252":
        events = european_contract(CASES[case])
        return (lambda st: _morvik.mc_price(events, st, ds, {})), (lambda st: numpy_european(st, CASES[case]))
    events = contract(CASES[case])
    return (lambda st: _morvik.mc_price(events, st, ds, {})), (lambda st: numpy_script(st, CASES[case]))


def simulation_only(state: GbmState, case: str) -> None:
    """Only the simulator's work for the case: every step and every value
    the engine asks for, called from a Python loop."""
    n = CASES[case]
    for y in (fixing_times(n) - PRICING_TS) / YEAR_MS:
        state.advance(float(y))
        if case != "european252":
            state.get_value("S")
    state.get_value("S")


def side_by_side(case: str, paths: int, rounds: int = 5) -> dict:
    """Interleaved rounds of mc_price, the NumPy pricer and the simulation
    alone: medians, the spread of the per-round ratio, and the engine's own
    share of the call, (mc_price - simulation alone) / mc_price."""
    ours, numpy = pricers(case, paths)
    runs = {"mc": ours, "np": numpy, "sim": lambda st: simulation_only(st, case)}
    times: dict[str, list[float]] = {k: [] for k in runs}
    prices = {}
    for _ in range(rounds):
        for label, fn in runs.items():
            state = PlainGbm(paths)
            start = time.thread_time()
            prices[label] = fn(state)
            times[label].append(time.thread_time() - start)
    ratios = [a / b for a, b in zip(times["mc"], times["np"])]
    shares = [(a - b) / a for a, b in zip(times["mc"], times["sim"])]
    return {
        "mc": statistics.median(times["mc"]),
        "np": statistics.median(times["np"]),
        "ratio": (statistics.median(ratios), min(ratios), max(ratios)),
        "share": (statistics.median(shares), min(shares), max(shares)),
        "prices": prices,
    }


def status_kb(field: str) -> int:
    """A memory figure of /proc/self/status in kB. VmHWM, the peak, starts
    afresh in a new program (ru_maxrss would carry the parent's over)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def child(which: str, case: str, paths: int) -> None:
    """One pricing in this fresh process; prints peak growth and faults as JSON."""
    ours, numpy = pricers(case, paths)
    fn = ours if which == "mc" else numpy
    state = PlainGbm(paths)
    before_rss = status_kb("VmRSS")
    before = resource.getrusage(resource.RUSAGE_SELF)
    fn(state)
    after = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"peak_mb": status_kb("VmHWM") / 1024, "peak_growth_mb": (status_kb("VmHWM") - before_rss) / 1024,
                      "minor_faults": after.ru_minflt - before.ru_minflt}))


def peak_memory(case: str, paths: int, which: str) -> dict:
    out = subprocess.run([sys.executable, __file__, "--child", which, case, str(paths)], capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    paths = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print(f"{paths:,} paths, {rounds} interleaved rounds: median [min-max] of the per-round figures")
    for case in CASES:
        r = side_by_side(case, paths, rounds)
        mem = {w: peak_memory(case, paths, w) for w in ("mc", "np")}
        (ratio, lo, hi), (share, s_lo, s_hi) = r["ratio"], r["share"]
        print(f"  {case}: mc_price {r['mc'] * 1e3:.1f} ms, NumPy {r['np'] * 1e3:.1f} ms; "
              f"ratio {ratio:.3f} [{lo:.3f}-{hi:.3f}]; engine share {share:.1%} [{s_lo:.1%}-{s_hi:.1%}]")
        print(f"    peak {mem['mc']['peak_mb']:.1f} MB vs {mem['np']['peak_mb']:.1f} MB "
              f"({mem['mc']['peak_mb'] / mem['np']['peak_mb']:.2f}x), "
              f"growth during the call {mem['mc']['peak_growth_mb']:.1f} MB vs {mem['np']['peak_growth_mb']:.1f} MB, "
              f"minor faults {mem['mc']['minor_faults']:,} vs {mem['np']['minor_faults']:,}; "
              f"prices {r['prices']['mc']:.10f} vs {r['prices']['np']:.10f}")


if __name__ == "__main__":
    main()
