"""Monte Carlo with its error: `monte_carlo`.

`monte_carlo` runs `mc_price` with a simulator, optionally in independent
batches, and returns the price with its standard error and a confidence
interval, computed from the per-path values ("PV_VEC"). With
``choices="regression"`` the choice rows are decided by regression,
fitted on the simulator's independent calibration paths and frozen for
the pricing paths. A `ControlVariate` prices a companion contract of known
price on the same paths and corrects the estimate by its error.
"""

from __future__ import annotations

import logging
import math
import os
import statistics
import sys
import time
from collections.abc import Collection, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Literal, cast

import _morvik
import numpy as np

from .. import _rules
from .._base.columns import time_ms
from .._base.errors import ArgumentTypeError, PricingError, engine_errors
from .._base.frames import Library, html_table, to_frame
from .._base.methods import Choices
from .._base.reals import real
from .._base.times import MS_PER_YEAR
from ..contract.builder import Contract
from ..market.blocks import Dataset, RegressionSettings, Stat, with_flags
from ..market.curve import warn_late_forward_curves
from ..models.base import CheckedPaths, PathSimulator, is_simulator
from .buffers import keeps_buffers
from .checks import check_dataset, check_events, check_finite_price, check_required_keys, curve_reach_hint, has_choices
from .inputs import ContractLike, as_batch, resolve

__all__ = [
    "Choices",
    "ControlVariate",
    "MonteCarloResult",
    "monte_carlo",
]

log = logging.getLogger(__name__)


def _z(level: float) -> float:
    level = real(level, "the confidence level", PricingError, PricingError)
    if not 0.0 < level < 1.0:
        raise PricingError(f"confidence level must lie strictly between 0 and 1, not {level}")
    return statistics.NormalDist().inv_cdf(0.5 + level / 2.0)



def _check_kept_paths(simulator: PathSimulator, batches: int) -> None:
    """Every path's value is kept (the result's `values`): batches × paths
    doubles must fit the machine's memory, or the run would end, after
    hours, in a MemoryError (``batches=10**30`` would never end)."""
    paths = getattr(simulator, "paths", None)
    if not isinstance(paths, int) or paths < 1:
        return
    try:
        memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):  # no such figure on this system
        return
    needed = 8 * paths * int(batches)
    if needed > memory:
        raise PricingError(
            f"{batches} batches of {paths} paths keep {paths * int(batches):,} path values ({needed / 2**30:,.1f} GiB), "
            f"more than this machine's {memory / 2**30:,.1f} GiB of memory: use fewer batches or paths"
        )


DEFAULT_FIT_PATHS = 25_000
"""Candidate paths a row's fit takes at most when `fit_paths` is not given
(the engine's own default is every candidate; measured on the Longstaff &
Schwartz puts of bench/bench_lsm.py, see the README)."""

DEFAULT_DEGREE = 3
"""Degree of the regression basis when none is given (measured on the
Bermudan puts of bench/bench_lsm.py: 3 is within the noise of 4 and 5 and
clearly above 1 and 2)."""


