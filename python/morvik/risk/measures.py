"""The risk measures, one small function each, and the table that lists them.

A measure is a function ``(base, run, data, options) -> result``:

- `base` is the unbumped run, ``(price, per-path values or None)``;
- `run` prices a (bumped) dataset and returns the same pair; under Monte
  Carlo it rebuilds the simulator from that dataset on the same seed, so
  that differences of runs share their random numbers;
- `data` is the dataset the report is taken on (on a grid: already sized,
  and never to be changed: bump copies of it, through ``options.bumps``);
- `options` is a `RiskOptions`: the engine, the bump sizes, the curves and
  tenors asked for.

The result is a `Figure` ``(value, standard error or None)``, a mapping of
keys to results (one figure per curve, per curve and tenor, ...), or None
where the measure does not apply (no volatility to bump, no asset to move).

`MEASURES` lists them in report order and `risk` computes every row of it;
a row whose name is a field of `RiskReport` fills that field, any other
lands in `RiskReport.measures` under its row labels. A new measure is one
function here and one row of `MEASURES`, or, from outside the package,
``register_measure("name", function)``.
"""

from __future__ import annotations

import logging
import math
import warnings
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, cast

import numpy as np

from .._base.errors import ContractError, GridWarning, MarketError, PricingError
from .._base.times import MS_PER_DAY, MS_PER_YEAR
from ..market.blocks import Dataset, curve_from_dataset
from ..market.curve import Curve
from ..models.model import Model
from ..models.registry import grid_model_for, model_for

__all__ = [
    "MEASURES",
    "Bumps",
    "Figure",
    "Measure",
    "RiskOptions",
    "Run",
    "Runner",
    "bumped_curve",
    "key_rate_curve",
    "register_measure",
]

log = logging.getLogger(__name__)

Run = tuple[float, "np.ndarray | None"]
"""A price and its per-path values (Monte Carlo; None elsewhere)."""
Runner = Callable[[Mapping[str, Any]], Run]
"""Prices a dataset: ``run(data) -> (price, per-path values or None)``."""
Figure = tuple[float, "float | None"]
"""A figure and its standard error (None off Monte Carlo)."""
MeasureFunction = Callable[[Run, Runner, Mapping[str, Any], "RiskOptions"], Any]


# -- bumped curves ----------------------------------------------------------


def bumped_curve(curve: Curve, shift: Callable[[np.ndarray], np.ndarray]) -> Curve:
    """`curve` with its rate at each knot t moved by shift(t): zero rates
    directly, forwards through their growth (F·exp(shift·t))."""
    pts = curve.points.copy()
    s = shift(pts[:, 0])
    if curve.kind == "ZERO_RATES":
        pts[:, 1] = pts[:, 1] + s
    else:
        pts[:, 1] = pts[:, 1] * np.exp(s * pts[:, 0])
    return Curve(curve.kind, pts)


def _with_knots(curve: Curve, times: Sequence[float]) -> Curve:
    """The same curve (on the engine's rule) with knots added at `times`
    that fall strictly inside its span."""
    pts = curve.points
    lo, hi = float(pts[0, 0]), float(pts[-1, 0])
    extra = sorted({float(t) for t in times if lo < t < hi and t not in set(pts[:, 0].tolist())})
    if not extra:
        return curve
    added = []
    for t in extra:
        logv = curve.log_value(t)
        added.append([t, logv / t if curve.kind == "ZERO_RATES" else math.exp(logv)])
    merged = np.vstack([pts, np.array(added)])
    return Curve(curve.kind, merged[np.argsort(merged[:, 0], kind="stable")])


def _hat(tenors: Sequence[float], k: int) -> Callable[[np.ndarray], np.ndarray]:
    """The k-th triangle of the tenors: 1 at tenors[k], 0 at its neighbours,
    flat beyond the first and the last tenor."""
    grid = np.asarray(tenors, dtype=np.float64)
    unit = np.zeros(len(grid))
    unit[k] = 1.0

    def shape(t: np.ndarray) -> np.ndarray:
        out: np.ndarray = np.interp(t, grid, unit)  # np.interp is flat outside the grid
        return out

    return shape


def key_rate_curve(curve: Curve, tenors: Sequence[float], k: int, bump: float) -> Curve:
    """`curve` with the k-th key-rate triangle of `tenors` added, scaled by `bump`."""
    shape = _hat(tenors, k)
    return bumped_curve(_with_knots(curve, tenors), lambda t: bump * shape(t))


