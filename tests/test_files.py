"""Dataset and contract files: exact round trips, every contract format,
clear errors for the wrong kind of file, callables named not evaluated."""

from __future__ import annotations

import json
import math
import numpy as np
import pytest

from morvik import Curve, FdBlock, FlatMarket, HwBlock, McBlock, dataset, price
from morvik import products as P
from morvik.files import (
    FileFormatError,
    read_contract,
    read_dataset,
    resolve_callable,
    write_contract,
    write_dataset,
)

M = FlatMarket(paths=2_000)


def awkward_dataset() -> dict:  # type: ignore[type-arg]
    """Floats whose shortest text is long or tiny, a curve starting after 0,
    and every block type."""
    times = np.array([0.1, 1 / 3, 2.0, 7.123456789012345])
    rates = np.array([0.1 + 0.2, 1e-300, -0.0123456789012345678, math.pi / 100])
    spx = Curve.from_forwards([0.0, 1 / 7, 30.0], [100.0, 100.0 * math.exp(0.03 / 7), 5e307])
    return dataset("USD", "2026-03-01T12:00:00Z", {"USD": Curve.from_zero_rates(times, rates), "SPX": spx},
                   mc=McBlock(1000, seed=2**63 + 5, flags=1), fd=FdBlock(100, 0.15, 1 / 365), hw=HwBlock(0.03, 0.0071))


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("suffix", ["json", "toml"])
@pytest.mark.parametrize("curves", ["inline", "parquet", "csv"])
def test_dataset_files_round_trip_bit_for_bit(tmp_path, suffix: str, curves: str) -> None:  # type: ignore[no-untyped-def]
    data = awkward_dataset()
    data["SIMULATOR"] = {"MODEL": "GBM", "ASSET": "SPX", "VOL": 0.2, "ANTITHETIC": True}
    path = tmp_path / f"market.{suffix}"
    write_dataset(data, path, curves=curves)  # type: ignore[arg-type]
    back = read_dataset(path)
    assert back.keys() == data.keys()
    for key in data:
        if key == "ASSETS":
            for name, (kind, pts) in data["ASSETS"].items():
                assert back["ASSETS"][name][0] == kind and same_bits(back["ASSETS"][name][1], pts), name
        else:
            assert back[key] == data[key] and type(back[key]) is type(data[key]), key
    # and a file written from what was read is the same text
    again = tmp_path / f"again.{suffix}"
    write_dataset(back, again, curves=curves)  # type: ignore[arg-type]
    assert again.read_text().replace("again", "market") == path.read_text()


def test_a_written_dataset_prices_like_the_dictionary(tmp_path) -> None:  # type: ignore[no-untyped-def]
    bond = P.fixed_coupon_bond(0, [M.time(0.5), M.time(1.0)], 0.05)
    write_dataset(M.dataset("fixed"), tmp_path / "d.toml")
    assert price(bond, read_dataset(tmp_path / "d.toml")) == price(bond, M.dataset("fixed"))


@pytest.mark.parametrize(
    ("name", "content", "message"),
    [
        ("market.parquet", b"PAR1\x00\x15", "a dataset file is JSON or TOML"),
        ("market.json", b"\xff\xfe\x00binary", "not a text file"),
        ("market.json", b"{\"BASE\": ", "not valid JSON"),
        ("market.toml", b"BASE = ", "not valid TOML"),
        ("market.json", b"[1, 2]", "one table/object"),
        ("market.json", b"{\"BASE\": \"USD\", \"ASSETS\": {\"USD\": 3}}", "asset 'USD' must be"),
        ("market.json", b"{\"BASE\": \"USD\", \"ASSETS\": {\"USD\": {\"kind\": \"ZERO_RATES\", \"file\": \"no.csv\"}}}",
         "curve table of 'USD' is missing"),
    ],
)
def test_wrong_dataset_files_say_what_is_wrong(tmp_path, name: str, content: bytes, message: str) -> None:  # type: ignore[no-untyped-def]
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        read_dataset(path)


def test_datasets_refuse_values_a_file_cannot_hold(tmp_path) -> None:  # type: ignore[no-untyped-def]
    data = M.dataset("fixed")
    with pytest.raises(ValueError, match="FIXED.FLAGS holds a object"):
        write_dataset({**data, "FIXED": {"FLAGS": object()}}, tmp_path / "d.json")
    with pytest.raises(ValueError, match="finite"):
        write_dataset({**data, "MC": {"X": math.nan}}, tmp_path / "d.json")
    with pytest.raises(FileFormatError, match=".json or .toml"):
        write_dataset(data, tmp_path / "d.parquet")


