"""What the pricing functions take as a contract: a `Contract`, a pyarrow
`RecordBatch` or `Table`, a pandas or polars DataFrame, or any object with
``__arrow_c_array__``."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Union

import pyarrow as pa

from .._base.errors import ContractError
from ..contract.builder import EVENTS_SCHEMA, Contract, events_batch
from .checks import checked_expressions

__all__ = ["ContractLike", "as_batch", "resolve"]

ContractLike = Union[Contract, pa.RecordBatch, pa.Table, Any]
"""A `Contract`, a pyarrow `RecordBatch` or `Table`, a pandas or polars
DataFrame, or any object with ``__arrow_c_array__``."""


def resolve(contract: ContractLike, expressions: Mapping[str, Any] | None = None) -> tuple[Any, dict[str, Any]]:
    """The events object and expressions dictionary of `contract`.

    Explicit `expressions` are added to (and override) a `Contract`'s own."""
    if isinstance(contract, Contract):
        exprs = contract.expressions
        exprs.update(expressions or {})
        return contract.to_batch(), checked_expressions(exprs)
    return contract, checked_expressions(expressions or {})


def as_batch(events: Any) -> pa.RecordBatch:
    """A pyarrow `RecordBatch` of an events object: a batch as it is; a
    pyarrow `Table` (`Contract.to_table`, a file read), a pandas or polars
    DataFrame or a mapping of columns converted by `events_batch`, which
    reads times in their own unit (pandas writes nanoseconds) and gives the
    text columns the engine's dictionary type; anything else with
    ``__arrow_c_array__`` read as a batch."""
    if isinstance(events, pa.RecordBatch):
        return events
    if isinstance(events, pa.Table):
        if events.schema.equals(EVENTS_SCHEMA):
            batches = events.combine_chunks().to_batches()
            if len(batches) == 1:
                return batches[0]
        return events_batch(events)
    frame = type(events).__module__.split(".")[0] in ("pandas", "polars")
    if not frame and hasattr(events, "__arrow_c_array__"):
        return pa.record_batch(events)
    if frame or isinstance(events, Mapping) or hasattr(events, "__arrow_c_stream__"):
        return events_batch(events)
    raise ContractError(
        "a contract is a morvik Contract, a pyarrow RecordBatch or Table, a pandas or polars DataFrame, or a "
        f"mapping of column names to values, not {type(events).__name__}"
    )
