"""Sensitivities of any contract on any dataset, with every engine.

`risk` reprices the contract on bumped copies of the dataset (the caller's
dictionary is never changed) and returns a `RiskReport`:

- ``dv01[curve]``: the gain when every rate of that curve falls by one basis
  point, ``(P(−h) − P(+h)) / 2h × 1e-4`` (positive for a long bond). For a
  zero-rate curve the rates move; for a forward curve its growth rate does
  (every forward scaled by exp(±h·t)).
- ``key_rates[curve][tenor]``: the same for a triangular bump that is 1 at
  `tenor`, falls linearly to 0 at the neighbouring tenors and stays flat
  beyond the first and last; the tenors' bumps add up to the parallel one.
  Knots are added to the curve at the tenors (on the curve's own rule, so
  the unbumped curve is unchanged) to carry the triangle's corners.
- ``rho``: per unit of rate, the base curve and every forward curve moved
  together, so spots and dividend yields stay put (the Black-Scholes rho).
- ``vega``: per unit of volatility: ``BS.VOL`` on the Black-Scholes grid,
  ``HW.VOL`` on the Hull-White grid, ``SIMULATOR.VOL`` under Monte Carlo.
- ``theta``: per year, the pricing time moved a day each way with the
  curves unchanged as seen from it (spot, rates and volatility fixed).
- ``delta`` and ``gamma``: read off the grid for free on the finite-difference
  engines (in the asset's value for Black-Scholes, in the rate factor x for
  Hull-White); elsewhere from the asset's forward curve scaled by 1 ± 1%.

Under Monte Carlo each bumped run rebuilds the simulator from the bumped
dataset with the same seed (common random numbers), and every figure comes
with the standard error of its path-by-path difference.
"""

from __future__ import annotations

import logging
import math
import time
import warnings
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, cast

import numpy as np

from .._base.errors import ContractError, GridWarning, MarketError, PricingError
from .._base.frames import Library, html_table, to_frame
from .._base.methods import Method
from .._base.reals import real
from .._base.times import MS_PER_DAY, MS_PER_YEAR
from ..market.blocks import Dataset, check_dataset_values, curve_from_dataset
from ..market.curve import Curve
from ..models.registry import grid_model_for, model_for
from ..pricing.mc import monte_carlo
from ..pricing.engines import ContractLike, as_batch, choose_method, price, resolve

if TYPE_CHECKING:
    from ..models.base import PathSimulator

__all__ = ["RiskReport", "SimulatorFactory", "bumped_curve", "key_rate_curve", "risk"]

log = logging.getLogger(__name__)

SimulatorFactory = Callable[[Mapping[str, Any]], "PathSimulator"]
"""Builds a Monte Carlo simulator from a (bumped) dataset; it must seed
the same way each time, so that bumped runs share their random numbers."""

DEFAULT_TENORS = (1.0, 2.0, 5.0, 10.0, 30.0)


@dataclass(frozen=True)
class RiskReport:
    """A price and its sensitivities (see `morvik.risk` for the conventions).

    Standard errors (Monte Carlo only) are in `errors`, keyed like `rows`."""

    method: str
    price: float
    std_error: float | None = None
    dv01: dict[str, float] = field(default_factory=dict)
    key_rates: dict[str, dict[float, float]] = field(default_factory=dict)
    rho: float | None = None
    vega: float | None = None
    theta: float | None = None
    delta: float | None = None
    gamma: float | None = None
    errors: dict[str, float] = field(default_factory=dict)
    seconds: float = 0.0

    def rows(self) -> list[dict[str, Any]]:
        """One row per figure: measure, value, std_error (None off Monte Carlo)."""
        figures: list[tuple[str, float]] = [("price", self.price)]
        for curve, value in self.dv01.items():
            figures.append((f"dv01:{curve}", value))
        for curve, by_tenor in self.key_rates.items():
            figures.extend((f"key_rate:{curve}:{tenor:g}y", v) for tenor, v in by_tenor.items())
        for name in ("rho", "vega", "theta", "delta", "gamma"):
            value = getattr(self, name)
            if value is not None:
                figures.append((name, value))
        errors = {**self.errors, "price": self.std_error} if self.std_error is not None else self.errors
        return [{"measure": m, "value": v, "std_error": errors.get(m)} for m, v in figures]

    def to_frame(self, library: Library = "pandas") -> Any:
        """The rows as a pandas (default) or polars DataFrame."""
        return to_frame(self.rows(), library, ["measure", "value", "std_error"])

    def __repr__(self) -> str:
        parts = [f"price={self.price:.6g}" + (f" ± {self.std_error:.2g}" if self.std_error is not None else "")]
        parts += [f"dv01[{c}]={v:.6g}" for c, v in self.dv01.items()]
        parts += [f"{n}={getattr(self, n):.6g}" for n in ("rho", "vega", "theta", "delta", "gamma")
                  if getattr(self, n) is not None]
        tenors = sum(len(v) for v in self.key_rates.values())
        if tenors:
            parts.append(f"{tenors} key rates")
        return f"RiskReport({self.method}: " + ", ".join(parts) + ")"

    def _repr_html_(self) -> str:
        rows = [[r["measure"], r["value"], r["std_error"]] for r in self.rows()]
        return html_table(f"Risk ({self.method})", ["measure", "value", "std error"], rows,
                          note=f"{self.seconds:.3f} s; dv01 and key rates per basis point (gain when rates fall), "
                               "rho and vega per unit, theta per year")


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


