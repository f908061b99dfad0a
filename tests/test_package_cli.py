"""The command line: price round trip from files, demo, engine list."""

from __future__ import annotations

import io
import json
import math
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


def test_start_up_imports_nothing_heavy(tmp_path) -> None:  # type: ignore[no-untyped-def]
    # --help and --version load neither NumPy, pyarrow nor the engine; a
    # price from Parquet never loads pandas (pyarrow's first array and its
    # datasets layer would, for about a second).
    bond = P.zero_coupon_bond(M.time(1.0), notional=100.0)
    bond.write(tmp_path / "bond.parquet")
    probe = (
        "import sys, io, contextlib\n"
        "from morvik.cli import main\n"
        "for argv in (['--help'], ['--version']):\n"
        "    with contextlib.redirect_stdout(io.StringIO()) as out:\n"
        "        try: main(argv)\n"
        "        except SystemExit: pass\n"
        "    print(argv[0], out.getvalue().splitlines()[0])\n"
        "print('heavy', sorted(m for m in ('numpy', 'pyarrow', '_morvik', 'pandas') if m in sys.modules))\n"
        f"status = main(['price', {str(tmp_path / 'bond.parquet')!r}, '-d', {str(dataset_json(tmp_path))!r}], io.StringIO())\n"
        "print('status', status, 'pandas' in sys.modules)\n"
    )
    run = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("--help usage: morvik")
    assert lines[1].startswith("--version morvik ")
    assert lines[2] == "heavy []"
    assert lines[3] == "status 0 False"


def test_rows_go_to_csv_and_json_files_and_any_failure_fails_the_run(tmp_path, capsys) -> None:  # type: ignore[no-untyped-def]
    good, bad = tmp_path / "bond.parquet", tmp_path / "bad.parquet"
    P.zero_coupon_bond(M.time(1.0), notional=100.0).write(good)
    P.forward("NOPE", M.time(1.0), 1.0).write(bad)  # an asset the dataset has no curve for
    data = str(dataset_json(tmp_path))
    assert main(["price", str(good), "-d", data, "-o", str(tmp_path / "one.csv")], io.StringIO()) == 0
    assert main(["price", str(good), str(bad), "-d", data, "-o", str(tmp_path / "two.json")], io.StringIO()) == 1
    assert f"morvik price: {bad}: EngineError" in capsys.readouterr().err

    import csv

    (row,) = list(csv.DictReader((tmp_path / "one.csv").open()))
    assert float(row["price"]) == price(P.zero_coupon_bond(M.time(1.0), notional=100.0), M.dataset("fixed"))  # full precision
    assert row["error"] == "" and row["std_error"] == ""
    first, second = [json.loads(line) for line in (tmp_path / "two.json").read_text().splitlines()]
    assert first["error"] is None and first["price"] == float(row["price"])
    assert second["price"] is None and "NOPE" in second["error"]


def test_demo_with_failing_rows_exits_non_zero() -> None:
    # 3 paths cannot be split into antithetic pairs: every Monte Carlo row fails
    run = subprocess.run([sys.executable, "-m", "morvik", "demo", "--paths", "3"], capture_output=True, text=True, timeout=120)
    assert run.returncode == 1
    assert "error: antithetic sampling needs an even number of paths" in run.stdout
    assert "some rows failed" in run.stderr


def test_risk_command_reports_dv01_and_key_rates(tmp_path) -> None:  # type: ignore[no-untyped-def]
    bond = P.fixed_coupon_bond(0, [M.time(t) for t in (1.0, 2.0, 3.0)], 0.04, notional=100.0)
    bond.write(tmp_path / "bond.parquet")
    out = io.StringIO()
    status = main(["risk", str(tmp_path / "bond.parquet"), "-d", str(dataset_json(tmp_path)),
                   "--tenors", "1,2,3", "--curves", "USD", "-f", "json"], out)
    assert status == 0
    rows = {r["measure"]: r for r in map(json.loads, out.getvalue().splitlines())}
    key_rates = [rows[f"key_rate:USD:{t}y"]["value"] for t in ("1", "2", "3")]
    assert sum(key_rates) == pytest.approx(rows["dv01:USD"]["value"], rel=1e-6)
    assert key_rates[2] > key_rates[1] > key_rates[0] > 0
    # Tenors that are not years are refused as an argument, before any pricing.
    with pytest.raises(SystemExit) as refused:
        main(["risk", str(tmp_path / "bond.parquet"), "-d", str(dataset_json(tmp_path)), "--tenors", "1,x"], out)
    assert refused.value.code == 2


def test_every_exported_name_loads_in_a_fresh_interpreter() -> None:
    # the package's names load on first use: each must resolve, and a
    # function named like its submodule must stay the function
    probe = (
        "import morvik, types\n"
        "import morvik.backtest\n"
        "missing = [n for n in morvik.__all__ if getattr(morvik, n, None) is None]\n"
        "print(missing, isinstance(morvik.backtest, types.FunctionType), sorted(morvik.__all__) == sorted(set(morvik.__all__)))\n"
    )
    run = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "[] True True"


