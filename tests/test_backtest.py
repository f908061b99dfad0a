"""The two backtests and their value sources: undiscounted amounts, assets
valued at the event time, the base asset worth 1, and the error chain of a
failing get_value."""

from __future__ import annotations

import pytest

import _morvik
from backtest_util import State, backtest, failure, rows

EVAL = "Error during model evaluation, caused by\n"


@pytest.mark.parametrize("unit, expected", [("EUR", 200.0), ("USD", 2.0)])
def test_csv_source(unit, expected):
    assert backtest([(86_400_000, "t", "+", 2, unit)]) == {0: {0: expected}}


def test_csv_ignores_the_file_name_and_the_time():
    state = State()
    spec = [(0, "t", "+", 1, "EUR"), (10**15, "t", "+", 1, "GBP")]
    assert _morvik.backtest_csv(rows(spec), state, "/no/such/file.csv", "USD", {}) is None
    assert sorted(state.stats["CASHFLOW"][0].column("value").to_pylist()) == [100.0, 100.0]


@pytest.mark.parametrize(
    "base, unit, expected",
    [("USD", "usd", 300.0), ("", "", 3.0), ("", "USD", 300.0)],
    ids=["case differs", "empty base", "empty base, other asset"],
)
def test_base_is_matched_byte_for_byte(base, unit, expected):
    assert backtest([(1, "t", "+", 3, unit)], base=base) == {0: {0: expected}}


def test_py_source_asks_get_value_each_time():
    state = State({"EUR": lambda t: t / 1000})
    spec = [(1000, "t", "+", 2, "EUR"), (3000, "t", "+", 1, "EUR"), (3000, "t", "+", 1, "EUR"), (4000, "t", "+", 5, "USD")]
    assert _morvik.backtest_py(rows(spec), state, {}, "USD") is None
    assert state.asked == [("EUR", 1000), ("EUR", 3000), ("EUR", 3000)]  # never for the base, no cache
    assert all(type(name) is str and type(t) is int for name, t in state.asked)
    assert sorted(state.stats["CASHFLOW"][0].column("value").to_pylist()) == [2.0, 3.0, 3.0, 5.0]


def test_get_value_int_result_is_a_float():
    assert backtest([(1, "t", "+", 2, "EUR")], values={"EUR": 3}) == {0: {0: 6.0}}


def test_max_against_the_continuation():
    spec = [(1, "t", ">", 100, "USD"), (2, "t", "+", 30, "USD"), (3, "t", "+", 40, "USD")]
    assert backtest(spec, values={}) == {0: {0: 100.0, 1: 0.0, 2: 0.0}}


EVENT0 = 'Error at event:\n  #0: track: "Track(0)", time: Single(1970-01-01T00:00:00.007Z), op: +, qty: 1, unit: "Asset(XYZ)", caused by \n'
METHOD = "Error in Python method 'get_value', caused by \n"


class KeyErrorState(State):
    def get_value(self, name, time_ms):
        raise KeyError(name)


class NoGetValue:
    def set_stat(self, key, value):
        pass


@pytest.mark.parametrize(
    "state, cause",
    [
        (KeyErrorState(), "KeyError: 'XYZ'"),
        (State({"XYZ": "3"}), "TypeError: must be real number, not str"),
        (NoGetValue(), "AttributeError: 'NoGetValue' object has no attribute 'get_value'"),
    ],
    ids=["raises", "str result", "missing"],
)
def test_get_value_failure_chain(state, cause):
    with pytest.raises(RuntimeError) as info:
        _morvik.backtest_py(rows([(7, "t", "+", 1, "XYZ")]), state, {}, "USD")
    assert str(info.value) == EVAL + EVENT0 + METHOD + cause
    assert len(str(info.value).split("\n")) == 5


def test_base_only_contract_never_calls_get_value():
    assert _morvik.backtest_py(rows([(7, "t", "+", 1, "USD")]), KeyErrorState(), {}, "USD") is None


def test_expression_inputs_come_from_the_source_at_the_event_time():
    expressions = {"p": {"type": "phrase", "fn": lambda xs: [xs[0] * 10], "inp": ["EUR"]}}
    got = backtest([(2000, "t", "+", 1, "p")], expressions, values={"EUR": lambda t: t / 1000})
    assert got == {0: {0: 20.0}}
