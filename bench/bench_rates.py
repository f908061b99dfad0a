"""Rates on the Hull-White grid: accuracy against closed forms, and the
10y x 10y Bermudan swaption against QuantLib's FD Hull-White swaption engine;
the closed forms and small objects (swap NPV, caps, Jamshidian swaptions,
bond options, calibration, bootstrap) against QuantLib-Python's, side by
side in one run.

    .venv/bin/python bench/bench_rates.py [--quick]

Market: the upward zero curve of tests/rates_util.py (2% at 0, 3% at 5y,
3.5% at 10y, 4% at 30y), κ 0.03, σ 0.01, pricing date 2025-01-01. QuantLib
is installed on first use (a benchmark peer only).
"""

from __future__ import annotations

import math
import os
import statistics
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))

from morvik import FlatMarket, price  # noqa: E402
from morvik.contract import Contract  # noqa: E402
from morvik.models import HullWhiteAnalytic, calibrate_hull_white
from morvik.products import bermudan_swaption, cap, european_swaption  # noqa: E402
from timing import best_with_result  # noqa: E402
from rates_util import (  # noqa: E402
    CURVE, KAPPA, MODEL, SIGMA, TODAY, annual, coterminal, forward_rate, grid, jamshidian, quantlib_bermudan,
    quantlib_market, years,
)
from morvik.market import Schedule  # noqa: E402
from morvik.market.schedule import add_tenor  # noqa: E402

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


# -- closed forms and small objects against QuantLib, side by side ------------

CORES = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


@dataclass
class PeerCase:
    """One piece of small work done by us and by QuantLib-Python: each
    callable does the whole of it (building what the call needs from the
    same prepared inputs) and returns the price."""

    name: str
    ours: Callable[[], float]
    peer: Callable[[], float]
    note: str = ""


@dataclass
class SideBySide:
    """Per-call seconds of each round, ours and the peer's, measured in turn."""

    case: PeerCase
    ours: list[float]
    peer: list[float]
    price_ours: float
    price_peer: float
    load: tuple[float, float]  # 1-minute load average before and after

    @property
    def ratio(self) -> float:
        """Our median time over the peer's: below 1 means we take less time."""
        return statistics.median(self.ours) / statistics.median(self.peer)

    @property
    def round_ratios(self) -> tuple[float, float]:
        r = [a / b for a, b in zip(self.ours, self.peer)]
        return min(r), max(r)


def _batch_size(fn: Callable[[], float], seconds: float) -> int:
    """Calls of `fn` that take about `seconds` (at least one)."""
    n = 1
    while True:
        start = time.perf_counter()
        for _ in range(n):
            fn()
        took = time.perf_counter() - start
        if took >= seconds / 4 or n >= 1 << 20:
            return max(1, int(n * seconds / max(took, 1e-9)))
        n *= 4


def _per_call(fn: Callable[[], float], n: int) -> float:
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n


def _warm(fn: Callable[[], float], seconds: float) -> None:
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        fn()


def side_by_side(case: PeerCase, rounds: int = 7, seconds: float = 0.02) -> SideBySide:
    """`rounds` rounds, each a batch of calls of ours and one of the peer's
    (about `seconds` each; who goes first alternates), per-call times.

    Both sides first run for a while unmeasured: a process's first second
    of building and pricing contracts is up to 5x slower than the next
    (the allocator growing its heap), and the table compares steady work."""
    _warm(case.ours, 0.5)
    _warm(case.peer, 0.5)
    n_ours, n_peer = _batch_size(case.ours, seconds), _batch_size(case.peer, seconds)
    load_before = os.getloadavg()[0]
    ours, peer = [], []
    for r in range(rounds):
        if r % 2 == 0:
            ours.append(_per_call(case.ours, n_ours))
            peer.append(_per_call(case.peer, n_peer))
        else:
            peer.append(_per_call(case.peer, n_peer))
            ours.append(_per_call(case.ours, n_ours))
    return SideBySide(case, ours, peer, case.ours(), case.peer(), (load_before, os.getloadavg()[0]))


def _ql_schedule(ql, start: int, end: int, months: int):  # type: ignore[no-untyped-def]
    return ql.Schedule(ql.Date(1, 1, start), ql.Date(1, 1, end), ql.Period(months, ql.Months), ql.NullCalendar(),
                       ql.Unadjusted, ql.Unadjusted, ql.DateGeneration.Forward, False)


def _ql_index(ql, handle, months: int):  # type: ignore[no-untyped-def]
    # An index whose periods are the swap's (no fixing lag, no calendar,
    # ACT/365F): its floating leg is the notional exchange of ours.
    return ql.IborIndex("flat", ql.Period(months, ql.Months), 0, ql.USDCurrency(), ql.NullCalendar(), ql.Unadjusted,
                        False, ql.Actual365Fixed(), handle)


def _times(schedule: Schedule) -> tuple[float, list[float], list[float]]:
    return years(schedule.periods[0].start), [years(t) for t in schedule.payment_times], list(schedule.accruals)


