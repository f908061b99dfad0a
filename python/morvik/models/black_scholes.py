"""The Black-Scholes model: closed-form references (Black-Scholes-Merton
prices and Greeks, digitals, the implied volatility, geometric Asians and a
continuously monitored down-and-out call) and its path simulators
(`CorrelatedGBM`, `GBM`).

Continuous rates and yields, times in 365-day years (the engine's
convention). Used by the demo, by the tests, as control variates and as a
check on any engine.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from statistics import NormalDist
from typing import Any

import _morvik
import numpy as np

from .. import _rules
from .._base.deprecation import keyword_only
from .._base.errors import ArgumentError, ImpliedVolError, MarketError
from .._base.methods import GridMethod
from .._base.reals import finite_real
from .._base.units import check_unit
from ..market.blocks import BlockName, BsBlock, Dataset, FdBlock, curve_from_dataset, dataset
from ..market.curve import Curve
from .base import Seed, _Simulator
from .sampling import Sampler
from .model import NODE_EXPONENT_LIMIT, FlatMarketLike, GridModel, ModelBlock

__all__ = [
    "BlackScholes",
    "CorrelatedGBM",
    "GBM",
    "Greeks",
    "ImpliedVolError",
    "down_and_out_call",
    "geometric_asian",
    "implied_vol",
]

# Φ through erfc (the core's copy): accurate far in the lower tail, where
# 1 + erf(x) loses every digit.
_cdf = _rules.normal_cdf
_N = NormalDist()


@dataclass(frozen=True)
class Greeks:
    price: float
    delta: float
    gamma: float
    vega: float
    rho: float

    def _repr_html_(self) -> str:
        from .._base.frames import html_table

        return html_table("Greeks", ["price", "delta", "gamma", "vega", "rho"],
                          [[self.price, self.delta, self.gamma, self.vega, self.rho]])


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

    def __post_init__(self) -> None:
        check_unit(self.rate, "rate")
        check_unit(self.dividend, "dividend")
        check_unit(self.vol, "vol", "vol")

    @property
    def forward(self) -> float:
        """The forward price for the expiry: S·e^((r − q)T)."""
        return self.spot * math.exp((self.rate - self.dividend) * self.expiry)

    @property
    def discount(self) -> float:
        """The discount factor to the expiry: e^(−rT)."""
        return math.exp(-self.rate * self.expiry)

    def _d(self, strike: float) -> tuple[float, float]:
        sd = self.vol * math.sqrt(self.expiry)
        if sd == 0.0:
            raise MarketError("the d-terms need a positive volatility and expiry")
        d1 = (math.log(self.forward / strike) + 0.5 * sd * sd) / sd
        return d1, d1 - sd

    def price(self, strike: float, kind: str = "call") -> float:
        """The price of a European call or put (`kind`) struck at `strike`."""
        if self.vol * self.expiry == 0.0:
            intrinsic = self.forward - strike if kind == "call" else strike - self.forward
            return self.discount * max(intrinsic, 0.0)
        d1, d2 = self._d(strike)
        f, df = self.forward, self.discount
        if kind == "call":
            return df * (f * _cdf(d1) - strike * _cdf(d2))
        return df * (strike * _cdf(-d2) - f * _cdf(-d1))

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
            delta = growth * _cdf(d1)
            rho = strike * t * self.discount * _cdf(d2)
        else:
            delta = growth * (_cdf(d1) - 1.0)
            rho = -strike * t * self.discount * _cdf(-d2)
        return Greeks(self.price(strike, kind), delta, gamma, vega, rho)

    def digital(self, strike: float, cash: float = 1.0, kind: str = "call") -> float:
        """`cash` paid at expiry if the asset ends above (call) / below (put) `strike`."""
        _, d2 = self._d(strike)
        return cash * self.discount * _cdf(d2 if kind == "call" else -d2)


def _black_otm(forward: float, strike: float, sd: float, call: bool) -> float:
    """Undiscounted Black price for a total standard deviation `sd`."""
    if sd <= 0.0:
        return max(forward - strike, 0.0) if call else max(strike - forward, 0.0)
    d1 = math.log(forward / strike) / sd + 0.5 * sd
    d2 = d1 - sd
    if call:
        return forward * _cdf(d1) - strike * _cdf(d2)
    return strike * _cdf(-d2) - forward * _cdf(-d1)


def implied_vol(
    price: float,
    spot: float,
    strike: float,
    expiry: float,
    *,
    rate: float = 0.0,
    dividend: float = 0.0,
    kind: str = "call",
) -> float:
    """The Black-Scholes volatility that reproduces `price`.

    The price must lie strictly inside the no-arbitrage bounds (above the
    discounted intrinsic value on the forward, below the discounted forward
    for a call or the discounted strike for a put); otherwise
    `ImpliedVolError` says which bound it breaks. The solve runs on the
    out-of-the-money option (put-call parity) and on the logarithm of its
    price, so deep out-of-the-money prices keep their digits: Newton steps
    on the total deviation σ√T, kept inside a bracket that every step
    narrows, with bisection when a step would leave it."""
    if kind not in ("call", "put"):
        raise ArgumentError(f"kind must be 'call' or 'put', not {kind!r}")
    price, spot, strike, expiry, rate, dividend = (
        finite_real(value, name, ImpliedVolError)
        for name, value in (("price", price), ("spot", spot), ("strike", strike), ("expiry", expiry),
                            ("rate", rate), ("dividend", dividend))
    )
    if spot <= 0.0 or strike <= 0.0 or expiry <= 0.0:
        raise ImpliedVolError("spot, strike and expiry must be positive")
    check_unit(rate, "rate")
    check_unit(dividend, "dividend")
    try:
        discount = math.exp(-rate * expiry)
        forward = spot * math.exp((rate - dividend) * expiry)
    except OverflowError:
        discount = forward = math.inf
    if not (math.isfinite(forward) and 0.0 < discount < math.inf and forward > 0.0):
        raise ImpliedVolError(
            f"the discount factor ({discount:g}) or the forward ({forward:g}) of rate {rate:g}, dividend {dividend:g} "
            f"and expiry {expiry:g} is not a positive finite number: are the rates decimals and the expiry in years?"
        )
    call = kind == "call"
    undiscounted = price / discount
    intrinsic = max(forward - strike, 0.0) if call else max(strike - forward, 0.0)
    ceiling = forward if call else strike
    if not intrinsic < undiscounted < ceiling:
        raise ImpliedVolError(
            f"a {kind} price of {price!r} is outside the no-arbitrage bounds "
            f"({discount * intrinsic!r}, {discount * ceiling!r}) exclusive: no volatility reproduces it"
        )
    # The out-of-the-money side: its price is all time value.
    otm_call = forward <= strike  # at the money: the call
    if otm_call != call:
        undiscounted = undiscounted - (forward - strike) if call else undiscounted + (forward - strike)
    if not undiscounted > 0.0:
        raise ImpliedVolError(f"the {kind} price {price!r} leaves no time value to solve for (rounding at the bound)")
    target = math.log(undiscounted)

    def objective(value: float) -> float:
        return math.log(value) - target if value > 0.0 else -math.inf

    lo, hi = 0.0, 1.0
    while objective(_black_otm(forward, strike, hi, otm_call)) < 0.0:
        lo, hi = hi, 2.0 * hi
        if hi > 1e3:
            raise ImpliedVolError(f"no volatility up to {hi / math.sqrt(expiry):.3g} reproduces {price!r}")
    sd = 0.5 * (lo + hi)
    for _ in range(200):
        value = _black_otm(forward, strike, sd, otm_call)
        f = objective(value)
        if f == 0.0:
            break
        if f < 0.0:
            lo = sd
        else:
            hi = sd
        d1 = math.log(forward / strike) / sd + 0.5 * sd
        slope = forward * math.exp(-0.5 * d1 * d1) / math.sqrt(2.0 * math.pi) / value if value > 0.0 else 0.0
        step = sd - f / slope if slope > 0.0 and math.isfinite(f) else math.nan
        following = step if lo < step < hi else 0.5 * (lo + hi)
        if abs(following - sd) <= 1e-15 * sd or hi - lo <= 1e-15 * hi:
            sd = following
            break
        sd = following
    return sd / math.sqrt(expiry)


def geometric_asian(
    spot: float,
    strike: float,
    fixings: list[float],
    expiry: float,
    *,
    rate: float,
    vol: float,
    dividend: float = 0.0,
    kind: str = "call",
) -> float:
    """The price of an option on the geometric average of the asset at the
    fixing times (years), paid at `expiry`, under Black-Scholes: the log of
    the average is normal, with variance σ²/n² Σᵢⱼ min(tᵢ, tⱼ)."""
    n = len(fixings)
    if n == 0:
        raise MarketError("a geometric average needs at least one fixing")
    mean = sum(math.log(spot) + (rate - dividend - 0.5 * vol * vol) * t for t in fixings) / n
    ordered = sorted(fixings)
    # Σᵢⱼ min(tᵢ, tⱼ) = Σₖ (2(n − k) − 1) t₍ₖ₎ over the sorted times
    variance = vol * vol * sum((2 * (n - k) - 1) * t for k, t in enumerate(ordered)) / (n * n)
    sd = math.sqrt(variance)
    average_forward = math.exp(mean + 0.5 * variance)
    return math.exp(-rate * expiry) * _black_otm(average_forward, strike, sd, kind == "call")


def down_and_out_call(
    spot: float,
    strike: float,
    barrier: float,
    expiry: float,
    *,
    rate: float,
    vol: float,
    dividend: float = 0.0,
) -> float:
    """A down-and-out call with a continuously monitored barrier at or below
    the strike, under Black-Scholes (the call less its reflected image)."""
    if not 0.0 < barrier <= strike or barrier >= spot:
        raise MarketError("this formula needs 0 < barrier <= strike and barrier < spot")
    bs = BlackScholes(spot, rate, vol, expiry, dividend)
    lam = (rate - dividend + 0.5 * vol * vol) / (vol * vol)
    image = BlackScholes(barrier * barrier / spot, rate, vol, expiry, dividend)
    reflection = math.pow(barrier / spot, 2.0 * lam - 2.0)
    return bs.price(strike, "call") - reflection * image.price(strike, "call")


# -- path simulators ---------------------------------------------------------


def _curve_triple(curve: Curve) -> tuple[str, list[float], list[float]]:
    """A curve as the core's paths take it: (kind, times, values)."""
    return (curve.kind, curve.points[:, 0].tolist(), curve.points[:, 1].tolist())


