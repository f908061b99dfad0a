"""Interest-rate products as contracts: legs, swaps, swaptions, caps and
floors, callable and puttable bonds.

Every builder takes a `Schedule` (dates, payment dates and accrual
fractions) and returns a `Contract` whose price track is ``"price"``. They
use amounts of the currency, tracks and choices only, so the Hull-White
grid (``fd_hw``) prices all of them, and so does Monte Carlo under the
Hull-White simulator with regression choices on its factor (a path-by-path
choice would see the later payments it chooses on).

Floating legs are valued by notional exchange: a coupon L·τ paid at a
period's end, L the simple rate over the period set at its start on the
discount curve (one curve forecasts and discounts), is worth exactly the
notional at the period's start less the notional at its end; the coupons
telescope into notional at the leg's first start less notional at its last
end. A spread s over the floating rate is a fixed amount s·τ·notional at
each payment date, added as such; it is exact under the same one-curve
assumption. Periods must start at or after the pricing time: a floating
coupon whose rate is already fixed is a known amount, not a notional
exchange.

Exercise dates of swaptions and of callable and puttable bonds are
dates of the schedule: a swaption exercised at a period's start enters the
swap of the remaining periods; a bond called or put at a payment date pays
that date's coupon and then the exercise price.

A negative `notional` is the short position, −1 × the long one: the
choices stay those of the long side's holder or issuer (see
`morvik.products.equity`). Every builder refuses to make more than
`max_rows` rows (default `MAX_BUILDER_ROWS`), before it makes any.
"""

from __future__ import annotations

import datetime as _dt
from collections.abc import Sequence
from typing import Literal

import numpy as np

from .._base.errors import ContractError
from .._base.times import TimeLike, to_ms
from .._base.units import check_unit
from ..contract.builder import Contract
from ..market.schedule import Schedule
from ._terms import MAX_BUILDER_ROWS, check_rows, chooser, finite

__all__ = [
    "MAX_BUILDER_ROWS",
    "bermudan_swaption",
    "callable_bond",
    "cap",
    "european_swaption",
    "fixed_leg",
    "floating_leg",
    "floor",
    "puttable_bond",
    "swap",
]

SwapKind = Literal["payer", "receiver"]


def _schedule(schedule: object) -> Schedule:
    if not isinstance(schedule, Schedule):
        raise ContractError(f"schedule must be a morvik.schedule.Schedule, not {type(schedule).__name__}")
    return schedule


_number = finite


def _rate(value: float, what: str) -> float:
    """A rate of a leg (a coupon, a strike, a spread): a decimal."""
    r = _number(value, what)
    check_unit(r, what)
    return r


def _swap_kind(kind: str) -> float:
    if kind not in ("payer", "receiver"):
        raise ContractError(f"kind must be 'payer' or 'receiver', not {kind!r}")
    return 1.0 if kind == "payer" else -1.0


def fixed_leg(
    schedule: Schedule,
    rate: float,
    *,
    notional: float = 1.0,
    max_rows: int | None = None,
    currency: str = "USD",
) -> Contract:
    """Coupons of `notional` × `rate` × accrual at each payment date."""
    s = _schedule(schedule)
    r, n = _rate(rate, "rate"), _number(notional, "notional")
    check_rows("fixed_leg", len(s.periods), max_rows)
    cols = s.columns
    return Contract()._pay_columns(cols.payment_ms, n * r * cols.accrual, currency, ordered=True)


def floating_leg(
    schedule: Schedule,
    *,
    spread: float = 0.0,
    notional: float = 1.0,
    max_rows: int | None = None,
    currency: str = "USD",
) -> Contract:
    """Floating coupons (rate over each period plus `spread`, times the
    accrual) by notional exchange: the notional at the first start, minus the
    notional at the last end, plus the spread's fixed amounts."""
    s = _schedule(schedule)
    n, sp = _number(notional, "notional"), _rate(spread, "spread")
    check_rows("floating_leg", len(s.periods) + 1, max_rows)
    cols = s.columns
    times = np.concatenate([cols.start_ms[:1], cols.payment_ms])
    amounts = n * sp * cols.accrual
    amounts[-1] -= n  # the notional paid back at the end
    return Contract()._pay_columns(times, np.concatenate([[n], amounts]), currency, ordered=True)


