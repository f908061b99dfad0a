"""Market data and the ``dataset`` dictionary.

`Curve` holds one asset's curve as the engine reads it (a two-column
float64 array of year fractions and values, tagged ``FORWARDS`` or
``ZERO_RATES``) and evaluates it with the engine's own rule, so simulators
and closed forms see the same numbers as the engines. The block classes
(`FixedBlock`, `McBlock`, `FdBlock`, `HwBlock`, `BsBlock`) check their
parameters when they are made, and `dataset` assembles the dictionary.
"""

from __future__ import annotations

import enum
import math
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import KW_ONLY, dataclass, field
from typing import TYPE_CHECKING, Any, Literal, NotRequired, TypedDict, cast

import numpy as np

from ._deprecation import keyword_only, renamed
from .checks import CurveWarning, late_forward_text
from . import _rules
from .times import TimeLike, to_ms

if TYPE_CHECKING:
    import datetime

    from .bootstrap import Quote

__all__ = [
    "BsBlock",
    "BsSettings",
    "Curve",
    "CurveEntry",
    "Dataset",
    "FdBlock",
    "FdSettings",
    "FixedBlock",
    "FixedSettings",
    "HwBlock",
    "HwSettings",
    "MarketError",
    "McBlock",
    "McSettings",
    "Stat",
    "dataset",
    "with_flags",
]

CurveKind = Literal["FORWARDS", "ZERO_RATES"]

# -- the dataset dictionary, typed ------------------------------------------
#
# The engines take a plain dictionary; these TypedDicts describe it, so a
# type checker sees a misspelt key or a block of the wrong shape. `dataset`
# and `FlatMarket.dataset` return a `Dataset`; a hand-written dictionary
# annotated as `Dataset` is checked the same way.

CurveEntry = tuple[str, np.ndarray]
"""An asset's curve as the engine reads it: (kind, (n, 2) float64 array)."""


class FixedSettings(TypedDict, total=False):
    FLAGS: int


class McSettings(TypedDict, total=False):
    PATHS: int
    SEED: int
    FLAGS: int
    REGRESSION: dict[str, Any]


class FdSettings(TypedDict, total=False):
    N_X: int
    MAX_X: float
    TIMESTEP: float
    FLAGS: int
    MAX_NODE_STEPS: int
    EXERCISE: str


class HwSettings(TypedDict):
    MEANREV: float
    VOL: float
    SHIFT: NotRequired[str]


class BsSettings(TypedDict):
    VOL: float
    ASSET: str


class Dataset(TypedDict):
    """The ``dataset`` argument of every engine: the base (discounting)
    asset, the pricing time in milliseconds, one curve per asset, and the
    settings block of each engine used."""

    BASE: str
    PRICING_TS: int
    ASSETS: dict[str, CurveEntry]
    FIXED: NotRequired[FixedSettings]
    MC: NotRequired[McSettings]
    FD: NotRequired[FdSettings]
    HW: NotRequired[HwSettings]
    BS: NotRequired[BsSettings]



class MarketError(ValueError):
    """Market data or model parameters that the engines would refuse."""


class Stat(enum.IntFlag):
    """`FLAGS` bits: which statistics a pricing run sends to ``set_stat``."""

    NONE = 0
    PV_VEC = 1
    CHOICES = 2
    CASHFLOW = 8


def _finite(value: float, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.floating, np.integer)):
        raise MarketError(f"{what} must be a number, not {type(value).__name__}")
    v = float(value)
    if not math.isfinite(v):
        raise MarketError(f"{what} must be finite, not {v}")
    return v


