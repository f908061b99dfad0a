"""Path simulators for `mc_price`, and a statistics collector.

The Monte Carlo engine draws no random numbers: it asks its ``py_state``
object to ``advance(year_fraction)`` all paths to the next event time (the
answer is that step's discount factor, one per path or one for all) and to
``get_value(name)`` an asset on every path (a float64 array, or anything
else to fall back on the dataset's forward curve). The classes here do
that in the engine's core (native paths, in blocks over a thread pool),
exactly in distribution at whatever times the engine asks (no
time-stepping error), and collect what the engine reports through
``set_stat``; `mc_price` given their native paths runs them without a
Python call per event.

Each simulator is seeded with an integer or a `numpy.random.SeedSequence`
and draws through NumPy PCG64 bit generators, one per block of paths;
`reset` rewinds it, so two
runs after a reset see the same random numbers (common random numbers for
bump-and-reprice Greeks). With ``antithetic=True`` the second half of the
paths uses the negated draws of the first half. With ``sampler="sobol"``
the normals come from scrambled Sobol points in Brownian-bridge order
(`morvik.models.sampling`), one scramble per batch; the simulator then
needs its time grid first (``prepare(times)``, which `monte_carlo` calls).
"""

from __future__ import annotations

import os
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

NORMALS = "ziggurat"
"""How the pseudo-random sampler makes its normals from each block's 64-bit outputs: by the
ziggurat (the core's raw default is Box-Muller, one output per normal; the ziggurat is faster)."""


def _threads(threads: int | None) -> int:
    """The thread count of a simulator: `threads`, or the cores this process may run on (at most 64)."""
    if threads is None:
        try:
            cores = len(os.sched_getaffinity(0))
        except (AttributeError, OSError):  # not on every system
            cores = os.cpu_count() or 1
        return max(1, min(cores, MAX_THREADS))
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or not 1 <= threads <= MAX_THREADS:
        raise MarketError(f"threads must be a whole number from 1 to {MAX_THREADS}, not {threads!r}"[:300])
    return int(threads)


MAX_THREADS = 64
"""Threads a simulator runs its blocks of paths on at most."""


def _int_words(value: int) -> list[int]:
    # An integer as SeedSequence reads it: 32-bit words, least significant first.
    words = [value & 0xFFFFFFFF]
    value >>= 32
    while value:
        words.append(value & 0xFFFFFFFF)
        value >>= 32
    return words


def _seed_words(entropy: Any, spawn_key: tuple[int, ...], pool_size: int) -> list[int] | None:
    """The words SeedSequence(entropy, spawn_key=spawn_key) mixes into its
    pool, the entropy padded to the pool's size; None for an entropy other
    than a non-negative int or a sequence of them (the core then gets NumPy's
    own generators)."""
    items = [entropy] if isinstance(entropy, (int, np.integer)) else entropy
    try:
        if not all(isinstance(x, (int, np.integer)) and not isinstance(x, bool) and x >= 0 for x in items):
            return None
        words = [w for x in items for w in _int_words(int(x))]
    except TypeError:
        return None
    words += [0] * (pool_size - len(words))
    return words + [w for k in spawn_key for w in _int_words(int(k))]


