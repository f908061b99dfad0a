"""The Hull-White model: closed forms (bonds, bond options, caplets and
swaptions), calibration to swaption volatilities, and its path simulator
(`HullWhite`).

The one-factor model of the engines: r = x + α(t), dx = −κ x dt + σ dW,
x(0) = 0, with α fitted to a discount `Curve`. Zero-coupon bond options have
a closed form; a caplet is a put on a bond, and a European swaption is a
sum of bond options (Jamshidian's decomposition), so these are the
references for the grid and the prices that calibration fits.

Times are 365-day years from the pricing time, as on the engines' curves.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal, Union, overload

import _morvik
import numpy as np

from .. import _rules
from .._base.errors import CalibrationError, CalibrationWarning, MarketError
from .._base.methods import GridMethod
from .._base.times import TimeLike, to_ms, year_fraction
from .._base.units import check_unit, user_stacklevel
from ..market.blocks import BlockName, Dataset, FdBlock, HwBlock, dataset
from ..market.curve import Curve
from ..market.schedule import Schedule
from .base import Seed, _Simulator
from .sampling import Sampler
from .model import NODE_EXPONENT_LIMIT, FlatMarketLike, GridModel, ModelBlock

__all__ = ["CalibrationError", "HullWhite", "HullWhiteAnalytic", "HullWhiteFit", "SwaptionQuote", "calibrate_hull_white"]

# B(τ), the integrated variance and Φ are the core's own copies, so that the
# closed forms, the simulator and the grid engine agree to the last bit
# (including the rule for small κτ, where the closed form cancels).
_b = _rules.hull_white_b
_variance = _rules.hull_white_integrated_variance
_ncdf = _rules.normal_cdf

Times = Union[float, np.ndarray]
"""A time (or price) of the closed forms: a float, or an array of them."""


@dataclass(frozen=True)
class HullWhiteAnalytic:
    """Closed-form Hull-White prices on the discount curve `curve`."""

    curve: Curve
    mean_reversion: float
    vol: float

    def __post_init__(self) -> None:
        if not math.isfinite(self.mean_reversion):
            raise MarketError(f"mean_reversion must be finite, not {self.mean_reversion}")
        if not math.isfinite(self.vol) or self.vol < 0.0:
            raise MarketError(f"vol must be finite and not negative, not {self.vol}")
        check_unit(self.vol, "the Hull-White vol", "normal_vol")

    # -- the model's building blocks ----------------------------------

    def b(self, t: float, maturity: float) -> float:
        """B(t, T): the bond's sensitivity to x at t."""
        return _b(self.mean_reversion, maturity - t)

    def integrated_variance(self, t: float) -> float:
        """Var ∫₀ᵗ x ds = σ²/κ² [t − 2B(t) + B₂(t)] (σ²t³/3 at κ = 0)."""
        return _variance(self.mean_reversion, self.vol, t)

    @overload
    def bond_at(self, t: float, maturity: float, x: float) -> float: ...
    @overload
    def bond_at(self, t: Times, maturity: Times, x: Times) -> Times: ...

    def bond_at(self, t: Times, maturity: Times, x: Times) -> Times:
        """P(t, T) when the factor stands at x at time t (an array for arrays)."""
        out: Times = _rules.hull_white_bond_at(self.mean_reversion, self.vol, _times(t), _times(maturity),
                                               _discount(self.curve, t), _discount(self.curve, maturity), _times(x))
        return out

    @overload
    def bond_option_vol(self, expiry: float, maturity: float) -> float: ...
    @overload
    def bond_option_vol(self, expiry: Times, maturity: Times) -> Times: ...

    def bond_option_vol(self, expiry: Times, maturity: Times) -> Times:
        """σ_p: the standard deviation of ln P(expiry, maturity) (an array for arrays of times)."""
        out: Times = _rules.hull_white_bond_option_vol(self.mean_reversion, self.vol, _times(expiry),
                                                      _times(maturity))
        return out

    # -- prices ---------------------------------------------------------
    #
    # Each takes floats and gives a float, or takes arrays of one shape (and
    # floats, which stand for every element) and gives an array: a strip of
    # caplets is one call, not one call a caplet.

    @overload
    def bond_option(self, expiry: float, maturity: float, strike: float, kind: str = "call") -> float: ...
    @overload
    def bond_option(self, expiry: Times, maturity: Times, strike: Times, kind: str = "call") -> Times: ...

    def bond_option(self, expiry: Times, maturity: Times, strike: Times, kind: str = "call") -> Times:
        """Option at `expiry` to buy (call) or sell (put) the bond paying 1 at
        `maturity` for `strike`."""
        k = _positive(strike, "the bond option's strike")
        out: Times = _rules.hull_white_bond_option(self.mean_reversion, self.vol, _times(expiry), _times(maturity),
                                                   _discount(self.curve, expiry), _discount(self.curve, maturity),
                                                   k, kind == "call")
        return out

    @overload
    def caplet(self, start: float, end: float, accrual: float, strike: float, kind: str = "cap") -> float: ...
    @overload
    def caplet(self, start: Times, end: Times, accrual: Times, strike: Times, kind: str = "cap") -> Times: ...

    def caplet(self, start: Times, end: Times, accrual: Times, strike: Times, kind: str = "cap") -> Times:
        """A caplet (floorlet) on the simple rate over [start, end] with
        accrual fraction `accrual`, paid at `end`, notional 1: a put (call)
        on the bond, (1 + K·τ) of them struck at 1/(1 + K·τ)."""
        if type(start) is float and type(end) is float and type(accrual) is float and type(strike) is float:
            # one caplet: the checks below without their calls (a strip priced caplet by caplet makes many)
            if not 1.0 + strike * accrual > 0.0:
                raise MarketError(f"1 + strike × accrual must be positive, not {1.0 + strike * accrual}")
            d = self.curve.discount
            one: Times = _rules.hull_white_caplet(self.mean_reversion, self.vol, start, end, accrual, d(start), d(end),
                                                  strike, kind == "cap")
            return one
        tau, k = _times(accrual), _times(strike)
        _positive(1.0 + k * tau if type(k) is float and type(tau) is float else 1.0 + np.multiply(k, tau),
                  "1 + strike × accrual")
        out: Times = _rules.hull_white_caplet(self.mean_reversion, self.vol, _times(start), _times(end), tau,
                                              _discount(self.curve, start), _discount(self.curve, end), k,
                                              kind == "cap")
        return out

    def swaption(
        self,
        expiry: float,
        payment_times: Sequence[float],
        accruals: Sequence[float],
        strike: float,
        kind: str = "payer",
    ) -> float:
        """European swaption on notional 1 (Jamshidian): at `expiry` (the
        swap's start) enter a swap paying (payer) or receiving (receiver) the
        fixed `strike` with the given accruals against the floating leg."""
        spec = _SwaptionSpec.make(self.curve, expiry, payment_times, accruals, strike)
        return spec.price(self.mean_reversion, self.vol, kind)



