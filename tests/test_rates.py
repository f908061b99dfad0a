"""Rates products on the Hull-White grid against closed forms, parities and a peer engine."""

from __future__ import annotations

import pytest

from morvik import price
from morvik.contract import ContractError
from morvik.market import dataset
from morvik.products import (
    bermudan_swaption,
    callable_bond,
    cap,
    european_swaption,
    fixed_leg,
    floating_leg,
    floor,
    puttable_bond,
    swap,
)
from rates_util import CURVE, MODEL, TODAY, annual, forward_rate, grid, jamshidian, quantlib_bermudan, years

SWAP_10_20 = annual(2035, 2045)
ATM = forward_rate(SWAP_10_20)


@pytest.mark.parametrize("kind", ["payer", "receiver"])
@pytest.mark.parametrize("moneyness", [-0.01, 0.0, 0.01])
def test_european_swaption_matches_jamshidian_at_400_steps_801_nodes(kind: str, moneyness: float) -> None:
    strike = ATM + moneyness
    value = price(european_swaption(SWAP_10_20, strike, kind=kind), grid(), "fd_hw")
    assert value == pytest.approx(jamshidian(SWAP_10_20, strike, kind), abs=1e-6)


def test_legs_and_swaps_value_by_notional_exchange() -> None:
    fixed_engine = dataset("USD", TODAY, {"USD": CURVE})
    s = annual(2026, 2031, frequency=2)
    p = [CURVE.discount(years(t)) for t in s.payment_times]
    start = CURVE.discount(years(s.periods[0].start))
    annuity = sum(a * d for a, d in zip(s.accruals, p))
    assert price(floating_leg(s, spread=0.002, notional=100.0), fixed_engine) == pytest.approx(
        100.0 * (start - p[-1] + 0.002 * annuity), rel=1e-13)
    assert price(fixed_leg(s, 0.03, notional=100.0), fixed_engine) == pytest.approx(100.0 * 0.03 * annuity, rel=1e-13)
    par = forward_rate(s)
    for engine in (fixed_engine, grid(horizon=6.0, steps=120)):
        assert price(swap(s, par), engine) == pytest.approx(0.0, abs=1e-6)
    payer = price(swap(s, 0.05, spread=0.001), grid(horizon=6.0, steps=120), "fd_hw")
    receiver = price(swap(s, 0.05, spread=0.001, kind="receiver"), grid(horizon=6.0, steps=120), "fd_hw")
    assert payer == pytest.approx(-receiver, abs=1e-15)
    assert payer == pytest.approx(start - p[-1] - (0.05 - 0.001) * annuity, abs=2e-7)


def test_caps_and_floors_match_the_caplet_sums_and_parity() -> None:
    s = annual(2026, 2036, frequency=4)
    data = grid(horizon=11.0, steps=440)
    strike = 0.035
    values = {}
    for kind, build in (("cap", cap), ("floor", floor)):
        values[kind] = price(build(s, strike), data, "fd_hw")
        analytic = sum(MODEL.caplet(years(p.start), years(p.end), p.accrual, strike, kind) for p in s.periods)
        assert values[kind] == pytest.approx(analytic, abs=1e-6)
    # cap − floor is the payer swap at the strike, here on the same grid.
    assert values["cap"] - values["floor"] == pytest.approx(price(swap(s, strike), data, "fd_hw"), abs=1e-12)


def test_bermudan_swaption_between_its_european_and_its_bounds() -> None:
    data = grid()
    single = bermudan_swaption(SWAP_10_20, ATM, exercise_dates=[SWAP_10_20.periods[0].start])
    assert price(single, data, "fd_hw") == price(european_swaption(SWAP_10_20, ATM), data, "fd_hw")
    full = price(bermudan_swaption(SWAP_10_20, ATM), data, "fd_hw")
    richest_european = max(jamshidian(annual(2035 + k, 2045), ATM, "payer") for k in range(10))
    assert richest_european < full < richest_european * 1.5
    receiver = price(bermudan_swaption(SWAP_10_20, ATM, kind="receiver"), data, "fd_hw")
    assert receiver > jamshidian(SWAP_10_20, ATM, "receiver")


