"""The execution driver end to end, through width-1 backtests: the valuation
pass (times, units, snaps, phrases, conditions), settlement from the last row
to the first, and every failure with its event context."""

from __future__ import annotations

import numpy as np
import pyarrow as pa
import pytest

from backtest_util import backtest, failure, phrase, snapper
from events_util import make_events, text_column

EVAL = "Error during model evaluation, caused by\n"


def at_event(i, track, time, op, qty, unit, cause):
    line = f'#{i}: track: "{track}", time: Single({time}), op: {op}, qty: {qty}, unit: "{unit}"'
    return f"{EVAL}Error at event:\n  {line}, caused by \n{cause}"


# Rows are (time, track, op, quantity, unit); the base asset USD is worth 1,
# every other asset 100.
OPS = {
    "max on a fresh track takes a positive amount": ([(1, "t", ">", 5, "USD")], {0: {0: 5.0}}),
    "max on a fresh track refuses a negative amount": ([(1, "t", ">", -5, "USD")], {0: {0: 0.0}}),
    "min on a fresh track takes a negative amount": ([(1, "t", "<", -5, "USD")], {0: {0: -5.0}}),
    "max above the continuation": (
        [(1, "t", ">", 100, "USD"), (2, "t", "+", 30, "USD"), (3, "t", "+", 40, "USD")],
        {0: {0: 100.0, 1: 0.0, 2: 0.0}}),
    "max below the continuation": (
        [(1, "t", ">", 60, "USD"), (2, "t", "+", 30, "USD"), (3, "t", "+", 40, "USD")],
        {0: {0: 0.0, 1: 30.0, 2: 40.0}}),
    "min below the continuation": (
        [(1, "t", "<", 50, "USD"), (2, "t", "+", 30, "USD"), (3, "t", "+", 40, "EUR")],
        {0: {0: 50.0, 1: 0.0, 2: 0.0}}),
    "a second choice gives up what the first one kept": (
        [(1, "t", ">", 200, "USD"), (2, "t", ">", 100, "USD"), (3, "t", "+", 30, "USD")],
        {0: {0: 200.0, 1: 0.0, 2: 0.0}}),
    "a payment before a choice is kept": (
        [(1, "t", "+", 5, "USD"), (2, "t", ">", 100, "USD"), (3, "t", "+", 30, "USD")],
        {0: {0: 5.0, 1: 100.0, 2: 0.0}}),
    "a choice only cuts its own track": (
        [(1, "a", ">", 100, "USD"), (2, "b", "+", 30, "USD"), (3, "a", "+", 40, "USD")],
        {0: {0: 100.0, 2: 0.0}, 1: {1: 30.0}}),
    "equal times settle the later row first": (
        [(7, "t", ">", 10, "USD"), (7, "t", "+", 4, "USD")], {0: {0: 10.0, 1: 0.0}}),
}


@pytest.mark.parametrize("spec, expected", OPS.values(), ids=OPS.keys())
def test_ops(spec, expected):
    assert backtest(spec) == expected


@pytest.mark.parametrize("quantity", [5.0, 0.0])
def test_track_ref_chain_ignores_quantity(quantity):
    # a takes b's value, b takes c's; settlement builds c first.
    spec = [(1, "a", "+", quantity, "b"), (1, "b", ">", quantity, "c"), (1, "c", "+", 7, "USD")]
    assert backtest(spec) == {0: {0: 7.0}, 1: {1: 7.0}, 2: {2: 7.0}}


def test_track_ref_to_an_earlier_track_fails_unwrapped():
    spec = [(1, "b", "+", 1, "USD"), (2, "a", "+", 1, "b")]
    assert failure(spec) == EVAL + "Track 0 not found"


@pytest.mark.parametrize("y, expected", [(0.0, {0: 0.0, 1: 100.0}), (0.25, {0: 12.5, 1: 75.0}), (1.0, {0: 50.0, 1: 0.0})])
def test_condition_from_a_phrase(y, expected):
    spec = [(1, "t", "on", 50, "USD"), (2, "t", "+", 100, "USD")]
    assert backtest(spec, {"on": phrase(lambda xs: [y])}) == {0: expected}


def test_condition_from_a_snap_and_from_an_asset():
    spec = [(1, "t", "+", 0, "mark"), (1, "t", "flag", 50, "USD"), (2, "t", "+", 100, "USD"),
            (3, "u", "knock", 8, "USD"), (4, "u", "+", 3, "USD")]
    expressions = {"mark": snapper(lambda xs: [1.0], out=["flag"])}
    # "knock" is neither a phrase nor a snap: its value is asked of the source.
    got = backtest(spec, expressions, values={"knock": 0.5})
    assert got == {0: {1: 50.0, 2: 0.0}, 1: {3: 4.0, 4: 1.5}}


def test_snappers_feed_phrases():
    seen = []

    def snap(xs):
        seen.append([x.tolist() for x in xs])
        return [xs[0] * 2, xs[0] * 3, np.array([99.0])]  # three results for two names

    def p(xs):
        return [xs[0] + xs[1]]

    spec = [(1, "t", "+", 0, "snap"), (2, "t", "+", 2, "p"), (2, "t", "+", 1, "s1")]
    expressions = {"snap": snapper(snap, ["EUR"], ["s1", "s2"]), "p": phrase(p, ["s2", "USD"])}
    assert backtest(spec, expressions) == {0: {1: 602.0, 2: 200.0}}
    assert seen == [[[100.0]]]


def test_a_later_snapper_event_replaces_the_snap():
    spec = [(1, "t", "+", 0, "snap"), (1, "t", "+", 1, "s"), (5, "t", "+", 0, "snap"), (5, "t", "+", 1, "s")]
    expressions = {"snap": snapper(lambda xs: [xs[0]], ["EUR"], ["s"])}
    got = backtest(spec, expressions, values={"EUR": lambda t: float(t)})
    assert got == {0: {1: 1.0, 3: 5.0}}


