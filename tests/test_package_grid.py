"""Grids sized from the problem: default settings price long and volatile
trades to their closed forms, explicit settings win, and a grid the
contract outgrows warns with the probability it loses."""

from __future__ import annotations

import math
import warnings

import numpy as np
import pytest

from morvik import FlatMarket, bump_greeks, price, richardson
from morvik import products as P
from morvik.pricing import EDGE_MASS_TOLERANCE, GridWarning, plan_grid

K = 100.0


def no_warnings(fn):  # type: ignore[no-untyped-def]
    with warnings.catch_warnings():
        warnings.simplefilter("error", GridWarning)
        return fn()


@pytest.mark.parametrize("years", [1.0, 10.0, 30.0])
@pytest.mark.parametrize("vol", [0.1, 0.35, 0.6])
def test_default_black_scholes_grid_prices_forwards_and_calls(years: float, vol: float) -> None:
    m = FlatMarket(vol=vol, rate=0.03, dividend=0.01)
    bs = m.black_scholes(years)
    data = m.dataset("fd_bs")
    fwd = no_warnings(lambda: price(P.forward(m.asset, m.time(years), K), data, "fd_bs"))
    assert fwd == pytest.approx(bs.discount * (bs.forward - K), rel=1e-3)
    call = no_warnings(lambda: price(P.european_option(m.asset, m.time(years), K), data, "fd_bs"))
    assert call == pytest.approx(bs.price(K, "call"), rel=1e-3)


def hw_bond(kappa: float, sigma: float, years: float, engine_step: bool) -> tuple[float, float]:
    m = FlatMarket(rate=0.04, mean_reversion=kappa, rate_vol=sigma)
    data = m.dataset("fd_hw")
    if engine_step:  # a hand-made dataset without SHIFT: the engine's first-order step
        del data["HW"]["SHIFT"]
    got = no_warnings(lambda: price(P.zero_coupon_bond(m.time(years), notional=100.0), data, "fd_hw"))
    return got, 100.0 * m.discount(years)


@pytest.mark.parametrize("engine_step", [False, True])
@pytest.mark.parametrize("years", [1.0, 10.0, 30.0])
@pytest.mark.parametrize(("kappa", "sigma"), [(0.01, 0.005), (0.01, 0.02), (0.1, 0.005), (0.1, 0.02)])
def test_default_hull_white_grid_prices_zero_coupon_bonds(years: float, kappa: float, sigma: float, engine_step: bool) -> None:
    got, expected = hw_bond(kappa, sigma, years, engine_step)
    assert got == pytest.approx(expected, rel=1e-3)


def test_bumped_vega_of_a_long_volatile_call() -> None:
    m = FlatMarket(vol=0.4)
    greeks = no_warnings(lambda: bump_greeks(P.european_option(m.asset, m.time(10.0), K), m, "fd_bs"))
    assert greeks.vega == pytest.approx(m.black_scholes(10.0).greeks(K).vega, rel=0.01)


@pytest.mark.parametrize(
    ("market", "method", "years", "product"),
    [
        (FlatMarket(vol=0.2, bs_max_x=1.5), "fd_bs", 30.0, "forward"),
        (FlatMarket(vol=0.4, bs_max_x=1.5), "fd_bs", 10.0, "call"),
        (FlatMarket(mean_reversion=0.01, rate_vol=0.02, hw_max_x=0.15), "fd_hw", 30.0, "bond"),
    ],
)
def test_a_grid_the_contract_outgrows_warns_with_the_lost_mass(market: FlatMarket, method, years, product) -> None:  # type: ignore[no-untyped-def]
    t = market.time(years)
    contract = {
        "forward": P.forward(market.asset, t, K),
        "call": P.european_option(market.asset, t, K),
        "bond": P.zero_coupon_bond(t),
    }[product]
    with pytest.warns(GridWarning, match=r"too narrow.*of the probability lies beyond its edges.*set MAX_X to at least") as record:
        price(contract, market.dataset(method), method)
    mass = float(str(record[0].message).split(": ")[1].split(" of")[0])
    assert mass > EDGE_MASS_TOLERANCE


