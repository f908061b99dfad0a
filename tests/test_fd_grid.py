"""The grid engine: the step ladder, events on the grid, the Crank-Nicolson step itself, and bad settings."""

import math

import numpy as np
import pyarrow as pa
import pytest

import _morvik
from events_util import make_events
from fd_util import DAY_MS, YEAR, fd_dataset, flat_forward_curve, flat_zero_curve, one_payment, vanilla_events

RATE = 0.05
# The first knot lies after every time used here, so the origin segment
# L(t) = RATE·t answers negative curve times too.
ORIGIN_CURVE = ("ZERO_RATES", np.array([[20.0, RATE], [30.0, RATE]]))
EVAL = "Error during model evaluation, caused by\n"
DATASET = "Error while parsing Dataset, caused by\n"


def hw_dataset(timestep, pricing_ts=0, **fd):
    ds = fd_dataset({"USD": ORIGIN_CURVE}, n_x=4, max_x=0.1, timestep=timestep, pricing_ts=pricing_ts,
                    HW={"MEANREV": 0.1, "VOL": 0.0})
    ds["FD"].update(fd)
    return ds


def fold(tokens, quantities, start):
    """Centre value after the listed grid moves: 'E' applies the next row
    (last row first, adding its quantity); a number is a step to that time,
    which with VOL = 0 multiplies the centre by d/(−2 − d), d = φ·Δ/2 − 1."""
    rows = list(reversed(quantities))
    value, now = 0.0, start
    for token in tokens:
        if token == "E":
            value += rows.pop(0)
            continue
        delta = (now - token) / 3.1536e10
        d = RATE * (delta * 0.5) - 1.0
        value, now = d * value / (-2.0 - d), token
    assert not rows
    return value


D = DAY_MS
Q = YEAR // 4
STEP30 = 30 / 365
# (row times, quantities, TIMESTEP, PRICING_TS, the grid's moves from the last row's time)
LADDER = {
    "example: 100 days in 30-day steps": ([100 * D], [1.0], STEP30, 0, ["E", 70 * D, 40 * D, 10 * D, 0]),
    "ladder time 0 is not after the pricing time": ([YEAR], [1.0], 0.25, 0, ["E", 3 * Q, 2 * Q, Q, 0]),
    "row on a ladder time": ([40 * D, 100 * D], [1.0, 2.0], STEP30, 0, ["E", 70 * D, 40 * D, "E", 10 * D, 0]),
    "two rows at one time": ([50 * D, 50 * D], [1.0, 2.0], STEP30, 0, ["E", "E", 20 * D, 0]),
    "first row before the pricing time": ([30 * D, 100 * D], [1.0, 2.0], STEP30, 60 * D,
                                          ["E", 70 * D, 40 * D, 30 * D, "E"]),
    "final step of 3 ms skipped": ([YEAR + 3], [1.0], 0.25, 0, ["E", 3 * Q + 3, 2 * Q + 3, Q + 3, 3]),
    "final step of 4 ms taken": ([YEAR + 4], [1.0], 0.25, 0, ["E", 3 * Q + 4, 2 * Q + 4, Q + 4, 4, 0]),
    "rows 2 ms apart share a grid time": ([YEAR, YEAR + 2], [1.0, 2.0], 0.25, 0,
                                          ["E", "E", 3 * Q + 2, 2 * Q + 2, Q + 2, 2]),
}


@pytest.mark.parametrize("times, quantities, timestep, pricing_ts, moves", LADDER.values(), ids=LADDER.keys())
def test_step_ladder(times, quantities, timestep, pricing_ts, moves):
    events = make_events(times, ["price"] * len(times), ["+"] * len(times), quantities, ["USD"] * len(times))
    price = _morvik.fd_hullwhite_price(events, None, hw_dataset(timestep, pricing_ts), {})
    assert price == pytest.approx(fold(moves, quantities, times[-1]), rel=1e-14, abs=0)


