"""Path simulators for `mc_price`, and a statistics collector.

The Monte Carlo engine draws no random numbers: it asks its ``py_state``
object to ``advance(year_fraction)`` all paths to the next event time (the
answer is that step's discount factor, one per path or one for all) and to
``get_value(name)`` an asset on every path (a float64 array, or anything
else to fall back on the dataset's forward curve). The classes here do
that with vectorised NumPy, exactly in distribution at whatever times the
engine asks (no time-stepping error), and collect what the engine reports
through ``set_stat``.

Each simulator is seeded with an integer or a `numpy.random.SeedSequence`
and draws through a `numpy.random.Generator`; `reset` rewinds it, so two
runs after a reset see the same random numbers (common random numbers for
bump-and-reprice Greeks). With ``antithetic=True`` the second half of the
paths uses the negated draws of the first half. With ``sampler="sobol"``
the normals come from scrambled Sobol points in Brownian-bridge order
(`morvik.models.sampling`), one scramble per batch; the simulator then
needs its time grid first (``prepare(times)``, which `monte_carlo` calls).
"""

from __future__ import annotations

from collections.abc import Collection
from typing import Any, Protocol, runtime_checkable

import numpy as np

from .._base.errors import MarketError
from .._base.text import shape_text
from .sampling import SAMPLERS, Sampler, SobolNormals, check_sobol_paths

__all__ = [
    "CheckedPaths",
    "CurvePaths",
    "PathSimulator",
    "StatsCollector",
    "is_simulator",
]

Seed = int | np.random.SeedSequence


class StatsCollector:
    """A ``py_state`` that keeps every statistic the engine sends.

    ``stats["PV_VEC"]`` is then the per-path (or per-node) value of track 0,
    ``stats["CHOICES"]`` and ``stats["CASHFLOW"]`` the records the `FLAGS`
    bits asked for. Usable on its own for fixed pricing, finite differences
    and backtests."""

    def __init__(self) -> None:
        self.stats: dict[str, Any] = {}

    def set_stat(self, key: str, value: Any) -> None:
        """Keep the statistic `key` in `stats`."""
        self.stats[key] = value


class CurvePaths(StatsCollector):
    """A ``py_state`` for `mc_price` whose paths all follow the curves: it
    answers nothing, so the engine discounts and values on the dataset's
    curves (every path alike)."""

    def advance(self, year_fraction: float) -> None:
        """Every path follows the curves: no discount factor of its own (the engine discounts on the base
        curve)."""
        return None

    def get_value(self, name: str) -> None:
        """None for every asset: the engine reads its forward curve."""
        return None


@runtime_checkable
class PathSimulator(Protocol):
    """What the Monte Carlo helpers need of a simulator."""

    paths: int
    antithetic: bool
    stats: dict[str, Any]

    def reset(self, batch: int = 0, *, calibration: bool = False) -> None:
        """Rewind to the pricing time on the random stream of `batch`; ``calibration=True`` takes a stream
        independent of every pricing batch (for regression fits)."""
        ...

    def advance(self, year_fraction: float) -> Any:
        """Move every path to `year_fraction` years after the pricing time and
        return the step's discount factor: one float for all paths, or a
        float64 array of one per path."""
        ...

    def get_value(self, name: str) -> Any:
        """Asset `name`'s value on every path (a float64 array of `paths` values), or None to let the engine
        read its forward curve."""
        ...

    def set_stat(self, key: str, value: Any) -> None:
        """Receive a statistic the engine reports (PV_VEC, CHOICES, CASHFLOW, the regression's figures)."""
        ...


def is_simulator(obj: object) -> bool:
    """Whether `obj` is a simulator itself (it answers the engine's calls:
    ``reset``, ``advance``, ``get_value``, and has ``paths``) rather than a
    function or class that makes one."""
    return (not isinstance(obj, type) and hasattr(obj, "paths")
            and all(callable(getattr(obj, name, None)) for name in ("reset", "advance", "get_value")))


MAX_PATHS = 2**48
"""Paths a simulator takes at most: 2 PiB of one asset's values, far past any memory."""


