"""Sobol paths in Brownian-bridge order: exact in law, far smaller errors
than pseudo-random paths, an honest error from the scrambled batches, and
refusals where the points would lose their balance."""

from __future__ import annotations

import math
import sys
from typing import Any

import numpy as np
import pytest
from scipy.special import ndtr

from morvik import GBM, CorrelatedGBM, Curve, FlatMarket, HullWhite, MarketError, monte_carlo
from morvik._base.errors import PricingError
from morvik import products as P
from morvik.models import geometric_asian
from morvik.pricing import ControlVariate

RATE = Curve.from_flat_rate(0.03)
FWD = Curve.from_flat_forward(100.0, growth=0.01)
GRID = [k / 16 for k in range(1, 17)]
M = FlatMarket(paths=2**12, dividend=0.01, vol=0.25)


def gbm(sampler: Any = "sobol", **kw: Any) -> GBM:
    kw.setdefault("paths", 2**12)
    return GBM("X", FWD, 0.25, RATE, sampler=sampler, **kw)


def log_paths(sim: GBM, times: list[float]) -> np.ndarray:
    rows = []
    for t in times:
        sim.advance(t)
        rows.append(np.log(sim.get_value("X") / FWD.forward(t)) + 0.5 * 0.25**2 * t)
    return np.array(rows)  # σ W(t), one row per time


def test_sobol_brownian_paths_have_the_exact_law_on_any_stops_of_the_grid() -> None:
    sim = gbm(seed=7)
    sim.prepare(GRID)
    w = log_paths(sim, GRID) / 0.25
    dw = np.diff(np.vstack([np.zeros(sim.paths), w]), axis=0) / math.sqrt(1 / 16)
    # balanced points: increments standard normal and uncorrelated far below pseudo-random noise
    np.testing.assert_allclose(dw.mean(axis=1), 0.0, atol=2e-3)
    np.testing.assert_allclose(np.cov(dw), np.eye(16), atol=0.03)
    # stepping over grid times gives the same path at the times it stops at
    sim.reset()
    skipping = log_paths(sim, GRID[1::3]) / 0.25
    np.testing.assert_allclose(skipping, w[1::3], rtol=1e-12, atol=1e-12)
    assert np.corrcoef(w[-1], w[0])[0, 1] == pytest.approx(1 / 4, abs=0.02)
    # bridge order: the first Sobol coordinate, one point in each 1/4096 of [0, 1), sets the end point
    cells = np.floor(np.sort(ndtr(w[-1])) * sim.paths)
    np.testing.assert_array_equal(cells, np.arange(sim.paths))


def test_scrambles_replay_on_reset_and_differ_between_batches_and_seeds() -> None:
    sim = gbm(seed=3)
    sim.prepare([0.5, 1.0])
    first = log_paths(sim, [0.5, 1.0])
    sim.reset(0)
    np.testing.assert_array_equal(log_paths(sim, [0.5, 1.0]), first)
    for batch, calibration, seed in [(1, False, 3), (0, True, 3), (0, False, 4)]:
        other = gbm(seed=seed)
        other.prepare([0.5, 1.0])
        other.reset(batch, calibration=calibration)
        assert not np.allclose(log_paths(other, [0.5, 1.0]), first)


def test_sobol_asian_error_is_twenty_times_below_pseudo_and_honestly_estimated() -> None:
    # 16 fixings, 16 batches of 4096 paths: the batch means' spread against the closed form
    contract = P.asian_option(M.asset, [M.time(t) for t in GRID], 100.0, average="geometric")
    known = geometric_asian(M.spot, 100.0, GRID, 1.0, rate=M.rate, vol=M.vol, dividend=M.dividend)
    curves = M._curves()

    def run(sampler: str, seed: int) -> Any:
        sim = GBM(M.asset, curves[M.asset], M.vol, curves[M.base], paths=2**12, seed=seed, sampler=sampler)  # type: ignore[arg-type]
        return monte_carlo(contract, M.dataset("mc"), sim, batches=16, progress=False)

    pseudo = run("pseudo", 0)
    sobol = [run("sobol", seed) for seed in range(6)]
    assert pseudo.error_from == "paths" and {r.error_from for r in sobol} == {"batches"}
    true_error = math.sqrt(np.mean([(r.price - known) ** 2 for r in sobol]))
    estimate = math.sqrt(np.mean([r.std_error**2 for r in sobol]))
    assert true_error < pseudo.std_error / 20
    assert estimate < pseudo.std_error / 20
    assert 0.5 < estimate / true_error < 2.0
    assert "error from batches" in repr(sobol[0]) and sobol[0].rows()[0]["error_from"] == "batches"


