"""Reading the expressions dictionary: every rule and message, in iteration order."""

from collections import OrderedDict

import pytest

import _morvik
from events_util import one_event

PREFIX = "Error while parsing Timetable, caused by \n"


def build(expressions):
    """The Timetable error text for these expressions, or None when they read."""
    try:
        _morvik.backtest_csv(one_event(), None, "", "USD", expressions)
    except RuntimeError as err:
        text = str(err)
        return text[len(PREFIX):] if text.startswith(PREFIX) else None
    return None


def entry_error(name, inner):
    return f"Error while parsing expression '{name}', caused by \n{inner}"


def fn(values):
    return [1.0]


@pytest.mark.parametrize(
    "expressions, expected",
    [
        ({}, None),
        ({"p": {"type": "phrase", "fn": fn, "inp": []}}, None),
        ({"p": {"type": "phrase", "fn": 42, "inp": ("a", "b")}}, None),  # fn is only called later
        ({"p": {"type": "phrase", "fn": fn, "inp": ["a"], "out": 7, "other": 1}}, None),
        ({"s": {"type": "snapper", "fn": fn, "inp": ["a"], "out": ["x", "y"]}}, None),
        ({"x": {"type": "phrase", "fn": fn, "inp": []}, "y": {"type": "snapper", "fn": fn, "inp": [], "out": []}}, None),
        ({1: {"type": "phrase"}}, "TypeError: 'int' object is not an instance of 'str'"),
        ({"e": ["phrase"]}, "Error in value of n/a, likely incorrect type. caused by \n'list' object is not an instance of 'dict'"),
        ({"e": {}}, entry_error("e", "Py Dictionary is missing key 'type'")),
        ({"e": {"type": 3}}, entry_error("e", "Error in value of type, likely incorrect type. caused by \nTypeError: 'int' object is not an instance of 'str'")),
        ({"e": {"type": "batch"}}, entry_error("e", "Batch is not supported in this package")),
        ({"e": {"type": "Snapper"}}, entry_error("e", "Invalid value 'Snapper' for key 'type'")),
        ({"e": {"type": "phrase"}}, entry_error("e", "Py Dictionary is missing key 'fn'")),
        ({"e": {"type": "phrase", "fn": fn}}, entry_error("e", "Py Dictionary is missing key 'inp'")),
        ({"e": {"type": "snapper", "fn": fn, "inp": []}}, entry_error("e", "Py Dictionary is missing key 'out'")),
        ({"e": {"type": "phrase", "fn": fn, "inp": "abc"}},
         entry_error("e", "Error in value of inp, likely incorrect type. caused by \nTypeError: a str cannot be taken as a sequence of str")),
        ({"e": {"type": "snapper", "fn": fn, "inp": [], "out": "x"}},
         entry_error("e", "Error in value of out, likely incorrect type. caused by \nTypeError: a str cannot be taken as a sequence of str")),
        ({"e": {"type": "phrase", "fn": fn, "inp": ["a", 2]}},
         entry_error("e", "Error in value of inp, likely incorrect type. caused by \nTypeError: 'int' object is not an instance of 'str'")),
        ({"e": {"type": "phrase", "fn": fn, "inp": 5}},
         entry_error("e", "Error in value of inp, likely incorrect type. caused by \nTypeError: 'int' object is not an instance of 'Sequence'")),
    ],
)
def test_expression_entries(expressions, expected):
    assert build(expressions) == expected


def test_first_failure_in_iteration_order_wins():
    bad_first = OrderedDict([("b", {"type": "batch"}), ("a", {"type": "nope"})])
    assert build(bad_first) == entry_error("b", "Batch is not supported in this package")
    bad_first.move_to_end("b")
    assert build(bad_first) == entry_error("a", "Invalid value 'nope' for key 'type'")


def test_entry_dict_subclass_is_accepted():
    class Entry(dict):
        pass

    assert build({"p": Entry(type="phrase", fn=fn, inp=[])}) is None