# -- bumped datasets -----------------------------------------------------


def _with_curves(data: Mapping[str, Any], curves: Mapping[str, Curve]) -> dict[str, Any]:
    out = dict(data)
    assets = dict(data["ASSETS"])
    assets.update({name: c.to_tuple() for name, c in curves.items()})
    out["ASSETS"] = assets
    return out


def _with_value(data: Mapping[str, Any], block: str, key: str, value: Any) -> dict[str, Any]:
    out = dict(data)
    inner = dict(data[block])
    inner[key] = value
    out[block] = inner
    return out


def _modelled_asset(method: str, data: Mapping[str, Any]) -> str | None:
    """The asset delta and gamma are taken in: the one the model makes
    random, else the only asset besides the base."""
    base = data["BASE"]
    modelled = [name for name in model_for(method).random_assets(data) if name != base]
    if modelled:
        return modelled[0]
    others = [name for name in data["ASSETS"] if name != base]
    return others[0] if len(others) == 1 else None


class Bumps:
    """How the measures move the market: on copies of the dataset. A market
    described by fewer numbers (a `FlatMarket`) moves those numbers instead."""

    def curves(self, data: Mapping[str, Any], curves: Mapping[str, Curve]) -> Mapping[str, Any]:
        """`data` with the named curves replaced."""
        return _with_curves(data, curves)

    def rates(self, data: Mapping[str, Any], shift: float) -> Mapping[str, Any]:
        """Every curve's rate moved by `shift`: spots and dividend yields stay put."""
        return _with_curves(data, {n: curve_from_dataset(data, n).shifted(shift) for n in data["ASSETS"]})

    def vol_key(self, data: Mapping[str, Any], model: Model) -> tuple[str, str] | None:
        """Where the volatility that vega moves is (None: nowhere)."""
        return model.vol_key(data)

    def vol(self, data: Mapping[str, Any], where: tuple[str, str], value: float) -> Mapping[str, Any]:
        """`data` with the volatility at `where` (block, key) set to `value`."""
        return _with_value(data, where[0], where[1], value)

    def spot(self, data: Mapping[str, Any], asset: str) -> float:
        """The asset's value at the pricing time: its first forward."""
        return curve_from_dataset(data, asset).forward(0.0)

    def with_spot(self, data: Mapping[str, Any], asset: str, spot: float) -> Mapping[str, Any]:
        """`data` with the asset's forwards scaled to start at `spot`."""
        forward = curve_from_dataset(data, asset)
        return _with_curves(data, {asset: forward.scaled(spot / forward.forward(0.0))})


@dataclass(frozen=True)
class RiskOptions:
    """What the measures are asked for: the engine and the contract as it is
    priced there, the bumps' sizes, the curves and key-rate tenors."""

    method: str
    events: Any
    exprs: Mapping[str, Any]
    curves: Sequence[str] = ()
    tenors: Sequence[float] = ()
    rate_bump: float = 1e-4
    vol_bump: float = 1e-3
    spot_bump: float = 0.01
    theta_days: int = 1
    asset: str | None = None
    bumps: Bumps = field(default_factory=Bumps)
    # central differences as (up − down) / 2h, bump_greeks' rounding, rather
    # than 1/2h × (up − down), risk's: each keeps its figures to the last bit
    divide: bool = False
    # runs that several measures share (delta's and gamma's), for one report
    memo: dict[Any, Any] = field(default_factory=dict, compare=False, repr=False)

    @property
    def model(self) -> Model:
        """The engine's model (`morvik.models.model_for`)."""
        return model_for(cast(Any, self.method))

    def shared(self, key: Any, compute: Callable[[], Any]) -> Any:
        """`compute()` once per report: measures that need the same runs share them."""
        if key not in self.memo:
            self.memo[key] = compute()
        return self.memo[key]


# -- differences ---------------------------------------------------------


def _combination(terms: Sequence[tuple[float, Run]], scale: float) -> Figure:
    """scale × Σ cᵢ Pᵢ, with the standard error of the same combination taken
    path by path (the runs share their random numbers)."""
    value = scale * sum(c * run[0] for c, run in terms)
    paths = [run[1] for _, run in terms]
    first = paths[0]
    if first is None or first.size < 2:
        return value, None
    combined = np.zeros_like(first)
    for (c, _), p in zip(terms, paths):
        if p is None or p.shape != first.shape:
            return value, None
        combined += c * p
    return value, float(abs(scale) * np.std(combined, ddof=1) / math.sqrt(combined.size))


