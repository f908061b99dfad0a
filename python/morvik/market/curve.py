"""One asset's curve as the engines read it.

`Curve` holds the curve (a two-column float64 array of year fractions and
values, tagged ``FORWARDS`` or ``ZERO_RATES``) and evaluates it with the
engine's own rule (served by the compiled rules module), so simulators and
closed forms see the same numbers as the engines.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Literal

import numpy as np

from .. import _rules
from .._base.deprecation import renamed
from .._base.errors import ArgumentError, CurveWarning, MarketError
from .._base.reals import finite_real, real
from .._base.times import TimeLike
from .._base.units import check_unit, checked_units

if TYPE_CHECKING:
    import datetime

    from .bootstrap import Quote

__all__ = ["Curve", "CurveEntry", "CurveKind", "MarketError", "bootstrap_curve", "late_forward_text", "warn_late_forward_curves"]

CurveKind = Literal["FORWARDS", "ZERO_RATES"]

CurveEntry = tuple[str, np.ndarray]
"""An asset's curve as the engine reads it: (kind, (n, 2) float64 array)."""


def _finite(value: float, what: str) -> float:
    return finite_real(value, what, MarketError)


def _column(values: Any, what: str) -> np.ndarray:
    try:
        return np.asarray(values, float)
    except (TypeError, ValueError, OverflowError):
        raise MarketError(f"curve {what} must be a sequence of real numbers, not {values!r}"[:300]) from None


def _columns(times: Any, values: Any, what: str) -> np.ndarray:
    t, v = _column(times, "times"), _column(values, what)
    if t.ndim != 1 or v.ndim != 1 or len(t) != len(v):
        raise MarketError(f"curve times and {what} must be two flat sequences of one length, not shapes {t.shape} and {v.shape}")
    return np.column_stack([t, v])


