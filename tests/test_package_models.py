"""Each pricing method's model answers the generic code's questions (its
dataset block, the assets it makes random, what a vega bump moves, where
the grid coordinate is expected to be), and the package's Hull-White and
normal formulas are one copy, accurate where the textbook forms cancel."""

from __future__ import annotations

import math
from decimal import Decimal, getcontext, localcontext

import numpy as np
import pytest

from morvik import FlatMarket
from morvik.models import black_scholes, hull_white
from morvik.models.registry import grid_model_for, model_for
from morvik.risk.measures import _modelled_asset

MARKET = FlatMarket()
SIM_GBM = {"MODEL": "GBM", "ASSET": MARKET.asset, "VOL": 0.2}
SIM_HW = {"MODEL": "HW", "MEANREV": 0.05, "VOL": 0.01}


def _data(method: str, simulator: dict[str, object] | None = None) -> dict[str, object]:
    data = dict(MARKET.dataset(method))  # type: ignore[arg-type]
    data.pop("SIMULATOR", None)  # FlatMarket's own table; the cases set theirs
    if simulator is not None:
        data["SIMULATOR"] = simulator
    return data


# method, SIMULATOR table, block, settings, grid, FlatMarket.vol is its vol,
# random assets, vega key, delta asset
HOOKS = [
    ("fixed", None, None, "FIXED", False, False, (), None, MARKET.asset),
    ("mc", None, None, "MC", False, True, (), None, MARKET.asset),
    ("mc", SIM_GBM, None, "MC", False, True, (MARKET.asset,), ("SIMULATOR", "VOL"), MARKET.asset),
    ("mc", SIM_HW, None, "MC", False, True, (MARKET.base,), ("SIMULATOR", "VOL"), MARKET.asset),
    ("fd_bs", None, "BS", "FD", True, True, (MARKET.asset,), ("BS", "VOL"), MARKET.asset),
    ("fd_hw", None, "HW", "FD", True, False, (MARKET.base,), ("HW", "VOL"), MARKET.asset),
]


@pytest.mark.parametrize("method, simulator, block, settings, grid, flat_vol, assets, vega, delta", HOOKS)
def test_each_method_s_model_answers_as_the_method_did(  # type: ignore[no-untyped-def]
    method, simulator, block, settings, grid, flat_vol, assets, vega, delta
) -> None:
    data = _data(method, simulator)
    model = model_for(method)
    assert model.method == method
    assert (model.block, model.settings, model.grid, model.flat_vol) == (block, settings, grid, flat_vol)
    assert model.block is None or model.block in data
    assert model.random_assets(data) == assets
    assert model.vol_key(data) == vega
    assert _modelled_asset(method, data) == delta
    if grid:
        assert grid_model_for(method) is model
        assert grid_model_for(method).spot_on_grid == (block == "BS")
    else:
        with pytest.raises(ValueError, match="must be 'fd_bs' or 'fd_hw'"):
            grid_model_for(method)


def test_an_unknown_method_has_no_model() -> None:
    with pytest.raises(ValueError, match="unknown method 'fd_xx'; choose one of fixed, mc, fd_hw, fd_bs"):
        model_for("fd_xx")


def test_grid_moments_follow_each_model() -> None:
    times = [0.5, 2.0, 10.0]
    bs = _data("fd_bs")
    centre, moments = grid_model_for("fd_bs").grid_moments(bs, times)
    vol, growth = MARKET.vol, MARKET.rate - MARKET.dividend
    assert centre == pytest.approx(math.log(MARKET.spot), rel=1e-14)
    for t, (mean, sd) in zip(times, moments):
        assert mean == pytest.approx(growth * t - 0.5 * vol * vol * t, rel=1e-12, abs=1e-15)
        assert sd == pytest.approx(vol * math.sqrt(t), rel=1e-15)

    # Hull-White: mean −σ²B²/2 under the forward measure, variance σ²(1 − e^{−2κt})/(2κ).
    hw = _data("fd_hw")
    k, s = MARKET.mean_reversion, MARKET.rate_vol
    centre, moments = grid_model_for("fd_hw").grid_moments(hw, times)
    assert centre == 0.0
    for t, (mean, sd) in zip(times, moments):
        b = (1.0 - math.exp(-k * t)) / k
        assert mean == pytest.approx(-0.5 * s * s * b * b, rel=1e-12)
        assert sd == pytest.approx(s * math.sqrt((1.0 - math.exp(-2.0 * k * t)) / (2.0 * k)), rel=1e-12)
    # As κ → 0 the factor's mean reaches σ²t²/2 and its deviation σ√t (Ho-Lee).
    flat = {**hw, "HW": {**hw["HW"], "MEANREV": 1e-13}}  # type: ignore[dict-item]
    _, [(mean, sd)] = grid_model_for("fd_hw").grid_moments(flat, [3.0])
    assert (mean, sd) == pytest.approx((-0.5 * s * s * 9.0, s * math.sqrt(3.0)), rel=1e-12)


