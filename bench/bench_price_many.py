"""`morvik.price_many` against a serial loop of `price`, on 1, 2 and 8 workers.

Three books, each priced by the loop and by `price_many` on threads and on
the process pool the package keeps between calls (started and warmed
first), the runs taken in turn so that a noisy stretch of the shared host
falls on all of them alike:

- 1,000 one-row zero-coupon bonds, fixed pricing (work per contract of a
  few microseconds: what a portfolio costs beyond its engine calls);
- 200 grid American puts (exercise on every step of the sized grid,
  about 5 ms each), whose grid forms the loop's first run builds and keeps
  on the contracts;
- 100 Monte Carlo Asians (52 fixings, 20,000 paths, the native GBM; their
  running sums are Python snappers), against a serial loop that prices one
  at a time with its paths on one core: `price_many` by default (the
  process pool), on threads, and in this thread with every core per
  contract;
- with Dask installed, the puts and 64 of the Asians on 8 workers: a
  `LocalCluster` as Dask starts it, one from
  `morvik.portfolio.local_cluster`, and the process pool, in turn.

Prints min/median/max wall times and each run's ratio to the loop
(median over median), the load average before and after and the core
count, then the figures as one line of JSON.

    .venv/bin/python bench/bench_price_many.py [--quick]
"""

from __future__ import annotations

import json
import os
import statistics
import sys
import time
from typing import Any, Callable

from morvik import FlatMarket, price, price_many
from morvik import products as P

QUICK = "--quick" in sys.argv
REPEAT = 3 if QUICK else 5
WORKERS = (1, 2, 8)


def timed(fns: dict[str, Callable[[], Any]], repeat: int = REPEAT) -> dict[str, list[float]]:
    """Wall times of each of `fns`, run in turn `repeat` times."""
    out: dict[str, list[float]] = {name: [] for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
            start = time.perf_counter()
            fn()
            out[name].append(time.perf_counter() - start)
    return out


def book_runs(contracts: list[Any], data: Any, method: str, backends: tuple[str, ...] = ("threads", "processes"),
              repeat: int = REPEAT) -> dict[str, list[float]]:
    loop_prices = [price(c, data, method) for c in contracts]  # also builds and keeps the grid forms
    fns: dict[str, Callable[[], Any]] = {"loop": lambda: [price(c, data, method) for c in contracts]}
    for backend in backends:
        for w in WORKERS:
            got = price_many(contracts, data, method, executor=backend, workers=w)  # starts the pool, warms it
            assert [o.price for o in got] == loop_prices, [o.error for o in got if not o.ok][:3]
            fns[f"{backend} {w}"] = lambda b=backend, w=w: price_many(contracts, data, method, executor=b, workers=w)
    return timed(fns, repeat)


class OneCore:
    """`market.seeded_simulator` with its paths on one thread: the serial
    loop's simulator (the numbers are the same on any thread count)."""

    releases_gil = True

    def __init__(self, market: FlatMarket) -> None:
        self.market = market

    def __call__(self, seed: Any) -> Any:
        sim = self.market.seeded_simulator(seed)
        sim.threads = 1  # type: ignore[attr-defined]
        return sim


def asian_book(market: FlatMarket, n: int) -> list[Any]:
    return [P.asian_option(market.asset, [market.time((j + 1) / 52) for j in range(52)], 90.0 + k * 0.2)
            for k in range(n)]


def mc_runs() -> dict[str, list[float]]:
    market = FlatMarket(paths=20_000)
    asians = asian_book(market, 25 if QUICK else 100)
    data = market.dataset("mc")
    serial = [o.price for o in price_many(asians, data, "mc", executor="serial", simulator=OneCore(market), seed=1)]
    fns: dict[str, Callable[[], Any]] = {
        "loop": lambda: price_many(asians, data, "mc", executor="serial", simulator=OneCore(market), seed=1),
        "serial, every core": lambda: price_many(asians, data, "mc", executor="serial",
                                                 simulator=market.seeded_simulator, seed=1),
    }
    for backend in ("default", "threads"):
        for w in WORKERS:
            def run(b: str = backend, w: int = w) -> Any:
                return price_many(asians, data, "mc", executor=None if b == "default" else b, workers=w,
                                  simulator=market.seeded_simulator, seed=1)
            assert [o.price for o in run()] == serial  # starts the pool, warms it; the same numbers
            fns[f"{backend} {w}"] = run
    return timed(fns, 3 if QUICK else REPEAT)


def dask_runs(puts: list[Any], put_data: Any) -> dict[str, dict[str, list[float]]] | None:
    try:
        import distributed
    except ImportError:
        return None
    from morvik.portfolio import local_cluster

    market = FlatMarket(paths=20_000)
    asians = asian_book(market, 16 if QUICK else 64)
    mc_data = market.dataset("mc")

    def runs(executor: Any) -> dict[str, Callable[[], Any]]:
        return {"puts": lambda: price_many(puts, put_data, "fd_bs", executor=executor, workers=8),
                "asians": lambda: price_many(asians, mc_data, "mc", executor=executor, workers=8,
                                             simulator=market.seeded_simulator, seed=1)}

    # Both clusters stay up and the three backends take turns, run by run,
    # as the books above do: one after the other, a busy stretch of the
    # shared host fell on one of them alone.
    with distributed.LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=8, threads_per_worker=1, processes=True, host="127.0.0.1",
            dashboard_address="127.0.0.1:0") as plain, distributed.Client(plain) as plain_client, \
            local_cluster(8) as ours, distributed.Client(ours) as our_client:  # type: ignore[no-untyped-call]
        executors = {"dask default": plain_client, "dask local_cluster": our_client, "process pool": "processes"}
        fns = {f"{what}|{name}": fn for name, executor in executors.items() for what, fn in runs(executor).items()}
        for fn in fns.values():
            fn()  # warm the workers
        times = timed(fns, 3 if QUICK else REPEAT)
    out: dict[str, dict[str, list[float]]] = {"puts": {}, "asians": {}}
    for key, xs in times.items():
        what, name = key.split("|")
        out[what][name] = xs
    return out


