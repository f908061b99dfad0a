"""Portfolios: `price_many` over workers, and books of contracts.

The sub-modules' everyday names are importable from here."""

from __future__ import annotations

from .workers import (
    WORKER_ENVIRONMENT,
    Backend,
    PriceOutcome,
    local_cluster,
    price_many,
    releases_gil,
    shutdown_pool,
)
from .book import (
    BookResult,
    BookRow,
    price_book,
)

__all__ = [
    "WORKER_ENVIRONMENT",
    "Backend",
    "BookResult",
    "BookRow",
    "local_cluster",
    "price_book",
    "price_many",
    "PriceOutcome",
    "releases_gil",
    "shutdown_pool",
]
