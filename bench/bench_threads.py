"""Parallel pricing on threads: the engines release the interpreter lock.

Two measures, each the best of five repeats (run in turn) with the spread over them:

- the grid: the same Black-Scholes grid run (a one-year European call,
  401 nodes, 3,650 steps) 8 times one after the other, against 4 times on
  each of two threads;
- `price_many` of 40 grid American puts (50 exercise dates, 401 nodes,
  daily steps), serial against the thread backend with 2 workers (and the
  process pool kept between calls, warmed up first, for reference).

Throughput ratios are bounded by the cores actually free: the load average
is printed with the figures.

    .venv/bin/python bench/bench_threads.py [--quick]
"""

from __future__ import annotations

import json
import os
import sys
import threading
import time
from typing import Any, Callable

import _morvik
from morvik import FlatMarket, price_many
from morvik import products as P
from morvik.pricing import sized_dataset

QUICK = "--quick" in sys.argv
REPEAT = 2 if QUICK else 5


def timed(*fns: Callable[[], Any], repeat: int = REPEAT) -> list[list[float]]:
    """The wall times of each of `fns`, run in turn `repeat` times: a noisy
    stretch of a shared host falls on all of them alike."""
    out: list[list[float]] = [[] for _ in fns]
    for _ in range(repeat):
        for times, fn in zip(out, fns):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    return out


def grid_runs() -> dict[str, Any]:
    market = FlatMarket(n_x=200, timestep=1 / 3650)
    call = P.european_option(market.asset, market.time(1.0), 105.0, kind="call", currency=market.base)
    events, exprs = call.to_batch(), call.expressions
    # The package sizes the grid from the contract; the raw call needs the completed block.
    ds = sized_dataset(events, market.dataset("fd_bs"), "fd_bs")[0]
    runs = 4 if QUICK else 8

    def one() -> None:
        _morvik.fd_blackscholes_price(events, None, ds, exprs)

    def serial() -> None:
        for _ in range(runs):
            one()

    def two_threads() -> None:
        threads = [threading.Thread(target=lambda: [one() for _ in range(runs // 2)]) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    one()
    s, t = timed(serial, two_threads)
    return {"serial": s, "threads": t, "speedup": min(s) / min(t), "runs": runs}


def portfolio() -> dict[str, Any]:
    market = FlatMarket(n_x=200, timestep=1 / 365)
    puts = [P.american_option(market.asset, market.time(0.0), market.time(1.0), 80.0 + k, kind="put",
                              currency=market.base)
            for k in range(40)]
    ds = market.dataset("fd_bs")
    price_many(puts[:4], ds, "fd_bs", executor="processes", workers=2)  # start the pool kept between calls
    price_many(puts, ds, "fd_bs", executor="serial")  # the grid form of each put, built once
    s, t, p = timed(lambda: price_many(puts, ds, "fd_bs", executor="serial"),
                    lambda: price_many(puts, ds, "fd_bs", executor="threads", workers=2),
                    lambda: price_many(puts, ds, "fd_bs", executor="processes", workers=2))
    return {"serial": s, "threads": t, "processes": p, "speedup": min(s) / min(t), "speedup_processes": min(s) / min(p)}


def spread(xs: list[float]) -> str:
    return f"{min(xs) * 1e3:.0f}-{max(xs) * 1e3:.0f} ms"


def main() -> None:
    load_before = os.getloadavg()[0]
    g = grid_runs()
    m = portfolio()
    result = {"grid": g, "price_many": m, "load": [load_before, os.getloadavg()[0]], "cores": os.cpu_count()}
    print(f"grid, {g['runs']} runs: serial {spread(g['serial'])}, two threads {spread(g['threads'])}: "
          f"{g['speedup']:.2f}x")
    print(f"price_many, 40 American puts: serial {spread(m['serial'])}, threads {spread(m['threads'])}: "
          f"{m['speedup']:.2f}x; process pool {spread(m['processes'])}: {m['speedup_processes']:.2f}x")
    print(f"load average {load_before:.1f} before, {os.getloadavg()[0]:.1f} after, {os.cpu_count()} cores")
    print(json.dumps(result))


if __name__ == "__main__":
    main()