def spread(xs: list[float]) -> str:
    return f"{min(xs) * 1e3:8.1f} {statistics.median(xs) * 1e3:8.1f} {max(xs) * 1e3:8.1f}"


def show(title: str, runs: dict[str, list[float]], against: str) -> None:
    base = statistics.median(runs[against])
    print(f"{title}\n  {'run':28} {'min':>8} {'median':>8} {'max':>8} ms   {against} / run")
    for name, xs in runs.items():
        print(f"  {name:28} {spread(xs)}      {base / statistics.median(xs):5.2f}x")


def main() -> None:
    load_before = os.getloadavg()
    market = FlatMarket()
    fixed = market.dataset("fixed")
    bonds = [P.zero_coupon_bond(market.time(0.5 + (i % 100) * 0.1), notional=100.0, currency=market.base)
             for i in range(1000)]
    puts = [P.american_option(market.asset, market.time(0.0), market.time(1.0), 80.0 + k * 0.2, kind="put",
                              currency=market.base) for k in range(50 if QUICK else 200)]
    grid = market.dataset("fd_bs")

    result: dict[str, Any] = {"cores": os.cpu_count()}
    result["bonds"] = book_runs(bonds, fixed, "fixed", ("serial", "threads", "processes"))
    result["puts"] = book_runs(puts, grid, "fd_bs", repeat=3 if QUICK else REPEAT)
    result["asians"] = mc_runs()
    result["dask"] = dask_runs(puts, grid)
    result["load"] = [load_before[0], os.getloadavg()[0]]

    show(f"{len(bonds)} one-row bonds, fixed pricing", result["bonds"], "loop")
    show(f"{len(puts)} grid American puts", result["puts"], "loop")
    show(f"{25 if QUICK else 100} Monte Carlo Asians (52 fixings, 20,000 paths, "
         "native GBM; default = the process pool)", result["asians"], "loop")
    if result["dask"] is not None:
        show(f"8 workers, {len(puts)} grid puts: Dask LocalCluster (as Dask starts it; local_cluster), process pool",
             result["dask"]["puts"], "process pool")
        show("8 workers, 64 Monte Carlo Asians (52 fixings, 20,000 paths, native GBM): the same",
             result["dask"]["asians"], "process pool")
    print(f"load average {load_before[0]:.1f} (1 min) / {load_before[1]:.1f} (5 min) before, "
          f"{os.getloadavg()[0]:.1f} after; {os.cpu_count()} cores")
    print(json.dumps(result))


if __name__ == "__main__":
    main()
