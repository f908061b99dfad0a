"""A rates market for the tests and benchmarks: an upward curve, Hull-White κ 0.03, σ 0.01, annual schedules."""

from __future__ import annotations

import datetime as dt

from morvik.models import HullWhiteAnalytic, SwaptionQuote
from morvik.models.hull_white import _implied_vol
from morvik.market import Curve, FdBlock, HwBlock, dataset
from morvik.market import Schedule
from morvik.times import MS_PER_YEAR, to_ms

TODAY = dt.date(2025, 1, 1)
CURVE = Curve.from_zero_rates([0.0, 5.0, 10.0, 30.0], [0.02, 0.03, 0.035, 0.04])
KAPPA, SIGMA = 0.03, 0.01
MODEL = HullWhiteAnalytic(CURVE, KAPPA, SIGMA)


def years(day: dt.date | int) -> float:
    return (to_ms(day) - to_ms(TODAY)) / MS_PER_YEAR


def annual(start_year: int, end_year: int, frequency: int = 1) -> Schedule:
    """Unadjusted periods on 1 January, ACT/365F: accruals equal engine time."""
    return Schedule.from_dates(dt.date(start_year, 1, 1), dt.date(end_year, 1, 1), frequency=frequency,
                               convention="unadjusted", day_count="ACT/365F")


def grid(steps: int = 400, n_x: int = 400, horizon: float = 20.0, max_x: float = 0.2) -> dict:
    """The Hull-White grid over `horizon` years in `steps` steps, 2·n_x + 1 nodes."""
    return dataset("USD", TODAY, {"USD": CURVE}, fd=FdBlock(n_x, max_x, horizon / steps), hw=HwBlock(KAPPA, SIGMA))


def jamshidian(schedule: Schedule, strike: float, kind: str) -> float:
    times = [years(t) for t in schedule.payment_times]
    return MODEL.swaption(years(schedule.periods[0].start), times, schedule.accruals, strike, kind)


def forward_rate(schedule: Schedule) -> float:
    times = [years(t) for t in schedule.payment_times]
    annuity = sum(a * CURVE.discount(t) for a, t in zip(schedule.accruals, times))
    return (CURVE.discount(years(schedule.periods[0].start)) - CURVE.discount(times[-1])) / annuity


def coterminal(model: HullWhiteAnalytic, vol_type: str) -> list[SwaptionQuote]:
    """Vols of 1y..5y into a swap ending at 10y, at the money, from `model`."""
    quotes = []
    for k in range(1, 6):
        s = annual(2025 + k, 2035)
        times = [years(t) for t in s.payment_times]
        expiry, fwd = years(s.periods[0].start), forward_rate(s)
        annuity = sum(a * CURVE.discount(t) for a, t in zip(s.accruals, times))
        value = model.swaption(expiry, times, s.accruals, fwd, "payer")
        quotes.append(SwaptionQuote(s, _implied_vol(vol_type, True, fwd, fwd, value, expiry, annuity)))
    return quotes


def quantlib_market(ql):  # type: ignore[no-untyped-def]
    """The peer's copy of the curve (the same discount factors at the knots,
    log-linear between them as ours) as of TODAY, and its Hull-White model:
    (today, curve handle, model)."""
    today = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    ql.Settings.instance().evaluationDate = today
    knots = [0.0, 5.0, 10.0, 30.0]
    dates = [today + int(round(t * 365)) for t in knots]
    curve = ql.DiscountCurve(dates, [CURVE.discount(t) for t in knots], ql.Actual365Fixed(), ql.NullCalendar())
    handle = ql.YieldTermStructureHandle(curve)
    return today, handle, ql.HullWhite(handle, KAPPA, SIGMA)


def quantlib_bermudan(ql, strike: float, t_grid: int, x_grid: int) -> tuple[float, float]:  # type: ignore[no-untyped-def]
    """The 10y x 10y annual Bermudan payer on the peer's finite-difference
    Hull-White engine, with the same curve, dates and accruals (ACT/365F,
    an index whose periods are the swap's, so its floating leg is the
    notional exchange too): (price, seconds)."""
    import time

    _, handle, model = quantlib_market(ql)
    schedule = ql.Schedule(ql.Date(1, 1, 2035), ql.Date(1, 1, 2045), ql.Period(1, ql.Years), ql.NullCalendar(),
                           ql.Unadjusted, ql.Unadjusted, ql.DateGeneration.Backward, False)
    index = ql.IborIndex("flat", ql.Period(1, ql.Years), 0, ql.USDCurrency(), ql.NullCalendar(), ql.Unadjusted,
                         False, ql.Actual365Fixed(), handle)
    underlying = ql.VanillaSwap(ql.VanillaSwap.Payer, 1.0, schedule, strike, ql.Actual365Fixed(), schedule, index,
                                0.0, ql.Actual365Fixed())
    exercise = ql.BermudanExercise([schedule[i] for i in range(len(schedule) - 1)])
    option = ql.Swaption(underlying, exercise)
    option.setPricingEngine(ql.FdHullWhiteSwaptionEngine(model, t_grid, x_grid, 0, 1e-5))
    start = time.perf_counter()
    value = option.NPV()
    return value, time.perf_counter() - start
