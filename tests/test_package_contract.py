"""The contract builder: exact Arrow types, eager checks, file round trips."""

from __future__ import annotations

import copy
import datetime as dt
import pickle

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from morvik import EVENTS_SCHEMA, Contract, ContractError, FlatMarket, events_batch, price, read_events
from morvik import products as P
from morvik.market import Schedule
from morvik.times import MS_PER_YEAR, to_ms

DICT64 = pa.dictionary(pa.int64(), pa.utf8())


def option() -> Contract:
    return P.european_option("SPX", MS_PER_YEAR, 100.0, kind="call", currency="USD")


def test_batch_has_the_engine_types_and_track_zero_is_the_price_track() -> None:
    batch = option().to_batch()
    assert batch.schema.equals(EVENTS_SCHEMA)
    assert [batch.schema.field(c).type for c in ("time", "track", "op", "quantity", "unit")] == [
        pa.timestamp("ms"), DICT64, DICT64, pa.float64(), DICT64,
    ]
    assert batch.column("track").dictionary.to_pylist()[0] == "price"
    assert batch.to_pydict()["op"] == [">", "+", "+"]
    assert batch.to_pydict()["unit"] == ["exercise", "SPX", "USD"]
    assert batch.to_pydict()["quantity"] == [1.0, 1.0, -100.0]


@pytest.mark.parametrize(
    "value",
    [
        1_700_000_000_000,
        np.int64(1_700_000_000_000),
        dt.datetime(2023, 11, 14, 22, 13, 20),
        dt.datetime(2023, 11, 15, 0, 13, 20, tzinfo=dt.timezone(dt.timedelta(hours=2))),
        "2023-11-14T22:13:20Z",
        np.datetime64("2023-11-14T22:13:20.000", "ms"),
    ],
)
def test_time_forms_agree(value: object) -> None:
    assert to_ms(value) == 1_700_000_000_000  # type: ignore[arg-type]


def test_times_before_the_epoch_and_dates() -> None:
    assert to_ms(dt.datetime(1969, 12, 31, 23, 59, 59, 999_000)) == -1
    assert to_ms(dt.date(1970, 1, 2)) == 86_400_000
    with pytest.raises(TypeError):
        to_ms(1.5)  # type: ignore[arg-type]


@pytest.mark.filterwarnings("ignore::morvik.errors.UnitWarning")  # raw milliseconds of 1970 on purpose
@pytest.mark.parametrize(
    ("build", "message"),
    [
        (lambda c: c.pay(10, 1.0, "USD").pay(5, 1.0, "USD"), "earlier than the previous"),
        (lambda c: c.pay(0, float("nan"), "USD"), "finite"),
        (lambda c: c.pay(0, True, "USD"), "number"),
        (lambda c: c.pay(0, 1.0, ""), "unit must not be empty"),
        (lambda c: c.pay(0, 1.0, "USD", track=3), "track name must be a str"),
        (lambda c: c.when(0, ">", 1.0, "USD"), "op sign"),
        (lambda c: c.choose(0, "x", by="nobody"), "holder"),
        (lambda c: c.phrase("p", lambda x: x, "SPX"), "not a single str"),
        (lambda c: c.phrase("p", 3, ["SPX"]), "callable"),  # type: ignore[arg-type]
        (lambda c: c.phrase("price", lambda x: x, ["SPX"]), "already a track"),
        (lambda c: (c.phrase("p", lambda x: x, []), c.phrase("p", lambda x: x, [])), "already defined"),
        (lambda c: c.snapper("s", lambda x: x, [], []), "at least one output"),
        (lambda c: c.snap(0, "nothing"), "not a snapper"),
    ],
)
def test_rows_and_expressions_are_checked_when_added(build, message: str) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises((ContractError, TypeError), match=message):
        build(Contract())


@pytest.mark.filterwarnings("ignore::morvik.errors.UnitWarning")  # raw milliseconds of 1970 on purpose
@pytest.mark.parametrize(
    ("build", "message"),
    [
        (lambda c: c.pay(0, 1.0, "USD", track="other"), "no event pays into the price track"),
        # the referenced track is settled from later rows only
        (lambda c: c.pay(0, 1.0, "USD", track="leg").choose(0, "leg"), "no later row"),
        # the engines disagree on scaling a track reference: only 1 is allowed
        (lambda c: c.choose(0, c.track("leg"), quantity=2.0).pay(0, 1.0, "USD", track="leg"), "quantity 1"),
        (lambda c: (c.snapper("s", lambda x: x, [], ["v"]), c.pay(0, 1.0, "v"), c.snap(1, "s")), "before any snapper"),
        (lambda c: (c.snapper("s", lambda x: x, [], ["v"]), c.when(0, "v", 1.0, "USD"), c.snap(1, "s")), "as its condition"),
    ],
)
def test_whole_contract_checks_run_before_the_batch_is_made(build, message: str) -> None:  # type: ignore[no-untyped-def]
    contract = Contract()
    build(contract)
    with pytest.raises(ContractError, match=message):
        contract.to_batch()


