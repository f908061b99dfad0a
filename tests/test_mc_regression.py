"""Regression choices in Monte Carlo: early exercise without foresight."""

from __future__ import annotations

import math

import numpy as np
import pytest

import _morvik
import morvik
from morvik import Contract, Curve, HullWhite, products
from morvik.models import HullWhiteAnalytic
from morvik.models import FlatMarket

DATASET_ERROR = "Error while parsing Dataset, caused by\n"


def put_market(spot: float = 36.0, paths: int = 20_000) -> FlatMarket:
    return FlatMarket(spot=spot, rate=0.06, vol=0.2, paths=paths, antithetic=False, n_x=300, timestep=1 / 250)


def bermudan_put(market: FlatMarket, years: float = 1.0, dates: int = 50) -> Contract:
    return products.american_option(market.asset, market.time(0), market.time(years), 40.0, kind="put",
                                     exercises=dates)


def with_regression(data: dict, **settings: object) -> dict:
    out = dict(data)
    out["MC"] = dict(data["MC"], REGRESSION=settings)
    return out


def raw_run(contract: Contract, market: FlatMarket, sim: object, **settings: object) -> float:
    events, exprs = morvik.pricing.resolve(contract)
    return _morvik.mc_price(events, sim, with_regression(market.dataset("mc"), **settings), exprs)


@pytest.mark.parametrize("spot", [36.0, 40.0, 44.0])
def test_bermudan_put_is_bracketed_by_regression_and_pathwise(spot: float) -> None:
    # The reduced form of bench/bench_lsm.py: the frozen-rule price is
    # within sampling error of the grid's Bermudan and the pathwise value
    # on the same paths lies far above.
    market = put_market(spot)
    put = bermudan_put(market)
    grid = morvik.price(put, market.dataset("fd_bs"), "fd_bs")
    result = morvik.monte_carlo(put, market.dataset("mc"), market.simulator(), choices="regression")
    assert abs(result.price - grid) < 3 * result.std_error + 0.02
    assert result.pathwise_price is not None and result.pathwise_price > grid + 5 * result.std_error
    assert result.exercise_probability is not None
    shares = list(result.exercise_probability.values())
    assert len(shares) == 50 and all(0.0 <= s <= 1.0 for s in shares) and 0.1 < sum(shares) <= 1.0


def test_frozen_coefficients_replay_the_fit_and_default_stays_pathwise() -> None:
    market = put_market(paths=4000)
    put = bermudan_put(market, dates=10)
    sim = market.simulator()
    fitted = raw_run(put, market, sim)
    coefficients = sim.stats["REGRESSION_COEFFICIENTS"]
    pathwise_vec = sim.stats["PATHWISE_PV_VEC"]
    assert coefficients.shape == (10, 1 + 2 + 4)
    sim.reset()
    assert raw_run(put, market, sim, COEFFICIENTS=coefficients) == fitted
    # A fit on every s-th candidate (FIT_PATHS below the candidates) is
    # replayed as exactly.
    sim.reset()
    sampled = raw_run(put, market, sim, FIT_PATHS=500)
    sampled_coefficients = sim.stats["REGRESSION_COEFFICIENTS"]
    assert not np.array_equal(sampled_coefficients, coefficients) and sampled == pytest.approx(fitted, abs=0.1)
    sim.reset()
    assert raw_run(put, market, sim, FIT_PATHS=500, COEFFICIENTS=sampled_coefficients) == sampled
    # Without the key: the pathwise price, and it equals the pathwise
    # statistic of the regression run on the same paths.
    sim.reset()
    events, exprs = morvik.pricing.resolve(put)
    plain = _morvik.mc_price(events, sim, market.dataset("mc"), exprs)
    assert plain == pytest.approx(float(np.mean(pathwise_vec)), rel=1e-14)
    assert "REGRESSION_COEFFICIENTS" not in sim.stats
    # The package fits on other paths than it prices.
    result = morvik.monte_carlo(put, market.dataset("mc"), market.simulator(), choices="regression")
    assert not np.array_equal(result.coefficients, coefficients)


