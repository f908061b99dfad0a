"""One door to the four pricing engines: `price`.

`price` takes a `Contract` (or an events batch and its expressions), a
dataset and a method name, checks them, sizes a grid where the dataset
leaves it open, and calls the matching `_morvik` function (Monte Carlo with
its error is `morvik.pricing.mc`).
"""

from __future__ import annotations

import functools
import logging
import time
from collections.abc import Callable, Collection, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import _morvik
import pyarrow as pa

from .._base.errors import PricingError, engine_errors
from .._base.methods import METHODS, Choices, Method
from .._base.times import MS_PER_YEAR
from ..contract.builder import Contract, batch_facts
from ..market.blocks import Dataset
from ..market.curve import warn_late_forward_curves
from ..models.base import CheckedPaths, CurvePaths, StatsCollector
from ..models.registry import model_for
from .checks import (
    check_dataset, check_events, check_finite_price, check_modelled, check_required_keys, curve_reach_hint, has_choices,
)
from .grid import node_steps_hint, sized_dataset

from .inputs import ContractLike, as_batch, resolve
from .mc import check_choices, monte_carlo

__all__ = [
    "METHODS",
    "ContractLike",
    "as_batch",
    "choose_method",
    "EngineCall",
    "check_dataset_for",
    "engine_call",
    "engine_status",
    "grid_form",
    "Method",
    "on_grid",
    "price",
    "resolve",
    "run_engine",
    "run_fixed_engine",
]

log = logging.getLogger(__name__)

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


# The order in which a refusal names the methods a dataset fits.
_CHOICE_ORDER: tuple[Method, ...] = ("fixed", "fd_bs", "fd_hw", "mc")


@functools.cache
def _blocks_of(method: Method) -> tuple[str, ...]:
    """The blocks a dataset made for `method` holds: its engine's settings
    block and its model's parameter block (FlatMarket.dataset and
    `dataset(...)` alike), as the method's model says."""
    model = model_for(method)
    return tuple(b for b in (model.settings, model.block) if b is not None)


def choose_method(events: pa.RecordBatch, dataset: Mapping[str, Any], expressions: Mapping[str, Any],
                  py_state: Any = None, *, simulates: bool | None = None) -> Method:
    """The method `price` uses when the caller names none.

    The dataset's blocks decide it when they fit one method (``FD`` with
    ``BS``: "fd_bs"; ``FD`` with ``HW``: "fd_hw"; ``MC`` with a simulator
    as `py_state`, or `simulates`: "mc"; ``FIXED``: "fixed"). Otherwise a contract of plain amounts (no choice
    rows, no phrases or snappers) is priced on the curves ("fixed"), where
    every engine agrees; any other contract is refused, since pricing its
    choices or payoffs on the forward curves gives another number."""
    simulator = (py_state is not None and hasattr(py_state, "advance")) if simulates is None else simulates
    fits = [m for m in _CHOICE_ORDER if (m != "mc" or simulator) and all(b in dataset for b in _blocks_of(m))]
    if len(fits) == 1:
        return fits[0]
    if len(fits) > 1:
        raise PricingError(
            f"the dataset fits the methods {', '.join(map(repr, fits))}: name one, e.g. "
            f"price(contract, dataset, {fits[0]!r})"
        )
    if not has_choices(events) and not expressions:
        return "fixed"
    what = "choice rows" if has_choices(events) else "phrases or snappers"
    raise PricingError(
        f"the contract has {what}, whose value depends on the model, and the dataset names none "
        "(no FIXED block, no FD block with BS or HW, no MC block with a simulator): pass the method, e.g. "
        "price(contract, market.dataset('fd_bs'), 'fd_bs') for Black-Scholes on the grid, 'fd_hw' for "
        "Hull-White, 'mc' with py_state=simulator, or 'fixed' to value it on the forward curves"
    )


def price(
    contract: ContractLike,
    dataset: Dataset,
    method: Method | None = None,
    *,
    py_state: Any = None,
    expressions: Mapping[str, Any] | None = None,
    deterministic: Collection[str] = (),
    choices: Choices | None = None,
) -> float:
    """Price `contract` with one engine and return the price.

    Without a `method` the dataset's blocks choose it (`choose_method`):
    a dataset made for one model prices on that model, and a contract
    with choices is never quietly valued on the forward curves.

    `py_state` receives the statistics; for ``"mc"`` it simulates the paths
    and is required (`CurvePaths` asks for every path to follow the curves);
    its answers are checked as `monte_carlo` checks them. Under ``"mc"``
    the contract's choice rows are decided by regression (`choices`
    ``None`` or ``"regression"``: `monte_carlo` runs it and its price is
    returned) unless ``choices="foresight"`` asks for each path's own
    future (biased high for early exercise)."""
    events, exprs = resolve(contract, expressions)
    events = as_batch(events)
    if method is None:
        method = choose_method(events, dataset, exprs, py_state)
    engine_function(method)  # an unknown method is refused before anything is read
    if method == "mc" and py_state is None:
        raise PricingError(MC_NEEDS_SIMULATOR)
    check_required_keys(dataset, method)
    if method == "mc" and not isinstance(py_state, CurvePaths) \
            and _regression_choices(events, choices):
        if not callable(getattr(py_state, "reset", None)) or not isinstance(getattr(py_state, "paths", None), int):
            raise PricingError(
                "the contract's choices are decided by regression under Monte Carlo, which needs a simulator "
                "with paths and reset() (a morvik.models simulator or a PathSimulator of your own); pass "
                "choices='foresight' to decide each path by its own future instead (biased high)"
            )
        return monte_carlo(contract, dataset, py_state, choices="regression", expressions=expressions,
                           deterministic=deterministic, progress=False).price
    check_dataset(dataset)  # (monte_carlo checks its own)
    call = engine_call(contract, events, exprs, dataset, method, expressions)
    warn_late_forward_curves(dataset)
    state = py_state if py_state is not None else StatsCollector()
    checked: CheckedPaths | None = None
    if method == "mc" and not isinstance(state, CurvePaths) and hasattr(state, "get_value"):
        mc = dataset.get("MC") or {}
        state = checked = CheckedPaths(state, int(mc.get("PATHS", 1)), {*deterministic, dataset["BASE"]})
    started = time.perf_counter()
    value = run_engine(call, state, refusal=checked.refusal if checked is not None else None)
    if log.isEnabledFor(logging.DEBUG):
        log.debug("price: %s (%s) of %d events, %d expressions, in %.6f s: %.10g", method, METHODS[method],
                  call.events.num_rows, len(call.expressions), time.perf_counter() - started, value)
    return value


