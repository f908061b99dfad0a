"""The engine's own cost in a Monte Carlo run: time, peak memory and page faults.

Run by hand: `taskset -c N .venv/bin/python bench/bench_engine_cost.py [paths] [rounds] [--ref DIR]`
(default 100,000 paths, 5 rounds). Three contracts:

- "asian52": `products.asian_option` with 52 weekly fixings (a snapper per
  fixing, a payoff phrase);
- "american50": the American put of bench_lsm (spot 36, vol 0.2, one year,
  50 dates), regression choices with the package's FIT_PATHS;
- "bermudan_hw": the Hull-White Bermudan payer swaption of bench_lsm,
  regression on the factor.

The simulator is taken out of the measurement: each case's simulator runs
once, its answers are recorded, and the timed calls read them back from a
replaying `py_state` that draws nothing (every answer an array made before
the call). What is left of the call is the engine and the contract's own
Python callables; the callables are timed on their own, so the engine's
own cost is the call minus the callables. Times are CPU time of the calling
thread after one untimed call, min / median / max over the rounds. Memory and page faults are
measured in fresh processes (`--child`), one pricing each (its allocator
has not yet held a pricing's buffers): the growth of the peak resident set
over the resident set before the call (VmHWM, reset just before it), the
call's minor page faults (getrusage), and the time of that first call.
"""

from __future__ import annotations

import json
import os
import pickle
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any

# `--ref DIR` prices with the package and extension of DIR (a folder holding
# `morvik/` and `_morvik*.so`, another commit's build) instead of the
# installed ones: the recording is still made by the installed package, so
# both engines replay the same answers.
REF = sys.argv[sys.argv.index("--ref"):sys.argv.index("--ref") + 2] if "--ref" in sys.argv else []
if REF and sys.argv[1:2] != ["--record"]:
    sys.meta_path[:] = [f for f in sys.meta_path if "editable" not in type(f).__module__.lower()]
    sys.path.insert(0, REF[1])
if REF:
    del sys.argv[sys.argv.index("--ref"):sys.argv.index("--ref") + 2]

import numpy as np

import _morvik
import morvik
import morvik.pricing.mc
from morvik import Curve, HullWhite, products
from morvik.models import FlatMarket
from morvik.pricing.inputs import resolve

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import bench_lsm  # noqa: E402

CASES = ("asian52", "american50", "bermudan_hw")


class Recorder:
    """Proxies a simulator and keeps a copy of every answer."""

    def __init__(self, sim: Any) -> None:
        self.sim = sim
        self.steps: list[tuple[float, Any]] = []
        self.values: dict[tuple[int, str], Any] = {}

    def advance(self, y: float) -> Any:
        out = self.sim.advance(y)
        self.steps.append((y, np.array(out, dtype=np.float64) if isinstance(out, np.ndarray) else out))
        return out

    def get_value(self, name: str) -> Any:
        out = self.sim.get_value(name)
        self.values[(len(self.steps), name)] = np.array(out, dtype=np.float64) if isinstance(out, np.ndarray) else out
        return out

    def set_stat(self, key: str, value: Any) -> None:
        pass


class Replay:
    """Answers a recorded run's calls again, from arrays made beforehand."""

    def __init__(self, steps: list[tuple[float, Any]], values: dict[tuple[int, str], Any]) -> None:
        self.steps, self.values = steps, values
        self.step = 0

    def advance(self, y: float) -> Any:
        t, out = self.steps[self.step]
        assert t == y
        self.step += 1
        return out

    def get_value(self, name: str) -> Any:
        return self.values[(self.step, name)]

    def set_stat(self, key: str, value: Any) -> None:
        pass


class TimedCallable:
    """A contract's callable, keeping the CPU time spent in it."""

    seconds = 0.0

    def __init__(self, fn: Any) -> None:
        self.fn = fn

    def __call__(self, inputs: Any) -> Any:
        start = time.thread_time()
        try:
            return self.fn(inputs)
        finally:
            TimedCallable.seconds += time.thread_time() - start


def case(name: str, paths: int) -> tuple[Any, dict[str, Any], Any, Any]:
    """(events, expressions, dataset, simulator) of a case."""
    if name == "asian52":
        market = FlatMarket(spot=100.0, rate=0.03, vol=0.25, paths=paths, seed=11, antithetic=False)
        dates = [market.time((k + 1) / 52) for k in range(52)]
        contract = products.asian_option(market.asset, dates, 100.0)
        events, exprs = resolve(contract)
        return events, exprs, market.dataset("mc"), market.simulator()
    if name == "american50":
        market = bench_lsm.put_market(36.0, 0.2, 1.0, paths)
        events, exprs = resolve(bench_lsm.ls_put(market, 1.0))
        data = market.dataset("mc")
        reg = {"DEGREE": 3, "FIT_PATHS": morvik.pricing.mc.DEFAULT_FIT_PATHS}
        return events, exprs, dict(data, MC=dict(data["MC"], REGRESSION=reg)), market.simulator()
    market = bench_lsm.hw_market(paths)
    events, exprs = resolve(bench_lsm.payer_swaption(market))
    sim = HullWhite(Curve.from_flat_rate(bench_lsm.HW_RATE), bench_lsm.KAPPA, bench_lsm.SIGMA, paths=paths, seed=6,
                    factor_name="x")
    data = market.dataset("mc")
    hw_reg: dict[str, Any] = {"DEGREE": 3, "FIT_PATHS": morvik.pricing.mc.DEFAULT_FIT_PATHS, "REGRESSORS": ["x"]}
    return events, exprs, dict(data, MC=dict(data["MC"], REGRESSION=hw_reg)), sim


