"""What the pricing functions take as a contract: a `Contract`, a pyarrow
`RecordBatch`, or any object with ``__arrow_c_array__``."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Union

import pyarrow as pa

from ..contract.builder import Contract
from .checks import checked_expressions

__all__ = ["ContractLike", "as_batch", "resolve"]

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
