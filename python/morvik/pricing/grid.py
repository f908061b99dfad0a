"""Finite-difference grids sized from the problem.

The engines take the grid as given: 2·N_X + 1 nodes over ±MAX_X around the
centre, rolled back in steps of TIMESTEP years. A fixed half-width is wrong
for long or volatile trades (a 30-year forward at 20% volatility lost a
third of its value on a half-width of 1.5), so the package fills in each
setting the dataset leaves out, from the model and the contract:

- MAX_X covers `STANDARD_DEVIATIONS` standard deviations of the grid
  coordinate at every event time, around where the coordinate is expected
  to be (the log-asset drifts with its forward and loses σ²t/2 under
  Black-Scholes; under Hull-White the factor's mean under the forward
  measure moves by M(t), which reaches σ²t²/2 as κ → 0).
- N_X defaults to `DEFAULT_N_X`; with both MAX_X and N_X free the spacing
  is shrunk so that the strike (of the last date at which the contract
  pays the modelled asset against cash) falls on a node.
- TIMESTEP divides the horizon into at least `DEFAULT_STEPS` steps, and
  into enough that σ²Δt/h² (the scheme's ratio of the step to the squared
  spacing, σ² the coordinate's variance a year) is at most `STEP_RATIO`;
  shortened so that the event dates fall on the step ladder when their
  spacing allows.

Nodes and steps are balanced for the error they give per unit of work
(nodes × steps). Against prices on 6401 nodes × 6000 steps, over puts at
spots 90, 100 and 110, volatilities 10% and 40%, 0.25 and 2 years, European
and American (exercise at every step), the largest error and the work:

    N_X × steps    work     largest error   σ²Δt/h²
    200 × 1000     401k     3.2e-3           1
    300 × 600      361k     1.1e-3           4
    400 × 400      320k     5.8e-4          11
    500 × 300      300k     4.0e-4          23
    600 × 250      300k     4.7e-4          40
    800 × 200      320k     8.4e-4          89
    800 × 125      200k     8.5e-3         142
    400 × 1000     801k     5.9e-4           4

The error is the spacing's (h²: more steps than σ²Δt/h² ≈ 10 buy nothing,
400 × 1000 is no better than 400 × 400) until the ratio passes about 40,
where Crank-Nicolson's undamped oscillation at the strike takes over (at
142 an at-the-money put is 20 times further off). Hence 500 nodes a side
and steps for a ratio of at most 20: about 350 steps over ±6 standard
deviations, and more for long or volatile trades whose spacing the
`SPACING_BOUND` shrinks.

Settings the dataset gives are used as they are. Whatever their origin,
if more than `EDGE_MASS_TOLERANCE` of the probability lies beyond the edge
of the grid at some event time, a `GridWarning` says how much and what to
do.

A grid is refused before the run when it cannot give the price: node
values that overflow a double (MAX_X beyond the model's `max_width`), or,
for a contract whose value bends with the grid coordinate (a choice or a
phrase), fewer than `MIN_N_X` nodes a side, fewer than `MIN_STEPS` steps
over the horizon, or a spacing of more than `MAX_SPACING_SDS` standard
deviations of the coordinate. A grid that runs but is surely too coarse
warns (`GridWarning`) with its estimated relative error, measured on
at-the-money calls (European, 0.25-2 years, 10%-40% volatility) on
Crank-Nicolson: about `SPACING_ERROR`·(h/sd)² from the spacing h against
the coordinate's standard deviation sd at the horizon (0.5 sd: 2.3%,
0.25 sd: 0.54%) and `STEP_ERROR`/steps² from the steps (10 steps: 1.8%,
20: 0.78%, 50: 0.11%).
"""

from __future__ import annotations

import math
import re
import warnings
from dataclasses import dataclass
from typing import Any, cast

import numpy as np
import pyarrow as pa

from .. import _rules
from .._base.columns import batch_memo, time_ms
from .._base.errors import GridWarning, MarketError
from .._base.methods import GridMethod
from .._base.times import MS_PER_YEAR
from ..market.blocks import Dataset, FdSettings, check_dataset_values
from ..models.registry import grid_model_for
from .checks import check_required_keys, check_schema


