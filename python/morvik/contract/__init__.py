"""The contract builder and the events batch.

The sub-modules' everyday names are importable from here."""

from __future__ import annotations

from .builder import EVENTS_SCHEMA, Contract, Event, ExpressionFn, events_batch, read_events, write_events
from .._base.errors import ContractError

__all__ = [
    "Contract",
    "ContractError",
    "Event",
    "events_batch",
    "EVENTS_SCHEMA",
    "ExpressionFn",
    "read_events",
    "write_events",
]
