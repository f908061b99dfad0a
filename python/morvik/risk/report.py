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

Each figure is computed by one function of the table `MEASURES` in
`morvik.risk.measures`, in its order; a measure registered there
(`register_measure`) appears in `RiskReport.measures` and in the rows.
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

from .._base.errors import ArgumentTypeError, GridWarning, MarketError, PricingError
from .._base.frames import Library, html_table, to_frame
from .._base.methods import Method
from .._base.reals import real
from ..market.blocks import Dataset, check_dataset_values, curve_from_dataset
from ..market.curve import Curve
from ..models.registry import grid_model_for, model_for
from ..pricing.buffers import keeps_buffers
from ..pricing.mc import monte_carlo
from ..pricing.engines import ContractLike, as_batch, choose_method, price, resolve
# bumped_curve, key_rate_curve and _modelled_asset lived here before the measures had a module
from .measures import (
    MEASURES,
    RiskOptions,
    _with_curves,
    bumped_curve,
    flatten,
    key_rate_curve,
    values,
)

if TYPE_CHECKING:
    from ..models.base import PathSimulator

__all__ = ["RiskReport", "SimulatorFactory", "bumped_curve", "key_rate_curve", "risk"]

log = logging.getLogger(__name__)

SimulatorFactory = Callable[[Mapping[str, Any]], "PathSimulator"]
"""Builds a Monte Carlo simulator from a (bumped) dataset; it must seed
the same way each time, so that bumped runs share their random numbers.
`risk` and `price_book` take one as `simulator=` (or a simulator itself)."""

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
    measures: dict[str, float] = field(default_factory=dict)
    """The figures of measures registered beyond the fields above, by row label."""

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
        figures.extend(self.measures.items())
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
        parts += [f"{n}={v:.6g}" for n, v in self.measures.items()]
        tenors = sum(len(v) for v in self.key_rates.values())
        if tenors:
            parts.append(f"{tenors} key rates")
        return f"RiskReport({self.method}: " + ", ".join(parts) + ")"

    def _repr_html_(self) -> str:
        rows = [[r["measure"], r["value"], r["std_error"]] for r in self.rows()]
        return html_table(f"Risk ({self.method})", ["measure", "value", "std error"], rows,
                          note=f"{self.seconds:.3f} s; dv01 and key rates per basis point (gain when rates fall), "
                               "rho and vega per unit, theta per year")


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


def check_bumps(rate_bump: float, vol_bump: float, spot_bump: float) -> None:
    """Each bump a positive finite number (a spot bump of -1 or less would move the spot to 0 or below)."""
    for name, value in (("rate_bump", rate_bump), ("vol_bump", vol_bump), ("spot_bump", spot_bump)):
        if not (math.isfinite(real(value, name, PricingError, PricingError)) and value > 0.0):
            raise PricingError(f"{name} must be positive, not {value}")


def finite_figure(label: str, value: float, price: float) -> float:
    """`value`, refused unless finite: prices near the double's limit make their bumped differences overflow."""
    if not math.isfinite(value):
        raise PricingError(f"the {label} of this contract is {value} (its price is {price:g}): the "
                           "differences overflow a double; scale the quantities down (per unit of notional)")
    return value


def key_rate_tenors(key_tenors: Sequence[float] | None) -> list[float]:
    """The key-rate tenors sorted; each a positive finite number of years (a NaN would pass a sign check
    and give NaN key rates)."""
    if isinstance(key_tenors, (str, bytes)) or not (key_tenors is None or isinstance(key_tenors, Iterable)):
        raise PricingError(f"key_tenors must be a sequence of years such as [1, 2, 5], not {key_tenors!r}")
    tenors = sorted(real(t, "a key-rate tenor", PricingError, PricingError) for t in key_tenors or [])
    if any(not (math.isfinite(t) and t > 0.0) for t in tenors):
        raise PricingError(f"key-rate tenors must be positive finite years, not {tenors}")
    return tenors