__all__ = [
    "DEFAULT_N_X",
    "DEFAULT_STEPS",
    "STEP_RATIO",
    "EDGE_MASS_TOLERANCE",
    "GRID_ERROR_TOLERANCE",
    "MAX_NODE_STEPS",
    "MAX_SIZED_N_X",
    "MAX_SIZED_WORK",
    "MIN_N_X",
    "MIN_STEPS",
    "STANDARD_DEVIATIONS",
    "GridPlan",
    "GridWarning",
    "check_grid",
    "plan_grid",
    "sized_dataset",
]

STANDARD_DEVIATIONS = 6.0
"""Half-width of a sized grid, in standard deviations of the grid coordinate."""

EDGE_MASS_TOLERANCE = 1e-6
"""Probability beyond the grid's edges above which pricing warns."""

DEFAULT_N_X = 500
"""Nodes on each side of the centre when the dataset gives no N_X."""

MAX_NODE_STEPS = 10_000_000_000
"""The work limit the package passes to the grids when the dataset's FD
block sets no ``MAX_NODE_STEPS``: 1e10 node-steps are about 1-2 minutes of
one core (7-12 ns each, measured), where the engine's own default of 1e11
admits 11-25 minutes. The default sized grid (`DEFAULT_N_X`, about 350
steps) is 3.5e5 node-steps a track."""

DEFAULT_STEPS = 300
"""Fewest time steps over the contract's horizon when the dataset gives no TIMESTEP."""

STEP_RATIO = 20.0
"""The largest σ²Δt/h² of a sized step (see the table above)."""

MAX_SIZED_STEPS = 20_000
"""The most steps the package sizes on its own over a horizon."""

MAX_SIZED_WORK = 200_000_000
"""The most node-steps (about 2 s) of a grid the package sizes on its own:
a 30-year trade at 60% takes 3.4e7, a one-year one at 300% 2e7; a
volatility of 10 (1000%, most likely meant as 10%) would take 1.5e9."""

HW_STEP_BOUND = 1e-3
"""The engine's own Hull-White step (``SHIFT`` "START", taken when the
dataset names none) is first order in time: its error in a bond grows about
as 0.26·σ²·B(T)²·Δt, so a sized grid with that step keeps σ²·B(T)²·Δt at
most this (at most `MAX_SIZED_STEPS` steps). The package's `HwBlock`
asks for the second-order step ("AVERAGE"), which needs no such bound."""

SPACING_BOUND = 0.03
"""A sized grid's node spacing h keeps the coordinate's effect on prices
resolved: σ·√T·h at most this under Black-Scholes (the log grid's error in
e^y grows with the total variance σ²T), B(T)·h at most this under
Hull-White (a bond is worth A·e^(−B x), B(T) = (1 − e^(−κT))/κ). Without
it a 30-year trade at 60% volatility was 1% off on 200 nodes a side."""

MIN_N_X = 4
"""Fewest nodes a side (2·N_X + 1 in all) a contract with choices or
phrases is priced on: with 3 nodes a call worth 10.45 priced 5.85."""

MIN_STEPS = 2
"""Fewest steps over the horizon for such a contract: one Crank-Nicolson
step over a year priced that call 12.46."""

MAX_SPACING_SDS = 2.0
"""The widest node spacing, in standard deviations of the coordinate at
the horizon, that is still a grid for the contract: at 2 the call is 30%
off, and wider the price says nothing about the model."""

SPACING_ERROR = 0.1
STEP_ERROR = 3.0
GRID_ERROR_TOLERANCE = 1e-2
"""Estimated relative error above which a grid warns as too coarse."""

MAX_SIZED_N_X = 50_000
"""The most nodes a side the package sizes on its own: more means a spread
no market has (a volatility given in percent), and minutes of work."""

_MIN_HALF_WIDTH = 1e-3
_ALIGN_MS = 2  # the engine skips steps shorter than 1e-10 years (3 ms): closer dates are on the ladder



@dataclass(frozen=True)
class GridPlan:
    """The grid a contract is priced on, and what the package could align."""

    n_x: int
    max_x: float
    timestep: float
    horizon: float
    needed_max_x: float
    edge_mass: float
    strike: float | None
    strike_on_node: bool
    dates_on_ladder: bool
    spread: float = 0.0
    """The coordinate's largest standard deviation over the event times."""

    @property
    def dx(self) -> float:
        """The node spacing in the grid coordinate: MAX_X / N_X."""
        return self.max_x / self.n_x

    def settings(self, flags: int = 0) -> FdSettings:
        """The plan as the dataset's FD block."""
        return {"N_X": self.n_x, "MAX_X": self.max_x, "TIMESTEP": self.timestep, "FLAGS": flags}