class _Simulator(StatsCollector):
    _factors = 1
    """Independent normals each step draws (one Brownian motion each)."""

    def __init__(self, paths: int, seed: Seed, antithetic: bool, sampler: Sampler = "pseudo") -> None:
        super().__init__()
        if sampler not in SAMPLERS:
            raise MarketError(f"sampler must be 'pseudo' or 'sobol', not {sampler!r}"[:300])
        if isinstance(paths, bool) or not isinstance(paths, (int, np.integer)) or paths < 1:
            raise MarketError(f"paths must be a positive integer, not {paths!r}")
        if paths > MAX_PATHS:  # NumPy's own refusal past this names no argument
            raise MarketError(f"paths = {paths} is more than any machine's memory holds (8 bytes a path and asset); "
                              "price in batches (monte_carlo(..., batches=n))")
        if antithetic and paths % 2:
            raise MarketError("antithetic sampling needs an even number of paths")
        if not isinstance(seed, (int, np.integer, np.random.SeedSequence)) or isinstance(seed, bool):
            raise MarketError("seed must be an int or a numpy.random.SeedSequence")
        if not isinstance(seed, np.random.SeedSequence) and seed < 0:
            raise MarketError(f"seed must be a non-negative integer, not {seed}")
        if sampler == "sobol":
            check_sobol_paths(int(paths), bool(antithetic))
        self.paths = int(paths)
        self.antithetic = bool(antithetic)
        self.sampler = sampler
        self._sobol = SobolNormals(self.paths, self._factors) if sampler == "sobol" else None
        self._target = 0.0
        self._seed = seed if isinstance(seed, np.random.SeedSequence) else np.random.SeedSequence(int(seed))
        self.time = 0.0
        self.reset()

    def reset(self, batch: int = 0, *, calibration: bool = False) -> None:
        """Rewind to the pricing time with the random stream of `batch`
        (independent streams for batches of one Monte Carlo estimate).

        ``calibration=True`` selects a stream independent of every pricing
        batch: the paths on which regression choices are fitted."""
        seq = self._seed
        if calibration:
            seq = np.random.SeedSequence(seq.entropy, spawn_key=(*seq.spawn_key, int(batch), 1))
        elif batch:
            seq = np.random.SeedSequence(seq.entropy, spawn_key=(*seq.spawn_key, int(batch)))
        self._rng = np.random.default_rng(seq)
        if self._sobol is not None:
            self._sobol.start(seq)
        self.time = 0.0
        self.stats = {}
        self._start()

    def prepare(self, times: Any) -> None:
        """Take the times (years) the next runs will stop at; `monte_carlo`
        calls it before pricing. The Sobol sampler needs them to lay each
        path's steps out at once; the pseudo-random one ignores them."""
        if self._sobol is not None:
            self._sobol.prepare(times)

    def _start(self) -> None:
        raise NotImplementedError

    def _normals(self, rows: int) -> np.ndarray:
        if self._sobol is not None:
            return self._sobol.draw(self.time, self._target, rows)
        if not self.antithetic:
            return self._rng.standard_normal((rows, self.paths))
        half = self._rng.standard_normal((rows, self.paths // 2))
        return np.concatenate([half, -half], axis=1)

    def _step(self, year_fraction: float) -> float:
        t = float(year_fraction)
        dt = t - self.time
        if not dt > 0.0:
            raise MarketError(f"advance to {t} does not move forward from {self.time}")
        self._target = t
        return dt


class CheckedPaths:
    """A ``py_state`` that passes the engine's calls on to `simulator` and
    checks its answers, so a Monte Carlo price is never quietly a
    deterministic one.

    The engine itself takes any answer of ``get_value`` that is not a
    float64 array as "use the forward curve", and an array of the wrong
    shape or type the same way. Here an asset value must be a 1-D float64
    array with one value per path, and an asset the simulator does not
    answer (``None``) must be named in `deterministic` to be priced on its
    curve. ``advance`` may answer None or one number (deterministic
    discounting) or a 1-D float64 array of one discount per path.
    Unanswered assets are collected (`unsimulated`) and reported after the
    run; a malformed answer raises at once."""

    def __init__(self, simulator: Any, paths: int, deterministic: Collection[str] = ()) -> None:
        self.simulator = simulator
        self.paths = int(paths)
        self.deterministic = frozenset(deterministic)
        self.unsimulated: list[str] = []

    def _check_array(self, value: Any, what: str, fix: str) -> Any:
        if isinstance(value, np.ndarray) and value.dtype == np.float64 and value.ndim == 1 and value.size == self.paths:
            return value
        raise TypeError(
            f"{what} returned {shape_text(value)}; return a 1-D float64 numpy array with one value per path "
            f"({self.paths} paths){fix}"
        )

    def advance(self, year_fraction: float) -> Any:
        """The simulator's step, its discount factors checked in type and shape (a float, or one float64
        value per path)."""
        step = self.simulator.advance(year_fraction)
        if step is None or (isinstance(step, (float, np.floating)) and not isinstance(step, bool)):
            return step
        return self._check_array(step, f"advance({year_fraction!r})", ", or one float for all paths")

    def get_value(self, name: str) -> Any:
        """The simulator's answer, checked (a 1-D float64 array of one value per path); an asset it leaves to
        the curves is recorded as a refusal unless deterministic."""
        value = self.simulator.get_value(name)
        if value is None:
            if name not in self.deterministic and name not in self.unsimulated:
                self.unsimulated.append(name)
            return None
        return self._check_array(value, f"get_value({name!r})", ", or None to value the asset on its forward curve")

    def set_stat(self, key: str, value: Any) -> None:
        """Pass the statistic on to the simulator."""
        self.simulator.set_stat(key, value)

    def refusal(self) -> str | None:
        """The error text for assets the simulator left to the curves, if any."""
        if not self.unsimulated:
            return None
        names = ", ".join(repr(n) for n in self.unsimulated)
        return (
            f"the simulator does not simulate {names}: Monte Carlo would price "
            f"{'it' if len(self.unsimulated) == 1 else 'them'} deterministically on the forward curve; "
            f"simulate {'it' if len(self.unsimulated) == 1 else 'them'}, or pass "
            f"deterministic=[{names}] to price on the curve on purpose"
        )