def test_every_simulator_prices_within_its_batch_error() -> None:
    disc = Curve.from_zero_rates([0.0, 1.0, 5.0], [0.02, 0.03, 0.04])
    hw = HullWhite(disc, 0.3, 0.02, paths=2**12, seed=1, sampler="sobol")
    assert monte_carlo(P.zero_coupon_bond(M.time(3.0)), M.replace(rate=0.0).dataset("mc"), hw, batches=8,
                       progress=False).price == pytest.approx(disc.discount(3.0), rel=1e-3)
    pair = CorrelatedGBM({"A": FWD, "B": FWD}, [0.2, 0.3], RATE, correlation=[[1, 0.6], [0.6, 1]], paths=2**14,
                         seed=2, sampler="sobol")
    pair.prepare([0.5, 1.0])
    pair.advance(0.5)
    pair.advance(1.0)
    np.testing.assert_allclose(np.corrcoef(np.log([pair.get_value("A"), pair.get_value("B")]))[0, 1], 0.6,
                               atol=0.01)
    # a control variate on other dates: the paths are laid out on the union of both grids
    fixings = [M.time(t) for t in GRID]
    call = P.european_option(M.asset, M.time(1.0), 100.0)
    curves = M._curves()
    sim = GBM(M.asset, curves[M.asset], M.vol, curves[M.base], paths=2**12, sampler="sobol")
    plain = monte_carlo(P.asian_option(M.asset, fixings, 100.0), M.dataset("mc"), sim, batches=8, progress=False)
    controlled = monte_carlo(P.asian_option(M.asset, fixings, 100.0), M.dataset("mc"), sim, batches=8,
                             progress=False, control=ControlVariate(call, M.black_scholes(1.0).price(100.0)))
    assert controlled.error_from == "batches"
    assert abs(controlled.price - plain.price) < 4 * math.hypot(controlled.std_error, plain.std_error)
    # regression choices: the fit's calibration paths are a scramble of their own on the same grid
    put = P.bermudan_option(M.asset, [M.time(k / 12) for k in range(1, 13)], 100.0, kind="put")
    sobol = monte_carlo(put, M.dataset("mc"), sim, batches=8, progress=False)
    pseudo = monte_carlo(put, M.dataset("mc"), M.replace(paths=20_000).simulator(), progress=False)
    assert sobol.choices == "regression"
    assert abs(sobol.price - pseudo.price) < 4 * math.hypot(sobol.std_error, pseudo.std_error)


@pytest.mark.parametrize(
    ("make", "match"),
    [
        (lambda: gbm(paths=3000), r"power-of-two.*paths=2048 or 4096"),
        (lambda: gbm(antithetic=True), "drop antithetic"),
        (lambda: gbm(sampler="halton"), "'pseudo' or 'sobol'"),
        (lambda: gbm().advance(0.5), r"prepare\(times\)"),
        (lambda: (s := gbm(), s.prepare([1.0]), s.advance(0.5)), r"off the Sobol sampler's prepared times"),
        (lambda: gbm().prepare(np.linspace(0.001, 1, 30_000)), "sampler='pseudo' or fewer"),
        (lambda: monte_carlo(P.european_option(M.asset, M.time(1.0), 100.0), M.dataset("mc"), gbm()), "batches=8"),
    ],
)
def test_sobol_refusals_name_the_fix(make: Any, match: str) -> None:
    with pytest.raises((MarketError, PricingError), match=match):
        make()


def test_without_scipy_a_sobol_simulator_says_what_to_install(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "scipy.stats", None)
    with pytest.raises(ImportError, match=r"pip install 'morvik\[qmc\]'"):
        gbm()
    gbm("pseudo")  # the default sampler needs no SciPy
