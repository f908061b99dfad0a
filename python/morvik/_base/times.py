"""Time conventions shared by the package.

The engine counts time in signed 64-bit milliseconds since the Unix epoch
(UTC) and turns differences into year fractions of a 365-day year. These
helpers convert the usual Python time values to that scale, so every module
of the package agrees on one rule.
"""

from __future__ import annotations

import contextlib
import contextvars
import datetime as _dt
import re
import warnings
from collections.abc import Iterator
from typing import TypeGuard, Union

import numpy as np

from .. import _rules
from .errors import ArgumentError, ArgumentTypeError, UnitWarning
from .units import user_frame

MS_PER_YEAR = int(_rules.MS_PER_YEAR)
"""Milliseconds in the engine's 365-day year (the engine's own constant)."""

MS_PER_DAY = 86_400_000

TimeLike = Union[_dt.datetime, _dt.date, int, np.integer, np.datetime64, str]
"""A point in time: a `datetime` (naive ones are taken as UTC), a `date`
(midnight UTC), an integer count of milliseconds since the epoch, a NumPy
`datetime64`, or an ISO 8601 text."""

SMALL_TIME_MS = 100_000
"""A positive integer time below this (the first 100 seconds of 1970) warns
(`UnitWarning`): it is surely a count of years, days or hours and not
milliseconds since the epoch. The limit is low on purpose: the package's
own times are milliseconds of 1970 when the pricing time is the epoch (a
`FlatMarket`'s default, where ``market.time(1.0)`` is 31,536,000,000), and
those must pass. Integers that read as a date written YYYYMMDD (20250101)
warn as well."""

__all__ = [
    "MS_PER_DAY", "MS_PER_YEAR", "SMALL_TIME_MS", "TimeLike", "add_years", "check_small_time", "is_tenor",
    "package_times", "tenor_parts",
    "to_datetime", "to_ms", "when", "year_fraction",
]

# The one reading of a tenor text that every module shares: an optional
# minus, ASCII digits, then D, W, M or Y (any case), spaces allowed around.
_TENOR = re.compile(r"^\s*(-?[0-9]+)\s*([DWMY])\s*$", re.IGNORECASE | re.ASCII)

# The last small time warned about and the line it came from: a builder
# reads one time several times (a choice row, then its payments), which is
# one mistake.
_last_warned: tuple[int, str, int] | None = None

# Set while a builder lays times it computed itself (exercise dates on a
# grid's steps): near a pricing time at the epoch those are rightly
# milliseconds of 1970. A context variable, so threads do not share it.
_OWN_TIMES: contextvars.ContextVar[bool] = contextvars.ContextVar("morvik_own_times", default=False)


@contextlib.contextmanager
def package_times() -> Iterator[None]:
    """Lay times computed by the package inside the block: `to_ms` does not
    take them for years or days. The user's own times are read (and
    checked) before it."""
    token = _OWN_TIMES.set(True)
    try:
        yield
    finally:
        _OWN_TIMES.reset(token)

_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
_EPOCH_DATE = _EPOCH.date()


def tenor_parts(value: object) -> tuple[int, str] | None:
    """The count and unit (``"D"``, ``"W"``, ``"M"`` or ``"Y"``) of a tenor
    text such as ``"1Y"``, ``"-3m"`` or ``" 6 M "``; None for anything else."""
    m = _TENOR.match(value) if isinstance(value, str) else None
    return None if m is None else (int(m.group(1)), m.group(2).upper())


def is_tenor(value: object) -> TypeGuard[str]:
    """Whether `value` is a tenor text such as ``"1Y"``, ``"3M"``, ``"2W"``, ``"10D"``."""
    return tenor_parts(value) is not None


