"""Importing the events batch: accepted inputs, the type matrix, misbehaving producers."""

import gc

import nanoarrow as na
import pyarrow as pa
import pytest

import _morvik
from events_util import make_events, one_event, text_column

PREFIX = "Error while parsing Timetable, caused by \n"


def timetable_error(events, expressions=None):
    """The RuntimeError text of building the Timetable, or None when it builds."""
    try:
        _morvik.backtest_csv(events, None, "", "USD", expressions or {})
    except RuntimeError as err:
        text = str(err)
        return text if text.startswith(PREFIX) else None
    return None


def plain_dictionary(values, index_type, value_type=pa.string()):
    encoded = pa.array(values, value_type).dictionary_encode()
    return pa.DictionaryArray.from_arrays(encoded.indices.cast(index_type), encoded.dictionary)


@pytest.mark.parametrize(
    "column, array",
    [
        ("time", pa.array([0], pa.timestamp("ms"))),
        ("time", pa.array([0], pa.timestamp("ms", tz="Europe/Paris"))),
        ("time", pa.array([0], pa.timestamp("ms", tz="UTC"))),
        ("track", text_column(["price"])),
        ("quantity", pa.array([1.5], pa.float64())),
    ],
)
def test_accepted_types(column, array):
    assert timetable_error(one_event(**{column: array})) is None


@pytest.mark.parametrize(
    "column, array",
    [
        ("time", pa.array([0], pa.timestamp("s"))),
        ("time", pa.array([0], pa.timestamp("us"))),
        ("time", pa.array([0], pa.timestamp("ns"))),
        ("time", pa.array([0], pa.int64())),
        ("time", pa.array([0], pa.date32())),
        ("time", pa.array([0], pa.date64())),
        ("track", pa.array(["price"])),
        ("track", plain_dictionary(["price"], pa.int8())),
        ("track", plain_dictionary(["price"], pa.int16())),
        ("track", plain_dictionary(["price"], pa.int32())),
        ("track", plain_dictionary(["price"], pa.uint64())),
        ("op", plain_dictionary(["+"], pa.uint32())),
        ("quantity", pa.array([1.0], pa.float32())),
        ("quantity", pa.array([1], pa.int64())),
        ("unit", pa.array(["USD"], pa.large_string())),
    ],
)
def test_rejected_types(column, array):
    assert timetable_error(one_event(**{column: array})) == PREFIX + f"Couldn't convert column '{column}', likely incorrect type"


@pytest.mark.parametrize("column, what", [("unit", "units"), ("track", "tracks"), ("op", "ops")])
@pytest.mark.parametrize("value_type", [pa.large_string(), pa.binary()])
def test_dictionary_values_must_be_strings(column, what, value_type):
    values = {"unit": ["USD"], "track": ["price"], "op": ["+"]}[column]
    array = plain_dictionary(values, pa.int64(), value_type)
    assert timetable_error(one_event(**{column: array})) == PREFIX + f"Error in {what} column, expected strings"


def test_columns_are_looked_up_in_order():
    assert timetable_error(one_event(time=None, unit=None)) == PREFIX + "Column 'time' not found"
    assert timetable_error(one_event(unit=None)) == PREFIX + "Column 'unit' not found"
    assert timetable_error(one_event(quantity=pa.array(["x"]), op=pa.array(["+"]))) == (
        PREFIX + "Couldn't convert column 'op', likely incorrect type"
    )


def test_extra_columns_and_column_order_do_not_matter():
    events = one_event(comment=pa.array(["note"]))
    events = events.select(["comment", "unit", "quantity", "op", "track", "time"])
    assert timetable_error(events) is None


def test_null_track_value_fails_even_if_unused():
    tracks = pa.DictionaryArray.from_arrays(pa.array([0], pa.int64()), pa.array(["price", None]))
    assert timetable_error(one_event(track=tracks)) == PREFIX + "Missing Track Value"


def test_expression_errors_come_before_dictionary_value_checks():
    bad_units = plain_dictionary(["USD"], pa.int64(), pa.large_string())
    text = timetable_error(one_event(unit=bad_units), {"x": {"type": "other"}})
    assert text == PREFIX + "Error while parsing expression 'x', caused by \nInvalid value 'other' for key 'type'"


def test_empty_batch_imports():
    events = make_events([], [], [], [], [])
    assert events.num_rows == 0
    assert timetable_error(events) is None


@pytest.mark.parametrize("producer", ["pyarrow", "nanoarrow", "sliced", "struct_array", "sliced_struct_array"])
def test_producers(producer):
    events = make_events([0, 1, 2], ["a", "a", "a"], ["+", "+", "+"], [1.0, 2.0, 3.0], ["USD"] * 3)
    obj = {
        "pyarrow": events,
        "nanoarrow": na.Array(events),
        "sliced": events.slice(1, 2),
        "struct_array": pa.StructArray.from_arrays(events.columns, names=events.schema.names),
        "sliced_struct_array": pa.StructArray.from_arrays(events.columns, names=events.schema.names).slice(1),
    }[producer]
    assert timetable_error(obj) is None


class CapsuleProducer:
    """An events object whose __arrow_c_array__ misbehaves in a chosen way."""

    def __init__(self, make):
        self.make = make

    def __arrow_c_array__(self, requested_schema=None):
        return self.make()


def _capsules():
    return one_event().__arrow_c_array__()


def _released():
    schema, array = _capsules()
    pa.RecordBatch._import_from_c_capsule(schema, array)  # consumes both
    return schema, array


def _raise():
    raise ValueError("producer failed")


@pytest.mark.parametrize(
    "make, error, text",
    [
        (_raise, ValueError, "producer failed"),
        (lambda: _capsules()[0], TypeError, "tuple of two capsules"),
        (lambda: tuple(reversed(_capsules())), ValueError, "incorrect name"),
        (_released, ValueError, "released structure"),
        (lambda: (pa.array([1]).__arrow_c_array__()), TypeError, "struct array"),
        (lambda: pa.StructArray.from_arrays([pa.array([1])], names=["x"], mask=pa.array([True])).__arrow_c_array__(),
         ValueError, "nulls at the top level"),
    ],
)
def test_misbehaving_producers_give_argument_errors(make, error, text):
    with pytest.raises(error, match=text) as err:
        _morvik.fixed_price(CapsuleProducer(make), None, {}, {})
    assert "argument 'events_rb'" in str(err.value)


def test_imported_columns_are_released():
    events = make_events(list(range(1000)), ["a"] * 1000, ["+"] * 1000, [1.0] * 1000, ["USD"] * 1000)
    gc.collect()
    before = pa.total_allocated_bytes()
    for _ in range(50):
        copy = pa.RecordBatch.from_arrays([pa.array(c.to_pylist(), c.type) for c in events.columns], schema=events.schema)
        timetable_error(copy)
        timetable_error(copy.slice(10, 20))
        del copy
    gc.collect()
    assert pa.total_allocated_bytes() == before


def test_capsules_are_consumed_once():
    schema, array = _capsules()
    assert timetable_error(CapsuleProducer(lambda: (schema, array))) is None
    with pytest.raises(ValueError, match="released structure"):
        _morvik.fixed_price(CapsuleProducer(lambda: (schema, array)), None, {}, {})