def swap(
    schedule: Schedule,
    rate: float,
    *,
    kind: SwapKind = "payer",
    floating_schedule: Schedule | None = None,
    spread: float = 0.0,
    notional: float = 1.0,
    max_rows: int | None = None,
    currency: str = "USD",
) -> Contract:
    """A vanilla swap: the fixed `rate` on `schedule` against the floating
    rate (plus `spread`) on `floating_schedule` (default: the same dates).
    A payer swap pays fixed and receives floating."""
    fixed = _schedule(schedule)
    floating = _schedule(floating_schedule) if floating_schedule is not None else fixed
    sign = _swap_kind(kind)
    r, n, sp = _rate(rate, "rate"), _number(notional, "notional"), _rate(spread, "spread")
    check_rows("swap", 1 + len(floating.periods) + len(fixed.periods), max_rows)
    if floating.periods[0].start != fixed.periods[0].start or floating.periods[-1].end != fixed.periods[-1].end:
        raise ContractError("the fixed and floating schedules must start and end on the same dates")
    fl, fx = floating.columns, fixed.columns
    m = len(fl.accrual)
    times = np.empty(1 + m + len(fx.accrual), np.int64)
    amounts = np.empty(len(times))
    times[0], amounts[0] = fl.start_ms[0], sign * n
    # On one schedule each payment date has its floating row, then its
    # fixed one; otherwise the legs are sorted by time, stably (the
    # floating row ahead on a date they share).
    fl_at, fx_at = (slice(1, None, 2), slice(2, None, 2)) if floating is fixed else (slice(1, m + 1), slice(m + 1, None))
    times[fl_at], times[fx_at] = fl.payment_ms, fx.payment_ms
    floating_amounts = np.multiply(fl.accrual, n * sp, out=amounts[fl_at])
    floating_amounts[-1] -= n
    floating_amounts *= sign
    np.multiply(fx.accrual, -sign * n * r, out=amounts[fx_at])
    if floating is not fixed:
        order = np.argsort(times, kind="stable")
        times, amounts = times[order], amounts[order]
    return Contract()._pay_columns(times, amounts, currency, ordered=True)


def _exercise_indices(schedule: Schedule, dates: Sequence[TimeLike | _dt.date] | None, starts: bool) -> list[int]:
    """Indices of the periods whose start (or payment) the exercise dates are."""
    periods = schedule.periods
    keys = [to_ms(p.start if starts else p.payment) for p in periods]
    if dates is None:
        return list(range(len(periods))) if starts else list(range(len(periods) - 1))
    out = []
    for d in dates:
        t = to_ms(d)
        if t not in keys:
            where = "period starts" if starts else "payment dates"
            raise ContractError(f"exercise date {d} is not one of the schedule's {where}")
        out.append(keys.index(t))
    if not out:
        raise ContractError("at least one exercise date is needed")
    if any(b <= a for a, b in zip(out, out[1:])):
        raise ContractError("exercise dates must be strictly increasing")
    return out


def bermudan_swaption(
    schedule: Schedule,
    strike: float,
    *,
    exercise_dates: Sequence[TimeLike | _dt.date] | None = None,
    kind: SwapKind = "payer",
    notional: float = 1.0,
    max_rows: int | None = None,
    currency: str = "USD",
) -> Contract:
    """The holder's right to enter, once, at one of `exercise_dates`
    (period starts of `schedule`; default all of them), the swap of the
    remaining periods paying (payer) or receiving (receiver) the fixed
    `strike`, floating by notional exchange."""
    s = _schedule(schedule)
    sign = _swap_kind(kind)
    k_rate, n = _rate(strike, "strike"), _number(notional, "notional")
    check_rows("bermudan_swaption", 4 * len(s.periods), max_rows)  # at most: 3 a start, 1 a payment
    exercise = _exercise_indices(s, exercise_dates, starts=True)
    c = Contract()
    # The fixed track holds the fixed side as the holder would have it (paid
    # by a payer, received by a receiver), so the exercise value is the
    # notional (±) plus that track: track references keep quantity 1, which
    # every engine reads alike.
    fixed = c.track("fixed")
    for k, p in enumerate(s.periods):
        if k in exercise:
            # max(±N + fixed, V) = ±N + max(fixed, V ∓ N). Rows at one time
            # settle last first: take ±N off the continuation, let the holder
            # choose, add ±N back. The fixed coupon paid on this date was
            # written earlier, so it joins the fixed track only afterwards.
            c.pay(p.start, sign * n, currency)
            c.choose(p.start, fixed, by=chooser(n, "holder"))
            c.pay(p.start, -sign * n, currency)
        amount = n * k_rate * p.accrual + (n if k == len(s.periods) - 1 else 0.0)
        c.pay(p.payment, -sign * amount, currency, track=fixed)
    return c


def european_swaption(
    schedule: Schedule,
    strike: float,
    *,
    kind: SwapKind = "payer",
    notional: float = 1.0,
    max_rows: int | None = None,
    currency: str = "USD",
) -> Contract:
    """The holder's right to enter at the schedule's start the swap paying
    (payer) or receiving (receiver) the fixed `strike`."""
    s = _schedule(schedule)
    return bermudan_swaption(s, strike, exercise_dates=[s.periods[0].start], kind=kind, notional=notional,
                             max_rows=max_rows, currency=currency)


