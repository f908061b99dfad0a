"""Checks every product builder shares: finite terms, the size of what it
builds, and the side that chooses for a signed position."""

from __future__ import annotations

import math
import numbers
from typing import Literal

import numpy as np

from .._base.errors import ContractError
from .._base.reals import real

__all__ = ["MAX_BUILDER_ROWS", "check_rows", "chooser", "finite", "positive"]

MAX_BUILDER_ROWS = 1_000_000
"""The most rows a product builder makes unless told otherwise with its
``max_rows=`` argument. A row costs about 180 bytes while a contract is
built (and again in its batch), so the limit keeps a builder near 0.2 GB and
a couple of seconds; a term mistyped by orders of magnitude (a start 1e5
years before expiry, ``exercises=10**7``) is refused at once instead of
taking minutes and all the memory."""


def finite(value: object, what: str) -> float:
    """`value` as a float, refused unless it is a finite real number.

    A NaN passes every comparison a builder makes (a NaN strike makes a
    digital worth 0), so it is refused here, by name, rather than priced."""
    if type(value) is float and math.isfinite(value):  # the common case, without the abstract class's check
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ContractError(f"{what} must be a finite number, not {value!r}")
    v = real(value, what, ContractError, ContractError)
    if not math.isfinite(v):
        raise ContractError(f"{what} must be a finite number, not {v}")
    return v


def positive(value: object, what: str) -> float:
    v = finite(value, what)
    if not v > 0.0:
        raise ContractError(f"{what} must be positive, not {value}")
    return v


def check_rows(builder: str, rows: int, max_rows: int | None) -> None:
    """Refuse, before any row is made, a contract of more than `max_rows`
    rows (default `MAX_BUILDER_ROWS`)."""
    limit = MAX_BUILDER_ROWS if max_rows is None else max_rows
    if isinstance(limit, bool) or not isinstance(limit, (int, np.integer)) or limit < 1:
        raise ContractError(f"max_rows must be a positive whole number, not {max_rows!r}")
    if rows > limit:
        raise ContractError(
            f"{builder} would make {rows:,} rows, more than the limit of {int(limit):,}"
            + (" (morvik.products.MAX_BUILDER_ROWS)" if max_rows is None else "")
            + f"; check the dates and counts, or pass max_rows={rows} to build it anyway"
        )


def chooser(quantity: float, by: Literal["holder", "issuer"]) -> Literal["holder", "issuer"]:
    """Who takes the larger value in rows scaled by a signed `quantity`.

    A short position is −1 × the long one, whose choice is still the long
    side's: q · max(a, b) = min(q·a, q·b) for q < 0, so rows scaled by a
    negative quantity are chosen between by the minimum (and the issuer's
    minimum by the maximum). The exercise decision is the same; only the
    sign of the whole changes."""
    if quantity >= 0.0:
        return by
    return "issuer" if by == "holder" else "holder"
