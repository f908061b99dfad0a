"""Market data: curves, the dataset dictionary and its blocks, bootstrapping, schedules.

The sub-modules' everyday names are importable from here."""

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
    RegressionSettings,
    SimulatorSettings,
    Stat,
    check_dataset_keys,
    check_dataset_units,
    curve_from_dataset,
    dataset,
    known_keys,
    with_flags,
)
from .._base.units import NORMAL_VOL_LIMIT, RATE_LIMIT, VOL_LIMIT, check_unit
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
    "check_dataset_keys",
    "check_dataset_units",
    "check_unit",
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
    "known_keys",
    "late_forward_text",
    "MarketError",
    "McBlock",
    "McSettings",
    "NORMAL_VOL_LIMIT",
    "ParSwap",
    "Period",
    "Quote",
    "RATE_LIMIT",
    "RegressionSettings",
    "Schedule",
    "ScheduleError",
    "SimulatorSettings",
    "Stat",
    "VOL_LIMIT",
    "warn_late_forward_curves",
    "with_flags",
    "year_fraction",
]
