"""Quick start: build contracts, price them with every engine, read the error.

Run with ``python examples/quickstart.py``.
"""

from __future__ import annotations

from morvik import FlatMarket, bump_greeks, grid_greeks, monte_carlo, price, richardson
from morvik import products as P
from morvik.pricing import engine_status


def main() -> None:
    market = FlatMarket(spot=100.0, rate=0.03, dividend=0.01, vol=0.25, paths=50_000)
    expiry = market.time(1.0)
    call = P.european_option(market.asset, expiry, 105.0, kind="call", currency=market.base)
    reference = market.black_scholes(1.0).price(105.0, "call")
    print(f"Black-Scholes call: {reference:.6f}")
    status = engine_status()

    if status["fixed"] is None:
        bond = P.fixed_coupon_bond(
            market.pricing_ms, [market.time(0.5), market.time(1.0)], 0.04, notional=100.0, currency=market.base
        )
        print(f"fixed: 4% bond {price(bond, market.dataset('fixed')):.6f}")
    if status["mc"] is None:
        result = monte_carlo(call, market.dataset("mc"), market.simulator())
        print(f"mc:    call {result}")
    if status["fd_bs"] is None:
        data = market.dataset("fd_bs")
        print(f"fd_bs: call {price(call, data, 'fd_bs'):.6f}")
        extrapolated = richardson(call, data, "fd_bs")
        print(f"fd_bs: Richardson {extrapolated.price:.6f} (estimated error {extrapolated.error_estimate:.1e})")
        on_grid = grid_greeks(call, data)
        print(f"fd_bs: grid delta {on_grid.delta:.5f}, gamma {on_grid.gamma:.5f}")
        print(f"fd_bs: bumped {bump_greeks(call, market, 'fd_bs')}")
    print("closed form:", market.black_scholes(1.0).greeks(105.0, "call"))


if __name__ == "__main__":
    main()