@pytest.mark.parametrize("suffix", ["parquet", "arrow"])
def test_files_round_trip_to_the_exact_batch(tmp_path, suffix: str) -> None:  # type: ignore[no-untyped-def]
    batch = P.bermudan_option("SPX", [MS_PER_YEAR // 2, MS_PER_YEAR], 95.0, kind="put").to_batch()
    path = tmp_path / f"c.{suffix}"
    P.bermudan_option("SPX", [MS_PER_YEAR // 2, MS_PER_YEAR], 95.0, kind="put").write(path)
    back = read_events(path)
    assert back.schema.equals(EVENTS_SCHEMA) and back.equals(batch)


def test_csv_with_plain_text_columns(tmp_path) -> None:  # type: ignore[no-untyped-def]
    path = tmp_path / "c.csv"
    path.write_text(
        "time,track,op,quantity,unit,comment\n"
        "2024-03-15T00:00:00Z,price,>,1,leg,x\n"
        "2024-03-15T00:00:00Z,leg,+,2.5,EUR,y\n"
    )
    batch = read_events(path)
    assert batch.schema.equals(EVENTS_SCHEMA)
    assert batch.column("time").cast(pa.int64()).to_pylist() == [to_ms("2024-03-15")] * 2
    assert batch.to_pydict()["track"] == ["price", "leg"]


def test_events_batch_coerces_units_and_fixes_track_order() -> None:
    table = pa.table(
        {
            "time": pa.array([1_500_000, 2_000_000], pa.timestamp("us")),  # 1.5 s and 2 s
            "track": ["leg", "price"],
            "op": pa.array(["+", ">"]).dictionary_encode(),  # 32-bit keys, as most writers make them
            "quantity": pa.array([1, 1], pa.int32()),
            "unit": ["USD", "leg"],
        }
    )
    batch = events_batch(table, tracks=["price", "leg"])
    assert batch.column("time").cast(pa.int64()).to_pylist() == [1500, 2000]
    assert batch.column("track").dictionary.to_pylist() == ["price", "leg"]
    assert batch.column("track").indices.to_pylist() == [1, 0]
    with pytest.raises(ContractError, match="not among the given tracks"):
        events_batch(table, tracks=["price"])
    with pytest.raises(ContractError, match="no column 'unit'"):
        events_batch(table.drop_columns(["unit"]))


def test_coupon_bond_rows() -> None:
    start, half, one = 0, MS_PER_YEAR // 2, MS_PER_YEAR
    rows = P.fixed_coupon_bond(start, [half, one], 0.04, notional=100.0).to_batch().to_pydict()
    assert rows["quantity"] == pytest.approx([2.0, 2.0, 100.0])
    with pytest.raises(ContractError, match="strictly increasing"):
        P.fixed_coupon_bond(start, [one, half], 0.04)


DAY = MS_PER_YEAR // 365


@pytest.mark.filterwarnings("ignore::morvik.errors.UnitWarning")  # raw milliseconds of 1970 on purpose
@pytest.mark.parametrize(
    ("start", "expiry", "timestep", "dates"),
    [
        (0, MS_PER_YEAR, 0.25, [MS_PER_YEAR // 4 * k for k in (1, 2, 3, 4)]),
        # the step is truncated to whole milliseconds, as the grid takes it,
        # and the dates hang from expiry; start itself is not one
        (10, 100, 30.9 / MS_PER_YEAR, [40, 70, 100]),
        (10, 100, 100 / MS_PER_YEAR, [100]),
        # 3/365 years is 259199999.99… ms: one millisecond short of three days
        (-5 * DAY, 2 * DAY, 3 / 365, [-4 * DAY + 2, -DAY + 1, 2 * DAY]),
    ],
)
def test_grid_exercise_dates_are_the_grid_steps_below_expiry(start, expiry, timestep, dates) -> None:  # type: ignore[no-untyped-def]
    assert P.grid_exercise_dates(start, expiry, timestep) == dates


@pytest.mark.parametrize(
    ("start", "expiry", "timestep", "message"),
    [
        (MS_PER_YEAR, MS_PER_YEAR, 0.1, "expiry must be after start"),
        (0, MS_PER_YEAR, 0.0, "timestep must be positive and finite"),
        (0, MS_PER_YEAR, float("nan"), "timestep must be positive and finite"),
        (0, MS_PER_YEAR, 0.5 / MS_PER_YEAR, "below one millisecond"),
        (0, 10 * MS_PER_YEAR, 1 / MS_PER_YEAR, "use a longer step"),
    ],
)
def test_grid_exercise_dates_refusals(start, expiry, timestep, message) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(ContractError, match=message):
        P.grid_exercise_dates(start, expiry, timestep)


def test_american_option_dates_off_the_grid_and_on_it() -> None:
    one_year = P.american_option("SPX", 0, MS_PER_YEAR, 100.0)
    two_years = P.american_option("SPX", 0, 2 * MS_PER_YEAR, 100.0)
    assert len(one_year.tracks) == 1 + P.AMERICAN_DATES_PER_YEAR
    assert len(two_years.tracks) == 1 + 2 * P.AMERICAN_DATES_PER_YEAR
    # on a grid: the Bermudan at the start and on the grid's steps, plus the rows added after building
    one_year.add(MS_PER_YEAR, 1.0, "fee").pay(MS_PER_YEAR, -5.0, "USD", track="fee")
    expected = P.bermudan_option("SPX", [0, *P.grid_exercise_dates(0, MS_PER_YEAR, 0.1)], 100.0, kind="put")
    expected.add(MS_PER_YEAR, 1.0, "fee").pay(MS_PER_YEAR, -5.0, "USD", track="fee")
    assert one_year.for_grid(0.1).to_batch().equals(expected.to_batch())
    # a fixed number of dates does not follow the grid
    fixed = P.american_option("SPX", 0, MS_PER_YEAR, 100.0, exercises=3)
    assert fixed.for_grid(0.1) is fixed and len(fixed.tracks) == 4
    daily = two_years.for_grid(1 / 365).to_batch()  # 730 dates, kept by the contract but not sent with it
    clone = pickle.loads(pickle.dumps(two_years))
    assert len(pickle.dumps(two_years)) < 2 * len(pickle.dumps(P.american_option("SPX", 0, 2 * MS_PER_YEAR, 100.0)))
    assert clone.for_grid(1 / 365).to_batch().equals(daily)


def test_the_batch_follows_the_contract_as_it_grows() -> None:
    # The batch is kept between calls: rows, tracks and expressions added
    # afterwards must show in (and be checked for) the next one.
    c = Contract()
    c.pay(MS_PER_YEAR, 1.0, "USD")
    first = c.to_batch()
    assert c.to_batch() is first
    c.add(2 * MS_PER_YEAR, 1.0, c.track("later"), op=">")
    with pytest.raises(ContractError, match="no later row pays into"):
        c.to_batch()
    c.add(2 * MS_PER_YEAR, 1.0, "USD", track="later")
    grown = c.to_batch()
    assert grown.num_rows == 3 and grown.column("track").dictionary.to_pylist() == ["price", "later"]
    assert pickle.loads(pickle.dumps(c)).to_batch().equals(grown)


def _floating_rows(floating, notional, spread):  # type: ignore[no-untyped-def]
    """A floating leg's rows period by period: the notional exchange and the spread."""
    rows = [(to_ms(floating.periods[0].start), notional)]
    for k, p in enumerate(floating.periods):
        rows.append((to_ms(p.payment), notional * spread * p.accrual - (notional if k == len(floating) - 1 else 0.0)))
    return rows


def _swap_rows(fixed, floating, rate, sign, notional, spread):  # type: ignore[no-untyped-def]
    """A swap's rows: the floating leg's, then the fixed coupons, in time
    order (the floating row first on a shared date)."""
    rows = [(t, sign * q) for t, q in _floating_rows(floating, notional, spread)]
    rows += [(to_ms(p.payment), -sign * notional * rate * p.accrual) for p in fixed.periods]
    return sorted(rows, key=lambda r: r[0])


SEMI = Schedule.from_dates(dt.date(2026, 1, 1), dt.date(2031, 1, 1), frequency=2, convention="unadjusted",
                           day_count="ACT/365F")
QUARTERLY = Schedule.from_dates(dt.date(2026, 1, 1), dt.date(2031, 1, 1), frequency=4)


@pytest.mark.parametrize(("build", "fixed", "floating", "rate", "sign", "notional", "spread"), [
    (lambda: P.swap(SEMI, 0.04), SEMI, SEMI, 0.04, 1.0, 1.0, 0.0),
    (lambda: P.swap(SEMI, 0.035, kind="receiver", spread=0.0015, notional=-2.5), SEMI, SEMI, 0.035, -1.0, -2.5,
     0.0015),
    (lambda: P.swap(SEMI, 0.03, floating_schedule=QUARTERLY, notional=1e6), SEMI, QUARTERLY, 0.03, 1.0, 1e6, 0.0),
])
def test_a_swap_pays_each_period_exactly(build, fixed, floating, rate, sign, notional, spread) -> None:  # type: ignore[no-untyped-def]
    # The builders write their rows as columns: the amounts must be the
    # period-by-period ones to the last bit, in the same order.
    expected = _swap_rows(fixed, floating, rate, sign, notional, spread)
    swap = build()
    assert [(e.time_ms, e.quantity) for e in swap.events] == expected
    assert {(e.track, e.op, e.unit) for e in swap.events} == {("price", "+", "USD")}
    assert swap.to_batch().to_pydict()["quantity"] == [q for _, q in expected]
    legs = P.fixed_leg(fixed, rate, notional=notional), P.floating_leg(floating, spread=spread, notional=notional)
    assert [(e.time_ms, e.quantity) for e in legs[0].events] == [
        (to_ms(p.payment), notional * rate * p.accrual) for p in fixed.periods]
    assert [(e.time_ms, e.quantity) for e in legs[1].events] == _floating_rows(floating, notional, spread)


def test_a_batch_keeps_its_rows_when_the_contract_grows() -> None:
    # A batch shares the contract's columns, and a leg's first rows are its
    # schedule's own dates: rows added later (within the columns' room or
    # past it) change neither.
    leg = P.fixed_leg(SEMI, 0.04)
    first = leg.to_batch()
    kept = first.to_pydict()
    dates = SEMI.columns.payment_ms.copy()
    for k in range(40):
        leg.pay(dt.date(2032, 1, 1) + dt.timedelta(days=k), float(k), "EUR" if k % 2 else "USD")
        leg.to_batch()
    assert first.to_pydict() == kept and np.array_equal(SEMI.columns.payment_ms, dates)
    assert leg.to_batch().num_rows == len(SEMI) + 40
    assert [e.unit for e in leg.events[-3:]] == ["EUR", "USD", "EUR"]
    assert P.fixed_leg(SEMI, 0.04).to_batch().equals(first)


def test_a_sum_writes_each_part_after_its_price_row() -> None:
    t1, t2 = MS_PER_YEAR, 2 * MS_PER_YEAR
    total = P.zero_coupon_bond(t2, notional=2.0) + P.european_option("SPX", t1, 100.0)
    assert [(e.time_ms, e.track, e.op, e.quantity, e.unit) for e in total.events] == [
        (t1, "price", "+", 1.0, "1.price"),
        (t1, "1.price", ">", 1.0, "1.exercise"),
        (t1, "1.exercise", "+", 1.0, "SPX"),
        (t1, "1.exercise", "+", -100.0, "USD"),
        (t2, "price", "+", 1.0, "0.price"),
        (t2, "0.price", "+", 2.0, "USD"),
    ]
    batch = total.to_batch()
    assert batch.column("track").dictionary.to_pylist() == ["price", "0.price", "1.price", "1.exercise"]
    assert batch.column("unit").dictionary.to_pylist() == ["1.price", "1.exercise", "SPX", "USD", "0.price"]
    assert batch.column("op").dictionary.to_pylist() == ["+", ">"]


@pytest.mark.filterwarnings("ignore::morvik.errors.UnitWarning")  # raw milliseconds of 1970 on purpose
@pytest.mark.parametrize(("times", "quantities"), [
    ([10, 20, 15, 30], [1.0, 2.0, 3.0, 4.0]),
    ([1, 2, 3], [1.0, float("inf"), 3.0]),
    ([1, 2, 1], [1.0, 2.0, float("nan")]),  # the first failing row counts, its time first
    ([1, 3, 2], [1.0, float("nan"), 1.0]),
    ([4, 5], [1.0, 2.0]),  # before the row already there
])
def test_rows_written_at_once_are_refused_as_one_at_a_time(times: list[int], quantities: list[float]) -> None:
    def one_at_a_time() -> None:
        c = Contract().pay(5, 1.0, "USD")
        for t, q in zip(times, quantities):
            c.pay(t, q, "USD")

    with pytest.raises(ContractError) as expected:
        one_at_a_time()
    c = Contract().pay(5, 1.0, "USD")
    with pytest.raises(ContractError) as refused:
        c._pay_columns(np.array(times), np.array(quantities), "USD")
    assert str(refused.value) == str(expected.value)
    assert len(c) == 1 and c.to_batch().num_rows == 1


def test_products_pickle_with_their_expressions() -> None:
    barrier = P.barrier_option("SPX", MS_PER_YEAR, 100.0, 120.0, [MS_PER_YEAR // 2, MS_PER_YEAR], knock="in")
    clone = pickle.loads(pickle.dumps(barrier))
    assert clone.to_batch().equals(barrier.to_batch())
    exprs = clone.expressions
    assert exprs["monitor_1"]["inp"] == ["alive_0", "SPX"] and exprs["monitor_1"]["out"] == ["alive_1"]
    # the knock-in indicator: alive after the first date, breached at the second
    alive0 = exprs["monitor_0"]["fn"]([np.array([100.0, 130.0])])[0]
    alive1 = exprs["monitor_1"]["fn"]([alive0, np.array([125.0, 90.0])])[0]
    assert alive0.tolist() == [1.0, 0.0] and alive1.tolist() == [0.0, 0.0]
    assert exprs["knocked_in"]["fn"]([alive1])[0].tolist() == [1.0, 1.0]


# (contract, a batch it built before) -> copies of both, the batch travelling with the contract
COPIES = {
    "copy": lambda pair: (copy.copy(pair[0]), pair[1]),
    "deepcopy": copy.deepcopy,
    "pickle": lambda pair: pickle.loads(pickle.dumps(pair)),
}


@pytest.mark.parametrize("copied", COPIES.values(), ids=list(COPIES))
def test_a_copy_leaves_the_original_and_its_older_batches_as_they_were(copied) -> None:  # type: ignore[no-untyped-def]
    m = FlatMarket()
    data = m.dataset("fixed")
    c = Contract().pay(m.time(1.0), 1.0, m.base)
    old = c.to_batch()
    one_row = price(old, data)
    c.pay(m.time(2.0), 100.0, m.base)
    twin, old_twin = copied((c, old))
    # a batch built before the last rows prices its own rows, not the copy's
    assert price(old, data) == one_row and price(old_twin, data) == one_row
    assert price(twin, data) == price(c, data) != one_row
    twin.pay(m.time(3.0), 1.0, "leg")
    twin.pay(m.time(3.0), 5.0, m.base, track="leg")
    assert c.tracks == ("price",) and len(c) == 2 and price(c, data) == price(twin.to_batch().slice(0, 2), data)


_names = st.sampled_from(["USD", "EUR", "leg", "price", "x y", "é"])


@settings(max_examples=40, deadline=None)
@given(
    rows=st.lists(
        st.tuples(st.integers(-10**12, 10**12), _names, st.sampled_from(["+", ">", "<", "cond"]),
                  st.floats(-1e9, 1e9, allow_nan=False), _names),
        min_size=1, max_size=12,
    )
)
def test_any_table_of_events_survives_parquet_with_its_track_order(tmp_path_factory, rows) -> None:  # type: ignore[no-untyped-def]
    rows = sorted(rows, key=lambda r: r[0])
    tracks = list(dict.fromkeys(["price", *(r[1] for r in rows)]))
    table = pa.table(
        {
            "time": pa.array([r[0] for r in rows], pa.timestamp("ms")),
            "track": pa.array([r[1] for r in rows]).dictionary_encode(),
            "op": [r[2] for r in rows],
            "quantity": [r[3] for r in rows],
            "unit": pa.array([r[4] for r in rows]).dictionary_encode(),
        }
    )
    batch = events_batch(table, tracks=tracks)
    path = tmp_path_factory.mktemp("rt") / "events.parquet"
    pq.write_table(pa.Table.from_batches([batch]), path)
    back = read_events(path, tracks=tracks)
    assert back.schema.equals(EVENTS_SCHEMA)
    assert back.to_pylist() == batch.to_pylist() == table.to_pylist()
    assert back.column("track").dictionary.to_pylist() == tracks