def _yyyymmdd(ms: int) -> _dt.date | None:
    if not 19000101 <= ms <= 21001231:
        return None
    try:
        return _dt.date(ms // 10000, ms // 100 % 100, ms % 100)
    except ValueError:
        return None


def check_small_time(ms: int, where: str = "") -> bool:
    """Warn (`UnitWarning`) when the integer time `ms` is surely not
    milliseconds since 1970 (see `SMALL_TIME_MS`); `where` names it in the
    message (a row of a table). Whether it is such a time."""
    if 0 < ms <= 21001231 and not _OWN_TIMES.get():
        return _check_small(int(ms), where)
    return False


def _check_small(ms: int, where: str = "") -> bool:
    global _last_warned
    as_date = _yyyymmdd(ms)
    if not (0 < ms < SMALL_TIME_MS or as_date is not None):
        return False
    level, frame = user_frame()
    seen = (ms, frame.f_code.co_filename, frame.f_lineno) if frame is not None else None
    if seen is not None and seen == _last_warned:
        return True
    _last_warned = seen
    read = f"{where}time {ms} is read as milliseconds since 1970-01-01 ({when(ms)})"
    if as_date is not None:
        hint = (f"it looks like the date {as_date.isoformat()} written as YYYYMMDD: give "
                f"datetime.date({as_date.year}, {as_date.month}, {as_date.day}) or '{as_date.isoformat()}'")
    else:
        hint = (f"surely not meant: for {ms} years after the pricing time use market.time({ms}.0) or "
                f"market.time('{ms}Y'), for {ms} days market.time('{ms}D'); or give a date or an ISO text")
    warnings.warn(f"{read}: {hint}", UnitWarning, stacklevel=level)
    return True


def to_ms(value: TimeLike) -> int:
    """Milliseconds since 1970-01-01T00:00:00 UTC for `value`.

    Sub-millisecond parts are truncated towards the past, as the engine's
    millisecond timestamps would hold them. A positive integer below
    `SMALL_TIME_MS`, or one that reads as a date written YYYYMMDD, warns
    (`UnitWarning`) and is taken as given. A tenor (``"1Y"``) is refused:
    it needs a pricing date (``market.time("1Y")``).
    """
    if isinstance(value, bool):
        raise ArgumentTypeError("a time must be a datetime, a date, an ISO text or an integer of milliseconds, not bool")
    if isinstance(value, (int, np.integer)):
        ms = int(value)
        if not -(2**63) <= ms < 2**63:
            raise ArgumentError(f"time {ms} ms does not fit a signed 64-bit integer")
        if 0 < ms <= 21001231 and not _OWN_TIMES.get():
            _check_small(ms)
        return ms
    if isinstance(value, np.datetime64):
        if np.isnat(value):
            raise ArgumentError("time is NaT (not a time)")
        return int(value.astype("datetime64[ms]").astype(np.int64))
    if isinstance(value, str):
        text = value.strip()
        if is_tenor(text):
            raise ArgumentError(
                f"{value!r} is a tenor, which needs a pricing date to become a time: use market.time({text!r}) "
                "(a FlatMarket counts it from its pricing time), or give a date or an ISO text"
            )
        try:
            parsed = _dt.datetime.fromisoformat(text.replace("Z", "+00:00"))
        except ValueError:
            raise ArgumentError(f"cannot read {value!r} as an ISO 8601 time") from None
        return to_ms(parsed)
    if isinstance(value, _dt.datetime):
        aware = value if value.tzinfo is not None else value.replace(tzinfo=_dt.timezone.utc)
        delta = aware - _EPOCH
        return (delta.days * MS_PER_DAY) + delta.seconds * 1000 + delta.microseconds // 1000
    if isinstance(value, _dt.date):
        return date_ms(value)
    after = f"; for {value!r} years after the pricing time use market.time({value!r})" if isinstance(value, float) else ""
    raise ArgumentTypeError(
        "a time must be a datetime, a date, an ISO text or an integer of milliseconds, "
        f"not {type(value).__name__}{after}"
    )


def date_ms(day: _dt.date) -> int:
    """Midnight UTC of `day` (a `datetime.date`, not a datetime) in
    milliseconds: `to_ms`'s rule for dates, for callers that hold dates
    already (a schedule's periods) and make many."""
    return (day - _EPOCH_DATE).days * MS_PER_DAY


def to_datetime(ms: int) -> _dt.datetime:
    """The UTC `datetime` of a millisecond timestamp."""
    try:
        return _EPOCH + _dt.timedelta(milliseconds=int(ms))
    except OverflowError:
        raise ArgumentError(f"time {int(ms)} ms is outside the dates Python can hold (years 1 to 9999)") from None


def when(ms: int) -> str:
    """A millisecond timestamp as an ISO date and time (UTC), as messages give it."""
    return to_datetime(int(ms)).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def year_fraction(time_ms: int, pricing_ms: int) -> float:
    """Curve time of `time_ms` seen from `pricing_ms`, in 365-day years."""
    return float(int(time_ms) - int(pricing_ms)) / MS_PER_YEAR


def add_years(time: TimeLike, years: float) -> int:
    """`time` moved by `years` of 365 days, in milliseconds."""
    return to_ms(time) + int(round(years * MS_PER_YEAR))
