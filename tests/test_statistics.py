"""Statistics sent to py_state.set_stat: the backtests' CASHFLOW batches, and
the reporting rules that hold whatever the statistic (missing or raising
set_stat, nothing printed)."""

from __future__ import annotations

import gc

import numpy as np
import pyarrow as pa
import pytest

import _morvik
from backtest_util import State, cashflows_of, rows

SCHEMA = pa.schema([pa.field("index", pa.uint64(), nullable=False), pa.field("value", pa.float64(), nullable=False)])


def test_two_events_paying_into_track_0():
    state = State()
    _morvik.backtest_csv(rows([(1, "t", "+", 2, "EUR"), (2, "t", "+", -1.5, "USD")]), state, "f", "USD", {})
    assert list(state.stats) == ["CASHFLOW"]
    (batch,) = state.stats["CASHFLOW"].values()
    assert list(state.stats["CASHFLOW"]) == [0]
    assert isinstance(batch, pa.RecordBatch)
    assert batch.schema.equals(SCHEMA)
    assert batch.num_rows == 2
    assert sorted(zip(batch.column("index").to_pylist(), batch.column("value").to_pylist())) == [(0, 200.0), (1, -1.5)]


def test_one_batch_per_track_with_int_keys():
    state = State()
    spec = [(1, "a", "+", 1, "USD"), (1, "b", "+", 2, "USD"), (1, "c", "+", 0, "snap"), (1, "a", "+", 3, "USD")]
    expressions = {"snap": {"type": "snapper", "fn": lambda xs: [1.0], "inp": [], "out": ["s"]}}
    _morvik.backtest_csv(rows(spec), state, "f", "USD", expressions)
    # Track c only ran a snapper: it paid nothing and has no batch.
    assert cashflows_of(state) == {0: {0: 1.0, 3: 3.0}, 1: {1: 2.0}}
    assert all(type(k) is int for k in state.stats["CASHFLOW"])


def test_nothing_paid_sends_an_empty_dict():
    state = State()
    spec = [(1, "t", "+", 0, "snap")]
    expressions = {"snap": {"type": "snapper", "fn": lambda xs: [], "inp": [], "out": []}}
    _morvik.backtest_csv(rows(spec), state, "f", "USD", expressions)
    assert state.stats == {"CASHFLOW": {}}


def test_batches_own_their_memory():
    state = State()
    n = 10_000
    spec = [(i, "t", "+", float(i), "USD") for i in range(n)]
    _morvik.backtest_csv(rows(spec), state, "f", "USD", {})
    batch = state.stats["CASHFLOW"][0]
    del state
    gc.collect()
    filler = [bytearray(1 << 12) for _ in range(2000)]  # reuse any memory freed too early
    assert batch.column("value").to_pylist() == [float(i) for i in range(n)]
    assert batch.column("index").to_pylist() == list(range(n))
    del filler


class NoSetStat:
    pass


class RaisingSetStat:
    def set_stat(self, key, value):
        raise KeyError(key)


def test_set_stat_missing_or_raising_is_ignored(capfd):
    events = rows([(1, "t", "+", 2, "USD")])
    for state in (NoSetStat(), RaisingSetStat(), None):
        assert _morvik.backtest_csv(events, state, "f", "USD", {}) is None
    # A successful backtest writes nothing to standard output.
    assert capfd.readouterr().out == ""


# ---- the pricing functions' statistics, through fixed_price ----


YEAR = 31_536_000_000


def dataset(flags):
    return {"BASE": "USD", "PRICING_TS": 0, "ASSETS": {"USD": ("ZERO_RATES", np.array([[0.0, 0.05], [5.0, 0.05]]))},
            "FIXED": {"FLAGS": flags}}


class Recorder:
    def __init__(self, fail_on=()):
        self.calls = []
        self.fail_on = fail_on

    def set_stat(self, key, value):
        self.calls.append((key, value))
        if key in self.fail_on:
            raise ValueError(key)


def priced(first_quantity, flags, fail_on=()):
    """Row 0 is a holder's choice of `first_quantity` against row 1's payment of 100."""
    state = Recorder(fail_on)
    events = rows([(YEAR, "t", ">", first_quantity, "USD"), (YEAR, "t", "+", 100, "USD")])
    price = _morvik.fixed_price(events, state, dataset(flags), {})
    return price, state.calls


def test_flags_0_sends_nothing():
    assert priced(120, 0)[1] == []


def test_all_statistics_in_order():
    price, calls = priced(120, 1 | 2 | 8)
    assert [k for k, _ in calls] == ["PV_VEC", "CHOICES", "CASHFLOW"]
    stats = dict(calls)
    pv = stats["PV_VEC"]
    assert pv.dtype == np.float64 and pv.shape == (1,) and pv.flags.writeable and pv[0] == price
    choice = stats["CHOICES"][0][0]
    assert choice.dtype == np.uint64 and choice.tolist() == [1]
    assert {e: a.tolist() for e, a in stats["CASHFLOW"][0].items()} == {0: [price], 1: [0.0]}


def test_choice_not_taken():
    price, calls = priced(80, 2 | 8)
    stats = dict(calls)
    assert stats["CHOICES"][0][0].tolist() == [0]
    assert {e: a.tolist() for e, a in stats["CASHFLOW"][0].items()} == {0: [0.0], 1: [price]}


def test_flags_9_sends_pv_vec_then_cashflow_even_when_set_stat_raises():
    price, calls = priced(120, 9, fail_on=("PV_VEC",))
    assert [k for k, _ in calls] == ["PV_VEC", "CASHFLOW"]


def test_pv_vec_without_track_0():
    with pytest.raises(RuntimeError) as info:
        _morvik.fixed_price(rows([(YEAR, "t", "+", 0, "snap")]), Recorder(), dataset(1),
                            {"snap": {"type": "snapper", "fn": lambda xs: [], "inp": [], "out": []}})
    assert str(info.value) == "Error during model evaluation, caused by\nTrack 0 not found"