def _column(batch: pa.RecordBatch, name: str) -> list[Any]:
    col = batch.column(name)
    if pa.types.is_dictionary(col.type):
        col = col.dictionary_decode()
    values: list[Any] = col.to_pylist()  # (times: `_times`, which reads their unit)
    return values


def _event_times(events: pa.RecordBatch) -> list[int]:
    """The rows' distinct times, earliest first."""
    return batch_memo(events, "times", lambda: sorted({int(t) for t in _times(events) if t is not None}))


def _times(events: pa.RecordBatch) -> list[int | None]:
    """The rows' times in milliseconds, whatever the timestamp's unit; None
    where a time is missing (the engine's to refuse)."""
    col = events.column("time")
    ms: list[int | None] = time_ms(col, null=0).tolist()
    if col.null_count:
        return [None if missing else t for t, missing in zip(ms, col.is_null().to_pylist())]
    return ms


def _largest_edge_mass(moments: list[tuple[float, float]], max_x: float) -> float:
    """The largest probability, over the event times, of lying beyond the
    grid's edges: P(Z > (max_x − mean)/sd) + P(Z > (max_x + mean)/sd).
    On arrays, without a call per time: a contract may have thousands."""
    if not moments:
        return 0.0
    means, sds = np.array(moments, dtype=np.float64).T
    random = sds != 0.0
    safe = np.where(random, sds, 1.0)
    tails = _rules.normal_cdf(-(max_x - means) / safe) + _rules.normal_cdf(-(max_x + means) / safe)
    # A coordinate that is not random at a time is beyond the edge or not
    # (a zero volatility puts it on the sized grid's edge node, which is on the grid).
    masses = np.where(random, tails, np.where(np.abs(means) <= max_x * (1.0 + 1e-12), 0.0, 1.0))
    return float(np.max(masses))


def _strike(events: pa.RecordBatch, data: Dataset) -> tuple[int, float] | None:
    """The last (time, strike) at which one track pays the modelled asset
    against the base asset: strike = −cash / asset quantity."""
    asset, base = data["BS"]["ASSET"], data["BASE"]
    return batch_memo(events, ("strike", asset, base), lambda: _find_strike(events, asset, base))


def _find_strike(events: pa.RecordBatch, asset: Any, base: Any) -> tuple[int, float] | None:
    times, tracks, ops = _times(events), _column(events, "track"), _column(events, "op")
    quantities, units = _column(events, "quantity"), _column(events, "unit")
    legs: dict[tuple[int, str], list[float]] = {}
    for t, track, op, q, unit in zip(times, tracks, ops, quantities, units):
        if op != "+" or unit not in (asset, base) or t is None or q is None:
            continue
        leg = legs.setdefault((int(t), str(track)), [0.0, 0.0])
        leg[0 if unit == asset else 1] += float(q)
    found: tuple[int, float] | None = None
    for (t, _), (a, c) in legs.items():
        if a != 0.0 and c != 0.0 and -c / a > 0.0 and (found is None or t >= found[0]):
            found = (t, -c / a)
    return found


def _gaps(times_ms: list[int]) -> list[int]:
    last = max(times_ms)
    return sorted({last - t for t in times_ms if last - t > _ALIGN_MS})


def _on_ladder(gaps: list[int], step_ms: float) -> bool:
    if not (math.isfinite(step_ms) and step_ms > 0.0):  # the engine names a TIMESTEP it cannot step by
        return False
    return all(math.isfinite(g / step_ms) and abs(g - round(g / step_ms) * step_ms) <= _ALIGN_MS for g in gaps)


def _ladder_step(times_ms: list[int], target_ms: float) -> tuple[float, bool]:
    """A step near `target_ms` (not longer) that puts the event times on the
    engine's ladder (which runs down from the last event), if their spacing
    allows; else `target_ms`."""
    gaps = _gaps(times_ms)
    if not gaps:
        return target_ms, True
    # The common spacing from the widest gap, so that dates rounded to the
    # millisecond do not add up their rounding.
    spacing = gaps[-1] / round(gaps[-1] / gaps[0])
    step = spacing / math.ceil(spacing / target_ms)
    if _on_ladder(gaps, step):
        return step, True
    return target_ms, False


def _count_text(n: float) -> str:
    # a spread near the smallest double makes the count overflow
    return str(math.ceil(n)) if math.isfinite(n) else "more than any grid holds (is the volatility near 0?)"


