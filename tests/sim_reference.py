"""Reference simulators in NumPy, written apart from the package's native
ones (their own random numbers, their own arithmetic): the same models, so
that prices on either must agree within their sampling errors."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from morvik import Curve
from morvik.models.base import StatsCollector


class ReferenceGBM(StatsCollector):
    """Correlated GBMs around forward curves, with volatilities piecewise
    constant up to each of `vol_times` (the last going on), exact steps."""

    antithetic = False

    def __init__(self, forwards: dict[str, Curve], vols: Any, discount: Curve, *, paths: int, seed: int = 0,
                 correlation: Any = None, vol_times: Any = None) -> None:
        super().__init__()
        self.names = list(forwards)
        self.forwards, self.discount, self.paths = forwards, discount, paths
        self.vols = np.atleast_2d(np.asarray(vols, dtype=float).reshape(len(self.names), -1))
        self.vol_times = np.asarray([1.0] if vol_times is None else vol_times, dtype=float)
        n = len(self.names)
        self.corr = np.eye(n) if correlation is None else np.asarray(correlation, dtype=float)
        self.seed = seed
        self.reset()

    def reset(self, batch: int = 0, *, calibration: bool = False) -> None:
        self.rng = np.random.default_rng([self.seed, batch, int(calibration), 12345])
        self.x = np.zeros((len(self.names), self.paths))
        self.time, self.df = 0.0, 1.0
        self.stats = {}

    def _covered(self, s: float, t: float) -> np.ndarray:
        """∫ₛᵗ σᵢσⱼ for every pair."""
        edges = np.concatenate([[0.0], self.vol_times[:-1], [np.inf]])
        lo, hi = np.maximum(edges[:-1], s), np.minimum(edges[1:], t)
        width = np.clip(hi - lo, 0.0, None)
        return np.einsum("k,ik,jk->ij", width, self.vols, self.vols)

    def advance(self, y: float) -> float:
        cov = self.corr * self._covered(self.time, y)
        chol = np.linalg.cholesky(cov + 1e-300 * np.eye(len(self.names)))
        z = self.rng.standard_normal((len(self.names), self.paths))
        self.x += chol @ z - 0.5 * np.diag(cov)[:, None]
        self.time = y
        df = self.discount.discount(y)
        step, self.df = df / self.df, df
        return step

    def get_value(self, name: str) -> np.ndarray | None:
        if name not in self.forwards:
            return None
        out: np.ndarray = self.forwards[name].forward(self.time) * np.exp(self.x[self.names.index(name)])
        return out


class ReferenceHullWhite(StatsCollector):
    """Exact Hull-White: (x, ∫x) from their joint normal law, α fitted to the curve."""

    antithetic = False

    def __init__(self, discount: Curve, kappa: float, sigma: float, *, paths: int, seed: int = 0,
                 bonds: dict[str, float] | None = None, factor_name: str | None = None) -> None:
        super().__init__()
        self.discount, self.k, self.s, self.paths, self.seed = discount, kappa, sigma, paths, seed
        self.bonds, self.factor_name = bonds or {}, factor_name
        self.reset()

    def _b(self, k: float, t: float) -> float:
        return t if k == 0.0 else -math.expm1(-k * t) / k

    def _v(self, t: float) -> float:
        k, s = self.k, self.s
        if k == 0.0:
            return s * s * t**3 / 3.0
        return s * s / (k * k) * (t - 2.0 * self._b(k, t) + self._b(2.0 * k, t))

    def reset(self, batch: int = 0, *, calibration: bool = False) -> None:
        self.rng = np.random.default_rng([self.seed, batch, int(calibration), 777])
        self.x = np.zeros(self.paths)
        self.time, self.alpha = 0.0, 0.0
        self.stats = {}

    def advance(self, y: float) -> np.ndarray:
        dt = y - self.time
        b = self._b(self.k, dt)
        cov = np.array([[self.s**2 * self._b(2 * self.k, dt), 0.5 * self.s**2 * b * b],
                        [0.5 * self.s**2 * b * b, self._v(dt)]])
        z = np.linalg.cholesky(cov) @ self.rng.standard_normal((2, self.paths))
        integral = self.x * b + z[1]
        self.x = self.x * math.exp(-self.k * dt) + z[0]
        alpha = -math.log(self.discount.discount(y)) + 0.5 * self._v(y)
        step_alpha, self.alpha = alpha - self.alpha, alpha
        self.time = y
        out: np.ndarray = np.exp(-(integral + step_alpha))
        return out

    def get_value(self, name: str) -> np.ndarray | None:
        if name == self.factor_name:
            return self.x.copy()
        if name not in self.bonds:
            return None
        t, big_t = self.time, self.bonds[name]
        log_a = math.log(self.discount.discount(big_t) / self.discount.discount(t)) \
            + 0.5 * (self._v(big_t - t) - self._v(big_t) + self._v(t))
        out: np.ndarray = np.exp(log_a - self._b(self.k, big_t - t) * self.x)
        return out
