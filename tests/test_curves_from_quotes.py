"""Curves bootstrapped from quotes, and Hull-White calibrated to swaption volatilities."""

from __future__ import annotations

import datetime as dt
import math
import time
import warnings
from collections.abc import Callable
from typing import TypeVar

import pytest

from morvik.market import BootstrapError, Deposit, ParSwap, bootstrap_curve
from morvik.market import Curve
from morvik.errors import CalibrationWarning
from morvik.models import CalibrationError, HullWhiteAnalytic, SwaptionQuote, calibrate_hull_white
from morvik.market import Calendar, Schedule, add_tenor, year_fraction
from morvik.errors import UnitWarning
from rates_util import CURVE, TODAY, annual, coterminal, years

T = TypeVar("T")


def _as_given(make: Callable[[], T]) -> T:
    """A quote made on purpose with a rate that looks like percent."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UnitWarning)
        return make()

QUOTES = [
    Deposit("1M", 0.030), Deposit("3M", 0.031), Deposit("6M", 0.0315),
    ParSwap("1Y", 0.032, frequency=2, calendar="NYSE"),
    ParSwap("2Y", 0.033, frequency=2, calendar="NYSE"),
    ParSwap("5Y", 0.035, calendar="NYSE"), ParSwap("10Y", 0.037, calendar="NYSE"),
    ParSwap("30Y", 0.036, calendar="NYSE", day_count="ACT/360"),
]


def test_bootstrapped_curve_reprices_every_quote() -> None:
    curve = Curve.from_quotes(TODAY, QUOTES)
    for q in QUOTES:
        if isinstance(q, Deposit):
            # a deposit's end rolls onto a business day (2025-02-01 is a Saturday)
            end = Calendar(q.calendar).adjust(add_tenor(TODAY, str(q.maturity)), q.convention)
            value = curve.discount(years(end)) * (1.0 + q.rate * year_fraction(TODAY, end, q.day_count)) - 1.0
        else:
            s = Schedule.from_dates(TODAY, q.maturity, frequency=q.frequency, calendar=q.calendar,
                                    day_count=q.day_count)
            value = sum(q.rate * p.accrual * curve.discount(years(p.payment)) for p in s.periods)
            value += curve.discount(years(s.periods[-1].payment)) - 1.0
        assert abs(value) < 1e-12, q
    assert all(math.isfinite(z) for z in curve.points[:, 1])


@pytest.mark.parametrize(("quotes", "message"), [
    ([Deposit("6M", 0.03), Deposit("3M", 0.03)], "deposit to 3M at 0.03: maturities must increase"),
    ([Deposit("1Y", -0.99)], "deposit to 1Y at -0.99: gives a discount factor that is not positive"),
    # The first year's coupon alone is worth more than par: the 2y discount factor would be negative.
    ([ParSwap("1Y", 0.03), _as_given(lambda: ParSwap("2Y", 1.5))], "par swap to 2Y at 1.5: would need a discount factor that is not"),
    ([ParSwap("2Y", math.nan)], "par swap to 2Y at nan: the rate must be a finite number"),
    ([Deposit("0D", 0.03)], "is not after the pricing date"),
    ([ParSwap("2Y", 0.03, calendar="MOON")], "par swap to 2Y at 0.03: unknown calendar 'MOON'"),
    ([], "at least one quote"),
])
def test_quotes_that_cannot_be_bootstrapped_are_named(quotes: list, message: str) -> None:  # type: ignore[type-arg]
    with pytest.raises(BootstrapError, match=message):
        bootstrap_curve(TODAY, quotes)


@pytest.mark.parametrize("vol_type", ["normal", "lognormal"])
@pytest.mark.parametrize("fit_kappa", [False, True])
def test_calibration_reproduces_a_coterminal_strip(vol_type: str, fit_kappa: bool) -> None:
    quotes = coterminal(HullWhiteAnalytic(CURVE, 0.05, 0.008), vol_type)
    start = time.perf_counter()
    fit = calibrate_hull_white(quotes, CURVE, TODAY, mean_reversion=0.02 if fit_kappa else 0.05,
                               fit_mean_reversion=fit_kappa, vol_type=vol_type)  # type: ignore[arg-type]
    assert time.perf_counter() - start < 1.0
    assert max(abs(r) for r in fit.residuals) < 1e-6
    assert fit.vol == pytest.approx(0.008, rel=1e-6)
    assert fit.mean_reversion == pytest.approx(0.05, rel=1e-5)


def _vol_misses(sigma: float, targets: list[float]) -> float:
    model = [q.vol for q in coterminal(HullWhiteAnalytic(CURVE, 0.03, sigma), "normal")]
    return sum((m - t) ** 2 for m, t in zip(model, targets))


@pytest.mark.parametrize(("vols", "worst"), [
    ([0.0105, 0.0102, 0.0100, 0.0098, 0.0095], r"quote 4 \(expiry 2030-01-01, end 2035-01-01\) by \+0.00057"),
    # One quote three times its neighbours: no single σ follows the strip.
    (None, r"quote 2 \(expiry 2028-01-01, end 2035-01-01\)"),
])
def test_a_strip_one_sigma_cannot_follow_returns_its_best_fit(vols: list[float] | None, worst: str) -> None:
    if vols is None:
        quotes = coterminal(HullWhiteAnalytic(CURVE, 0.05, 0.008), "normal")
        quotes[2] = SwaptionQuote(quotes[2].schedule, 3 * quotes[2].vol)
    else:
        quotes = [SwaptionQuote(annual(2025 + k, 2035), v) for k, v in enumerate(vols, start=1)]
    targets = [q.vol for q in quotes]
    with pytest.warns(CalibrationWarning, match="best fit misses " + worst):
        fit = calibrate_hull_white(quotes, CURVE, TODAY)  # κ fixed at 0.03, tolerance 1e-4
    assert not fit.within_tolerance and max(abs(r) for r in fit.residuals) > 1e-4
    assert fit.residuals == pytest.approx([m - t for m, t in zip(fit.model_vols, targets)], abs=1e-15)
    # The least-squares best: a σ either side misses the quotes by more.
    best = _vol_misses(fit.vol, targets)
    assert best < _vol_misses(fit.vol * 1.001, targets) and best < _vol_misses(fit.vol * 0.999, targets)
    with warnings.catch_warnings():
        warnings.simplefilter("error", CalibrationWarning)
        loose = calibrate_hull_white(quotes, CURVE, TODAY, tolerance=1.0)
    assert loose.within_tolerance and loose.vol == fit.vol


def test_targets_out_of_reach_are_named() -> None:
    with pytest.raises(CalibrationError, match="cannot fit quote 0"), \
            pytest.warns(UnitWarning, match="normal volatility = 5, .*did you mean 0.0005 \\(5 basis points\\)"):
        calibrate_hull_white([SwaptionQuote(annual(2026, 2035), 5.0)], CURVE, TODAY)
    with pytest.raises(CalibrationError, match="quote 0 .*positive and finite"):
        calibrate_hull_white([SwaptionQuote(annual(2026, 2035), -0.01)], CURVE, TODAY)
    with pytest.raises(CalibrationError, match="expiry must be after the pricing time"):
        calibrate_hull_white([SwaptionQuote(annual(2026, 2035), 0.01)], CURVE, dt.date(2027, 1, 1))
