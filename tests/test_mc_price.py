"""mc_price: valuation over the caller's paths, price as the mean over paths."""

import math

import numpy as np
import pyarrow as pa
import pytest

import _morvik
from market_contracts import YEAR_MS, Recorder, events, forward_curve, zero_curve

PRICING_TS = 1_600_000_000_000
EVALUATION = "Error during model evaluation, caused by\n"
R = 0.03


def at(years):
    return PRICING_TS + round(years * YEAR_MS)


def dataset(paths, flags=0, **assets):
    return {
        "BASE": "USD",
        "PRICING_TS": PRICING_TS,
        "ASSETS": {"USD": zero_curve([1.0, 5.0], [R, R]), **assets},
        "MC": {"PATHS": paths, "SEED": 11, "FLAGS": flags},
    }


class GbmState:
    """Geometric Brownian motion of one asset under a flat rate: `advance`
    answers the step's discount factor as one number for all paths."""

    def __init__(self, paths, s0=100.0, sigma=0.2, seed=2024):
        self.rng = np.random.default_rng(seed)
        self.s = np.full(paths, s0)
        self.sigma = sigma
        self.y = 0.0
        self.stats = {}

    def advance(self, y):
        dt = y - self.y
        z = self.rng.standard_normal(self.s.size)
        self.s *= np.exp((R - 0.5 * self.sigma**2) * dt + self.sigma * math.sqrt(dt) * z)
        self.y = y
        return math.exp(-R * dt)

    def get_value(self, name):
        return self.s if name == "S" else None

    def set_stat(self, key, value):
        self.stats[key] = value


def norm_cdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def black_scholes(s0, k, t, sigma, call):
    d1 = (math.log(s0 / k) + (R + 0.5 * sigma**2) * t) / (sigma * math.sqrt(t))
    d2 = d1 - sigma * math.sqrt(t)
    if call:
        return s0 * norm_cdf(d1) - k * math.exp(-R * t) * norm_cdf(d2)
    return k * math.exp(-R * t) * norm_cdf(-d2) - s0 * norm_cdf(-d1)


def option_rows(strike, call, years=1.0):
    """Track 0 takes the larger of 0 and the exercise leg built on track 1."""
    t = at(years)
    legs = [("leg", "+", 1.0, "S"), ("leg", "+", -strike, "USD")]
    if not call:
        legs = [("leg", "+", strike, "USD"), ("leg", "+", -1.0, "S")]
    return [(t, "opt", ">", 1.0, "leg")] + [(t, *leg) for leg in legs]


@pytest.mark.parametrize("call", [True, False], ids=["call", "put"])
def test_european_option_against_black_scholes(call):
    paths, strike, sigma = 200_000, 105.0, 0.2
    state = GbmState(paths, sigma=sigma)
    got = _morvik.mc_price(events(option_rows(strike, call), ["opt", "leg"]), state, dataset(paths), {})
    intrinsic = state.s - strike if call else strike - state.s
    payoff = math.exp(-R) * np.maximum(intrinsic, 0.0)
    # The engine's mean over paths is the mean of the simulated payoffs ...
    assert got == pytest.approx(payoff.mean(), rel=1e-12)
    # ... and within 4 standard errors of the closed form.
    stderr = payoff.std(ddof=1) / math.sqrt(paths)
    assert abs(got - black_scholes(100.0, strike, 1.0, sigma, call)) < 4 * stderr


def test_forward_contract_matches_the_curve_value():
    paths, strike = 200_000, 95.0
    forwards = forward_curve([0.5, 1.0, 2.0], [100.0 * math.exp(R * t) for t in (0.5, 1.0, 2.0)])
    ds = dataset(paths, S=forwards)
    rows = [(at(1.0), "fwd", "+", 1.0, "S"), (at(1.0), "fwd", "+", -strike, "USD")]
    state = GbmState(paths)
    got = _morvik.mc_price(events(rows), state, ds, {})
    curve_value = _morvik.fixed_price(events(rows), Recorder(), ds, {})
    assert curve_value == pytest.approx(100.0 - strike * math.exp(-R), rel=1e-12)
    stderr = (math.exp(-R) * state.s).std(ddof=1) / math.sqrt(paths)
    assert abs(got - curve_value) < 4 * stderr


def test_choices_have_one_entry_per_path_and_follow_the_payoff_sign():
    paths, strike = 1_000, 100.0
    state = GbmState(paths, seed=5)
    got = _morvik.mc_price(events(option_rows(strike, True), ["opt", "leg"]), state, dataset(paths, flags=3), {})
    pv = state.stats["PV_VEC"]
    choice = state.stats["CHOICES"][0][0]
    assert choice.dtype == np.uint64 and choice.shape == (paths,) and pv.shape == (paths,)
    np.testing.assert_array_equal(choice, (state.s > strike).astype(np.uint64))
    np.testing.assert_allclose(pv, math.exp(-R) * np.maximum(state.s - strike, 0.0), rtol=1e-12, atol=1e-12)
    assert got == pytest.approx(pv.mean(), rel=1e-12)


