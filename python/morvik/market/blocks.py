"""The ``dataset`` dictionary and its blocks.

The engines take a plain dictionary; the TypedDicts here describe it, so a
type checker sees a misspelt key or a block of the wrong shape. The block
classes (`FixedBlock`, `McBlock`, `FdBlock`, `HwBlock`, `BsBlock`) check
their parameters when they are made, and `dataset` assembles the
dictionary. `dataset` and `FlatMarket.dataset` return a `Dataset`; a
hand-written dictionary annotated as `Dataset` is checked the same way.
"""

from __future__ import annotations

import difflib
import enum
import functools
import typing
import warnings
from collections.abc import Mapping
from dataclasses import KW_ONLY, dataclass
from typing import Any, Literal, NotRequired, TypedDict, cast

import numpy as np

from .. import _rules
from .._base.deprecation import keyword_only
from .._base.errors import MarketError, UnknownKeyWarning
from .._base.times import TimeLike, to_ms
from .._base.units import check_unit, user_stacklevel
from .curve import Curve, CurveEntry, _finite

__all__ = [
    "BlockName",
    "BsBlock",
    "BsSettings",
    "Dataset",
    "FdBlock",
    "FdSettings",
    "FixedBlock",
    "FixedSettings",
    "HwBlock",
    "HwSettings",
    "McBlock",
    "McSettings",
    "RegressionSettings",
    "SimulatorSettings",
    "Stat",
    "check_dataset_keys",
    "check_dataset_units",
    "curve_from_dataset",
    "dataset",
    "known_keys",
    "with_flags",
]


class FixedSettings(TypedDict, total=False):
    """The ``FIXED`` block: which statistics fixed pricing reports."""
    FLAGS: int


class RegressionSettings(TypedDict, total=False):
    """Regression choices of Monte Carlo (`morvik.monte_carlo` fills them in)."""

    DEGREE: int
    REGRESSORS: list[str]
    FIT: str
    FIT_PATHS: int
    COEFFICIENTS: Any


class McSettings(TypedDict, total=False):
    """The ``MC`` block: paths, seed, flags and the regression settings of Monte Carlo."""
    PATHS: int
    SEED: int
    FLAGS: int
    REGRESSION: RegressionSettings


class FdSettings(TypedDict, total=False):
    """The ``FD`` block: the grid's nodes (2·N_X + 1 over ±MAX_X), its time step in years, flags, work limit
    and exercise rule."""
    N_X: int
    MAX_X: float
    TIMESTEP: float
    FLAGS: int
    MAX_NODE_STEPS: int
    EXERCISE: str


class HwSettings(TypedDict):
    """The ``HW`` block: Hull-White's mean reversion and volatility, and how the drift is taken over a step."""
    MEANREV: float
    VOL: float
    SHIFT: NotRequired[str]


class BsSettings(TypedDict):
    """The ``BS`` block: the Black-Scholes grid's volatility and the asset it models."""
    VOL: float
    ASSET: str


class SimulatorSettings(TypedDict, total=False):
    """The Monte Carlo simulator a dataset file names (`morvik.models.registry`):
    ``MODEL`` "GBM" with ``ASSET`` and ``VOL``, or "HW" with ``MEANREV`` and ``VOL``."""

    MODEL: str
    ASSET: str
    VOL: float
    MEANREV: float
    ANTITHETIC: bool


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
    SIMULATOR: NotRequired[SimulatorSettings]


KeyTree = dict[str, "KeyTree | None"]
"""Known keys of a block: each maps to the known keys of its own block, or
None where its value is not a block of named keys (a number, the curves)."""


@functools.cache
def known_keys(block: type = Dataset) -> KeyTree:
    """The keys the engines and the package read in `block` (a TypedDict of
    this module, `Dataset` by default), read off the TypedDicts themselves,
    so that a key added to a block is known everywhere at once."""
    hints = typing.get_type_hints(block)
    keys = [*sorted(block.__required_keys__), *sorted(block.__optional_keys__)]  # type: ignore[attr-defined]
    return {k: known_keys(hints[k]) if typing.is_typeddict(hints[k]) else None for k in keys}


def _unknown_key_text(key: str, where: str, known: KeyTree) -> str:
    names = list(known)
    if key.upper() in known:
        guess = [key.upper()]
    else:
        guess = difflib.get_close_matches(key.upper(), names, n=1, cutoff=0.6)
    hint = f"did you mean {guess[0]!r}?" if guess else f"the keys it reads are {', '.join(names)}"
    return f"{where} has a key {key!r} that no engine reads, so it prices as if the key were absent; {hint}"


