"""The product builders priced by each engine against closed forms."""

from __future__ import annotations

import math
from typing import Any

import pytest

from morvik import (BsBlock, Contract, FdBlock, FlatMarket, McBlock, Stat, StatsCollector, dataset, monte_carlo, price,
                    richardson)
from morvik import products as P


M = FlatMarket(dividend=0.01, paths=20_000)
T, K = 1.0, 100.0
BS = M.black_scholes(T)
DF, FWD = M.discount(T), BS.forward


def bond() -> tuple[Contract, float]:
    dates = [M.time(0.5 * (i + 1)) for i in range(4)]
    reference = sum(2.0 * M.discount(0.5 * (i + 1)) for i in range(4)) + 100.0 * M.discount(2.0)
    return P.fixed_coupon_bond(M.pricing_ms, dates, 0.04, notional=100.0, currency=M.base), reference


def test_fixed_pricing_of_bonds_forwards_and_deterministic_payoffs() -> None:
    data = M.dataset("fixed")
    assert price(P.zero_coupon_bond(M.time(T), notional=100.0), data) == pytest.approx(100.0 * DF, rel=1e-13)
    contract, reference = bond()
    assert price(contract, data) == pytest.approx(reference, rel=1e-13)
    assert price(P.forward(M.asset, M.time(T), K), data) == pytest.approx(DF * (FWD - K), rel=1e-12)
    # one path along the forwards: options are worth their discounted intrinsic value
    assert price(P.european_option(M.asset, M.time(T), K), data) == pytest.approx(DF * (FWD - K), rel=1e-12)
    assert price(P.european_option(M.asset, M.time(T), K, kind="put"), data) == 0.0
    assert price(P.digital_option(M.asset, M.time(T), K, cash=10.0), data) == pytest.approx(10.0 * DF)


@pytest.mark.parametrize(("barrier", "knock", "alive"), [(130.0, "out", True), (103.0, "out", False), (103.0, "in", True)])
def test_fixed_barrier_follows_the_forward_path(barrier: float, knock: str, alive: bool) -> None:
    # forwards at the monitoring dates: 102.0 and 104.1
    dates = [M.time(0.5), M.time(T)]
    contract = P.barrier_option(M.asset, M.time(T), K, barrier, dates, currency=M.base, knock=knock)
    expected = DF * (FWD - K) if alive else 0.0
    assert price(contract, M.dataset("fixed")) == pytest.approx(expected, abs=1e-12)


def test_fixed_choice_statistics_reach_the_collector() -> None:
    state = StatsCollector()
    price(P.european_option(M.asset, M.time(T), K), M.dataset("fixed", flags=Stat.PV_VEC | Stat.CHOICES), py_state=state)
    assert state.stats["PV_VEC"].tolist() == pytest.approx([DF * (FWD - K)])
    assert state.stats["CHOICES"][0][0].tolist() == [1]


@pytest.mark.parametrize("kind", ["call", "put"])
def test_monte_carlo_european_within_sampling_error(kind: str) -> None:
    result = monte_carlo(P.european_option(M.asset, M.time(T), K, kind=kind), M.dataset("mc"), M.simulator())
    reference = BS.price(K, kind)
    assert abs(result.price - reference) < 4 * result.std_error
    assert 0 < result.std_error < 0.01 * reference
    lo, hi = result.confidence_interval
    assert lo < result.price < hi and result.paths == M.paths


def test_monte_carlo_digital_and_barrier_parity() -> None:
    data = M.dataset("mc")
    digital = monte_carlo(P.digital_option(M.asset, M.time(T), K, cash=1.0), data, M.simulator())
    assert abs(digital.price - BS.digital(K)) < 4 * digital.std_error
    # knock-in plus knock-out is the vanilla, path by path: same seed and same
    # event times (a barrier out of reach), hence the same paths
    dates = [M.time(0.25 * (i + 1)) for i in range(4)]
    legs = [
        monte_carlo(P.barrier_option(M.asset, M.time(T), K, 115.0, dates, knock=k), data, M.simulator()).price
        for k in ("in", "out")
    ]
    vanilla = monte_carlo(P.barrier_option(M.asset, M.time(T), K, 1e300, dates), data, M.simulator())
    assert abs(vanilla.price - BS.price(K, "call")) < 4 * vanilla.std_error
    assert sum(legs) == pytest.approx(vanilla.price, rel=1e-12)
    assert 0.0 < legs[1] < vanilla.price