def _times(t: Times) -> Times:
    """A float as it is (the compiled forms read it directly), anything else as a float64 array."""
    return t if type(t) is float else np.asarray(t, dtype=np.float64)


def _discount(curve: Curve, t: Times) -> Times:
    if isinstance(t, (float, int)):
        return curve.discount(t)
    return curve._discounts(t)


def _positive(x: Times, what: str) -> Times:
    """`x`, refused unless every element is positive (a log of it is taken)."""
    if type(x) is float:
        if not x > 0.0:
            raise MarketError(f"{what} must be positive, not {x}")
        return x
    a = np.asarray(x, dtype=np.float64)
    if not np.all(a > 0.0):
        bad = a.ravel()[int(np.argmin(a > 0.0))] if a.size else a
        raise MarketError(f"{what} must be positive, not {bad}")
    return a


@dataclass(frozen=True)
class _SwaptionSpec:
    """A European swaption with its discount factors looked up once, so
    that repricing under other κ and σ (calibration) is a few array ops."""

    expiry: float
    times: np.ndarray
    coupons: np.ndarray
    p_expiry: float
    p_times: np.ndarray

    @classmethod
    def make(cls, curve: Curve, expiry: float, times: Sequence[float], accruals: Sequence[float], strike: float) -> _SwaptionSpec:
        t = np.asarray(times, dtype=np.float64)
        c = np.asarray(accruals, dtype=np.float64) * float(strike)
        if t.size == 0 or t.size != c.size:
            raise MarketError("a swaption needs one accrual per payment time, and at least one")
        ts = t.tolist()  # a few Python comparisons cost less than NumPy's on a schedule's length
        if not (ts[0] > expiry >= 0.0) or any(b <= a for a, b in zip(ts, ts[1:])):
            raise MarketError("payment times must be increasing and after the expiry, which is not before the pricing time")
        c[-1] += 1.0
        return cls(float(expiry), t, c, curve.discount(expiry), curve._discounts(t))

    def price(self, kappa: float, sigma: float, kind: str) -> float:
        try:
            value: float = _rules.hull_white_swaption(kappa, sigma, self.expiry, self.p_expiry, self.times,
                                                      self.coupons, self.p_times, kind == "payer")
        except ValueError as exc:
            raise MarketError(str(exc)) from None
        return value


