"""Pricing: `price`, `monte_carlo`, the checks before a run and the grid sizing.

The sub-modules' everyday names are importable from here."""

from __future__ import annotations

from .._base.methods import METHODS, Method
from .buffers import reusing_buffers
from .engines import ContractLike, engine_status, grid_form, on_grid, price, resolve
from .mc import (
    Choices,
    ControlVariate,
    MonteCarloResult,
    monte_carlo,
)
from .grid import DEFAULT_N_X, DEFAULT_STEPS, EDGE_MASS_TOLERANCE, STANDARD_DEVIATIONS, GridPlan, plan_grid, sized_dataset
from .._base.errors import GridWarning

__all__ = [
    "Choices",
    "ContractLike",
    "ControlVariate",
    "DEFAULT_N_X",
    "DEFAULT_STEPS",
    "EDGE_MASS_TOLERANCE",
    "engine_status",
    "grid_form",
    "GridPlan",
    "GridWarning",
    "Method",
    "METHODS",
    "monte_carlo",
    "MonteCarloResult",
    "on_grid",
    "plan_grid",
    "price",
    "resolve",
    "reusing_buffers",
    "sized_dataset",
    "STANDARD_DEVIATIONS",
]
