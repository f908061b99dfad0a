"""The models a dataset can name, and the simulator each one makes.

A dataset's ``SIMULATOR`` table names a model (``"GBM"`` or ``"HW"``) and
its parameters; `simulator_from_dataset` builds that model's simulator.
Files, risk and portfolios ask here instead of knowing the models."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, NamedTuple

import numpy as np

from .._base.errors import MarketError, PricingError
from ..market.blocks import curve_from_dataset
from ..market.curve import Curve
from .._base.methods import METHODS, Method
from .base import PathSimulator
from .black_scholes import BLACK_SCHOLES_GRID, GBM
from .hull_white import HULL_WHITE_GRID, HullWhite
from .model import FIXED, MONTE_CARLO, GridModel, Model

__all__ = ["SimulatorTable", "grid_model_for", "model_for", "simulator_from_dataset", "simulator_table"]

DEFAULT_PATHS = 10_000
"""Paths of a SIMULATOR table's simulator when the MC block names none."""

_MODELS: dict[Method, Model] = {
    "fixed": FIXED,
    "mc": MONTE_CARLO,
    "fd_hw": HULL_WHITE_GRID,
    "fd_bs": BLACK_SCHOLES_GRID,
}
assert set(_MODELS) == set(METHODS)
_GRID_MODELS: dict[str, GridModel] = {"fd_hw": HULL_WHITE_GRID, "fd_bs": BLACK_SCHOLES_GRID}


def model_for(method: str) -> Model:
    """The model behind `method`; ValueError for a method there is none of."""
    try:
        return _MODELS[method]  # type: ignore[index]
    except (KeyError, TypeError):
        raise PricingError(f"unknown method {method!r}; choose one of {', '.join(METHODS)}") from None


def grid_model_for(method: str) -> GridModel:
    """The grid model behind a finite-difference `method`; ValueError otherwise."""
    try:
        return _GRID_MODELS[method]
    except (KeyError, TypeError):
        raise PricingError(f"method must be 'fd_bs' or 'fd_hw', not {method!r}") from None


def simulator_from_dataset(data: Mapping[str, Any]) -> PathSimulator | None:
    """The Monte Carlo simulator a dataset's ``SIMULATOR`` table describes
    (None without one): ``{"MODEL": "GBM", "ASSET": ..., "VOL": ...,
    "ANTITHETIC": ...}`` or ``{"MODEL": "HW", "MEANREV": ..., "VOL": ...}``,
    with ``MC.PATHS`` paths seeded by ``MC.SEED``. Building it again from
    the same dataset replays the same random numbers."""
    spec = data.get("SIMULATOR")
    if spec is None:
        return None
    if not isinstance(spec, Mapping):
        raise MarketError("SIMULATOR must be a table")
    mc = data.get("MC", {})
    paths, seed = int(mc.get("PATHS", DEFAULT_PATHS)), int(mc.get("SEED", 0))
    antithetic = bool(spec.get("ANTITHETIC", False))
    discount = curve_from_dataset(data, data["BASE"])
    model = spec.get("MODEL")
    try:
        if model == "GBM":
            asset = spec["ASSET"]
            return GBM(asset, curve_from_dataset(data, asset), float(spec["VOL"]), discount,
                       paths=paths, seed=seed, antithetic=antithetic)
        if model == "HW":
            return HullWhite(discount, float(spec["MEANREV"]), float(spec["VOL"]),
                             paths=paths, seed=seed, antithetic=antithetic)
    except KeyError as exc:
        raise MarketError(f"SIMULATOR of model {model} needs {exc.args[0]!r}") from None
    raise MarketError(f"SIMULATOR.MODEL must be 'GBM' or 'HW', not {model!r}")


class SimulatorTable(NamedTuple):
    """A simulator described as `simulator_from_dataset` builds it: the
    ``SIMULATOR`` table, its paths and seed, and the curves it was built on
    (the forwards by asset, the discount curve)."""

    table: dict[str, Any]
    paths: int
    seed: int
    forwards: dict[str, Curve]
    discount: Curve

    def build(self, data: Mapping[str, Any]) -> PathSimulator:
        """The simulator again, from `data`'s curves and ``SIMULATOR`` table,
        with this one's paths and seed (so on the same random numbers)."""
        sim = simulator_from_dataset({**data, "MC": {**data.get("MC", {}), "PATHS": self.paths, "SEED": self.seed}})
        if sim is None:
            raise MarketError("the dataset has no SIMULATOR table to build the simulator from")
        return sim


def simulator_table(sim: object) -> SimulatorTable | None:
    """The description of `sim` that `simulator_from_dataset` builds it
    again from, for the simulators it makes: a `GBM` and a `HullWhite`
    without `factor_name` or `bonds`, on an integer seed. None for any other
    (several assets, a spawned seed, a class of the caller's own, Sobol
    paths: the bumped runs would quietly be pseudo-random)."""
    if getattr(sim, "sampler", "pseudo") != "pseudo":
        return None
    seed = getattr(sim, "_seed", None)
    if not isinstance(seed, np.random.SeedSequence) or seed.spawn_key or not isinstance(seed.entropy, int):
        return None
    if type(sim) is GBM:
        asset = sim.names[0]
        table = {"MODEL": "GBM", "ASSET": asset, "VOL": float(sim.vols[0]), "ANTITHETIC": sim.antithetic}
        return SimulatorTable(table, sim.paths, seed.entropy, {asset: sim.forwards[asset]}, sim.discount)
    if type(sim) is HullWhite and sim.factor_name is None and not sim.bonds:
        table = {"MODEL": "HW", "MEANREV": sim.kappa, "VOL": sim.sigma, "ANTITHETIC": sim.antithetic}
        return SimulatorTable(table, sim.paths, seed.entropy, {}, sim.discount)
    return None
