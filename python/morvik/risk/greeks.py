"""Sensitivities and discretisation error.

`grid_greeks` reads delta and gamma off a finite-difference run: the
engine's "PV_VEC" holds the value at every grid node, so the derivatives at
the centre come from the centre node and its two neighbours, at no extra
cost. `bump_greeks` reprices a `FlatMarket` (or any dataset, through
`morvik.risk`) with its spot, volatility and rate moved up and down, for
any engine; Monte Carlo repricings rewind the
simulator to the same seed, so the bumped prices share their paths and
their difference is not drowned in sampling noise. `richardson` prices on
a grid and on one refined `refine` times in space and time and
extrapolates, Crank-Nicolson being second order in both.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .._base.errors import PricingError
from .._base.reals import finite_real
from .._base.frames import Library, html_table, to_frame
from .._base.methods import Method
from ..contract.builder import Contract
from ..market.blocks import Dataset, Stat, with_flags
from ..models.base import StatsCollector
from ..models.registry import grid_model_for
from ..pricing.grid import sized_dataset
from ..pricing.engines import ContractLike, as_batch, price, resolve

__all__ = ["GridGreeks", "RichardsonResult", "grid_greeks", "richardson"]


@dataclass(frozen=True)
class GridGreeks:
    """Price, delta and gamma at the centre node, and the whole grid.

    For Black-Scholes the derivatives are in the asset's value (`nodes` hold
    asset values); for Hull-White in the short-rate factor x."""

    price: float
    delta: float
    gamma: float
    nodes: np.ndarray = field(repr=False)
    values: np.ndarray = field(repr=False)

    def to_frame(self, library: Library = "pandas") -> Any:
        """The grid: one row per node (coordinate, value)."""
        return to_frame([{"node": float(x), "value": float(v)} for x, v in zip(self.nodes, self.values)], library)

    def _repr_html_(self) -> str:
        return html_table("Grid Greeks (centre node)", ["price", "delta", "gamma", "nodes"],
                          [[self.price, self.delta, self.gamma, len(self.nodes)]])


def grid_coordinates(dataset: Dataset, method: str) -> np.ndarray:
    """The engine's node coordinates: descending, node 0 at the top edge.

    Black-Scholes nodes are returned as asset values (e^y). The dataset's
    FD block must give N_X and MAX_X (`morvik.grid.sized_dataset` fills
    them in)."""
    return grid_model_for(method).coordinates(dataset)


def grid_greeks(
    contract: ContractLike,
    dataset: Dataset,
    method: Method = "fd_bs",
    *,
    expressions: Mapping[str, Any] | None = None,
) -> GridGreeks:
    """Delta and gamma from one finite-difference run (no repricing)."""
    grid_method = grid_model_for(method).method
    events, _ = resolve(contract, expressions)
    data, _ = sized_dataset(as_batch(events), with_flags(dataset, "FD", Stat.PV_VEC), grid_method)
    state = StatsCollector()
    p = price(contract, data, method, py_state=state, expressions=expressions)
    values = np.asarray(state.stats["PV_VEC"], dtype=np.float64)
    nodes = grid_coordinates(data, method)
    c = int(data["FD"]["N_X"])
    # Nodes descend: c - 1 is above the centre, c + 1 below it.
    lo, mid, hi = nodes[c + 1], nodes[c], nodes[c - 1]
    v_lo, v_mid, v_hi = values[c + 1], values[c], values[c - 1]
    h1, h2 = mid - lo, hi - mid
    delta = (-h2 / (h1 * (h1 + h2))) * v_lo + ((h2 - h1) / (h1 * h2)) * v_mid + (h1 / (h2 * (h1 + h2))) * v_hi
    gamma = 2.0 * (v_lo / (h1 * (h1 + h2)) - v_mid / (h1 * h2) + v_hi / (h2 * (h1 + h2)))
    return GridGreeks(p, float(delta), float(gamma), nodes, values)


@dataclass(frozen=True)
class RichardsonResult:
    """The extrapolated price and the estimated error of the fine-grid price.

    `aligned` says whether the strike sits on a node and the event dates on
    the time ladder at both resolutions: only then does the error shrink
    smoothly with the grid and extrapolation pay. When they are not,
    `price` is the fine price itself, `error_estimate` the whole coarse-to-
    fine change (a conservative bound rather than an extrapolation) and
    `reason` says what could not be aligned."""

    price: float
    fine: float
    coarse: float
    error_estimate: float
    aligned: bool = True
    reason: str = ""

    def _repr_html_(self) -> str:
        return html_table("Richardson extrapolation", ["extrapolated", "fine grid", "coarse grid", "estimated error"],
                          [[self.price, self.fine, self.coarse, self.error_estimate]])


def richardson(
    contract: ContractLike,
    dataset: Dataset,
    method: Method = "fd_bs",
    *,
    refine: int = 2,
    order: float = 2.0,
    expressions: Mapping[str, Any] | None = None,
) -> RichardsonResult:
    """Price on the dataset's grid and on one `refine` times finer in space
    and time (same width), then extrapolate: P = P_fine + (P_fine −
    P_coarse) / (refine^order − 1).

    Settings the dataset leaves out are sized from the contract
    (`morvik.grid`), which puts the strike on a node and the dates on the
    step ladder where it can; refining by a whole factor keeps them there.
    Dates that follow the grid (an `american_option`'s exercise) are
    refined with it: the contract itself goes to each run."""
    grid_method = grid_model_for(method).method
    if isinstance(refine, bool) or not isinstance(refine, int) or refine < 2:
        raise PricingError("refine must be an integer of at least 2")
    order = finite_real(order, "order", PricingError, PricingError)
    if not order > 0.0:  # refine**0 - 1 = 0: no extrapolation divides by it
        raise PricingError(f"order is the convergence order of the grid's error (2 for Crank-Nicolson), positive, "
                           f"not {order}")
    events, _ = resolve(contract, expressions)
    data, plan = sized_dataset(as_batch(events), dataset, grid_method)
    coarse = price(contract, data, method, expressions=expressions)
    fine_data = data.copy()
    fd = data["FD"].copy()
    fd["N_X"] = int(fd["N_X"]) * refine
    fd["TIMESTEP"] = float(fd["TIMESTEP"]) / refine
    fine_data["FD"] = fd
    fine = price(contract, fine_data, method, expressions=expressions)
    follows_grid = isinstance(contract, Contract) and contract.for_grid(float(fd["TIMESTEP"])) is not contract
    problems = []
    if plan is not None and not plan.strike_on_node:
        problems.append(f"the strike {plan.strike:g} lies between nodes")
    if plan is not None and not plan.dates_on_ladder and not follows_grid:
        problems.append("the event dates do not fall on the time steps")
    if problems:
        reason = " and ".join(problems) + " (leave N_X, MAX_X and TIMESTEP out of the dataset to have them aligned)"
        warnings.warn(
            f"richardson: {reason}; returning the fine price with the whole coarse-to-fine change as its error",
            stacklevel=2,
        )
        return RichardsonResult(fine, fine, coarse, abs(fine - coarse), False, reason)
    try:
        gain = float(refine) ** order
    except OverflowError:  # an order of hundreds: the coarse error vanishes against the fine one
        gain = math.inf
    correction = (fine - coarse) / (gain - 1.0)
    return RichardsonResult(fine + correction, fine, coarse, abs(correction))