@dataclass(frozen=True)
class MonteCarloResult:
    """A Monte Carlo price with its sampling error.

    With regression choices, `price` is the value of the fitted exercise
    rule on the pricing paths (biased low), `pathwise_price` the value with
    each choice taken by the path's own future on the same paths (biased
    high), `exercise_probability` the share of pricing paths exercised at
    each choice row ({row: share}), and `coefficients` the fit, which can be
    handed back through ``monte_carlo(..., coefficients=...)``.

    With a control variate, `control_beta` is its coefficient and
    `uncontrolled_std_error` the standard error of the same paths without
    it (their ratio is the variance reduction)."""

    price: float
    std_error: float
    paths: int
    level: float
    pv: np.ndarray = field(repr=False)
    pathwise_price: float | None = None
    exercise_probability: dict[int, float] | None = field(default=None, repr=False)
    coefficients: np.ndarray | None = field(default=None, repr=False)
    control_beta: float | None = None
    uncontrolled_std_error: float | None = None
    seconds: float = field(default=0.0, compare=False)
    choices: str | None = None
    """How the choice rows were decided: "regression" or "foresight" (each
    path's own future), None for a contract without choice rows."""
    error_from: Literal["paths", "batches"] = "paths"
    """What `std_error` is measured on: the spread of the per-path values
    ("paths", for independent pseudo-random paths), or of the batch means
    ("batches", for Sobol paths: they are not independent, so only the
    independently scrambled batches give an honest error; it needs
    ``batches >= 2``, and 8 or more to be a steady figure)."""

    @property
    def confidence_interval(self) -> tuple[float, float]:
        """The `level` confidence interval of the price: price ± z·std_error."""
        half = _z(self.level) * self.std_error
        return (self.price - half, self.price + half)

    def __str__(self) -> str:
        lo, hi = self.confidence_interval
        return f"{self.price:.6f} ± {self.std_error:.6f} (paths {self.paths}, {self.level:.0%} CI [{lo:.6f}, {hi:.6f}])"

    def __repr__(self) -> str:
        lo, hi = self.confidence_interval
        text = (f"MonteCarloResult(price={self.price:.8g}, std_error={self.std_error:.3g}, "
                f"{self.level:.0%} CI=[{lo:.8g}, {hi:.8g}], paths={self.paths}")
        if self.choices is not None:
            text += f", choices={self.choices}"
        if self.error_from != "paths":
            text += f", error from {self.error_from}"
        if self.pathwise_price is not None:
            text += f", pathwise price={self.pathwise_price:.8g}"
        if self.control_beta is not None:
            text += f", control beta={self.control_beta:.4g}, std_error without control={self.uncontrolled_std_error:.3g}"
        return text + ")"

    def rows(self) -> list[dict[str, Any]]:
        """The result as one row of a table (price, error, interval, paths, and the regression and control
        figures when present)."""
        lo, hi = self.confidence_interval
        row: dict[str, Any] = {"price": self.price, "std_error": self.std_error, "ci_low": lo, "ci_high": hi,
                               "level": self.level, "paths": self.paths, "seconds": self.seconds}
        if self.choices is not None:
            row["choices"] = self.choices
        if self.error_from != "paths":
            row["error_from"] = self.error_from
        if self.pathwise_price is not None:
            row["pathwise_price"] = self.pathwise_price
        if self.control_beta is not None:
            row.update(control_beta=self.control_beta, uncontrolled_std_error=self.uncontrolled_std_error)
        return [row]

    def to_frame(self, library: Library = "pandas") -> Any:
        """A one-row pandas (default) or polars DataFrame."""
        return to_frame(self.rows(), library)

    def _repr_html_(self) -> str:
        (row,) = self.rows()
        return html_table("Monte Carlo price", list(row), [list(row.values())])


def _progress(total: int, enabled: bool | None, unit: str = "batch") -> Any:
    """A tqdm bar on a terminal (or when asked), else None."""
    if enabled is False or total <= 1:
        return None
    if enabled is None and not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit=unit, leave=False)


@dataclass(frozen=True)
class ControlVariate:
    """A companion contract of known price, priced on the same paths as the
    target: the estimate becomes X − β (Y − `price`), with β = Cov(X, Y) /
    Var(Y) estimated on `pilot_batches` separate batches (so that β does not
    bias the estimate). Both contracts see the paths at the union of their
    event times, so their values come from one and the same simulation."""

    contract: ContractLike
    price: float
    expressions: Mapping[str, Any] | None = None
    pilot_batches: int = 1

    def __post_init__(self) -> None:
        if not math.isfinite(self.price):
            raise PricingError(f"the control's known price must be finite, not {self.price}")
        if self.pilot_batches < 1:
            raise PricingError("pilot_batches must be at least 1")


_SAME_TIME = 1e-12  # years (about 30 microseconds): times this close are one time


class _OnTimes:
    """A simulator seen through a fixed grid of times: each advance first
    steps through the grid times before it, so that contracts asking at
    different times still draw the same numbers on every path (their
    discount factors multiply over the sub-steps)."""

    def __init__(self, inner: PathSimulator, times: np.ndarray) -> None:
        self.inner = inner
        self.times = times
        self.paths, self.antithetic = inner.paths, inner.antithetic
        self._next = 0
        self._now = 0.0

    @property
    def stats(self) -> dict[str, Any]:
        return self.inner.stats

    def set_stat(self, key: str, value: Any) -> None:
        self.inner.set_stat(key, value)

    def get_value(self, name: str) -> Any:
        return self.inner.get_value(name)

    def advance(self, year_fraction: float) -> Any:
        t = float(year_fraction)
        discount: Any = None
        while self._next < len(self.times) and self.times[self._next] <= t + _SAME_TIME:
            u = float(self.times[self._next])
            self._next += 1
            if u < t - _SAME_TIME and u > self._now:  # a grid time before t: step through it
                discount = _times(discount, self.inner.advance(u))
                self._now = u
        if t > self._now:
            discount = _times(discount, self.inner.advance(t))
            self._now = t
        return discount


