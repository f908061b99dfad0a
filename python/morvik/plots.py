"""Pictures of contracts and engines, with matplotlib (optional, imported
only here and only when a plot is drawn: ``pip install 'morvik[plots]'``).

- `payoff_curve` / `plot_payoff`: what a contract pays at expiry against
  the asset's value, with every fixing at that value (fixed pricing on a
  flat market with zero rates, so any contract the fixed engine prices can
  be drawn: vanillas, Asians, barriers, spreads).
- `convergence` / `plot_convergence`: a finite-difference price against
  grid size, with the Richardson extrapolation of each pair of grids.
- `track_profile` / `plot_track`: the expected present value of what a
  track still pays, over time (its exposure profile), from the engine's
  cashflow records.

Each ``plot_*`` draws on `ax` (a new figure's axes by default) and returns
the axes; the data behind each plot is available without matplotlib.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, cast

import numpy as np

from ._base.errors import ArgumentTypeError, ContractError, PricingError
from ._base.methods import Method
from ._base.times import MS_PER_YEAR
from .market.blocks import Dataset, Stat, with_flags
from .market.blocks import dataset as make_dataset
from .market.curve import Curve
from .models.registry import grid_model_for, model_for
from .pricing.engines import ContractLike, as_batch, price, resolve

if TYPE_CHECKING:
    from .models.base import PathSimulator

__all__ = [
    "ConvergenceData",
    "TrackProfile",
    "convergence",
    "payoff_curve",
    "plot_convergence",
    "plot_payoff",
    "plot_track",
    "track_profile",
]

log = logging.getLogger(__name__)


def _axes(ax: Any) -> Any:
    if ax is not None:
        return ax
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError("plots need matplotlib: pip install 'morvik[plots]'") from None
    _, new = plt.subplots(figsize=(6.4, 4.0))
    return new


def _event_times(events: Any) -> np.ndarray:
    from ._base.columns import time_ms

    return time_ms(as_batch(events).column("time"))


# -- payoff -----------------------------------------------------------------


def payoff_curve(
    contract: ContractLike,
    asset: str,
    values: Sequence[float] | np.ndarray,
    *,
    base: str = "USD",
    expressions: Mapping[str, Any] | None = None,
) -> tuple[np.ndarray, np.ndarray]:
    """The contract's undiscounted payoff when `asset` is at each of
    `values` at every date (rates zero): arrays (values, payoffs)."""
    for name, what in ((asset, "asset"), (base, "base")):
        if not isinstance(name, str):
            raise ArgumentTypeError(f"{what} must be a name (a str), not {name!r}"[:300])
    events, exprs = resolve(contract, expressions)
    times = _event_times(events)
    start = int(times.min())
    horizon = (int(times.max()) - start) / MS_PER_YEAR + 1.0
    try:
        xs = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError, OverflowError):
        raise ArgumentTypeError(f"values must be real numbers, the asset's levels, not {values!r}"[:300]) from None
    if xs.ndim != 1:
        raise ArgumentTypeError(f"values must be one sequence of the asset's levels, not an array of shape {xs.shape}")
    out = np.empty_like(xs)
    for i, x in enumerate(xs):
        curves = {base: Curve.from_flat_rate(0.0, horizon=horizon),
                  asset: Curve.from_flat_forward(float(x), growth=0.0, horizon=horizon)}
        out[i] = price(events, make_dataset(base, start, curves), "fixed", expressions=exprs)
    return xs, out


def plot_payoff(
    contract: ContractLike,
    asset: str,
    values: Sequence[float] | np.ndarray,
    *,
    base: str = "USD",
    expressions: Mapping[str, Any] | None = None,
    ax: Any = None,
    label: str | None = None,
) -> Any:
    """Draw `payoff_curve`; returns the axes."""
    xs, ys = payoff_curve(contract, asset, values, base=base, expressions=expressions)
    ax = _axes(ax)
    ax.plot(xs, ys, label=label or "payoff at expiry")
    ax.set_xlabel(f"{asset} at every date")
    ax.set_ylabel(f"payoff ({base})")
    ax.set_title("Payoff at expiry")
    ax.grid(True, alpha=0.3)
    ax.legend()
    return ax


# -- convergence -------------------------------------------------------------


@dataclass(frozen=True)
class ConvergenceData:
    """Grid prices by size (N_X, each grid's time step scaled alike) and the
    Richardson extrapolation of each grid with the one before it."""

    sizes: np.ndarray
    prices: np.ndarray
    richardson: np.ndarray  # NaN for the first grid

    @property
    def extrapolated(self) -> float:
        """The Richardson extrapolation of the two finest grids' prices."""
        return float(self.richardson[-1])


def convergence(
    contract: ContractLike,
    dataset: Mapping[str, Any],
    method: str = "fd_bs",
    *,
    sizes: Sequence[int] = (25, 50, 100, 200, 400),
    order: float = 2.0,
    expressions: Mapping[str, Any] | None = None,
) -> ConvergenceData:
    """Price on grids of `sizes` nodes a side over one width, the time step
    shrinking in proportion to the node spacing (from the dataset's N_X and
    TIMESTEP, or the grid sized from the contract where it gives none)."""
    grid = grid_model_for(method)
    if len(sizes) < 2 or any(b <= a for a, b in zip(sizes, sizes[1:])):
        raise PricingError("sizes must be at least two increasing grid sizes")
    from .pricing.grid import sized_dataset

    events, _ = resolve(contract, expressions)
    events = as_batch(events)
    # the grid the dataset gives, completed from the contract where it is silent
    sized = sized_dataset(events, cast(Dataset, dataset), grid.method)[0]
    fd = dict(cast(Mapping[str, Any], sized["FD"]))
    n0, step0 = int(fd["N_X"]), float(fd["TIMESTEP"])
    prices = []
    for n in sizes:
        data = dict(sized)
        data["FD"] = {**fd, "N_X": int(n), "TIMESTEP": step0 * n0 / n}
        # the contract itself: dates that follow the grid are refined with it
        prices.append(price(contract, cast(Dataset, data), cast(Method, method), expressions=expressions))
    p = np.array(prices)
    ns = np.array(sizes, dtype=np.float64)
    extrapolated = np.full(len(p), np.nan)
    ratio = (ns[1:] / ns[:-1]) ** order
    extrapolated[1:] = p[1:] + (p[1:] - p[:-1]) / (ratio - 1.0)
    log.debug("convergence: %s prices %s, Richardson %s", method, p.tolist(), extrapolated.tolist())
    return ConvergenceData(np.array(sizes), p, extrapolated)


def plot_convergence(
    contract: ContractLike,
    dataset: Mapping[str, Any],
    method: str = "fd_bs",
    *,
    sizes: Sequence[int] = (25, 50, 100, 200, 400),
    reference: float | None = None,
    expressions: Mapping[str, Any] | None = None,
    ax: Any = None,
) -> Any:
    """Draw the grid prices against N_X with the Richardson line (and a
    known `reference`, if given); returns the axes."""
    data = convergence(contract, dataset, method, sizes=sizes, expressions=expressions)
    ax = _axes(ax)
    ax.plot(data.sizes, data.prices, "o-", label="grid price")
    ax.plot(data.sizes[1:], data.richardson[1:], "s--", label="Richardson (with the grid before)")
    ax.axhline(data.extrapolated, color="grey", linewidth=0.8, label=f"extrapolated {data.extrapolated:.6f}")
    if reference is not None:
        ax.axhline(reference, color="black", linestyle=":", label=f"reference {reference:.6f}")
    ax.set_xscale("log")
    ax.minorticks_off()
    ax.set_xticks(list(data.sizes))
    ax.set_xticklabels([str(n) for n in data.sizes])
    ax.set_xlabel("N_X (nodes each side of the centre)")
    ax.set_ylabel("price")
    ax.set_title(f"Convergence of {method} with grid size")
    ax.grid(True, alpha=0.3)
    ax.legend()
    return ax


# -- a track over time ------------------------------------------------------


@dataclass(frozen=True)
class TrackProfile:
    """Per event of the track: its time (years from pricing), the expected
    present value of its cashflow, and of everything the track pays from
    that time on."""

    track: str
    times: np.ndarray
    cashflows: np.ndarray
    remaining: np.ndarray


def track_profile(
    contract: ContractLike,
    dataset: Mapping[str, Any],
    *,
    method: str = "mc",
    simulator: PathSimulator | None = None,
    track: str | None = None,
    expressions: Mapping[str, Any] | None = None,
) -> TrackProfile:
    """The expected value of `track` (default: the price track) over time,
    from the engine's "CASHFLOW" records (Monte Carlo: mean over paths)."""
    from .models.base import StatsCollector, is_simulator

    events, exprs = resolve(contract, expressions)
    batch = as_batch(events)
    names = batch.column("track").dictionary.to_pylist()
    name = names[0] if track is None else track
    if name not in names:
        raise ContractError(f"the contract has no track {name!r}; it has {names}")
    if method not in ("mc", "fixed"):
        raise PricingError("track profiles come from 'mc' or 'fixed' pricing")
    block = model_for(method).settings
    if method == "mc" and not is_simulator(simulator):
        raise PricingError("a Monte Carlo track profile needs a simulator with paths and reset() (such as "
                           "FlatMarket.simulator()), not " + ("none" if simulator is None else type(simulator).__name__))
    data = with_flags(dataset, block, Stat.CASHFLOW)
    state: Any = simulator if simulator is not None else StatsCollector()
    if method == "mc":
        state.reset(0)
        data["MC"]["PATHS"] = state.paths
    price(events, data, cast(Method, method), py_state=state, expressions=exprs)
    records = state.stats.get("CASHFLOW", {}).get(names.index(name), {})
    times_ms = _event_times(batch)
    pricing = int(data["PRICING_TS"])
    order = sorted(records)
    times = np.array([(times_ms[i] - pricing) / MS_PER_YEAR for i in order])
    flows = np.array([float(np.mean(records[i])) for i in order])
    remaining = np.cumsum(flows[::-1])[::-1] if flows.size else flows
    return TrackProfile(name, times, flows, remaining)


def plot_track(
    contract: ContractLike,
    dataset: Mapping[str, Any],
    *,
    method: str = "mc",
    simulator: PathSimulator | None = None,
    track: str | None = None,
    expressions: Mapping[str, Any] | None = None,
    ax: Any = None,
) -> Any:
    """Draw `track_profile`: the expected remaining value as a step line
    and each event's expected cashflow as a stem; returns the axes."""
    profile = track_profile(contract, dataset, method=method, simulator=simulator, track=track, expressions=expressions)
    ax = _axes(ax)
    times, remaining = profile.times, profile.remaining
    if times.size and times[0] > 0.0:
        # the line starts at the pricing time, where the value still to pay is the whole price
        times, remaining = np.concatenate([[0.0], times]), np.concatenate([remaining[:1], remaining])
    ax.step(times, remaining, where="post", label="expected value still to pay (today's money)")
    ax.vlines(profile.times, 0.0, profile.cashflows, colors="tab:orange", label="expected cashflow")
    ax.axhline(0.0, color="black", linewidth=0.5)
    ax.set_xlabel("years from the pricing time")
    ax.set_ylabel("present value")
    ax.set_title(f"Track {profile.track!r} over time")
    ax.grid(True, alpha=0.3)
    ax.legend()
    return ax
