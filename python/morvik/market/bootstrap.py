"""A discount curve bootstrapped from deposit and par swap quotes.

Each quote adds one knot at its maturity (its last payment date), solved so
that the quote reprices exactly on the finished curve: deposits in closed
form, par swaps by Newton's method on the knot's log discount factor, the
payment dates between two knots read from the curve's own interpolation (the
engines' rule: the log discount factor is linear between knots, i.e.
forward rates are flat between them). The result is a ``ZERO_RATES``
`Curve` in 365-day years from the pricing date, ready for the engines.

Quotes start `spot_lag` business days after the pricing date (0 by
default: on it); a deposit's tenor end rolls onto a business day of its
calendar, as a swap's dates do. A par swap's floating leg is worth par at
its start by notional exchange on the one curve.
"""

from __future__ import annotations

import datetime as _dt
import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Union

import numpy as np

from .._base.errors import BootstrapError, ScheduleError
from .._base.times import TimeLike, is_tenor
from .._base.units import check_unit
from .schedule import Calendar, Schedule, _date, add_tenor, year_fraction

__all__ = ["BootstrapError", "Deposit", "ParSwap", "Quote", "bootstrap_zero_rates"]

_DAY = 1.0 / 365.0


def _end(start: _dt.date, end: TimeLike | _dt.date | str) -> _dt.date:
    if is_tenor(end):
        return add_tenor(start, str(end))
    return _date(end, "maturity")


def _spot(today: _dt.date, lag: int, calendar: Calendar) -> _dt.date:
    """`lag` business days of `calendar` after `today`."""
    day = today
    while lag:
        day += _dt.timedelta(days=1)
        if calendar.is_business_day(day):
            lag -= 1
    return day


@dataclass(frozen=True)
class Deposit:
    """A deposit from its start to `maturity` (a date, or a tenor such as
    ``"6M"`` from the start, rolled onto a business day of `calendar` by
    `convention`) at simple `rate` under `day_count`. It starts `spot_lag`
    business days after the pricing date (0: on it; 2 is the usual spot
    of USD and EUR deposits)."""

    maturity: TimeLike | _dt.date | str
    rate: float
    day_count: str = "ACT/360"
    calendar: str = "WEEKENDS"
    convention: str = "modified_following"
    spot_lag: int = 0

    def __post_init__(self) -> None:
        check_unit(self.rate, f"the deposit rate to {self.maturity}")


@dataclass(frozen=True)
class ParSwap:
    """A swap to `maturity` whose fixed `rate` makes it worth nothing: fixed
    coupons at `frequency` with `day_count` on dates rolled by `calendar`
    and `convention`, against a floating leg worth par at the start. It
    starts `spot_lag` business days after the pricing date (0: on it)."""

    maturity: TimeLike | _dt.date | str
    rate: float
    frequency: int | str = 1
    day_count: str = "30/360"
    calendar: str = "WEEKENDS"
    convention: str = "modified_following"
    spot_lag: int = 0

    def __post_init__(self) -> None:
        check_unit(self.rate, f"the par swap rate to {self.maturity}")


Quote = Union[Deposit, ParSwap]


def _finite_float(x: float) -> bool:
    try:
        return math.isfinite(x)
    except OverflowError:  # an int beyond the double range
        return False


def _describe(quote: Quote) -> str:
    kind = "deposit" if isinstance(quote, Deposit) else "par swap"
    return f"{kind} to {quote.maturity} at {quote.rate}"