@keyword_only("correlation")
class CorrelatedGBM(_Simulator):
    """Geometric Brownian motions, correlated, each centred on its forward curve.

    S_i(t) = F_i(t) · exp(∫₀ᵗ σ_i dW_i − ½∫₀ᵗ σ_i²), with W correlated by
    `correlation`; rates are deterministic, taken from the `discount` curve,
    so each step's discount factor is one number for all paths (dividends
    come in through the forward curves).

    `vols` gives each asset one volatility, or with `vol_times` (the ends of
    the pieces, increasing year fractions) one per piece: asset i has
    volatility ``vols[i][k]`` up to ``vol_times[k]``, the last one going on
    beyond. The paths are drawn in the engine's core, in blocks of paths on
    `threads` threads (default: the cores this process may use); the numbers
    do not depend on the thread count."""

    def __init__(
        self,
        forwards: Mapping[str, Curve],
        vols: Mapping[str, Any] | Sequence[Any],
        discount: Curve,
        *,
        correlation: Any = None,
        paths: int,
        seed: Seed = 0,
        antithetic: bool = False,
        sampler: Sampler = "pseudo",
        vol_times: Sequence[float] | None = None,
        threads: int | None = None,
    ) -> None:
        self.names = list(forwards)
        if not self.names:
            raise MarketError("at least one asset is needed")
        self.forwards = dict(forwards)
        vol_list = [vols[n] for n in self.names] if isinstance(vols, Mapping) else list(vols)
        if len(vol_list) != len(self.names):
            raise MarketError("one volatility per asset is needed")
        knots = 1 if vol_times is None else len(vol_times)
        try:
            self.vols = np.array(vol_list, dtype=np.float64)
            self.vol_times = None if vol_times is None else np.array(vol_times, dtype=np.float64)
        except (TypeError, ValueError, OverflowError):
            raise MarketError(f"volatilities must be real numbers, one per asset (and volatility time), not "
                              f"{vol_list!r}"[:300]) from None
        if self.vol_times is not None and (self.vol_times.ndim != 1 or knots < 1
                                           or self.vols.shape != (len(self.names), knots)):
            raise MarketError(f"with vol_times each asset needs one volatility per time ({knots}): vols of shape "
                              f"{self.vols.shape} for {len(self.names)} assets")
        if self.vol_times is None and self.vols.ndim != 1:
            raise MarketError("one volatility per asset is needed (pass vol_times for a term structure)")
        if not np.all(np.isfinite(self.vols)) or np.any(self.vols < 0.0):
            raise MarketError("volatilities must be finite and not negative")
        check_unit(self.vols.ravel().tolist(), "the volatility" if self.vols.size == 1 else "the volatilities", "vol")
        n = len(self.names)
        corr = np.eye(n) if correlation is None else np.array(correlation, dtype=np.float64)
        if corr.shape != (n, n) or not np.allclose(corr, corr.T) or not np.allclose(np.diag(corr), 1.0):
            raise MarketError("correlation must be a symmetric matrix with a unit diagonal, one row per asset")
        try:
            self._chol = np.linalg.cholesky(corr)
        except np.linalg.LinAlgError:
            raise MarketError("correlation matrix is not positive definite") from None
        self._corr = (corr + corr.T) / 2.0
        np.fill_diagonal(self._corr, 1.0)
        self.discount = discount
        self._factors = n
        super().__init__(paths, seed, antithetic, sampler, threads)

    def _make_native(self, threads: int) -> Any:
        times = [1.0] if self.vol_times is None else self.vol_times.tolist()
        return _morvik.gbm_paths(self.names, [_curve_triple(self.forwards[n]) for n in self.names],
                                 _curve_triple(self.discount), times, self.vols.ravel().tolist(),
                                 self._corr.ravel().tolist(), self.paths, self.antithetic, threads)

    def advance(self, year_fraction: float) -> float:
        """Move every path to `year_fraction` years after the pricing time; returns that step's discount factor
        (one for all paths)."""
        step: float = super().advance(year_fraction)
        return step

    def value(self, name: str) -> np.ndarray:
        """The simulated values of asset `name` on every path at the current time."""
        out = _Simulator.get_value(self, name)  # the paths' own answer, whatever a subclass's get_value does
        if out is None:
            raise MarketError(f"{name!r} is not one of the simulated assets ({', '.join(map(repr, self.names))})"[:300])
        return out