@dataclass(frozen=True)
class Curve:
    """One asset's curve: times (365-day years from the pricing time) and
    values (forward prices, or continuously compounded zero rates)."""

    kind: CurveKind
    points: np.ndarray = field(repr=False)
    _columns: tuple[list[float], list[float]] = field(init=False, repr=False, compare=False)
    _built: Any = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        if self.kind not in ("FORWARDS", "ZERO_RATES"):
            raise MarketError(f"curve kind must be 'FORWARDS' or 'ZERO_RATES', not {self.kind!r}")
        # Our own copy, made read-only: the caller's array stays theirs
        # (writeable) and a change to it later does not move this curve.
        try:
            pts = np.array(self.points, dtype=np.float64, order="C", copy=True)
        except (TypeError, ValueError, OverflowError):
            raise MarketError(f"curve points must be an (n, 2) array of real numbers, not {self.points!r}"[:300]) from None
        if pts.ndim != 2 or pts.shape[1] != 2 or pts.shape[0] < 1:
            raise MarketError(f"curve points must be an (n, 2) array with n >= 1, not shape {pts.shape}")
        if not np.all(np.isfinite(pts)):
            raise MarketError("curve points must be finite")
        if np.any(np.diff(pts[:, 0]) <= 0.0):
            raise MarketError("curve times must be strictly increasing")
        if self.kind == "ZERO_RATES":
            with np.errstate(over="ignore"):
                logs = pts[:, 0] * pts[:, 1]
            if not np.all(np.isfinite(logs)):
                # the engine interpolates r·t: past a double, every value of the curve is NaN
                i = int(np.flatnonzero(~np.isfinite(logs))[0])
                raise MarketError(f"the zero rate {pts[i, 1]:g} at time {pts[i, 0]:g} integrates to r·t beyond "
                                  "a double: are the rates decimals and the times years?")
        if self.kind == "FORWARDS" and np.any(pts[:, 1] <= 0.0):
            raise MarketError("forward values must be positive")
        if self.kind == "FORWARDS" and pts[0, 0] > 0.0:
            warnings.warn(late_forward_text(None, float(pts[0, 0]), float(pts[0, 1])), CurveWarning, stacklevel=3)
        pts.setflags(write=False)
        object.__setattr__(self, "points", pts)
        # The rule takes lists: made once, not at every evaluation.
        object.__setattr__(self, "_columns", (pts[:, 0].tolist(), pts[:, 1].tolist()))
        # The engine's curve itself, built once: evaluations do not rebuild it.
        object.__setattr__(self, "_built", _rules.curve(self.kind, *self._columns))

    def __getstate__(self) -> dict[str, Any]:
        # The built curve is the process's own: a copy in another process builds its own.
        state = self.__dict__.copy()
        del state["_built"]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        object.__setattr__(self, "_built", _rules.curve(self.kind, *self._columns))

    # -- constructors (from_*) ---------------------------------------------

    @classmethod
    def from_zero_rates(cls, times: Any, rates: Any) -> Curve:
        """Continuously compounded zero rates at `times` (years), as
        decimals (0.05 for 5%; a `UnitWarning` when they look like percent)."""
        curve = cls("ZERO_RATES", _columns(times, rates, "rates"))
        check_unit(curve.points[:, 1].tolist(), "zero rates")
        return curve

    @classmethod
    def from_forwards(cls, times: Any, values: Any) -> Curve:
        """Forward prices at `times` (years), interpolated log-linearly."""
        return cls("FORWARDS", _columns(times, values, "values"))

    @classmethod
    def from_flat_rate(cls, rate: float, *, horizon: float = 100.0) -> Curve:
        """A flat continuously compounded zero rate out to `horizon` years.

        The curve starts at time 0: a first point at a positive time would
        make the engine interpolate from the origin instead."""
        r = _finite(rate, "rate")
        check_unit(r, "rate")
        return cls("ZERO_RATES", np.array([[0.0, _finite(horizon, "horizon")], [r, r]]).T)

    @classmethod
    def from_flat_forward(cls, spot: float, *, growth: float = 0.0, horizon: float = 100.0) -> Curve:
        """Forwards F(t) = spot · exp(growth · t): exact, since the engine
        interpolates forwards log-linearly (growth = rate − dividend yield)."""
        s, g, h = _finite(spot, "spot"), _finite(growth, "growth"), _finite(horizon, "horizon")
        check_unit(g, "growth")
        end = s * math.exp(g * h) if g * h < 709.0 else math.inf
        if not math.isfinite(end):
            raise MarketError(f"spot {s:g} growing at {g:g} for {h:g} years overflows a double; shorten the horizon")
        return cls.from_forwards([0.0, h], [s, end])

    @classmethod
    def from_quotes(cls, pricing_date: TimeLike | datetime.date, quotes: Sequence[Quote]) -> Curve:
        """The discount curve bootstrapped from deposit and par swap quotes
        (`morvik.market.Deposit`, `morvik.market.ParSwap`): it reprices
        each of them; see `morvik.market.bootstrap_curve`."""
        return bootstrap_curve(pricing_date, quotes)

    # -- the previous release's names (one release, with a warning) ----------

    @classmethod
    @renamed("Curve.from_zero_rates")
    def zero_rates(cls, times: Any, rates: Any) -> Curve:
        """The old name of `Curve.from_zero_rates` (one release, with a warning)."""
        return cls.from_zero_rates(times, rates)

    @classmethod
    @renamed("Curve.from_forwards")
    def forwards(cls, times: Any, values: Any) -> Curve:
        """The old name of `Curve.from_forwards` (one release, with a warning)."""
        return cls.from_forwards(times, values)

    @classmethod
    @renamed("Curve.from_flat_rate")
    def flat_rate(cls, rate: float, horizon: float = 100.0) -> Curve:
        """The old name of `Curve.from_flat_rate` (one release, with a warning)."""
        return cls.from_flat_rate(rate, horizon=horizon)

    @classmethod
    @renamed("Curve.from_flat_forward")
    def flat_forward(cls, spot: float, growth: float = 0.0, horizon: float = 100.0) -> Curve:
        """The old name of `Curve.from_flat_forward` (one release, with a warning)."""
        return cls.from_flat_forward(spot, growth=growth, horizon=horizon)

    # -- evaluation (the engine's rule) -----------------------------------

    def log_value(self, t: float) -> float:
        """The log-value L(t): ln F for forwards, the integrated rate for zero
        rates; computed by the engine's own curve rule."""
        x = t if type(t) is float else real(t, "a curve time", ArgumentError)
        try:
            value: float = _rules.curve_value(self._built, x)
        except ValueError:
            raise MarketError(f"time {t} is outside the curve") from None
        return value

    def log_values(self, ts: Sequence[float]) -> list[float]:
        """`log_value` at each time of `ts`, in one call."""
        try:
            return _rules.curve_log_values(self.kind, *self._columns, ts)
        except ValueError:
            for t in ts:  # names the first time outside the curve
                self.log_value(t)
            raise

    def _discounts(self, ts: Any) -> np.ndarray:
        """`discount` at every time of the array `ts` (years), in one call (for the closed forms)."""
        try:
            out: np.ndarray = _rules.curve_discount(self._built, np.asarray(ts, dtype=np.float64))
        except (ValueError, OverflowError):
            for x in np.asarray(ts, dtype=np.float64).ravel().tolist():  # names the first time refused
                self.discount(x)
            raise
        return out

    def __repr__(self) -> str:
        times, values = self.points[:, 0], self.points[:, 1]
        knots = [f"({t:g}, {v:.6g})" for t, v in zip(times, values)]
        if len(knots) > 6:
            knots = [*knots[:3], f"... {len(knots) - 6} more ...", *knots[-3:]]
        return f"Curve({self.kind}, {len(times)} knots: {', '.join(knots)})"

    def forward(self, t: float) -> float:
        """The curve's forward value at time `t` (years), by the engine's own interpolation: F(t) for a
        FORWARDS curve, the asset's value; for a ZERO_RATES curve, 1 / P(t)."""
        return self._exp(self.log_value(t), t, "forward")

    def discount(self, t: float) -> float:
        """The discount factor P(t) = 1 / F(t) at time `t` (years), by the engine's interpolation."""
        x = -self.log_value(t)
        return math.exp(x) if x <= 709.78 else self._exp(x, t, "discount factor")

    def _exp(self, x: float, t: float, what: str) -> float:
        # beyond e^709 a double overflows: the curve far out of its range, refused by time
        if x > 709.78:
            raise MarketError(f"the {what} at time {t:g} overflows a double (its log is {x:g}); is the time in years?")
        return math.exp(x)

    def shifted(self, bump: float) -> Curve:
        """The curve with every rate moved by `bump` (zero rates), or every
        forward scaled by exp(bump · t) (forwards)."""
        pts = self.points.copy()
        if self.kind == "ZERO_RATES":
            pts[:, 1] += bump
        else:
            pts[:, 1] *= np.exp(bump * pts[:, 0])
        return Curve(self.kind, pts)

    def scaled(self, factor: float) -> Curve:
        """A forward curve with every value multiplied by `factor`."""
        if self.kind != "FORWARDS":
            raise MarketError("only a forward curve can be scaled")
        pts = self.points.copy()
        pts[:, 1] *= factor
        return Curve(self.kind, pts)

    def to_tuple(self) -> tuple[str, np.ndarray]:
        """The curve as a dataset's ASSETS entry: (kind, (n, 2) float64 array)."""
        return (self.kind, np.array(self.points))