def plan_grid(events: pa.RecordBatch, data: Dataset, method: GridMethod) -> GridPlan:
    """The grid `events` will be priced on with `data`: the dataset's own
    settings where it has them, the sized ones where it does not."""
    # sizing reads the columns and the settings before the engines would name what is wrong with them
    check_schema(events)
    check_dataset_values(data)
    fd = cast(dict[str, Any], data.get("FD") or {})
    pricing = int(data["PRICING_TS"])
    future = [t for t in _event_times(events) if t > pricing]
    horizon_ms = (max(future) - pricing) if future else 0
    horizon = horizon_ms / MS_PER_YEAR

    model = grid_model_for(method)
    needed = _MIN_HALF_WIDTH
    years = [(t - pricing) / MS_PER_YEAR for t in future]
    centre, moments = model.grid_moments(data, years)
    for mean, sd in moments:
        needed = max(needed, abs(mean) + STANDARD_DEVIATIONS * sd)
    if not math.isfinite(needed):  # a volatility of 1e300 spreads the grid coordinate past any double
        raise MarketError(f"the {method} model's spread at the contract's dates is not finite ({needed}): "
                          "is its volatility a decimal (0.2 for 20%)?")

    spread = max((sd for _, sd in moments), default=0.0)
    given_n = fd.get("N_X")
    given_max = fd.get("MAX_X")
    max_x = float(given_max) if given_max is not None else needed
    _check_width(method, data, max_x, model.max_width(data, centre, horizon), given_max is not None, spread)
    if given_n is not None:
        n_x = int(given_n)
    else:
        nodes = max_x * model.sensitivity(data, horizon) / SPACING_BOUND
        if not math.isfinite(nodes):  # a MAX_X of 1e308 would ask for infinitely many nodes
            raise MarketError(f"FD.MAX_X = {max_x:g} is wider than any grid can cover at its spacing; "
                              f"{STANDARD_DEVIATIONS} standard deviations need {needed:g}")
        n_x = max(DEFAULT_N_X, math.ceil(nodes))
        if n_x > MAX_SIZED_N_X:
            raise MarketError(
                f"the {method} grid sized for this contract would need {n_x} nodes a side (at most "
                f"{MAX_SIZED_N_X}): the coordinate's standard deviation reaches {spread:.4g} "
                f"({_vol_text(method, data)}){_percent_hint(method, data)}; or set FD N_X yourself"
            )

    strike_found = _strike(events, data) if model.spot_on_grid and future else None
    strike: float | None = None
    on_node = True
    if strike_found is not None:
        strike = strike_found[1]
        x_k = abs(math.log(strike) - centre)
        h = max_x / n_x if n_x > 0 else 0.0  # an N_X below 1: the engine refuses it by name
        if given_max is None and x_k > 1e-12 * max(1.0, max_x):
            if given_n is None:
                h = x_k / math.ceil(x_k / h)  # finer, then enough nodes to keep the width
                n_x = math.ceil(needed / h - 1e-9)
            elif x_k >= h > 0.0:
                h = x_k / math.floor(x_k / h)  # coarser by less than one node: the width only grows
            max_x = n_x * h
        # a MAX_X of 0 (the engine refuses it by name) or a spacing near 0 has no node to be on
        ratio = x_k / h if h > 0.0 else math.inf
        on_node = math.isfinite(ratio) and abs(ratio - round(ratio)) < 1e-6

    given_step = fd.get("TIMESTEP")
    if given_step is not None:
        timestep = float(given_step)
        aligned = _on_ladder(_gaps(future + [pricing]), timestep * MS_PER_YEAR) if future else True
    elif future:
        steps = float(DEFAULT_STEPS)
        h = max_x / n_x if n_x > 0 else 0.0
        variance = model.variance_rate(data)
        if variance > 0.0 and h > 0.0:
            # h² underflows, or the ratio overflows, on absurd spreads: then as many steps as sizing gives
            wanted = variance * horizon / (STEP_RATIO * h * h) if h * h > 0.0 else math.inf
            steps = min(max(steps, math.ceil(wanted) if math.isfinite(wanted) else math.inf), MAX_SIZED_STEPS)
        work = (2 * n_x + 1) * steps
        if given_n is None and work > MAX_SIZED_WORK:
            raise MarketError(
                f"the {method} grid sized for this contract would take {2 * n_x + 1} nodes × {steps:.0f} steps "
                f"({work:.3g} node-steps, at most {MAX_SIZED_WORK:.3g}): the coordinate's standard deviation "
                f"reaches {spread:.4g} "
                f"({_vol_text(method, data)}){_percent_hint(method, data)}; or set FD N_X and TIMESTEP yourself"
            )
        target = horizon_ms / steps
        rate = model.step_rate(data, horizon)
        if rate > 0.0:
            target = max(min(target, HW_STEP_BOUND / rate * MS_PER_YEAR), horizon_ms / MAX_SIZED_STEPS)
        step_ms, aligned = _ladder_step(future + [pricing], max(target, 1.0))
        timestep = max(step_ms, 1.0) / MS_PER_YEAR
    else:
        timestep, aligned = 1.0 / 365.0, True

    mass = _largest_edge_mass(moments, max_x)
    return GridPlan(n_x, max_x, timestep, horizon, needed, mass, strike, on_node, aligned, spread)