def test_monte_carlo_bond_with_hull_white_paths_matches_the_curve() -> None:
    market = M.replace(paths=50_000)
    result = monte_carlo(P.zero_coupon_bond(M.time(2.0), notional=100.0), market.dataset("mc"), market.rate_simulator())
    assert abs(result.price - 100.0 * M.discount(2.0)) < 4 * result.std_error + 1e-9


def test_monte_carlo_batches_pool_their_paths() -> None:
    one = monte_carlo(P.forward(M.asset, M.time(T), K), M.dataset("mc"), M.simulator(), batches=1)
    three = monte_carlo(P.forward(M.asset, M.time(T), K), M.dataset("mc"), M.simulator(), batches=3)
    assert three.paths == 3 * one.paths
    assert three.std_error == pytest.approx(one.std_error / math.sqrt(3), rel=0.1)


@pytest.mark.parametrize("kind", ["call", "put"])
def test_black_scholes_grid_european(kind: str) -> None:
    value = price(P.european_option(M.asset, M.time(T), K, kind=kind), M.dataset("fd_bs"), "fd_bs")
    assert value == pytest.approx(BS.price(K, kind), rel=2e-3)


def test_black_scholes_grid_early_exercise_and_richardson() -> None:
    data = M.dataset("fd_bs")
    european = price(P.european_option(M.asset, M.time(T), K, kind="put"), data, "fd_bs")
    one_date = price(P.bermudan_option(M.asset, [M.time(T)], K, kind="put"), data, "fd_bs")
    assert one_date == pytest.approx(european, rel=1e-12)
    american = P.american_option(M.asset, M.pricing_ms, M.time(T), K, kind="put", exercises=24)
    coarse = M.replace(n_x=100, timestep=1 / 120).dataset("fd_bs")
    result = richardson(american, coarse, "fd_bs")
    assert result.price > european + 0.05  # early exercise is worth something for a put
    assert result.error_estimate < 0.01
    assert abs(result.fine - price(american, data, "fd_bs")) < 5 * result.error_estimate + 1e-3


def test_american_option_on_the_grid_exercises_at_every_step() -> None:
    # The grid engines price the default American with an exercise date on
    # each of their steps, taken as continuous exercise (EXERCISE
    # "CONTINUOUS"); with "DATES" the same rows are exercised after each
    # step, whose error falls only like the step.
    american = P.american_option(M.asset, M.pricing_ms, M.time(T), K, kind="put")

    def at_dates(data: Any) -> Any:
        fd = FdBlock(data["FD"]["N_X"], None, data["FD"]["TIMESTEP"], exercise="dates")
        return dataset(M.base, M.pricing_ms, M.curves(), fd=fd, bs=BsBlock(M.asset, M.vol))

    # The American: exercise after each step of two fine ladders, extrapolated.
    fine = [price(american, at_dates(M.replace(n_x=1600, timestep=1 / s).dataset("fd_bs")), "fd_bs")
            for s in (800, 1600)]
    reference = 2 * fine[1] - fine[0]
    errors = []
    for steps in (50, 100, 200):
        data = M.replace(n_x=4 * steps, timestep=1 / steps).dataset("fd_bs")
        dates = P.grid_exercise_dates(M.pricing_ms, M.time(T), 1 / steps)
        assert len(dates) == steps
        bermudan = P.bermudan_option(M.asset, [M.pricing_ms, *dates], K, kind="put")
        continuous = price(american, data, "fd_bs")
        assert continuous == price(bermudan, {**data, "FD": {**data["FD"], "EXERCISE": "CONTINUOUS"}}, "fd_bs")
        stepwise = price(american, at_dates(data), "fd_bs")
        assert stepwise == price(bermudan, data, "fd_bs")
        errors.append((continuous - reference, stepwise - reference))
    assert all(abs(c) < abs(d) / 10 for c, d in errors)
    first, second = errors[0][1] - errors[1][1], errors[1][1] - errors[2][1]
    assert first < 0 and 0.35 < second / first < 0.65
    # The package's own grid (about 1000 nodes × 350 steps) is within 2e-5
    # of the American (continuous exercise on 12801 nodes × 3200 steps, which
    # 6400 and 3200 nodes, 3200 and 6400 steps bracket to 7e-6; 401 nodes ×
    # 1000 steps were 8e-4 off), about as far as Richardson's estimate.
    # Its extrapolation gains nothing at this level: the fine run's σ²Δt/h²
    # is twice the sized one.
    american_value = price(american, M.replace(n_x=6400, timestep=1 / 3200).dataset("fd_bs"), "fd_bs")
    result = richardson(american, M.dataset("fd_bs"), "fd_bs")
    assert result.coarse == price(american, M.dataset("fd_bs"), "fd_bs")
    assert abs(result.coarse - american_value) < min(2 * result.error_estimate, 2e-5)
    assert abs(result.price - american_value) < 5e-5 and result.error_estimate < 1e-3


