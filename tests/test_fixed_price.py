"""fixed_price: deterministic valuation from the curves, price from track 0."""

import math

import numpy as np
import pytest

import _morvik
from market_contracts import YEAR_MS, Recorder, events, forward_curve, zero_curve, zero_rate_df

PRICING_TS = 1_600_000_000_000
EVALUATION = "Error during model evaluation, caused by\n"
FLAT_95 = zero_curve([1.0, 10.0], [-math.log(0.95)] * 2)


def at(years):
    return PRICING_TS + round(years * YEAR_MS)


def dataset(base=FLAT_95, flags=None, **assets):
    ds = {"BASE": "USD", "PRICING_TS": PRICING_TS, "ASSETS": {"USD": base, **assets}}
    if flags is not None:
        ds["FIXED"] = {"FLAGS": flags}
    return ds


def price(rows, ds, state=None, tracks=None):
    return _morvik.fixed_price(events(rows, tracks), state or Recorder(), ds, {})


KNOT_T = [0.5, 1.0, 3.0]
KNOT_R = [0.02, 0.03, 0.035]


@pytest.mark.parametrize(
    "payments",
    [
        pytest.param([(3.0, 100.0)], id="zero_coupon_on_last_knot"),
        pytest.param([(1.75, 100.0)], id="zero_coupon_between_knots"),
        pytest.param([(0.25, 4.0), (0.5, 4.0), (1.75, 4.0), (3.0, 104.0)], id="coupon_bond"),
    ],
)
def test_bonds_against_hand_discounting(payments):
    ds = dataset(zero_curve(KNOT_T, KNOT_R))
    rows = [(at(y), "bond", "+", amount, "USD") for y, amount in payments]
    expected = sum(a * zero_rate_df(KNOT_T, KNOT_R, round(y * YEAR_MS) / YEAR_MS) for y, a in payments)
    assert price(rows, ds) == pytest.approx(expected, rel=1e-14)


def test_bond_maturing_after_the_curve_fails():
    ds = dataset(zero_curve(KNOT_T, KNOT_R))
    rows = [(at(1.0), "bond", "+", 4.0, "USD"), (at(3.25), "bond", "+", 104.0, "USD")]
    with pytest.raises(RuntimeError) as info:
        price(rows, ds)
    assert str(info.value) == (
        EVALUATION + "Error in 'discount factor' value at 3.25, caused by \n'"
        "Error: Interpolation out of range at time 3.25.\n"
        " Perhaps the time range in forwards/discount data is too short.'"
    )


def test_one_payment_discounted_at_095():
    assert price([(at(1.0), "p", "+", 100.0, "USD")], dataset()) == pytest.approx(95.0, rel=1e-14)


@pytest.mark.parametrize("exercise, value, choice", [(120.0, 114.0, 1), (80.0, 95.0, 0)])
def test_choice_against_the_continuation(exercise, value, choice):
    state = Recorder()
    rows = [(at(1.0), "p", ">", exercise, "USD"), (at(1.0), "p", "+", 100.0, "USD")]
    assert price(rows, dataset(flags=3), state) == pytest.approx(value, rel=1e-14)
    assert state.stats["PV_VEC"].tolist() == pytest.approx([value], rel=1e-14)
    choices = state.stats["CHOICES"]
    assert list(choices) == [0] and list(choices[0]) == [0]
    assert choices[0][0].dtype == np.uint64 and choices[0][0].tolist() == [choice]


@pytest.mark.parametrize("fixed", [None, [1, 2], {}])
def test_without_a_usable_fixed_block_no_statistics_are_sent(fixed):
    ds = dataset()
    if fixed is not None:
        ds["FIXED"] = fixed
    state = Recorder()
    rows = [(at(1.0), "p", ">", 120.0, "USD"), (at(1.0), "p", "+", 100.0, "USD")]
    assert price(rows, ds, state) == pytest.approx(114.0, rel=1e-14)
    assert state.stats == {}


def test_events_start_at_the_pricing_time():
    assert price([(PRICING_TS, "p", "+", 100.0, "USD")], dataset()) == 100.0
    with pytest.raises(RuntimeError) as info:
        price([(PRICING_TS - 1, "p", "+", 100.0, "USD")], dataset())
    text = str(info.value)
    assert text.startswith(EVALUATION + "Error at event:\n  ")
    assert text.endswith(f", caused by \nevent time is earlier than the current time {PRICING_TS}")


def test_price_needs_track_zero():
    with pytest.raises(RuntimeError) as info:
        price([(at(1.0), "other", "+", 100.0, "USD")], dataset(), tracks=["price", "other"])
    assert str(info.value) == EVALUATION + "Track 0 not found"


def test_asset_amounts_and_named_conditions_use_forwards():
    ds = dataset(S=forward_curve([0.5, 2.0], [50.0, 50.0]), F=forward_curve([0.5, 2.0], [0.25, 0.25]))
    # An asset unit pays quantity x discount x forward.
    assert price([(at(1.0), "p", "+", 2.0, "S")], ds) == pytest.approx(2.0 * 0.95 * 50.0, rel=1e-14)
    # An op naming an asset blends with its plain forward (0.25) as the
    # condition: 38 x 0.75 + 95 x 0.25.
    rows = [(at(1.0), "p", "F", 100.0, "USD"), (at(1.0), "p", "+", 40.0, "USD")]
    assert price(rows, ds) == pytest.approx(38.0 * 0.75 + 95.0 * 0.25, rel=1e-14)


def _outcome(call):
    try:
        return call()
    except Exception as exc:
        return (type(exc), str(exc))


def test_fixed_price_many_gives_each_batch_what_fixed_price_gives_it():
    from events_util import one_event

    batches = [
        events([(at(1.0), "bond", "+", 100.0, "USD")]),
        one_event(time=None),  # no timetable
        events([(at(1.0), "bond", "+", 1.0, "NOT_IN_DATASET")]),  # refused by the engine
        None,  # not a batch at all
        events([(at(0.5), "bond", "+", 4.0, "USD"), (at(3.0), "bond", "+", 104.0, "USD")]),
    ]
    for ds in (dataset(), {"PRICING_TS": PRICING_TS}):  # the second fails to read: each batch that builds says so
        many = _morvik.fixed_price_many(batches, ds)
        got = [v if isinstance(v, float) else (type(v), str(v)) for v in many]
        expected = [_outcome(lambda b=b: _morvik.fixed_price(b, None, ds, {})) for b in batches]
        expected[3] = (TypeError, expected[3][1].replace("fixed_price() argument 'events_rb'",
                                                         "fixed_price_many() argument 'events_list[3]'"))
        assert got == expected
    assert _morvik.fixed_price_many((), dataset()) == []
    with pytest.raises(TypeError, match=r"fixed_price_many\(\) argument 'events_list'"):
        _morvik.fixed_price_many(batches[0], dataset())
    with pytest.raises(TypeError, match=r"fixed_price_many\(\) argument 'dataset'"):
        _morvik.fixed_price_many([batches[0]], [])