def test_explicit_settings_win_and_the_strike_lands_on_a_node() -> None:
    m = FlatMarket(vol=0.3)
    call = P.european_option(m.asset, m.time(2.0), 123.0).to_batch()
    plan = plan_grid(call, m.dataset("fd_bs"), "fd_bs")
    assert plan.strike == pytest.approx(123.0) and plan.strike_on_node
    assert plan.max_x >= plan.needed_max_x
    x_k = math.log(123.0 / m.spot) / plan.dx
    assert x_k == pytest.approx(round(x_k), abs=1e-6)
    fixed = plan_grid(call, FlatMarket(vol=0.3, n_x=77, bs_max_x=2.5, timestep=0.01).dataset("fd_bs"), "fd_bs")
    assert (fixed.n_x, fixed.max_x, fixed.timestep) == (77, 2.5, 0.01)
    assert not fixed.strike_on_node


RICHARDSON_MARKET = FlatMarket()


@pytest.mark.parametrize("strike", [70.0, 80.0, 93.7, 100.0, 104.2, 125.0, 137.3, 160.0])
def test_richardson_estimate_matches_the_true_error_across_strikes(strike: float) -> None:
    m = RICHARDSON_MARKET
    exact = m.black_scholes(1.0).price(strike)
    r = no_warnings(lambda: richardson(P.european_option(m.asset, m.time(1.0), strike), m.dataset("fd_bs"), "fd_bs"))
    assert r.aligned
    true_error = abs(r.fine - exact)
    assert 0.5 * true_error <= r.error_estimate <= 2.0 * true_error + 1e-7
    assert abs(r.price - exact) <= 0.1 * true_error + 1e-7


@pytest.mark.parametrize("strike", [104.2, 125.0])
def test_richardson_reports_a_strike_it_cannot_put_on_a_node(strike: float) -> None:
    m = FlatMarket(n_x=200, bs_max_x=1.5, timestep=1 / 365)
    exact = m.black_scholes(1.0).price(strike)
    with pytest.warns(UserWarning, match=f"strike {strike:g} lies between nodes"):
        r = richardson(P.european_option(m.asset, m.time(1.0), strike), m.dataset("fd_bs"), "fd_bs")
    assert not r.aligned and "between nodes" in r.reason
    assert r.price == r.fine and r.error_estimate >= abs(r.fine - exact)


def test_richardson_puts_american_exercise_dates_on_the_time_steps() -> None:
    m = RICHARDSON_MARKET
    american = P.american_option(m.asset, m.pricing_ms, m.time(1.0), 100.0, kind="put", exercises=52)
    plan = plan_grid(american.to_batch(), m.dataset("fd_bs"), "fd_bs")
    assert plan.dates_on_ladder and plan.strike_on_node
    assert no_warnings(lambda: richardson(american, m.dataset("fd_bs"), "fd_bs")).aligned


@pytest.mark.parametrize(("spot", "vol", "years"), [
    (90.0, 0.1, 2.0),    # deep in the money: worth its intrinsic 10 (was 9.990)
    (90.0, 0.4, 1.0),
    (100.0, 0.2, 1.0),
    (100.0, 0.4, 2.0),   # was 2.3e-3 off
    (110.0, 0.4, 2.0),
    (110.0, 0.1, 0.25),
])
def test_sized_american_puts_match_the_peer_library(spot: float, vol: float, years: float) -> None:
    ql = pytest.importorskip("QuantLib")
    import sys
    from pathlib import Path
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
    from bench_fd import quantlib_process

    today, process = quantlib_process(ql, spot, 0.05, vol)
    days = round(years * 365)
    option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, K), ql.AmericanExercise(today, today + days))
    option.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, 2000, 2001, 0, ql.FdmSchemeDesc.CrankNicolson()))
    m = FlatMarket(spot=spot, vol=vol, rate=0.05)
    put = P.american_option(m.asset, m.pricing_ms, m.time(days / 365), K, kind="put")
    ours = no_warnings(lambda: price(put, m.dataset("fd_bs"), "fd_bs"))
    assert ours >= max(K - spot, 0.0)
    assert ours == pytest.approx(option.NPV(), abs=7e-4)
