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
paths uses the negated draws of the first half.
"""

from __future__ import annotations

import math
from collections.abc import Collection, Mapping, Sequence
from typing import Any, Protocol, runtime_checkable

import numpy as np

from ._deprecation import keyword_only
from .checks import _shape_text
from .market import Curve, MarketError

__all__ = [
    "CheckedPaths",
    "CorrelatedGBM",
    "CurvePaths",
    "GBM",
    "HullWhite",
    "PathSimulator",
    "StatsCollector",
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
        self.stats[key] = value


class CurvePaths(StatsCollector):
    """A ``py_state`` for `mc_price` whose paths all follow the curves: it
    answers nothing, so the engine discounts and values on the dataset's
    curves (every path alike)."""

    def advance(self, year_fraction: float) -> None:
        return None

    def get_value(self, name: str) -> None:
        return None


@runtime_checkable
class PathSimulator(Protocol):
    """What the Monte Carlo helpers need of a simulator."""

    paths: int
    antithetic: bool
    stats: dict[str, Any]

    def reset(self, batch: int = 0, *, calibration: bool = False) -> None: ...

    def advance(self, year_fraction: float) -> Any: ...

    def get_value(self, name: str) -> Any: ...

    def set_stat(self, key: str, value: Any) -> None: ...


class _Simulator(StatsCollector):
    def __init__(self, paths: int, seed: Seed, antithetic: bool) -> None:
        super().__init__()
        if isinstance(paths, bool) or not isinstance(paths, (int, np.integer)) or paths < 1:
            raise MarketError(f"paths must be a positive integer, not {paths!r}")
        if antithetic and paths % 2:
            raise MarketError("antithetic sampling needs an even number of paths")
        if not isinstance(seed, (int, np.integer, np.random.SeedSequence)) or isinstance(seed, bool):
            raise MarketError("seed must be an int or a numpy.random.SeedSequence")
        self.paths = int(paths)
        self.antithetic = bool(antithetic)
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
        self.time = 0.0
        self.stats = {}
        self._start()

    def _start(self) -> None:
        raise NotImplementedError

    def _normals(self, rows: int) -> np.ndarray:
        if not self.antithetic:
            return self._rng.standard_normal((rows, self.paths))
        half = self._rng.standard_normal((rows, self.paths // 2))
        return np.concatenate([half, -half], axis=1)

    def _step(self, year_fraction: float) -> float:
        t = float(year_fraction)
        dt = t - self.time
        if not dt > 0.0:
            raise ValueError(f"advance to {t} does not move forward from {self.time}")
        return dt


@keyword_only("correlation")
class CorrelatedGBM(_Simulator):
    """Geometric Brownian motions, correlated, each centred on its forward curve.

    S_i(t) = F_i(t) · exp(σ_i W_i(t) − σ_i² t / 2), with W correlated by
    `correlation`; rates are deterministic, taken from the `discount` curve,
    so each step's discount factor is one number for all paths."""

    def __init__(
        self,
        forwards: Mapping[str, Curve],
        vols: Mapping[str, float] | Sequence[float],
        discount: Curve,
        *,
        correlation: Any = None,
        paths: int,
        seed: Seed = 0,
        antithetic: bool = False,
    ) -> None:
        self.names = list(forwards)
        if not self.names:
            raise MarketError("at least one asset is needed")
        self.forwards = dict(forwards)
        vol_list = [vols[n] for n in self.names] if isinstance(vols, Mapping) else list(vols)
        if len(vol_list) != len(self.names):
            raise MarketError("one volatility per asset is needed")
        self.vols = np.array(vol_list, dtype=np.float64)
        if not np.all(np.isfinite(self.vols)) or np.any(self.vols < 0.0):
            raise MarketError("volatilities must be finite and not negative")
        n = len(self.names)
        corr = np.eye(n) if correlation is None else np.array(correlation, dtype=np.float64)
        if corr.shape != (n, n) or not np.allclose(corr, corr.T) or not np.allclose(np.diag(corr), 1.0):
            raise MarketError("correlation must be a symmetric matrix with a unit diagonal, one row per asset")
        try:
            self._chol = np.linalg.cholesky(corr)
        except np.linalg.LinAlgError:
            raise MarketError("correlation matrix is not positive definite") from None
        self.discount = discount
        super().__init__(paths, seed, antithetic)

    def _start(self) -> None:
        self._w = np.zeros((len(self.names), self.paths))
        self._df = 1.0

    def advance(self, year_fraction: float) -> float:
        dt = self._step(year_fraction)
        self._w += math.sqrt(dt) * (self._chol @ self._normals(len(self.names)))
        self.time = float(year_fraction)
        df = self.discount.discount(self.time)
        step, self._df = df / self._df, df
        return step

    def value(self, name: str) -> np.ndarray:
        i = self.names.index(name)
        v = self.vols[i]
        out: np.ndarray = self.forwards[name].forward(self.time) * np.exp(v * self._w[i] - 0.5 * v * v * self.time)
        return out

    def get_value(self, name: str) -> np.ndarray | None:
        if name not in self.forwards:
            return None  # the engine falls back on the dataset's curve
        return self.value(name)


class GBM(CorrelatedGBM):
    """One asset in geometric Brownian motion around its forward curve."""

    def __init__(
        self,
        asset: str,
        forward: Curve,
        vol: float,
        discount: Curve,
        *,
        paths: int,
        seed: Seed = 0,
        antithetic: bool = False,
    ) -> None:
        super().__init__({asset: forward}, [vol], discount, paths=paths, seed=seed, antithetic=antithetic)