def check_dataset_units(data: Mapping[str, Any]) -> None:
    """Warn (`UnitWarning`) about a dataset's rates and volatilities that
    look like percent: the Black-Scholes and Hull-White ``VOL`` and the
    zero-rate curves, as the blocks and curves check them when they are
    made (a hand-written dictionary or a dataset file is made by no block).
    Values already warned about where they were written stay silent."""
    bs, hw = data.get("BS"), data.get("HW")
    if isinstance(bs, (dict, Mapping)) and "VOL" in bs:
        check_unit(bs["VOL"], "the dataset's BS.VOL", "vol", again=False)
    if isinstance(hw, (dict, Mapping)) and "VOL" in hw:
        check_unit(hw["VOL"], "the dataset's HW.VOL", "normal_vol", again=False)
    assets = data.get("ASSETS")
    if isinstance(assets, (dict, Mapping)):
        for name, entry in assets.items():
            try:
                if entry[0] != "ZERO_RATES":
                    continue
                points = np.asarray(entry[1], dtype=np.float64)
                if points.ndim == 2 and points.shape[1] >= 2:
                    check_unit(points[:, 1].tolist(), f"the zero rates of {name!r}", again=False)
            except (TypeError, ValueError, IndexError, KeyError):
                continue  # the engine says what is wrong with the entry


def check_dataset_keys(data: Mapping[str, Any]) -> None:
    """Warn (`UnknownKeyWarning`) about each key of the dataset and of its
    blocks that no engine reads (most likely misspelt: ``"N_XX"`` for
    ``"N_X"``), naming the nearest known key. The curves' asset names are
    the user's own and not checked. The values are checked too
    (`check_dataset_values`)."""
    check_dataset_values(data)
    pending: list[tuple[Mapping[str, Any], KeyTree, str]] = [(data, known_keys(), "")]
    while pending:
        block, known, path = pending.pop(0)
        for key, value in block.items():
            if not isinstance(key, str):
                continue  # the engine names what is wrong with such a key
            if key not in known:
                where = f"the {path} block" if path else "the dataset"
                warnings.warn(_unknown_key_text(key, where, known), UnknownKeyWarning, stacklevel=user_stacklevel())
                continue
            inner = known[key]
            if inner is not None and isinstance(value, (dict, Mapping)):
                pending.append((value, inner, f"{path}.{key}" if path else key))



_SIZED = {("FD", "N_X"), ("FD", "MAX_X"), ("FD", "TIMESTEP")}
_REQUIRED_SETTINGS = {"HW": ("MEANREV", "VOL"), "BS": ("ASSET", "VOL")}


@functools.cache
def _value_kinds(block: type) -> dict[str, Any]:
    return typing.get_type_hints(block)


@functools.cache
def _settings_blocks() -> tuple[tuple[str, Any], ...]:
    """The dataset's blocks of named settings, with their TypedDicts."""
    return tuple((block, hint) for block, hint in _value_kinds(Dataset).items() if typing.is_typeddict(hint))


def _check_value(value: Any, hint: Any, where: str) -> None:
    """One setting against its annotation: what the package reads in Python
    before the engine sees the dataset (grid sizing, moments) must be a
    number of the right kind, or it fails there as a bare builtin error, or
    a NaN volatility sizes a NaN grid and prices NaN."""
    if hint is float:
        if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
            raise MarketError(f"{where} must be a number, not {value!r}"[:300])
        try:
            ok = np.isfinite(float(value))
        except OverflowError:
            ok = False
        if not ok:
            raise MarketError(f"{where} must be a finite number, not {value!r}"[:300])
    elif hint is int:
        integral = isinstance(value, (int, np.integer)) or (
            isinstance(value, (float, np.floating)) and np.isfinite(value) and float(value).is_integer())
        if isinstance(value, bool) or not integral:
            raise MarketError(f"{where} must be a whole number, not {value!r}"[:300])
    elif hint is str and not isinstance(value, str):
        raise MarketError(f"{where} must be a text, not {value!r}"[:300])


def check_dataset_values(data: Mapping[str, Any]) -> None:
    """Refuse (`MarketError`, naming the key) a dataset whose required keys
    are missing or whose settings are not numbers of their kind: a block of
    the engines' settings that is not a mapping, a model block without its
    parameters, a text or a NaN where a volatility goes, a fractional
    ``N_X``. Keys no engine reads are left to `check_dataset_keys`."""
    if not isinstance(data, (dict, Mapping)):
        raise MarketError(f"a dataset is a mapping of its keys (BASE, PRICING_TS, ASSETS, ...), not {type(data).__name__}")
    # named here: under postponed annotations the TypedDicts count NotRequired keys as required
    for key in ("BASE", "PRICING_TS", "ASSETS"):
        if key not in data:
            raise MarketError(f"the dataset has no {key}; morvik.dataset(...) or FlatMarket.dataset(...) make one")
    _check_value(data["BASE"], str, "BASE")
    _check_value(data["PRICING_TS"], int, "PRICING_TS (milliseconds)")
    if not isinstance(data["ASSETS"], (dict, Mapping)):
        raise MarketError(f"ASSETS must map asset names to curves, not {type(data['ASSETS']).__name__}")
    for block, hint in _settings_blocks():
        if block not in data:
            continue
        settings = data[block]
        if not isinstance(settings, (dict, Mapping)):
            raise MarketError(f"the {block} block must be a mapping of its settings, not {settings!r}"[:300])
        needed = _REQUIRED_SETTINGS.get(block, ())
        for key in needed:
            if key not in settings:
                raise MarketError(f"the {block} block has no {key}; it needs {' and '.join(needed)}")
        kinds = _value_kinds(hint)
        for key, value in settings.items():
            # None leaves a grid setting to be sized from the contract (FdBlock.sized())
            if key in kinds and (value is not None or (block, key) not in _SIZED):
                _check_value(value, kinds[key], f"{block}.{key}")