def annuity(curve: Curve, payment_times: Sequence[float], accruals: Sequence[float]) -> float:
    return sum(a * curve.discount(t) for a, t in zip(accruals, payment_times))


def forward_swap_rate(curve: Curve, start: float, payment_times: Sequence[float], accruals: Sequence[float]) -> float:
    return (curve.discount(start) - curve.discount(payment_times[-1])) / annuity(curve, payment_times, accruals)


# -- calibration --------------------------------------------------------

VolType = Literal["normal", "lognormal"]


@dataclass(frozen=True)
class SwaptionQuote:
    """A European swaption's volatility: exercise at the start of
    `schedule` into the swap of its periods at `strike` (default: at the
    money, the forward swap rate)."""

    schedule: Schedule
    vol: float
    strike: float | None = None
    kind: Literal["payer", "receiver"] = "payer"


@dataclass(frozen=True)
class HullWhiteFit:
    """Calibrated κ and σ, the model's volatilities for the quotes and what
    each misses its target by (model − target). `within_tolerance` is False
    when the best fit misses some quote by more than the tolerance asked
    for: the fit is then the least-squares best, for the user to judge."""

    mean_reversion: float
    vol: float
    model_vols: tuple[float, ...]
    residuals: tuple[float, ...]
    iterations: int
    within_tolerance: bool = True


def _phi(x: float) -> float:
    return math.exp(-0.5 * x * x) / math.sqrt(2.0 * math.pi)


def _quoted_price(vol_type: str, payer: bool, fwd: float, strike: float, vol: float, expiry: float, annuity_: float) -> float:
    sd = vol * math.sqrt(expiry)
    if vol_type == "normal":
        d = (fwd - strike) / sd
        body = (fwd - strike) * _ncdf(d) + sd * _phi(d) if payer else (strike - fwd) * _ncdf(-d) + sd * _phi(d)
        return annuity_ * body
    d1 = (math.log(fwd / strike) + 0.5 * sd * sd) / sd
    d2 = d1 - sd
    body = fwd * _ncdf(d1) - strike * _ncdf(d2) if payer else strike * _ncdf(-d2) - fwd * _ncdf(-d1)
    return annuity_ * body


def _vega(vol_type: str, fwd: float, strike: float, vol: float, expiry: float, annuity_: float) -> float:
    sd = vol * math.sqrt(expiry)
    if vol_type == "normal":
        return annuity_ * math.sqrt(expiry) * _phi((fwd - strike) / sd)
    d1 = (math.log(fwd / strike) + 0.5 * sd * sd) / sd
    return annuity_ * fwd * math.sqrt(expiry) * _phi(d1)


