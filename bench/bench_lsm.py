"""Regression choices in Monte Carlo against the grids, and their own cost.

Run by hand: `.venv/bin/python bench/bench_lsm.py [paths]` (default 100,000;
`make bench` runs it through bench/run_all.py).

- The American puts of Longstaff & Schwartz (2001), Table 1: strike 40,
  rate 6%, spot 36 to 44, volatility 0.2 and 0.4, 1 and 2 years, 50 exercise
  dates a year. Each is priced by `morvik.monte_carlo(..., choices="regression")`
  (fit on the simulator's calibration stream, priced with the fit frozen on
  `paths` other paths) and, as the same Bermudan, on a fine Black-Scholes
  grid. A row passes when |mc - grid| <= 3 standard errors + 0.01; the
  pathwise value on the same paths should lie above the grid.
- Hull-White (κ 0.1, σ 1%, flat 5%): a European call on a zero-coupon bond,
  written as a choice at expiry over the bond's later cashflow, against
  Jamshidian's formula; and a Bermudan payer swaption against
  `fd_hullwhite_price` on a fine grid.
- The regression's own cost: the time the engine spends fitting and
  deciding ("REGRESSION_SECONDS") as a share of the CPU time of the whole
  `mc_price` call with the NumPy GBM simulator, 100,000 paths, 50 dates:
  the fitting run (default FIT_PATHS: each row fits on about 25,000 of its
  candidates), the same fitting on every candidate, and the pricing run
  with the fit frozen.

Times are CPU times of the calling thread: the machine may be shared.
"""

from __future__ import annotations

import math
import sys
import time
from dataclasses import dataclass

import numpy as np

import _morvik
import morvik
from morvik import Contract, Curve, HullWhite, products
from morvik.models import HullWhiteAnalytic
from morvik.models import FlatMarket

STRIKE, RATE = 40.0, 0.06
TABLE = [(s, vol, years) for s in (36.0, 38.0, 40.0, 42.0, 44.0) for vol in (0.2, 0.4) for years in (1.0, 2.0)]


@dataclass
class PutRow:
    spot: float
    vol: float
    years: float
    grid: float
    price: float
    std_error: float
    pathwise: float

    @property
    def within(self) -> bool:
        return abs(self.price - self.grid) <= 3 * self.std_error + 0.01

    @property
    def score(self) -> float:
        """|mc - grid| / (3 s.e. + 0.01): at most 1 passes."""
        return abs(self.price - self.grid) / (3 * self.std_error + 0.01)


def put_market(spot: float, vol: float, years: float, paths: int) -> FlatMarket:
    # The grid: ±6 standard deviations of the log-spot, 1921 nodes, 1000 steps a year.
    return FlatMarket(spot=spot, rate=RATE, vol=vol, paths=paths, antithetic=False, seed=7,
                      n_x=960, bs_max_x=6.0 * vol * math.sqrt(years), timestep=1.0 / 1000)


def ls_put(market: FlatMarket, years: float) -> Contract:
    return products.american_option(market.asset, market.time(0), market.time(years), STRIKE, kind="put",
                                     exercises=int(round(50 * years)))


def ls_table(paths: int = 100_000, rows: list[tuple[float, float, float]] = TABLE) -> list[PutRow]:
    out = []
    for spot, vol, years in rows:
        market = put_market(spot, vol, years, paths)
        put = ls_put(market, years)
        grid = morvik.price(put, market.dataset("fd_bs"), "fd_bs")
        result = morvik.monte_carlo(put, market.dataset("mc"), market.simulator(), choices="regression")
        assert result.pathwise_price is not None
        out.append(PutRow(spot, vol, years, grid, result.price, result.std_error, result.pathwise_price))
    return out


# ------------------------------------------------------------ Hull-White

KAPPA, SIGMA, HW_RATE = 0.1, 0.01, 0.05


def hw_market(paths: int) -> FlatMarket:
    return FlatMarket(rate=HW_RATE, mean_reversion=KAPPA, rate_vol=SIGMA, paths=paths, n_x=400, hw_max_x=0.15,
                      timestep=1.0 / 730)


def bond_option(paths: int = 100_000) -> dict[str, float]:
    """Call at 1 year on the bond paying 1 at 3 years, strike 0.905."""
    market = hw_market(paths)
    expiry, maturity, strike = 1.0, 3.0, 0.905
    option = Contract()
    option.choose(market.time(expiry), option.track("exercise"), by="holder")
    option.pay(market.time(expiry), -strike, market.base, track="exercise")
    option.pay(market.time(maturity), 1.0, market.base, track="exercise")
    sim = HullWhite(Curve.from_flat_rate(HW_RATE), KAPPA, SIGMA, paths=paths, seed=5, bonds={"P3": maturity})
    result = morvik.monte_carlo(option, market.dataset("mc"), sim, choices="regression", regressors=["P3"])
    reference = HullWhiteAnalytic(Curve.from_flat_rate(HW_RATE), KAPPA, SIGMA).bond_option(expiry, maturity, strike)
    assert result.pathwise_price is not None
    return {"price": result.price, "std_error": result.std_error, "pathwise": result.pathwise_price,
            "reference": reference}


