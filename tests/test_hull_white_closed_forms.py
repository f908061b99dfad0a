"""Hull-White's closed forms: arrays give each element the scalar's bits, the
swaption agrees with the expectation it stands for, and the limits hold."""

from __future__ import annotations

import pickle

import numpy as np
import pytest

from morvik.market import Curve, MarketError
from morvik.models import HullWhiteAnalytic
from rates_util import CURVE, KAPPA, MODEL, SIGMA


def test_arrays_give_each_element_the_scalar_bits() -> None:
    start = np.array([[0.25, 1.0, 5.0], [9.75, 0.0, 2.5]])
    end, accrual = start + 0.25, np.full(start.shape, 0.25)
    strike = np.array([[0.01, 0.035, 0.05], [0.2, 0.03, 0.0]])
    cases = [
        (MODEL.caplet, (start, end, accrual, strike), ("cap", "floor")),
        (MODEL.bond_option, (start, end + 5.0, np.exp(-0.03 * (end + 5.0 - start))), ("call", "put")),
        (lambda t, big_t, x, _: MODEL.bond_at(t, big_t, x), (start, end + 5.0, strike - 0.02), (None,)),
    ]
    for fn, args, kinds in cases:
        for kind in kinds:
            out = fn(*args, kind)  # type: ignore[operator]
            assert isinstance(out, np.ndarray) and out.shape == start.shape
            scalars = [fn(*(float(a[i]) for a in args), kind) for i in np.ndindex(start.shape)]  # type: ignore[operator]
            assert [float(v).hex() for v in out.ravel()] == [float(v).hex() for v in scalars]
    # A float stands for every element; a list reads as an array.
    assert np.array_equal(MODEL.caplet(start, end, 0.25, 0.035), MODEL.caplet(start, end, accrual, np.full(start.shape, 0.035)))
    assert np.array_equal(MODEL.bond_option_vol([1.0, 2.0], 3.0), [MODEL.bond_option_vol(1.0, 3.0), MODEL.bond_option_vol(2.0, 3.0)])
    with pytest.raises(ValueError, match="shape"):
        MODEL.caplet(start, end[:, :2], 0.25, 0.035)


def _swaption_by_integration(model: HullWhiteAnalytic, expiry: float, times: list[float], coupons: list[float],
                             payer: bool) -> float:
    """P(0, expiry)·E[(±(1 − Σ c_i P(expiry, t_i)))⁺] under the expiry-forward measure, where the factor is
    normal with mean −σ²B(expiry)²/2 and variance σ²B₂(expiry): a dense trapezoid over ±12 standard deviations."""
    b = model.b(0.0, expiry)
    kappa, sigma = model.mean_reversion, model.vol
    var = sigma**2 * (b if kappa == 0.0 else (1.0 - np.exp(-2.0 * kappa * expiry)) / (2.0 * kappa))
    mean, sd = -0.5 * sigma**2 * b * b, np.sqrt(var)
    x = mean + sd * np.linspace(-12.0, 12.0, 400_001)
    bond = sum(c * np.array([model.bond_at(expiry, t, 0.0)]) * np.exp(-model.b(expiry, t) * x)
               for c, t in zip(coupons, times))
    payoff = np.maximum(1.0 - bond if payer else bond - 1.0, 0.0)
    density = np.exp(-0.5 * ((x - mean) / sd) ** 2) / (sd * np.sqrt(2.0 * np.pi))
    return model.curve.discount(expiry) * float(np.trapezoid(payoff * density, x))


@pytest.mark.parametrize("kappa", [KAPPA, 0.4, -0.02])
@pytest.mark.parametrize("kind", ["payer", "receiver"])
def test_jamshidian_swaption_is_the_expectation_it_decomposes(kappa: float, kind: str) -> None:
    model = HullWhiteAnalytic(CURVE, kappa, SIGMA)
    expiry, times = 3.0, [3.5 + 0.5 * i for i in range(14)]
    for strike in (0.02, 0.035, 0.05):
        coupons = [0.5 * strike] * 13 + [1.0 + 0.5 * strike]
        value = model.swaption(expiry, times, [0.5] * 14, strike, kind)
        assert value == pytest.approx(_swaption_by_integration(model, expiry, times, coupons, kind == "payer"),
                                      abs=2e-11)


def test_limits_no_volatility_and_no_mean_reversion() -> None:
    expiry, times, accruals = 2.0, [3.0, 4.0, 5.0], [1.0, 1.0, 1.0]
    p = [CURVE.discount(t) for t in times]
    forward_swap = CURVE.discount(expiry) - sum(0.03 * a * d for a, d in zip(accruals, p)) - p[-1]
    still = HullWhiteAnalytic(CURVE, KAPPA, 0.0)
    assert still.swaption(expiry, times, accruals, 0.03, "payer") == pytest.approx(max(forward_swap, 0.0), abs=1e-16)
    assert still.swaption(expiry, times, accruals, 0.03, "receiver") == pytest.approx(max(-forward_swap, 0.0), abs=1e-16)
    assert still.caplet(1.0, 1.5, 0.5, 0.0, "floor") == 0.0
    # κ → 0 joins the Ho-Lee limit smoothly, across the small-κτ rule.
    for small in (1e-7, 1e-10):
        near, at = HullWhiteAnalytic(CURVE, small, SIGMA), HullWhiteAnalytic(CURVE, 0.0, SIGMA)
        assert near.swaption(expiry, times, accruals, 0.03) == pytest.approx(at.swaption(expiry, times, accruals, 0.03),
                                                                            rel=1e-6)
        assert near.caplet(1.0, 1.5, 0.5, 0.03) == pytest.approx(at.caplet(1.0, 1.5, 0.5, 0.03), rel=1e-6)


@pytest.mark.parametrize(("call", "message"), [
    (lambda: MODEL.bond_option(1.0, 2.0, 0.0), "strike must be positive"),
    (lambda: MODEL.bond_option(np.array([1.0, 2.0]), 3.0, np.array([0.9, -0.1])), "strike must be positive, not -0.1"),
    (lambda: MODEL.caplet(1.0, 2.0, 1.0, -1.5), "1 \\+ strike × accrual must be positive"),
    (lambda: MODEL.caplet(np.array([1.0, 29.0]), np.array([2.0, 31.0]), 1.0, 0.03), "time 31.0 is outside the curve"),
    (lambda: MODEL.swaption(1.0, [2.0, 2.0], [1.0, 1.0], 0.03), "increasing"),
    (lambda: MODEL.swaption(1.0, [2.0], [1.0, 1.0], 0.03), "one accrual per payment time"),
])
def test_what_the_closed_forms_cannot_price_is_refused(call, message: str) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(MarketError, match=message):
        call()


def test_a_curve_sent_to_another_process_evaluates_alike() -> None:
    curve = Curve.from_zero_rates([0.0, 5.0, 30.0], [0.02, 0.03, 0.04])
    copy = pickle.loads(pickle.dumps(curve))
    assert copy.discount(7.5) == curve.discount(7.5) and copy.log_value(0.3) == curve.log_value(0.3)
