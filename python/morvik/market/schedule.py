"""Coupon schedules, business-day calendars and day counts.

A `Schedule` lays the periods of a leg between a start and an end date at a
frequency, rolls each date onto a business day of a `Calendar` by a
convention, and gives each period its accrual fraction under a day count.
The engines still count time in milliseconds: `Schedule.payment_times`
and friends give the periods' dates at midnight UTC as millisecond
timestamps.

Public holidays come from the ``holidays`` package (in the ``rates`` extra,
imported only when a calendar needs them). What no library offers in this
form is written here: the roll conventions, the day counts, the period
generation and the month arithmetic (python-dateutil's ``relativedelta``
rule, a month's day kept where it exists, else the month's last day,
written out because a ``relativedelta`` costs more than the rest of a
period's dates together).
"""

from __future__ import annotations

import datetime as _dt
import functools
from dataclasses import dataclass, field
from typing import Any, Literal, NamedTuple

import numpy as np

from .._base.errors import ScheduleError
from .._base.times import TimeLike, date_ms, is_tenor, tenor_parts, to_datetime, to_ms

__all__ = [
    "CONVENTIONS",
    "DAY_COUNTS",
    "Calendar",
    "Period",
    "Schedule",
    "ScheduleColumns",
    "ScheduleError",
    "add_tenor",
    "year_fraction",
]

DayCount = Literal["ACT/360", "ACT/365F", "30/360", "ACT/ACT"]
Convention = Literal["following", "modified_following", "preceding", "modified_preceding", "unadjusted"]

DAY_COUNTS: tuple[str, ...] = ("ACT/360", "ACT/365F", "30/360", "ACT/ACT")
"""Day counts: actual/360, actual/365 fixed, 30/360 (bond basis) and
actual/actual (ISDA: each calendar year's days over that year's length)."""

CONVENTIONS: tuple[str, ...] = ("following", "modified_following", "preceding", "modified_preceding", "unadjusted")
"""Business-day conventions for rolling a date that is not a business day."""

_FREQUENCIES = {"annual": 12, "semiannual": 6, "quarterly": 3, "monthly": 1}


def _rates_extra(module: str) -> Any:
    try:
        import holidays

        return holidays
    except ImportError:
        raise ImportError(
            f"schedules need the {module!r} package: pip install 'morvik[rates]'"
        ) from None


def _date(value: TimeLike | _dt.date, what: str) -> _dt.date:
    if isinstance(value, _dt.datetime):
        return value.date() if value.tzinfo is None else value.astimezone(_dt.timezone.utc).date()
    if isinstance(value, _dt.date):
        return value
    try:
        return to_datetime(to_ms(value)).date()
    except (TypeError, ValueError) as exc:
        raise ScheduleError(f"{what}: {exc}") from None


# -- day counts ---------------------------------------------------------


def year_fraction(start: TimeLike | _dt.date, end: TimeLike | _dt.date, day_count: str) -> float:
    """The accrual fraction from `start` to `end` under `day_count`
    (negative when `end` is before `start`)."""
    d1, d2 = _date(start, "start"), _date(end, "end")
    if day_count == "ACT/360":
        return (d2 - d1).days / 360.0
    if day_count == "ACT/365F":
        return (d2 - d1).days / 365.0
    if day_count == "30/360":
        # Bond basis: a 31st becomes the 30th; the end's 31st only when the
        # start is on the 30th or 31st.
        day1 = min(d1.day, 30)
        day2 = 30 if d2.day == 31 and day1 == 30 else d2.day
        return (360 * (d2.year - d1.year) + 30 * (d2.month - d1.month) + (day2 - day1)) / 360.0
    if day_count == "ACT/ACT":
        if d2 < d1:
            return -year_fraction(d2, d1, day_count)
        if d1.year == d2.year:
            return (d2 - d1).days / _days_in_year(d1.year)
        first = (_dt.date(d1.year + 1, 1, 1) - d1).days / _days_in_year(d1.year)
        last = (d2 - _dt.date(d2.year, 1, 1)).days / _days_in_year(d2.year)
        return first + (d2.year - d1.year - 1) + last
    raise ScheduleError(f"unknown day count {day_count!r}; choose one of {', '.join(DAY_COUNTS)}")


def _days_in_year(year: int) -> int:
    return 366 if (year % 4 == 0 and year % 100 != 0) or year % 400 == 0 else 365


_MONTH_DAYS = (31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)