def _times(a: Any, b: Any) -> Any:
    if a is None:
        return b
    if b is None:
        return a
    return a * b


def _event_years(events: Any, pricing_ms: int) -> np.ndarray:
    if not -(2**63) <= pricing_ms < 2**63:
        raise PricingError(f"PRICING_TS {pricing_ms} does not fit a signed 64-bit count of milliseconds; give the "
                           "pricing time as milliseconds since 1970 (or a date through morvik.market.dataset)")
    ms = time_ms(as_batch(events).column("time"))
    return (ms - pricing_ms).astype(np.float64) / MS_PER_YEAR


_PILOT_STREAM = 1 << 40  # pilot batches of a control draw from streams no pricing batch uses


def _regression_block(
    dataset: Mapping[str, Any], degree: int | None, regressors: Sequence[str] | None, fit: str | None,
    fit_paths: int | None
) -> dict[str, Any]:
    """The MC block's REGRESSION settings: the dataset's own, overridden by
    the arguments given."""
    mc = dataset.get("MC")
    given = mc.get("REGRESSION") if isinstance(mc, Mapping) else None
    block: dict[str, Any] = dict(given) if isinstance(given, Mapping) else {}
    block.pop("COEFFICIENTS", None)
    if degree is not None:
        block["DEGREE"] = degree
    block.setdefault("DEGREE", DEFAULT_DEGREE)
    if regressors is not None:
        if isinstance(regressors, str):
            raise PricingError("regressors must be a sequence of names, not a single str")
        block["REGRESSORS"] = list(regressors)
    if fit is not None:
        block["FIT"] = fit
    if fit_paths is not None:
        block["FIT_PATHS"] = fit_paths
    block.setdefault("FIT_PATHS", DEFAULT_FIT_PATHS)
    return block


