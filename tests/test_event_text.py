"""The one-line event text quoted by error messages, against independent references."""

import datetime as dt
from decimal import Decimal

import pyarrow as pa
import pytest
from hypothesis import given, settings, strategies as st

import _morvik
from events_util import make_events, text_column

LATE = 2**63 - 1  # a first row so late that the row under test goes back in time
EPOCH = dt.datetime(1970, 1, 1)


def event_text_of(time, quantity=1.0, unit="EUR", op="+", unit_column=None):
    """The text of event 1, read out of the time-regression error it causes."""
    events = make_events([LATE, time], ["price", "price"], ["+", op], [1.0, quantity], ["USD", unit])
    if unit_column is not None:
        events = events.set_column(4, "unit", unit_column)
    with pytest.raises(RuntimeError) as err:
        _morvik.backtest_csv(events, None, "", "USD", {})
    lines = str(err.value).split("\n")
    assert lines[:2] == ["Error during model evaluation, caused by", "Error at event:"]
    assert lines[-1] == f"event time is earlier than the current time {LATE}"
    assert lines[2].startswith("  ") and lines[2].endswith(", caused by ")
    return lines[2][2 : -len(", caused by ")]


def reference_time(ms):
    t = EPOCH + dt.timedelta(milliseconds=ms)
    text = f"{t.year:04d}-{t.month:02d}-{t.day:02d}T{t.hour:02d}:{t.minute:02d}:{t.second:02d}"
    if t.microsecond:
        text += f".{t.microsecond // 1000:03d}"
    return f"Single({text}Z)"


def reference_quantity(q):
    text = format(Decimal(repr(q)), "f")
    return text.rstrip("0").rstrip(".") if "." in text else text


def test_full_line():
    march_15 = int((dt.datetime(2024, 3, 15) - EPOCH).total_seconds() * 1000)
    assert event_text_of(march_15, 100.0, "EUR") == (
        '#1: track: "Track(0)", time: Single(2024-03-15T00:00:00Z), op: +, qty: 100, unit: "Asset(EUR)"'
    )


@pytest.mark.parametrize(
    "ms, text",
    [
        (0, "Single(1970-01-01T00:00:00Z)"),
        (1500, "Single(1970-01-01T00:00:01.500Z)"),
        (-1, "Single(1969-12-31T23:59:59.999Z)"),
        (-62_135_596_800_000, "Single(0001-01-01T00:00:00Z)"),
        (-62_167_219_200_000, "Single(0000-01-01T00:00:00Z)"),
        (-62_167_219_200_001, "Single(-0001-12-31T23:59:59.999Z)"),
        (253_402_300_800_000, "Single(+10000-01-01T00:00:00Z)"),
        (-8_334_632_851_200_000, "Single(-262144-01-01T00:00:00Z)"),
        (-8_334_632_851_200_001, "None"),
        (8_210_298_412_799_999, "Single(+262143-12-31T23:59:59.999Z)"),
        (8_210_298_412_800_000, "None"),
        (-(2**63), "None"),
    ],
)
def test_time_field(ms, text):
    assert f"time: {text}," in event_text_of(ms)


@settings(max_examples=200, deadline=None)
@given(st.integers(min_value=-62_135_596_800_000, max_value=253_402_300_799_999))
def test_time_field_matches_datetime(ms):
    assert f"time: {reference_time(ms)}," in event_text_of(ms)


@pytest.mark.parametrize(
    "q, text",
    [(100.0, "100"), (0.25, "0.25"), (1e21, "1" + "0" * 21), (-0.0, "-0"), (1e-7, "0.0000001"),
     (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf"), (123456.789, "123456.789")],
)
def test_quantity_field(q, text):
    assert f"qty: {text}, unit" in event_text_of(0, q)


@settings(max_examples=200, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False))
def test_quantity_field_round_trips(q):
    text = event_text_of(0, q)
    shown = text.split("qty: ")[1].split(", unit")[0]
    assert shown == reference_quantity(q)
    assert float(shown) == q


@pytest.mark.parametrize(
    "unit, shown",
    [('a"b', r'"Asset(a\"b)"'), ("a\\b", r'"Asset(a\\b)"'), ("a\nb", r'"Asset(a\nb)"'), ("price", '"Track(0)"')],
)
def test_unit_field_is_quoted_and_escaped(unit, shown):
    assert event_text_of(0, unit=unit).endswith(f"unit: {shown}")


def test_null_unit_key_and_null_op():
    units = pa.DictionaryArray.from_arrays(pa.array([0, None], pa.int64()), pa.array(["USD"]))
    ops = pa.DictionaryArray.from_arrays(pa.array([0, None], pa.int64()), pa.array(["+"]))
    events = make_events([LATE, 0], ["price", "price"], ["+", "+"], [1.0, 1.0], ["USD", "USD"], unit=units, op=ops)
    with pytest.raises(RuntimeError) as err:
        _morvik.backtest_csv(events, None, "", "USD", {})
    assert ', op: , qty: 1, unit: "<none>", caused by ' in str(err.value)


def test_null_track_key_shows_none():
    tracks = pa.DictionaryArray.from_arrays(pa.array([0, None], pa.int64()), pa.array(["price"]))
    events = make_events([LATE, 0], ["price", "price"], ["+", "+"], [1.0, 1.0], ["USD", "USD"], track=tracks)
    with pytest.raises(RuntimeError) as err:
        _morvik.backtest_csv(events, None, "", "USD", {})
    assert '#1: track: "<none>", time:' in str(err.value)
