"""Hull-White on the finite-difference grid: the curve fit, Jamshidian's bond option, the VOL = 0 edge."""

import math

import numpy as np
import pytest

import _morvik
from events_util import make_events
from fd_util import N, YEAR, fd_dataset, flat_zero_curve, one_payment

RATE = 0.05


def hw_price(events, assets, *, kappa=0.1, vol=0.01, n_x=200, max_x=0.1, timestep=1 / 365, shift=None, **kw):
    hw = {"MEANREV": kappa, "VOL": vol} | ({} if shift is None else {"SHIFT": shift})
    ds = fd_dataset(assets, n_x=n_x, max_x=max_x, timestep=timestep, HW=hw, **kw)
    return _morvik.fd_hullwhite_price(events, None, ds, {})


UPWARD = ("ZERO_RATES", np.array([[0.0, 0.02], [1.0, 0.03], [2.0, 0.035], [5.0, 0.04], [10.0, 0.045]]))


@pytest.mark.parametrize("curve", [flat_zero_curve(RATE), UPWARD], ids=["flat", "upward"])
@pytest.mark.parametrize("maturity", [1.0, 4.0])
def test_zero_coupon_bond_reproduces_the_discount_curve(curve, maturity):
    times, rates = curve[1][:, 0], curve[1][:, 1]
    discount = math.exp(-maturity * np.interp(maturity, times, times * rates) / maturity)
    price = hw_price(one_payment(int(maturity * YEAR)), {"USD": curve})
    assert price == pytest.approx(discount, rel=2e-5)


def jamshidian_call(kappa, sigma, expiry, maturity, strike, rate):
    p_t, p_s = math.exp(-rate * expiry), math.exp(-rate * maturity)
    sigma_p = sigma / kappa * (1 - math.exp(-kappa * (maturity - expiry))) * math.sqrt(
        (1 - math.exp(-2 * kappa * expiry)) / (2 * kappa))
    h = math.log(p_s / (strike * p_t)) / sigma_p + sigma_p / 2
    return p_s * N(h) - strike * p_t * N(h - sigma_p)


@pytest.mark.parametrize("strike", [0.88, 0.905, 0.93])
def test_bond_option_matches_jamshidian(strike):
    # The bond pays 1 at three years; at one year the holder may take
    # bond − K instead of nothing (a choice on a track holding the bond).
    expiry, maturity = YEAR, 3 * YEAR
    events = make_events([expiry, expiry, expiry, maturity], ["price", "x", "x", "bond"], [">", "+", "+", "+"],
                         [1.0, -strike, 1.0, 1.0], ["x", "USD", "bond", "USD"])
    price = hw_price(events, {"USD": flat_zero_curve(RATE)})
    reference = jamshidian_call(0.1, 0.01, 1.0, 3.0, strike, RATE)
    assert price == pytest.approx(reference, rel=2e-3, abs=2e-5)


def bond_option_events(expiry, maturity, strike):
    return make_events([expiry, expiry, expiry, maturity], ["price", "x", "x", "bond"], [">", "+", "+", "+"],
                       [1.0, -strike, 1.0, 1.0], ["x", "USD", "bond", "USD"])


TWENTY_YEARS = flat_zero_curve(RATE, 30.0)


@pytest.mark.parametrize("case, steps", [
    ("20y bond", (50, 100, 200, 400)),
    ("10y into 20y bond option", (80, 160, 320, 640)),  # past the payoff kink's early noise
])
@pytest.mark.parametrize("shift, order", [("AVERAGE", 2), ("START", 1)])
def test_time_convergence_order(case, steps, shift, order):
    # Successive differences cancel the space error and leave the time
    # error: they shrink 4x per halved step for a second-order step, 2x for
    # the shift taken at each step's start (κ 0.03, σ 0.01).
    if case == "20y bond":
        events = one_payment(20 * YEAR)
    else:
        events = bond_option_events(10 * YEAR, 20 * YEAR, math.exp(-RATE * 10))
    prices = [hw_price(events, {"USD": TWENTY_YEARS}, kappa=0.03, vol=0.01, max_x=0.15, timestep=20 / n,
                       shift=shift) for n in steps]
    diffs = [a - b for a, b in zip(prices, prices[1:])]
    ratios = [a / b for a, b in zip(diffs, diffs[1:])]
    assert ratios == pytest.approx([2.0**order] * len(ratios), rel=0.05)
    if case == "20y bond" and shift == "AVERAGE":
        assert prices[-1] == pytest.approx(math.exp(-20 * RATE), rel=2e-6)