def _difference(up: Run, down: Run, scale: float) -> Figure:
    """scale × (up − down), with the standard error of the path-by-path difference."""
    return _combination([(1.0, up), (-1.0, down)], scale)


def _central(up: Run, down: Run, h: float, opts: RiskOptions) -> Figure:
    """(up − down) / 2h and its standard error."""
    figure = _difference(up, down, 1.0 / (2.0 * h))
    return ((up[0] - down[0]) / (2.0 * h), figure[1]) if opts.divide else figure


# -- the measures ----------------------------------------------------------


def dv01(base: Run, run: Runner, data: Mapping[str, Any], opts: RiskOptions) -> dict[str, Figure]:
    """Per curve: the gain when its rates fall one basis point."""
    h = opts.rate_bump
    out = {}
    for name in opts.curves:
        curve = curve_from_dataset(data, name)
        up = run(opts.bumps.curves(data, {name: curve.shifted(h)}))
        down = run(opts.bumps.curves(data, {name: curve.shifted(-h)}))
        out[name] = _difference(down, up, 1.0 / (2.0 * h) * 1e-4)
    return out


def key_rates(base: Run, run: Runner, data: Mapping[str, Any], opts: RiskOptions) -> dict[str, dict[float, Figure]]:
    """Per curve and tenor: dv01 of the tenor's triangle."""
    h, tenors = opts.rate_bump, opts.tenors
    if not tenors:
        return {}
    out = {}
    for name in opts.curves:
        curve = curve_from_dataset(data, name)
        by_tenor = {}
        for k, tenor in enumerate(tenors):
            up = run(opts.bumps.curves(data, {name: key_rate_curve(curve, tenors, k, h)}))
            down = run(opts.bumps.curves(data, {name: key_rate_curve(curve, tenors, k, -h)}))
            by_tenor[tenor] = _difference(down, up, 1.0 / (2.0 * h) * 1e-4)
        out[name] = by_tenor
    return out


def rho(base: Run, run: Runner, data: Mapping[str, Any], opts: RiskOptions) -> Figure:
    """Per unit of rate, every curve moved together."""
    h = opts.rate_bump
    up, down = run(opts.bumps.rates(data, h)), run(opts.bumps.rates(data, -h))
    return _central(up, down, h, opts)


def vega(base: Run, run: Runner, data: Mapping[str, Any], opts: RiskOptions) -> Figure | None:
    """Per unit of the model's volatility; None where it has none."""
    where = opts.bumps.vol_key(data, opts.model)
    if where is None:
        return None
    block, key = where
    vol, h = float(data[block][key]), opts.vol_bump
    if vol - h < 0.0:
        raise MarketError(f"vol_bump {h} would make {block}.{key} = {vol} negative")
    up, down = run(opts.bumps.vol(data, where, vol + h)), run(opts.bumps.vol(data, where, vol - h))
    return _central(up, down, h, opts)


def theta(base: Run, run: Runner, data: Mapping[str, Any], opts: RiskOptions) -> Figure | None:
    """dP/dt as the pricing time moves, central where both neighbours price;
    one-sided to second order where one cannot (a curve too short for a
    pricing time a day earlier, an event that a later one would leave in the
    past); None where neither can (and with ``theta_days=0``)."""
    if not opts.theta_days:
        return None
    shift = opts.theta_days * MS_PER_DAY
    pricing = int(data["PRICING_TS"])

    def at(days: int) -> Run | None:
        try:
            return run({**data, "PRICING_TS": pricing + days * shift})
        # the engine's refusal (a curve too short) or the package's (a row
        # that the moved pricing time leaves in the past)
        except (RuntimeError, ContractError) as exc:
            log.debug("theta: no price with the pricing time moved by %+d steps: %s", days, str(exc).splitlines()[0])
            return None

    scale = MS_PER_YEAR / (2.0 * shift)
    later, earlier = at(1), at(-1)
    if later is not None and earlier is not None:
        return _difference(later, earlier, scale)
    if later is not None and (further := at(2)) is not None:
        return _combination([(-3.0, base), (4.0, later), (-1.0, further)], scale)
    if earlier is not None and (further := at(-2)) is not None:
        return _combination([(3.0, base), (-4.0, earlier), (1.0, further)], scale)
    return None