class _Simulator:
    """The package's simulators: the paths live in the engine's core (a
    `_morvik.NativePaths`), cut into blocks of paths that each draw from
    their own stream and run on `threads` threads; `mc_price` runs them
    without a Python call per event, and the same object answers `advance`
    and `get_value` from Python (copies of the core's buffers)."""

    _factors = 1
    """Independent normals each step draws (one Brownian motion each)."""

    def __init__(self, paths: int, seed: Seed, antithetic: bool, sampler: Sampler = "pseudo",
                 threads: int | None = None) -> None:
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
        self._seed = seed if isinstance(seed, np.random.SeedSequence) else np.random.SeedSequence(int(seed))
        try:
            self._native = self._make_native(_threads(threads))
        except ValueError as e:  # the core's refusal of the model's inputs
            raise MarketError(str(e)) from None
        self.reset()

    def _make_native(self, threads: int) -> Any:
        raise NotImplementedError

    @property
    def native(self) -> Any:
        """The core's paths (a `_morvik.NativePaths`): what `mc_price` takes as `py_state` to run them
        without calling Python."""
        return self._native

    @property
    def releases_gil(self) -> bool:
        """Whether `mc_price` runs these paths with the interpreter lock
        released and no Python call (so `price_many` prices contracts on
        them side by side on threads): true unless a subclass or the object
        replaced `advance`, `get_value` or `set_stat`, which the engine must
        then call."""
        return native_paths(self) is not None

    @property
    def stats(self) -> dict[str, Any]:
        """The statistics the engine reported in the last run (kept by the core's paths)."""
        stats: dict[str, Any] = self._native.stats
        return stats

    @stats.setter
    def stats(self, value: dict[str, Any]) -> None:
        self._native.stats = value

    @property
    def time(self) -> float:
        """The paths' current time (years from the pricing time)."""
        t: float = self._native.time
        return t

    @property
    def threads(self) -> int:
        """Threads the blocks of paths run on (settable; the numbers do not depend on it)."""
        n: int = self._native.threads
        return n

    @threads.setter
    def threads(self, value: int) -> None:
        self._native.threads = _threads(value)

    def _stream(self, batch: int, calibration: bool) -> np.random.SeedSequence:
        seq = self._seed
        if calibration:
            return np.random.SeedSequence(seq.entropy, spawn_key=(*seq.spawn_key, int(batch), 1))
        if batch:
            return np.random.SeedSequence(seq.entropy, spawn_key=(*seq.spawn_key, int(batch)))
        return seq

    def reset(self, batch: int = 0, *, calibration: bool = False) -> None:
        """Rewind to the pricing time with the random stream of `batch`
        (independent streams for batches of one Monte Carlo estimate).

        ``calibration=True`` selects a stream independent of every pricing
        batch: the paths on which regression choices are fitted. Each block
        of paths draws from its own PCG64 generator, seeded by the
        simulator's seed sequence with the spawn key extended by (batch,
        calibration, block), its normals made by the ziggurat."""
        if self._sobol is not None:
            self._sobol.start(self._stream(batch, calibration))
            self._hand_prepared()
        else:
            seed = self._seed
            key = (*seed.spawn_key, int(batch), int(bool(calibration)))
            words = _seed_words(seed.entropy, key, seed.pool_size)
            if words is not None:
                self._native.reset_seeded(words, seed.pool_size, normals=NORMALS)
            else:  # an entropy of another form: NumPy reads it
                self._native.reset([
                    np.random.PCG64(np.random.SeedSequence(seed.entropy, spawn_key=(*key, block),
                                                           pool_size=seed.pool_size))
                    for block in range(self._native.blocks)
                ], normals=NORMALS)
        self._native.stats = {}

    def prepare(self, times: Any) -> None:
        """Take the times (years) the next runs will stop at; `monte_carlo`
        calls it before pricing. The Sobol sampler needs them to lay each
        path's steps out at once; the pseudo-random one ignores them."""
        if self._sobol is not None:
            self._sobol.prepare(times)
            self._hand_prepared()

    def _hand_prepared(self) -> None:
        # the Sobol points of the current scramble on the prepared grid, handed to the core in one buffer
        assert self._sobol is not None
        if self._sobol.times is not None and self._sobol.times.size:
            times, normals = self._sobol.increments()
            try:
                self._native.reset_prepared(times, normals)
            except ValueError as e:
                raise MarketError(str(e)) from None

    def advance(self, year_fraction: float) -> Any:
        """Move every path to `year_fraction` years after the pricing time; returns the step's discount
        factor (one float for all paths, or a float64 array of one per path)."""
        if self._sobol is not None and (self._sobol.times is None or not self._sobol.times.size):
            self._sobol.draw(0.0, float(year_fraction), self._factors)  # refuses, saying what to do
        try:
            return self._native.advance(float(year_fraction))
        except ValueError as e:
            raise MarketError(str(e)) from None

    def get_value(self, name: str) -> np.ndarray | None:
        """The engine's question: the named value on every path (a float64 array), or None for a name the
        simulator leaves to the engine's curves."""
        try:
            value: np.ndarray | None = self._native.get_value(name)
        except ValueError as e:
            raise MarketError(str(e)) from None
        return value

    def set_stat(self, key: str, value: Any) -> None:
        """Keep the statistic `key` in `stats`."""
        self._native.set_stat(key, value)


def native_paths(simulator: object) -> Any:
    """The core's paths of a package simulator (`_Simulator.native`), or None
    for any other object, and for a simulator whose engine calls were
    replaced (a subclass's own ``advance``, ``get_value`` or ``set_stat``,
    or one set on the object): the engine must then call those."""
    if not isinstance(simulator, _Simulator):
        return None
    for name in ("advance", "get_value", "set_stat"):
        method = getattr(type(simulator), name)
        if name in vars(simulator) or not getattr(method, "__module__", "").startswith(__package__ or "morvik.models"):
            return None
    return simulator.native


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
        self.native = native_paths(simulator)

    @property
    def state(self) -> Any:
        """What `mc_price` takes as `py_state`: the core's paths of a package
        simulator (their answers need no check, and no Python runs between
        events), else this object."""
        return self.native if self.native is not None else self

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
        if self.native is not None:  # the core's paths record the names they were asked and do not simulate
            for name in self.native.unsimulated:
                if name not in self.deterministic and name not in self.unsimulated:
                    self.unsimulated.append(name)
        if not self.unsimulated:
            return None
        names = ", ".join(repr(n) for n in self.unsimulated)
        return (
            f"the simulator does not simulate {names}: Monte Carlo would price "
            f"{'it' if len(self.unsimulated) == 1 else 'them'} deterministically on the forward curve; "
            f"simulate {'it' if len(self.unsimulated) == 1 else 'them'}, or pass "
            f"deterministic=[{names}] to price on the curve on purpose"
        )