@keeps_buffers  # every repricing asks for the same buffers
def risk(
    contract: ContractLike,
    dataset: Mapping[str, Any],
    method: Method | None = None,
    *,
    simulator: SimulatorFactory | PathSimulator | None = None,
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
    `simulator` (Monte Carlo) is a factory taking a dataset and building
    the simulator from it (each bumped run calls it with the bumped
    dataset), or a simulator that a ``SIMULATOR`` table describes (a `GBM`
    or `HullWhite` of `morvik.models` built on the dataset's curves, on an
    integer seed: it is built again from each bumped dataset, vega moving its
    volatility); without it the dataset's ``SIMULATOR`` table is used. `asset` is the asset for
    delta and gamma (default: the modelled one, or the only one)."""
    started = time.perf_counter()
    check_dataset_values(dataset)  # before the grid is sized from it
    if method is None:
        events0, exprs0 = resolve(contract, expressions)
        method = choose_method(as_batch(events0), dataset, exprs0,
                               simulates=simulator is not None or "SIMULATOR" in dataset)
    model = model_for(method)
    check_bumps(rate_bump, vol_bump, spot_bump)
    if isinstance(theta_days, bool) or not isinstance(theta_days, int) or theta_days < 0:
        raise PricingError(f"theta_days must be a whole number of days, 0 for no theta, not {theta_days!r}")
    factory: SimulatorFactory | None = None
    if method == "mc":
        factory, dataset = _simulator_factory(simulator, dataset)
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
    names = list(dataset["ASSETS"]) if curves is None else list(curves)
    tenors = key_rate_tenors(key_tenors)
    options = RiskOptions(method, events, exprs, names, tenors, rate_bump, vol_bump, spot_bump, theta_days, asset)
    run = _Runner(events, exprs, method, factory)
    base = run(dataset)
    std_error = None
    if base[1] is not None and base[1].size > 1:
        std_error = float(np.std(base[1], ddof=1) / math.sqrt(base[1].size))
    fields: dict[str, Any] = {}
    extra: dict[str, float] = {}
    errors: dict[str, float] = {}
    for measure in list(MEASURES):
        result = measure.compute(base, run, dataset, options)
        for label, (value, error) in flatten(measure, result):
            if value is not None:
                finite_figure(label, value, base[0])
            if error is not None:
                errors[label] = error
            if measure.name not in _FIELDS:
                extra[label] = value
        if measure.name in _FIELDS:
            fields[measure.name] = values(result)
    for name in ("dv01", "key_rates"):
        if fields.get(name) is None:
            fields[name] = {}
    seconds = time.perf_counter() - started
    log.debug("risk: method %s, %d repricings in %.3f s, price %.10g", method, run.runs, seconds, base[0])
    return RiskReport(method, base[0], std_error, errors=errors, seconds=seconds, measures=extra, **fields)


_FIELDS = ("dv01", "key_rates", "rho", "vega", "theta", "delta", "gamma")
"""The measures that have a field of `RiskReport` of their own."""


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


def _simulator_factory(simulator: SimulatorFactory | PathSimulator | None,
                       dataset: Mapping[str, Any]) -> tuple[SimulatorFactory, Mapping[str, Any]]:
    """The factory that builds the simulator of each (bumped) run, and the
    dataset to bump (with the simulator's table when one was passed)."""
    from ..models.base import is_simulator
    from ..models.registry import simulator_from_dataset, simulator_table

    if simulator is None:
        if simulator_from_dataset(dataset) is None:
            raise MarketError("Monte Carlo risk needs simulator= (a factory taking the dataset) or a SIMULATOR table "
                              "(FlatMarket.dataset('mc') has one)")
        return _table_factory, dataset
    if is_simulator(simulator):
        described = simulator_table(simulator)
        if described is None:
            raise ArgumentTypeError(
                f"risk(simulator=) got a {type(simulator).__name__} simulator, which risk cannot build again for "
                "the bumped datasets (it can for a GBM or HullWhite of morvik.models without factor_name or bonds, "
                "on an integer seed, pseudo-random); pass simulator= a factory taking the dataset and building the "
                "simulator from its curves, or put a SIMULATOR table in the dataset")
        base = dataset["BASE"]
        for name, curve in [*described.forwards.items(), (base, described.discount)]:
            if name not in dataset["ASSETS"] or not _same_curve(curve, curve_from_dataset(dataset, name)):
                role = "discount curve" if name == base else f"forward curve of {name}"
                raise PricingError(
                    f"risk(simulator=) got a simulator whose {role} is not the dataset's: risk builds the simulator "
                    "again from each bumped dataset, so it must be built on the dataset's curves (or pass a factory "
                    "taking the dataset)")
        return described.build, {**dataset, "SIMULATOR": described.table}
    if not callable(simulator):
        raise ArgumentTypeError(f"risk(simulator=) takes a factory taking the dataset or a simulator, not "
                                f"{type(simulator).__name__}")
    _check_factory(simulator, dataset)
    return simulator, dataset


def _same_curve(a: Curve, b: Curve) -> bool:
    return a.kind == b.kind and np.array_equal(a.points, b.points)


def _table_factory(data: Mapping[str, Any]) -> PathSimulator:
    from ..models.registry import simulator_from_dataset

    sim = simulator_from_dataset(data)
    assert sim is not None
    return sim