# -- contracts -------------------------------------------------------------


def barrier() -> object:
    return P.barrier_option(M.asset, M.time(1.0), 100.0, 120.0, [M.time(k / 4) for k in range(1, 5)])


def test_json_contracts_keep_their_phrases_and_snappers(tmp_path) -> None:  # type: ignore[no-untyped-def]
    contract = barrier()
    write_contract(contract, tmp_path / "barrier.json")  # type: ignore[arg-type]
    loaded = read_contract(tmp_path / "barrier.json")
    assert loaded.events.equals(contract.to_batch())  # type: ignore[attr-defined]
    assert loaded.expressions.keys() == contract.expressions.keys()  # type: ignore[attr-defined]
    data = M.dataset("mc")
    assert price(loaded.events, data, "fixed", expressions=loaded.expressions) == price(contract, data, "fixed")  # type: ignore[arg-type]
    document = json.loads((tmp_path / "barrier.json").read_text())
    assert document["expressions"]["payoff"] == {
        "type": "phrase", "fn": "morvik.products:VanillaPayoff", "args": {"strike": 100.0, "call": True}, "inp": ["SPX"],
    }


def test_callables_that_cannot_be_named_are_refused(tmp_path) -> None:  # type: ignore[no-untyped-def]
    from morvik import Contract

    c = Contract()
    c.phrase("double", lambda x: [2 * x[0]], ["SPX"])
    c.pay(M.time(1.0), 1.0, "double")
    with pytest.raises(ValueError, match="cannot be named"):
        write_contract(c, tmp_path / "c.json")


@pytest.mark.parametrize(
    ("reference", "message"),
    [
        ("os.system", "module:attribute"),
        ("os:system('x')", "not a 'module:attribute' name"),
        ("__import__('os'):x", "not a 'module:attribute' name"),
        ("no_such_module_here:f", "module 'no_such_module_here' is not allowed"),
        ("morvik.products:NoSuch", "has no attribute"),
        ("morvik.products:__doc__", "private attribute"),
        ("morvik.products:VanillaPayoff.__init__", "private attribute"),
        ("morvik.products.equity:np.exp", "reaches into module 'numpy'"),
        ("morvik.products.equity:np", "names a module"),
        ("morvik.products.equity:dataclass", "defined in module 'dataclasses', not in an allowed one"),
        ("morvik.products:AMERICAN_DATES_PER_YEAR", "does not name a callable"),
    ],
)
def test_callables_are_imported_by_name_never_evaluated(reference: str, message: str) -> None:
    with pytest.raises(FileFormatError, match=message):
        resolve_callable(reference)


def test_resolved_classes_are_configured_by_their_arguments() -> None:
    payoff = resolve_callable("morvik.products:VanillaPayoff", {"strike": 90.0, "call": False})
    assert payoff([np.array([80.0, 100.0])])[0].tolist() == [10.0, 0.0]


def csv_text(times: list[str]) -> str:
    rows = [f"{t},price,+,{q},USD" for t, q in zip(times, [5.0, 105.0])]
    return "time,track,op,quantity,unit\n" + "\n".join(rows) + "\n"


@pytest.mark.parametrize(
    "times",
    [
        ["1970-07-02", "1971-01-01"],  # plain dates (date32), as pandas writes them
        ["1970-07-02 00:00:00", "1971-01-01 00:00:00"],  # timestamps
        ["15724800000", "31536000000"],  # integer milliseconds
    ],
)
def test_csv_contracts_with_dates_timestamps_or_milliseconds(tmp_path, times: list[str]) -> None:  # type: ignore[no-untyped-def]
    path = tmp_path / "bond.csv"
    path.write_text(csv_text(times))
    got = read_contract(path).events
    assert got.column("time").cast("int64").to_pylist() == [15_724_800_000, 31_536_000_000]
    data = M.dataset("fixed")
    assert price(got, data) == pytest.approx(5 * math.exp(-0.05 * 182 / 365) + 105 * math.exp(-0.05), rel=1e-14)


@pytest.mark.parametrize("suffix", ["parquet", "arrow", "json"])
def test_table_and_json_contracts_price_alike(tmp_path, suffix: str) -> None:  # type: ignore[no-untyped-def]
    contract = P.european_option(M.asset, M.time(1.0), 100.0)
    write_contract(contract, tmp_path / f"call.{suffix}")
    loaded = read_contract(tmp_path / f"call.{suffix}")
    assert loaded.events.equals(contract.to_batch())