def curve_log(t, log0, log1):
    """Log-value of a two-knot curve (knots at 0 and 10) inside its range."""
    return (t - 0.0) * ((log1 - log0) / (10.0 - 0.0)) + log0


def curve_rate(t1, t2, logs):
    return (curve_log(t1, *logs) - curve_log(t2, *logs)) / (t1 - t2)


USD_LOGS = (0.0 * RATE, 10.0 * RATE)


def recipe_roll_back(values, start_ms, timestep_years, rows_for_step):
    """Rolls `values` from start_ms to 0 on the ladder with a separate
    tridiagonal product and Thomas solve per step, as written down."""
    m = len(values)
    dt = int(timestep_years * 3.1536e10)
    times, d = [start_ms], start_ms - dt
    while d > 0:
        times.append(d)
        d -= dt
    times.append(0)
    v = list(values)
    for big_t, a in zip(times, times[1:]):
        lo, di, up = rows_for_step(big_t / 3.1536e10, a / 3.1536e10, (big_t - a) / 3.1536e10)
        r = [di[0] * v[0] + up[0] * v[1]]
        r += [lo[i] * v[i - 1] + di[i] * v[i] + up[i] * v[i + 1] for i in range(1, m - 1)]
        r.append(lo[m - 1] * v[m - 2] + di[m - 1] * v[m - 1])
        al, ad, au = [-x for x in lo], [-2 - x for x in di], [-x for x in up]
        for i in range(1, m):
            w = al[i] / ad[i - 1]
            ad[i] = ad[i] - w * au[i - 1]
            r[i] = r[i] - w * r[i - 1]
        x = [0.0] * m
        x[m - 1] = r[m - 1] / ad[m - 1]
        for i in range(m - 1, 0, -1):
            x[i - 1] = (r[i - 1] - au[i - 1] * x[i]) / ad[i - 1]
        v = x
    return v


def laid_nodes(n_x, max_x, offset):
    h = -2.0 * max_x / (2 * n_x)
    return [(i * h + max_x) + offset for i in range(2 * n_x + 1)], max_x / n_x


def recipe_black_scholes_call(n_x, max_x, timestep, strike, vol, spot, growth):
    stk_logs = (math.log(spot), math.log(spot * math.exp(growth * 10.0)))
    y, dx = laid_nodes(n_x, max_x, math.log(math.exp(curve_log(0.0, *stk_logs))))
    m = len(y)

    def rows(tt, ta, delta):
        phi, mu = curve_rate(tt, ta, USD_LOGS), curve_rate(tt, ta, stk_logs)
        s2 = vol * vol
        v = s2 * (0.25 * delta) / (dx * dx)
        b = (mu - s2 * 0.5) * (0.25 * delta) / dx
        lo, di, up = [-v - b] * m, [(2 * v - 1) + (delta * 0.5) * phi] * m, [b - v] * m
        di[0], up[0] = (-1 - 2 * b) + (delta * 0.5) * phi, 2 * b
        lo[m - 1], di[m - 1] = -2 * b, (delta * 0.5) * phi + (2 * b - 1)
        return lo, di, up

    payoff = [max((0.0 + 1.0 * math.exp(yi)) + -strike * 1.0, 0.0 * 1.0) for yi in y]
    return recipe_roll_back(payoff, YEAR, timestep, rows)[n_x]


def recipe_hull_white_bond(n_x, max_x, timestep, maturity_ms, kappa, sigma):
    x, dx = laid_nodes(n_x, max_x, 0.0)
    m = len(x)

    def rows(tt, ta, delta):
        phi = curve_rate(tt, ta, USD_LOGS)
        g = 1 - math.exp(-kappa * ta)
        alpha = sigma * sigma / ((kappa + kappa) * kappa) * g * g + phi
        b = [xi * (kappa * (0.25 * delta)) / dx for xi in x]
        r = [xi + alpha for xi in x]
        v = sigma * sigma * (0.25 * delta) / (dx * dx)
        lo = [b[i] - v for i in range(m)]
        di = [r[i] * (delta * 0.5) + (2 * v - 1) for i in range(m)]
        up = [-v - b[i] for i in range(m)]
        di[0], up[0] = r[0] * (delta / 2) + (2 * b[0] - 1), -2 * b[0]
        lo[m - 1], di[m - 1] = 2 * b[m - 1], (delta / 2) * r[m - 1] + (-1 - 2 * b[m - 1])
        return lo, di, up

    return recipe_roll_back([0.0 + 1.0 * 1.0] * m, maturity_ms, timestep, rows)[n_x]