def record(name: str, paths: int, recording: str) -> None:
    """Runs the case's simulator once, in this process, and keeps its answers
    in the file. A process of its own: a native simulator's thread pool would
    share the measuring process's core."""
    events, exprs, data, sim = case(name, paths)
    rec = Recorder(sim)
    _morvik.mc_price(events, rec, data, exprs)
    with open(recording, "wb") as f:
        pickle.dump((rec.steps, rec.values), f, protocol=5)


def recorded(recording: str) -> tuple[list[tuple[float, Any]], dict[tuple[int, str], Any]]:
    with open(recording, "rb") as f:
        steps, values = pickle.load(f)
    # Arrays of their own (unpickled ones may be read-only views of the
    # file's bytes), as a simulator would hand them over.
    def own(v: Any) -> Any:
        return v.copy() if isinstance(v, np.ndarray) else v

    return [(y, own(d)) for y, d in steps], {k: own(v) for k, v in values.items()}


def status_kb(key: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def child(name: str, paths: int, recording: str) -> dict[str, float]:
    """One pricing in this fresh process, from the answers recorded in the
    file: memory growth and page faults. The recording run happened in
    another process, so the allocator holds no memory freed by an earlier
    pricing."""
    events, exprs, data, _ = case(name, paths)
    replay = Replay(*recorded(recording))
    # The peak so far is forgotten (writing 5 to clear_refs resets VmHWM),
    # so that the peak read afterwards is the call's.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    rss_before = status_kb("VmRSS")
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.thread_time()
    _morvik.mc_price(events, replay, data, exprs)
    seconds = time.thread_time() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    return {"cold_ms": 1e3 * seconds, "peak_growth_mb": (status_kb("VmHWM") - rss_before) / 1e3,
            "minflt": after.ru_minflt - before.ru_minflt}


def spread(xs: list[float]) -> str:
    return f"{min(xs):.1f} / {statistics.median(xs):.1f} / {max(xs):.1f}"


def measure(name: str, paths: int, rounds: int) -> dict[str, Any]:
    with tempfile.NamedTemporaryFile(suffix=".pickle") as f:
        subprocess.run([sys.executable, __file__, "--record", name, str(paths), f.name], check=True)
        steps, values = recorded(f.name)
        events, exprs, data, _ = case(name, paths)
        exprs = {k: dict(v, fn=TimedCallable(v["fn"])) for k, v in exprs.items()}
        calls, callables, own = [], [], []
        _morvik.mc_price(events, Replay(steps, values), data, exprs)  # the allocator in its steady state
        for _ in range(rounds):
            replay = Replay(steps, values)
            TimedCallable.seconds = 0.0
            start = time.thread_time()
            _morvik.mc_price(events, replay, data, exprs)
            total = time.thread_time() - start
            calls.append(1e3 * total)
            callables.append(1e3 * TimedCallable.seconds)
            own.append(1e3 * (total - TimedCallable.seconds))
        mem = [json.loads(subprocess.run([sys.executable, __file__, "--child", name, str(paths), f.name, *REF],
                                         check=True, capture_output=True, text=True).stdout) for _ in range(rounds)]
    return {"call": calls, "callables": callables, "own": own, "cold": [m["cold_ms"] for m in mem],
            "peak": [m["peak_growth_mb"] for m in mem], "minflt": [m["minflt"] for m in mem]}


def main() -> None:
    if sys.argv[1:2] == ["--record"]:
        record(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    if sys.argv[1:2] == ["--child"]:
        print(json.dumps(child(sys.argv[2], int(sys.argv[3]), sys.argv[4])))
        return
    paths = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"{_morvik.__file__}\n{paths:,} paths, {rounds} rounds (min / median / max); cores {os.cpu_count()}, "
          f"affinity {sorted(os.sched_getaffinity(0))}, load {' '.join(load)}")
    print(f"{'case':12} {'call ms':>20} {'callables ms':>20} {'engine own ms':>20} {'peak growth MB':>20} "
          f"{'minor faults':>26} {'first call ms':>20}")
    for name in CASES:
        r = measure(name, paths, rounds)
        print(f"{name:12} {spread(r['call']):>20} {spread(r['callables']):>20} {spread(r['own']):>20} "
              f"{spread(r['peak']):>20} {spread(r['minflt']):>26} {spread(r['cold']):>20}")


if __name__ == "__main__":
    main()