def bootstrap_quotes() -> list[Any]:
    from morvik.market import Deposit, ParSwap

    deposits = [Deposit("3M", 0.021), Deposit("6M", 0.0225)]
    swaps = [ParSwap(f"{n}Y", 0.024 + 0.0012 * n - 0.00002 * n * n) for n in (1, 2, 3, 4, 5, 7, 10, 15, 20, 30)]
    return [*deposits, *swaps]


def quantlib_bootstrap(ql, today, quotes):  # type: ignore[no-untyped-def]
    """The peer's log-linear discount curve through the same quotes: the same
    day counts, weekend calendar and modified-following dates."""
    from morvik.market import Deposit

    calendar, dc = ql.WeekendsOnly(), ql.Actual365Fixed()
    flat = ql.YieldTermStructureHandle(ql.FlatForward(today, 0.02, dc))
    index = ql.IborIndex("flat", ql.Period(12, ql.Months), 0, ql.USDCurrency(), calendar, ql.ModifiedFollowing, False,
                         ql.Actual360(), flat)
    helpers = []
    for q in quotes:
        months = int(q.maturity[:-1]) * (12 if q.maturity.endswith("Y") else 1)
        rate = ql.QuoteHandle(ql.SimpleQuote(q.rate))
        if isinstance(q, Deposit):
            helpers.append(ql.DepositRateHelper(rate, ql.Period(months, ql.Months), 0, calendar, ql.ModifiedFollowing,
                                                False, ql.Actual360()))
        else:
            helpers.append(ql.SwapRateHelper(rate, ql.Period(months, ql.Months), calendar, ql.Annual,
                                             ql.ModifiedFollowing, ql.Thirty360(ql.Thirty360.BondBasis), index))
    curve = ql.PiecewiseLogLinearDiscount(today, helpers, dc)
    return curve


