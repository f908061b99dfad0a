"""Quasi-random normals for the simulators: scrambled Sobol points in
Brownian-bridge order.

A Sobol point set is only balanced as a whole, so a path's normals cannot
be drawn step by step: the sampler needs the simulation's time grid up
front (`prepare`), draws every path's whole vector of steps × factors at
once, builds each factor's Brownian path on the grid with a Brownian
bridge (the first Sobol coordinates, the best spread, go to the largest
scales: the end point, then the midpoints), and then answers each step
with the standardised increment ``(W(t) − W(s)) / √(t − s)``. Steps that
skip grid times are answered exactly as well (the increments add up).

Each batch scrambles afresh from the simulator's seed and the batch, so
the batch means are independent, identically distributed, unbiased
estimates: their spread is the honest error of the mean (randomised QMC).
The per-path spread is not, since Sobol paths are not independent.

SciPy is imported only when a Sobol sampler first draws.
"""

from __future__ import annotations

import math
from typing import Any, Literal

import numpy as np

from .._base.errors import MarketError

__all__ = ["SAMPLERS", "Sampler", "SobolNormals", "check_sobol_paths"]

Sampler = Literal["pseudo", "sobol"]
SAMPLERS = ("pseudo", "sobol")

_SAME_TIME = 1e-12  # years: the Monte Carlo driver's own tolerance for "one time"
_BITS = 30  # SciPy's default precision: 2**30 points at most
MAX_DIMENSION = 21201  # SciPy's direction numbers reach this many coordinates


def _scipy() -> tuple[Any, Any]:
    """SciPy's Sobol points and inverse normal CDF, imported on first use."""
    try:
        from scipy.special import ndtri  # type: ignore[import-untyped]
        from scipy.stats import qmc  # type: ignore[import-untyped]
    except ImportError:
        raise ImportError("sampler='sobol' needs SciPy: pip install 'morvik[qmc]'") from None
    return qmc, ndtri


def check_sobol_paths(paths: int, antithetic: bool) -> None:
    """Refuse what breaks a Sobol set's balance, and a missing SciPy (at
    construction, not halfway through a run)."""
    _scipy()
    if paths & (paths - 1):
        low = 1 << (paths.bit_length() - 1)
        raise MarketError(
            f"sampler='sobol' needs a power-of-two number of paths for balanced points, not {paths}: "
            f"use paths={low} or {2 * low}")
    if paths > 1 << _BITS:
        raise MarketError(f"sampler='sobol' takes at most 2**{_BITS} paths; price in batches "
                          "(monte_carlo(..., batches=n))")
    if antithetic:
        raise MarketError("sampler='sobol' does not combine with antithetic=True (scrambled Sobol points are "
                          "already balanced, and mirrored points would break that): drop antithetic")


def _bridge_plan(times: np.ndarray) -> list[tuple[int, int, int, float, float, float]]:
    """The Brownian-bridge construction order on `times` (increasing, > 0):
    (point, left, right, left weight, right weight, sd) per step, the
    last time first, then midpoints breadth first. Index −1 is time 0."""
    n = len(times)

    def at(i: int) -> float:
        return 0.0 if i < 0 else float(times[i])

    plan = [(n - 1, -1, -1, 0.0, 0.0, math.sqrt(at(n - 1)))]
    queue = [(-1, n - 1)]
    while queue:
        following: list[tuple[int, int]] = []
        for left, right in queue:
            if right - left < 2:
                continue
            mid = (left + right) // 2
            tl, tm, tr = at(left), at(mid), at(right)
            span = tr - tl
            plan.append((mid, left, right, (tr - tm) / span, (tm - tl) / span, math.sqrt((tm - tl) * (tr - tm) / span)))
            following += [(left, mid), (mid, right)]
        queue = following
    return plan


