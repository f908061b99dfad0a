"""Time conventions shared by the package.

The engine counts time in signed 64-bit milliseconds since the Unix epoch
(UTC) and turns differences into year fractions of a 365-day year. These
helpers convert the usual Python time values to that scale, so every module
of the package agrees on one rule.
"""

from __future__ import annotations

import datetime as _dt
from typing import Union

import numpy as np

from .. import _rules
from .errors import ArgumentError, ArgumentTypeError

MS_PER_YEAR = int(_rules.MS_PER_YEAR)
"""Milliseconds in the engine's 365-day year (the engine's own constant)."""

MS_PER_DAY = 86_400_000

TimeLike = Union[_dt.datetime, _dt.date, int, np.integer, np.datetime64, str]
"""A point in time: a `datetime` (naive ones are taken as UTC), a `date`
(midnight UTC), an integer count of milliseconds since the epoch, a NumPy
`datetime64`, or an ISO 8601 text."""

__all__ = ["MS_PER_DAY", "MS_PER_YEAR", "TimeLike", "add_years", "to_datetime", "to_ms", "when", "year_fraction"]

_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


def to_ms(value: TimeLike) -> int:
    """Milliseconds since 1970-01-01T00:00:00 UTC for `value`.

    Sub-millisecond parts are truncated towards the past, as the engine's
    millisecond timestamps would hold them.
    """
    if isinstance(value, bool):
        raise ArgumentTypeError("a time must be a datetime, a date, an ISO text or an integer of milliseconds, not bool")
    if isinstance(value, (int, np.integer)):
        ms = int(value)
        if not -(2**63) <= ms < 2**63:
            raise ArgumentError(f"time {ms} ms does not fit a signed 64-bit integer")
        return ms
    if isinstance(value, np.datetime64):
        if np.isnat(value):
            raise ArgumentError("time is NaT (not a time)")
        return int(value.astype("datetime64[ms]").astype(np.int64))
    if isinstance(value, str):
        text = value.strip()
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
        return (value - _EPOCH.date()).days * MS_PER_DAY
    raise ArgumentTypeError(
        "a time must be a datetime, a date, an ISO text or an integer of milliseconds, "
        f"not {type(value).__name__}"
    )


def to_datetime(ms: int) -> _dt.datetime:
    """The UTC `datetime` of a millisecond timestamp."""
    return _EPOCH + _dt.timedelta(milliseconds=int(ms))


def when(ms: int) -> str:
    """A millisecond timestamp as an ISO date and time (UTC), as messages give it."""
    return to_datetime(int(ms)).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def year_fraction(time_ms: int, pricing_ms: int) -> float:
    """Curve time of `time_ms` seen from `pricing_ms`, in 365-day years."""
    return float(int(time_ms) - int(pricing_ms)) / MS_PER_YEAR


def add_years(time: TimeLike, years: float) -> int:
    """`time` moved by `years` of 365 days, in milliseconds."""
    return to_ms(time) + int(round(years * MS_PER_YEAR))