def _implied_vol(vol_type: str, payer: bool, fwd: float, strike: float, price: float, expiry: float, annuity_: float) -> float:
    """The volatility whose quoted price is `price` (nan when none is)."""
    lo, hi = 1e-12, 1.0 if vol_type == "normal" else 10.0
    f_lo = _quoted_price(vol_type, payer, fwd, strike, lo, expiry, annuity_) - price
    f_hi = _quoted_price(vol_type, payer, fwd, strike, hi, expiry, annuity_) - price
    if f_lo > 0.0 or f_hi < 0.0:
        return math.nan
    v = 0.5 * (lo + hi) if vol_type == "lognormal" else 0.01
    for _ in range(100):
        f = _quoted_price(vol_type, payer, fwd, strike, v, expiry, annuity_) - price
        if f > 0.0:
            hi = v
        else:
            lo = v
        vega = _vega(vol_type, fwd, strike, v, expiry, annuity_)
        nxt = v - f / vega if vega > 0.0 else 0.5 * (lo + hi)
        if not lo < nxt < hi:
            nxt = 0.5 * (lo + hi)
        if abs(nxt - v) <= 1e-15 * v:
            return nxt
        v = nxt
    return v


_SIGMA_BOUND = 1.0


def calibrate_hull_white(
    quotes: Sequence[SwaptionQuote],
    curve: Curve,
    pricing_time: TimeLike,
    *,
    mean_reversion: float = 0.03,
    fit_mean_reversion: bool = False,
    vol_type: VolType = "normal",
    tolerance: float = 1e-4,
) -> HullWhiteFit:
    """Hull-White σ (and κ, with `fit_mean_reversion`; else κ stays at
    `mean_reversion`, which is also the start of its search) fitted by
    least squares to the quotes' volatilities, priced with Jamshidian's
    formula. `vol_type` says how the quotes read: ``"normal"`` (absolute,
    0.01 = 100 basis points a year) or ``"lognormal"`` (Black).

    A fit that misses some quote by more than `tolerance` (in volatility)
    is still returned, as the least-squares best, with
    ``within_tolerance=False`` and a `CalibrationWarning` naming the worst
    quote: a downward-sloping strip that one σ cannot follow exactly is an
    ordinary market. Raises `CalibrationError` naming the quote when a
    quote is not usable or when no fit is possible (the model cannot price
    a quote, or the quotes lie beyond any σ the model takes).
    """
    if vol_type not in ("normal", "lognormal"):
        raise CalibrationError(f"vol_type must be 'normal' or 'lognormal', not {vol_type!r}")
    if not quotes:
        raise CalibrationError("at least one swaption quote is needed")
    if not math.isfinite(mean_reversion):
        raise CalibrationError(f"mean_reversion must be finite, not {mean_reversion}")
    pricing = to_ms(pricing_time)
    specs: list[tuple[_SwaptionSpec, str, float, float, float, float, float, float]] = []
    for i, q in enumerate(quotes):
        if not isinstance(q, SwaptionQuote) or not isinstance(q.schedule, Schedule):
            raise CalibrationError(f"quote {i} must be a SwaptionQuote on a Schedule")
        name = f"quote {i} (expiry {q.schedule.periods[0].start}, end {q.schedule.periods[-1].end})"
        if isinstance(q.vol, bool) or not isinstance(q.vol, (int, float)) or not (math.isfinite(q.vol) and q.vol > 0.0):
            raise CalibrationError(f"{name}: the volatility must be positive and finite, not {q.vol!r}")
        check_unit(q.vol, f"{name}: the {vol_type} volatility", "normal_vol" if vol_type == "normal" else "vol")
        if q.strike is not None:
            check_unit(q.strike, f"{name}: the strike")
        if q.kind not in ("payer", "receiver"):
            raise CalibrationError(f"{name}: kind must be 'payer' or 'receiver', not {q.kind!r}")
        expiry = year_fraction(q.schedule.start_times[0], pricing)
        times = [year_fraction(t, pricing) for t in q.schedule.payment_times]
        if not expiry > 0.0:
            raise CalibrationError(f"{name}: the expiry must be after the pricing time")
        try:
            fwd = forward_swap_rate(curve, expiry, times, q.schedule.accruals)
            ann = annuity(curve, times, q.schedule.accruals)
        except MarketError as exc:
            raise CalibrationError(f"{name}: {exc}") from None
        strike = fwd if q.strike is None else float(q.strike)
        if vol_type == "lognormal" and not (fwd > 0.0 and strike > 0.0):
            raise CalibrationError(f"{name}: lognormal volatilities need a positive forward and strike")
        target = _quoted_price(vol_type, q.kind == "payer", fwd, strike, float(q.vol), expiry, ann)
        vega = _vega(vol_type, fwd, strike, float(q.vol), expiry, ann)
        spec = _SwaptionSpec.make(curve, expiry, times, q.schedule.accruals, strike)
        specs.append((spec, name, fwd, strike, expiry, ann, target, vega))

    kinds = [q.kind for q in quotes]

    def unpack(p: np.ndarray) -> tuple[float, float]:
        kappa = float(p[1]) if fit_mean_reversion else float(mean_reversion)
        return kappa, math.exp(float(p[0]))

    def residuals(p: np.ndarray) -> np.ndarray:
        kappa, sigma = unpack(p)
        # Parameters far out (σ of whole units, κ driving the bonds to
        # overflow) count as infinitely bad: the solver steps back.
        if not (sigma < _SIGMA_BOUND and abs(kappa) < 5.0):
            return np.full(len(specs), math.inf)
        try:
            with np.errstate(all="ignore"):
                return np.array([(s[0].price(kappa, sigma, k) - s[6]) / s[7] for s, k in zip(specs, kinds)])
        except (MarketError, OverflowError, ZeroDivisionError):
            return np.full(len(specs), math.inf)

    # Start σ at 1% (κ, when fitted, at `mean_reversion`).
    p = np.array([math.log(0.01), float(mean_reversion)] if fit_mean_reversion else [math.log(0.01)])
    p, iterations = _levenberg_marquardt(residuals, p)
    kappa, sigma = unpack(p)
    model_vols: list[float] = []
    misses: list[float] = []
    for (spec, name, fwd, strike, expiry, ann, _, _), q in zip(specs, quotes):
        price = spec.price(kappa, sigma, q.kind)
        vol = _implied_vol(vol_type, q.kind == "payer", fwd, strike, price, expiry, ann)
        model_vols.append(vol)
        misses.append(vol - float(q.vol))
    worst = max(range(len(misses)), key=lambda i: abs(misses[i]) if math.isfinite(misses[i]) else math.inf)
    # The solver stepped up to the bound of the search (σ of whole units):
    # no σ the model takes reaches the quotes, so there is no fit to give.
    if not math.isfinite(misses[worst]) or sigma >= _SIGMA_BOUND * (1.0 - 1e-6):
        raise CalibrationError(
            f"Hull-White cannot fit {specs[worst][1]}: target volatility {quotes[worst].vol}, best fit "
            f"{model_vols[worst]} (kappa {kappa:.6g}, sigma {sigma:.6g}); the quote is out of the model's reach: "
            "check it (a volatility in percent? the vol_type?), or fit the mean reversion too"
        )
    within = abs(misses[worst]) <= tolerance
    if not within:
        warnings.warn(
            f"Hull-White's best fit misses {specs[worst][1]} by {misses[worst]:+.3g} in volatility (target "
            f"{quotes[worst].vol}, model {model_vols[worst]:.6g}; kappa {kappa:.6g}, sigma {sigma:.6g}), more than "
            f"the tolerance {tolerance:g}: the fit is returned with within_tolerance=False and its residuals; "
            "fit the mean reversion too, or pass a larger tolerance to accept it",
            CalibrationWarning, stacklevel=user_stacklevel(),
        )
    return HullWhiteFit(kappa, sigma, tuple(model_vols), tuple(misses), iterations, within)