def test_hull_white_grid_bonds_and_forward() -> None:
    data = M.dataset("fd_hw")
    assert price(P.zero_coupon_bond(M.time(T), notional=100.0), data, "fd_hw") == pytest.approx(100.0 * DF, rel=2e-4)
    contract, reference = bond()
    assert price(contract, data, "fd_hw") == pytest.approx(reference, rel=2e-4)
    assert price(P.forward(M.asset, M.time(T), K), data, "fd_hw") == pytest.approx(DF * (FWD - K), rel=2e-3)


def test_exchange_option_on_correlated_paths_matches_margrabe() -> None:
    from statistics import NormalDist

    from morvik import CorrelatedGBM, Curve

    vols, rho = (0.3, 0.2), 0.5
    curves = {M.base: Curve.from_flat_rate(M.rate), "A": Curve.from_flat_forward(100.0, growth=0.02), "B": Curve.from_flat_forward(95.0, growth=0.04)}
    sim = CorrelatedGBM({"A": curves["A"], "B": curves["B"]}, vols, curves[M.base], correlation=[[1, rho], [rho, 1]], paths=40_000, seed=8, antithetic=True)
    exchange = Contract()
    exchange.choose(M.time(T), exchange.track("swap"))
    exchange.pay(M.time(T), 1.0, "A", track="swap").pay(M.time(T), -1.0, "B", track="swap")
    data = dataset(M.base, M.pricing_ms, curves, mc=McBlock(sim.paths))
    result = monte_carlo(exchange, data, sim)
    fa, fb = curves["A"].forward(T), curves["B"].forward(T)
    sd = math.sqrt((vols[0] ** 2 + vols[1] ** 2 - 2 * rho * vols[0] * vols[1]) * T)
    d1 = (math.log(fa / fb) + 0.5 * sd * sd) / sd
    margrabe = DF * (fa * NormalDist().cdf(d1) - fb * NormalDist().cdf(d1 - sd))
    assert abs(result.price - margrabe) < 4 * result.std_error


def test_contracts_go_to_the_module_directly_and_datasets_stay_untouched() -> None:
    import morvik

    contract = P.european_option(M.asset, M.time(T), K)
    data = M.dataset("mc")
    mc_block, assets = dict(data["MC"]), data["ASSETS"]
    # the Contract itself offers the Arrow PyCapsule interface
    direct = morvik.fixed_price(contract, StatsCollector(), M.dataset("fixed"), contract.expressions)
    assert direct == price(contract, M.dataset("fixed"))
    monte_carlo(contract, data, M.simulator())
    assert data["MC"] == mc_block and data["ASSETS"] is assets


def test_what_the_checks_read_from_a_batch_is_its_own_and_goes_with_it() -> None:
    # The words a batch uses are read once per batch object: a batch made
    # after another is gone (perhaps at its address) must be read afresh,
    # and the memo must not keep batches alive.
    import gc
    import weakref

    from morvik._base import columns
    from morvik.errors import ContractError
    from morvik.pricing.checks import check_modelled, has_choices

    american = P.american_option("SPX", M.time(0.0), M.time(1.0), K, kind="put", currency=M.base).to_batch()
    assert has_choices(american) and has_choices(american)
    gone = weakref.ref(american)
    del american
    gc.collect()
    assert gone() is None and all(ref() is not None for ref, _ in columns._MEMO.values())
    for _ in range(50):  # new batches land on freed addresses
        assert not has_choices(P.zero_coupon_bond(M.time(1.0), currency=M.base).to_batch())
    # a choice on an asset the grid holds on its forward curve, refused each time it is asked
    held = P.bermudan_option("OTHER", [M.time(0.5), M.time(1.0)], K, kind="put", currency=M.base).to_batch()
    data = dict(M.dataset("fd_bs"), ASSETS={**M.dataset("fd_bs")["ASSETS"], "OTHER": M.dataset("fd_bs")["ASSETS"][M.asset]})
    for _ in range(2):
        with pytest.raises(ContractError, match="'OTHER', which 'fd_bs' holds on its forward curve"):
            check_modelled(held, data, "fd_bs", [M.asset])