class HullWhite(_Simulator):
    """Hull-White short rate r = x + α(t), fitted to the `discount` curve.

    dx = −κ x dt + σ dW, x(0) = 0. Each step draws the pair (x(t), ∫x) from
    its exact joint normal law, and α is integrated in closed form so that
    the mean of the discount factors reproduces the curve's. `advance`
    returns the per-path discount factor of the step; `get_value` answers
    `factor_name` with x (when given), each name of `bonds` with the price
    at the current time of the zero-coupon bond maturing at that year
    fraction (exact under the model; usable as regressors for regression
    choices), and leaves other names to the curves.
    """

    def __init__(
        self,
        discount: Curve,
        mean_reversion: float,
        vol: float,
        *,
        paths: int,
        seed: Seed = 0,
        antithetic: bool = False,
        factor_name: str | None = None,
        bonds: Mapping[str, float] | None = None,
    ) -> None:
        self.kappa = float(mean_reversion)
        self.sigma = float(vol)
        if not math.isfinite(self.kappa):
            raise MarketError("mean_reversion must be finite")
        if not math.isfinite(self.sigma) or self.sigma < 0.0:
            raise MarketError("vol must be finite and not negative")
        self.discount = discount
        self.factor_name = factor_name
        self.bonds = {str(k): float(v) for k, v in (bonds or {}).items()}
        for name, maturity in self.bonds.items():
            if not math.isfinite(maturity) or maturity < 0.0:
                raise MarketError(f"the maturity of bond {name!r} must be a finite year fraction, not {maturity}")
        super().__init__(paths, seed, antithetic)

    def _start(self) -> None:
        self._x = np.zeros(self.paths)
        self._alpha_integral = 0.0

    @staticmethod
    def _b(k: float, t: float) -> float:
        """(1 − e^{−kt}) / k, which is t at k = 0."""
        return t if k == 0.0 else -math.expm1(-k * t) / k

    def integrated_variance(self, t: float) -> float:
        """Var of ∫₀ᵗ x: σ²/κ² [t − 2(1 − e^{−κt})/κ + (1 − e^{−2κt})/(2κ)].

        For small κt the bracket cancels to ~κ²t³/3: its series is used there
        (σ² t³/3 at κ = 0, the Ho-Lee limit)."""
        k, s = self.kappa, self.sigma
        if abs(k * t) < 1e-2:
            return s * s * t**3 * (1.0 / 3.0 - k * t / 4.0 + 7.0 * (k * t) ** 2 / 60.0 - (k * t) ** 3 / 24.0)
        return s * s / (k * k) * (t - 2.0 * self._b(k, t) + self._b(2.0 * k, t))

    def advance(self, year_fraction: float) -> np.ndarray:
        dt = self._step(year_fraction)
        t = float(year_fraction)
        k, s = self.kappa, self.sigma
        decay = math.exp(-k * dt)
        b = self._b(k, dt)
        var_x = s * s * self._b(2.0 * k, dt)
        var_y = self.integrated_variance(dt)
        cov = 0.5 * s * s * b * b
        sd_x, sd_y = math.sqrt(max(var_x, 0.0)), math.sqrt(max(var_y, 0.0))
        rho = cov / (sd_x * sd_y) if sd_x > 0.0 and sd_y > 0.0 else 0.0
        z = self._normals(2)
        mean_y = self._x * b
        y = mean_y + sd_y * (rho * z[0] + math.sqrt(max(1.0 - rho * rho, 0.0)) * z[1])
        self._x = self._x * decay + sd_x * z[0]
        # ∫α from 0 to t is −ln P(0,t) + Var(∫x)/2: the mean discount then matches the curve.
        alpha_integral = -math.log(self.discount.discount(t)) + 0.5 * self.integrated_variance(t)
        step_alpha, self._alpha_integral = alpha_integral - self._alpha_integral, alpha_integral
        self.time = t
        step: np.ndarray = np.exp(-(y + step_alpha))
        return step

    @property
    def factor(self) -> np.ndarray:
        return self._x.copy()

    def bond_price(self, maturity: float) -> np.ndarray:
        """P(t, T) on every path at the current time t, for T >= t:
        P(0,T)/P(0,t) · exp(−B(t,T) x + (V(T−t) − V(T) + V(t)) / 2), with V
        the integrated variance of x and B = (1 − e^{−κ(T−t)})/κ."""
        t, big_t = self.time, float(maturity)
        if big_t < t:
            raise MarketError(f"bond maturity {big_t} is before the current time {t}")
        tau = big_t - t
        v = self.integrated_variance
        log_a = (
            math.log(self.discount.discount(big_t) / self.discount.discount(t))
            + 0.5 * (v(tau) - v(big_t) + v(t))
        )
        out: np.ndarray = np.exp(log_a - self._b(self.kappa, tau) * self._x)
        return out

    def get_value(self, name: str) -> np.ndarray | None:
        if self.factor_name is not None and name == self.factor_name:
            return self._x.copy()
        if name in self.bonds:
            return self.bond_price(self.bonds[name])
        return None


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
            f"{what} returned {_shape_text(value)}; return a 1-D float64 numpy array with one value per path "
            f"({self.paths} paths){fix}"
        )

    def advance(self, year_fraction: float) -> Any:
        step = self.simulator.advance(year_fraction)
        if step is None or (isinstance(step, (float, np.floating)) and not isinstance(step, bool)):
            return step
        return self._check_array(step, f"advance({year_fraction!r})", ", or one float for all paths")

    def get_value(self, name: str) -> Any:
        value = self.simulator.get_value(name)
        if value is None:
            if name not in self.deterministic and name not in self.unsimulated:
                self.unsimulated.append(name)
            return None
        return self._check_array(value, f"get_value({name!r})", ", or None to value the asset on its forward curve")

    def set_stat(self, key: str, value: Any) -> None:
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