class Stat(enum.IntFlag):
    """`FLAGS` bits: which statistics a pricing run sends to ``set_stat``."""

    NONE = 0
    PV_VEC = 1
    CHOICES = 2
    CASHFLOW = 8


def _flags(value: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not 0 <= int(value) < _rules.FLAG_LIMIT:
        raise MarketError(f"flags must be an integer from 0 to {_rules.FLAG_LIMIT - 1}, not {value!r}")
    return int(value)


@keyword_only("flags")
@dataclass(frozen=True)
class FixedBlock:
    _: KW_ONLY
    flags: int = 0

    def __post_init__(self) -> None:
        _flags(self.flags)

    def to_dict(self) -> FixedSettings:
        """The block as the engine reads it (the dataset's ``FIXED`` entry)."""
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
        """The block as the engine reads it (the dataset's ``MC`` entry)."""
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
    without `exercises`), ``"dates"`` otherwise.

    `max_node_steps` (the engine key ``MAX_NODE_STEPS``) is the work a run
    may take, nodes × the steps each track is rolled; None leaves the
    package's limit, `morvik.pricing.grid.MAX_NODE_STEPS` (1e10, 1-2 minutes
    of one core)."""

    n_x: int | None
    max_x: float | None
    timestep: float | None
    _: KW_ONLY
    flags: int = 0
    exercise: GridExercise | None = None
    max_node_steps: int | None = None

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
        m = self.max_node_steps
        if m is not None and (isinstance(m, bool) or not isinstance(m, (int, np.integer)) or not 1 <= m < 2**64):
            raise MarketError(f"max_node_steps must be an integer from 1 to 2**64 - 1, or None, not {m!r}")

    @classmethod
    def sized(cls, *, flags: int = 0, exercise: GridExercise | None = None) -> FdBlock:
        """Every setting sized from the contract when it is priced."""
        return cls(None, None, None, flags=flags, exercise=exercise)

    def to_dict(self) -> FdSettings:
        """The block as the engine reads it (the dataset's ``FD`` entry); fields left None are not written."""
        out: FdSettings = {"FLAGS": int(self.flags)}
        if self.n_x is not None:
            out["N_X"] = int(self.n_x)
        if self.max_x is not None:
            out["MAX_X"] = float(self.max_x)
        if self.timestep is not None:
            out["TIMESTEP"] = float(self.timestep)
        if self.exercise is not None:
            out["EXERCISE"] = self.exercise.upper()
        if self.max_node_steps is not None:
            out["MAX_NODE_STEPS"] = int(self.max_node_steps)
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
        check_unit(self.vol, "the Hull-White vol", "normal_vol")
        if self.shift not in ("average", "start"):
            raise MarketError(f"shift must be 'average' or 'start', not {self.shift!r}")

    def to_dict(self) -> HwSettings:
        """The block as the engine reads it (the dataset's ``HW`` entry)."""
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
        check_unit(self.vol, "the Black-Scholes vol", "vol")

    def to_dict(self) -> BsSettings:
        """The block as the engine reads it (the dataset's ``BS`` entry)."""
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
    _check_value(inner.get("FLAGS", 0), int, f"{block}.FLAGS")
    inner["FLAGS"] = int(inner.get("FLAGS", 0)) | _flags(flags)
    out[block] = inner
    return cast(Dataset, out)


def curve_from_dataset(data: Mapping[str, Any], name: str) -> Curve:
    """The `Curve` of asset `name` in a dataset dictionary."""
    try:
        kind, points = data["ASSETS"][name][:2]
    except (KeyError, TypeError, ValueError):
        raise MarketError(f"dataset has no curve for {name!r}") from None
    try:
        values = np.asarray(points, dtype=np.float64)[:, :2]
    except (TypeError, ValueError, IndexError, OverflowError):
        raise MarketError(f"the curve of {name!r} must be (kind, points) with points an (n, 2) array of numbers, "
                          f"not {data['ASSETS'][name]!r}"[:300]) from None
    return Curve(kind, values)