@pytest.mark.parametrize("n_x, max_x, timestep", [(3, 0.6, 0.25), (10, 1.0, 0.1), (25, 0.8, 1 / 52), (150, 1.0, 1 / 40)])
def test_black_scholes_step_is_the_written_recipe_bit_for_bit(n_x, max_x, timestep):
    # The larger grids let the elimination settle on its fixed point, where
    # the engine stops dividing; the numbers must not change.
    assets = {"USD": flat_zero_curve(RATE, 10.0), "STK": flat_forward_curve(100.0, 0.03, 10.0)}
    ds = fd_dataset(assets, n_x=n_x, max_x=max_x, timestep=timestep, BS={"VOL": 0.25, "ASSET": "STK"})
    price = _morvik.fd_blackscholes_price(vanilla_events(YEAR, 105.0, "STK", "call"), None, ds, {})
    assert price == recipe_black_scholes_call(n_x, max_x, timestep, 105.0, 0.25, 100.0, 0.03)


@pytest.mark.parametrize("shift", [None, "START"])
@pytest.mark.parametrize("n_x, max_x, timestep, kappa", [(4, 0.1, 0.25, 0.1), (30, 0.15, 1 / 12, 0.5)])
def test_hull_white_step_is_the_written_recipe_bit_for_bit(n_x, max_x, timestep, kappa, shift):
    # The step-start shift stays the default, and asking for it by name
    # changes nothing: stored results reproduce.
    hw = {"MEANREV": kappa, "VOL": 0.015} | ({} if shift is None else {"SHIFT": shift})
    ds = fd_dataset({"USD": flat_zero_curve(RATE, 10.0)}, n_x=n_x, max_x=max_x, timestep=timestep, HW=hw)
    price = _morvik.fd_hullwhite_price(one_payment(3 * YEAR), None, ds, {})
    assert price == recipe_hull_white_bond(n_x, max_x, timestep, 3 * YEAR, kappa, 0.015)


@pytest.mark.parametrize("count", [1, 3, 4, 5, 9])
def test_many_tracks_roll_back_like_one(count):
    # Tracks share each step's factorisation in groups; every track must come
    # out as if it were rolled back alone.
    assets = {"USD": flat_zero_curve(RATE), "STK": flat_forward_curve(100.0, RATE)}
    ds = fd_dataset(assets, n_x=60, max_x=1.0, timestep=1 / 50, BS={"VOL": 0.2, "ASSET": "STK"})
    strikes = [80.0 + 5.0 * k for k in range(count)]
    names = [f"c{k}" for k in range(count)]
    alone = [_morvik.fd_blackscholes_price(vanilla_events(YEAR, k, "STK", "call"), None, ds, {}) for k in strikes]
    times, tracks, ops, qty, units = [], [], [], [], []
    for name in names:  # at the pricing time: price += each track
        times.append(0), tracks.append("price"), ops.append("+"), qty.append(1.0), units.append(name)
    for name, strike in zip(names, strikes):
        for op, q, unit in ((">", 0.0, "USD"), ("+", -strike, "USD"), ("+", 1.0, "STK")):
            times.append(YEAR), tracks.append(name), ops.append(op), qty.append(q), units.append(unit)
    together = _morvik.fd_blackscholes_price(make_events(times, tracks, ops, qty, units), None, ds, {})
    assert together == pytest.approx(sum(alone), rel=1e-13)


