"""Rates on the Hull-White grid: accuracy against closed forms, and the
10y x 10y Bermudan swaption against QuantLib's FD Hull-White swaption engine.

    .venv/bin/python bench/bench_rates.py [--quick]

Market: the upward zero curve of tests/rates_util.py (2% at 0, 3% at 5y,
3.5% at 10y, 4% at 30y), κ 0.03, σ 0.01, pricing date 2025-01-01. QuantLib
is installed on first use (a benchmark peer only).
"""

from __future__ import annotations

import math
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))

from morvik import FlatMarket, price  # noqa: E402
from morvik.contract import Contract  # noqa: E402
from morvik.models import HullWhiteAnalytic, calibrate_hull_white
from morvik.products import bermudan_swaption, cap, european_swaption  # noqa: E402
from timing import best_with_result  # noqa: E402
from rates_util import CURVE, MODEL, TODAY, annual, coterminal, forward_rate, grid, jamshidian, quantlib_bermudan, years  # noqa: E402

SWAP_10_20 = annual(2035, 2045)


def zero_bond_error(shift: str = "average") -> float:
    """Relative error of a 20-year zero bond at 400 steps, the package's FlatMarket grid otherwise."""
    market = FlatMarket(mean_reversion=0.03, rate_vol=0.01, timestep=20 / 400)
    data = market.dataset("fd_hw")
    data["HW"]["SHIFT"] = shift.upper()
    value = price(Contract().pay(market.time(20.0), 1.0, market.base), data, "fd_hw")
    return value / market.discount(20.0) - 1.0


def european_errors() -> list[tuple[str, float, float]]:
    """(kind, strike, grid − Jamshidian) at 400 steps x 801 nodes."""
    atm = forward_rate(SWAP_10_20)
    out = []
    for kind in ("payer", "receiver"):
        for strike in (atm - 0.01, atm, atm + 0.01):
            value = price(european_swaption(SWAP_10_20, strike, kind=kind), grid(), "fd_hw")  # type: ignore[arg-type]
            out.append((kind, strike, value - jamshidian(SWAP_10_20, strike, kind)))
    return out


def bermudan(ql, quick: bool = False) -> dict[str, float]:  # type: ignore[no-untyped-def]
    atm = forward_rate(SWAP_10_20)
    contract = bermudan_swaption(SWAP_10_20, atm)
    data = grid()
    t_ours, ours = best_with_result(lambda: price(contract, data, "fd_hw"))
    peer_runs = [quantlib_bermudan(ql, atm, 400, 801) for _ in range(3)]
    peer = peer_runs[0][0]
    t_peer = min(t for _, t in peer_runs)
    fine_ours = price(contract, grid(steps=1600, n_x=800), "fd_hw")
    # The peer converges more slowly (1600 x 1601 is still 2.6e-6 off); --quick stops there anyway.
    n = 1600 if quick else 3200
    fine_peer = quantlib_bermudan(ql, atm, n, n + 1)[0]
    return {"ours": ours, "peer": peer, "t_ours": t_ours, "t_peer": t_peer, "fine_ours": fine_ours,
            "fine_peer": fine_peer, "fine_grid": f"{n} x {n + 1}"}


def bermudan_monte_carlo(paths: int = 100_000) -> dict[str, float]:
    """The Bermudan by mc under the Hull-White simulator with regression
    choices on the factor, against the grid (400 x 801)."""
    from morvik.market import McBlock, dataset
    from morvik.pricing import monte_carlo
    from morvik.models import HullWhite
    from rates_util import KAPPA, SIGMA

    contract = bermudan_swaption(SWAP_10_20, forward_rate(SWAP_10_20))
    sim = HullWhite(CURVE, KAPPA, SIGMA, paths=paths, seed=2025, antithetic=True, factor_name="x")
    data = dataset("USD", TODAY, {"USD": CURVE}, mc=McBlock(paths, seed=2025))
    start = time.perf_counter()
    result = monte_carlo(contract, data, sim, choices="regression", regressors=["x"])
    seconds = time.perf_counter() - start
    on_grid = price(contract, grid(), "fd_hw")
    return {"mc": result.price, "std_error": result.std_error, "pathwise": result.pathwise_price or math.nan,
            "grid": on_grid, "seconds": seconds}


def cap_error() -> tuple[float, float]:
    """10-year quarterly cap at 3.5%: (grid, grid − analytic caplet sum)."""
    s = annual(2026, 2036, frequency=4)
    value = price(cap(s, 0.035), grid(horizon=11.0, steps=440), "fd_hw")
    analytic = sum(MODEL.caplet(years(p.start), years(p.end), p.accrual, 0.035, "cap") for p in s.periods)
    return value, value - analytic


def calibration() -> tuple[float, float, float]:
    """Five co-terminal (1y..5y into 10y) ATM normal vols from κ 0.05, σ 0.008,
    fitted for κ and σ from κ 0.02: (seconds, largest vol miss, σ found)."""
    quotes = coterminal(HullWhiteAnalytic(CURVE, 0.05, 0.008), "normal")
    seconds, fit = best_with_result(lambda: calibrate_hull_white(quotes, CURVE, TODAY, mean_reversion=0.02,
                                                          fit_mean_reversion=True), repeat=3)
    return seconds, max(abs(r) for r in fit.residuals), fit.vol


def main() -> None:
    quick = "--quick" in sys.argv
    print(f"20y zero bond, 400 steps, package defaults: {zero_bond_error():+.2e} (step-start shift "
          f"{zero_bond_error('start'):+.2e})")
    for kind, strike, err in european_errors():
        print(f"European {kind} {strike:.4f}, 400 x 801: grid − Jamshidian {err:+.2e}")
    v, err = cap_error()
    print(f"cap: {v:.8f}, grid − caplet sum {err:+.2e}")
    seconds, miss, sigma = calibration()
    print(f"calibration: {seconds * 1e3:.1f} ms, largest vol miss {miss:.1e}, sigma {sigma:.8f}")
    m = bermudan_monte_carlo(20_000 if quick else 100_000)
    print(f"Bermudan by mc, regression on x: {m['mc']:.6f} ± {m['std_error']:.6f} vs grid {m['grid']:.6f} "
          f"({m['mc'] / m['grid'] - 1:+.2%}); pathwise {m['pathwise']:.6f}; {m['seconds']:.2f} s")
    sys.path.insert(0, str(HERE))
    from bench_fd import ensure

    b = bermudan(ensure("QuantLib", "QuantLib"), quick)
    print(f"Bermudan 400 x 801: ours {b['ours']:.8f} in {b['t_ours'] * 1e3:.1f} ms, QuantLib {b['peer']:.8f} in "
          f"{b['t_peer'] * 1e3:.1f} ms ({b['t_peer'] / b['t_ours']:.1f}x)")
    print(f"Bermudan fine grids: ours {b['fine_ours']:.8f} (1600 x 1601), QuantLib {b['fine_peer']:.8f} "
          f"({b['fine_grid']}): "
          f"difference {b['fine_ours'] - b['fine_peer']:+.1e}")


if __name__ == "__main__":
    main()
