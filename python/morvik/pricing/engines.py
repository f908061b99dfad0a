"""One door to the four pricing engines: `price`.

`price` takes a `Contract` (or an events batch and its expressions), a
dataset and a method name, checks them, sizes a grid where the dataset
leaves it open, and calls the matching `_morvik` function (Monte Carlo with
its error is `morvik.pricing.mc`).
"""

from __future__ import annotations

import logging
import time
from collections.abc import Collection, Mapping
from typing import Any, Union

import _morvik
import pyarrow as pa

from .._base.errors import PricingError, engine_errors
from .._base.methods import METHODS, Method
from .._base.times import MS_PER_YEAR
from ..contract.builder import Contract
from ..market.blocks import Dataset
from ..market.curve import warn_late_forward_curves
from ..models.base import CheckedPaths, CurvePaths, StatsCollector
from .checks import check_events, checked_expressions
from .grid import sized_dataset

__all__ = [
    "METHODS",
    "ContractLike",
    "engine_status",
    "grid_form",
    "Method",
    "on_grid",
    "price",
    "resolve",
]

log = logging.getLogger(__name__)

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


def with_grid_exercise(contract: ContractLike, dataset: Dataset) -> Dataset:
    """`dataset` with the ``EXERCISE`` that `contract` asks for on the grid
    (`Contract.grid_exercise`) when its ``FD`` block leaves it open (on a
    copy); otherwise `dataset` itself."""
    rule = contract.grid_exercise() if isinstance(contract, Contract) else None
    fd = dataset.get("FD")
    if rule is None or not isinstance(fd, Mapping) or "EXERCISE" in fd:
        return dataset
    out = dataset.copy()
    out["FD"] = {**fd, "EXERCISE": rule}
    return out


def grid_form(
    contract: ContractLike, events: pa.RecordBatch, exprs: dict[str, Any], data: Dataset, method: str,
    expressions: Mapping[str, Any] | None = None,
) -> tuple[pa.RecordBatch, dict[str, Any], Dataset]:
    """What a grid engine is handed for `contract` (resolved as `events`,
    `exprs`) with the sized `data`: dates that follow the grid laid on its
    own steps (`on_grid`), with the exercise rule the contract asks for."""
    gridded = on_grid(contract, data, method)
    if gridded is contract:
        return events, exprs, data
    events, exprs = resolve(gridded, expressions)
    return as_batch(events), exprs, with_grid_exercise(contract, data)


def engine_function(method: str) -> Any:
    if method not in METHODS:
        raise PricingError(f"unknown method {method!r}; choose one of {', '.join(METHODS)}")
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
        raise PricingError(MC_NEEDS_SIMULATOR)
    events, exprs = resolve(contract, expressions)
    events = as_batch(events)
    data = dataset
    if method == "fd_bs" or method == "fd_hw":
        data, _ = sized_dataset(events, dataset, method)
        events, exprs, data = grid_form(contract, events, exprs, data, method, expressions)
    check_events(events, dataset, method, exprs)
    warn_late_forward_curves(dataset)
    state = py_state if py_state is not None else StatsCollector()
    checked: CheckedPaths | None = None
    if method == "mc" and not isinstance(state, CurvePaths) and hasattr(state, "get_value"):
        mc = dataset.get("MC") or {}
        state = checked = CheckedPaths(state, int(mc.get("PATHS", 1)), {*deterministic, dataset["BASE"]})
    started = time.perf_counter()
    with engine_errors():
        value = float(fn(events, state, dict(data), exprs))
    refusal = checked.refusal() if checked is not None else None
    if refusal is not None:
        raise PricingError(refusal)
    if log.isEnabledFor(logging.DEBUG):
        log.debug("price: %s (%s) of %d events, %d expressions, in %.6f s: %.10g", method, METHODS[method],
                  events.num_rows, len(exprs), time.perf_counter() - started, value)
    return value


def engine_status() -> dict[Method, str | None]:
    """Which engines this build of `_morvik` has: method → None when it
    prices a one-row bond, else the reason it does not."""
    from ..models.flat_market import FlatMarket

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