# -- one copy of each formula, checked against 100-digit references ----------

getcontext().prec = 100


def _ref_b(k: Decimal, t: Decimal) -> Decimal:
    return t if k == 0 else (1 - (-k * t).exp()) / k


def _ref_variance(k: Decimal, s: Decimal, t: Decimal) -> Decimal:
    if k == 0:
        return s * s * t**3 / 3
    return s * s / (k * k) * (t - 2 * _ref_b(k, t) + _ref_b(2 * k, t))


def _pi() -> Decimal:
    # the recipe of the decimal module's documentation, at the context's precision
    three = Decimal(3)
    lasts, t, s, n, na, d, da = 0, three, 3, 1, 0, 0, 24
    while s != lasts:
        lasts = s
        n, na = n + na, na + 8
        d, da = d + da, da + 32
        t = (t * n) / d
        s += t
    return +s  # type: ignore[return-value]


def _ref_cdf(x: Decimal) -> Decimal:
    # Φ(x) = 1/2 + φ(x) Σ x^(2n+1) / (2n+1)!!, converging for every x; deep
    # in the tail the sum cancels some 200 digits, hence the precision.
    with localcontext() as ctx:
        ctx.prec = 500
        term, total, n = x, x, 0
        while abs(term) > Decimal(10) ** -300 * abs(total):
            n += 1
            term = term * x * x / (2 * n + 1)
            total += term
        pi = _pi()
        pdf = (-x * x / 2).exp() / (2 * pi).sqrt()
        return +(Decimal("0.5") + pdf * total)


def _ulps(value: float, reference: Decimal) -> float:
    return float(abs(Decimal(value) - reference)) / math.ulp(float(reference))


@pytest.mark.parametrize("kappa, t", [(0.0099, 1.0), (0.00099, 10.0), (1e-9, 1.0), (-1e-9, 5.0), (0.05, 20.0)])
def test_hull_white_b_and_variance_agree_with_the_reference(kappa: float, t: float) -> None:
    k, tt, s = Decimal(kappa), Decimal(t), Decimal(0.01)
    b = _ref_b(k, tt)
    analytic = hull_white.HullWhiteAnalytic(MARKET.curves()[MARKET.base], kappa, 0.01)
    simulator = hull_white.HullWhite(MARKET.curves()[MARKET.base], kappa, 0.01, paths=2)
    assert _ulps(hull_white._b(kappa, t), b) <= 2
    assert _ulps(analytic.b(0.0, t), b) <= 2
    assert _ulps(grid_model_for("fd_hw").sensitivity({"HW": {"MEANREV": kappa}}, t), b) <= 2
    variance = _ref_variance(k, s, tt)
    # Every user gets the same bits: the closed forms, the simulator, arrays.
    assert analytic.integrated_variance(t) == simulator.integrated_variance(t)
    assert float(hull_white._variance(kappa, 0.01, np.array([t]))[0]) == simulator.integrated_variance(t)
    assert _ulps(simulator.integrated_variance(t), variance) <= 4


@pytest.mark.parametrize("x", [-30.0, -5.0, -1.0, -0.0099, 1e-9, 0.5, 3.0])
def test_normal_cdf_agrees_with_the_reference(x: float) -> None:
    reference = _ref_cdf(Decimal(x))
    # Φ's condition number grows like x²: rounding the argument of erfc
    # alone costs that many ulps in the tails.
    assert _ulps(black_scholes._cdf(x), reference) <= 4 + x * x
    assert hull_white._ncdf(x) == black_scholes._cdf(x)
