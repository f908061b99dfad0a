"""The command line: price round trip from files, demo, engine list."""

from __future__ import annotations

import io
import json
import subprocess
import sys

import pytest

from morvik import FlatMarket, monte_carlo, price
from morvik import products as P
from morvik.cli import build_simulator, load_dataset, main

M = FlatMarket(paths=4_000)


def dataset_json(tmp_path, extra: dict | None = None) -> object:  # type: ignore[type-arg]
    data = M.dataset("mc")
    raw = {
        "BASE": data["BASE"],
        "PRICING_TS": "1970-01-01T00:00:00Z",
        "ASSETS": {k: [kind, pts.tolist()] for k, (kind, pts) in data["ASSETS"].items()},
        "MC": data["MC"],
        "FIXED": {"FLAGS": 0},
        **(extra or {}),
    }
    path = tmp_path / "data.json"
    path.write_text(json.dumps(raw))
    return path


def test_dataset_files_read_like_the_builders(tmp_path) -> None:  # type: ignore[no-untyped-def]
    toml = tmp_path / "d.toml"
    toml.write_text('BASE = "USD"\nPRICING_TS = 0\n[ASSETS]\nUSD = ["ZERO_RATES", [[0.0, 0.05], [50.0, 0.05]]]\n')
    data = load_dataset(toml)
    kind, pts = data["ASSETS"]["USD"]
    assert kind == "ZERO_RATES" and pts.dtype.name == "float64" and pts.shape == (2, 2)
    sim = build_simulator(load_dataset(dataset_json(tmp_path, {"SIMULATOR": {"MODEL": "GBM", "ASSET": "SPX", "VOL": 0.2}})))
    assert sim is not None and sim.paths == M.paths


@pytest.mark.parametrize("suffix", ["parquet", "arrow", "csv"])
def test_price_round_trip_from_files(tmp_path, suffix: str) -> None:  # type: ignore[no-untyped-def]
    contract = P.fixed_coupon_bond(0, [M.time(0.5), M.time(1.0)], 0.05, notional=100.0)
    path = tmp_path / f"bond.{suffix}"
    if suffix == "csv":
        _write_csv(contract, path)
    else:
        contract.write(path)
    out = io.StringIO()
    assert main(["price", str(path), "--dataset", str(dataset_json(tmp_path)), "--format", "json"], out) == 0
    record = json.loads(out.getvalue())
    assert record["method"] == "fixed"
    assert record["price"] == pytest.approx(price(contract, M.dataset("fixed")), rel=1e-12)


def _write_csv(contract, path) -> None:  # type: ignore[no-untyped-def]
    import pyarrow.csv as pacsv

    table = contract.to_table()
    plain = table.select(["time", "quantity"]).append_column("track", table.column("track").cast("string"))
    plain = plain.append_column("op", table.column("op").cast("string")).append_column("unit", table.column("unit").cast("string"))
    pacsv.write_csv(plain, path)


def test_price_with_a_simulator_section_in_a_table(tmp_path) -> None:  # type: ignore[no-untyped-def]
    contract = P.european_option(M.asset, M.time(1.0), 100.0)
    contract.write(tmp_path / "call.parquet")
    data = dataset_json(tmp_path, {"SIMULATOR": {"MODEL": "GBM", "ASSET": "SPX", "VOL": 0.2, "ANTITHETIC": True}})
    out = io.StringIO()
    assert main(["price", str(tmp_path / "call.parquet"), "-d", str(data), "-m", "mc"], out) == 0
    expected = monte_carlo(contract, M.dataset("mc"), M.simulator())
    assert f"{expected.price:.6f}" in out.getvalue() and f"{expected.std_error:.6f}" in out.getvalue()


def test_bad_input_exits_with_status_one(tmp_path, capsys) -> None:  # type: ignore[no-untyped-def]
    assert main(["price", str(tmp_path / "missing.parquet"), "-d", str(dataset_json(tmp_path))], io.StringIO()) == 1
    assert "morvik price:" in capsys.readouterr().err


def test_demo_runs_as_a_module_with_every_engine() -> None:
    run = subprocess.run([sys.executable, "-m", "morvik", "demo", "--paths", "2000"], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "European call 1y K=100" in run.stdout and "closed form" in run.stdout
    assert "not available" not in run.stdout and "error:" not in run.stdout
    # the forward replayed: observed 104 at expiry, the constant source's 100
    assert "backtest_py  cashflows [104.0, -100.0]" in run.stdout
    assert "backtest_csv cashflows [100.0, -100.0]" in run.stdout


def test_demo_names_an_engine_that_is_not_built(monkeypatch) -> None:  # type: ignore[no-untyped-def]
    import morvik.cli

    status = {"fixed": None, "mc": None, "fd_hw": "RuntimeError: not built", "fd_bs": None}
    monkeypatch.setattr(morvik.cli, "engine_status", lambda: status)
    out = io.StringIO()
    assert main(["demo", "--paths", "200"], out) == 0
    text = out.getvalue()
    assert "engine fd_hw (fd_hullwhite_price) is not available in this build: RuntimeError: not built" in text
    assert text.count("not built yet") == 3  # the three fd_hw rows; the others are priced
