"""Throughput of `morvik.price_many` on small fixed-price contracts.

Prices N one-row bonds (default 10,000) sequentially (one call after the
other, in this process), on 2 threads, with the process pool that
`price_many` keeps between calls (started by a small call first), and on a
2-worker Dask `LocalCluster`, and prints contracts per second for each.

    .venv/bin/python bench/bench_price_many.py [N]
"""

from __future__ import annotations

import sys
import time

from morvik import FlatMarket, price, price_many
from morvik import products as P


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    market = FlatMarket()
    data = market.dataset("fixed")
    contracts = [P.zero_coupon_bond(market.time(0.5 + (i % 100) * 0.1), notional=100.0, currency=market.base) for i in range(n)]
    batches = [c.to_batch() for c in contracts]  # build once: all runs price the same objects

    started = time.perf_counter()
    loop = [price(b, data) for b in batches]
    rows = [("sequential loop of fixed_price", time.perf_counter() - started)]

    started = time.perf_counter()
    serial = price_many(batches, data, "fixed", executor="serial")
    rows.append(("price_many, serial", time.perf_counter() - started))

    started = time.perf_counter()
    threaded = price_many(batches, data, "fixed", executor="threads", workers=2)
    rows.append(("price_many, threads (2)", time.perf_counter() - started))

    price_many(batches[:2], data, "fixed", executor="processes", workers=2)  # start the pool
    started = time.perf_counter()
    pooled = price_many(batches, data, "fixed", executor="processes", workers=2)
    rows.append(("price_many, process pool (2)", time.perf_counter() - started))

    import distributed

    with distributed.LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address="127.0.0.1:0"
    ) as cluster:
        with distributed.Client(cluster) as client:  # type: ignore[no-untyped-call]
            started = time.perf_counter()
            dask = price_many(batches, data, "fixed", executor=client)
            rows.append(("price_many, Dask LocalCluster (2)", time.perf_counter() - started))

    for result in (serial, threaded, pooled, dask):
        assert [o.price for o in result] == loop
    for name, seconds in rows:
        print(f"{name:36} {n / seconds:12,.0f} contracts/s  ({seconds:.3f} s)")


if __name__ == "__main__":
    main()