def strict_json_lines(text: str) -> list[dict]:  # type: ignore[type-arg]
    def refuse(constant: str) -> None:
        raise AssertionError(f"{constant} in the JSON output")

    return [json.loads(line, parse_constant=refuse) for line in text.splitlines()]


# What pricing does with the contract whose one row has this quantity: a
# number that is no price, and failures of types a row might raise.
OUTCOMES = {2.0: math.nan, 3.0: math.inf, 4.0: ZeroDivisionError("float division by zero"),
            5.0: MemoryError("Unable to allocate 7.45 GiB for an array")}


@pytest.mark.parametrize("fmt", ["json", "csv"])
def test_every_row_is_written_and_any_failure_fails_the_run(tmp_path, monkeypatch, capsys, fmt) -> None:  # type: ignore[no-untyped-def]
    from morvik.pricing import engines

    real = engines.price

    def pricing(events, data, method="fixed", **kwargs):  # type: ignore[no-untyped-def]
        outcome = OUTCOMES.get(events.column("quantity")[0].as_py())
        if isinstance(outcome, BaseException):
            raise outcome
        return real(events, data, method, **kwargs) if outcome is None else outcome

    monkeypatch.setattr(engines, "price", pricing)
    paths = []
    for q in (1.0, *OUTCOMES, 1.0):
        paths.append(tmp_path / f"c{len(paths)}.parquet")
        P.zero_coupon_bond(M.time(1.0), notional=q).write(paths[-1])
    target = tmp_path / f"rows.{fmt}"
    assert main(["price", *map(str, paths), "-d", str(dataset_json(tmp_path)), "-o", str(target)], io.StringIO()) == 1
    if fmt == "json":
        rows = strict_json_lines(target.read_text())
    else:
        import csv

        rows = [{k: (v or None) for k, v in r.items()} for r in csv.DictReader(target.open())]
    assert [r["contract"] for r in rows] == list(map(str, paths))
    expected = real(P.zero_coupon_bond(M.time(1.0), notional=1.0), M.dataset("fixed"))
    assert float(rows[0]["price"]) == float(rows[-1]["price"]) == expected
    assert rows[0]["error"] is None and rows[-1]["error"] is None
    failed = rows[1:-1]
    assert all(r["price"] is None for r in failed)
    assert "price is nan, not a finite number" in failed[0]["error"]
    assert "price is inf, not a finite number" in failed[1]["error"]
    assert failed[2]["error"] == "ZeroDivisionError: float division by zero"
    assert failed[3]["error"].startswith("MemoryError: Unable to allocate")
    err = capsys.readouterr().err
    assert err.count("morvik price:") == 4 and "Traceback" not in err


def test_ctrl_c_writes_the_rows_priced_prints_one_line_and_exits_130(tmp_path) -> None:  # type: ignore[no-untyped-def]
    import os
    import signal
    import time

    lib = tmp_path / "lib"
    lib.mkdir()
    started = tmp_path / "started"
    (lib / "slowpay.py").write_text(
        "import time\n"
        "def slow(inputs):\n"
        f"    open({str(started)!r}, 'w').close()\n"
        "    time.sleep(300)\n"
        "    return [inputs[0]]\n"
    )
    bond = tmp_path / "bond.parquet"
    P.zero_coupon_bond(M.time(1.0), notional=100.0).write(bond)
    slow = tmp_path / "slow.json"
    slow.write_text(json.dumps({
        "events": [{"time": M.time(1.0), "track": "price", "op": "+", "quantity": 1.0, "unit": "slow"}],
        "expressions": {"slow": {"type": "phrase", "fn": "slowpay:slow", "inp": [M.asset]}},
    }))
    out = tmp_path / "rows.json"
    env = {**os.environ, "PYTHONPATH": str(lib)}
    # The default handler, whatever the launcher ignores (a background shell
    # starts children with SIGINT ignored, and Python then installs none).
    child = subprocess.Popen(
        [sys.executable, "-m", "morvik", "price", str(bond), str(slow), str(bond), "-d", str(dataset_json(tmp_path)),
         "--allow-module", "slowpay", "-o", str(out)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        deadline = time.monotonic() + 120
        while not started.exists() and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert started.exists(), child.communicate(timeout=10)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 130
    assert err == "morvik price: interrupted (Ctrl-C)\n"
    first, second, third = strict_json_lines(out.read_text())
    assert first["error"] is None and first["price"] == pytest.approx(price(P.zero_coupon_bond(M.time(1.0), notional=100.0), M.dataset("fixed")))
    assert second["contract"] == str(slow) and second["price"] is None and "interrupted" in second["error"]
    assert third["contract"] == str(bond) and "not priced" in third["error"]