def _levenberg_marquardt(fn: Callable[[np.ndarray], np.ndarray], p0: np.ndarray) -> tuple[np.ndarray, int]:
    """Least squares by Levenberg-Marquardt with forward-difference Jacobians."""
    p = p0.astype(np.float64)
    r = fn(p)
    cost = float(r @ r)
    lam = 1e-3
    it = 0
    for it in range(1, 200):
        if not math.isfinite(cost) or cost < 1e-30:
            break
        jac = np.empty((r.size, p.size))
        for j in range(p.size):
            h = 1e-7 * max(1.0, abs(p[j]))
            q = p.copy()
            q[j] += h
            jac[:, j] = (fn(q) - r) / h
        jtj = jac.T @ jac
        g = jac.T @ r
        improved = False
        for _ in range(30):
            step = np.linalg.solve(jtj + lam * np.diag(np.diag(jtj) + 1e-300), -g) if p.size else g
            q = p + step
            r_new = fn(q)
            cost_new = float(r_new @ r_new)
            if math.isfinite(cost_new) and cost_new < cost:
                small = float(np.max(np.abs(step))) <= 1e-15 * max(1.0, float(np.max(np.abs(p))))
                p, r, cost, lam = q, r_new, cost_new, max(lam / 3.0, 1e-12)
                improved = True
                if small:
                    return p, it
                break
            lam *= 4.0
        if not improved:
            break
    return p, it


