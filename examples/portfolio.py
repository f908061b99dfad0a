"""Price a book of options in parallel, locally or on a Dask cluster.

    python examples/portfolio.py                      # local process pool
    python examples/portfolio.py tcp://host:8786      # an existing Dask scheduler
"""

from __future__ import annotations

import sys

from morvik import FlatMarket, price_many
from morvik import products as P


def main() -> None:
    market = FlatMarket(paths=20_000)
    strikes = [80.0 + 2.5 * i for i in range(17)]
    book = [P.european_option(market.asset, market.time(1.0), k, currency=market.base) for k in strikes]
    book.append(P.forward("UNKNOWN", market.time(1.0), 1.0, currency=market.base))  # fails, and says why

    executor = None
    if len(sys.argv) > 1:
        import distributed

        executor = distributed.Client(sys.argv[1])  # type: ignore[no-untyped-call]
    outcomes = price_many(book, market.dataset("mc"), "mc", executor=executor,
                          simulator=market.seeded_simulator, seed=2024)
    for outcome in outcomes:
        if outcome.ok:
            print(f"#{outcome.index:2}  {outcome.price:10.4f} ± {outcome.std_error:.4f}")
        else:
            print(f"#{outcome.index:2}  failed: {outcome.error.splitlines()[-1] if outcome.error else ''}")


if __name__ == "__main__":
    main()
