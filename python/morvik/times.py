"""Times: milliseconds since the epoch, year fractions, date texts.

The public face of `morvik._base.times`."""

from __future__ import annotations

from ._base.times import (
    MS_PER_DAY,
    MS_PER_YEAR,
    SMALL_TIME_MS,
    TimeLike,
    add_years,
    is_tenor,
    to_datetime,
    to_ms,
    when,
    year_fraction,
)

__all__ = [
    "MS_PER_DAY",
    "MS_PER_YEAR",
    "SMALL_TIME_MS",
    "TimeLike",
    "add_years",
    "is_tenor",
    "to_datetime",
    "to_ms",
    "when",
    "year_fraction",
]
