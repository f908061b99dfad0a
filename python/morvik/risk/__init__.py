"""Risk: the risk report, Greeks on the grid and by bumping, Richardson extrapolation.

The sub-modules' everyday names are importable from here."""

from __future__ import annotations

from .measures import (
    MEASURES,
    Bumps,
    Measure,
    RiskOptions,
    register_measure,
)
from .report import (
    RiskReport,
    SimulatorFactory,
    bumped_curve,
    key_rate_curve,
    risk,
)
from .greeks import (
    GridGreeks,
    RichardsonResult,
    grid_greeks,
    richardson,
)
from .bump import (
    bump_greeks,
)

__all__ = [
    "Bumps",
    "bump_greeks",
    "bumped_curve",
    "grid_greeks",
    "GridGreeks",
    "key_rate_curve",
    "Measure",
    "MEASURES",
    "register_measure",
    "richardson",
    "RichardsonResult",
    "risk",
    "RiskOptions",
    "RiskReport",
    "SimulatorFactory",
]
