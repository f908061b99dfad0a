"""Calling the expressions' Python callables: the arrays they receive, the
result forms they may return, and the texts of their failures."""

from __future__ import annotations

from fractions import Fraction

import numpy as np
import pytest

from backtest_util import backtest, failure, phrase, snapper

EXECUTION = "Error in Phrase Evaluation, caused by \nError in Python execution:\n"


def value_of(result):
    """The amount of one event whose unit is a phrase returning `result`."""
    return backtest([(1, "t", "+", 1, "p")], {"p": phrase(lambda xs: result)})[0][0]


@pytest.mark.parametrize(
    "result, expected",
    [
        ([2.5], 2.5),
        ([0.0], 0.0),
        ([3], 3.0),
        ([np.float32(0.5)], 0.5),
        ([np.int64(4)], 4.0),
        ([Fraction(1, 4)], 0.25),
        ([np.array([7.0])], 7.0),
        ([np.array([True])], 1.0),
        ([np.array([False])], 0.0),
        ([np.arange(6.0)[::-3][:1]], 5.0),  # reversed with a stride of three
        ([1.0, 6.0], 6.0),  # a phrase's value is its last result
    ],
)
def test_result_forms(result, expected):
    assert value_of(list(result)) == expected


def test_list_subclass_is_a_list():
    class Results(list):
        pass

    assert value_of(Results([1.5])) == 1.5


def received_by_phrase(snap_result):
    """What a phrase receives for a snap recorded from `snap_result`."""
    seen = []

    def look(xs):
        seen.append(xs[0].tolist())
        return [0.0]

    expressions = {"snap": snapper(lambda xs: [snap_result], out=["s"]), "look": phrase(look, ["s"])}
    backtest([(1, "t", "+", 0, "snap"), (1, "t", "+", 1, "look")], expressions)
    return seen[0]


@pytest.mark.parametrize(
    "snap_result, received",
    [
        (np.array([True, False, True]), [1.0, 0.0, 1.0]),
        (np.array([1.0, 2.0, 3.0])[::-1], [3.0, 2.0, 1.0]),
        (np.arange(10.0)[1::4], [1.0, 5.0, 9.0]),
        (np.arange(12.0).reshape(3, 4)[:, 2], [2.0, 6.0, 10.0]),
    ],
    ids=["bool", "reversed", "strided", "column"],
)
def test_arrays_of_any_strides_keep_index_order(snap_result, received):
    assert received_by_phrase(snap_result) == received


@pytest.mark.parametrize(
    "result, text",
    [
        (["3"], "Expected float or array, received <class 'str'>"),
        ([None], "Expected float or array, received <class 'NoneType'>"),
        ([np.array([1, 2, 3])], "Expected float or array, received <class 'numpy.ndarray'>"),
        ([np.ones((2, 2))], "Expected float or array, received <class 'numpy.ndarray'>"),
        ([1.0, "x"], "Expected float or array, received <class 'str'>"),
    ],
    ids=["str", "None", "int64 array", "2-d array", "second item"],
)
def test_items_that_do_not_convert(result, text):
    assert failure([(1, "t", "+", 1, "p")], {"p": phrase(lambda xs: result)}).endswith(EXECUTION + text)


def test_result_that_is_not_a_list():
    text = failure([(1, "t", "+", 1, "p")], {"p": phrase(lambda xs: (1.0,))})
    assert text.endswith(EXECUTION + "'tuple' object is not an instance of 'list'")


def test_empty_result_list():
    text = failure([(1, "t", "+", 1, "p")], {"p": phrase(lambda xs: [])})
    assert text.endswith('"Phrase(p)", caused by \nNo output from phrase')


def test_fn_that_is_not_callable():
    text = failure([(1, "t", "+", 1, "p")], {"p": phrase(3)})
    assert text.endswith("Error in Phrase Evaluation, caused by \nTypeError: 'int' object is not callable")


def test_exception_whose_str_fails():
    class Odd(Exception):
        def __str__(self):
            raise RuntimeError("no")

    def raise_odd(xs):
        raise Odd()

    text = failure([(1, "t", "+", 1, "p")], {"p": phrase(raise_odd)})
    assert text.endswith("Error in Phrase Evaluation, caused by \ntest_exception_whose_str_fails.<locals>.Odd: <exception str() failed>")


def test_inputs_are_one_list_of_owned_float64_arrays():
    kept = []

    def look(xs):
        kept.append(xs)
        return [0.0]

    values = {"EUR": 2.0, "JPY": lambda t: t / 1000}
    backtest([(5000, "t", "+", 1, "look")], {"look": phrase(look, ["JPY", "USD", "EUR"])}, values=values)
    (xs,) = kept
    assert type(xs) is list and len(xs) == 3
    for array in xs:
        assert array.dtype == np.float64 and array.ndim == 1 and array.flags.writeable
    # Still valid after the call returned and the engine dropped its state.
    assert [a.tolist() for a in xs] == [[5.0], [1.0], [2.0]]


def test_changing_an_input_does_not_reach_the_engine():
    def spoil(xs):
        xs[0][:] = 99.0
        return [0.0]

    expressions = {"snap": snapper(lambda xs: [np.array([4.0])], out=["s"]), "spoil": phrase(spoil, ["s"])}
    spec = [(1, "t", "+", 0, "snap"), (1, "t", "+", 1, "spoil"), (1, "t", "+", 1, "s")]
    assert backtest(spec, expressions) == {0: {1: 0.0, 2: 4.0}}


def test_result_arrays_are_copied():
    kept = np.array([3.0])

    def give(xs):
        return [kept]

    expressions = {"snap": snapper(give, out=["s"]), "later": phrase(lambda xs: kept.__setitem__(0, -1.0) or [0.0])}
    spec = [(1, "t", "+", 0, "snap"), (1, "t", "+", 1, "later"), (1, "t", "+", 1, "s")]
    assert backtest(spec, expressions)[0][2] == 3.0