@keeps_buffers  # the fit, then each batch: the same sizes every time
def monte_carlo(
    contract: ContractLike,
    dataset: Dataset,
    simulator: PathSimulator,
    *,
    choices: Choices | None = None,
    degree: int | None = None,
    regressors: Sequence[str] | None = None,
    fit: Literal["in_the_money", "all"] | None = None,
    fit_paths: int | None = None,
    coefficients: Any = None,
    expressions: Mapping[str, Any] | None = None,
    level: float = 0.95,
    batches: int = 1,
    progress: bool | None = None,
    deterministic: Collection[str] = (),
    control: ControlVariate | None = None,
) -> MonteCarloResult:
    """Price with `mc_price` over `batches` × ``simulator.paths`` paths.

    The dataset's ``MC`` block gets ``PATHS`` from the simulator and the
    PV_VEC bit (on a copy: the caller's dictionary is not changed). Each
    batch rewinds the simulator onto its own random stream. With antithetic
    paths the standard error is that of the pair averages. A simulator with
    ``prepare`` is first handed the times the runs stop at; with
    ``sampler="sobol"`` each batch is an independent scramble and the
    standard error comes from the batch means (``error_from="batches"``),
    so it needs ``batches >= 2``.

    `choices`: a contract's choice rows are decided by regression unless
    ``choices="foresight"`` (or ``"pathwise"``) asks for each path's own
    future, which is biased high for early exercise; the result's
    `choices` says which decided them (None for a contract without choice
    rows). With regression each choice row exercises where a regression
    of (exercise − continuation) on the row's amount and the named
    `regressors` (assets, phrases or snaps; e.g. a simulator's factor or
    bond prices; by default the contract's own, see `Contract.regress_on`,
    then the dataset's) says so, with a polynomial basis of total `degree`
    (default 3) fitted on the paths in the money (`fit`, see the README);
    a row with more than `fit_paths` such paths (default 25,000) fits on
    every s-th path, s = ceil(candidates / fit_paths).
    The fit runs first on ``simulator.reset(0, calibration=True)`` paths,
    independent of the pricing paths, unless `coefficients` from an earlier
    result are handed in; the pricing batches then use it frozen.

    Every asset of the contract must be simulated: an asset the simulator
    leaves to the curves (``get_value`` answers None) is an error unless it
    is named in `deterministic`; answers that are not 1-D float64 arrays of
    one value per path are errors too (`CheckedPaths`).

    `control` (a `ControlVariate`): each pricing batch also prices the
    companion contract on the same paths, and each path's value is
    corrected by the companion's error; the result then holds the
    coefficient and the standard error the same paths give without it.
    Works with either kind of choices (the companion is priced pathwise)."""
    started = time.perf_counter()
    if not is_simulator(simulator):
        raise ArgumentTypeError(_not_a_simulator(simulator))
    _z(level)
    if isinstance(batches, bool) or not isinstance(batches, (int, np.integer)) or batches < 1:
        raise PricingError(f"batches must be a whole number of at least 1, not {batches!r}")
    _check_kept_paths(simulator, batches)
    check_choices(choices)
    asked = degree is not None or regressors is not None or fit is not None or fit_paths is not None \
        or coefficients is not None
    if choices in ("pathwise", "foresight") and asked:
        raise PricingError("degree, regressors, fit, fit_paths and coefficients need choices='regression'")
    check_dataset(dataset)
    check_required_keys(dataset, "mc")
    events, exprs = resolve(contract, expressions)
    events = as_batch(events)
    choosing = has_choices(events)
    regression = choices == "regression" or (choices is None and (choosing or asked))
    decided = ("regression" if regression else "foresight") if choosing else None
    check_events(events, dataset, "mc", exprs)
    warn_late_forward_curves(dataset)
    data = with_flags(dataset, "MC", Stat.PV_VEC)
    mc = data["MC"]
    mc["PATHS"] = simulator.paths
    mc.setdefault("SEED", 0)
    # The base asset is the numeraire (worth 1); its discounting comes from advance.
    known_assets = {*deterministic, dataset["BASE"]}
    checked = CheckedPaths(simulator, simulator.paths, known_assets)
    control_run = _ControlRun(control, dataset, data, events, simulator, known_assets) if control is not None else None
    prepare = getattr(simulator, "prepare", None)
    if callable(prepare):  # the times every run stops at, the fit's too (a Sobol sampler lays its paths out on them)
        prepare(control_run.grid if control_run is not None else _event_years(events, int(data["PRICING_TS"])))
    by_batches = getattr(simulator, "sampler", "pseudo") == "sobol"
    if by_batches and batches < 2:
        raise PricingError("a Sobol price's error comes from independently scrambled batches: pass batches=8 "
                           "or more (each of simulator.paths paths), or use sampler='pseudo'")
    if regression:
        if regressors is None and isinstance(contract, Contract) and contract.regressors:
            regressors = contract.regressors
        block = _regression_block(dataset, degree, regressors, fit, fit_paths)
        if coefficients is None:
            simulator.reset(0, calibration=True)
            mc["REGRESSION"] = cast(RegressionSettings, block)
            with engine_errors(curve_reach_hint(data)):
                _morvik.mc_price(events, checked.state, dict(data), exprs)
            coefficients = simulator.stats["REGRESSION_COEFFICIENTS"]
        block["COEFFICIENTS"] = np.ascontiguousarray(coefficients, dtype=np.float64)
        mc["REGRESSION"] = cast(RegressionSettings, block)

    def target(stream: int) -> np.ndarray:
        simulator.reset(stream)
        view = checked if control_run is None else CheckedPaths(control_run.view(), simulator.paths, known_assets)
        with engine_errors(curve_reach_hint(data)):
            _morvik.mc_price(events, view.state, dict(data), exprs)
        refusal = view.refusal()
        if refusal is not None:
            raise PricingError(refusal)
        return _pair_means(simulator, "PV_VEC")

    beta = control_run.fit(target) if control_run is not None else None
    samples: list[np.ndarray] = []
    raw: list[np.ndarray] = []
    pathwise: list[np.ndarray] = []
    exercised: dict[int, float] = {}
    bar = _progress(batches, progress)
    try:
        for b in range(batches):
            values_b = target(b)
            if regression:
                pathwise.append(_pair_means(simulator, "PATHWISE_PV_VEC"))
                for row, share in simulator.stats["EXERCISE_PROBABILITY"].items():
                    exercised[int(row)] = exercised.get(int(row), 0.0) + float(share) / batches
            if control_run is not None and beta is not None:
                raw.append(values_b)
                values_b = values_b - beta * (control_run.values(b) - control_run.known)
            samples.append(values_b)
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    # One batch is its own array (a path-long copy fewer: its page faults cost more than the price's mean).
    values = samples[0] if len(samples) == 1 else np.concatenate(samples)
    n = values.size
    mean = check_finite_price(float(np.mean(values)), events)
    std_error = _std_error(samples, by_batches, values)
    if n > 1:
        check_finite_price(std_error, events, "standard error")
    extra: dict[str, Any] = {}
    if regression:
        extra.update(pathwise_price=float(np.mean(np.concatenate(pathwise))), exercise_probability=exercised,
                     coefficients=np.array(block["COEFFICIENTS"]))
    if beta is not None:
        extra.update(control_beta=beta, uncontrolled_std_error=_std_error(raw, by_batches))
    result = MonteCarloResult(mean, std_error, simulator.paths * batches, level, values,
                              seconds=time.perf_counter() - started, choices=decided,
                              error_from="batches" if by_batches else "paths", **extra)
    log.debug("monte_carlo: %d paths in %d batches, %.3f s: %r", result.paths, batches, result.seconds, result)
    return result


