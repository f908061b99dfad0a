"""Cases that used to give a wrong number with no warning: each is now
refused with an error that says what to do, or priced correctly."""

from __future__ import annotations

import io
import json
from typing import Any

import numpy as np
import pytest

from morvik import Contract, Curve, FlatMarket, dataset, monte_carlo, price
from morvik import products as P
from morvik.cli import main
from morvik.market import McBlock
from morvik.models import GBM

M = FlatMarket(paths=2_000)
T1 = M.time(1.0)
CALL = P.european_option(M.asset, T1, 100.0)


# -- Monte Carlo never silently deterministic -------------------------------


class Answers(GBM):
    """A GBM whose get_value answers with a malformed version of its paths."""

    def __init__(self, shape: Any) -> None:
        curves = M.curves()
        super().__init__(M.asset, curves[M.asset], M.vol, curves[M.base], paths=M.paths, seed=1)
        self.shape = shape

    def get_value(self, name: str) -> Any:
        return self.shape(super().value(name))


@pytest.mark.parametrize(
    ("shape", "shown"),
    [
        (lambda v: v.astype(np.float32), "float32 array of shape (2000,)"),
        (lambda v: v.astype(np.int64), "int64 array of shape (2000,)"),
        (lambda v: list(v), "a list"),
        (lambda v: float(v[0]), "a float"),
        (lambda v: v.reshape(-1, 1), "float64 array of shape (2000, 1)"),
        (lambda v: v[:10], "float64 array of shape (10,)"),
    ],
)
def test_malformed_simulator_answers_are_errors(shape: Any, shown: str) -> None:
    # The raw engine takes each of these as "use the forward curve" (std_error 0).
    with pytest.raises(Exception, match="1-D float64 numpy array with one value per path") as caught:
        monte_carlo(CALL, M.dataset("mc"), Answers(shape))
    assert shown in str(caught.value)


def test_an_asset_the_simulator_does_not_simulate_is_refused_unless_marked() -> None:
    curves = {**M.curves(), "EUR": Curve.from_flat_forward(1.1, growth=0.01)}
    data = dataset(M.base, M.pricing_ms, curves, mc=McBlock(M.paths))
    # 10 EUR, then the call (rows at one time settle last first: the choice sees only the exercise track)
    basket = Contract().pay(T1, 10.0, "EUR").choose(T1, "exercise")
    basket.pay(T1, 1.0, M.asset, track="exercise").pay(T1, -100.0, M.base, track="exercise")
    with pytest.raises(ValueError, match=r"does not simulate 'EUR'.*deterministic=\['EUR'\]"):
        monte_carlo(basket, data, M.simulator())
    with pytest.raises(ValueError, match="does not simulate 'EUR'"):
        price(basket, data, "mc", py_state=M.simulator())
    marked = monte_carlo(basket, data, M.simulator(), deterministic=["EUR"])
    alone = monte_carlo(CALL, data, M.simulator())
    eur = 10.0 * curves["EUR"].forward(1.0) * curves[M.base].discount(1.0)
    assert marked.price == pytest.approx(alone.price + eur, rel=1e-12)


def test_mc_without_a_simulator_is_refused_by_price_and_the_command_line(tmp_path: Any, capsys: Any) -> None:
    with pytest.raises(ValueError, match="Monte Carlo needs a simulator"):
        price(CALL, M.dataset("mc"), "mc")
    data = M.dataset("mc")
    raw = {
        "BASE": data["BASE"], "PRICING_TS": 0, "MC": dict(data["MC"]),
        "ASSETS": {k: [kind, pts.tolist()] for k, (kind, pts) in data["ASSETS"].items()},
    }
    (tmp_path / "d.json").write_text(json.dumps(raw))
    CALL.write(tmp_path / "call.parquet")
    assert main(["price", str(tmp_path / "call.parquet"), "-d", str(tmp_path / "d.json"), "-m", "mc"], io.StringIO()) == 1
    assert "needs a SIMULATOR table" in capsys.readouterr().err


# -- rows out of time order, rows in the past --------------------------------


def unsorted_batch() -> Any:
    import pyarrow as pa

    rows = P.forward(M.asset, T1, 100.0).to_batch().to_pydict()
    early = P.zero_coupon_bond(M.time(0.5), notional=5.0).to_batch().to_pydict()
    table = {k: rows[k] + early[k] for k in rows}  # the half-year row comes last
    return pa.table(table)