def _cap_or_floor(schedule: Schedule, strike: float, notional: float, currency: str, cap: bool,
                  max_rows: int | None) -> Contract:
    s = _schedule(schedule)
    k_rate, n = _rate(strike, "strike"), _number(notional, "notional")
    check_rows("cap" if cap else "floor", 4 * len(s.periods), max_rows)
    sign = 1.0 if cap else -1.0
    choice = ">" if chooser(n, "holder") == "holder" else "<"
    # A caplet is worth max(N − N(1 + Kτ)·P(start, end), 0) at its start (a
    # floorlet the negative inside). One track per period holds
    # ∓N(1 + Kτ) paid at the end, ±N added at the start, then the holder's
    # choice against nothing; the price track adds it. Rows at one time
    # settle last first, so they are written in the reverse order.
    rows: list[tuple[int, int, int, float, str, str, str]] = []
    c = Contract()
    for k, p in enumerate(s.periods):
        track = c.track(f"period_{k}")
        start = to_ms(p.start)
        rows.append((start, k, 0, 1.0, track, c.price_track, "+"))
        rows.append((start, k, 1, 0.0, currency, track, choice))
        rows.append((start, k, 2, sign * n, currency, track, "+"))
        rows.append((to_ms(p.end), k, 0, -sign * n * (1.0 + k_rate * p.accrual), currency, track, "+"))
    rows.sort(key=lambda r: (r[0], r[1], r[2]))
    for t, _, _, q, unit, track, op in rows:
        c.add(t, q, unit, op=op, track=track)
    return c


def cap(schedule: Schedule, strike: float, *, notional: float = 1.0, max_rows: int | None = None,
        currency: str = "USD") -> Contract:
    """Caplets on each period's simple rate: notional × accrual ×
    max(L − strike, 0), paid at the period's end, L set at its start."""
    return _cap_or_floor(schedule, strike, notional, currency, True, max_rows)


def floor(schedule: Schedule, strike: float, *, notional: float = 1.0, max_rows: int | None = None,
          currency: str = "USD") -> Contract:
    """Floorlets: notional × accrual × max(strike − L, 0) at each period's end."""
    return _cap_or_floor(schedule, strike, notional, currency, False, max_rows)


def _exercisable_bond(
    schedule: Schedule,
    coupon: float,
    exercise_dates: Sequence[TimeLike | _dt.date] | None,
    price: float,
    notional: float,
    currency: str,
    by: Literal["holder", "issuer"],
    max_rows: int | None,
    builder: str,
) -> Contract:
    s = _schedule(schedule)
    cpn, n, px = _rate(coupon, "coupon"), _number(notional, "notional"), _number(price, "call_price" if by == "issuer" else "put_price")
    check_rows(builder, 2 * len(s.periods), max_rows)
    exercise = set(_exercise_indices(s, exercise_dates, starts=False))
    if len(s.periods) - 1 in exercise:
        raise ContractError("the bond cannot be called or put on its maturity date")
    c = Contract()
    for k, p in enumerate(s.periods):
        amount = n * cpn * p.accrual + (n if k == len(s.periods) - 1 else 0.0)
        # The coupon row comes first so that it settles after the choice:
        # the coupon of this date is paid whether or not the bond ends here.
        c.pay(p.payment, amount, currency)
        if k in exercise:
            c.choose(p.payment, currency, by=chooser(n, by), quantity=n * px)
    return c


def callable_bond(
    schedule: Schedule,
    coupon: float,
    *,
    call_dates: Sequence[TimeLike | _dt.date] | None = None,
    call_price: float = 1.0,
    notional: float = 1.0,
    max_rows: int | None = None,
    currency: str = "USD",
) -> Contract:
    """A fixed-coupon bond (the notional repaid at the end) that the issuer
    may redeem at `call_price` × notional on any of `call_dates` (payment
    dates before maturity; default all of them), after that date's coupon."""
    return _exercisable_bond(schedule, coupon, call_dates, call_price, notional, currency, "issuer", max_rows,
                             "callable_bond")


def puttable_bond(
    schedule: Schedule,
    coupon: float,
    *,
    put_dates: Sequence[TimeLike | _dt.date] | None = None,
    put_price: float = 1.0,
    notional: float = 1.0,
    max_rows: int | None = None,
    currency: str = "USD",
) -> Contract:
    """A fixed-coupon bond that the holder may sell back at `put_price` ×
    notional on any of `put_dates` (payment dates before maturity)."""
    return _exercisable_bond(schedule, coupon, put_dates, put_price, notional, currency, "holder", max_rows,
                             "puttable_bond")
