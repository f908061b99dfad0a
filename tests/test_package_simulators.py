"""Path simulators: moments against theory within sampling error."""

from __future__ import annotations

import math

import numpy as np
import pytest

from morvik import GBM, CorrelatedGBM, Curve, HullWhite, MarketError

RATE = Curve.from_flat_rate(0.03)
PATHS = 200_000


def test_gbm_is_lognormal_around_the_forward_and_discounts_by_the_curve() -> None:
    fwd = Curve.from_flat_forward(100.0, growth=0.01)
    sim = GBM("SPX", fwd, 0.25, RATE, paths=PATHS, seed=11)
    np.testing.assert_allclose(sim.get_value("SPX"), 100.0, rtol=1e-15)  # at the pricing time
    dfs = [sim.advance(t) for t in (0.25, 1.0, 2.0)]
    assert math.prod(dfs) == pytest.approx(RATE.discount(2.0), rel=1e-14)
    s = sim.get_value("SPX")
    assert abs(s.mean() - fwd.forward(2.0)) < 4 * s.std() / math.sqrt(PATHS)
    logs = np.log(s / fwd.forward(2.0))
    assert logs.var() == pytest.approx(0.25**2 * 2.0, rel=0.02)
    assert sim.get_value("USD") is None  # left to the engine's curves


def test_reset_replays_the_same_paths_and_batches_differ() -> None:
    sim = GBM("X", Curve.from_flat_forward(1.0), 0.2, RATE, paths=8, seed=3)
    sim.advance(1.0)
    first = sim.get_value("X")
    sim.reset()
    sim.advance(1.0)
    np.testing.assert_array_equal(sim.get_value("X"), first)
    sim.reset(batch=1)
    sim.advance(1.0)
    assert not np.array_equal(sim.get_value("X"), first)


def test_antithetic_paths_mirror_each_other() -> None:
    sim = GBM("X", Curve.from_flat_forward(1.0), 0.2, RATE, paths=10, seed=5, antithetic=True)
    sim.advance(0.5)
    sim.advance(1.5)
    w = np.log(sim.get_value("X")) + 0.5 * 0.04 * 1.5
    np.testing.assert_allclose(w[:5], -w[5:], atol=1e-12)
    with pytest.raises(MarketError, match="even"):
        GBM("X", Curve.from_flat_forward(1.0), 0.2, RATE, paths=5, antithetic=True)


def test_correlated_assets_have_the_asked_correlation() -> None:
    corr = [[1.0, 0.6, -0.3], [0.6, 1.0, 0.0], [-0.3, 0.0, 1.0]]
    fwds = {n: Curve.from_flat_forward(50.0) for n in ("A", "B", "C")}
    sim = CorrelatedGBM(fwds, {"A": 0.1, "B": 0.3, "C": 0.2}, RATE, correlation=corr, paths=PATHS, seed=2)
    sim.advance(0.5)
    sim.advance(1.0)
    logs = np.log([sim.get_value(n) for n in ("A", "B", "C")])
    np.testing.assert_allclose(np.corrcoef(logs), corr, atol=0.01)
    with pytest.raises(MarketError, match="positive definite"):
        CorrelatedGBM(fwds, [0.1] * 3, RATE, correlation=[[1, 0.9, 0.9], [0.9, 1, -0.9], [0.9, -0.9, 1]], paths=4)


def test_hull_white_matches_the_curve_and_the_factor_law() -> None:
    kappa, sigma = 0.3, 0.02
    disc = Curve.from_zero_rates([0.0, 1.0, 5.0], [0.02, 0.03, 0.04])
    sim = HullWhite(disc, kappa, sigma, paths=PATHS, seed=9, factor_name="x")
    df = np.ones(PATHS)
    for t in (0.1, 1.0, 2.5):
        df *= sim.advance(t)
    # Exact discretisation: the mean discount is the curve's at any step sizes.
    assert abs(df.mean() - disc.discount(2.5)) < 4 * df.std() / math.sqrt(PATHS)
    x = sim.get_value("x")
    assert x.mean() == pytest.approx(0.0, abs=4 * x.std() / math.sqrt(PATHS))
    assert x.var() == pytest.approx(sigma**2 * -math.expm1(-2 * kappa * 2.5) / (2 * kappa), rel=0.02)
    # ln of the discount is normal with the integrated-factor variance
    assert np.log(df).var() == pytest.approx(sim.integrated_variance(2.5), rel=0.02)
    assert sim.get_value("USD") is None


def test_hull_white_without_mean_reversion_is_the_ho_lee_limit() -> None:
    sim = HullWhite(RATE, 0.0, 0.01, paths=PATHS, seed=4, factor_name="x")
    near = HullWhite(RATE, 1e-9, 0.01, paths=PATHS, seed=4, factor_name="x")
    df = sim.advance(0.5) * sim.advance(3.0)
    np.testing.assert_allclose(df, near.advance(0.5) * near.advance(3.0), rtol=1e-9)
    assert sim.integrated_variance(3.0) == pytest.approx(0.01**2 * 27.0 / 3.0, rel=1e-15)
    assert abs(df.mean() - RATE.discount(3.0)) < 4 * df.std() / math.sqrt(PATHS)
    assert sim.get_value("x").var() == pytest.approx(0.01**2 * 3.0, rel=0.02)


def test_simulators_refuse_to_step_backwards() -> None:
    sim = HullWhite(RATE, 0.1, 0.01, paths=4)
    sim.advance(1.0)
    with pytest.raises(ValueError, match="does not move forward"):
        sim.advance(1.0)