def bs_rows_price(rows, n_x=40, timestep=1 / 40):
    times, tracks, ops, qty, units = (list(c) for c in zip(*rows))
    assets = {"USD": flat_zero_curve(RATE), "STK": flat_forward_curve(100.0, RATE)}
    ds = fd_dataset(assets, n_x=n_x, max_x=1.0, timestep=timestep, BS={"VOL": 0.2, "ASSET": "STK"})
    return _morvik.fd_blackscholes_price(make_events(times, tracks, ops, qty, units), None, ds, {})


T1, T2 = YEAR // 3 + 5 * DAY_MS, 2 * YEAR // 3 + 7 * DAY_MS  # off the ladder: the rollback stops there
PUT_AT_T2 = [(T2, "a", ">", 0.0, "USD"), (T2, "a", "+", 100.0, "USD"), (T2, "a", "+", -1.0, "STK")]
LIVE_TRACKS = {
    # A track stops being rolled only below the earliest row that refers to
    # it; each case must price bit for bit as the same payoff on track 0.
    "read at an earlier date": (
        [(0, "price", "+", 0.0, "USD"), (T1, "price", "+", 1.0, "a")] + PUT_AT_T2,
        [(0, "price", "+", 0.0, "USD"), (T1, "price", "+", 0.0, "USD")]
        + [(t, "price", op, q, u) for t, _, op, q, u in PUT_AT_T2],
    ),
    "written again at an earlier date": (
        [(0, "price", "+", 1.0, "a"), (T1, "a", "+", 2.0, "USD")] + PUT_AT_T2,
        [(0, "price", "+", 0.0, "USD"), (T1, "price", "+", 2.0, "USD")]
        + [(t, "price", op, q, u) for t, _, op, q, u in PUT_AT_T2],
    ),
    "a track per exercise date, as the two-track form": (
        [row for k, t in enumerate((T1, T2)) for row in (
            (t, "price", ">", 1.0, f"ex{k}"), (t, f"ex{k}", "+", 100.0, "USD"), (t, f"ex{k}", "+", -1.0, "STK"))],
        [row for t in (T1, T2) for row in (
            (t, "price", ">", 1.0, "ex"), (t, "ex", "+", 100.0, "USD"), (t, "ex", "+", -1.0, "STK"))
         + (((t, "ex", "+", -1.0, "ex"),) if t == T1 else ())],
    ),
}


@pytest.mark.parametrize("via_tracks, direct", LIVE_TRACKS.values(), ids=LIVE_TRACKS.keys())
def test_tracks_roll_back_while_an_earlier_row_refers_to_them(via_tracks, direct):
    assert bs_rows_price(via_tracks) == bs_rows_price(direct)


def american_put(n):
    """Put exercisable at every step date, on a grid of n intervals a side and n steps a year."""
    strike = 100.0
    times, tracks, ops, qty, units = [], [], [], [], []
    for k in range(1, n + 1):
        t = k * YEAR // n
        rows = [("price", ">", 1.0, "ex"), ("ex", "+", strike, "USD"), ("ex", "+", -1.0, "STK")]
        if k < n:  # restart the exercise value: ex − ex
            rows.append(("ex", "+", -1.0, "ex"))
        for track, op, q, unit in rows:
            times.append(t), tracks.append(track), ops.append(op), qty.append(q), units.append(unit)
    assets = {"USD": flat_zero_curve(RATE), "STK": flat_forward_curve(100.0, RATE)}
    ds = fd_dataset(assets, n_x=n, max_x=1.0, timestep=1 / n, BS={"VOL": 0.2, "ASSET": "STK"})
    return _morvik.fd_blackscholes_price(make_events(times, tracks, ops, qty, units), None, ds, {})