# -- the runs ------------------------------------------------------------


class _Runner:
    """Prices on datasets with one engine; under Monte Carlo it keeps the
    per-path values so that differences get their standard errors."""

    def __init__(self, events: Any, exprs: dict[str, Any], method: Method, factory: SimulatorFactory | None) -> None:
        self.events, self.exprs, self.method, self.factory = events, exprs, method, factory
        self.runs = 0

    def __call__(self, data: Mapping[str, Any]) -> tuple[float, np.ndarray | None]:
        self.runs += 1
        with warnings.catch_warnings():
            # the grid was sized (and any warning given) once, for the unbumped dataset
            warnings.simplefilter("ignore", GridWarning)
            return self._run(data)

    def _run(self, data: Mapping[str, Any]) -> tuple[float, np.ndarray | None]:
        if self.method == "mc":
            assert self.factory is not None
            result = monte_carlo(self.events, cast(Dataset, data), self.factory(data), expressions=self.exprs,
                                 progress=False)
            return result.price, result.pv
        return price(self.events, cast(Dataset, data), self.method, expressions=self.exprs), None


Run = tuple[float, "np.ndarray | None"]


def _combination(terms: Sequence[tuple[float, Run]], scale: float) -> tuple[float, float | None]:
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


def _difference(up: Run, down: Run, scale: float) -> tuple[float, float | None]:
    """scale × (up − down), with the standard error of the path-by-path difference."""
    return _combination([(1.0, up), (-1.0, down)], scale)


def key_rate_tenors(key_tenors: Sequence[float] | None) -> list[float]:
    """The key-rate tenors sorted; each a positive finite number of years (a NaN would pass a sign check
    and give NaN key rates)."""
    if isinstance(key_tenors, (str, bytes)) or not (key_tenors is None or isinstance(key_tenors, Iterable)):
        raise PricingError(f"key_tenors must be a sequence of years such as [1, 2, 5], not {key_tenors!r}")
    tenors = sorted(real(t, "a key-rate tenor", PricingError, PricingError) for t in key_tenors or [])
    if any(not (math.isfinite(t) and t > 0.0) for t in tenors):
        raise PricingError(f"key-rate tenors must be positive finite years, not {tenors}")
    return tenors


