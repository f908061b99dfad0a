"""Backtests on observed values read from CSV and Parquet."""

from __future__ import annotations

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq
import pytest

from morvik import Contract, ObservedValues, backtest
from morvik.times import to_ms


CSV = "time,EUR,GBP\n2024-01-01T00:00:00Z,1.10,1.25\n2024-02-01T00:00:00Z,1.08,\n2024-03-01T00:00:00Z,1.12,1.30\n"


def swap() -> Contract:
    c = Contract("leg")
    c.pay("2024-02-01", 1000.0, "EUR")
    c.pay("2024-02-15", -1000.0, "GBP")  # as of the last observation: 1.25 (February's is missing)
    c.pay("2024-03-01", 5.0, "USD")
    return c


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_cashflows_use_the_last_observation(tmp_path, fmt: str) -> None:  # type: ignore[no-untyped-def]
    path = tmp_path / f"obs.{fmt}"
    (tmp_path / "obs.csv").write_text(CSV)
    if fmt == "parquet":
        pq.write_table(pacsv.read_csv(tmp_path / "obs.csv"), path)
    flows = backtest(swap(), path, "USD")
    assert flows.column("event").to_pylist() == [0, 1, 2]
    assert flows.column("value").to_pylist() == pytest.approx([1080.0, -1250.0, 5.0])
    assert flows.column("track").to_pylist() == ["leg"] * 3
    assert flows.column("time").cast(pa.int64()).to_pylist()[0] == to_ms("2024-02-01")


def test_long_table_and_missing_data_fail_with_the_reason() -> None:
    obs = ObservedValues(pa.table({"time": pa.array([to_ms("2024-02-01")], pa.timestamp("ms")), "asset": ["EUR"], "value": [1.1]}))
    with pytest.raises(RuntimeError, match="no observations of 'GBP'"):
        backtest(swap(), obs, "USD")
    early = Contract().pay("2024-01-01", 1.0, "EUR")
    with pytest.raises(RuntimeError, match="no observation of 'EUR' at or before"):
        backtest(early, obs, "USD")


def _long(assets: pa.Array) -> pa.Table:
    return pa.table({"time": pa.array([to_ms("2024-02-01")], pa.timestamp("ms")), "asset": assets, "value": [1.1]})


@pytest.mark.parametrize(("call", "error", "text"), [
    (lambda: backtest(swap(), _long(pa.array(["EUR"])), 7), TypeError, "base must be the name of the asset worth 1"),
    (lambda: ObservedValues(_long(pa.array(["EUR"])), max_age_days="5"), ValueError, "max_age_days must be a number"),
    (lambda: ObservedValues(_long(pa.array([["EUR"]]))), ValueError, "column 'asset' must hold the assets' names"),
])
def test_odd_arguments_are_refused_by_name(call, error: type[Exception], text: str) -> None:  # type: ignore[no-untyped-def]
    from morvik.errors import MorvikError

    with pytest.raises(error, match=text) as caught:
        call()
    assert isinstance(caught.value, MorvikError)