def _vol(method: str, data: Dataset) -> tuple[str, Any]:
    block, key = grid_model_for(cast(GridMethod, method)).vol_key(data) or ("", "")
    return f"{block}.{key}", cast(dict[str, Any], data).get(block, {}).get(key)


def _vol_text(method: str, data: Dataset) -> str:
    name, vol = _vol(method, data)
    return f"{name} {vol!r}"


def _percent_hint(method: str, data: Dataset) -> str:
    name, vol = _vol(method, data)
    if isinstance(vol, (int, float)) and float(vol) > 1.0:
        return f"; {name} looks like a percentage: give {float(vol) / 100:g} for {float(vol):g}%"
    return ""


def _check_width(method: str, data: Dataset, max_x: float, limit: float, given: bool, spread: float) -> None:
    """Refuse a half-width whose node values overflow a double."""
    if not max_x <= limit:
        whose = f"MAX_X {max_x:.6g}" if given else f"the width the grid needs for this contract ({max_x:.6g})"
        fix = (f"set FD MAX_X below {limit:.6g} (about {STANDARD_DEVIATIONS:g} standard deviations of the "
               f"coordinate, {STANDARD_DEVIATIONS * spread:.4g}, is enough), or leave it out to have it sized"
               if given else "check the model's volatility")
        raise MarketError(
            f"the {method} grid's node values would overflow: {whose} is beyond {limit:.6g}, where the "
            f"nodes' values pass 1e304 ({_vol_text(method, data)}); {fix}{_percent_hint(method, data)}"
        )


def _bends(events: pa.RecordBatch, data: Dataset, method: GridMethod) -> bool:
    """Whether the contract's value bends with the grid coordinate (a
    choice or a phrase on what the model makes random), so that a coarse
    grid moves its price; linear payments are priced right on any grid."""
    ops = batch_memo(events, "ops", lambda: {str(o) for o in _column(events, "op") if o is not None})
    if not ops - {"+"}:
        return False
    if method == "fd_hw" or ops - {"+", ">", "<"}:
        return True
    asset = cast(dict[str, Any], data).get("BS", {}).get("ASSET")
    units = batch_memo(events, "units", lambda: {str(u) for u in _column(events, "unit") if u is not None})
    return asset in units