def risk(
    contract: ContractLike,
    dataset: Mapping[str, Any],
    method: Method | None = None,
    *,
    simulator: SimulatorFactory | None = None,
    expressions: Mapping[str, Any] | None = None,
    curves: Sequence[str] | None = None,
    key_tenors: Sequence[float] | None = DEFAULT_TENORS,
    rate_bump: float = 1e-4,
    vol_bump: float = 1e-3,
    spot_bump: float = 0.01,
    theta_days: int = 1,
    asset: str | None = None,
) -> RiskReport:
    """Price `contract` on `dataset` with `method` and compute its sensitivities.

    Without a `method` the dataset's blocks choose it, as `price` does
    (`morvik.pricing.choose_method`).

    `curves` names the curves for DV01 and key rates (default: every curve);
    `key_tenors` the key-rate tenors in years (None or empty: no key rates).
    `simulator` (Monte Carlo) builds the simulator from a dataset; without
    it the dataset's ``SIMULATOR`` table is used. `asset` is the asset for
    delta and gamma (default: the modelled one, or the only one)."""
    from ..models.registry import simulator_from_dataset

    started = time.perf_counter()
    check_dataset_values(dataset)  # before the grid is sized from it
    if method is None:
        events0, exprs0 = resolve(contract, expressions)
        method = choose_method(as_batch(events0), dataset, exprs0,
                               simulates=simulator is not None or "SIMULATOR" in dataset)
    model = model_for(method)
    for name, value in (("rate_bump", rate_bump), ("vol_bump", vol_bump), ("spot_bump", spot_bump)):
        if not (math.isfinite(real(value, name, PricingError, PricingError)) and value > 0.0):
            raise PricingError(f"{name} must be positive, not {value}")
    if isinstance(theta_days, bool) or not isinstance(theta_days, int) or theta_days < 0:
        raise PricingError(f"theta_days must be a whole number of days, 0 for no theta, not {theta_days!r}")
    factory: SimulatorFactory | None = simulator
    if method == "mc" and factory is None:
        if simulator_from_dataset(dataset) is None:
            raise MarketError("Monte Carlo risk needs simulator= (a factory taking the dataset) or a SIMULATOR table "
                              "(FlatMarket.dataset('mc') has one)")
        factory = _table_factory
    elif method == "mc" and factory is not None:
        _check_factory(factory, dataset)
    events, exprs = resolve(contract, expressions)
    if model.grid:
        # Size the grid once, from the unbumped dataset: a grid re-sized for
        # each bump (its width follows the volatility and the horizon) would
        # move the nodes and drown the differences in discretisation noise.
        from ..pricing.grid import sized_dataset
        from ..pricing.engines import grid_form

        events = as_batch(events)
        dataset = sized_dataset(events, cast(Dataset, dataset), grid_model_for(method).method)[0]
        # and priced as `price` prices it there (an American's dates on the steps)
        events, exprs, dataset = grid_form(contract, events, exprs, dataset, method, expressions)
    run = _Runner(events, exprs, method, factory)
    scale_rate = 1.0 / (2.0 * rate_bump)

    base = run(dataset)
    std_error = None
    if base[1] is not None and base[1].size > 1:
        std_error = float(np.std(base[1], ddof=1) / math.sqrt(base[1].size))
    errors: dict[str, float] = {}

    def record(name: str, figure: tuple[float, float | None]) -> float:
        if figure[1] is not None:
            errors[name] = figure[1]
        return figure[0]

    names = list(dataset["ASSETS"]) if curves is None else list(curves)
    originals = {}
    for name in names:
        originals[name] = curve_from_dataset(dataset, name)
    dv01: dict[str, float] = {}
    key_rates: dict[str, dict[float, float]] = {}
    tenors = key_rate_tenors(key_tenors)
    for name, curve in originals.items():
        up = run(_with_curves(dataset, {name: curve.shifted(rate_bump)}))
        down = run(_with_curves(dataset, {name: curve.shifted(-rate_bump)}))
        dv01[name] = record(f"dv01:{name}", _difference(down, up, scale_rate * 1e-4))
        if tenors:
            by_tenor: dict[float, float] = {}
            for k, tenor in enumerate(tenors):
                up = run(_with_curves(dataset, {name: key_rate_curve(curve, tenors, k, rate_bump)}))
                down = run(_with_curves(dataset, {name: key_rate_curve(curve, tenors, k, -rate_bump)}))
                by_tenor[tenor] = record(f"key_rate:{name}:{tenor:g}y", _difference(down, up, scale_rate * 1e-4))
            key_rates[name] = by_tenor

    # rho: every curve's rate moves, so forwards keep their spot and yield
    every = {n: curve_from_dataset(dataset, n) for n in dataset["ASSETS"]}
    up = run(_with_curves(dataset, {n: c.shifted(rate_bump) for n, c in every.items()}))
    down = run(_with_curves(dataset, {n: c.shifted(-rate_bump) for n, c in every.items()}))
    rho = record("rho", _difference(up, down, scale_rate))

    vega = None
    where = model.vol_key(dataset)
    if where is not None:
        block, key = where
        vol = float(dataset[block][key])
        if vol - vol_bump < 0.0:
            raise MarketError(f"vol_bump {vol_bump} would make {block}.{key} = {vol} negative")
        up = run(_with_value(dataset, block, key, vol + vol_bump))
        down = run(_with_value(dataset, block, key, vol - vol_bump))
        vega = record("vega", _difference(up, down, 1.0 / (2.0 * vol_bump)))

    by_time = _theta(run, dataset, base, theta_days * MS_PER_DAY) if theta_days else None
    theta = record("theta", by_time) if by_time is not None else None

    delta = gamma = None
    if model.grid:
        from .greeks import grid_greeks

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", GridWarning)
            on_grid = grid_greeks(events, cast(Dataset, dataset), method, expressions=exprs)
        delta, gamma = on_grid.delta, on_grid.gamma
    else:
        underlying = asset if asset is not None else _modelled_asset(method, dataset)
        if underlying is not None and underlying != dataset["BASE"]:
            forward = curve_from_dataset(dataset, underlying)
            up = run(_with_curves(dataset, {underlying: forward.scaled(1.0 + spot_bump)}))
            down = run(_with_curves(dataset, {underlying: forward.scaled(1.0 - spot_bump)}))
            spot = forward.forward(0.0)
            h = spot * spot_bump
            if not h * h > 0.0:  # a forward near zero: the differences would divide by zero
                raise PricingError(f"the spot bump of {spot_bump:g} on {underlying}'s spot {spot:g} is too small "
                                   "to difference; give a larger spot_bump")
            delta = record("delta", _difference(up, down, 1.0 / (2.0 * h)))
            curvature = up[0] - 2.0 * base[0] + down[0]
            gamma = curvature / (h * h)
            if up[1] is not None and down[1] is not None and base[1] is not None:
                per_path = up[1] - 2.0 * base[1] + down[1]
                errors["gamma"] = float(np.std(per_path, ddof=1) / math.sqrt(per_path.size) / (h * h))

    seconds = time.perf_counter() - started
    log.debug("risk: method %s, %d repricings in %.3f s, price %.10g", method, run.runs, seconds, base[0])
    return RiskReport(method, base[0], std_error, dv01, key_rates, rho, vega, theta, delta, gamma, errors, seconds)


