"""fixed_price's columnar path against the row-by-row path.

Plain schedules (every row pays `+` an asset into a track) are priced in two
flat passes; everything else, and every row that would fail, goes the row-by-
row way. Recorded cashflows always take the row-by-row path, so a call with
the CASHFLOW bit is the reference: the two outcomes (price bits, PV_VEC, or
the error text) must be identical for every contract of the tables below.
"""

from __future__ import annotations

import math
import struct

import numpy as np
import pyarrow as pa
import pytest

import _morvik
from market_contracts import YEAR_MS, Recorder, events, forward_curve, zero_curve

PRICING_TS = 1_600_000_000_000
CASHFLOW, PV_VEC = 8, 1
DISCOUNT = zero_curve([0.5, 1.0, 3.0, 10.0], [0.02, 0.03, 0.035, 0.04])
ASSETS = {
    "USD": DISCOUNT,
    "EUR": forward_curve([0.25, 2.0, 10.0], [1.1, 1.12, 1.2]),
    "GBP": forward_curve([1.0, 10.0], [1.3, 1.25]),
}


def at(years: float) -> int:
    return PRICING_TS + round(years * YEAR_MS)


def dataset(flags: int, assets=None, base: str = "USD") -> dict:
    return {"BASE": base, "PRICING_TS": PRICING_TS, "ASSETS": assets or ASSETS, "FIXED": {"FLAGS": flags}}


def outcome(batch, flags: int, **ds):
    """(price bits, PV_VEC bits) or the error text."""
    state = Recorder()
    try:
        p = _morvik.fixed_price(batch, state, dataset(flags | PV_VEC, **ds), {})
    except RuntimeError as e:
        return str(e)
    return struct.pack("<d", p), np.asarray(state.stats["PV_VEC"]).tobytes()


def assert_same_as_row_by_row(batch, **ds):
    fast = outcome(batch, 0, **ds)
    assert fast == outcome(batch, CASHFLOW, **ds)
    return fast


def long_schedule(n: int, seed: int) -> list:
    """Rows on three tracks and three assets, times rising with repeats,
    quantities of both signs and many magnitudes."""
    rng = np.random.default_rng(seed)
    years = np.sort(rng.choice(np.linspace(0.0, 9.5, n // 2), n))
    tracks = rng.choice(["price", "fees", "legs"], n)
    units = rng.choice(["USD", "EUR", "GBP"], n)
    quantity = rng.normal(0, 1, n) * 10.0 ** rng.integers(-8, 9, n)
    return [(at(y), t, "+", float(q), u) for y, t, q, u in zip(years, tracks, quantity, units)]


PLAIN = {
    "coupon bond": [(at(y), "price", "+", 4.0, "USD") for y in (0.5, 1.0, 1.5, 2.0)] + [(at(2.0), "price", "+", 100.0, "USD")],
    "forward, both legs": [(at(2.0), "price", "+", 1.0, "EUR"), (at(2.0), "price", "+", -1.1, "USD")],
    "at the pricing time and before the first knot": [(at(0.0), "price", "+", 1.0, "EUR"), (at(0.1), "price", "+", 2.0, "GBP")],
    "on the last knot": [(at(10.0), "price", "+", 3.0, "EUR")],
    "two assets alternating": [(at(0.3 * k), "price", "+", 1.0 + k, "EUR" if k % 2 else "GBP") for k in range(30)],
    "long mixed schedule": long_schedule(5000, 1),
    "non-finite quantities": [(at(1.0), "price", "+", math.inf, "USD"), (at(2.0), "price", "+", math.nan, "EUR")],
    "opposite infinities": [(at(1.0), "price", "+", math.inf, "USD"), (at(2.0), "price", "+", -math.inf, "USD")],
    "negative zeros": [(at(1.0), "price", "+", -0.0, "USD"), (at(2.0), "price", "+", -0.0, "EUR")],
}


@pytest.mark.parametrize("rows", PLAIN.values(), ids=PLAIN.keys())
def test_plain_schedules_are_bit_identical(rows):
    fast = assert_same_as_row_by_row(events(rows))
    assert not isinstance(fast, str), fast


def test_sliced_batches_read_their_offsets():
    rows = long_schedule(400, 2)
    whole = events(rows, tracks=["price", "fees", "legs"])
    part = whole.slice(37, 300)
    fast = assert_same_as_row_by_row(part)
    assert fast == outcome(events(rows[37:337], tracks=["price", "fees", "legs"]), 0)


def test_unused_dictionary_entries_do_not_matter():
    # A choice op, a track-named unit and a missing asset in the
    # dictionaries, none of them used by a row.
    batch = events([(at(1.0), "price", "+", 1.0, "EUR"), (at(2.0), "price", ">", 1.0, "other"),
                    (at(3.0), "other", "+", 1.0, "CHF")]).slice(0, 1)
    fast = assert_same_as_row_by_row(batch)
    assert not isinstance(fast, str), fast


def with_nulls(rows, column: str, index: int):
    batch = events(rows)
    values = batch.column(column).to_pylist()
    values[index] = None
    if isinstance(batch.schema.field(column).type, pa.DictionaryType):
        from market_contracts import text_column

        replaced = text_column(values)
    else:
        replaced = pa.array(values, batch.schema.field(column).type)
    return batch.set_column(batch.schema.get_field_index(column), column, replaced)


BOND = [(at(y), "price", "+", 5.0, "USD") for y in (1.0, 2.0, 3.0, 4.0)]
FALLBACK = {
    # contracts the columnar path leaves to the row-by-row one
    "choice": [(at(1.0), "price", ">", 1.0, "opt"), (at(2.0), "opt", "+", 1.0, "EUR")],
    "track reference": [(at(1.0), "price", "+", 1.0, "leg"), (at(2.0), "leg", "+", 1.0, "EUR")],
    "named condition": [(at(1.0), "price", "EUR", 1.0, "USD")],
    # rows that fail, each with its own message
    "asset without a curve": BOND[:2] + [(at(3.0), "price", "+", 1.0, "CHF")],
    "discount past the curve": BOND + [(at(12.0), "price", "+", 1.0, "USD")],
    "forward past the curve": [(at(0.5), "price", "+", 1.0, "EUR"), (at(10.5), "price", "+", 1.0, "EUR")],
    "time going backwards": [(at(2.0), "price", "+", 1.0, "USD"), (at(1.0), "price", "+", 1.0, "USD")],
    "time before the pricing time": [(at(-0.5), "price", "+", 1.0, "USD")],
    "no row on track 0": "no row on track 0",
    "empty contract": "empty",
}


@pytest.mark.parametrize("rows", FALLBACK.values(), ids=FALLBACK.keys())
def test_other_contracts_and_failures_read_as_row_by_row(rows):
    if rows == "no row on track 0":
        batch = events([(at(1.0), "fees", "+", 1.0, "USD")], tracks=["price", "fees"])
    elif rows == "empty":
        batch = events(BOND).slice(0, 0)
    else:
        batch = events(rows)
    assert_same_as_row_by_row(batch)


@pytest.mark.parametrize("column", ["time", "track", "op", "quantity", "unit"])
def test_a_null_in_any_column_reads_as_row_by_row(column):
    fast = assert_same_as_row_by_row(with_nulls(BOND, column, 2))
    if column != "op":
        # a null op is a no-op: only settlement refuses it
        assert isinstance(fast, str)


@pytest.mark.parametrize("base", ["USD", "EUR", "JPY"], ids=["base", "forward curve as base", "base without a curve"])
def test_other_bases(base):
    assert_same_as_row_by_row(events(PLAIN["two assets alternating"] + BOND), base=base)
