"""Closed-form references: Black-Scholes-Merton prices and Greeks, digitals.

Continuous rates and yields, times in 365-day years (the engine's
convention). Used by the demo, by the tests and as a check on any engine.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from statistics import NormalDist

__all__ = ["BlackScholes", "Greeks"]

_N = NormalDist()


@dataclass(frozen=True)
class Greeks:
    price: float
    delta: float
    gamma: float
    vega: float
    rho: float


@dataclass(frozen=True)
class BlackScholes:
    """A European option on an asset with spot `spot`, dividend yield
    `dividend`, volatility `vol`, under a flat rate `rate`, expiring in
    `expiry` years."""

    spot: float
    rate: float
    vol: float
    expiry: float
    dividend: float = 0.0

    @property
    def forward(self) -> float:
        return self.spot * math.exp((self.rate - self.dividend) * self.expiry)

    @property
    def discount(self) -> float:
        return math.exp(-self.rate * self.expiry)

    def _d(self, strike: float) -> tuple[float, float]:
        sd = self.vol * math.sqrt(self.expiry)
        if sd == 0.0:
            raise ValueError("the d-terms need a positive volatility and expiry")
        d1 = (math.log(self.forward / strike) + 0.5 * sd * sd) / sd
        return d1, d1 - sd

    def price(self, strike: float, kind: str = "call") -> float:
        if self.vol * self.expiry == 0.0:
            intrinsic = self.forward - strike if kind == "call" else strike - self.forward
            return self.discount * max(intrinsic, 0.0)
        d1, d2 = self._d(strike)
        f, df = self.forward, self.discount
        if kind == "call":
            return df * (f * _N.cdf(d1) - strike * _N.cdf(d2))
        return df * (strike * _N.cdf(-d2) - f * _N.cdf(-d1))

    def greeks(self, strike: float, kind: str = "call") -> Greeks:
        """Delta and gamma in the spot, vega per unit of volatility, rho per
        unit of rate (the dividend yield held fixed)."""
        d1, d2 = self._d(strike)
        t, q = self.expiry, self.dividend
        growth = math.exp(-q * t)
        sqrt_t = math.sqrt(t)
        gamma = growth * _N.pdf(d1) / (self.spot * self.vol * sqrt_t)
        vega = self.spot * growth * _N.pdf(d1) * sqrt_t
        if kind == "call":
            delta = growth * _N.cdf(d1)
            rho = strike * t * self.discount * _N.cdf(d2)
        else:
            delta = growth * (_N.cdf(d1) - 1.0)
            rho = -strike * t * self.discount * _N.cdf(-d2)
        return Greeks(self.price(strike, kind), delta, gamma, vega, rho)

    def digital(self, strike: float, cash: float = 1.0, kind: str = "call") -> float:
        """`cash` paid at expiry if the asset ends above (call) / below (put) `strike`."""
        _, d2 = self._d(strike)
        return cash * self.discount * _N.cdf(d2 if kind == "call" else -d2)