class SpotOrNan:
    """Phrase: the spot, NaN where it is below 30 (deep in the money)."""

    def __call__(self, inputs: list[np.ndarray]) -> list[np.ndarray]:
        s = np.asarray(inputs[0], dtype=np.float64)
        return [np.where(s < 30.0, np.nan, s)]


def test_collinear_and_constant_regressors_change_nothing() -> None:
    # The spot repeats the put's own amount (K - S): the pivoted QR leaves
    # the repeat out instead of dividing by a vanishing pivot.
    market = put_market(paths=4000)
    put = bermudan_put(market, dates=10)
    sim = market.simulator()
    alone = raw_run(put, market, sim)
    sim.reset()
    with_spot = raw_run(put, market, sim, REGRESSORS=[market.asset])
    assert with_spot == pytest.approx(alone, rel=1e-9)
    # Degree 8: the standardised basis and the QR stay accurate where raw
    # powers of the amount through normal equations would not.
    sim.reset()
    assert raw_run(put, market, sim, DEGREE=8) == pytest.approx(alone, abs=0.05)
    # A phrase regressor that is NaN on some paths: those paths continue,
    # the fit on the others is unharmed.
    put.phrase("spot_or_nan", SpotOrNan(), [market.asset])
    sim.reset()
    patchy = raw_run(put, market, sim, REGRESSORS=["spot_or_nan"])
    assert math.isfinite(patchy) and patchy == pytest.approx(alone, abs=0.1)
    fitted = sim.stats["REGRESSION_COEFFICIENTS"]
    assert np.all(np.isfinite(fitted))  # so the fit can be handed back
    sim.reset()
    assert raw_run(put, market, sim, REGRESSORS=["spot_or_nan"], COEFFICIENTS=fitted) == patchy
    # Every path alike (the curves): nothing varies, nothing is NaN.
    flat = raw_run(put, market, morvik.CurvePaths(), DEGREE=2)
    assert math.isfinite(flat)


def test_no_path_in_the_money_means_no_exercise() -> None:
    market = put_market(spot=400.0, paths=2000)
    put = bermudan_put(market, dates=5)
    sim = market.simulator()
    assert raw_run(put, market, sim) == 0.0
    assert set(sim.stats["EXERCISE_PROBABILITY"].values()) == {0.0}
    # Every date before expiry has nothing to fit; at expiry both sides are
    # known, so the path's own comparison decides (mode 2).
    np.testing.assert_array_equal(sim.stats["REGRESSION_COEFFICIENTS"][:, 0], [-1.0, -1.0, -1.0, -1.0, 2.0])


def test_bond_option_under_hull_white_needs_no_foresight() -> None:
    # A choice at expiry over the bond's later cashflow: the pathwise rule
    # sees each path's future discounting; the regression on the bond's
    # price at expiry does not.
    market = FlatMarket(rate=0.05, mean_reversion=0.1, rate_vol=0.01, paths=40_000)
    expiry, maturity, strike = 1.0, 3.0, 0.905
    option = Contract()
    option.choose(market.time(expiry), option.track("exercise"), by="holder")
    option.pay(market.time(expiry), -strike, market.base, track="exercise")
    option.pay(market.time(maturity), 1.0, market.base, track="exercise")
    option.regress_on(["P3"])  # the contract names its regressor
    sim = HullWhite(Curve.from_flat_rate(0.05), 0.1, 0.01, paths=market.paths, seed=3, bonds={"P3": maturity})
    result = morvik.monte_carlo(option, market.dataset("mc"), sim, choices="regression")
    reference = HullWhiteAnalytic(Curve.from_flat_rate(0.05), 0.1, 0.01).bond_option(expiry, maturity, strike)  # Jamshidian
    assert abs(result.price - reference) < 3 * result.std_error
    assert result.pathwise_price is not None and result.pathwise_price > reference * 1.3


