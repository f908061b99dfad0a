"""One door to the four pricing engines, and Monte Carlo with its error.

`price` takes a `Contract` (or an events batch and its expressions), a
dataset and a method name, and calls the matching `_morvik` function.
`monte_carlo` runs `mc_price` with a simulator, optionally in independent
batches, and returns the price with its standard error and a confidence
interval, computed from the per-path values ("PV_VEC").
"""

from __future__ import annotations

import math
import statistics
import sys
from collections.abc import Collection, Mapping
from dataclasses import dataclass, field
from typing import Any, Literal, Union

import numpy as np
import pyarrow as pa

import _morvik

from .contract import Contract
from .market import Dataset, Stat, with_flags
from .simulators import CheckedPaths, CurvePaths, PathSimulator, StatsCollector

__all__ = ["METHODS", "ContractLike", "engine_status", "Method", "MonteCarloResult", "monte_carlo", "price", "resolve"]

Method = Literal["fixed", "mc", "fd_hw", "fd_bs"]
METHODS: dict[Method, str] = {
    "fixed": "fixed_price",
    "mc": "mc_price",
    "fd_hw": "fd_hullwhite_price",
    "fd_bs": "fd_blackscholes_price",
}
"""Method names and the `_morvik` functions behind them."""

_BLOCK = {"fixed": "FIXED", "mc": "MC", "fd_hw": "FD", "fd_bs": "FD"}

ContractLike = Union[Contract, pa.RecordBatch, Any]
"""A `Contract`, a pyarrow `RecordBatch`, or any object with ``__arrow_c_array__``."""


def resolve(contract: ContractLike, expressions: Mapping[str, Any] | None = None) -> tuple[Any, dict[str, Any]]:
    """The events object and expressions dictionary of `contract`.

    Explicit `expressions` are added to (and override) a `Contract`'s own."""
    if isinstance(contract, Contract):
        exprs = contract.expressions
        exprs.update(expressions or {})
        return contract.to_batch(), exprs
    return contract, dict(expressions or {})


def engine_function(method: str) -> Any:
    if method not in METHODS:
        raise ValueError(f"unknown method {method!r}; choose one of {', '.join(METHODS)}")
    return getattr(_morvik, METHODS[method])


MC_NEEDS_SIMULATOR = (
    "Monte Carlo needs a simulator: pass py_state=<simulator> (e.g. FlatMarket.simulator()) or use "
    "morvik.monte_carlo(contract, dataset, simulator); to price on the curves on purpose, pass "
    "py_state=morvik.CurvePaths()"
)


def price(
    contract: ContractLike,
    dataset: Dataset,
    method: Method = "fixed",
    *,
    py_state: Any = None,
    expressions: Mapping[str, Any] | None = None,
    deterministic: Collection[str] = (),
) -> float:
    """Price `contract` with one engine and return the price.

    `py_state` receives the statistics; for ``"mc"`` it simulates the paths
    and is required (`CurvePaths` asks for every path to follow the curves);
    its answers are checked as `monte_carlo` checks them."""
    fn = engine_function(method)
    if method == "mc" and py_state is None:
        raise ValueError(MC_NEEDS_SIMULATOR)
    events, exprs = resolve(contract, expressions)
    state = py_state if py_state is not None else StatsCollector()
    checked: CheckedPaths | None = None
    if method == "mc" and not isinstance(state, CurvePaths) and hasattr(state, "get_value"):
        mc = dataset.get("MC") or {}
        state = checked = CheckedPaths(state, int(mc.get("PATHS", 1)), {*deterministic, dataset["BASE"]})
    value = float(fn(events, state, dict(dataset), exprs))
    refusal = checked.refusal() if checked is not None else None
    if refusal is not None:
        raise ValueError(refusal)
    return value


def _z(level: float) -> float:
    if not 0.0 < level < 1.0:
        raise ValueError(f"confidence level must lie strictly between 0 and 1, not {level}")
    return statistics.NormalDist().inv_cdf(0.5 + level / 2.0)


@dataclass(frozen=True)
class MonteCarloResult:
    """A Monte Carlo price with its sampling error."""

    price: float
    std_error: float
    paths: int
    level: float
    pv: np.ndarray = field(repr=False)

    @property
    def confidence_interval(self) -> tuple[float, float]:
        half = _z(self.level) * self.std_error
        return (self.price - half, self.price + half)

    def __str__(self) -> str:
        lo, hi = self.confidence_interval
        return f"{self.price:.6f} ± {self.std_error:.6f} (paths {self.paths}, {self.level:.0%} CI [{lo:.6f}, {hi:.6f}])"


def _progress(total: int, enabled: bool | None) -> Any:
    """A tqdm bar on a terminal (or when asked), else None."""
    if enabled is False or total <= 1:
        return None
    if enabled is None and not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="batch", leave=False)


def monte_carlo(
    contract: ContractLike,
    dataset: Dataset,
    simulator: PathSimulator,
    *,
    expressions: Mapping[str, Any] | None = None,
    level: float = 0.95,
    batches: int = 1,
    progress: bool | None = None,
    deterministic: Collection[str] = (),
) -> MonteCarloResult:
    """Price with `mc_price` over `batches` × ``simulator.paths`` paths.

    The dataset's ``MC`` block gets ``PATHS`` from the simulator and the
    PV_VEC bit (on a copy: the caller's dictionary is not changed). Each
    batch rewinds the simulator onto its own random stream. With antithetic
    paths the standard error is that of the pair averages.

    Every asset of the contract must be simulated: an asset the simulator
    leaves to the curves (``get_value`` answers None) is an error unless it
    is named in `deterministic`; answers that are not 1-D float64 arrays of
    one value per path are errors too (`CheckedPaths`)."""
    _z(level)
    if batches < 1:
        raise ValueError("batches must be at least 1")
    events, exprs = resolve(contract, expressions)
    data = with_flags(dataset, "MC", Stat.PV_VEC)
    mc = data["MC"]
    mc["PATHS"] = simulator.paths
    mc.setdefault("SEED", 0)
    samples: list[np.ndarray] = []
    bar = _progress(batches, progress)
    # The base asset is the numeraire (worth 1); its discounting comes from advance.
    checked = CheckedPaths(simulator, simulator.paths, {*deterministic, dataset["BASE"]})
    try:
        for b in range(batches):
            simulator.reset(b)
            _morvik.mc_price(events, checked, dict(data), exprs)
            refusal = checked.refusal()
            if refusal is not None:
                raise ValueError(refusal)
            pv = np.asarray(simulator.stats["PV_VEC"], dtype=np.float64)
            if simulator.antithetic:
                half = pv.size // 2
                pv = 0.5 * (pv[:half] + pv[half:])
            samples.append(pv)
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    values = np.concatenate(samples)
    n = values.size
    std_error = float(np.std(values, ddof=1) / math.sqrt(n)) if n > 1 else math.inf
    return MonteCarloResult(float(np.mean(values)), std_error, simulator.paths * batches, level, values)


def engine_status() -> dict[Method, str | None]:
    """Which engines this build of `_morvik` has: method → None when it
    prices a one-row bond, else the reason it does not."""
    from .scenario import FlatMarket

    market = FlatMarket(n_x=4, paths=2, timestep=0.5)
    bond = Contract().pay(market.time(1.0), 1.0, market.base)
    status: dict[Method, str | None] = {}
    for method in METHODS:
        try:
            price(bond, market.dataset(method), method, py_state=CurvePaths() if method == "mc" else None)
            status[method] = None
        except Exception as exc:
            status[method] = f"{type(exc).__name__}: {exc}".splitlines()[0]
    return status