def _on_grid(data: Mapping[str, Any], opts: RiskOptions) -> Any:
    from .greeks import grid_greeks

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GridWarning)
        return grid_greeks(opts.events, cast(Dataset, data), cast(Any, opts.method), expressions=dict(opts.exprs))


def _moved_asset(data: Mapping[str, Any], opts: RiskOptions) -> str | None:
    """The asset delta and gamma move: the one named, else the modelled one;
    None when there is none (or it is the base, worth 1)."""
    underlying = opts.asset if opts.asset is not None else _modelled_asset(opts.method, data)
    return None if underlying is None or underlying == data["BASE"] else underlying


def _too_small(underlying: str, spot: float, opts: RiskOptions) -> PricingError:
    return PricingError(f"the spot bump of {opts.spot_bump:g} on {underlying}'s spot {spot:g} is too small "
                        "to difference; give a larger spot_bump")


def _forward_moves(run: Runner, data: Mapping[str, Any], opts: RiskOptions) -> tuple[Run, Run, float] | None:
    """The runs with the asset's forwards scaled by 1 ± spot_bump, and the
    spot step h (None without an asset to move)."""
    underlying = _moved_asset(data, opts)
    if underlying is None:
        return None
    forward = curve_from_dataset(data, underlying)
    up = run(opts.bumps.curves(data, {underlying: forward.scaled(1.0 + opts.spot_bump)}))
    down = run(opts.bumps.curves(data, {underlying: forward.scaled(1.0 - opts.spot_bump)}))
    spot = forward.forward(0.0)
    h = spot * opts.spot_bump
    if not h * h > 0.0:  # a forward near zero: the differences would divide by zero
        raise _too_small(underlying, spot, opts)
    return up, down, h


def delta(base: Run, run: Runner, data: Mapping[str, Any], opts: RiskOptions) -> Figure | None:
    """Read off the grid on the finite-difference engines; elsewhere from the
    asset's forwards scaled by 1 ± spot_bump."""
    if opts.model.grid:
        return opts.shared("grid", lambda: _on_grid(data, opts)).delta, None
    moves = opts.shared("forward moves", lambda: _forward_moves(run, data, opts))
    if moves is None:
        return None
    up, down, h = moves
    return _difference(up, down, 1.0 / (2.0 * h))


def gamma(base: Run, run: Runner, data: Mapping[str, Any], opts: RiskOptions) -> Figure | None:
    """The second difference of the same runs as delta."""
    if opts.model.grid:
        return opts.shared("grid", lambda: _on_grid(data, opts)).gamma, None
    moves = opts.shared("forward moves", lambda: _forward_moves(run, data, opts))
    if moves is None:
        return None
    up, down, h = moves
    value = (up[0] - 2.0 * base[0] + down[0]) / (h * h)
    if up[1] is None or down[1] is None or base[1] is None:
        return value, None
    per_path = up[1] - 2.0 * base[1] + down[1]
    return value, float(np.std(per_path, ddof=1) / math.sqrt(per_path.size) / (h * h))


def _spot_moves(run: Runner, data: Mapping[str, Any], opts: RiskOptions) -> tuple[float, float, float, Run, Run] | None:
    """The spot and its two neighbours, priced. On a grid centred on the spot
    the step is a whole number of node spacings in log space, which
    translates the grid onto itself: any other step slides the nodes past
    the payoff's kinks, and the second difference picks up the change in
    discretisation error (several per cent of gamma)."""
    underlying = _moved_asset(data, opts)
    if underlying is None:
        return None
    s = opts.bumps.spot(data, underlying)
    fd = data.get("FD")
    if opts.model.grid and grid_model_for(cast(Any, opts.method)).spot_on_grid and fd is not None:
        dx = float(fd["MAX_X"]) / int(fd["N_X"])
        steps = max(1, round(math.log1p(opts.spot_bump) / dx))
        s_up, s_down = s * math.exp(steps * dx), s * math.exp(-steps * dx)
    else:
        s_up, s_down = s * (1.0 + opts.spot_bump), s * (1.0 - opts.spot_bump)
    du, dd = s_up - s, s - s_down
    if not du * dd * (du + dd) > 0.0:  # a spot near zero: the three-point differences would divide by zero
        raise _too_small(underlying, s, opts)
    up = run(opts.bumps.with_spot(data, underlying, s_up))
    down = run(opts.bumps.with_spot(data, underlying, s_down))
    return s_down, s, s_up, up, down


