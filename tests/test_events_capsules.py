"""A contract's batch exported from its columns without pyarrow
(`_morvik.events_capsules`, what `price` hands the engines): the same batch
as `Contract.to_batch`, priced to the same bits, bad columns refused, and
nothing left behind whether the capsules are imported or dropped."""

from __future__ import annotations

import gc
import os
import tracemalloc
from collections.abc import Callable
from typing import Any

import numpy as np
import pyarrow as pa
import pytest

import _morvik
from morvik import Contract, FlatMarket
from morvik import products as P
from morvik.contract.builder import batch_facts
from rates_util import annual

M = FlatMarket()
T1 = M.time(1.0)
SEMI = annual(1971, 1976, frequency=2)  # (the market's pricing date is 1970-01-01)
QUARTERS = [M.time(k / 4) for k in range(1, 5)]


class Capsules:
    def __init__(self, columns: tuple[Any, ...]) -> None:
        self.columns = columns

    def __arrow_c_array__(self, requested_schema: object = None) -> tuple[object, object]:
        return _morvik.events_capsules(*self.columns)


def columns_of(contract: Contract) -> tuple[Any, ...]:
    facts = batch_facts(contract.to_batch())
    assert facts is not None
    return facts.columns


CONTRACTS: list[tuple[str, Callable[[], Contract]]] = [
    ("one row", lambda: P.zero_coupon_bond(T1)),
    ("swap", lambda: P.swap(SEMI, 0.04)),
    ("swap, a cap and a call added", lambda: P.swap(SEMI, 0.04) + P.cap(SEMI, 0.03) + P.european_option(M.asset, T1, 100.0)),
    ("barrier with snaps and phrases", lambda: P.barrier_option(M.asset, T1, 100.0, 120.0, QUARTERS, rebate=1.0)),
    ("american on a grid's dates", lambda: P.american_option(M.asset, M.time(0.0), T1, 100.0).for_grid(0.01)),
    ("words outside ASCII", lambda: (lambda c: c.pay(T1, 2.5, c.phrase("gain_é", lambda x: x, [M.asset])))(
        Contract("prix€").pay(T1, 1.0, M.base))),
]


@pytest.mark.parametrize("build", [c[1] for c in CONTRACTS], ids=[c[0] for c in CONTRACTS])
def test_the_capsules_are_the_contracts_batch_and_price_alike(build: Callable[[], Contract]) -> None:
    contract = build()
    batch = contract.to_batch()
    exported = pa.record_batch(Capsules(columns_of(contract)))
    assert exported.schema.equals(batch.schema) and exported.equals(batch)
    for name in ("track", "op", "unit"):
        assert exported.column(name).dictionary.to_pylist() == batch.column(name).dictionary.to_pylist()
    exprs = {name: entry for name, entry in contract.expressions.items()}
    data = M.dataset("fixed")
    assert _morvik.fixed_price(Capsules(columns_of(contract)), None, data, exprs) == \
        _morvik.fixed_price(batch, None, data, exprs)


def _with(k: int, value: Any) -> tuple[Any, ...]:
    columns = list(columns_of(P.swap(SEMI, 0.04)))
    columns[k] = value(columns[k]) if callable(value) else value
    return tuple(columns)


@pytest.mark.parametrize(("args", "error", "message"), [
    (lambda: _with(3, lambda q: q.astype(np.float32)), TypeError, "quantity must be a one-dimensional contiguous float64"),
    (lambda: _with(0, lambda t: t.astype(np.float64)), TypeError, "time must be a one-dimensional contiguous int64"),
    (lambda: _with(1, lambda t: t[:11].copy()), ValueError, "track has 11 values where time has 21"),
    (lambda: _with(1, lambda t: t[::2]), ValueError, "not C-contiguous"),
    (lambda: _with(2, lambda o: np.arange(21)[::-1].copy()), ValueError, "row 0 of op is no key of its 1 words"),
    (lambda: _with(4, lambda u: -np.ones(21, np.int64)), ValueError, "row 0 of unit is no key"),
    (lambda: _with(1, lambda t: np.zeros((3, 7), np.int64)), TypeError, "track must be a one-dimensional"),
    (lambda: _with(5, ("price", 3)), TypeError, "each of tracks must be a str, not int"),
    (lambda: _with(6, 5), TypeError, "the words must be a sequence of str"),
    (lambda: _with(0, [1, 2]), TypeError, "a bytes-like object is required"),
    (lambda: _with(0, np.zeros(21, np.int64))[:7], TypeError, "takes 8 positional arguments"),
])
def test_bad_columns_are_refused(args: Callable[[], tuple[Any, ...]], error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        _morvik.events_capsules(*args())


def test_capsules_imported_or_dropped_leave_nothing_behind() -> None:
    small = columns_of(P.swap(SEMI, 0.04) + P.cap(SEMI, 0.03))
    data = M.dataset("fixed")
    calls = int(os.environ.get("MORVIK_LEAK_CALLS", "2000"))

    def rounds(n: int) -> None:
        for _ in range(n):
            _morvik.events_capsules(*small)  # dropped unread
            pa.record_batch(Capsules(small))  # imported by pyarrow
            _morvik.fixed_price(Capsules(small), None, data, {})  # imported by the engine

    rounds(200)
    gc.collect()
    # The least growth of three windows: the interpreter's free lists and
    # caches fill over the first few thousand calls and then level off (under
    # AddressSanitizer, which holds freed addresses back, they take longer),
    # while a leak grows in every window alike.
    growths = []
    tracemalloc.start()
    try:
        for _ in range(3):
            before = tracemalloc.get_traced_memory()[0]
            rounds(calls)
            gc.collect()
            growths.append(tracemalloc.get_traced_memory()[0] - before)
    finally:
        tracemalloc.stop()
    assert min(growths) < 64 * 1024, f"{growths} bytes traced in windows of {calls} rounds"
    # the native copies: 100,000 rows are 4 MB a call
    rows = 100_000
    keys = np.zeros(rows, np.int64)
    wide = (np.full(rows, T1, np.int64), keys, keys, np.ones(rows), keys, ("price",), ("+",), ("USD",))
    with open("/proc/self/statm") as f:
        start = int(f.read().split()[1])
    for _ in range(100):
        _morvik.events_capsules(*wide)
        _morvik.fixed_price(Capsules(wide), None, data, {})
    with open("/proc/self/statm") as f:
        grown = (int(f.read().split()[1]) - start) * os.sysconf("SC_PAGE_SIZE")
    assert "libasan" in os.environ.get("LD_PRELOAD", "") or grown < 32 * 2**20, f"RSS grew by {grown / 2**20:.1f} MiB"