class SobolNormals:
    """Standard normals for `factors` independent Brownian motions on
    `paths` paths, from one scrambled Sobol set per batch.

    `prepare(times)` sets the grid; `start(seed)` rewinds onto the scramble
    of `seed` (a `numpy.random.SeedSequence`); `draw(now, then, rows)`
    returns the (rows, paths) normals of the step from `now` to `then`."""

    def __init__(self, paths: int, factors: int) -> None:
        self.paths = paths
        self.factors = factors
        self.times: np.ndarray | None = None
        self._seed: np.random.SeedSequence | None = None
        self._w: np.ndarray | None = None  # (grid times, factors, paths)

    def prepare(self, times: Any) -> None:
        """Take the simulation's time grid (years from the pricing time)."""
        try:
            grid = np.unique(np.asarray(times, dtype=np.float64).ravel())
        except (TypeError, ValueError):
            raise MarketError("prepare takes the simulation's times, a sequence of year fractions") from None
        if not np.all(np.isfinite(grid)):
            raise MarketError("prepare takes finite year fractions")
        grid = grid[grid > _SAME_TIME]
        if grid.size:  # times closer than the driver's tolerance are one time
            grid = grid[np.concatenate([[True], np.diff(grid) > _SAME_TIME])]
        dimension = grid.size * self.factors
        if dimension > MAX_DIMENSION:
            raise MarketError(
                f"sampler='sobol' reaches {MAX_DIMENSION} dimensions; {grid.size} times × {self.factors} factors "
                f"need {dimension}: use sampler='pseudo' or fewer event times")
        self.times = grid
        self._w = None

    def start(self, seed: np.random.SeedSequence) -> None:
        """Rewind onto the scramble of `seed`; the points are drawn at the first step."""
        self._seed = seed
        self._w = None

    def _paths(self) -> np.ndarray:
        if self.times is None or self.times.size == 0:
            raise MarketError(
                "sampler='sobol' needs the whole time grid before the first step: price through monte_carlo "
                "(which calls prepare), or call simulator.prepare(times) first")
        qmc, ndtri = _scipy()
        steps = self.times.size
        # SciPy spawns children off the generator's seed sequence, which changes it: hand it a copy, so that
        # every start on the same seed replays the same scramble
        seed = self._seed if self._seed is not None else np.random.SeedSequence(0)
        rng = np.random.default_rng(np.random.SeedSequence(seed.entropy, spawn_key=seed.spawn_key,
                                                           pool_size=seed.pool_size))
        points = qmc.Sobol(steps * self.factors, scramble=True, bits=_BITS, rng=rng).random_base2(
            int(self.paths).bit_length() - 1)
        # centre each point in its cell of 2**-30: a point at exactly 0 would map to −∞
        points += 0.5 ** (_BITS + 1)
        z = ndtri(points.T).reshape(steps, self.factors, self.paths)  # coordinate j·factors + f: order j, factor f
        w = np.empty((steps, self.factors, self.paths))
        for j, (point, left, right, wl, wr, sd) in enumerate(_bridge_plan(self.times)):
            w[point] = sd * z[j]
            if left >= 0:
                w[point] += wl * w[left]
            if right >= 0:
                w[point] += wr * w[right]
        return w

    def increments(self) -> tuple[np.ndarray, np.ndarray]:
        """The grid and, for each of its intervals, the standardised increments
        (W(tⱼ) − W(tⱼ₋₁)) / √(tⱼ − tⱼ₋₁) of every factor on every path: an
        (intervals, factors, paths) array, what the core's paths read."""
        w = self._w if self._w is not None else self._paths()  # not kept: the core keeps its own copy
        times = self.times
        assert times is not None  # _paths refused otherwise
        out = np.empty_like(w)
        out[0] = w[0] / math.sqrt(float(times[0]))
        if times.size > 1:
            out[1:] = (w[1:] - w[:-1]) / np.sqrt(np.diff(times))[:, None, None]
        return times, out

    def _index(self, t: float) -> int:
        assert self.times is not None
        i = int(np.searchsorted(self.times, t - _SAME_TIME))
        if i == self.times.size or abs(self.times[i] - t) > _SAME_TIME:
            shown = ", ".join(f"{x:.6g}" for x in self.times[:8]) + (", ..." if self.times.size > 8 else "")
            raise MarketError(
                f"a step to {t:.6g} years is off the Sobol sampler's prepared times ({shown}); "
                "prepare(times) with every time the paths stop at")
        return i

    def draw(self, now: float, then: float, rows: int) -> np.ndarray:
        """The normals of the step from `now` to `then` (both grid times, or `now` = 0)."""
        if rows != self.factors:
            raise MarketError(f"the Sobol sampler draws {self.factors} normals a step, not {rows}")
        if self._w is None:
            self._w = self._paths()
        times = self.times
        assert times is not None  # _paths refused otherwise
        j = self._index(then)
        if now <= _SAME_TIME:
            first: np.ndarray = self._w[j] / math.sqrt(float(times[j]))
            return first
        i = self._index(now)
        out: np.ndarray = (self._w[j] - self._w[i]) / math.sqrt(float(times[j] - times[i]))
        return out
