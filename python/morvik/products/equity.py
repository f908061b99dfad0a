"""Ready-made equity contracts: bonds, forwards, options and barrier payoffs.

Every builder returns a `Contract` whose price track is ``"price"``. The
interest-rate products (legs, swaps, swaptions, caps and floors, callable
and puttable bonds) are in `morvik.products.rates`; `morvik.products`
offers both.
Callables inside the contracts are instances of small module-level classes,
so the contracts pickle with the standard library and travel to worker
processes (`morvik.price_many`).
Each of those classes names the formula the engine has compiled for it
(`native_formula()`), so the engine computes it without calling back into
Python: the contracts are valued with the interpreter's lock released, on
every thread.

Which engine prices what: bonds, forwards and European, Bermudan and
American options use only amounts, tracks and choices, which every engine
understands. Barrier and digital payoffs use snappers, phrases and
conditions, which the finite-difference engines do not support; price them
with `fixed_price` or `mc_price`. The Monte Carlo engine takes each choice
path by path with the path's own future known by default, which is biased
upwards for early exercise; price Bermudan and American options on a
finite-difference grid or with ``morvik.monte_carlo(...,
choices="regression")``.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence, Sized
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np

from .._base.deprecation import keyword_only
from .._base.errors import ContractError
from .._base.reals import real
from .._base.times import MS_PER_YEAR, TimeLike, package_times, to_ms
from .._base.units import check_unit
from ..contract.builder import Contract
from ..market.schedule import DAY_COUNTS, Schedule, year_fraction
from ._formulas import CompiledFormula
from ._terms import MAX_BUILDER_ROWS, check_rows, chooser, finite, positive

__all__ = [
    "AMERICAN_DATES_PER_YEAR",
    "GridAmerican",
    "MAX_BUILDER_ROWS",
    "american_option",
    "asian_option",
    "barrier_option",
    "bermudan_option",
    "continuity_corrected_barrier",
    "digital_option",
    "european_option",
    "fixed_coupon_bond",
    "forward",
    "grid_exercise_dates",
    "zero_coupon_bond",
]

OptionKind = Literal["call", "put"]


def _kind(kind: str) -> bool:
    if kind not in ("call", "put"):
        raise ContractError(f"kind must be 'call' or 'put', not {kind!r}")
    return kind == "call"


def _count(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ContractError(f"{what} must be a whole number, not {value!r}")
    return int(value)


def _sized(values: Sequence[TimeLike], builder: str, rows_each: int, extra: int,
           max_rows: int | None) -> list[int]:
    # The count is checked before the dates are converted or a row is made.
    if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
        raise ContractError(f"{builder}: the dates must be a sequence of times, not {values!r}"[:300])
    if not isinstance(values, Sized):
        values = list(values)  # dates given one by one (a generator)
    check_rows(builder, rows_each * len(values) + extra, max_rows)
    return [to_ms(d) for d in values]


@keyword_only("notional", "currency")
def zero_coupon_bond(maturity: TimeLike, *, notional: float = 1.0, currency: str = "USD") -> Contract:
    """`notional` units of `currency` paid at `maturity`."""
    return Contract().pay(maturity, finite(notional, "notional"), currency)


@keyword_only("notional", "currency")
def fixed_coupon_bond(
    start: TimeLike,
    payment_dates: Sequence[TimeLike] | Schedule,
    coupon_rate: float,
    *,
    notional: float = 100.0,
    day_count: str | None = None,
    max_rows: int | None = None,
    currency: str = "USD",
) -> Contract:
    """A bullet bond: at each payment date a coupon of `notional` ×
    `coupon_rate` × the accrual fraction since the previous date (or
    `start`), and the notional at the last date.

    `day_count` is one of `morvik.market.DAY_COUNTS` ("ACT/360",
    "ACT/365F", "30/360", "ACT/ACT"), taken on the dates' days. Left out,
    the accrual is the engine's own time between the dates, in 365-day
    years: ACT/365F for dates at midnight UTC (and fractions of a day
    for times within a day).

    `payment_dates` may be a `Schedule` starting at `start`: its payment
    dates and accrual fractions (under the schedule's own day count) are
    the coupons'; a `day_count` given with it must be the schedule's."""
    c_rate, n = finite(coupon_rate, "coupon_rate"), finite(notional, "notional")
    check_unit(c_rate, "coupon_rate")
    if day_count is not None and day_count not in DAY_COUNTS:
        raise ContractError(f"unknown day_count {day_count!r}; choose one of {', '.join(DAY_COUNTS)}")
    previous = to_ms(start)
    coupons: list[tuple[int, float]] = []
    if isinstance(payment_dates, Schedule):
        schedule = payment_dates
        if day_count is not None and day_count != schedule.day_count:
            raise ContractError(
                f"the schedule accrues {schedule.day_count}, not day_count {day_count!r}: build the schedule "
                f"with day_count={day_count!r}, or leave day_count out"
            )
        check_rows("fixed_coupon_bond", len(schedule.periods) + 1, max_rows)
        if previous not in (to_ms(schedule.start), to_ms(schedule.periods[0].start)):
            raise ContractError(f"the schedule starts on {schedule.periods[0].start}, not at the bond's start")
        coupons = [(to_ms(p.payment), p.accrual) for p in schedule.periods]
    else:
        dates = _sized(payment_dates, "fixed_coupon_bond", 1, 1, max_rows)
        if not dates:
            raise ContractError("a bond needs at least one payment date")
        for d in dates:
            if d <= previous:
                raise ContractError("payment dates must be strictly increasing and after the start")
            accrual = (d - previous) / MS_PER_YEAR if day_count is None else year_fraction(previous, d, day_count)
            coupons.append((d, accrual))
            previous = d
    contract = Contract()
    for d, accrual in coupons:
        contract.pay(d, n * c_rate * accrual, currency)
    contract.pay(coupons[-1][0], n, currency)
    return contract


@keyword_only("currency", "quantity")
def forward(asset: str, expiry: TimeLike, strike: float, *, quantity: float = 1.0, currency: str = "USD") -> Contract:
    """Buy `quantity` units of `asset` at `expiry` for `strike` each."""
    q, k = finite(quantity, "quantity"), finite(strike, "strike")
    return Contract().pay(expiry, q, asset).pay(expiry, -q * k, currency)


def _exercise(contract: Contract, time: TimeLike, track: str, asset: str, strike: float, currency: str, call: bool, quantity: float) -> None:
    # The choice row comes first: rows at one time settle last first, so the
    # exercise track is complete when the holder compares it. The legs carry
    # the position's sign, so a short position (quantity < 0) is chosen by
    # the minimum: −1 × the long option, exercised when the long would be.
    contract.choose(time, contract.track(track), by=chooser(quantity, "holder"))
    sign = 1.0 if call else -1.0
    contract.pay(time, sign * quantity, asset, track=track)
    contract.pay(time, -sign * quantity * strike, currency, track=track)


@keyword_only("currency", "kind", "quantity")
def european_option(
    asset: str,
    expiry: TimeLike,
    strike: float,
    *,
    kind: OptionKind = "call",
    quantity: float = 1.0,
    currency: str = "USD",
) -> Contract:
    """The holder's right to buy (call) or sell (put) `quantity` × `asset`
    for `strike` each at `expiry`. A negative `quantity` is the short
    position: −1 × the long option's value."""
    call, k, q = _kind(kind), finite(strike, "strike"), finite(quantity, "quantity")
    contract = Contract()
    _exercise(contract, expiry, "exercise", asset, k, currency, call, q)
    return contract


@keyword_only("currency", "kind", "quantity")
def bermudan_option(
    asset: str,
    exercise_dates: Sequence[TimeLike],
    strike: float,
    *,
    kind: OptionKind = "put",
    quantity: float = 1.0,
    max_rows: int | None = None,
    currency: str = "USD",
) -> Contract:
    """An option the holder may exercise once, at any of `exercise_dates`
    (a negative `quantity`: the short position). Three rows a date, at most
    `max_rows` (default `MAX_BUILDER_ROWS`)."""
    call, k, q = _kind(kind), finite(strike, "strike"), finite(quantity, "quantity")
    dates = _sized(exercise_dates, "bermudan_option", _ROWS_PER_EXERCISE, 0, max_rows)
    if not dates:
        raise ContractError("a Bermudan option needs at least one exercise date")
    if any(b <= a for a, b in zip(dates, dates[1:])):
        raise ContractError("exercise dates must be strictly increasing")
    contract = Contract()
    _bermudan_rows(contract, dates, asset, k, currency, call, q)
    return contract


_ROWS_PER_EXERCISE = 3  # the choice and the two legs


def _bermudan_rows(contract: Contract, dates: Sequence[int], asset: str, strike: float, currency: str, call: bool,
                   quantity: float) -> None:
    # A track per date: the engines read a track reference's quantity
    # differently, so a shared exercise track could not be restarted at each
    # date in a way every engine understands. The grid rolls a track back
    # only while an earlier row refers to it, so the extra tracks cost
    # nothing there.
    for i, d in enumerate(dates):
        _exercise(contract, d, f"exercise_{i}", asset, strike, currency, call, quantity)


@keyword_only("currency", "kind", "exercises", "quantity")
def american_option(
    asset: str,
    start: TimeLike,
    expiry: TimeLike,
    strike: float,
    *,
    kind: OptionKind = "put",
    exercises: int | None = None,
    quantity: float = 1.0,
    max_rows: int | None = None,
    currency: str = "USD",
) -> Contract:
    """An American option, exercisable after `start` up to `expiry` (a
    negative `quantity`: the short position).

    By default a grid engine prices it with an exercise date at every step
    of its grid (`Contract.for_grid`) and at `start` itself (the limit of
    exercise just after it: without it a deep in-the-money put lost r·K·Δt,
    pricing 9.975 for an intrinsic 10 on 400 steps over two years), so
    refining the grid refines the exercise too; the other engines see `AMERICAN_DATES_PER_YEAR` equally
    spaced dates a year (at least one), the last at `expiry`. With
    `exercises`, every engine sees that many equally spaced dates.

    Each date makes three rows; a contract of more than `max_rows`
    (default `MAX_BUILDER_ROWS`), on any engine's dates, is refused before
    it is built."""
    call, k, q = _kind(kind), finite(strike, "strike"), finite(quantity, "quantity")
    t0, t1 = to_ms(start), to_ms(expiry)
    if t1 <= t0:
        raise ContractError("expiry must be after start")
    if exercises is not None:
        count = _count(exercises, "exercises")
        if count < 1:
            raise ContractError("exercises must be at least 1")
        check_rows("american_option", _ROWS_PER_EXERCISE * count, max_rows)
        with package_times():  # start and expiry were checked above; the dates between are ours
            return bermudan_option(asset, _spread(t0, t1, count), k, kind=kind, quantity=q, max_rows=max_rows,
                                   currency=currency)
    with package_times():
        return GridAmerican(asset, t0, t1, k, currency, call, q, max_rows=max_rows)


AMERICAN_DATES_PER_YEAR = 50
"""Exercise dates a year of an `american_option` outside the grid engines."""


def _spread(t0: int, t1: int, count: int) -> list[int]:
    return [t0 + (t1 - t0) * (k + 1) // count for k in range(count)]


class GridAmerican(Contract):
    """An American option whose exercise dates follow the grid that prices
    it (see `american_option`). Rows added after it was built are kept."""

    def __init__(self, asset: str, start: int, expiry: int, strike: float, currency: str, call: bool,
                 quantity: float, *, max_rows: int | None = None) -> None:
        super().__init__()
        strike, quantity = finite(strike, "strike"), finite(quantity, "quantity")
        if expiry <= start:
            raise ContractError("expiry must be after start")
        self._terms = (asset, start, expiry, strike, currency, call, quantity)
        self._max_rows = max_rows
        count = max(1, math.ceil((expiry - start) / MS_PER_YEAR * AMERICAN_DATES_PER_YEAR))
        check_rows("american_option", _ROWS_PER_EXERCISE * count, max_rows)
        _bermudan_rows(self, _spread(start, expiry, count), asset, strike, currency, call, quantity)
        self._built = len(self)
        # The last grid's contract: pricing on one grid again (bumped
        # markets, repeated runs) does not rebuild hundreds of rows.
        self._on_grid: tuple[tuple[float, int, tuple[str, ...]], Contract] | None = None

    def __getstate__(self) -> dict[str, Any]:
        # The grid's form travels as the terms it is rebuilt from: its rows
        # would multiply what a worker process is sent.
        state = super().__getstate__()
        state["_on_grid"] = None
        return state

    def for_grid(self, timestep: float) -> Contract:
        """The contract as the grid prices it: an exercise row on every step of the grid's ladder."""
        key = (float(timestep), len(self), tuple(self._expressions))
        if self._on_grid is not None and self._on_grid[0] == key:
            return self._on_grid[1]
        contract = self._build_for_grid(timestep)
        self._on_grid = (key, contract)
        return contract

    def grid_exercise(self) -> str | None:
        """The FD block's EXERCISE rule this contract asks for (continuous exercise between its dates)."""
        # Dates at every step only discretise the continuous exercise: the
        # grid solves each step with it (errors 14 to 19 times
        # smaller than exercising after each step; see the README).
        return "CONTINUOUS"

    def _build_for_grid(self, timestep: float) -> Contract:
        with package_times():  # the grid's dates, and rows read when they were first added
            return self._grid_contract(timestep)

    def _grid_contract(self, timestep: float) -> Contract:
        asset, start, expiry, strike, currency, call, quantity = self._terms
        count = _grid_date_count(start, expiry, timestep)
        check_rows(f"american_option on a grid of step {timestep}", _ROWS_PER_EXERCISE * count, self._max_rows)
        contract = Contract(self.price_track)
        # the row limit above is the one that counts (max_rows= lifts it)
        dates = _grid_dates(to_ms(expiry), timestep, count)
        _bermudan_rows(contract, [start, *dates] if dates[0] > start else dates, asset, strike, currency, call,
                       quantity)
        for name, expression in self._expressions.items():
            contract._expressions[name] = expression
        for e in self._events_between(self._built, len(self)):
            contract.add(e.time_ms, e.quantity, e.unit, op=e.op, track=e.track)
        return contract


def grid_exercise_dates(start: TimeLike, expiry: TimeLike, timestep: float) -> list[int]:
    """The times, after `start` and up to `expiry`, at which a
    finite-difference grid with regular step `timestep` (years: the ``FD``
    block's ``TIMESTEP``) stops when `expiry` is the contract's last row,
    earliest first.

    The grid steps down from its last row by the step truncated to whole
    milliseconds, so these are ``expiry - k * dt``. Exercise dates taken
    from here fall on the grid's own steps: an option exercisable at every
    step of the grid, which adds no step of its own."""
    t0, t1 = to_ms(start), to_ms(expiry)
    count = _grid_date_count(t0, t1, timestep)
    if count > _MAX_EXERCISE_DATES:
        raise ContractError(
            f"timestep {timestep} gives {count:,} exercise dates (at most {_MAX_EXERCISE_DATES:,}); "
            "use a longer step"
        )
    return _grid_dates(t1, timestep, count)


def _grid_dates(expiry_ms: int, timestep: float, count: int) -> list[int]:
    """The `count` grid steps that end at the expiry, earliest first."""
    dt = _grid_step_ms(timestep)
    return [expiry_ms - k * dt for k in range(count - 1, -1, -1)]


def _grid_step_ms(timestep: float) -> int:
    step = float(timestep)
    if not (math.isfinite(step) and step > 0.0):
        raise ContractError(f"timestep must be positive and finite, not {timestep}")
    dt = int(step * float(MS_PER_YEAR))  # as the engine truncates TIMESTEP
    if dt < 1:
        raise ContractError(f"timestep {timestep} is below one millisecond")
    return dt


def _grid_date_count(t0: int, t1: int, timestep: float) -> int:
    if t1 <= t0:
        raise ContractError("expiry must be after start")
    return (t1 - t0 - 1) // _grid_step_ms(timestep) + 1


_MAX_EXERCISE_DATES = 1_000_000


@dataclass(frozen=True)
class VanillaPayoff(CompiledFormula):
    """Phrase: max(S − K, 0) for a call, max(K − S, 0) for a put."""

    FORMULA = "vanilla_payoff"
    strike: float
    call: bool

    def formula_parameters(self) -> tuple[float | bool, ...]:
        """(strike, call)."""
        return float(self.strike), bool(self.call)

    def __call__(self, inputs: list[np.ndarray]) -> list[np.ndarray]:
        s = inputs[0]
        return [np.maximum(s - self.strike if self.call else self.strike - s, 0.0)]


@dataclass(frozen=True)
class Above(CompiledFormula):
    """Phrase: 1 where the input is above `level` (below, if not `above`), else 0."""

    FORMULA = "above"
    level: float
    above: bool = True

    def formula_parameters(self) -> tuple[float | bool, ...]:
        """(level, above)."""
        return float(self.level), bool(self.above)

    def __call__(self, inputs: list[np.ndarray]) -> list[np.ndarray]:
        s = inputs[0]
        return [np.asarray(s > self.level if self.above else s < self.level, dtype=np.float64)]


@dataclass(frozen=True)
class BarrierMonitor(CompiledFormula):
    """Snapper: the still-alive indicator after one monitoring date.

    Inputs are the previous indicator (omitted at the first date) and the
    asset; the barrier is breached at or beyond the level."""

    FORMULA = "barrier_monitor"
    barrier: float
    up: bool

    def formula_parameters(self) -> tuple[float | bool, ...]:
        """(barrier, up)."""
        return float(self.barrier), bool(self.up)

    def __call__(self, inputs: list[np.ndarray]) -> list[np.ndarray]:
        s = inputs[-1]
        breached = s >= self.barrier if self.up else s <= self.barrier
        alive = np.where(breached, 0.0, 1.0)
        if len(inputs) == 2:
            alive = alive * inputs[0]
        return [np.asarray(alive, dtype=np.float64)]


@dataclass(frozen=True)
class OneMinus(CompiledFormula):
    """Phrase: 1 − x (turns a knock-out indicator into a knock-in one)."""

    FORMULA = "one_minus"

    def formula_parameters(self) -> tuple[float | bool, ...]:
        """No parameters: ()."""
        return ()

    def __call__(self, inputs: list[np.ndarray]) -> list[np.ndarray]:
        return [1.0 - np.asarray(inputs[0], dtype=np.float64)]


@keyword_only("cash", "currency", "kind")
def digital_option(
    asset: str,
    expiry: TimeLike,
    strike: float,
    *,
    kind: OptionKind = "call",
    cash: float = 1.0,
    currency: str = "USD",
) -> Contract:
    """`cash` units of `currency` at `expiry` if the asset ends above
    (call) or below (put) `strike` (a negative `cash`: the short position)."""
    call, k, amount = _kind(kind), finite(strike, "strike"), finite(cash, "cash")
    contract = Contract()
    condition = contract.phrase("in_the_money", Above(k, call), [asset])
    contract.when(expiry, condition, amount, currency)
    return contract


BGK_BETA = 0.5825971579390106
"""−ζ(1/2)/√(2π): the Broadie-Glasserman-Kou shift of a barrier, in units of σ√Δt."""


@dataclass(frozen=True)
class Difference(CompiledFormula):
    """Phrase: x − y (a knock-out indicator's fall at one date: knocked out then)."""

    FORMULA = "difference"

    def formula_parameters(self) -> tuple[float | bool, ...]:
        """No parameters: ()."""
        return ()

    def __call__(self, inputs: list[np.ndarray]) -> list[np.ndarray]:
        return [np.asarray(inputs[0], dtype=np.float64) - np.asarray(inputs[1], dtype=np.float64)]


def continuity_corrected_barrier(barrier: float, vol: float, interval: float, up: bool) -> float:
    """The barrier to monitor at dates `interval` years apart so that the
    price approximates continuous monitoring of `barrier` (Broadie,
    Glasserman and Kou): moved towards the spot by exp(β σ √Δt)."""
    exponent = BGK_BETA * vol * math.sqrt(interval)
    if not exponent < 709.0:  # exp would overflow (a volatility in percent, or dates centuries apart)
        raise ContractError(f"the continuity correction of volatility {vol:g} over {interval:g} years moves the "
                            "barrier beyond any double: is the volatility a decimal (0.2 for 20%)?")
    shift = math.exp(exponent)
    return barrier / shift if up else barrier * shift


@keyword_only("currency", "kind", "direction", "knock")
def barrier_option(
    asset: str,
    expiry: TimeLike,
    strike: float,
    barrier: float,
    monitoring_dates: Sequence[TimeLike],
    *,
    kind: OptionKind = "call",
    direction: Literal["up", "down"] = "up",
    knock: Literal["out", "in"] = "out",
    rebate: float = 0.0,
    continuity_correction: float | None = None,
    quantity: float = 1.0,
    max_rows: int | None = None,
    currency: str = "USD",
) -> Contract:
    """A European option that dies (knock-out) or comes alive (knock-in) if
    the asset touches `barrier` on one of `monitoring_dates` (discrete
    monitoring, the dates at or before `expiry`).

    `rebate` is paid when the option does not pay: for a knock-out at the
    monitoring date where it is knocked out, for a knock-in at expiry if it
    never came alive. `continuity_correction` set to the asset's volatility
    prices a *continuously* monitored barrier from the discrete dates: the
    barrier is moved towards the spot by exp(0.5826 σ √Δt), Δt the mean
    spacing of the dates (Broadie-Glasserman-Kou; accurate when the dates
    are evenly spaced and the barrier not too close to the spot).

    `quantity` scales the option and its rebate (negative: the short
    position). One row a monitoring date (two for a knock-out with a
    rebate) and one or two at expiry, at most `max_rows` (default
    `MAX_BUILDER_ROWS`)."""
    call = _kind(kind)
    if direction not in ("up", "down"):
        raise ContractError(f"direction must be 'up' or 'down', not {direction!r}")
    if knock not in ("out", "in"):
        raise ContractError(f"knock must be 'out' or 'in', not {knock!r}")
    k, level, q = finite(strike, "strike"), positive(barrier, "barrier"), finite(quantity, "quantity")
    rebate = finite(rebate, "rebate")
    expiry_ms = to_ms(expiry)
    dates = _sized(monitoring_dates, "barrier_option", 2 if rebate and knock == "out" else 1, 2, max_rows)
    if not dates:
        raise ContractError("a barrier option needs at least one monitoring date")
    if any(b <= a for a, b in zip(dates, dates[1:])) or dates[-1] > expiry_ms:
        raise ContractError("monitoring dates must be strictly increasing and not after expiry")
    if continuity_correction is not None:
        vol = real(continuity_correction, "continuity_correction", ContractError, ContractError)
        if not (math.isfinite(vol) and vol >= 0.0):
            raise ContractError(f"continuity_correction is the asset's volatility, not {continuity_correction!r}")
        if len(dates) < 2:
            raise ContractError("the continuity correction needs at least two monitoring dates (their spacing)")
        interval = (dates[-1] - dates[0]) / (len(dates) - 1) / MS_PER_YEAR
        level = continuity_corrected_barrier(level, vol, interval, direction == "up")
    contract = Contract()
    monitor = BarrierMonitor(level, direction == "up")
    previous: list[str] = []
    for i, d in enumerate(dates):
        alive = f"alive_{i}"
        contract.snapper(f"monitor_{i}", monitor, [*previous, asset], [alive])
        contract.snap(d, f"monitor_{i}")
        if rebate and knock == "out":
            fell = (contract.phrase(f"knocked_out_{i}", Difference(), [previous[0], alive]) if previous
                    else contract.phrase(f"knocked_out_{i}", OneMinus(), [alive]))
            contract.pay(d, q * rebate, fell)
        previous = [alive]
    condition = previous[0]
    if knock == "in":
        condition = contract.phrase("knocked_in", OneMinus(), previous)
    payoff = contract.phrase("payoff", VanillaPayoff(k, call), [asset])
    if rebate and knock == "in":
        contract.pay(expiry_ms, q * rebate, previous[0])  # never touched: still "alive" for the knock-in
    contract.when(expiry_ms, condition, q, payoff)
    return contract


# -- Asian options -----------------------------------------------------------


@dataclass(frozen=True)
class RunningSum(CompiledFormula):
    """Snapper: the running sum of the asset (of its logarithm, for a
    geometric average) over the fixings so far. Inputs are the previous sum
    (omitted at the first fixing) and the asset."""

    FORMULA = "running_sum"
    log: bool = False

    def formula_parameters(self) -> tuple[float | bool, ...]:
        """(log,)."""
        return (bool(self.log),)

    def __call__(self, inputs: list[np.ndarray]) -> list[np.ndarray]:
        s = np.asarray(inputs[-1], dtype=np.float64)
        value = np.log(s) if self.log else s
        if len(inputs) == 2:
            value = value + inputs[0]
        return [np.asarray(value, dtype=np.float64)]


@dataclass(frozen=True)
class AveragePayoff(CompiledFormula):
    """Phrase: the payoff of an Asian option from the running sum over
    `fixings` fixings and the asset at expiry. Average price: max(A − K, 0)
    for a call; average strike: max(S − A, 0) for a call (puts reversed).
    `fixings` is a whole number of at least 1 (the average of no fixing is
    refused when the payoff is made)."""

    FORMULA = "average_payoff"
    fixings: int
    strike: float
    call: bool
    geometric: bool
    floating: bool

    def __post_init__(self) -> None:
        if _count(self.fixings, "fixings") < 1:
            raise ContractError(f"an average needs at least one fixing, not fixings={self.fixings}")

    def formula_parameters(self) -> tuple[float | bool, ...]:
        """(fixings, strike, call, geometric, floating)."""
        return (float(self.fixings), float(self.strike), bool(self.call), bool(self.geometric),
                bool(self.floating))

    def __call__(self, inputs: list[np.ndarray]) -> list[np.ndarray]:
        total, s = inputs
        average = np.exp(total / self.fixings) if self.geometric else total / self.fixings
        underlying, strike = (s, average) if self.floating else (average, self.strike)
        return [np.maximum(underlying - strike if self.call else strike - underlying, 0.0)]


def asian_option(
    asset: str,
    fixing_dates: Sequence[TimeLike],
    strike: float | None = None,
    *,
    expiry: TimeLike | None = None,
    kind: OptionKind = "call",
    average: Literal["arithmetic", "geometric"] = "arithmetic",
    quantity: float = 1.0,
    max_rows: int | None = None,
) -> Contract:
    """An option on the average of the asset at `fixing_dates`, paid at
    `expiry` (default: the last fixing).

    With a `strike` it is an average-price option (the average against the
    strike); without one, an average-strike option (the asset at expiry
    against the average). `average` is the arithmetic mean or the geometric
    one (the latter has a closed form under Black-Scholes,
    `morvik.closed_form.geometric_asian`, which makes it the classic control
    variate for the arithmetic one). Prices with fixed pricing and Monte
    Carlo (the grids take no snappers). A negative `quantity` is the
    short position. One row a fixing, at most `max_rows` (default
    `MAX_BUILDER_ROWS`)."""
    call = _kind(kind)
    if average not in ("arithmetic", "geometric"):
        raise ContractError(f"average must be 'arithmetic' or 'geometric', not {average!r}")
    q = finite(quantity, "quantity")
    strike_value = 0.0 if strike is None else positive(strike, "strike")
    dates = _sized(fixing_dates, "asian_option", 1, 1, max_rows)
    if not dates:
        raise ContractError("an Asian option needs at least one fixing date")
    if any(b <= a for a, b in zip(dates, dates[1:])):
        raise ContractError("fixing dates must be strictly increasing")
    expiry_ms = dates[-1] if expiry is None else to_ms(expiry)
    if expiry_ms < dates[-1]:
        raise ContractError("expiry must not be before the last fixing")
    floating = strike is None
    contract = Contract()
    snapper = RunningSum(average == "geometric")
    previous: list[str] = []
    for i, d in enumerate(dates):
        total = f"sum_{i}"
        contract.snapper(f"fixing_{i}", snapper, [*previous, asset], [total])
        contract.snap(d, f"fixing_{i}")
        previous = [total]
    payoff = AveragePayoff(len(dates), strike_value, call, average == "geometric", floating)
    contract.phrase("payoff", payoff, [previous[0], asset])
    contract.pay(expiry_ms, q, "payoff")  # a phrase's value is in the base currency
    return contract