@pytest.mark.parametrize(
    ("name", "content", "message"),
    [
        ("c.json", b"PAR1\x00\x00", "not a JSON contract"),
        ("c.json", b"{\"rows\": []}", "an object with 'events'"),
        ("c.json", b"{\"events\": {\"time\": [0]}}", "no column 'track'"),
        ("c.json", json.dumps({"events": [{"time": 0, "track": "price", "op": "+", "quantity": "x", "unit": "USD"}]}).encode(),
         "must hold numbers"),
        ("c.toml", b"x = 1", "a contract is Parquet, Arrow IPC, CSV or JSON"),
    ],
)
def test_wrong_contract_files_say_what_is_wrong(tmp_path, name: str, content: bytes, message: str) -> None:  # type: ignore[no-untyped-def]
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        read_contract(path)


def test_json_contract_rows_may_use_iso_times(tmp_path) -> None:  # type: ignore[no-untyped-def]
    rows = [{"time": "1971-01-01T00:00:00Z", "track": "price", "op": "+", "quantity": 100.0, "unit": "USD"}]
    (tmp_path / "zero.json").write_text(json.dumps({"events": rows}))
    events = read_contract(tmp_path / "zero.json").events
    assert price(events, M.dataset("fixed")) == pytest.approx(100 * math.exp(-0.05), rel=1e-14)


def write_nan_parquet(path) -> None:  # type: ignore[no-untyped-def]
    import pyarrow as pa
    import pyarrow.parquet as pq

    batch = P.zero_coupon_bond(M.time(1.0), notional=100.0).to_batch()
    pq.write_table(pa.Table.from_batches([batch]).set_column(3, "quantity", pa.array([math.nan])), path)


NAN_ROW = {"time": 0, "track": "price", "op": "+", "quantity": 1.0, "unit": "USD"}


@pytest.mark.filterwarnings("ignore::morvik.errors.UnitWarning")  # raw milliseconds of 1970 on purpose
@pytest.mark.parametrize(
    ("name", "write", "message"),
    [
        ("rows.json", lambda p: p.write_text(json.dumps({"events": [NAN_ROW, {**NAN_ROW, "quantity": math.nan}]})),
         "rows.json: row 1 has quantity nan"),
        ("columns.json", lambda p: p.write_text(json.dumps({"events": {
            "time": [0, 1, 2], "track": ["price"] * 3, "op": ["+"] * 3, "quantity": [1.0, 2.0, -math.inf],
            "unit": ["USD"] * 3}})), "columns.json: row 2 has quantity -inf"),
        ("c.csv", lambda p: p.write_text("time,track,op,quantity,unit\n0,price,+,1.0,USD\n1000,price,+,inf,USD\n"),
         r"c.csv: row 1 \(time 1970-01-01T00:00:01.000Z\) has quantity inf"),
        ("c.parquet", lambda p: write_nan_parquet(p), "c.parquet: row 0"),
    ],
)
def test_non_finite_quantities_in_contract_files_are_refused_naming_the_row(tmp_path, name, write, message) -> None:  # type: ignore[no-untyped-def]
    write(tmp_path / name)
    with pytest.raises(FileFormatError, match=message + ".*must be a finite number"):
        read_contract(tmp_path / name)


@pytest.mark.parametrize(
    ("name", "content", "message"),
    [
        ("d.json", '{"BASE": "USD", "PRICING_TS": 0, "ASSETS": {"USD": ["ZERO_RATES", [[0.0, NaN]]]}}',
         r"d.json: ASSETS.USD\[1\]\[0\]\[1\] is nan"),
        ("d.toml", 'BASE = "USD"\nPRICING_TS = 0\n[ASSETS.USD]\nkind = "ZERO_RATES"\npoints = [[0.0, 0.05]]\n'
                   "[SIMULATOR]\nMODEL = \"HW\"\nVOL = inf\n", "d.toml: SIMULATOR.VOL is inf"),
    ],
)
def test_non_finite_numbers_in_dataset_files_are_refused_naming_the_key(tmp_path, name, content, message) -> None:  # type: ignore[no-untyped-def]
    (tmp_path / name).write_text(content)
    with pytest.raises(ValueError, match=message):
        read_dataset(tmp_path / name)
