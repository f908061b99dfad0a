"""Asian options, barriers with rebates and the continuity correction,
control variates: replicated path by path with NumPy on the simulator's
own numbers, and against closed forms."""

from __future__ import annotations

import math

import numpy as np
import pytest

from morvik import FlatMarket, monte_carlo, price
from morvik import products as P
from morvik.models import down_and_out_call, geometric_asian
from morvik.pricing import ControlVariate

M = FlatMarket(paths=4_000, dividend=0.01, vol=0.25)
MONTHS = [k / 12 for k in range(1, 13)]


def asset_paths(times: list[float]) -> np.ndarray:
    """The simulator's asset values at `times`, one row per time: what the
    engine sees when it advances through the same times."""
    sim = M.simulator()
    sim.reset(0)
    rows = []
    for t in times:
        sim.advance(t)
        rows.append(sim.get_value(M.asset))
    return np.array(rows)


@pytest.mark.parametrize(
    ("average", "strike", "kind"),
    [
        ("arithmetic", 100.0, "call"),
        ("arithmetic", 95.0, "put"),
        ("geometric", 100.0, "call"),
        ("arithmetic", None, "call"),  # average strike
        ("geometric", None, "put"),
    ],
)
def test_asians_replicate_path_by_path(average: str, strike: float | None, kind: str) -> None:
    contract = P.asian_option(M.asset, [M.time(t) for t in MONTHS], strike, kind=kind, average=average)  # type: ignore[arg-type]
    got = monte_carlo(contract, M.dataset("mc"), M.simulator())
    s = asset_paths(MONTHS)
    mean = np.exp(np.log(s).mean(axis=0)) if average == "geometric" else s.mean(axis=0)
    underlying, k = (s[-1], mean) if strike is None else (mean, strike)
    payoff = np.maximum(underlying - k if kind == "call" else k - underlying, 0.0)
    assert got.price == pytest.approx(M.discount(1.0) * payoff.mean(), rel=1e-12)
    # fixed pricing: every fixing on the forward
    forwards = M.spot * np.exp((M.rate - M.dividend) * np.array(MONTHS))
    f_mean = math.exp(np.log(forwards).mean()) if average == "geometric" else forwards.mean()
    f_under, f_k = (forwards[-1], f_mean) if strike is None else (f_mean, strike)
    expected = M.discount(1.0) * max(f_under - f_k if kind == "call" else f_k - f_under, 0.0)
    assert price(contract, M.dataset("fixed")) == pytest.approx(expected, rel=1e-12, abs=1e-12)


def test_geometric_asian_matches_its_closed_form() -> None:
    market = M.replace(paths=40_000)
    contract = P.asian_option(M.asset, [M.time(t) for t in MONTHS], 100.0, average="geometric")
    got = monte_carlo(contract, market.dataset("mc"), market.simulator())
    known = geometric_asian(M.spot, 100.0, MONTHS, 1.0, rate=M.rate, vol=M.vol, dividend=M.dividend)
    assert abs(got.price - known) < 3 * got.std_error


def test_geometric_control_cuts_the_arithmetic_asian_error_tenfold() -> None:
    fixings = [M.time(t) for t in MONTHS]
    arithmetic = P.asian_option(M.asset, fixings, 100.0)
    geometric = P.asian_option(M.asset, fixings, 100.0, average="geometric")
    known = geometric_asian(M.spot, 100.0, MONTHS, 1.0, rate=M.rate, vol=M.vol, dividend=M.dividend)
    plain = monte_carlo(arithmetic, M.dataset("mc"), M.simulator())
    controlled = monte_carlo(arithmetic, M.dataset("mc"), M.simulator(), control=ControlVariate(geometric, known))
    assert controlled.paths == plain.paths
    assert controlled.uncontrolled_std_error == pytest.approx(plain.std_error, rel=1e-12)  # the same paths
    assert plain.std_error / controlled.std_error >= 10.0
    assert 0.9 < (controlled.control_beta or 0.0) < 1.2
    assert abs(controlled.price - plain.price) < 3 * plain.std_error
    assert "std_error without control" in repr(controlled)


def test_a_control_on_other_dates_shares_the_paths() -> None:
    # the European asks for the asset only at expiry; both runs step through
    # the union of the dates, so the correlation survives
    arithmetic = P.asian_option(M.asset, [M.time(t) for t in MONTHS], 100.0)
    call = P.european_option(M.asset, M.time(1.0), 100.0)
    controlled = monte_carlo(arithmetic, M.dataset("mc"), M.simulator(),
                             control=ControlVariate(call, M.black_scholes(1.0).price(100.0)))
    assert controlled.uncontrolled_std_error is not None
    assert controlled.std_error < 0.8 * controlled.uncontrolled_std_error