class ScriptedState:
    """Answers `advance` and `get_value` from fixed scripts and logs the calls."""

    def __init__(self, steps=(), values=None):
        self.steps = list(steps)
        self.values = values or {}
        self.advanced = []
        self.asked = []
        self.stats = {}

    def advance(self, y):
        self.advanced.append(y)
        return self.steps.pop(0) if self.steps else None

    def get_value(self, name):
        self.asked.append(name)
        value = self.values.get(name)
        if isinstance(value, BaseException):
            raise value
        return value

    def set_stat(self, key, value):
        self.stats[key] = value


def mc(rows, state, ds, tracks=None):
    return _morvik.mc_price(events(rows, tracks), state, ds, {})


def failure(rows, state, ds):
    with pytest.raises(RuntimeError) as info:
        mc(rows, state, ds)
    return str(info.value)


def test_no_numeric_answers_reproduce_fixed_pricing():
    ds = dataset(8, S=forward_curve([0.5, 3.0], [100.0, 112.0]))
    rows = [
        (PRICING_TS, "p", "+", 1.0, "USD"),
        (at(0.5), "p", ">", 2.0, "S"),
        (at(1.0), "p", "+", 150.0, "USD"),
        (at(2.0), "p", "+", 1.0, "S"),
    ]
    state = ScriptedState()
    assert mc(rows, state, ds) == pytest.approx(_morvik.fixed_price(events(rows), Recorder(), ds, {}), rel=1e-14)
    # One step per later event time, in a strictly rising order; the base
    # asset is asked of py_state before the curve is used.
    assert state.advanced == [round(y * YEAR_MS) / YEAR_MS for y in (0.5, 1.0, 2.0)]
    assert state.asked == ["USD", "S", "USD", "S"]


def test_step_factors_compound_and_events_at_one_time_share_a_step():
    rows = [(at(0.5), "p", "+", 10.0, "USD"), (at(1.0), "p", "+", 100.0, "USD"), (at(1.0), "p", "+", 1.0, "USD")]
    state = ScriptedState(steps=[0.5, np.float64(0.5)])
    assert mc(rows, state, dataset(4)) == pytest.approx(10 * 0.5 + 101 * 0.25, rel=1e-14)
    assert len(state.advanced) == 2


def test_per_path_discount_and_values():
    d = np.array([0.9, 0.8, 0.7, 0.6])
    s = np.array([10.0, 20.0, 30.0, 40.0])
    d_before, s_before = d.copy(), s.copy()
    state = ScriptedState(steps=[d], values={"S": s})
    got = mc([(at(1.0), "p", "+", 3.0, "S")], state, dataset(4, flags=1))
    np.testing.assert_allclose(state.stats["PV_VEC"], 3.0 * d * s, rtol=1e-15)
    assert got == pytest.approx(np.mean(3.0 * d * s), rel=1e-14)
    # The engine copies what py_state returns and never writes into it.
    np.testing.assert_array_equal(d, d_before)
    np.testing.assert_array_equal(s, s_before)


def strided_layouts():
    s = np.array([10.0, 20.0, 30.0, 40.0])
    spread = np.zeros(8)
    spread[::2] = s
    unaligned = np.frombuffer(b"\0" + s.tobytes(), dtype=np.float64, offset=1)
    return {
        "strided": spread[::2],
        "reversed": s[::-1].copy()[::-1],
        "big_endian": s.astype(">f8"),
        "unaligned": unaligned,
        "read_only": np.frombuffer(s.tobytes(), dtype=np.float64),
    }


@pytest.mark.parametrize("layout", list(strided_layouts()))
def test_values_are_read_in_any_layout(layout):
    state = ScriptedState(steps=[1.0], values={"S": strided_layouts()[layout]})
    got = mc([(at(1.0), "p", "+", 1.0, "S")], state, dataset(4, flags=1))
    np.testing.assert_array_equal(state.stats["PV_VEC"], [10.0, 20.0, 30.0, 40.0])
    assert got == 25.0


@pytest.mark.parametrize(
    "answer", [[1.0, 2.0, 3.0, 4.0], 7.0, None, np.arange(4), np.ones((4, 1))], ids=["list", "number", "none", "int_array", "2d"]
)
def test_non_array_values_fall_back_on_the_forward_curve(answer):
    ds = dataset(4, S=forward_curve([0.5, 2.0], [50.0, 50.0]))
    state = ScriptedState(steps=[1.0], values={"S": answer})
    assert mc([(at(1.0), "p", "+", 2.0, "S")], state, ds) == pytest.approx(100.0, rel=1e-14)


