"""`FlatMarket`: one asset and one currency on flat curves, for every engine.

A compact description of the Black-Scholes world (spot, rate, dividend
yield, volatility) plus a Hull-White rate model and the numerical settings
of each engine. It builds the dataset dictionary and the Monte Carlo
simulator for any method, and bumped copies of itself for Greeks.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._base.deprecation import keyword_only
from .._base.errors import ArgumentError, ArgumentTypeError, MarketError
from .._base.reals import real
from .._base.methods import Method
from .._base.times import MS_PER_DAY, MS_PER_YEAR, TimeLike, is_tenor, to_datetime, to_ms
from .._base.units import UnitKind, check_unit, checked_units
from ..market.blocks import Dataset
from ..market.curve import Curve
from ..market.schedule import add_tenor
from .base import PathSimulator
from .registry import model_for
from .black_scholes import GBM, BlackScholes
from .hull_white import HullWhite

__all__ = ["FlatMarket"]


# The fields read as decimals, and how each is checked for percent.
_UNITS: dict[str, UnitKind] = {"rate": "rate", "dividend": "rate", "vol": "vol", "rate_vol": "normal_vol"}

_FIELDS = (
    "base", "asset", "spot", "rate", "dividend", "vol", "pricing_time", "horizon", "mean_reversion", "rate_vol",
    "n_x", "bs_max_x", "hw_max_x", "timestep", "paths", "seed", "antithetic",
)


_REALS = ("spot", "rate", "dividend", "vol", "horizon", "mean_reversion", "rate_vol", "bs_max_x", "hw_max_x", "timestep")


@keyword_only(*_FIELDS)
@dataclass(frozen=True, kw_only=True)
class FlatMarket:
    """Every field is a keyword: ``FlatMarket(spot=100, vol=0.25)``."""

    base: str = "USD"
    asset: str = "SPX"
    spot: float = 100.0
    rate: float = 0.05
    dividend: float = 0.0
    vol: float = 0.2
    pricing_time: TimeLike = 0
    horizon: float = 50.0
    # Hull-White rate model
    mean_reversion: float = 0.1
    rate_vol: float = 0.01
    # finite differences: None leaves the setting to be sized from the
    # contract when it is priced (morvik.grid); a number is used as it is
    n_x: int | None = None
    bs_max_x: float | None = None
    hw_max_x: float | None = None
    timestep: float | None = None
    # Monte Carlo
    paths: int = 20_000
    seed: int = 1
    antithetic: bool = True

    def __post_init__(self) -> None:
        # A text or a complex number would fail later as a bare TypeError
        # inside the curves; NaN and infinity are refused where they are used.
        for name in _REALS:
            value = getattr(self, name)
            if value is not None or name in _REALS[:7]:
                real(value, f"FlatMarket {name}", MarketError)
        self._check_units(_UNITS)

    def _check_units(self, names: Any) -> None:
        for name in names:
            if name in _UNITS:
                check_unit(getattr(self, name), f"FlatMarket {name}", _UNITS[name])

    @property
    def pricing_ms(self) -> int:
        """The pricing time in milliseconds since 1970 (the datasets' PRICING_TS)."""
        return to_ms(self.pricing_time)

    def time(self, years: float | str) -> int:
        """The time `years` (365-day years) after the pricing time, in
        milliseconds; or a tenor after it (``"1Y"``, ``"3M"``, ``"2W"``,
        ``"10D"``), months and years on the calendar (the pricing date's day
        of month, else the month's last day), at the pricing time's time of day."""
        if isinstance(years, str):
            if not is_tenor(years):
                raise ArgumentError(f"a tenor is a count followed by D, W, M or Y (e.g. '3M'), not {years!r}")
            start = to_ms(self.pricing_time)
            day = start // MS_PER_DAY
            moved = add_tenor(to_datetime(day * MS_PER_DAY).date(), years.strip())
            return to_ms(moved) + (start - day * MS_PER_DAY)
        if isinstance(years, bool) or not isinstance(years, (int, float, np.integer, np.floating)):
            raise ArgumentTypeError(f"years must be a number or a tenor text, not {type(years).__name__}")
        ms = real(years, "years", ArgumentError) * MS_PER_YEAR
        if not math.isfinite(ms) or not -(2**63) <= self.pricing_ms + ms < 2**63:
            raise ArgumentError(f"market.time({years!r}): the time must be a finite number of years within the "
                                "millisecond range of a 64-bit integer (about 292 million years)")
        return self.pricing_ms + int(round(ms))

    def curves(self) -> dict[str, Curve]:
        """The market's curves: the base currency's flat zero rate and the asset's forward curve."""
        with checked_units():  # the fields warned when the market was made
            return self._curves()

    def _curves(self) -> dict[str, Curve]:
        return {
            self.base: Curve.from_flat_rate(self.rate, horizon=self.horizon),
            self.asset: Curve.from_flat_forward(self.spot, growth=self.rate - self.dividend, horizon=self.horizon),
        }

    @keyword_only("flags")
    def dataset(self, method: Method = "fixed", *, flags: int = 0) -> Dataset:
        """The dataset dictionary for `method` (fixed, mc, fd_hw or fd_bs)."""
        with checked_units():
            return self._dataset(method, flags)

    def _dataset(self, method: Method, flags: int) -> Dataset:
        # each model says which blocks it needs of a flat market
        return model_for(method).flat_dataset(self, flags)

    def simulator(self) -> PathSimulator:
        """A fresh GBM simulator of the asset, seeded with `seed`."""
        return self.seeded_simulator(self.seed)

    def seeded_simulator(self, seed: np.random.SeedSequence | int) -> PathSimulator:
        """The GBM simulator on another seed: a picklable factory for
        `morvik.price_many` (pass ``market.seeded_simulator``)."""
        with checked_units():
            curves = self._curves()
            return GBM(
                self.asset, curves[self.asset], self.vol, curves[self.base],
                paths=self.paths, seed=seed, antithetic=self.antithetic,
            )

    def rate_simulator(self) -> PathSimulator:
        """A fresh Hull-White simulator of the short rate."""
        with checked_units():
            return HullWhite(
                self._curves()[self.base], self.mean_reversion, self.rate_vol,
                paths=self.paths, seed=self.seed, antithetic=self.antithetic,
            )

    def black_scholes(self, expiry_years: float) -> BlackScholes:
        """The closed form for an option expiring in `expiry_years`, on this market's spot, rate, dividend and
        vol."""
        with checked_units():
            return BlackScholes(self.spot, self.rate, self.vol, expiry_years, self.dividend)

    def discount(self, years: float) -> float:
        """The discount factor to `t` years on the base currency's flat rate."""
        return math.exp(-self.rate * years)

    def replace(self, **changes: Any) -> FlatMarket:
        """A copy with `changes`; only the changed fields are checked again."""
        with checked_units():
            out = dataclasses.replace(self, **changes)
        out._check_units(changes)
        return out
