"""A book of contracts priced one by one, with per-contract timings.

`price_book` prices named contracts on one dataset in this process and
keeps going past failures: each row holds the price (and standard error
under Monte Carlo), the seconds it took, or the error. The result shows as
a table in a notebook and converts to a pandas or polars DataFrame. (For
parallel runs over processes or a cluster use `morvik.price_many`.)
"""

from __future__ import annotations

import inspect
import logging
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any, cast

from .._base.errors import ArgumentTypeError, PricingError
from .._base.frames import Library, html_table, to_frame
from .._base.methods import Method
from ..market.blocks import Dataset
from ..models.base import PathSimulator, is_simulator
from ..models.registry import simulator_from_dataset
from ..pricing.mc import monte_carlo
from ..pricing.engines import ContractLike, price

__all__ = ["BookResult", "BookRow", "BookSimulator", "price_book"]

BookSimulator = Callable[[Mapping[str, Any]], PathSimulator] | Callable[[], PathSimulator] | PathSimulator
"""What `price_book(simulator=)` takes: a factory taking the dataset (as
`morvik.risk.risk` does), a simulator itself, or a factory taking nothing."""

log = logging.getLogger(__name__)


@dataclass(frozen=True)
class BookRow:
    name: str
    method: str
    price: float | None
    std_error: float | None
    seconds: float
    error: str | None


@dataclass(frozen=True)
class BookResult:
    rows: tuple[BookRow, ...]

    @property
    def ok(self) -> bool:
        """Whether every row of the book priced."""
        return all(r.error is None for r in self.rows)

    @property
    def total(self) -> float:
        """The sum of the prices that were priced."""
        return sum(r.price for r in self.rows if r.price is not None)

    def records(self) -> list[dict[str, Any]]:
        """The rows as dictionaries (name, method, price, error, ...)."""
        return [dict(vars(r)) for r in self.rows]

    def to_frame(self, library: Library = "pandas") -> Any:
        """One row per contract: name, method, price, std_error, seconds, error."""
        return to_frame(self.records(), library, ["name", "method", "price", "std_error", "seconds", "error"])

    def __repr__(self) -> str:
        failed = sum(r.error is not None for r in self.rows)
        return (f"BookResult({len(self.rows)} contracts, total {self.total:.6f}, {failed} failed, "
                f"{sum(r.seconds for r in self.rows):.3f} s)")

    def _repr_html_(self) -> str:
        return html_table("Book", ["name", "method", "price", "std error", "seconds", "error"],
                          [[r.name, r.method, r.price, r.std_error, r.seconds, r.error] for r in self.rows],
                          note=repr(self))


def _method(name: str) -> Method:
    if name not in ("fixed", "fd_hw", "fd_bs"):
        raise PricingError(f"unknown method {name!r}; choose one of fixed, mc, fd_hw, fd_bs")
    return cast(Method, name)


def price_book(
    contracts: Mapping[str, ContractLike],
    dataset: Mapping[str, Any],
    method: str = "fixed",
    *,
    simulator: BookSimulator | None = None,
    methods: Mapping[str, str] | None = None,
) -> BookResult:
    """Price each named contract with `method` (or its own entry in
    `methods`). Monte Carlo rows take their simulator from `simulator`: a
    factory taking the dataset (as `morvik.risk.risk` takes it; called for
    each row), a simulator itself (each row rewinds it onto the same random
    numbers), or a factory taking nothing (the old spelling, e.g.
    ``market.simulator``); without one, from the dataset's ``SIMULATOR``
    table."""
    fresh_simulator = _simulator_source(simulator)
    rows = []
    for name, contract in contracts.items():
        how = (methods or {}).get(name, method)
        started = time.perf_counter()
        value = error = std = None
        try:
            if how == "mc":
                fresh = fresh_simulator(dataset)
                if fresh is None and simulator is None:
                    raise PricingError("Monte Carlo rows need simulator= (a factory taking the dataset, or a "
                                       "simulator) or a SIMULATOR table in the dataset")
                if not is_simulator(fresh):
                    raise ArgumentTypeError(f"simulator= returned {type(fresh).__name__}, not a simulator")
                result = monte_carlo(contract, cast(Dataset, dataset), cast(PathSimulator, fresh), progress=False)
                value, std = result.price, result.std_error
            else:
                value = price(contract, cast(Dataset, dataset), _method(how))
        except Exception as exc:  # one contract's failure is its row's, the book goes on
            error = f"{type(exc).__name__}: " + " ".join(str(exc).split())
        seconds = time.perf_counter() - started
        log.debug("price_book: %s with %s in %.4f s: %s", name, how, seconds, error or value)
        rows.append(BookRow(name, how, value, std, seconds, error))
    return BookResult(tuple(rows))


def _simulator_source(simulator: BookSimulator | None) -> Callable[[Mapping[str, Any]], PathSimulator | None]:
    """The three spellings of `simulator=` as one function of the dataset."""
    if simulator is None:
        return simulator_from_dataset
    if is_simulator(simulator):
        sim = cast(PathSimulator, simulator)
        return lambda data: sim
    if not callable(simulator):
        raise ArgumentTypeError(f"price_book(simulator=) takes a factory taking the dataset, a simulator or a "
                                f"factory taking nothing, not {type(simulator).__name__}")
    if _takes_nothing(simulator):
        made = cast(Callable[[], PathSimulator], simulator)
        return lambda data: made()
    return cast(Callable[[Mapping[str, Any]], PathSimulator], simulator)


def _takes_nothing(function: Callable[..., Any]) -> bool:
    try:
        params = inspect.signature(function).parameters.values()
    except (TypeError, ValueError):  # a builtin without a signature: taken as a factory of the dataset
        return False
    return not any(p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) for p in params)