def _flags(value: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not 0 <= int(value) < _rules.FLAG_LIMIT:
        raise MarketError(f"flags must be an integer from 0 to {_rules.FLAG_LIMIT - 1}, not {value!r}")
    return int(value)


@dataclass(frozen=True)
class Curve:
    """One asset's curve: times (365-day years from the pricing time) and
    values (forward prices, or continuously compounded zero rates)."""

    kind: CurveKind
    points: np.ndarray = field(repr=False)
    _columns: tuple[list[float], list[float]] = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        if self.kind not in ("FORWARDS", "ZERO_RATES"):
            raise MarketError(f"curve kind must be 'FORWARDS' or 'ZERO_RATES', not {self.kind!r}")
        pts = np.ascontiguousarray(self.points, dtype=np.float64)
        if pts.ndim != 2 or pts.shape[1] != 2 or pts.shape[0] < 1:
            raise MarketError(f"curve points must be an (n, 2) array with n >= 1, not shape {pts.shape}")
        if not np.all(np.isfinite(pts)):
            raise MarketError("curve points must be finite")
        if np.any(np.diff(pts[:, 0]) <= 0.0):
            raise MarketError("curve times must be strictly increasing")
        if self.kind == "FORWARDS" and np.any(pts[:, 1] <= 0.0):
            raise MarketError("forward values must be positive")
        if self.kind == "FORWARDS" and pts[0, 0] > 0.0:
            warnings.warn(late_forward_text(None, float(pts[0, 0]), float(pts[0, 1])), CurveWarning, stacklevel=3)
        pts.setflags(write=False)
        object.__setattr__(self, "points", pts)
        # The rule takes lists: made once, not at every evaluation.
        object.__setattr__(self, "_columns", (pts[:, 0].tolist(), pts[:, 1].tolist()))

    # -- constructors (from_*) ---------------------------------------------

    @classmethod
    def from_zero_rates(cls, times: Any, rates: Any) -> Curve:
        """Continuously compounded zero rates at `times` (years)."""
        return cls("ZERO_RATES", np.column_stack([np.asarray(times, float), np.asarray(rates, float)]))

    @classmethod
    def from_forwards(cls, times: Any, values: Any) -> Curve:
        """Forward prices at `times` (years), interpolated log-linearly."""
        return cls("FORWARDS", np.column_stack([np.asarray(times, float), np.asarray(values, float)]))

    @classmethod
    def from_flat_rate(cls, rate: float, *, horizon: float = 100.0) -> Curve:
        """A flat continuously compounded zero rate out to `horizon` years.

        The curve starts at time 0: a first point at a positive time would
        make the engine interpolate from the origin instead."""
        r = _finite(rate, "rate")
        return cls.from_zero_rates([0.0, _finite(horizon, "horizon")], [r, r])

    @classmethod
    def from_flat_forward(cls, spot: float, *, growth: float = 0.0, horizon: float = 100.0) -> Curve:
        """Forwards F(t) = spot · exp(growth · t): exact, since the engine
        interpolates forwards log-linearly (growth = rate − dividend yield)."""
        s, g, h = _finite(spot, "spot"), _finite(growth, "growth"), _finite(horizon, "horizon")
        return cls.from_forwards([0.0, h], [s, s * math.exp(g * h)])

    @classmethod
    def from_quotes(cls, pricing_date: TimeLike | datetime.date, quotes: Sequence[Quote]) -> Curve:
        """The discount curve bootstrapped from deposit and par swap quotes
        (`morvik.bootstrap.Deposit`, `morvik.bootstrap.ParSwap`): it reprices
        each of them; see `morvik.bootstrap.bootstrap_curve`."""
        from .bootstrap import bootstrap_curve

        return bootstrap_curve(pricing_date, quotes)

    # -- the previous release's names (one release, with a warning) ----------

    @classmethod
    @renamed("Curve.from_zero_rates")
    def zero_rates(cls, times: Any, rates: Any) -> Curve:
        return cls.from_zero_rates(times, rates)

    @classmethod
    @renamed("Curve.from_forwards")
    def forwards(cls, times: Any, values: Any) -> Curve:
        return cls.from_forwards(times, values)

    @classmethod
    @renamed("Curve.from_flat_rate")
    def flat_rate(cls, rate: float, horizon: float = 100.0) -> Curve:
        return cls.from_flat_rate(rate, horizon=horizon)

    @classmethod
    @renamed("Curve.from_flat_forward")
    def flat_forward(cls, spot: float, growth: float = 0.0, horizon: float = 100.0) -> Curve:
        return cls.from_flat_forward(spot, growth=growth, horizon=horizon)

    # -- evaluation (the engine's rule) -----------------------------------

    def log_value(self, t: float) -> float:
        """The log-value L(t): ln F for forwards, the integrated rate for zero
        rates; computed by the engine's own curve rule."""
        try:
            return _rules.curve_log_value(self.kind, *self._columns, float(t))
        except ValueError:
            raise MarketError(f"time {t} is outside the curve") from None

    def log_values(self, ts: Sequence[float]) -> list[float]:
        """`log_value` at each time of `ts`, in one call."""
        try:
            return _rules.curve_log_values(self.kind, *self._columns, ts)
        except ValueError:
            for t in ts:  # names the first time outside the curve
                self.log_value(t)
            raise

    def forward(self, t: float) -> float:
        return math.exp(self.log_value(t))

    def discount(self, t: float) -> float:
        return math.exp(-self.log_value(t))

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
        return (self.kind, np.array(self.points))


@keyword_only("flags")
@dataclass(frozen=True)
class FixedBlock:
    _: KW_ONLY
    flags: int = 0

    def __post_init__(self) -> None:
        _flags(self.flags)

    def to_dict(self) -> FixedSettings:
        return {"FLAGS": int(self.flags)}


@keyword_only("seed", "flags")
@dataclass(frozen=True)
class McBlock:
    """Monte Carlo settings. `seed` is for the simulator; the engine only checks it."""

    paths: int
    _: KW_ONLY
    seed: int = 0
    flags: int = 0

    def __post_init__(self) -> None:
        for name in ("paths", "seed"):
            v = getattr(self, name)
            if isinstance(v, bool) or not isinstance(v, (int, np.integer)) or not 0 <= int(v) < 2**64:
                raise MarketError(f"{name} must be an integer from 0 to 2**64 - 1, not {v!r}")
        if self.paths < 1:
            raise MarketError("paths must be at least 1")
        _flags(self.flags)

    def to_dict(self) -> McSettings:
        return {"PATHS": int(self.paths), "SEED": int(self.seed), "FLAGS": int(self.flags)}


GridExercise = Literal["dates", "continuous"]


@keyword_only("flags")
@dataclass(frozen=True)
class FdBlock:
    """Finite-difference grid: 2·`n_x` + 1 nodes spanning ±`max_x` around the
    centre, rolled back in steps of `timestep` years. A setting left as None
    is sized from the contract when the package prices it (`morvik.grid`);
    the raw engine functions need all three.

    `exercise` says how the grid takes choice rows: ``"dates"`` at their own
    times only, ``"continuous"`` as exercise at any time between choice rows
    on consecutive steps (the engine key ``EXERCISE``). None (the default)
    lets the package choose per contract: ``"continuous"`` for an American
    option priced with an exercise at every grid step (`american_option`
    without `exercises`), ``"dates"`` otherwise."""

    n_x: int | None
    max_x: float | None
    timestep: float | None
    _: KW_ONLY
    flags: int = 0
    exercise: GridExercise | None = None

    def __post_init__(self) -> None:
        if self.n_x is not None and (
            isinstance(self.n_x, bool) or not isinstance(self.n_x, (int, np.integer)) or self.n_x < 1
        ):
            raise MarketError(f"n_x must be a positive integer, not {self.n_x!r}")
        if self.max_x is not None and not _finite(self.max_x, "max_x") > 0.0:
            raise MarketError("max_x must be positive")
        if self.timestep is not None and not _finite(self.timestep, "timestep") * _rules.MS_PER_YEAR >= 1.0:
            raise MarketError("timestep must be at least one millisecond")
        _flags(self.flags)
        if self.exercise is not None and self.exercise not in ("dates", "continuous"):
            raise MarketError(f"exercise must be 'dates', 'continuous' or None, not {self.exercise!r}")

    @classmethod
    def sized(cls, *, flags: int = 0, exercise: GridExercise | None = None) -> FdBlock:
        """Every setting sized from the contract when it is priced."""
        return cls(None, None, None, flags=flags, exercise=exercise)

    def to_dict(self) -> FdSettings:
        out: FdSettings = {"FLAGS": int(self.flags)}
        if self.n_x is not None:
            out["N_X"] = int(self.n_x)
        if self.max_x is not None:
            out["MAX_X"] = float(self.max_x)
        if self.timestep is not None:
            out["TIMESTEP"] = float(self.timestep)
        if self.exercise is not None:
            out["EXERCISE"] = self.exercise.upper()
        return out


HwShift = Literal["average", "start"]


@dataclass(frozen=True)
class HwBlock:
    """Hull-White short rate: mean reversion κ and volatility σ.

    `shift` says where each grid step takes the convexity part of the
    model's shift: ``"average"`` (the package's default) averages it over
    the step in closed form, which makes the step second order in time (a
    20-year bond at 400 steps is off by under 1e-6 instead of 3e-4);
    ``"start"`` takes it at the step's earlier end, the engine's own
    default when the dataset has no ``SHIFT``, first order in time."""

    mean_reversion: float
    vol: float
    _: KW_ONLY
    shift: HwShift = "average"

    def __post_init__(self) -> None:
        _finite(self.mean_reversion, "mean_reversion")  # 0 is the engine's Ho-Lee limit
        if _finite(self.vol, "vol") < 0.0:
            raise MarketError("vol must not be negative")
        if self.shift not in ("average", "start"):
            raise MarketError(f"shift must be 'average' or 'start', not {self.shift!r}")

    def to_dict(self) -> HwSettings:
        return {"MEANREV": float(self.mean_reversion), "VOL": float(self.vol), "SHIFT": self.shift.upper()}


@dataclass(frozen=True)
class BsBlock:
    """Black-Scholes: the modelled asset and its volatility."""

    asset: str
    vol: float

    def __post_init__(self) -> None:
        if not isinstance(self.asset, str) or not self.asset:
            raise MarketError("asset must be a non-empty str")
        if _finite(self.vol, "vol") < 0.0:
            raise MarketError("vol must not be negative")

    def to_dict(self) -> BsSettings:
        return {"VOL": float(self.vol), "ASSET": self.asset}


def dataset(
    base: str,
    pricing_time: TimeLike,
    assets: Mapping[str, Curve],
    *,
    fixed: FixedBlock | None = None,
    mc: McBlock | None = None,
    fd: FdBlock | None = None,
    hw: HwBlock | None = None,
    bs: BsBlock | None = None,
) -> Dataset:
    """The ``dataset`` dictionary of the engine functions.

    The base asset (whose curve discounts) must be among `assets`; a
    Black-Scholes block must name one of them."""
    if not isinstance(base, str) or not base:
        raise MarketError("base must be a non-empty str")
    for name, curve in assets.items():
        if not isinstance(name, str) or not isinstance(curve, Curve):
            raise MarketError(f"assets must map names to Curve objects; got {name!r}: {type(curve).__name__}")
    if base not in assets:
        raise MarketError(f"the base asset {base!r} has no curve")
    if bs is not None and bs.asset not in assets:
        raise MarketError(f"the Black-Scholes asset {bs.asset!r} has no curve")
    if (hw is not None or bs is not None) and fd is None:
        fd = FdBlock.sized()
    out: Dataset = {
        "BASE": base,
        "PRICING_TS": to_ms(pricing_time),
        "ASSETS": {name: curve.to_tuple() for name, curve in assets.items()},
    }
    if fixed is not None:
        out["FIXED"] = fixed.to_dict()
    if mc is not None:
        out["MC"] = mc.to_dict()
    if fd is not None:
        out["FD"] = fd.to_dict()
    if hw is not None:
        out["HW"] = hw.to_dict()
    if bs is not None:
        out["BS"] = bs.to_dict()
    return out


BlockName = Literal["FIXED", "MC", "FD"]


def with_flags(data: Mapping[str, Any], block: BlockName, flags: int) -> Dataset:
    """A copy of `data` whose `block` has `flags` bits added; the caller's
    dictionaries are left as they are."""
    out: dict[str, Any] = dict(data)
    inner = out.get(block)
    inner = dict(inner) if isinstance(inner, Mapping) else {}
    inner["FLAGS"] = int(inner.get("FLAGS", 0)) | _flags(flags)
    out[block] = inner
    return cast(Dataset, out)


def curve_from_dataset(data: Mapping[str, Any], name: str) -> Curve:
    """The `Curve` of asset `name` in a dataset dictionary."""
    try:
        kind, points = data["ASSETS"][name][:2]
    except (KeyError, TypeError, ValueError):
        raise MarketError(f"dataset has no curve for {name!r}") from None
    return Curve(kind, np.asarray(points, dtype=np.float64)[:, :2])
