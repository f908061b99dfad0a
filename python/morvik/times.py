"""Times: milliseconds since the epoch, year fractions, date texts.

The public face of `morvik._base.times`."""

from __future__ import annotations

from ._base.times import (
    MS_PER_DAY,
    MS_PER_YEAR,
    TimeLike,
    add_years,
    to_datetime,
    to_ms,
    when,
    year_fraction,
)

__all__ = [
    "MS_PER_DAY",
    "MS_PER_YEAR",
    "TimeLike",
    "add_years",
    "to_datetime",
    "to_ms",
    "when",
    "year_fraction",
]
