"""Sobol paths against pseudo-random ones: the error of a 16-fixing
geometric Asian call, whose closed form gives the true error.

    .venv/bin/python bench/bench_qmc.py [SEEDS]

Geometric average-price call, 16 equally spaced fixings over a year,
S = K = 100, r = 5%, q = 1%, sigma = 25%, 2**16 paths in all per price:
pseudo-random in 16 batches of 4096 (error from the paths), and Sobol in
Brownian-bridge order in 16 independently scrambled batches of 4096
(error from the batch means). Over SEEDS seeds (default 20) it prints,
per sampler, the root mean square of the true error (price − closed
form), the root mean square of the reported standard error, their ratio,
the time a price takes, and the core count and load of the machine.
"""

from __future__ import annotations

import math
import os
import sys
import time

from morvik import FlatMarket, monte_carlo
from morvik import products as P
from morvik.models import GBM, geometric_asian

FIXINGS = [k / 16 for k in range(1, 17)]
PATHS, BATCHES = 2**12, 16


def measure(seeds: int = 20) -> dict[str, dict[str, float]]:
    m = FlatMarket(paths=PATHS, dividend=0.01, vol=0.25)
    curves = m._curves()
    contract = P.asian_option(m.asset, [m.time(t) for t in FIXINGS], 100.0, average="geometric")
    known = geometric_asian(m.spot, 100.0, FIXINGS, 1.0, rate=m.rate, vol=m.vol, dividend=m.dividend)
    out: dict[str, dict[str, float]] = {}
    for sampler in ("pseudo", "sobol"):
        errors, estimates, seconds = [], [], 0.0
        for seed in range(seeds):
            sim = GBM(m.asset, curves[m.asset], m.vol, curves[m.base], paths=PATHS, seed=seed,
                      sampler=sampler)  # type: ignore[arg-type]
            start = time.perf_counter()
            result = monte_carlo(contract, m.dataset("mc"), sim, batches=BATCHES, progress=False)
            seconds += time.perf_counter() - start
            errors.append(result.price - known)
            estimates.append(result.std_error)
        out[sampler] = {"true_error": math.sqrt(sum(e * e for e in errors) / seeds),
                        "estimate": math.sqrt(sum(e * e for e in estimates) / seeds),
                        "seconds": seconds / seeds}
    return out


def main() -> None:
    seeds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    figures = measure(seeds)
    print(f"{BATCHES} batches x {PATHS} paths = {BATCHES * PATHS} paths a price, {seeds} seeds; "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    for name, f in figures.items():
        print(f"{name:7} rms error {f['true_error']:.2e}  rms estimate {f['estimate']:.2e}  "
              f"estimate/error {f['estimate'] / f['true_error']:.2f}  {f['seconds'] * 1e3:.0f} ms a price")
    p, s = figures["pseudo"], figures["sobol"]
    print(f"pseudo/sobol: true error {p['true_error'] / s['true_error']:.0f}x, estimate {p['estimate'] / s['estimate']:.0f}x")


if __name__ == "__main__":
    main()