def check_grid(events: pa.RecordBatch, data: Dataset, method: GridMethod, plan: GridPlan) -> str | None:
    """Refuse (`MarketError`) a grid that cannot price the contract; the
    text of a `GridWarning` when it is surely too coarse, else None."""
    if plan.horizon <= 0.0 or not _bends(events, data, method):
        return None
    steps = plan.horizon / plan.timestep
    if plan.n_x < MIN_N_X:
        raise MarketError(
            f"the {method} grid has {2 * plan.n_x + 1} nodes (N_X {plan.n_x}), too few to price a contract "
            f"with choices or phrases: set FD N_X to at least {MIN_N_X} ({max(DEFAULT_N_X, MIN_N_X)} is usual), "
            "or leave it out to have it sized"
        )
    if steps < MIN_STEPS * (1.0 - 1e-9):
        raise MarketError(
            f"the {method} grid's TIMESTEP {plan.timestep:.6g} years covers the contract's {plan.horizon:.6g} "
            f"years in {steps:.3g} step(s): set FD TIMESTEP to at most {plan.horizon / MIN_STEPS:.6g} "
            f"(the package sizes at least {DEFAULT_STEPS} steps), or leave it out"
        )
    if plan.spread <= 0.0:
        return None
    ratio = plan.dx / plan.spread
    if ratio > MAX_SPACING_SDS:
        raise MarketError(
            f"the {method} grid's node spacing {plan.dx:.4g} (MAX_X {plan.max_x:.6g} / N_X {plan.n_x}) is "
            f"{ratio:.3g} standard deviations of the coordinate over the contract ({plan.spread:.4g}): set FD "
            f"N_X to at least {_count_text(plan.max_x / 0.1 / plan.spread)} or MAX_X to about "
            f"{STANDARD_DEVIATIONS * plan.spread:.4g}, or leave them out to have the grid sized"
        )
    space, time_ = SPACING_ERROR * ratio * ratio, STEP_ERROR / (steps * steps)
    if space + time_ <= GRID_ERROR_TOLERANCE:
        return None
    fixes = []
    if space > 0.25 * GRID_ERROR_TOLERANCE:
        fixes.append(f"N_X to at least {math.ceil(plan.max_x / (0.1 * plan.spread))}")
    if time_ > 0.25 * GRID_ERROR_TOLERANCE:
        fixes.append(f"TIMESTEP to at most {plan.horizon / 50:.4g}")
    return (
        f"the {method} grid is surely too coarse for this contract: about {space + time_:.1%} off "
        f"(spacing {ratio:.2g} standard deviations of the coordinate: ~{space:.1%}; {steps:.4g} steps: "
        f"~{time_:.1%}); set FD {' and '.join(fixes)}, or leave them out to have the grid sized"
    )


def _grid_warning(method: str, plan: GridPlan) -> str:
    return (
        f"the {method} grid is too narrow for this contract: {plan.edge_mass:.3g} of the probability lies beyond "
        f"its edges (MAX_X {plan.max_x:.4g}, horizon {plan.horizon:.4g} years; tolerance {EDGE_MASS_TOLERANCE:g}); "
        f"set MAX_X to at least {plan.needed_max_x:.4g} ({STANDARD_DEVIATIONS:g} standard deviations), "
        "or leave it out of the dataset to have the grid sized from the contract"
    )


def sized_dataset(
    events: pa.RecordBatch, data: Dataset, method: GridMethod, *, warn: bool = True, stacklevel: int = 2
) -> tuple[Dataset, GridPlan | None]:
    """`data` with its FD block completed by `plan_grid` (on a copy), and
    the plan. Refuses (`MarketError`) a dataset without the keys the model
    needs and a grid that cannot price the contract (`check_grid`); warns
    (`GridWarning`) when the grid is too narrow or surely too coarse."""
    check_required_keys(data, method)
    plan = plan_grid(events, data, method)
    coarse = check_grid(events, data, method, plan)
    if warn and plan.edge_mass > EDGE_MASS_TOLERANCE:
        warnings.warn(_grid_warning(method, plan), GridWarning, stacklevel=stacklevel + 1)
    if warn and coarse is not None:
        warnings.warn(coarse, GridWarning, stacklevel=stacklevel + 1)
    out = data.copy()
    given = cast(dict[str, Any], data.get("FD") or {})
    # The other keys of the block (EXERCISE, MAX_NODE_STEPS) stay as given.
    fd = cast(FdSettings, {**given, **plan.settings(int(given.get("FLAGS", 0)))})
    fd.setdefault("MAX_NODE_STEPS", MAX_NODE_STEPS)
    out["FD"] = fd
    return out, plan


_NODE_STEPS = re.compile(r"for (\d+) track-steps: (\d+) node-steps, more than the limit of (\d+)")


def node_steps_hint(text: str) -> str:
    """For `engine_errors`: when the engine refuses a grid's work, say how
    to run it anyway (the engine names the key only)."""
    found = _NODE_STEPS.search(text)
    if found is None:
        return ""
    needed, limit = int(found.group(2)), int(found.group(3))
    default = " (the package's default when the FD block sets none)" if limit == MAX_NODE_STEPS else ""
    # 7-12 ns a node-step, measured on both grids
    cost = f", about {limit * 7e-9:.0f}-{limit * 1.2e-8:.0f} s of one core" if limit * 7e-9 >= 1 else ""
    return (f"FD.MAX_NODE_STEPS is {limit:,}{default}{cost}; to run this grid anyway set it to at least {needed} "
            f"(dataset['FD']['MAX_NODE_STEPS'] = {needed}, or FdBlock(..., max_node_steps={needed})), "
            "or make the grid smaller (a longer TIMESTEP, a smaller N_X)")