def bootstrap_zero_rates(pricing_date: TimeLike | _dt.date, quotes: Sequence[Quote]) -> tuple[list[float], list[float]]:
    """The knots (365-day years from the pricing date) and continuously
    compounded zero rates of the discount curve that reprices every quote,
    in order of maturity (`morvik.market.bootstrap_curve` makes the `Curve`).

    Refuses quotes whose maturities do not increase, rates that are not
    finite, and quotes that would need a discount factor that is not
    positive, naming the quote."""
    today = _date(pricing_date, "pricing date")
    if not quotes:
        raise BootstrapError("at least one quote is needed")
    times: list[float] = []
    logs: list[float] = []  # L = −ln P at each knot

    def log_at(t: float) -> float:
        # The engines' rule on the knots so far: linear from the origin
        # before the first knot, linear between knots.
        if not times or t <= times[0]:
            return t * logs[0] / times[0] if times else 0.0
        i = int(np.searchsorted(times, t, side="right")) - 1
        i = min(i, len(times) - 2)
        return (t - times[i]) * ((logs[i + 1] - logs[i]) / (times[i + 1] - times[i])) + logs[i]

    for quote in quotes:
        if not isinstance(quote, (Deposit, ParSwap)):
            raise BootstrapError(f"quotes must be Deposit or ParSwap, not {type(quote).__name__}")
        rate = quote.rate
        if isinstance(rate, bool) or not isinstance(rate, (int, float)) or not _finite_float(rate):
            raise BootstrapError(f"{_describe(quote)}: the rate must be a finite number")
        lag = quote.spot_lag
        if isinstance(lag, bool) or not isinstance(lag, int) or lag < 0:
            raise BootstrapError(f"{_describe(quote)}: spot_lag must be a whole number of business days, not {lag!r}")
        try:
            calendar = Calendar(quote.calendar)
            start = _spot(today, lag, calendar)
            if isinstance(quote, Deposit):
                end = _end(start, quote.maturity)
                if is_tenor(quote.maturity):
                    end = calendar.adjust(end, quote.convention)
                payments = [(end, year_fraction(start, end, quote.day_count))]
            else:
                sched = Schedule.from_dates(
                    start, _end(start, quote.maturity), frequency=quote.frequency,
                    calendar=calendar, convention=quote.convention, day_count=quote.day_count,
                )
                payments = [(p.payment, p.accrual) for p in sched.periods]
                end = payments[-1][0]
        except ScheduleError as exc:
            raise BootstrapError(f"{_describe(quote)}: {exc}") from None
        t_start = (start - today).days * _DAY
        t_end = (end - today).days * _DAY
        if t_end <= 0.0:
            raise BootstrapError(f"{_describe(quote)}: the maturity {end} is not after the pricing date {today}")
        if times and t_end <= times[-1]:
            raise BootstrapError(
                f"{_describe(quote)}: maturities must increase, but {end} is not after the previous quote's"
            )
        if isinstance(quote, Deposit):
            growth = 1.0 + rate * payments[0][1]
            if not growth > 0.0:
                raise BootstrapError(f"{_describe(quote)}: gives a discount factor that is not positive")
            t_prev = times[-1] if times else 0.0
            if t_start <= t_prev:
                log_end = log_at(t_start) + math.log(growth)
            else:
                # the start lies between the last knot and the new one, on the
                # line the new knot draws: L(t_s) = (1 − w)·L_prev + w·L_end
                l_prev = logs[-1] if times else 0.0
                w = (t_start - t_prev) / (t_end - t_prev)
                log_end = l_prev + math.log(growth) / (1.0 - w)
            times.append(t_end)
            logs.append(log_end)
            continue
        pay_times = [(d - today).days * _DAY for d, _ in payments]
        accruals = [a for _, a in payments]
        log_end = _solve_par(rate, pay_times, accruals, times, log_at, quote, t_start)
        times.append(t_end)
        logs.append(log_end)
    zero = [lg / t for t, lg in zip(times, logs)]
    return times, zero


def _solve_par(rate: float, pay_times: list[float], accruals: list[float], times: list[float],
               log_at: object, quote: ParSwap, t_start: float = 0.0) -> float:
    """The knot's L at the swap's last payment: Σ r·τ_j·P(t_j) + P(t_n) =
    P(t_s), the value of the floating leg from the start t_s; the P after
    the last knot interpolated towards the new one."""
    assert callable(log_at)
    t_prev = times[-1] if times else 0.0
    l_prev = log_at(t_prev) if times else 0.0
    t_end = pay_times[-1]
    # P(t_s) known from the knots so far, or on the new knot's line (weight w_s)
    w_start = 0.0 if t_start <= t_prev else (t_start - t_prev) / (t_end - t_prev)
    p_start = math.exp(-log_at(t_start)) if t_start <= t_prev else 0.0
    known = 0.0  # coupons paid at or before the last knot
    later: list[tuple[float, float]] = []  # (amount, weight of the new knot)
    for t, a in zip(pay_times, accruals):
        amount = rate * a + (1.0 if t == t_end else 0.0)
        if times and t <= t_prev:
            known += amount * math.exp(-log_at(t))
        else:
            later.append((amount, (t - t_prev) / (t_end - t_prev)))
    if (w_start == 0.0 and known >= p_start) or not all(amount > 0.0 for amount, _ in later):
        raise BootstrapError(f"{_describe(quote)}: would need a discount factor that is not positive")

    def excess(x: float) -> tuple[float, float]:
        start = p_start if w_start == 0.0 else math.exp(-((1.0 - w_start) * l_prev + w_start * x))
        # d(−P(t_s))/dx = w_s·P(t_s): the start moves with the new knot too
        value, slope = known - start, w_start * start
        for amount, w in later:
            # capped at e^709: far out in the bracket's search the leg is only "too large", not an overflow
            p = amount * math.exp(min(-((1.0 - w) * l_prev + w * x), 709.0))
            value += p
            slope -= w * p
        return value, slope

    # The leg falls as x grows: bracket, then Newton kept in the bracket.
    lo, hi = l_prev - 1.0, l_prev + 1.0
    for _ in range(200):
        if excess(lo)[0] > 0.0:
            break
        lo -= 2.0 * (hi - lo)
    for _ in range(200):
        if excess(hi)[0] < 0.0:
            break
        hi += 2.0 * (hi - lo)
    if not (excess(lo)[0] > 0.0 > excess(hi)[0]):
        raise BootstrapError(f"{_describe(quote)}: no positive discount factor reprices it")
    x = l_prev
    for _ in range(200):
        f, df = excess(x)
        if f == 0.0:
            break
        if f > 0.0:
            lo = x
        else:
            hi = x
        nxt = x - f / df if df != 0.0 else 0.5 * (lo + hi)  # a flat leg (underflowed): bisect
        if abs(nxt - x) <= 4e-16 * max(1.0, abs(x)):
            x = nxt
            break
        if not lo < nxt < hi:
            nxt = 0.5 * (lo + hi)
        x = nxt
    if not math.isfinite(x):
        raise BootstrapError(f"{_describe(quote)}: no finite discount factor reprices it")
    return x