def _add_months(day: _dt.date, months: int) -> _dt.date:
    """`day` moved by a whole number of `months` (back when negative),
    keeping its day of the month where the month has it, else the month's
    last day (31 January + 1 month is 28 or 29 February). ValueError
    outside the years 1 to 9999."""
    m = day.month - 1 + months
    year, month = day.year + m // 12, m % 12 + 1
    if not 1 <= year <= 9999:
        raise ValueError(f"year {year} is out of range")
    last = 29 if month == 2 and _days_in_year(year) == 366 else _MONTH_DAYS[month - 1]
    return _dt.date(year, month, min(day.day, last))


# -- calendars ----------------------------------------------------------


@dataclass(frozen=True)
class Calendar:
    """Business days: Monday to Friday, less the public holidays of
    `name`. ``"WEEKENDS"`` has no holidays; a financial market code known to
    the ``holidays`` package (``"NYSE"``, ``"ECB"`` for the TARGET days, …)
    or a country code (``"US"``, ``"GB"``, ``"DE"``, optionally with a
    subdivision as ``"US-NY"``) takes that package's holidays."""

    name: str = "WEEKENDS"
    _holidays: Any = field(default=None, init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        if not isinstance(self.name, str) or not self.name:
            raise ScheduleError(f"calendar must be a non-empty str, not {self.name!r}")
        if self.name == "WEEKENDS":
            return
        hol = _rates_extra("holidays")
        code, _, subdiv = self.name.partition("-")
        try:
            if code in hol.list_supported_financial():
                table = hol.financial_holidays(code)
            elif code in hol.list_supported_countries():
                table = hol.country_holidays(code, subdiv=subdiv or None)
            else:
                raise ScheduleError(
                    f"unknown calendar {self.name!r}: use 'WEEKENDS', a financial market code such as 'NYSE' or "
                    "'ECB', or a country code such as 'US' or 'GB-ENG'"
                )
        except NotImplementedError as exc:
            raise ScheduleError(f"unknown calendar {self.name!r}: {exc}") from None
        object.__setattr__(self, "_holidays", table)

    def is_business_day(self, day: _dt.date) -> bool:
        """Whether `day` is a business day of the calendar (not a weekend day, not a holiday)."""
        if day.weekday() >= 5:
            return False
        return self._holidays is None or day not in self._holidays

    def adjust(self, day: _dt.date, convention: str = "following") -> _dt.date:
        """`day` rolled onto a business day by `convention`."""
        if convention not in CONVENTIONS:
            raise ScheduleError(f"unknown convention {convention!r}; choose one of {', '.join(CONVENTIONS)}")
        if convention == "unadjusted" or self.is_business_day(day):
            return day
        forward = convention in ("following", "modified_following")
        out = self._roll(day, 1 if forward else -1)
        if convention.startswith("modified") and out.month != day.month:
            out = self._roll(day, -1 if forward else 1)
        return out

    def _roll(self, day: _dt.date, step: int) -> _dt.date:
        for _ in range(366):
            day = day + _dt.timedelta(days=step)
            if self.is_business_day(day):
                return day
        raise ScheduleError(f"calendar {self.name!r} has no business day within a year of {day}")


# -- tenors and schedules -----------------------------------------------

def add_tenor(day: TimeLike | _dt.date, tenor: str) -> _dt.date:
    """`day` moved by a tenor such as ``"2D"``, ``"1W"``, ``"6M"`` or
    ``"10Y"`` (months and years keep the day of month where it exists,
    else the month's last day)."""
    d = _date(day, "date")
    parts = tenor_parts(tenor)
    if parts is None:
        raise ScheduleError(f"tenor {tenor!r} is not a count followed by D, W, M or Y (e.g. '6M')")
    n, unit = parts
    try:
        if unit == "D":
            return d + _dt.timedelta(days=n)
        if unit == "W":
            return d + _dt.timedelta(weeks=n)
        out = _add_months(d, n if unit == "M" else 12 * n)
    except (OverflowError, ValueError):  # past year 9999 (or before year 1)
        raise ScheduleError(f"{d} moved by {tenor!r} is outside the years 1 to 9999") from None
    return out


def _months(frequency: int | str) -> int:
    if isinstance(frequency, str):
        if frequency in _FREQUENCIES:
            return _FREQUENCIES[frequency]
        parts = tenor_parts(frequency)
        if parts is not None and parts[1] in "MY" and parts[0] > 0:
            return parts[0] * (12 if parts[1] == "Y" else 1)
    elif not isinstance(frequency, bool) and isinstance(frequency, int) and frequency > 0 and 12 % frequency == 0:
        return 12 // frequency
    raise ScheduleError(
        f"unknown frequency {frequency!r}: give payments per year (1, 2, 4, 12), a name "
        f"({', '.join(_FREQUENCIES)}) or a tenor such as '6M'"
    )


@dataclass(frozen=True)
class Period:
    """One accrual period: adjusted start and end dates, its payment date
    and its accrual fraction."""

    start: _dt.date
    end: _dt.date
    payment: _dt.date
    accrual: float


class ScheduleColumns(NamedTuple):
    """A schedule's periods as columns (`Schedule.columns`)."""

    start_ms: np.ndarray
    end_ms: np.ndarray
    payment_ms: np.ndarray
    accrual: np.ndarray


@dataclass(frozen=True)
class Schedule:
    """The periods of a leg from `start` to `end`.

    Unadjusted dates are laid backwards from `end` in steps of the
    frequency (so an odd first period is a short stub at the front), then
    each is rolled onto a business day of `calendar` by `convention`;
    payments fall on the adjusted period ends. Accruals run between
    adjusted dates under `day_count`."""

    start: _dt.date
    end: _dt.date
    frequency: int | str = 1
    calendar: Calendar = field(default_factory=Calendar)
    convention: str = "modified_following"
    day_count: str = "30/360"
    periods: tuple[Period, ...] = field(default=(), init=False)

    @classmethod
    def from_dates(
        cls,
        start: TimeLike | _dt.date,
        end: TimeLike | _dt.date | str,
        *,
        frequency: int | str = 1,
        calendar: str | Calendar = "WEEKENDS",
        convention: str = "modified_following",
        day_count: str = "30/360",
    ) -> Schedule:
        """A schedule from `start` to `end` (a date, or a tenor after `start`
        such as ``"10Y"``)."""
        s = _date(start, "start")
        e = add_tenor(s, end) if is_tenor(end) else _date(end, "end")
        cal = calendar if isinstance(calendar, Calendar) else Calendar(calendar)
        return cls(s, e, frequency, cal, convention, day_count)

    def __post_init__(self) -> None:
        if self.end <= self.start:
            raise ScheduleError(f"schedule end {self.end} must be after its start {self.start}")
        if self.convention not in CONVENTIONS:
            raise ScheduleError(f"unknown convention {self.convention!r}; choose one of {', '.join(CONVENTIONS)}")
        if self.day_count not in DAY_COUNTS:
            raise ScheduleError(f"unknown day count {self.day_count!r}; choose one of {', '.join(DAY_COUNTS)}")
        months = _months(self.frequency)
        dates = [self.end]
        k = 1
        while True:
            try:
                d = _add_months(self.end, -months * k)
            except ValueError:  # before year 1
                raise ScheduleError(f"schedule start {self.start} is before year 1 at this frequency") from None
            if d <= self.start:
                break
            dates.append(d)
            k += 1
        dates.append(self.start)
        dates.reverse()
        adjusted = [self.calendar.adjust(d, self.convention) for d in dates]
        periods = []
        for a, b in zip(adjusted, adjusted[1:]):
            if b <= a:
                raise ScheduleError(f"dates {a} and {b} of the schedule collapse after rolling onto business days")
            periods.append(Period(a, b, b, year_fraction(a, b, self.day_count)))
        object.__setattr__(self, "periods", tuple(periods))

    def __len__(self) -> int:
        return len(self.periods)

    @property
    def accruals(self) -> list[float]:
        """Each period's accrual fraction under the schedule's day count."""
        return [p.accrual for p in self.periods]

    @property
    def start_times(self) -> list[int]:
        """Each period's adjusted start, in engine milliseconds."""
        return [to_ms(p.start) for p in self.periods]

    @property
    def end_times(self) -> list[int]:
        """Each period's end, in milliseconds since 1970."""
        return [to_ms(p.end) for p in self.periods]

    @property
    def payment_times(self) -> list[int]:
        """Each period's payment date, in milliseconds since 1970."""
        return [to_ms(p.payment) for p in self.periods]

    @functools.cached_property
    def columns(self) -> ScheduleColumns:
        """The periods as read-only NumPy columns: each start, end and
        payment in milliseconds (int64) and each accrual fraction (float64),
        for builders that make a row per period."""
        def column(values: list[Any], dtype: type) -> np.ndarray:
            out: np.ndarray = np.array(values, dtype)
            out.flags.writeable = False
            return out

        periods = self.periods
        return ScheduleColumns(column([date_ms(p.start) for p in periods], np.int64),
                               column([date_ms(p.end) for p in periods], np.int64),
                               column([date_ms(p.payment) for p in periods], np.int64),
                               column([p.accrual for p in periods], np.float64))