def payer_swaption(market: FlatMarket, fixed_rate: float = 0.05, first: int = 1, last: int = 5) -> Contract:
    """Bermudan payer swaption: at each year `first` .. `last` − 1 the holder
    may enter the swap paying `fixed_rate` annually and receiving the
    floating leg (1 at entry, −1 at `last`) until year `last`."""
    c = Contract()
    exercise = list(range(first, last))
    for year in range(first, last + 1):
        t = market.time(year)
        if year in exercise:
            c.choose(t, c.track(f"swap_{year}"), by="holder")
            c.pay(t, 1.0, market.base, track=f"swap_{year}")
        for entry in exercise:
            if entry < year:
                c.pay(t, -fixed_rate, market.base, track=f"swap_{entry}")
                if year == last:
                    c.pay(t, -1.0, market.base, track=f"swap_{entry}")
    return c


def swaption(paths: int = 100_000) -> dict[str, float]:
    market = hw_market(paths)
    contract = payer_swaption(market)
    grid = morvik.price(contract, market.dataset("fd_hw"), "fd_hw")
    sim = HullWhite(Curve.from_flat_rate(HW_RATE), KAPPA, SIGMA, paths=paths, seed=6, factor_name="x")
    result = morvik.monte_carlo(contract, market.dataset("mc"), sim, choices="regression", regressors=["x"])
    assert result.pathwise_price is not None
    return {"price": result.price, "std_error": result.std_error, "pathwise": result.pathwise_price, "grid": grid}


# ------------------------------------------------------------ cost


def regression_cost(paths: int = 100_000, repeat: int = 3) -> dict[str, float]:
    """Best-of CPU times of the pathwise run, the fitting run (default
    FIT_PATHS, and on every candidate) and the frozen run of the 1-year put
    at 36 (50 dates), and the engine's own regression time in the others."""
    market = put_market(36.0, 0.2, 1.0, paths)
    put = ls_put(market, 1.0)
    events, exprs = morvik.pricing.resolve(put)
    data = market.dataset("mc")
    # the package's fit (monte_carlo's default fit_paths), and one on every candidate
    fit = dict(data, MC=dict(data["MC"], REGRESSION={"DEGREE": 3, "FIT_PATHS": morvik.pricing.mc.DEFAULT_FIT_PATHS}))
    sim = market.simulator()
    best: dict[str, float] = {}

    def run(name: str, dataset: dict) -> None:
        sim.reset(0)
        start = time.thread_time()
        _morvik.mc_price(events, sim, dataset, exprs)
        total = time.thread_time() - start
        if total < best.get(name, math.inf):
            best[name] = total
            best[name + "_regression"] = float(sim.stats.get("REGRESSION_SECONDS", 0.0))

    every = dict(data, MC=dict(data["MC"], REGRESSION={"DEGREE": 3, "FIT_PATHS": paths}))
    for _ in range(repeat):
        run("pathwise", data)
        run("fit", fit)
        run("fit_all", every)
    frozen = dict(data, MC=dict(data["MC"], REGRESSION={"DEGREE": 3,
                                                        "COEFFICIENTS": sim.stats["REGRESSION_COEFFICIENTS"]}))
    for _ in range(repeat):
        run("frozen", frozen)
    return best


def main() -> None:
    paths = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    print(f"Longstaff-Schwartz Table 1 puts, {paths:,} pricing paths")
    print("   S   vol  T     grid      mc    s.e.  pathwise  |mc-grid|/(3se+.01)")
    for r in ls_table(paths):
        print(f"{r.spot:4.0f}  {r.vol:.1f}  {r.years:.0f}  {r.grid:7.4f} {r.price:7.4f} {r.std_error:.4f}  {r.pathwise:7.4f}"
              f"   {r.score:.2f}{'' if r.within else '  FAIL'}{'' if r.pathwise > r.grid else '  pathwise below'}")
    b = bond_option(paths)
    print(f"HW bond option: mc {b['price']:.6f} ± {b['std_error']:.6f}, Jamshidian {b['reference']:.6f}, "
          f"pathwise {b['pathwise']:.6f}; {abs(b['price'] - b['reference']) / b['std_error']:.2f} s.e.")
    s = swaption(paths)
    print(f"HW Bermudan payer swaption: mc {s['price']:.6f} ± {s['std_error']:.6f}, grid {s['grid']:.6f}, "
          f"pathwise {s['pathwise']:.6f}; {100 * abs(s['price'] / s['grid'] - 1):.2f}% off the grid")
    c = regression_cost(paths)
    print(f"cost (CPU, best of 3): pathwise run {c['pathwise'] * 1e3:.0f} ms; fitting run {c['fit'] * 1e3:.0f} ms, "
          f"of which regression {c['fit_regression'] * 1e3:.0f} ms ({c['fit_regression'] / c['fit']:.1%}; "
          f"{c['fit_all_regression'] / c['fit_all']:.1%} fitting on every candidate); "
          f"frozen run {c['frozen'] * 1e3:.0f} ms, of which regression {c['frozen_regression'] * 1e3:.0f} ms "
          f"({c['frozen_regression'] / c['frozen']:.1%})")


if __name__ == "__main__":
    main()
