"""Market data: curves, the dataset dictionary and its blocks, bootstrapping, schedules.

Every public name of the sub-modules is importable from here."""

from __future__ import annotations

from .curve import Curve, CurveEntry, CurveKind, bootstrap_curve, late_forward_text, warn_late_forward_curves
from .._base.errors import MarketError
from .blocks import (
    BlockName,
    BsBlock,
    BsSettings,
    Dataset,
    FdBlock,
    FdSettings,
    FixedBlock,
    FixedSettings,
    HwBlock,
    HwSettings,
    McBlock,
    McSettings,
    Stat,
    curve_from_dataset,
    dataset,
    with_flags,
)
from .._base.errors import BootstrapError
from .bootstrap import Deposit, ParSwap, Quote, bootstrap_zero_rates
from .schedule import CONVENTIONS, DAY_COUNTS, Calendar, Period, Schedule, add_tenor, year_fraction
from .._base.errors import ScheduleError

__all__ = [
    "add_tenor",
    "BlockName",
    "bootstrap_curve",
    "bootstrap_zero_rates",
    "BootstrapError",
    "BsBlock",
    "BsSettings",
    "Calendar",
    "CONVENTIONS",
    "Curve",
    "curve_from_dataset",
    "CurveEntry",
    "CurveKind",
    "dataset",
    "Dataset",
    "DAY_COUNTS",
    "Deposit",
    "FdBlock",
    "FdSettings",
    "FixedBlock",
    "FixedSettings",
    "HwBlock",
    "HwSettings",
    "late_forward_text",
    "MarketError",
    "McBlock",
    "McSettings",
    "ParSwap",
    "Period",
    "Quote",
    "Schedule",
    "ScheduleError",
    "Stat",
    "warn_late_forward_curves",
    "with_flags",
    "year_fraction",
]
