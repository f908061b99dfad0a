"""Portfolios: `price_many` over workers, and books of contracts.

The sub-modules' everyday names are importable from here."""

from __future__ import annotations

from .workers import (
    Backend,
    PriceOutcome,
    price_many,
    shutdown_pool,
)
from .book import (
    BookResult,
    BookRow,
    price_book,
)

__all__ = [
    "Backend",
    "BookResult",
    "BookRow",
    "price_book",
    "price_many",
    "PriceOutcome",
    "shutdown_pool",
]