def test_hull_white_bond_prices_are_martingales_under_the_bank_account() -> None:
    curve = Curve.from_zero_rates([0.0, 1.0, 5.0], [0.02, 0.03, 0.04])
    sim = HullWhite(curve, 0.3, 0.02, paths=200_000, seed=4, bonds={"P4": 4.0})
    df = sim.advance(0.5) * sim.advance(1.5)
    deflated = df * sim.get_value("P4")
    assert abs(deflated.mean() - curve.discount(4.0)) < 4 * deflated.std() / math.sqrt(deflated.size)
    with pytest.raises(morvik.MarketError, match="maturity"):
        HullWhite(curve, 0.3, 0.02, paths=2, bonds={"P": -1.0})


@pytest.mark.parametrize(
    ("settings", "paths", "message"),
    [
        ("cubic", 100, "Error in value of REGRESSION"),
        ({"DEGREE": 0}, 100, "key 'DEGREE' of MC REGRESSION: the polynomial degree must be an integer from 1 to 8"),
        ({"DEGREE": 9}, 100, "key 'DEGREE'"),
        ({"DEGREE": "3"}, 100, "key 'DEGREE'"),
        ({"REGRESSORS": "SPX"}, 100, "key 'REGRESSORS' of MC REGRESSION: a list of names"),
        ({"REGRESSORS": ["SPX", 1]}, 100, "key 'REGRESSORS'"),
        ({"REGRESSORS": ["SPX", "SPX"]}, 100, "'SPX' is listed twice"),
        ({"FIT": "some"}, 100, "key 'FIT' of MC REGRESSION: choose 'in_the_money'"),
        ({"FIT_PATHS": 0}, 100, "key 'FIT_PATHS' of MC REGRESSION: the number of candidate paths"),
        ({"FIT_PATHS": 2.5}, 100, "key 'FIT_PATHS'"),
        ({"FIT_PATHS": 3}, 100, "key 'FIT_PATHS' of MC REGRESSION: 3 is below the number of basis terms (4)"),
        ({"DEGREE": 8, "REGRESSORS": ["a", "b", "c"]}, 10**6, "495 basis terms, more than 200"),
        ({"DEGREE": 3}, 3, "PATHS (3) is below the number of basis terms (4)"),
        ({"COEFFICIENTS": np.zeros((5, 6))}, 100, "with 7 columns"),
        ({"COEFFICIENTS": [[0.0] * 7] * 5}, 100, "got a 'list' object"),
        ({"COEFFICIENTS": np.zeros((4, 7))}, 100, "the contract has 5 choice rows, the array 4 rows"),
    ],
)
def test_bad_settings_are_dataset_errors_naming_the_key(settings: object, paths: int, message: str) -> None:
    market = put_market(paths=paths)
    put = bermudan_put(market, dates=5)
    data = market.dataset("mc")
    data["MC"]["REGRESSION"] = settings
    events, exprs = morvik.pricing.resolve(put)
    with pytest.raises(RuntimeError) as info:
        _morvik.mc_price(events, morvik.CurvePaths(), data, exprs)
    assert str(info.value).startswith(DATASET_ERROR)
    assert message in str(info.value)


def test_unknown_regressor_name_is_refused_with_the_key() -> None:
    market = put_market(paths=100)
    with pytest.raises(RuntimeError, match="Invalid value 'nowhere' for key 'REGRESSORS'"):
        raw_run(bermudan_put(market, dates=5), market, market.simulator(), REGRESSORS=["nowhere"])
    with pytest.raises(ValueError, match="need choices='regression'"):
        morvik.monte_carlo(bermudan_put(market), market.dataset("mc"), market.simulator(), choices="foresight",
                           degree=2)
    with pytest.raises(RuntimeError, match="key 'FIT_PATHS' of MC REGRESSION: 2 is below"):
        morvik.monte_carlo(bermudan_put(market), market.dataset("mc"), market.simulator(), choices="regression",
                           fit_paths=2)