def peer_cases(ql) -> list[PeerCase]:  # type: ignore[no-untyped-def]
    """The closed forms and small objects, each as our call and the peer's."""
    from morvik.market import bootstrap_curve, dataset
    from morvik.products import swap

    today, handle, model = quantlib_market(ql)
    dc = ql.Actual365Fixed()
    cases = []

    s6 = annual(2026, 2036, frequency=2)
    fixed_data = dataset("USD", TODAY, {"USD": CURVE})
    q6, i6, swap_engine = _ql_schedule(ql, 2026, 2036, 6), _ql_index(ql, handle, 6), ql.DiscountingSwapEngine(handle)

    def peer_swap() -> float:
        sw = ql.VanillaSwap(ql.VanillaSwap.Payer, 1.0, q6, 0.04, dc, q6, i6, 0.0, dc)
        sw.setPricingEngine(swap_engine)
        return float(sw.NPV())

    cases.append(PeerCase("swap NPV, 10y semiannual payer: built and priced", lambda: price(swap(s6, 0.04), fixed_data),
                          peer_swap, "ours: products.swap + price on the curve; the peer: VanillaSwap + discounting engine"))

    s3 = annual(2026, 2036, frequency=4)
    starts = np.array([years(p.start) for p in s3.periods])
    ends = np.array([years(p.end) for p in s3.periods])
    accruals = np.array(s3.accruals)
    leg = ql.IborLeg([1.0], _ql_schedule(ql, 2026, 2036, 3), _ql_index(ql, handle, 3), dc)
    cap_engine = ql.AnalyticCapFloorEngine(model, handle)

    def peer_cap() -> float:
        c = ql.Cap(leg, [0.035])
        c.setPricingEngine(cap_engine)
        return float(c.NPV())

    cases.append(PeerCase("10y quarterly cap at 3.5% (40 caplets), one array call", 
                          lambda: float(MODEL.caplet(starts, ends, accruals, 0.035, "cap").sum()), peer_cap,
                          "the peer: Cap on its leg, analytic Hull-White engine"))
    rows = list(zip(starts.tolist(), ends.tolist(), accruals.tolist()))
    cases.append(PeerCase("  the same, a loop of 40 scalar caplet calls",
                          lambda: sum(MODEL.caplet(a, b, t, 0.035, "cap") for a, b, t in rows), peer_cap))

    for start, end, months, label in ((2035, 2045, 12, "10y x 10y annual"), (2026, 2046, 6, "1y x 20y semiannual")):
        s = annual(start, end, frequency=12 // months)
        expiry, times, accs = _times(s)
        atm = forward_rate(s)
        qs = _ql_schedule(ql, start, end, months)
        underlying = ql.VanillaSwap(ql.VanillaSwap.Payer, 1.0, qs, atm, dc, qs, _ql_index(ql, handle, months), 0.0, dc)
        exercise = ql.EuropeanExercise(ql.Date(1, 1, start))
        engine = ql.JamshidianSwaptionEngine(model, handle)

        def peer_swaption(u=underlying, e=exercise, g=engine) -> float:  # type: ignore[no-untyped-def]
            o = ql.Swaption(u, e)
            o.setPricingEngine(g)
            return float(o.NPV())

        cases.append(PeerCase(f"European swaption {label} ATM, Jamshidian",
                              lambda ex=expiry, t=times, a=accs, k=atm: MODEL.swaption(ex, t, a, k, "payer"),
                              peer_swaption, "the peer: Swaption on its swap, Jamshidian engine"))

    cases.append(PeerCase("bond option: 5y call on the 10y zero bond",
                          lambda: MODEL.bond_option(5.0, 10.0, 0.8, "call"),
                          lambda: float(model.discountBondOption(ql.Option.Call, 0.8, 5.0, 10.0))))

    # The peer's bond takes the short rate: r = x + α(3), α(t) = f(0, t) + σ²B(t)²/2, the curve's forward
    # over [0, 5] being its first zero rate, 3%.
    short_rate = 0.01 + 0.03 + 0.5 * (SIGMA * MODEL.b(0.0, 3.0)) ** 2
    cases.append(PeerCase("zero bond at a factor level: P(3y, 10y) at x = 1%",
                          lambda: MODEL.bond_at(3.0, 10.0, 0.01),
                          lambda: float(model.discountBond(3.0, 10.0, short_rate))))

    quotes = coterminal(HullWhiteAnalytic(CURVE, 0.05, 0.008), "normal")
    i12 = _ql_index(ql, handle, 12)

    def peer_calibration() -> float:
        m = ql.HullWhite(handle, 0.02, 0.01)
        engine = ql.JamshidianSwaptionEngine(m, handle)
        helpers = []
        for k, q in enumerate(quotes, start=1):
            h = ql.SwaptionHelper(ql.Period(k, ql.Years), ql.Period(10 - k, ql.Years),
                                  ql.QuoteHandle(ql.SimpleQuote(q.vol)), i12, ql.Period(1, ql.Years), dc, dc, handle,
                                  ql.BlackCalibrationHelper.RelativePriceError, ql.nullDouble(), 1.0, ql.Normal, 0.0)
            h.setPricingEngine(engine)
            helpers.append(h)
        m.calibrate(helpers, ql.LevenbergMarquardt(), ql.EndCriteria(1000, 100, 1e-8, 1e-8, 1e-8))
        return float(m.params()[1])

    cases.append(PeerCase("calibration of κ, σ to 5 co-terminal normal vols (returns σ)",
                          lambda: calibrate_hull_white(quotes, CURVE, TODAY, mean_reversion=0.02,
                                                       fit_mean_reversion=True).vol,
                          peer_calibration, "the peer: SwaptionHelpers, Jamshidian engine, Levenberg-Marquardt"))

    for quotes_used, label in ((bootstrap_quotes()[:5], "2 deposits + 3 par swaps"),
                               (bootstrap_quotes(), "2 deposits + 10 par swaps to 30y")):
        end = years(add_tenor(TODAY, quotes_used[-1].maturity))

        def peer_bootstrap(q=quotes_used, t=end) -> float:  # type: ignore[no-untyped-def]
            return float(quantlib_bootstrap(ql, today, q).discount(t))

        cases.append(PeerCase(f"bootstrap: {label} (returns the last discount factor)",
                              lambda q=quotes_used, t=end: bootstrap_curve(TODAY, q).discount(t), peer_bootstrap,
                              "the peer: PiecewiseLogLinearDiscount on deposit and swap helpers"))
    return cases


def peer_table(ql, rounds: int = 7) -> list[SideBySide]:  # type: ignore[no-untyped-def]
    return [side_by_side(case, rounds) for case in peer_cases(ql)]


def print_peer_table(results: list[SideBySide]) -> None:
    print(f"\nClosed forms and small objects against QuantLib {__import__('QuantLib').__version__}, per call, "
          f"{len(results[0].ours)} alternating rounds; {CORES} cores")
    print("| work | ours min / median / max | QuantLib min / median / max | ours / QuantLib (rounds) | prices | load |")
    print("|---|---|---|---|---|---|")
    for r in results:
        us = lambda xs: " / ".join(f"{x * 1e6:.1f}" for x in (min(xs), statistics.median(xs), max(xs)))  # noqa: E731
        lo, hi = r.round_ratios
        print(f"| {r.case.name} | {us(r.ours)} us | {us(r.peer)} us | {r.ratio:.2f} ({lo:.2f}-{hi:.2f}) | "
              f"{r.price_ours:.10g} vs {r.price_peer:.10g} | {r.load[0]:.1f}-{r.load[1]:.1f} |")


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

    ql = ensure("QuantLib", "QuantLib")
    print_peer_table(peer_table(ql, 3 if quick else 7))
    b = bermudan(ql, quick)
    print(f"Bermudan 400 x 801: ours {b['ours']:.8f} in {b['t_ours'] * 1e3:.1f} ms, QuantLib {b['peer']:.8f} in "
          f"{b['t_peer'] * 1e3:.1f} ms ({b['t_peer'] / b['t_ours']:.1f}x)")
    print(f"Bermudan fine grids: ours {b['fine_ours']:.8f} (1600 x 1601), QuantLib {b['fine_peer']:.8f} "
          f"({b['fine_grid']}): "
          f"difference {b['fine_ours'] - b['fine_peer']:+.1e}")


if __name__ == "__main__":
    main()