def vol_zero_value(times_years):
    """Price of 1 at the last time when each step multiplies by d/(−2 − d), d = φ·Δ/2 − 1."""
    value = 1.0
    for later, earlier in zip(times_years, times_years[1:]):
        delta = later - earlier
        d = RATE * (delta * 0.5) + (2 * 0.0 - 1.0)
        value = d * value / (-2.0 - d)
    return value


def test_vol_zero_example_is_exact():
    price = hw_price(one_payment(YEAR), {"USD": flat_zero_curve(RATE)}, vol=0.0, timestep=0.25, n_x=10)
    assert price == pytest.approx((0.99375 / 1.00625) ** 4, rel=1e-15)
    assert price == pytest.approx(vol_zero_value([1.0, 0.75, 0.5, 0.25, 0.0]), rel=1e-15)


def test_event_at_pricing_time_takes_no_step():
    assert hw_price(one_payment(0, 3.5), {"USD": flat_zero_curve(RATE)}) == 3.5


@pytest.mark.parametrize("shift", ["START", "AVERAGE"])
@pytest.mark.parametrize("kappa", [0.0, 1e-300, 1e-17])
def test_vanishing_mean_reversion_uses_the_limit(kappa, shift):
    # κ = 0 makes the shift's expression 0/0, a tiny κ underflows it or
    # rounds 1 − e^(−κτ) to 0; the limit σ²τ²/2 joins the small-κ values.
    assets = {"USD": flat_zero_curve(RATE)}
    events = one_payment(5 * YEAR)
    at_zero = hw_price(events, assets, kappa=kappa, vol=0.02, timestep=1 / 50, shift=shift)
    near_zero = hw_price(events, assets, kappa=1e-7, vol=0.02, timestep=1 / 50, shift=shift)
    assert math.isfinite(at_zero)
    assert at_zero == pytest.approx(near_zero, rel=1e-6)
    assert at_zero == pytest.approx(math.exp(-5 * RATE), rel=1e-4)


DATASET = "Error while parsing Dataset, caused by\n"


@pytest.mark.parametrize("block, expected", [
    (None, "Py Dictionary is missing key 'HW'"),
    ({"VOL": 0.01}, "Py Dictionary is missing key 'MEANREV'"),
    ({"MEANREV": 0.1}, "Py Dictionary is missing key 'VOL'"),
    ({"MEANREV": "fast", "VOL": 0.01}, "Error in value of MEANREV, likely incorrect type. caused by \n"),
    ([0.1, 0.01], "Error in value of HW, likely incorrect type. caused by \n"),
    ({"MEANREV": 0.1, "VOL": 0.01, "SHIFT": "MIDPOINT"},
     "Invalid value 'MIDPOINT' for key 'SHIFT': choose 'START' (the shift at each step's earlier end) or 'AVERAGE' "
     "(the shift averaged over each step)"),
    ({"MEANREV": 0.1, "VOL": 0.01, "SHIFT": 2}, "Error in value of SHIFT, likely incorrect type. caused by \n"),
])
def test_hw_block_errors(block, expected):
    ds = fd_dataset({"USD": flat_zero_curve(RATE)}, n_x=5, max_x=0.1, timestep=0.25)
    if block is not None:
        ds["HW"] = block
    with pytest.raises(RuntimeError) as err:
        _morvik.fd_hullwhite_price(one_payment(YEAR), None, ds, {})
    assert str(err.value).startswith(DATASET + expected)


def test_discount_curve_failure_has_no_event_context():
    with pytest.raises(RuntimeError) as err:
        hw_price(one_payment(YEAR, 1.0, "EUR"), {"EUR": flat_zero_curve(RATE)}, timestep=0.25)
    assert str(err.value) == ("Error during model evaluation, caused by\n"
                              "Asset 'USD' not found in snaps, expressions, or in dataset[ASSETS]")
