"""The models: what each one means (its parameters, closed forms, simulator), one module each.

The sub-modules' everyday names are importable from here."""

from __future__ import annotations

from .base import (
    CheckedPaths,
    CurvePaths,
    PathSimulator,
    StatsCollector,
)
from .black_scholes import BlackScholes, CorrelatedGBM, GBM, Greeks, down_and_out_call, geometric_asian, implied_vol
from .._base.errors import ImpliedVolError
from .._base.errors import CalibrationError
from .hull_white import HullWhite, HullWhiteAnalytic, HullWhiteFit, SwaptionQuote, calibrate_hull_white
from .flat_market import (
    FlatMarket,
)
from .registry import (
    simulator_from_dataset,
)

__all__ = [
    "BlackScholes",
    "calibrate_hull_white",
    "CalibrationError",
    "CheckedPaths",
    "CorrelatedGBM",
    "CurvePaths",
    "down_and_out_call",
    "FlatMarket",
    "GBM",
    "geometric_asian",
    "Greeks",
    "HullWhite",
    "HullWhiteAnalytic",
    "HullWhiteFit",
    "implied_vol",
    "ImpliedVolError",
    "PathSimulator",
    "simulator_from_dataset",
    "StatsCollector",
    "SwaptionQuote",
]