def test_american_put_converges():
    prices = [american_put(n) for n in (25, 50, 100, 200)]
    diffs = [abs(b - a) for a, b in zip(prices, prices[1:])]
    assert diffs[0] > diffs[1] > diffs[2]
    assert diffs[2] < 0.01
    european = 5.573526  # Black-Scholes put, S = K = 100, r = 5%, σ = 20%, one year
    assert 6.0 < prices[-1] < 6.2 and prices[-1] > european


def put_by_steps(steps, expiry, every=1, holder=True):
    """A put exercisable at every `every`-th step of a `steps`-step ladder
    below `expiry`, a track per date. The issuer's mirror (holder=False)
    takes the least of the negated values: minus the holder's price."""
    dt = expiry // steps
    sign = 1.0 if holder else -1.0
    times, tracks, ops, qty, units = [], [], [], [], []
    for k in range(steps - 1, -1, -1):
        if k % every:
            continue
        t, ex = expiry - k * dt, f"ex{k}"
        for track, op, q, unit in (("price", ">" if holder else "<", 1.0, ex), (ex, "+", sign * 100.0, "USD"),
                                   (ex, "+", -sign, "STK")):
            times.append(t), tracks.append(track), ops.append(op), qty.append(q), units.append(unit)
    return make_events(times, tracks, ops, qty, units)


def bs_grid(spot, vol, expiry, steps, n_x, **fd):
    assets = {"USD": flat_zero_curve(RATE), "STK": flat_forward_curve(spot, RATE)}
    ds = fd_dataset(assets, n_x=n_x, max_x=4 * vol * math.sqrt(expiry / YEAR), timestep=expiry / YEAR / steps,
                    BS={"VOL": vol, "ASSET": "STK"})
    ds["FD"].update(fd)
    return ds