def _theta(run: _Runner, dataset: Mapping[str, Any], base: Run, shift: int) -> tuple[float, float | None] | None:
    """dP/dt as the pricing time moves, central where both neighbours price;
    one-sided to second order where one cannot (a curve too short for a
    pricing time a day earlier, an event that a later one would leave in the
    past); None where neither can."""
    pricing = int(dataset["PRICING_TS"])

    def at(days: int) -> Run | None:
        try:
            return run({**dataset, "PRICING_TS": pricing + days * shift})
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


def _check_factory(factory: SimulatorFactory, dataset: Mapping[str, Any]) -> None:
    """Refuse a simulator factory that does not build from the dataset it is
    given: each bumped run calls it with the bumped dataset, and one that
    ignores it (``lambda d: market.simulator()``) gives zero Greeks with a
    zero standard error."""
    advice = ("simulator= is called with each bumped dataset and must build the simulator from it: pass "
              "simulator=morvik.models.simulator_from_dataset with a SIMULATOR table in the dataset "
              "(FlatMarket.dataset('mc') has one), or build it from the curves of the dataset you are given")
    base = factory(dataset)
    if base is None or not hasattr(base, "advance"):
        raise PricingError(f"the simulator factory returned {type(base).__name__}, not a simulator; {advice}")
    every = {n: curve_from_dataset(dataset, n) for n in dataset["ASSETS"]}
    moved = factory(_with_curves(dataset, {n: c.shifted(0.01) for n, c in every.items()}))
    if moved is base:
        raise PricingError(f"the simulator factory returns the same object for every dataset; {advice}")
    answers = []
    for sim in (base, moved):
        sim.reset(0)
        step = sim.advance(0.25)
        answers.append([step, *(sim.get_value(n) for n in every)])
    same = all(
        (a is None and b is None) or (a is not None and b is not None and np.array_equal(np.asarray(a), np.asarray(b)))
        for a, b in zip(answers[0], answers[1])
    )
    base.reset(0)
    if same:
        raise PricingError(f"the simulator factory gives the same paths when every curve of the dataset moves by "
                           f"1%; {advice}")


def _table_factory(data: Mapping[str, Any]) -> PathSimulator:
    from ..models.registry import simulator_from_dataset

    sim = simulator_from_dataset(data)
    assert sim is not None
    return sim