class _ControlRun:
    """The companion of a control variate: its dataset (no regression
    block: it is priced pathwise), the union of both contracts' times, and
    its per-path values on a stream."""

    def __init__(self, control: ControlVariate, dataset: Mapping[str, Any], data: Mapping[str, Any],
                 events: Any, simulator: PathSimulator, known_assets: set[str]) -> None:
        own, self.exprs = resolve(control.contract, control.expressions)
        self.events = as_batch(own)  # a table or frame, as the target's
        self.known = control.price
        self.pilots = control.pilot_batches
        self.simulator = simulator
        self.known_assets = known_assets
        companion = with_flags(dataset, "MC", Stat.PV_VEC)
        companion["MC"]["PATHS"] = simulator.paths
        companion["MC"].setdefault("SEED", 0)
        companion["MC"].pop("REGRESSION", None)
        self.data = companion
        pricing = int(data["PRICING_TS"])
        self.grid = np.unique(np.concatenate([_event_years(events, pricing), _event_years(self.events, pricing)]))

    def view(self) -> _OnTimes:
        return _OnTimes(self.simulator, self.grid)

    def values(self, stream: int) -> np.ndarray:
        self.simulator.reset(stream)
        checked = CheckedPaths(self.view(), self.simulator.paths, self.known_assets)
        with engine_errors(curve_reach_hint(self.data)):
            _morvik.mc_price(self.events, checked.state, dict(self.data), self.exprs)
        refusal = checked.refusal()
        if refusal is not None:
            raise PricingError("the control contract: " + refusal)
        return _pair_means(self.simulator, "PV_VEC")

    def fit(self, target: Any) -> float:
        """β from the pilot streams: Cov(X, Y) / Var(Y)."""
        x = np.concatenate([target(_PILOT_STREAM + k) for k in range(self.pilots)])
        y = np.concatenate([self.values(_PILOT_STREAM + k) for k in range(self.pilots)])
        var_y = float(np.var(y, ddof=1)) if y.size > 1 else 0.0
        # a control that does not vary beyond rounding has nothing to correct
        if not var_y > (1e-12 * float(np.max(np.abs(y), initial=0.0))) ** 2:
            return 0.0
        return float(np.cov(x, y, ddof=1)[0, 1] / var_y)


def check_choices(choices: object) -> None:
    """Refuse a `choices` that names no way of deciding choice rows."""
    if choices not in (None, "pathwise", "foresight", "regression"):
        raise PricingError(f"choices must be 'regression' or 'foresight', not {choices!r}")


def _std_error(samples: list[np.ndarray], by_batches: bool, joined: np.ndarray | None = None) -> float:
    """The standard error of the mean of all `samples`: from the per-path
    spread, or (`by_batches`) from the spread of the equal-sized batches'
    means, for paths that are independent only batch to batch. `joined`:
    the samples already concatenated (a path-long copy fewer). The per-path
    spread is the core's, read in place."""
    if by_batches:
        means = np.array([float(np.mean(b)) for b in samples])
        return float(np.std(means, ddof=1) / math.sqrt(means.size)) if means.size > 1 else math.inf
    values = (samples[0] if len(samples) == 1 else np.concatenate(samples)) if joined is None else joined
    return _rules.standard_error_of_mean(values)


def _pair_means(simulator: PathSimulator, key: str) -> np.ndarray:
    """The per-path values of statistic `key`; with antithetic paths, the
    means of each pair."""
    pv = np.asarray(simulator.stats[key], dtype=np.float64)
    if simulator.antithetic:
        half = pv.size // 2
        pv = 0.5 * (pv[:half] + pv[half:])
    return pv


def _not_a_simulator(simulator: object) -> str:
    if callable(simulator):
        return ("monte_carlo takes a simulator itself, not a function or class that makes one: call it "
                "(market.simulator(), not market.simulator)")
    return (f"monte_carlo needs a simulator (an object with paths, reset, advance and get_value, such as "
            f"FlatMarket.simulator() or morvik.models.GBM(...)), not {type(simulator).__name__}")