def warn_late_forward_curves(data: Mapping[str, Any], stacklevel: int = 2) -> None:
    """Warn about forward curves whose first knot lies after time 0: the
    engine interpolates from F(0) = 1 at the origin up to that knot."""
    assets = data.get("ASSETS")
    if not isinstance(assets, (dict, Mapping)):
        return
    for name, entry in assets.items():
        try:
            kind = entry[0]
            if kind != "FORWARDS":
                continue
            points = np.asarray(entry[1], dtype=np.float64)
            t0, v0 = float(points[0, 0]), float(points[0, 1])
        except (TypeError, ValueError, IndexError, KeyError):
            continue  # the engine says what is wrong with the entry
        if t0 > 0.0 and v0 > 0.0 and math.isfinite(t0):
            warnings.warn(late_forward_text(str(name), t0, v0), CurveWarning, stacklevel=stacklevel + 1)


def late_forward_text(name: str | None, t0: float, v0: float) -> str:
    """The warning's text for a forward curve whose first knot lies after time 0, with the value the engine
    reads half-way there."""
    half = math.exp(_rules.curve_log_value("FORWARDS", [t0], [v0], t0 / 2))  # the engine's reading
    whose = "a forward curve" if name is None else f"the forward curve of {name!r}"
    return (
        f"{whose} starts at t = {t0:g}, not 0: the engine takes F(0) = 1 and interpolates "
        f"from there (F({t0 / 2:g}) = {half:.6g}, not about {v0:g}); add a knot at time 0 (the spot)"
    )


def bootstrap_curve(pricing_date: TimeLike | datetime.date, quotes: Sequence[Quote]) -> Curve:
    """The discount curve that reprices every quote, in order of maturity.

    Refuses quotes whose maturities do not increase, rates that are not
    finite, and quotes that would need a discount factor that is not
    positive, naming the quote (`BootstrapError`)."""
    from .bootstrap import bootstrap_zero_rates

    times, zero = bootstrap_zero_rates(pricing_date, quotes)
    with checked_units():  # the quotes warned, each where it was written
        return Curve.from_zero_rates(times, zero)