def test_rows_out_of_order_are_refused_or_sorted_stably() -> None:
    from morvik import ContractError, events_batch

    with pytest.raises(ContractError, match=r"row 2 \(time 1970-07-02T12:00:00.000Z\) is earlier than row 1.*sort=True"):
        events_batch(unsorted_batch())
    batch = events_batch(unsorted_batch(), sort=True)
    assert batch.column("time").to_pylist() == sorted(batch.column("time").to_pylist())
    assert batch.column("quantity").to_pylist() == [5.0, 1.0, -100.0]  # rows at one time keep their order
    expected = price(P.forward(M.asset, T1, 100.0), M.dataset("fixed")) + 5.0 * M.discount(0.5)
    for method in ("fixed", "fd_bs"):
        assert price(batch, M.dataset(method), method) == pytest.approx(expected, rel=1e-3)


@pytest.mark.parametrize("method", ["fixed", "fd_bs", "fd_hw"])
def test_an_unsorted_raw_batch_is_refused_with_dates_by_every_engine(method: str) -> None:
    import pyarrow as pa

    from morvik import ContractError, EVENTS_SCHEMA

    raw = pa.RecordBatch.from_pylist(
        [
            {"time": T1, "track": "price", "op": "+", "quantity": 1.0, "unit": M.asset},
            {"time": M.time(0.5), "track": "price", "op": "+", "quantity": 1.0, "unit": M.base},
        ]
    )
    from morvik import events_batch

    with pytest.raises(ContractError):
        events_batch(raw)
    typed = pa.RecordBatch.from_arrays(
        [pa.array([T1, M.time(0.5)], pa.timestamp("ms")), *[
            pa.DictionaryArray.from_arrays(pa.array([0, 0], pa.int64()), pa.array(v)) for v in (["price"], ["+"])
        ], pa.array([1.0, 1.0]), pa.DictionaryArray.from_arrays(pa.array([0, 1], pa.int64()), pa.array([M.asset, M.base]))],
        schema=EVENTS_SCHEMA,
    )
    with pytest.raises(ContractError, match=r"row 1 at 1970-07-02T12:00:00.000Z is earlier than row 0 at 1971-01-01"):
        price(typed, M.dataset(method), method)


# -- what the engines say in their own terms, said with what to do -----------


def engine_schema_batch() -> Any:
    import pyarrow as pa

    batch = CALL.to_batch()
    track = batch.column("track")
    narrow = pa.DictionaryArray.from_arrays(track.indices.cast(pa.int32()), track.dictionary)
    return batch.set_column(1, "track", narrow)


class ColumnPayoff:
    def __call__(self, inputs: list[Any]) -> list[Any]:
        return [np.maximum(inputs[0] - 100.0, 0.0).reshape(-1, 1)]


def column_phrase_contract() -> Any:
    c = Contract()
    payoff = c.phrase("payoff", ColumnPayoff(), [M.asset])
    return c.pay(T1, 1.0, payoff)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: price(P.digital_option(M.asset, T1, 100.0), M.dataset("fd_bs"), "fd_bs"),
         "conditional on 'in_the_money': the finite-difference engines take no conditions.*'fixed' or 'mc'"),
        (lambda: price(column_phrase_contract(), M.dataset("fd_bs"), "fd_bs"),
         "uses 'payoff', a value computed in Python.*'fixed' or 'mc'"),
        (lambda: price(P.european_option(M.asset, M.time(-0.5), 100.0), M.dataset("fd_bs"), "fd_bs"),
         r"row 0 at 1969-07-02T12:00:00.000Z lies before the pricing time 1970-01-01T00:00:00.000Z: the whole contract has expired"),
        (lambda: price(P.european_option(M.asset, M.time(-0.5), 100.0), M.dataset("fixed")),
         "lies before the pricing time 1970-01-01T00:00:00.000Z"),
        (lambda: price(engine_schema_batch(), M.dataset("fixed")),
         r"column 'track' is dictionary<values=string, indices=int32.*morvik.events_batch\(table\)"),
        (lambda: monte_carlo(column_phrase_contract(), M.dataset("mc"), M.simulator()),
         r"phrase 'payoff' returned a float64 array of shape \(2000, 1\).*\.ravel\(\)"),
        (lambda: morvik_bump_greeks_with_a_dict(),
         r"Monte Carlo risk needs simulator= \(a factory taking the dataset\) or a SIMULATOR table"),
    ],
)
def test_errors_say_what_to_do(call: Any, message: str) -> None:
    with pytest.raises(Exception, match=message):
        call()


