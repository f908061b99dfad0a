"""What generic code asks of a pricing method's model.

Pricing, risk and plotting code never branches on a method's name to learn
what its model means: which dataset block holds the model's parameters,
which assets it makes random, which key a volatility bump moves and, on a
grid, where the grid coordinate is expected to be. It asks the method's
model (`morvik.models.registry.model_for`) instead, so a new model answers
these once, in its own module.

The grid models live with their closed forms (`black_scholes`,
`hull_white`); the two engines without a model of their own (fixed pricing
on the curves, Monte Carlo on the caller's simulator) are here.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, Literal, Protocol, runtime_checkable

import numpy as np

from .._base.methods import GridMethod, Method
from ..market.blocks import BlockName, Dataset, FixedBlock, McBlock, dataset
from ..market.curve import Curve

__all__ = ["FIXED", "MONTE_CARLO", "NODE_EXPONENT_LIMIT", "GridModel", "Model"]

ModelBlock = Literal["BS", "HW"]


class FlatMarketLike(Protocol):
    """What a model reads of a `FlatMarket` to make its dataset."""

    @property
    def base(self) -> str: ...
    @property
    def asset(self) -> str: ...
    @property
    def vol(self) -> float: ...
    @property
    def mean_reversion(self) -> float: ...
    @property
    def rate_vol(self) -> float: ...
    @property
    def n_x(self) -> int | None: ...
    @property
    def bs_max_x(self) -> float | None: ...
    @property
    def hw_max_x(self) -> float | None: ...
    @property
    def timestep(self) -> float | None: ...
    @property
    def paths(self) -> int: ...
    @property
    def seed(self) -> int: ...
    @property
    def antithetic(self) -> bool: ...
    @property
    def pricing_ms(self) -> int: ...
    def curves(self) -> dict[str, Curve]: ...


@runtime_checkable
class Model(Protocol):
    """A method's model, as the generic code needs it."""

    method: Method
    block: ModelBlock | None
    """The dataset block of the model's parameters (None: the model has none)."""
    settings: BlockName
    """The dataset block of the engine's settings (and its FLAGS)."""
    grid: bool
    """Whether the engine rolls a grid back (and the model is a `GridModel`)."""
    flat_vol: bool
    """Whether a `FlatMarket`'s `vol` is this model's volatility."""
    releases_gil: bool
    """Whether the engine prices with no Python running (the interpreter
    lock released), so that threads price contracts side by side. Monte
    Carlo's answer is its simulator's (`releases_gil` on the simulator; a
    Python simulator is called on every event)."""

    def random_assets(self, data: Mapping[str, Any]) -> tuple[str, ...]:
        """The assets whose values the model makes random (the base asset
        when it is the short rate)."""
        ...

    def vol_key(self, data: Mapping[str, Any]) -> tuple[str, str] | None:
        """The (block, key) a vega bump moves; None when there is no volatility."""
        ...

    def flat_dataset(self, market: FlatMarketLike, flags: int) -> Dataset:
        """The dataset of a flat market for this model: its curves, the
        engine's settings block and the model's parameter block."""
        ...


NODE_EXPONENT_LIMIT = 700.0
"""The largest exponent a grid's node values may reach: e^700 ≈ 1e304
leaves four decades of room below the double's limit (e^709.8) for the
contract's quantities."""


@runtime_checkable
class GridModel(Model, Protocol):
    """A model a finite-difference engine rolls back on its grid."""

    method: GridMethod
    block: ModelBlock
    spot_on_grid: bool
    """Whether the grid coordinate is the log of the modelled asset (so that
    a strike can be laid on a node and a spot bump slides the grid)."""

    def grid_moments(self, data: Mapping[str, Any], times: Sequence[float]) -> tuple[float, list[tuple[float, float]]]:
        """The grid's centre (the log-forward of the modelled asset at the
        pricing time; 0 for a factor) and the mean and standard deviation of
        the coordinate relative to it at each of `times` (years)."""
        ...

    def sensitivity(self, data: Mapping[str, Any], t: float) -> float:
        """How strongly prices at horizon `t` vary along the grid coordinate."""
        ...

    def step_rate(self, data: Mapping[str, Any], horizon: float) -> float:
        """The rate (per year) whose product with the time step must stay
        small for the engine's scheme to be accurate; 0 for no such limit."""
        ...

    def variance_rate(self, data: Mapping[str, Any]) -> float:
        """The grid coordinate's variance per year (its diffusion σ²), which
        with the spacing h and the step Δt gives the scheme's σ²Δt/h²."""
        ...

    def max_width(self, data: Mapping[str, Any], centre: float, horizon: float) -> float:
        """The widest half-width MAX_X whose node values stay finite (with
        room for the contract's quantities) up to `horizon` years."""
        ...

    def coordinates(self, data: Mapping[str, Any]) -> np.ndarray:
        """The engine's node coordinates (descending, node 0 at the top edge),
        as the values the model's Greeks are taken in."""
        ...


class _CurveModel:
    """Fixed pricing: every asset follows its forward curve."""

    method: Method = "fixed"
    block: ModelBlock | None = None
    settings: BlockName = "FIXED"
    grid = False
    flat_vol = False
    releases_gil = True

    def random_assets(self, data: Mapping[str, Any]) -> tuple[str, ...]:
        return ()

    def vol_key(self, data: Mapping[str, Any]) -> tuple[str, str] | None:
        return None

    def flat_dataset(self, market: FlatMarketLike, flags: int) -> Dataset:
        return dataset(market.base, market.pricing_ms, market.curves(), fixed=FixedBlock(flags=flags))


class _SimulatedModel:
    """Monte Carlo: the model is the simulator, described (if at all) by the
    dataset's SIMULATOR table."""

    method: Method = "mc"
    block: ModelBlock | None = None
    settings: BlockName = "MC"
    grid = False
    flat_vol = True  # a FlatMarket simulates its asset with GBM at `vol`
    releases_gil = False  # unless its simulator does

    def random_assets(self, data: Mapping[str, Any]) -> tuple[str, ...]:
        table = data.get("SIMULATOR")
        if not isinstance(table, Mapping):
            return ()
        if "ASSET" in table:
            return (str(table["ASSET"]),)
        return (str(data["BASE"]),) if table.get("MODEL") == "HW" else ()

    def vol_key(self, data: Mapping[str, Any]) -> tuple[str, str] | None:
        table = data.get("SIMULATOR")
        return ("SIMULATOR", "VOL") if isinstance(table, Mapping) and "VOL" in table else None

    def flat_dataset(self, market: FlatMarketLike, flags: int) -> Dataset:
        data = dataset(market.base, market.pricing_ms, market.curves(),
                       mc=McBlock(market.paths, seed=market.seed, flags=flags))
        # the simulator itself, as a table: risk rebuilds it from each bumped
        # dataset (vega moves SIMULATOR.VOL), and files keep it
        data["SIMULATOR"] = {"MODEL": "GBM", "ASSET": market.asset, "VOL": market.vol,
                             "ANTITHETIC": market.antithetic}
        return data


FIXED: Model = _CurveModel()
MONTE_CARLO: Model = _SimulatedModel()