# -- path simulator ----------------------------------------------------------


class HullWhite(_Simulator):
    """Hull-White short rate r = x + α(t), fitted to the `discount` curve.

    dx = −κ x dt + σ dW, x(0) = 0. Each step draws the pair (x(t), ∫x) from
    its exact joint normal law, and α is integrated in closed form so that
    the mean of the discount factors reproduces the curve's. `advance`
    returns the per-path discount factor of the step; `get_value` answers
    `factor_name` with x (when given), each name of `bonds` with the price
    at the current time of the zero-coupon bond maturing at that year
    fraction (exact under the model; usable as regressors for regression
    choices), and leaves other names to the curves. The paths are drawn in
    the engine's core, in blocks of paths on `threads` threads (default: the
    cores this process may use); the numbers do not depend on the thread
    count.
    """

    _factors = 2  # the factor and the part of its integral independent of it

    def __init__(
        self,
        discount: Curve,
        mean_reversion: float,
        vol: float,
        *,
        paths: int,
        seed: Seed = 0,
        antithetic: bool = False,
        sampler: Sampler = "pseudo",
        factor_name: str | None = None,
        bonds: Mapping[str, float] | None = None,
        threads: int | None = None,
    ) -> None:
        self.kappa = float(mean_reversion)
        self.sigma = float(vol)
        if not math.isfinite(self.kappa):
            raise MarketError("mean_reversion must be finite")
        if not math.isfinite(self.sigma) or self.sigma < 0.0:
            raise MarketError("vol must be finite and not negative")
        check_unit(self.sigma, "the Hull-White vol", "normal_vol")
        self.discount = discount
        self.factor_name = factor_name
        self.bonds = {str(k): float(v) for k, v in (bonds or {}).items()}
        for name, maturity in self.bonds.items():
            if not math.isfinite(maturity) or maturity < 0.0:
                raise MarketError(f"the maturity of bond {name!r} must be a finite year fraction, not {maturity}")
        super().__init__(paths, seed, antithetic, sampler, threads)

    def _make_native(self, threads: int) -> Any:
        curve = (self.discount.kind, self.discount.points[:, 0].tolist(), self.discount.points[:, 1].tolist())
        return _morvik.hull_white_paths(curve, self.kappa, self.sigma, self.factor_name, list(self.bonds.items()),
                                        self.paths, self.antithetic, threads)

    def integrated_variance(self, t: float) -> float:
        """Var of ∫₀ᵗ x: σ²/κ² [t − 2(1 − e^{−κt})/κ + (1 − e^{−2κt})/(2κ)]
        (σ² t³/3 at κ = 0, the Ho-Lee limit)."""
        return _variance(self.kappa, self.sigma, t)

    def advance(self, year_fraction: float) -> np.ndarray:
        """Move every path to `year_fraction` years after the pricing time (the
        factor and its integral drawn exactly); returns each path's discount
        factor over the step."""
        step: np.ndarray = super().advance(year_fraction)
        return step

    @property
    def factor(self) -> np.ndarray:
        """The factor x on every path at the current time (the short rate is x + α(t))."""
        x: np.ndarray = self._native.factor
        return x

    def bond_price(self, maturity: float) -> np.ndarray:
        """P(t, T) on every path at the current time t, for T >= t:
        P(0,T)/P(0,t) · exp(−B(t,T) x + (V(T−t) − V(T) + V(t)) / 2), with V
        the integrated variance of x and B = (1 − e^{−κ(T−t)})/κ."""
        try:
            out: np.ndarray = self._native.bond_price(float(maturity))
        except ValueError as e:
            raise MarketError(str(e)) from None
        return out