def test_a_contract_priced_once_is_checked_again_when_it_or_the_market_changes() -> None:
    # Pricing reads what a contract's batch is known to hold (its rows in
    # time order, its words) instead of its columns: a contract that grows
    # after a first price, or a later pricing time, is checked afresh.
    curves_only = {k: v for k, v in M.dataset("fixed").items() if k != "FIXED"}
    grid = M.dataset("fd_bs")
    c = P.forward(M.asset, T1, 100.0)
    assert price(c, curves_only) == pytest.approx(price(c, grid, "fd_bs"), rel=1e-3)
    with pytest.raises(Exception, match="lies before the pricing time"):
        price(c, {**curves_only, "PRICING_TS": M.time(1.5)})
    c.choose(M.time(2.0), c.track("later"))
    c.pay(M.time(2.0), 1.0, M.base, track="later")
    with pytest.raises(Exception, match="the contract has choice rows"):
        price(c, curves_only)
    c.when(M.time(3.0), "flag", 1.0, M.base)
    with pytest.raises(Exception, match="conditional on 'flag'"):
        price(c, grid, "fd_bs")
    d = P.forward(M.asset, T1, 100.0)
    price(d, grid, "fd_bs")
    d.pay(M.time(2.0), 1.0, d.phrase("payoff", lambda x: x, [M.asset]))
    with pytest.raises(Exception, match="uses 'payoff', a value computed in Python"):
        price(d, grid, "fd_bs")


def morvik_bump_greeks_with_a_dict() -> Any:
    # a dataset (not a FlatMarket) has no simulator to bump unless it says how
    from morvik import bump_greeks

    data = {k: v for k, v in M.dataset("mc").items() if k != "SIMULATOR"}
    return bump_greeks(CALL, data, "mc")


def test_events_batch_reads_dataframes() -> None:
    from morvik import events_batch

    pd = pytest.importorskip("pandas")
    frame = CALL.to_table().to_pandas()
    for column in ("track", "op", "unit"):
        frame[column] = frame[column].astype(str)
    assert events_batch(frame).equals(events_batch(CALL.to_batch()))
    with pytest.raises(Exception, match="events_batch takes a pyarrow RecordBatch or Table.*not int"):
        events_batch(3)  # type: ignore[arg-type]
    del pd


# -- curves -------------------------------------------------------------------


def test_a_forward_curve_that_starts_after_time_zero_warns() -> None:
    from morvik._base.errors import CurveWarning

    with pytest.warns(CurveWarning, match=r"starts at t = 0.5, not 0.*F\(0.25\) = 10,.*add a knot at time 0"):
        late = Curve.from_forwards([0.5, 1.0], [100.0, 101.0])
    assert late.forward(0.25) == pytest.approx(10.0)  # what the engine reads, now said out loud
    data = dataset(M.base, 0, {M.base: Curve.from_flat_rate(0.05), "X": late}, fixed=None)
    data["FIXED"] = {"FLAGS": 0}
    with pytest.warns(CurveWarning, match="'X' starts at t = 0.5"):
        price(Contract().pay(T1, 1.0, "X"), data)


# -- backtests on stale observations -----------------------------------------


def test_a_backtest_warns_on_a_stale_observation_and_refuses_past_a_limit() -> None:
    import pyarrow as pa

    from morvik import backtest
    from morvik._base.errors import StaleObservationWarning

    year = M.time(1.0)
    observed = pa.table({"time": pa.array([0, year - 365 * 86_400_000 + 86_400_000], pa.timestamp("ms")), "SPX": [100.0, 90.0]})
    fwd = P.forward(M.asset, year, 100.0)
    with pytest.warns(StaleObservationWarning, match="'SPX' at 1971-01-01T00:00:00.000Z with an observation from 1970-01-02.*364 days earlier"):
        paid = backtest(fwd, observed, M.base)
    assert sum(paid.column("value").to_pylist()) == pytest.approx(-10.0)
    with pytest.raises(RuntimeError, match="364 days earlier \\(max_age_days=7\\)"):
        backtest(fwd, observed, M.base, max_age_days=7)


def test_the_command_line_refuses_unsorted_rows_unless_asked_to_sort(tmp_path: Any, capsys: Any) -> None:
    import pyarrow.csv as pacsv

    pacsv.write_csv(unsorted_batch(), tmp_path / "unsorted.csv")
    data = M.dataset("fixed")
    raw = {"BASE": data["BASE"], "PRICING_TS": 0, "FIXED": {"FLAGS": 0},
           "ASSETS": {k: [kind, pts.tolist()] for k, (kind, pts) in data["ASSETS"].items()}}
    (tmp_path / "d.json").write_text(json.dumps(raw))
    args = ["price", str(tmp_path / "unsorted.csv"), "-d", str(tmp_path / "d.json"), "--format", "json"]
    assert main(args, io.StringIO()) == 1
    assert "is earlier than row 1" in capsys.readouterr().err
    out = io.StringIO()
    assert main([*args, "--sort"], out) == 0
    expected = price(P.forward(M.asset, T1, 100.0), data) + 5.0 * M.discount(0.5)
    assert json.loads(out.getvalue())["price"] == pytest.approx(expected, rel=1e-12)