class GBM(CorrelatedGBM):
    """One asset in geometric Brownian motion around its forward curve."""

    def __init__(
        self,
        asset: str,
        forward: Curve,
        vol: Any,
        discount: Curve,
        *,
        paths: int,
        seed: Seed = 0,
        antithetic: bool = False,
        sampler: Sampler = "pseudo",
        vol_times: Sequence[float] | None = None,
        threads: int | None = None,
    ) -> None:
        if not isinstance(asset, str):
            raise MarketError(f"asset must be the asset's name (a str), not {asset!r}"[:300])
        super().__init__({asset: forward}, [vol], discount, paths=paths, seed=seed, antithetic=antithetic,
                         sampler=sampler, vol_times=vol_times, threads=threads)


# -- the grid model ------------------------------------------------------


class BlackScholesGrid:
    """The model of "fd_bs": the log of the BS block's asset on the grid,
    centred on its forward at the pricing time, volatility BS.VOL."""

    method: GridMethod = "fd_bs"
    block: ModelBlock = "BS"
    settings: BlockName = "FD"
    grid = True
    releases_gil = True
    flat_vol = True
    spot_on_grid = True

    def flat_dataset(self, market: FlatMarketLike, flags: int) -> Dataset:
        fd = FdBlock(market.n_x, market.bs_max_x, market.timestep, flags=flags)
        return dataset(market.base, market.pricing_ms, market.curves(), fd=fd, bs=BsBlock(market.asset, market.vol))

    def random_assets(self, data: Mapping[str, Any]) -> tuple[str, ...]:
        if not isinstance(data.get("BS"), Mapping) or "ASSET" not in data["BS"]:
            raise MarketError("fd_bs needs the dataset's BS block (ASSET and VOL): dataset(..., bs=BsBlock(asset, vol)) "
                              "or FlatMarket.dataset('fd_bs')")
        return (str(data["BS"]["ASSET"]),)

    def vol_key(self, data: Mapping[str, Any]) -> tuple[str, str] | None:
        return ("BS", "VOL")

    def grid_moments(self, data: Mapping[str, Any], times: Sequence[float]) -> tuple[float, list[tuple[float, float]]]:
        # The log-asset drifts with its forward and loses σ²t/2.
        asset = data["BS"]["ASSET"]
        if asset == data["BASE"]:
            logs = [0.0] * (len(times) + 1)
        else:
            logs = curve_from_dataset(data, asset).log_values([0.0, *times])
        vol = float(data["BS"]["VOL"])
        return logs[0], [(log - logs[0] - 0.5 * vol * vol * t, vol * math.sqrt(t)) for log, t in zip(logs[1:], times)]

    def sensitivity(self, data: Mapping[str, Any], t: float) -> float:
        return float(data["BS"]["VOL"]) * math.sqrt(t)

    def step_rate(self, data: Mapping[str, Any], horizon: float) -> float:
        return 0.0

    def variance_rate(self, data: Mapping[str, Any]) -> float:
        vol = float(data["BS"]["VOL"])
        return vol * vol

    def max_width(self, data: Mapping[str, Any], centre: float, horizon: float) -> float:
        # The nodes are e^(centre ± MAX_X): e^709.8 is the largest double.
        return NODE_EXPONENT_LIMIT - abs(centre)

    def coordinates(self, data: Mapping[str, Any]) -> np.ndarray:
        # Asset values (e^y): the engine centres the grid on the log of the
        # asset's forward at the pricing time (the base asset's forward is 1).
        fd = data["FD"]
        asset = data["BS"]["ASSET"]
        offset = 0.0 if asset == data["BASE"] else math.log(curve_from_dataset(data, asset).forward(0.0))
        return np.asarray(_rules.grid_asset_values(int(fd["N_X"]), float(fd["MAX_X"]), offset), dtype=np.float64)


BLACK_SCHOLES_GRID: GridModel = BlackScholesGrid()
