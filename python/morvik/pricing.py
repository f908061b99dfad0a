"""One door to the four pricing engines, and Monte Carlo with its error.

`price` takes a `Contract` (or an events batch and its expressions), a
dataset and a method name, and calls the matching `_morvik` function.
`monte_carlo` runs `mc_price` with a simulator, optionally in independent
batches, and returns the price with its standard error and a confidence
interval, computed from the per-path values ("PV_VEC"). With
``choices="regression"`` the choice rows are decided by regression,
fitted on the simulator's independent calibration paths and frozen for
the pricing paths.
"""

from __future__ import annotations

import math
import statistics
import sys
from collections.abc import Collection, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Literal, Union

import numpy as np
import pyarrow as pa

import _morvik

from .contract import Contract
from .checks import check_events, checked_expressions, warn_late_forward_curves
from .grid import sized_dataset
from .market import Dataset, Stat, with_flags
from .simulators import CheckedPaths, CurvePaths, PathSimulator, StatsCollector
from .times import MS_PER_YEAR

__all__ = [
    "METHODS",
    "Choices",
    "ContractLike",
    "engine_status",
    "Method",
    "MonteCarloResult",
    "monte_carlo",
    "on_grid",
    "price",
    "resolve",
]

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
        return contract.to_batch(), checked_expressions(exprs)
    return contract, checked_expressions(expressions or {})


def as_batch(events: Any) -> pa.RecordBatch:
    """A pyarrow `RecordBatch` of an events object (a batch, or anything with
    ``__arrow_c_array__``)."""
    if isinstance(events, pa.RecordBatch):
        return events
    return pa.record_batch(events)


def on_grid(contract: ContractLike, dataset: Mapping[str, Any], method: str) -> ContractLike:
    """`contract` as the grid engine `method` prices it with `dataset`'s
    regular step (`Contract.for_grid`); anything else unchanged. A missing
    or unreadable step is left for the engine to report."""
    if method not in ("fd_hw", "fd_bs") or not isinstance(contract, Contract):
        return contract
    fd = dataset.get("FD")
    step = fd.get("TIMESTEP") if isinstance(fd, Mapping) else None
    if isinstance(step, bool) or not isinstance(step, (int, float)) or not float(step) * MS_PER_YEAR >= 1.0:
        return contract
    return contract.for_grid(float(step))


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
    events = as_batch(events)
    data = dataset
    if method == "fd_bs" or method == "fd_hw":
        data, _ = sized_dataset(events, dataset, method)
        gridded = on_grid(contract, data, method)
        if gridded is not contract:  # dates that follow the grid's own steps
            events, exprs = resolve(gridded, expressions)
            events = as_batch(events)
    check_events(events, dataset, method, exprs)
    warn_late_forward_curves(dataset)
    state = py_state if py_state is not None else StatsCollector()
    checked: CheckedPaths | None = None
    if method == "mc" and not isinstance(state, CurvePaths) and hasattr(state, "get_value"):
        mc = dataset.get("MC") or {}
        state = checked = CheckedPaths(state, int(mc.get("PATHS", 1)), {*deterministic, dataset["BASE"]})
    value = float(fn(events, state, dict(data), exprs))
    refusal = checked.refusal() if checked is not None else None
    if refusal is not None:
        raise ValueError(refusal)
    return value


def _z(level: float) -> float:
    if not 0.0 < level < 1.0:
        raise ValueError(f"confidence level must lie strictly between 0 and 1, not {level}")
    return statistics.NormalDist().inv_cdf(0.5 + level / 2.0)


Choices = Literal["pathwise", "regression"]
"""How `monte_carlo` decides choice rows: by each path's own future
(``"pathwise"``, biased high for early exercise) or by a regression on
what is known at the row (``"regression"``, biased low)."""

DEFAULT_DEGREE = 3
"""Degree of the regression basis when none is given (measured on the
Bermudan puts of bench/bench_lsm.py: 3 is within the noise of 4 and 5 and
clearly above 1 and 2)."""


@dataclass(frozen=True)
class MonteCarloResult:
    """A Monte Carlo price with its sampling error.

    With regression choices, `price` is the value of the fitted exercise
    rule on the pricing paths (biased low), `pathwise_price` the value with
    each choice taken by the path's own future on the same paths (biased
    high), `exercise_probability` the share of pricing paths exercised at
    each choice row ({row: share}), and `coefficients` the fit, which can be
    handed back through ``monte_carlo(..., coefficients=...)``."""

    price: float
    std_error: float
    paths: int
    level: float
    pv: np.ndarray = field(repr=False)
    pathwise_price: float | None = None
    exercise_probability: dict[int, float] | None = field(default=None, repr=False)
    coefficients: np.ndarray | None = field(default=None, repr=False)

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


