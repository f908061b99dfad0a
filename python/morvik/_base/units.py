"""Rates and volatilities given in percent where the package reads decimals.

Every rate, yield, dividend yield and volatility the package takes is a
decimal (0.05 for 5%), and a number in percent prices without a word: a
20 where 0.2 was meant. The checks here warn (`UnitWarning`) when a value
lies beyond what any market quotes in decimals, naming the decimal it most
likely stands for. They only warn: a value past a limit is surely unusual,
not surely wrong, and the engines keep pricing it as given.

The limits, in one place:

- `RATE_LIMIT` = 1: a rate, yield, swap rate or strike of magnitude 1 or
  more (100% a year; continuously compounded, money growing 2.7 times a
  year). Only hyperinflation reaches it, while 1, 2, 5 in percent are what
  the mistake looks like.
- `VOL_LIMIT` = 3: a lognormal (Black-Scholes) volatility above 300% a year.
  Listed options on the most volatile underlyings (single stocks in a
  squeeze, crypto near expiry) are quoted up to about 200-300%; 10, 20, 80
  in percent are the mistake.
- `NORMAL_VOL_LIMIT` = 0.2: a normal (Hull-White) short-rate volatility
  above 0.2 (2,000 basis points a year). Quoted normal volatilities stay
  well under 300 bp (0.03); 0.5, 1, 2 meant in percent, or 85 meant in
  basis points, are the mistake (from 5 up the message reads basis points).
"""

from __future__ import annotations

import contextlib
import contextvars
import math
import numbers
import os
import sys
import warnings
from collections.abc import Iterable, Iterator
from types import FrameType
from typing import Literal, cast

from .errors import UnitWarning

__all__ = [
    "NORMAL_VOL_LIMIT",
    "RATE_LIMIT",
    "VOL_LIMIT",
    "UnitKind",
    "check_unit",
    "checked_units",
    "user_frame",
    "user_stacklevel",
]

RATE_LIMIT = 1.0
"""A rate, yield or strike rate at or beyond ±this (100% a year) warns."""

VOL_LIMIT = 3.0
"""A lognormal volatility above this (300% a year) warns."""

NORMAL_VOL_LIMIT = 0.2
"""A normal short-rate volatility above this (2,000 bp a year) warns."""

UnitKind = Literal["rate", "vol", "normal_vol"]

_LIMITS: dict[str, float] = {"rate": RATE_LIMIT, "vol": VOL_LIMIT, "normal_vol": NORMAL_VOL_LIMIT}

# Set while the package builds objects from values it has already checked
# (a FlatMarket's curves, blocks and simulators): the user hears about a
# value once, where it was given. A context variable, so that threads
# pricing side by side do not silence each other.
_CHECKED: contextvars.ContextVar[bool] = contextvars.ContextVar("morvik_units_checked", default=False)

_PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def user_stacklevel() -> int:
    """The `stacklevel` of `warnings.warn`, called from the package, that
    names the first caller outside the package: the line the user wrote,
    however deep inside the package the check runs."""
    return _user_frame(sys._getframe(1))[0]


def user_frame() -> tuple[int, FrameType | None]:
    """`user_stacklevel` and that caller's frame (None past the stack's end)."""
    return _user_frame(sys._getframe(1))


def _user_frame(frame: FrameType | None) -> tuple[int, FrameType | None]:
    level = 1
    while frame is not None and _inside(frame.f_code):
        frame = frame.f_back
        level += 1
    return level, frame


def _inside(code: object) -> bool:
    name = str(getattr(code, "co_filename", ""))
    if name == "<string>" and str(getattr(code, "co_qualname", "")).startswith("__create_fn__"):
        return True  # the __init__ a dataclass writes for one of the package's classes
    return os.path.abspath(name).startswith(_PACKAGE_DIR + os.sep)


@contextlib.contextmanager
def checked_units() -> Iterator[None]:
    """Build, inside the block, from values already checked: `check_unit`
    stays silent there."""
    token = _CHECKED.set(True)
    try:
        yield
    finally:
        _CHECKED.reset(token)


def _suggestion(value: float, kind: str) -> str:
    if kind == "normal_vol" and value >= 5.0:
        # Normal vols are quoted in basis points too; 5% and more would be
        # no plausible percent either.
        return f"{value / 10_000.0:.10g} ({value:g} basis points)"
    return f"{value / 100.0:.10g}"


# What has been warned about, by kind and value to two digits: a dataset
# checked when it is priced stays silent about the value its market
# already warned about where it was written (and about the bumped copies of
# it that risk prices). Kept for one set of warning filters, as Python's own
# "once" is: `catch_warnings` (and every test under pytest) starts afresh.
_WARNED: set[tuple[str, str]] = set()
_WARNED_UNDER = [0]  # id of the filter list the memory belongs to
_WARNED_LIMIT = 1024


def _warned() -> set[tuple[str, str]]:
    if _WARNED_UNDER[0] != id(warnings.filters):
        _WARNED.clear()
        _WARNED_UNDER[0] = id(warnings.filters)
    return _WARNED


def check_unit(values: float | Iterable[float], what: str, kind: UnitKind = "rate", *, again: bool = True) -> None:
    """Warn (`UnitWarning`) when `values` (one number or several) look like
    percent where `kind` (``"rate"``, ``"vol"`` or ``"normal_vol"``) is a
    decimal; `what` names the input in the message. Values that are not
    finite numbers are left to the checks that refuse them. With
    ``again=False`` (the checks of a whole dataset before pricing) a value
    already warned about, where it was given, is passed over."""
    if _CHECKED.get():
        return
    limit = _LIMITS[kind]
    if type(values) is list:
        if kind == "rate":  # a curve's rates, most often all decimals: one pass
            for v in values:
                if type(v) is not float or not -limit < v < limit:
                    break
            else:
                return
        items: list[object] = values
    elif type(values) is float or isinstance(values, numbers.Real):  # NumPy's scalars too
        items = [values]
    else:
        try:
            items = list(cast(Iterable[object], values))
        except TypeError:
            return  # not numbers: the constructor's own checks refuse it
    for v in items:
        try:
            x = float(v)  # type: ignore[arg-type]
        except (TypeError, ValueError, OverflowError):  # an int past the double range too
            continue
        if not math.isfinite(x):
            continue
        if (abs(x) >= limit) if kind == "rate" else (x > limit):
            key, warned = (kind, f"{x:.2g}"), _warned()
            if not again and key in warned:
                return
            if len(warned) < _WARNED_LIMIT:
                warned.add(key)
            noun = {"rate": "a rate", "vol": "a volatility", "normal_vol": "a normal volatility"}[kind]
            shown = f"{what} = {x:g}" if len(items) == 1 else f"{what} holds {x:g}"
            bound = f"at or beyond ±{limit:g}" if kind == "rate" else f"above {limit:g}"
            warnings.warn(
                f"{shown}, {bound}, looks like percent: {noun} is a decimal here; "
                f"did you mean {_suggestion(x, kind)}?" + (" (divide every value by 100)" if len(items) > 1 else ""),
                UnitWarning,
                stacklevel=user_stacklevel(),
            )
            return