def test_a_control_of_known_price_with_nothing_to_correct() -> None:
    # a control equal to its known price on every path leaves the estimate alone
    bond = P.zero_coupon_bond(M.time(1.0), notional=1.0)
    call = P.european_option(M.asset, M.time(1.0), 100.0)
    plain = monte_carlo(call, M.dataset("mc"), M.simulator())
    controlled = monte_carlo(call, M.dataset("mc"), M.simulator(), control=ControlVariate(bond, M.discount(1.0)))
    assert controlled.control_beta == 0.0
    assert controlled.price == pytest.approx(plain.price, rel=1e-13)
    with pytest.raises(ValueError, match="finite"):
        ControlVariate(bond, math.nan)


@pytest.mark.parametrize("knock", ["out", "in"])
def test_barrier_rebates_replicate_path_by_path(knock: str) -> None:
    dates = [0.25, 0.5, 0.75, 1.0]
    barrier, rebate, strike = 110.0, 3.0, 100.0
    contract = P.barrier_option(M.asset, M.time(1.0), strike, barrier, [M.time(t) for t in dates],
                                knock=knock, rebate=rebate)  # type: ignore[arg-type]
    got = monte_carlo(contract, M.dataset("mc"), M.simulator())
    s = asset_paths(dates)
    touched = np.maximum.accumulate(s >= barrier, axis=0)
    alive = ~touched[-1]
    vanilla = np.maximum(s[-1] - strike, 0.0) * M.discount(1.0)
    if knock == "out":
        first = np.argmax(touched, axis=0)  # the date of the first touch
        paid = np.where(alive, vanilla, rebate * np.exp(-M.rate * np.array(dates)[first]))
    else:
        paid = np.where(alive, rebate * M.discount(1.0), vanilla)
    assert got.price == pytest.approx(paid.mean(), rel=1e-12)


def test_continuity_correction_prices_a_continuous_barrier() -> None:
    market = FlatMarket(paths=40_000, dividend=0.0, vol=0.3)
    weekly = [market.time(k / 52) for k in range(1, 53)]
    continuous = down_and_out_call(100.0, 100.0, 95.0, 1.0, rate=market.rate, vol=market.vol)
    results = {}
    for correction in (None, market.vol):
        contract = P.barrier_option(market.asset, market.time(1.0), 100.0, 95.0, weekly, kind="call",
                                    direction="down", continuity_correction=correction)
        results[correction] = monte_carlo(contract, market.dataset("mc"), market.simulator())
    corrected, discrete = results[market.vol], results[None]
    assert abs(corrected.price - continuous) < 3 * corrected.std_error
    assert discrete.price - continuous > 10 * discrete.std_error  # weekly monitoring misses crossings


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: P.asian_option("SPX", [], 100.0), "at least one fixing"),
        (lambda: P.asian_option("SPX", [M.time(1.0), M.time(0.5)], 100.0), "strictly increasing"),
        (lambda: P.asian_option("SPX", [M.time(1.0)], 100.0, expiry=M.time(0.5)), "before the last fixing"),
        (lambda: P.asian_option("SPX", [M.time(1.0)], 100.0, average="harmonic"), "arithmetic' or 'geometric"),  # type: ignore[arg-type]
        (lambda: P.barrier_option("SPX", M.time(1.0), 100.0, 90.0, [M.time(1.0)], continuity_correction=0.2),
         "at least two monitoring dates"),
        (lambda: P.barrier_option("SPX", M.time(1.0), 100.0, 90.0, [M.time(1.0)], rebate=math.inf), "rebate must be a finite number"),
    ],
)
def test_exotic_builders_refuse_bad_terms(call, message: str) -> None:  # type: ignore[no-untyped-def]
    from morvik import ContractError

    with pytest.raises(ContractError, match=message):
        call()


def test_a_control_composes_with_regression_choices() -> None:
    # A Bermudan put decided by regression, its European at the last date as
    # the control: the companion is priced pathwise on the same paths.
    market = FlatMarket(spot=40.0, rate=0.06, vol=0.2, paths=8_000, n_x=200)
    dates = [market.time(k / 10) for k in range(1, 11)]
    bermudan = P.bermudan_option(market.asset, dates, 40.0, kind="put")
    european = P.european_option(market.asset, market.time(1.0), 40.0, kind="put")
    known = market.black_scholes(1.0).price(40.0, "put")
    plain = monte_carlo(bermudan, market.dataset("mc"), market.simulator(), choices="regression")
    controlled = monte_carlo(bermudan, market.dataset("mc"), market.simulator(), choices="regression",
                             control=ControlVariate(european, known))
    grid = price(bermudan, market.dataset("fd_bs"), "fd_bs")
    assert controlled.pathwise_price is not None and controlled.control_beta is not None
    assert controlled.uncontrolled_std_error == pytest.approx(plain.std_error, rel=1e-12)
    assert controlled.std_error < plain.std_error
    assert abs(controlled.price - grid) < 3 * controlled.std_error + 0.02