def spot_delta(base: Run, run: Runner, data: Mapping[str, Any], opts: RiskOptions) -> Figure | None:
    """Delta by repricing at a moved spot (on a grid too), by the
    three-point difference on the possibly uneven points below, at and
    above the spot."""
    moves = opts.shared("spot moves", lambda: _spot_moves(run, data, opts))
    if moves is None:
        return None
    s_down, s, s_up, up, down = moves
    du, dd = s_up - s, s - s_down
    return (dd * dd * up[0] - du * du * down[0] - (dd * dd - du * du) * base[0]) / (du * dd * (du + dd)), None


def spot_gamma(base: Run, run: Runner, data: Mapping[str, Any], opts: RiskOptions) -> Figure | None:
    """Gamma from the same three points as `spot_delta`."""
    moves = opts.shared("spot moves", lambda: _spot_moves(run, data, opts))
    if moves is None:
        return None
    s_down, s, s_up, up, down = moves
    du, dd = s_up - s, s - s_down
    return 2.0 * (dd * up[0] - (du + dd) * base[0] + du * down[0]) / (du * dd * (du + dd)), None


# -- the table ---------------------------------------------------------------


def _label(name: str, keys: tuple[Any, ...]) -> str:
    return ":".join([name, *(f"{k:g}" if isinstance(k, float) else str(k) for k in keys)])


@dataclass(frozen=True)
class Measure:
    """One row of the table: the report's name for the figure, the function
    computing it, and how its rows are labelled from the result's keys."""

    name: str
    compute: MeasureFunction
    label: Callable[[tuple[Any, ...]], str] | None = None

    def row_label(self, keys: tuple[Any, ...]) -> str:
        """The row's label for a figure at `keys` of the result (none for a single figure)."""
        return self.label(keys) if self.label is not None else _label(self.name, keys)


MEASURES: list[Measure] = [
    Measure("dv01", dv01),
    Measure("key_rates", key_rates, lambda keys: f"key_rate:{keys[0]}:{keys[1]:g}y"),
    Measure("rho", rho),
    Measure("vega", vega),
    Measure("theta", theta),
    Measure("delta", delta),
    Measure("gamma", gamma),
]
"""The measures of `morvik.risk.risk`, in report order."""

BUMP_MEASURES: tuple[Measure, ...] = (
    Measure("delta", spot_delta),
    Measure("gamma", spot_gamma),
    Measure("vega", vega),
    Measure("rho", rho),
)
"""The measures of `bump_greeks` on a `FlatMarket`: the spot moved (on the
grid too, by whole node spacings), the volatility and the rate."""


def register_measure(name: str, compute: MeasureFunction, *,
                     label: Callable[[tuple[Any, ...]], str] | None = None) -> Measure:
    """Add a measure to the end of `MEASURES`: every later `risk` report
    carries its figures in `RiskReport.measures`, labelled ``name`` (or
    ``name:key:...`` for a mapping of figures; `label` makes other labels
    from the keys). ``MEASURES.remove(returned)`` takes it out again."""
    if not name or not isinstance(name, str):
        raise PricingError(f"a measure needs a name, not {name!r}")
    if any(m.name == name for m in MEASURES):
        raise PricingError(f"a measure named {name!r} is already in the table; remove it first")
    if not callable(compute):
        raise PricingError(f"the measure {name!r} needs a function (base, run, data, options), not {compute!r}")
    measure = Measure(name, compute, label)
    MEASURES.append(measure)
    return measure


def flatten(measure: Measure, result: Any) -> Iterator[tuple[str, Figure]]:
    """The result's figures with their row labels, in order."""

    def walk(keys: tuple[Any, ...], value: Any) -> Iterator[tuple[str, Figure]]:
        if isinstance(value, Mapping):
            for key, inner in value.items():
                yield from walk((*keys, key), inner)
        elif value is not None:
            yield measure.row_label(keys), value

    yield from walk((), result)


def values(result: Any) -> Any:
    """The result with every figure replaced by its value."""
    if isinstance(result, Mapping):
        return {key: values(inner) for key, inner in result.items()}
    return None if result is None else result[0]