@pytest.mark.parametrize("spot, vol, expiry", [(100.0, 0.2, YEAR), (90.0, 0.4, YEAR // 2), (110.0, 0.3, 2 * YEAR)])
def test_continuous_exercise_prices_the_american_far_closer_than_exercise_at_the_steps(spot, vol, expiry):
    def price(steps, n_x, **fd):
        return _morvik.fd_blackscholes_price(put_by_steps(steps, expiry), None, bs_grid(spot, vol, expiry, steps, n_x,
                                                                                        **fd), {})
    # The American: exercise at every step of fine ladders, whose error is
    # first order in the step, extrapolated.
    american = 2 * price(3200, 800) - price(1600, 800)
    dates = price(100, 100) - american
    continuous = price(100, 100, EXERCISE="CONTINUOUS") - american
    assert dates < 0  # exercise at 100 dates only is worth less
    assert abs(continuous) < abs(dates) / 5
    assert price(100, 100, EXERCISE="DATES") == price(100, 100)


def test_continuous_exercise_changes_only_choices_on_consecutive_steps():
    expiry, steps = YEAR, 50

    def price(events, **fd):
        return _morvik.fd_blackscholes_price(events, None, bs_grid(100.0, 0.2, expiry, steps, 50, **fd), {})

    # No choice, or choices two steps apart: nothing to take between them.
    for events in (vanilla_events(expiry, 100.0, "STK", "put"), put_by_steps(steps, expiry, every=2)):
        assert price(events, EXERCISE="CONTINUOUS") == price(events)
    # The issuer's choice (Min) is the holder's mirrored, bit for bit.
    holder = price(put_by_steps(steps, expiry), EXERCISE="CONTINUOUS")
    assert price(put_by_steps(steps, expiry, holder=False), EXERCISE="CONTINUOUS") == -holder
    assert holder > price(put_by_steps(steps, expiry))
    # A share the issuer may call for 100 at every step: the first call cuts
    # the share's value in one jump, and once capped the discounted value
    # never meets the call again, so there is no exercise going on between
    # the steps and nothing to add.
    dt = expiry // steps
    rows = [(expiry - k * dt, track, op, q, unit) for k in range(steps - 1, 0, -1)
            for track, op, q, unit in (("price", "<", 1.0, f"call{k}"), (f"call{k}", "+", 100.0, "USD"))]
    callable_share = make_events(*(list(c) for c in zip(*rows, (expiry, "price", "+", 1.0, "STK"))))
    assert price(callable_share, EXERCISE="CONTINUOUS") == price(callable_share)


def hw_call(events, dataset, expressions=None):
    return _morvik.fd_hullwhite_price(events, None, dataset, expressions or {})


def with_fd(**fd):
    return hw_dataset(0.25, **fd)


BAD_SETTINGS = [
    (with_fd(N_X=0), "Invalid value '0' for key 'N_X': the grid needs at least one interval on each side of the "
                     "centre node"),
    (with_fd(MAX_X=0.0), "Invalid value '0' for key 'MAX_X': the grid half-width must be positive and finite"),
    (with_fd(MAX_X=-0.5), "Invalid value '-0.5' for key 'MAX_X': the grid half-width must be positive and finite"),
    (with_fd(MAX_X=math.nan), "Invalid value 'NaN' for key 'MAX_X': the grid half-width must be positive and finite"),
    (with_fd(MAX_X=math.inf), "Invalid value 'inf' for key 'MAX_X': the grid half-width must be positive and finite"),
    (with_fd(TIMESTEP=0.0), "Invalid value '0' for key 'TIMESTEP': a regular step must last at least 1 millisecond"),
    (with_fd(TIMESTEP=-0.25),
     "Invalid value '-0.25' for key 'TIMESTEP': a regular step must last at least 1 millisecond"),
    (with_fd(TIMESTEP=math.nan),
     "Invalid value 'NaN' for key 'TIMESTEP': a regular step must last at least 1 millisecond"),
    (with_fd(TIMESTEP=3e-11),
     "Invalid value '0.00000000003' for key 'TIMESTEP': a regular step must last at least 1 millisecond"),
    (with_fd(N_X=-1), "Error in value of N_X, likely incorrect type. caused by \n"),
    (with_fd(FLAGS=16), "Invalid bits set in FLAG"),
    (with_fd(EXERCISE="AMERICAN"), "Invalid value 'AMERICAN' for key 'EXERCISE': choose 'DATES' (each choice row taken "
                                   "at its own time only) or 'CONTINUOUS' (choice rows on consecutive grid steps stand "
                                   "for exercise at any time between them)"),
    ({k: v for k, v in with_fd().items() if k != "FD"}, "Py Dictionary is missing key 'FD'"),
    ({k: v for k, v in with_fd().items() if k != "PRICING_TS"}, "Py Dictionary is missing key 'PRICING_TS'"),
    ({**with_fd(), "FD": {"N_X": 4, "MAX_X": 0.1}}, "Py Dictionary is missing key 'TIMESTEP'"),
]


@pytest.mark.parametrize("dataset, expected", BAD_SETTINGS)
def test_bad_settings_are_dataset_errors(dataset, expected):
    with pytest.raises(RuntimeError) as err:
        hw_call(one_payment(YEAR), dataset)
    text = str(err.value)
    assert text.startswith(DATASET + expected)
    if not expected.endswith("\n"):
        assert text == DATASET + expected


def test_one_millisecond_ladder_and_all_flags_are_accepted():
    # 1 ms ladder steps are too short to take on their own: the grid moves
    # once 4 ms have gathered, and the last 2 ms to the pricing time are skipped.
    price = hw_call(one_payment(10), with_fd(TIMESTEP=4e-11, FLAGS=15))
    assert price == pytest.approx(fold(["E", 6, 2], [1.0], 10), rel=1e-15, abs=0)


def test_empty_timetable_is_an_error():
    with pytest.raises(RuntimeError) as err:
        hw_call(make_events([], [], [], [], []), with_fd())
    assert str(err.value) == EVAL + "Empty Timetable: there is no event to start the grid from"


def phrase_fn(inputs):
    return [1.0]


EXPRESSIONS = {"p": {"type": "phrase", "fn": phrase_fn, "inp": []},
               "s": {"type": "snapper", "fn": phrase_fn, "inp": [], "out": ["snapped"]}}
EMPTY_UNIT = pa.DictionaryArray.from_arrays(pa.array([0], pa.int64()), pa.array([None], pa.string()))


@pytest.mark.parametrize("events, cause", [
    (one_payment(YEAR, 1.0, "p"), "Feature Not Implemented: `Phrase in FD: p`"),
    (one_payment(YEAR, 1.0, "s"), "Feature Not Implemented: `Snapper in FD: s`"),
    (one_payment(YEAR, 1.0, "snapped"), "Feature Not Implemented: `Snap in FD: snapped`"),
    (make_events([YEAR], ["price"], ["+"], [1.0], [None]), "Error in Event Specs: Missing Unit Name"),
    (make_events([YEAR], ["price"], ["+"], [1.0], ["x"], unit=EMPTY_UNIT), "Error in Event Specs: Unknown Unit"),
    (make_events([YEAR, YEAR], ["price", "other"], ["+", "+"], [1.0, 1.0], ["other", "USD"]), None),
    (make_events([0, YEAR], ["price", "other"], ["+", "+"], [1.0, 1.0], ["USD", "price"]), "Track 0 not found"),
    (make_events([YEAR], ["price"], ["+"], [1.0], ["EUR"]),
     "Asset 'EUR' not found in snaps, expressions, or in dataset[ASSETS]"),
    (make_events([YEAR], [None], ["+"], [1.0], ["USD"]), "No track specified at event#0"),
    (make_events([YEAR], ["price"], ["x"], [1.0], ["USD"]), "Error in Op, caused by \nUnknown Op 'x'"),
    (make_events([None], ["price"], ["+"], [1.0], ["USD"]), "No event time"),
    # A row earlier than the one before it was applied at the later grid time.
    (make_events([100 * D, 50 * D], ["price", "price"], ["+", "+"], [1.0, 2.0], ["USD", "USD"]),
     f"event time is earlier than the current time {100 * D}"),
])
def test_event_failures_carry_the_event(events, cause):
    if cause is None:  # a track read before any row stored it is not an error when it was stored later
        assert hw_call(events, with_fd(), EXPRESSIONS) == pytest.approx(math.exp(-RATE), rel=1e-6)
        return
    with pytest.raises(RuntimeError) as err:
        hw_call(events, with_fd(), EXPRESSIONS)
    text = str(err.value)
    assert text.startswith(EVAL + "Error at event:\n  #")
    assert text.endswith(", caused by \n" + cause)


def test_price_needs_track_zero():
    events = make_events([YEAR], ["price", "other"], ["+"], [1.0], ["USD"],
                         track=pa.DictionaryArray.from_arrays(pa.array([1]), pa.array(["price", "other"])))
    with pytest.raises(RuntimeError) as err:
        hw_call(events, with_fd())
    assert str(err.value) == EVAL + "Track 0 not found"


def test_rows_out_of_order_fail_on_every_engine_with_one_event_error():
    events = make_events([0, 100 * D, 50 * D], ["price"] * 3, ["+"] * 3, [1.0, 1.0, 2.0], ["USD"] * 3)
    data = with_fd()
    data["FIXED"] = {"FLAGS": 0}
    texts = []
    for fn in (_morvik.fixed_price, _morvik.fd_hullwhite_price):
        with pytest.raises(RuntimeError) as err:
            fn(events, None, data, {})
        texts.append(str(err.value).split("Error at event:", 1)[1])
    bs = dict(data, BS={"ASSET": "USD", "VOL": 0.2})
    with pytest.raises(RuntimeError) as err:
        _morvik.fd_blackscholes_price(events, None, bs, {})
    texts.append(str(err.value).split("Error at event:", 1)[1])
    assert texts[0] == texts[1] == texts[2]
    assert texts[0].endswith(f"event time is earlier than the current time {100 * D}")
