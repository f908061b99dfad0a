"""Ready-made contracts: equity (`morvik.products.equity`) and interest-rate products
(`morvik.products.rates`).

The sub-modules' everyday names are importable from here."""

from __future__ import annotations

from .equity import (
    AMERICAN_DATES_PER_YEAR,
    MAX_BUILDER_ROWS,
    GridAmerican,
    american_option,
    asian_option,
    barrier_option,
    bermudan_option,
    continuity_corrected_barrier,
    digital_option,
    european_option,
    fixed_coupon_bond,
    forward,
    grid_exercise_dates,
    zero_coupon_bond,
    AveragePayoff,
    Above,
    BarrierMonitor,
    Difference,
    OneMinus,
    RunningSum,
    VanillaPayoff,
)
from .rates import (
    bermudan_swaption,
    callable_bond,
    cap,
    european_swaption,
    fixed_leg,
    floating_leg,
    floor,
    puttable_bond,
    swap,
)

# Contracts name their payoffs in files and pickles by this public path, so
# moving a class between the modules above never breaks a stored contract.
for _cls in (AveragePayoff, Above, BarrierMonitor, Difference, OneMinus, RunningSum, VanillaPayoff, GridAmerican):
    _cls.__module__ = __name__
del _cls

__all__ = [
    "Above",
    "AMERICAN_DATES_PER_YEAR",
    "american_option",
    "asian_option",
    "AveragePayoff",
    "barrier_option",
    "BarrierMonitor",
    "bermudan_option",
    "bermudan_swaption",
    "callable_bond",
    "cap",
    "continuity_corrected_barrier",
    "Difference",
    "digital_option",
    "european_option",
    "european_swaption",
    "fixed_coupon_bond",
    "fixed_leg",
    "floating_leg",
    "floor",
    "forward",
    "grid_exercise_dates",
    "GridAmerican",
    "MAX_BUILDER_ROWS",
    "OneMinus",
    "puttable_bond",
    "RunningSum",
    "swap",
    "VanillaPayoff",
    "zero_coupon_bond",
]