@dataclass(frozen=True)
class EngineCall:
    """A contract checked and in the form its engine is handed: the events
    (on a grid, laid on its steps), the checked expressions and the dataset
    (on a grid, with its FD block sized). `run_engine` prices it without
    checking it again, so that a portfolio checks each contract once, where
    it is prepared, and its workers only price."""

    method: Method
    events: pa.RecordBatch
    expressions: dict[str, Any]
    data: Dataset


def check_dataset_for(dataset: Dataset, method: Method) -> None:
    """The checks of `dataset` that do not depend on the contract, as `price`
    runs them before any contract's: the keys `method` needs (refused), keys
    no engine reads and values that look like percent, forward curves that
    start late (warned). A portfolio runs them once per dataset (Monte
    Carlo's `monte_carlo` runs its own)."""
    check_required_keys(dataset, method)
    check_dataset(dataset)
    warn_late_forward_curves(dataset)


def engine_call(contract: ContractLike, events: pa.RecordBatch, exprs: dict[str, Any], dataset: Dataset,
                method: Method, expressions: Mapping[str, Any] | None = None) -> EngineCall:
    """The checked front of pricing `contract` (resolved as `events`,
    `exprs`) on `method`, for a dataset that passed `check_dataset_for`: on
    a grid its size (refused when it cannot price the contract, warned when
    it is surely too coarse or narrow) and the contract's grid form; then
    the refusals of what the engine would refuse in its own terms or price
    quietly wrong."""
    data = dataset
    if method == "fd_bs" or method == "fd_hw":
        data, _ = sized_dataset(events, dataset, method, stacklevel=3)
        events, exprs, data = grid_form(contract, events, exprs, data, method, expressions)
    check_events(events, dataset, method, exprs)
    if model_for(method).grid:
        check_modelled(events, dataset, method, model_for(method).random_assets(dataset))
    return EngineCall(method, events, exprs, data)


class _ContractColumns:
    """A contract's batch as the engine imports it: exported from the
    contract's columns (`BatchFacts.columns`), the same rows and words."""

    __slots__ = ("_columns",)

    def __init__(self, columns: tuple[Any, ...]) -> None:
        self._columns = columns

    def __arrow_c_array__(self, requested_schema: object = None) -> tuple[object, object]:
        capsules: tuple[object, object] = _morvik.events_capsules(*self._columns)
        return capsules


def engine_events(events: pa.RecordBatch) -> Any:
    """What an engine function is handed for `events`: a batch that a
    contract made goes as its columns, without pyarrow's export (which
    takes longer than fixed pricing of a swap); any other as it is."""
    facts = batch_facts(events)
    return events if facts is None else _ContractColumns(facts.columns)


def _engine_hints(data: Mapping[str, Any]) -> Callable[[str], str]:
    """What the package adds to an engine's error on `data`: the curves that
    end too early, else the grid's size (made only when there is an error)."""
    return lambda text: curve_reach_hint(data)(text) or node_steps_hint(text)


def run_engine(call: EngineCall, py_state: Any = None, *, refusal: Any = None) -> float:
    """The engine's price of a checked `call` (`engine_call`): the engine's
    errors with the package's hints added, a price that is not a number
    refused. `py_state` receives the statistics (None: they are dropped);
    `refusal`, called after the run, may return the text of a refusal
    (the checked simulator's)."""
    fn = engine_function(call.method)
    with engine_errors(_engine_hints(call.data)):
        value = float(fn(engine_events(call.events), py_state, dict(call.data), call.expressions))
    refused = refusal() if refusal is not None else None
    if refused is not None:
        raise PricingError(refused)
    check_finite_price(value, call.events)
    return value


def run_fixed_engine(calls: Sequence[EngineCall]) -> list[float | Exception]:
    """`run_engine` of each of `calls`, fixed pricing of plain contracts
    (no phrases or snappers) on one dataset, in one engine call that
    releases the interpreter lock once for all of them: a contract's price,
    or the exception `run_engine` would raise for it (the same type and
    text); the statistics are dropped."""
    if not calls:
        return []
    data = calls[0].data
    assert all(c.method == "fixed" and not c.expressions and c.data is data for c in calls)
    hints = _engine_hints(data)
    out: list[float | Exception] = []
    for value, call in zip(_morvik.fixed_price_many([engine_events(c.events) for c in calls], dict(data)), calls):
        try:
            if isinstance(value, Exception):
                with engine_errors(hints):
                    raise value
            out.append(check_finite_price(float(value), call.events))
        except Exception as exc:  # each contract's failure is its own
            out.append(exc)
    return out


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


def _regression_choices(events: pa.RecordBatch, choices: Choices | None) -> bool:
    """Whether Monte Carlo decides the contract's choices by regression."""
    check_choices(choices)
    return choices == "regression" or (choices is None and has_choices(events))