def test_phrase_inputs_may_name_phrases():
    expressions = {"inner": phrase(lambda xs: [xs[0] + 1], ["EUR"]), "outer": phrase(lambda xs: [xs[0] * 2], ["inner"])}
    assert backtest([(1, "t", "+", 1, "outer")], expressions) == {0: {0: 202.0}}


def test_time_regression_names_the_previous_time():
    text = failure([(5, "t", "+", 1, "USD"), (3, "t", "+", 1, "USD")])
    assert text == at_event(1, "Track(0)", "1970-01-01T00:00:00.003Z", "+", 1, "Asset(USD)",
                            "event time is earlier than the current time 5")


def test_event_before_the_epoch():
    text = failure([(-1, "t", "+", 2, "USD")])
    assert text == at_event(0, "Track(0)", "1969-12-31T23:59:59.999Z", "+", 2, "Asset(USD)",
                            "event time is earlier than the current time 0")


def unit_column(keys, values):
    return pa.DictionaryArray.from_arrays(pa.array(keys, pa.int64()), pa.array(values, pa.string()))


def run_batch(events):
    from backtest_util import State
    import _morvik

    with pytest.raises(RuntimeError) as info:
        _morvik.backtest_csv(events, State(), "f", "USD", {})
    return str(info.value)


@pytest.mark.parametrize(
    "replace, cause",
    [
        ({"time": pa.array([None], pa.timestamp("ms"))}, "No event time"),
        ({"unit": unit_column([None], ["USD"])}, "Error in Event Specs: Missing Unit Name"),
        ({"unit": unit_column([0], [None])}, "Unknown Unit"),
    ],
    ids=["null time", "null unit key", "null unit value"],
)
def test_event_failures(replace, cause):
    text = run_batch(make_events([0], ["t"], ["+"], [1.0], ["USD"], **replace))
    head, _, tail = text.partition(", caused by \n")
    assert head.startswith(EVAL + "Error at event:\n  #0: ")
    assert tail == cause


def test_unknown_snap():
    text = failure([(1, "t", "+", 1, "s")], {"snap": snapper(lambda xs: [1.0], out=["s"])})
    assert text == at_event(0, "Track(0)", "1970-01-01T00:00:00.001Z", "+", 1, "Snap(s)", "Unknown Snap 's'")


def test_settlement_failures_are_not_wrapped():
    no_track = make_events([0, 0], ["t", "t"], ["+", "+"], [1.0, 1.0], ["USD", "USD"],
                           track=unit_column([0, None], ["t"]))
    assert run_batch(no_track) == EVAL + "No track specified at event#1"
    no_op = make_events([0], ["t"], ["+"], [1.0], ["USD"], op=text_column([None]))
    assert run_batch(no_op) == EVAL + "Error in Op, caused by \nUnknown Op ''"
    # A named op on a track reference has nothing to blend: it is applied as an op.
    assert failure([(1, "a", "x", 1, "b"), (1, "b", "+", 1, "USD")]) == EVAL + "Error in Op, caused by \nUnknown Op 'x'"


def test_a_null_track_on_a_snapper_row_is_never_looked_at():
    events = make_events([0], ["t"], ["+"], [0.0], ["snap"], track=unit_column([None], ["t"]))
    from backtest_util import State
    import _morvik

    state = State()
    _morvik.backtest_csv(events, state, "f", "USD", {"snap": snapper(lambda xs: [1.0], out=["s"])})
    assert state.stats["CASHFLOW"] == {}


@pytest.mark.parametrize(
    "spec, expressions, length",
    [
        ([(1, "t", "+", 1, "p")], {"p": phrase(lambda xs: [np.array([1.0, 2.0])])}, 2),
        ([(1, "t", "on", 1, "USD")], {"on": phrase(lambda xs: [np.zeros(3)])}, 3),
        ([(1, "t", "+", 1, "p")], {"p": phrase(lambda xs: [np.array([], dtype=float)])}, 0),
    ],
    ids=["amount", "condition", "empty"],
)
def test_wrong_length_results_name_the_event(spec, expressions, length):
    text = failure(spec, expressions)
    assert text.startswith(EVAL + "Error at event:\n  #0: ")
    assert text.endswith(f", caused by \nValue vectors of lengths 1 and {length} cannot be combined")


def test_callable_that_raises():
    def bad(xs):
        raise ValueError("bad")

    text = failure([(1, "t", "+", 1, "p")], {"p": phrase(bad)})
    assert text == at_event(0, "Track(0)", "1970-01-01T00:00:00.001Z", "+", 1, "Phrase(p)",
                            "Error in Phrase Evaluation, caused by \nValueError: bad")
    text = failure([(1, "t", "+", 0, "s")], {"s": snapper(bad, out=["x"])})
    assert text.endswith("Snapper(s)\", caused by \nError in Phrase Evaluation, caused by \nValueError: bad")


def test_a_phrase_that_needs_itself_fails_instead_of_recursing():
    expressions = {"p": phrase(lambda xs: [1.0], ["q"]), "q": phrase(lambda xs: [1.0], ["p"])}
    text = failure([(1, "t", "+", 1, "p")], expressions)
    assert text.endswith("caused by \nExpression 'p' depends on its own value")


def test_empty_timetable():
    from backtest_util import State
    import _morvik

    state = State()
    empty = make_events([], [], [], [], [])
    assert _morvik.backtest_csv(empty, state, "f", "USD", {}) is None
    assert state.stats == {"CASHFLOW": {}}