def test_fallback_discount_replaces_the_running_factor():
    # 0.5 at the first step, then no number: the curve's factor from the
    # pricing time stands, not the product.
    rows = [(at(0.5), "p", "+", 0.0, "USD"), (at(1.0), "p", "+", 100.0, "USD")]
    state = ScriptedState(steps=[0.5, "not a number"])
    assert mc(rows, state, dataset(2)) == pytest.approx(100.0 * math.exp(-R * round(YEAR_MS) / YEAR_MS), rel=1e-14)


@pytest.mark.parametrize(
    "block, message",
    [
        (None, "Py Dictionary is missing key 'MC'"),
        ({"SEED": 1}, "Py Dictionary is missing key 'PATHS'"),
        ({"PATHS": 10}, "Py Dictionary is missing key 'SEED'"),
        ({"PATHS": -1, "SEED": 1}, "Error in value of PATHS, likely incorrect type. caused by \nOverflowError: "),
        ({"PATHS": 10, "SEED": 1.5}, "Error in value of SEED, likely incorrect type. caused by \nTypeError: 'float' object cannot be interpreted as an integer"),
        ({"PATHS": 10, "SEED": 1, "FLAGS": 16}, "Invalid bits set in FLAG"),
        ([("PATHS", 10)], "Error in value of MC, likely incorrect type. caused by \n'list' object is not an instance of 'dict'"),
    ],
)
def test_mc_block_errors(block, message):
    ds = dataset(1)
    del ds["MC"]
    if block is not None:
        ds["MC"] = block
    text = failure([(at(1.0), "p", "+", 1.0, "USD")], ScriptedState(), ds)
    assert text.startswith("Error while parsing Dataset, caused by\n" + message)
    if not message.endswith(": "):
        assert text == "Error while parsing Dataset, caused by\n" + message


def test_zero_paths_have_no_price():
    text = failure([(at(1.0), "p", "+", 1.0, "USD")], ScriptedState(), dataset(0))
    assert text == EVALUATION + "Empty PV Vector"


def test_price_needs_track_zero():
    with pytest.raises(RuntimeError) as info:
        mc([(at(1.0), "q", "+", 1.0, "USD")], ScriptedState(), dataset(3), tracks=["p", "q"])
    assert str(info.value) == EVALUATION + "Track 0 not found"


def test_advance_failures_are_not_event_wrapped():
    class Failing(ScriptedState):
        def advance(self, y):
            raise KeyError("x")

    assert failure([(at(1.0), "p", "+", 1.0, "USD")], Failing(), dataset(3)) == (
        EVALUATION + "Error in Python method 'advance', caused by \nKeyError: 'x'"
    )
    # The fallback discount curve ends at 5 years.
    assert failure([(at(6.0), "p", "+", 1.0, "USD")], ScriptedState(), dataset(3)) == (
        EVALUATION + "Error in 'discount factor' value at 6, caused by \n"
        "'Error: Interpolation out of range at time 6.\n Perhaps the time range in forwards/discount data is too short.'"
    )


def test_get_value_failures_are_event_wrapped():
    state = ScriptedState(steps=[1.0], values={"XYZ": KeyError("XYZ")})
    text = failure([(at(1.0), "p", "+", 1.0, "XYZ")], state, dataset(3))
    assert text.startswith(EVALUATION + "Error at event:\n  ")
    assert text.endswith(", caused by \nError in Python method 'get_value', caused by \nKeyError: 'XYZ'")


def test_vectors_of_the_wrong_length_are_refused():
    text = failure([(at(1.0), "p", "+", 1.0, "USD")], ScriptedState(steps=[np.ones(3)]), dataset(4))
    assert text == EVALUATION + "Python method 'advance' returned 3 values; expected one per path (4) or a single value"
    state = ScriptedState(steps=[np.ones(4)], values={"S": np.ones(5)})
    text = failure([(at(1.0), "p", "+", 1.0, "S")], state, dataset(4))
    assert text.startswith(EVALUATION + "Error at event:\n  ")
    assert text.endswith(", caused by \nPython method 'get_value' returned 5 values; expected one per path (4) or a single value")


def test_event_without_a_time():
    rows = pa.RecordBatch.from_pydict(
        {
            "time": pa.array([None], pa.timestamp("ms")),
            "track": events([(0, "p", "+", 1.0, "USD")]).column("track"),
            "op": events([(0, "p", "+", 1.0, "USD")]).column("op"),
            "quantity": pa.array([1.0]),
            "unit": events([(0, "p", "+", 1.0, "USD")]).column("unit"),
        }
    )
    with pytest.raises(RuntimeError) as info:
        _morvik.mc_price(rows, ScriptedState(), dataset(2), {})
    assert str(info.value).startswith(EVALUATION + "Error at event:\n  ")
    assert str(info.value).endswith(", caused by \nmissing time")
