"""Curve look-ups: log-linear interpolation, the origin segment, no
extrapolation, and the texts of their failures, seen through fixed_price."""

import math

import numpy as np
import pytest

import _morvik
from market_contracts import (
    YEAR_MS,
    Recorder,
    events,
    forward_at,
    forward_curve,
    out_of_range_text,
    zero_curve,
    zero_rate_df,
)

EVALUATION = "Error during model evaluation, caused by\n"

FWD_T = [0.25, 1.0, 2.0, 4.0]
FWD_V = [100.0, 103.0, 101.0, 108.0]
DF_T = [0.5, 1.0, 3.0]
DF_R = [0.02, 0.025, 0.03]


def ms(years):
    return round(years * YEAR_MS)


def dataset(base_curve=None, **assets):
    return {
        "BASE": "USD",
        "PRICING_TS": 1_700_000_000_000,
        "ASSETS": {"USD": base_curve or zero_curve([1.0, 10.0], [0.0, 0.0]), **assets},
    }


def pay(ds, years, unit, quantity=1.0):
    """Price of one payment of `quantity` units of `unit` at `years`."""
    contract = events([(ds["PRICING_TS"] + ms(years), "p", "+", quantity, unit)])
    return _morvik.fixed_price(contract, Recorder(), ds, {})


def failure(ds, years, unit):
    with pytest.raises(RuntimeError) as info:
        pay(ds, years, unit)
    return str(info.value)


@pytest.mark.parametrize("years", [0.1, 0.25, 0.6, 1.0, 1.5, 2.0, 3.3, 4.0])
def test_forward_is_log_linear_with_an_origin_segment(years):
    ds = dataset(S=forward_curve(FWD_T, FWD_V))
    t = ms(years) / YEAR_MS
    assert pay(ds, years, "S") == pytest.approx(forward_at(FWD_T, FWD_V, t), rel=1e-14)


def test_values_at_the_pricing_time_are_exactly_one():
    ds = dataset(zero_curve(DF_T, DF_R), S=forward_curve(FWD_T, FWD_V))
    assert pay(ds, 0.0, "S") == 1.0
    assert pay(ds, 0.0, "USD") == 1.0


@pytest.mark.parametrize("years", [0.2, 0.5, 0.8, 1.0, 2.9, 3.0])
def test_discount_factor_from_zero_rates(years):
    ds = dataset(zero_curve(DF_T, DF_R))
    t = ms(years) / YEAR_MS
    assert pay(ds, years, "USD", 100.0) == pytest.approx(100.0 * zero_rate_df(DF_T, DF_R, t), rel=1e-14)


def test_forward_beyond_the_last_knot_fails_inside_the_event():
    text = failure(dataset(S=forward_curve(FWD_T, FWD_V)), 4.5, "S")
    assert text.startswith(EVALUATION + "Error at event:\n  ")
    assert text.endswith(", caused by \n" + out_of_range_text(4.5))


def test_discount_factor_beyond_the_curve_is_not_event_wrapped():
    ds = dataset(zero_curve(DF_T, DF_R))
    assert failure(ds, 3.5, "USD") == (
        EVALUATION + "Error in 'discount factor' value at 3.5, caused by \n'" + out_of_range_text(3.5) + "'"
    )


def test_single_point_curve():
    ds = dataset(S=forward_curve([2.0], [110.0]))
    assert pay(ds, 1.0, "S") == pytest.approx(math.exp(math.log(110.0) / 2), rel=1e-14)
    assert pay(ds, 2.0, "S") == pytest.approx(110.0, rel=1e-14)
    assert failure(ds, 2.5, "S").endswith(", caused by \n" + out_of_range_text(2.5))


def test_curve_starting_at_zero_interpolates_from_its_first_knot():
    ds = dataset(zero_curve([0.0, 2.0], [0.05, 0.01]))
    # L(0) = 0, L(2) = 0.02: the discount factor at 1 year is exp(-0.01).
    assert pay(ds, 1.0, "USD") == pytest.approx(math.exp(-0.01), rel=1e-14)


def test_base_asset_is_the_discount_curve_whatever_its_type():
    base = forward_curve([1.0, 2.0], [0.9, 0.8])
    ds = dataset(base)
    # Its forward is 1.0, and its log-values discount: df = 1 / F(t).
    assert pay(ds, 1.5, "USD") == pytest.approx(1.0 / forward_at([1.0, 2.0], [0.9, 0.8], 1.5), rel=1e-14)


def test_unknown_asset_fails_inside_the_event():
    text = failure(dataset(), 1.0, "EUR")
    assert text.startswith(EVALUATION + "Error at event:\n  ")
    assert text.endswith(", caused by \nAsset 'EUR' not found in snaps, expressions, or in dataset[ASSETS]")


def test_long_forward_walk_matches_every_interval():
    """Many payments in time order over a kinked curve: each look-up must land
    in its own interval, also when a step skips several knots."""
    knot_t = [0.1 * k for k in range(1, 31)] + [3.5, 6.0, 10.0]
    rng = np.random.default_rng(7)
    knot_r = list(0.01 + 0.04 * rng.random(len(knot_t)))
    base = zero_curve(knot_t, knot_r)
    years = sorted({round(x, 4) for x in list(rng.uniform(0.0, 10.0, 300)) + [0.1, 3.5, 10.0]})
    ds = dataset(base)
    quantities = [float(1 + k % 7) for k in range(len(years))]
    contract = events([(ds["PRICING_TS"] + ms(y), "p", "+", q, "USD") for y, q in zip(years, quantities)])
    expected = sum(q * zero_rate_df(knot_t, knot_r, ms(y) / YEAR_MS) for y, q in zip(years, quantities))
    assert _morvik.fixed_price(contract, Recorder(), ds, {}) == pytest.approx(expected, rel=1e-13)