# -- the grid model ----------------------------------------------------------


class HullWhiteGrid:
    """The model of "fd_hw": the factor x on the grid (centred on 0), with
    κ and σ from the HW block; the base asset's curve is the one it makes
    random."""

    method: GridMethod = "fd_hw"
    block: ModelBlock = "HW"
    settings: BlockName = "FD"
    grid = True
    releases_gil = True
    flat_vol = False  # a FlatMarket's `vol` is the asset's; the rate's is `rate_vol`
    spot_on_grid = False

    def flat_dataset(self, market: FlatMarketLike, flags: int) -> Dataset:
        fd = FdBlock(market.n_x, market.hw_max_x, market.timestep, flags=flags)
        hw = HwBlock(market.mean_reversion, market.rate_vol)
        return dataset(market.base, market.pricing_ms, market.curves(), fd=fd, hw=hw)

    def random_assets(self, data: Mapping[str, Any]) -> tuple[str, ...]:
        return (str(data["BASE"]),)

    def vol_key(self, data: Mapping[str, Any]) -> tuple[str, str] | None:
        return ("HW", "VOL")

    def grid_moments(self, data: Mapping[str, Any], times: Sequence[float]) -> tuple[float, list[tuple[float, float]]]:
        # Under the t-forward measure x(t) has mean −σ²B(t)²/2 (σ²t²/2 as
        # κ → 0) and variance σ²B₂(t), B₂ taken at 2κ.
        kappa, sigma = float(data["HW"]["MEANREV"]), float(data["HW"]["VOL"])
        t = np.asarray(times, dtype=np.float64)
        b, b2 = _b(kappa, t), _b(2.0 * kappa, t)
        means = -0.5 * sigma * sigma * b * b
        sds = sigma * np.sqrt(np.maximum(b2, 0.0))
        return 0.0, [(float(m), float(s)) for m, s in zip(means, sds)]

    def sensitivity(self, data: Mapping[str, Any], t: float) -> float:
        return _b(float(data["HW"]["MEANREV"]), t)

    def step_rate(self, data: Mapping[str, Any], horizon: float) -> float:
        # Shifting α at the start of each step is accurate while σ²B²·dt is
        # small; the averaged shift has no such limit.
        if str(data["HW"].get("SHIFT", "START")).upper() == "AVERAGE":
            return 0.0
        sb = float(data["HW"]["VOL"]) * self.sensitivity(data, horizon)
        return sb * sb if sb > 0.0 else 0.0

    def variance_rate(self, data: Mapping[str, Any]) -> float:
        sigma = float(data["HW"]["VOL"])
        return sigma * sigma

    def max_width(self, data: Mapping[str, Any], centre: float, horizon: float) -> float:
        # A bond on the grid is A·e^(−B(τ)x), B at most B(horizon).
        b = self.sensitivity(data, horizon)
        return NODE_EXPONENT_LIMIT / b if b > 0.0 else math.inf

    def coordinates(self, data: Mapping[str, Any]) -> np.ndarray:
        fd = data["FD"]
        return np.asarray(_rules.grid_nodes(int(fd["N_X"]), float(fd["MAX_X"])), dtype=np.float64)


HULL_WHITE_GRID: GridModel = HullWhiteGrid()
