"""The pricing methods: their names and the engine function behind each.

Every layer that names a method (datasets, models, pricing, the command
line) reads it from here, so a new method is added in one table."""

from __future__ import annotations

from typing import Literal

__all__ = ["GRID_METHODS", "METHODS", "Choices", "GridMethod", "Method"]

Method = Literal["fixed", "mc", "fd_hw", "fd_bs"]
METHODS: dict[Method, str] = {
    "fixed": "fixed_price",
    "mc": "mc_price",
    "fd_hw": "fd_hullwhite_price",
    "fd_bs": "fd_blackscholes_price",
}
"""Method names and the `_morvik` functions behind them."""

GridMethod = Literal["fd_bs", "fd_hw"]
"""The methods that roll a grid back."""

GRID_METHODS: tuple[GridMethod, ...] = ("fd_bs", "fd_hw")

Choices = Literal["regression", "foresight", "pathwise"]
"""How Monte Carlo decides choice rows: by a regression on what is known
at the row (``"regression"``, the default when a contract has choices;
biased low), or by each path's own future (``"foresight"``, also spelt
``"pathwise"``; biased high for early exercise)."""