def _regression_block(
    dataset: Mapping[str, Any], degree: int | None, regressors: Sequence[str] | None, fit: str | None
) -> dict[str, Any]:
    """The MC block's REGRESSION settings: the dataset's own, overridden by
    the arguments given."""
    mc = dataset.get("MC")
    given = mc.get("REGRESSION") if isinstance(mc, Mapping) else None
    block: dict[str, Any] = dict(given) if isinstance(given, Mapping) else {}
    block.pop("COEFFICIENTS", None)
    if degree is not None:
        block["DEGREE"] = degree
    block.setdefault("DEGREE", DEFAULT_DEGREE)
    if regressors is not None:
        if isinstance(regressors, str):
            raise ValueError("regressors must be a sequence of names, not a single str")
        block["REGRESSORS"] = list(regressors)
    if fit is not None:
        block["FIT"] = fit
    return block


def monte_carlo(
    contract: ContractLike,
    dataset: Dataset,
    simulator: PathSimulator,
    *,
    choices: Choices = "pathwise",
    degree: int | None = None,
    regressors: Sequence[str] | None = None,
    fit: Literal["in_the_money", "all"] | None = None,
    coefficients: Any = None,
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

    ``choices="regression"``: each choice row exercises where a regression
    of (exercise − continuation) on the row's amount and the named
    `regressors` (assets, phrases or snaps; e.g. a simulator's factor or
    bond prices; by default the contract's own, see `Contract.regress_on`,
    then the dataset's) says so, with a polynomial basis of total `degree`
    (default 3) fitted on the paths in the money (`fit`, see the README).
    The fit runs first on ``simulator.reset(0, calibration=True)`` paths,
    independent of the pricing paths, unless `coefficients` from an earlier
    result are handed in; the pricing batches then use it frozen.

    Every asset of the contract must be simulated: an asset the simulator
    leaves to the curves (``get_value`` answers None) is an error unless it
    is named in `deterministic`; answers that are not 1-D float64 arrays of
    one value per path are errors too (`CheckedPaths`)."""
    _z(level)
    if batches < 1:
        raise ValueError("batches must be at least 1")
    if choices not in ("pathwise", "regression"):
        raise ValueError(f"choices must be 'pathwise' or 'regression', not {choices!r}")
    regression = choices == "regression"
    if not regression and (degree is not None or regressors is not None or fit is not None or coefficients is not None):
        raise ValueError("degree, regressors, fit and coefficients need choices='regression'")
    events, exprs = resolve(contract, expressions)
    events = as_batch(events)
    check_events(events, dataset, "mc", exprs)
    warn_late_forward_curves(dataset)
    data = with_flags(dataset, "MC", Stat.PV_VEC)
    mc = data["MC"]
    mc["PATHS"] = simulator.paths
    mc.setdefault("SEED", 0)
    # The base asset is the numeraire (worth 1); its discounting comes from advance.
    checked = CheckedPaths(simulator, simulator.paths, {*deterministic, dataset["BASE"]})
    if regression:
        if regressors is None and isinstance(contract, Contract) and contract.regressors:
            regressors = contract.regressors
        block = _regression_block(dataset, degree, regressors, fit)
        if coefficients is None:
            simulator.reset(0, calibration=True)
            mc["REGRESSION"] = block
            _morvik.mc_price(events, checked, dict(data), exprs)
            coefficients = simulator.stats["REGRESSION_COEFFICIENTS"]
        block["COEFFICIENTS"] = np.ascontiguousarray(coefficients, dtype=np.float64)
        mc["REGRESSION"] = block
    samples: list[np.ndarray] = []
    pathwise: list[np.ndarray] = []
    exercised: dict[int, float] = {}
    bar = _progress(batches, progress)
    try:
        for b in range(batches):
            simulator.reset(b)
            _morvik.mc_price(events, checked, dict(data), exprs)
            refusal = checked.refusal()
            if refusal is not None:
                raise ValueError(refusal)
            samples.append(_pair_means(simulator, "PV_VEC"))
            if regression:
                pathwise.append(_pair_means(simulator, "PATHWISE_PV_VEC"))
                for row, share in simulator.stats["EXERCISE_PROBABILITY"].items():
                    exercised[int(row)] = exercised.get(int(row), 0.0) + float(share) / batches
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    values = np.concatenate(samples)
    n = values.size
    std_error = float(np.std(values, ddof=1) / math.sqrt(n)) if n > 1 else math.inf
    if not regression:
        return MonteCarloResult(float(np.mean(values)), std_error, simulator.paths * batches, level, values)
    return MonteCarloResult(
        float(np.mean(values)),
        std_error,
        simulator.paths * batches,
        level,
        values,
        pathwise_price=float(np.mean(np.concatenate(pathwise))),
        exercise_probability=exercised,
        coefficients=np.array(block["COEFFICIENTS"]),
    )


def _pair_means(simulator: PathSimulator, key: str) -> np.ndarray:
    """The per-path values of statistic `key`; with antithetic paths, the
    means of each pair."""
    pv = np.asarray(simulator.stats[key], dtype=np.float64)
    if simulator.antithetic:
        half = pv.size // 2
        pv = 0.5 * (pv[:half] + pv[half:])
    return pv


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