def test_callable_and_puttable_bonds_bracket_the_straight_bond() -> None:
    s = annual(2025, 2040)
    data = grid(horizon=15.0, steps=300)
    straight = price(fixed_leg(s, 0.04), data, "fd_hw") + CURVE.discount(years(s.periods[-1].end))
    called = price(callable_bond(s, 0.04), data, "fd_hw")
    put = price(puttable_bond(s, 0.04), data, "fd_hw")
    assert called < straight < put
    assert price(callable_bond(s, 0.04, call_price=10.0), data, "fd_hw") == pytest.approx(straight, abs=1e-6)
    assert price(puttable_bond(s, 0.04, put_price=0.0), data, "fd_hw") == pytest.approx(straight, abs=1e-6)
    # Only at par or better: called no higher than 1 + the coupon on a call date.
    assert called < 1.0 + 0.04


@pytest.mark.parametrize(("make", "message"), [
    (lambda: bermudan_swaption(SWAP_10_20, 0.04, exercise_dates=["2035-06-01"]), "not one of the schedule's period starts"),
    (lambda: european_swaption(SWAP_10_20, 0.04, kind="straddle"), "'payer' or 'receiver'"),
    (lambda: callable_bond(SWAP_10_20, 0.04, call_dates=["2045-01-01"]), "maturity"),
    (lambda: swap(SWAP_10_20, float("nan")), "rate must be a finite number"),
    (lambda: swap(SWAP_10_20, 0.04, floating_schedule=annual(2035, 2040)), "start and end on the same dates"),
    (lambda: cap("2035-01-01", 0.04), "must be a morvik.schedule.Schedule"),  # type: ignore[arg-type]
])
def test_bad_product_input_is_refused(make, message: str) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(ContractError, match=message):
        make()


def test_bermudan_matches_the_peer_fd_engine_on_converged_grids() -> None:
    # (The speed comparison at 400 x 801 is a benchmark: bench/bench_rates.py.)
    ql = pytest.importorskip("QuantLib")
    ours = price(bermudan_swaption(SWAP_10_20, ATM), grid(steps=1600, n_x=800), "fd_hw")
    peer, _ = quantlib_bermudan(ql, ATM, 3200, 3201)
    assert ours == pytest.approx(peer, abs=1e-6)


def monte_carlo_regression(contract, paths: int = 8000):  # type: ignore[no-untyped-def]
    from morvik.market import McBlock
    from morvik.pricing import monte_carlo
    from morvik.models import HullWhite
    from rates_util import KAPPA, SIGMA

    sim = HullWhite(CURVE, KAPPA, SIGMA, paths=paths, seed=11, antithetic=True, factor_name="x")
    data = dataset("USD", TODAY, {"USD": CURVE}, mc=McBlock(paths, seed=11))
    return monte_carlo(contract, data, sim, choices="regression", regressors=["x"])


@pytest.mark.parametrize("build", [
    lambda: european_swaption(SWAP_10_20, ATM),
    lambda: bermudan_swaption(SWAP_10_20, ATM, kind="receiver"),
    lambda: cap(annual(2026, 2031, frequency=4), 0.03),
    lambda: callable_bond(annual(2025, 2035), 0.04),
], ids=["european", "bermudan receiver", "cap", "callable"])
def test_monte_carlo_with_regression_choices_agrees_with_the_grid(build) -> None:  # type: ignore[no-untyped-def]
    # Each choice here is on the value of later payments: a path-by-path
    # choice sees them (biased), the regression on the factor does not.
    contract = build()
    on_grid = price(contract, grid(), "fd_hw")
    result = monte_carlo_regression(contract)
    assert abs(result.price - on_grid) < 4 * result.std_error + 1e-4


def test_legs_and_swaps_write_the_rows_that_paying_each_amount_would() -> None:
    from morvik.contract import Contract

    fixed, floating = annual(2026, 2031, frequency=2), annual(2026, 2031, frequency=4)
    expected = Contract()
    rows = [(floating.periods[0].start, -2.0)]
    rows += [(p.payment, -2.0 * (0.001 * p.accrual - (1.0 if k == len(floating.periods) - 1 else 0.0)))
             for k, p in enumerate(floating.periods)]
    rows += [(p.payment, 2.0 * 0.04 * p.accrual) for p in fixed.periods]
    for day, amount in sorted(rows, key=lambda r: r[0]):
        expected.pay(day, amount, "EUR")
    built = swap(fixed, 0.04, kind="receiver", floating_schedule=floating, spread=0.001, notional=2.0, currency="EUR")
    assert built.events == expected.events
    assert fixed_leg(fixed, 0.04).events == tuple(
        Contract().pay(p.payment, 0.04 * p.accrual, "USD").events[0] for p in fixed.periods)
