"""Files are data: a contract, expressions or dataset file runs no code of
its own choosing, and the command line never imports from the folder it
runs in."""

from __future__ import annotations

import io
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from morvik import FlatMarket, price
from morvik import products as P
from morvik.cli import main
from morvik.files import FileFormatError, FileLimits, read_contract, read_dataset, read_expressions, write_contract

M = FlatMarket(paths=2_000)
YEAR_MS = 31_536_000_000


def phrase_document(fn: str, args: object = None) -> dict:  # type: ignore[type-arg]
    entry: dict[str, object] = {"type": "phrase", "fn": fn, "inp": [M.asset]}
    if args is not None:
        entry["args"] = args
    return {
        "events": [{"time": YEAR_MS, "track": "price", "op": "+", "quantity": 1.0, "unit": "payoff"}],
        "expressions": {"payoff": entry},
    }


def write_dataset_json(folder: Path, extra: dict | None = None, name: str = "data.json") -> Path:  # type: ignore[type-arg]
    data = M.dataset("fixed")
    raw = {"BASE": data["BASE"], "PRICING_TS": 0, "FIXED": {"FLAGS": 0},
           "ASSETS": {k: [kind, pts.tolist()] for k, (kind, pts) in data["ASSETS"].items()}, **(extra or {})}
    path = folder / name
    path.write_text(json.dumps(raw))
    return path


def read_as(reader: str, folder: Path, document: dict, **kwargs: object) -> object:  # type: ignore[type-arg]
    """The document read as a JSON contract or as an expressions file."""
    if reader == "contract":
        (folder / "c.json").write_text(json.dumps(document))
        return read_contract(folder / "c.json", **kwargs)  # type: ignore[arg-type]
    (folder / "e.json").write_text(json.dumps({"expressions": document["expressions"]}))
    return read_expressions(folder / "e.json", **kwargs)  # type: ignore[arg-type]


@pytest.fixture
def user_module(tmp_path, monkeypatch):  # type: ignore[no-untyped-def]
    """An importable module of the user's: a payoff dataclass, a plain
    function, and names it took from os and subprocess."""
    name = f"userpay_{os.getpid()}"
    (tmp_path / f"{name}.py").write_text(textwrap.dedent("""
        import os
        from dataclasses import dataclass
        from os import system
        from subprocess import getoutput

        import numpy as np

        @dataclass(frozen=True)
        class Scaled:
            factor: float

            def __call__(self, inputs):
                return [self.factor * np.asarray(inputs[0])]

        def double(inputs):
            return [2.0 * np.asarray(inputs[0])]
    """))
    monkeypatch.syspath_prepend(str(tmp_path))
    yield name
    sys.modules.pop(name, None)


# Each would run `touch MARKER` when the file is read (os, subprocess) or
# when the phrase is evaluated (the eval'd lambda), before these checks.
RUNNERS = [
    ("os:system", ["touch {marker}"]),
    ("subprocess:getoutput", ["touch {marker}"]),
    ("builtins:eval", ["lambda x: [open({marker!r}, 'w').close() or x[0]]"]),
]


@pytest.mark.parametrize("reader", ["contract", "expressions"])
@pytest.mark.parametrize(("fn", "args"), RUNNERS)
def test_files_naming_code_runners_are_refused_and_run_nothing(tmp_path, reader, fn, args) -> None:  # type: ignore[no-untyped-def]
    marker = tmp_path / "MARKER"
    module = fn.split(":")[0]
    document = phrase_document(fn, [a.format(marker=str(marker)) for a in args])
    with pytest.raises(FileFormatError) as refused:
        read_as(reader, tmp_path, document)
    text = str(refused.value)
    assert "expression 'payoff'" in text and f"module {module!r} is not allowed" in text
    assert f"allow=({module!r},)" in text and f"--allow-module {module}" in text
    assert not marker.exists()


@pytest.mark.parametrize(
    ("fn", "allow", "message"),
    [
        # allowed, but a function is never called with the file's arguments
        ("os:system", ("os", "posix"), "only a dataclass is built from a file's args"),
        ("subprocess:getoutput", ("subprocess",), "only a dataclass is built"),
        ("builtins:eval", ("builtins",), "only a dataclass is built"),
        # an allowed module's imports are not its own
        ("{user}:system", ("{user}",), "defined in module 'posix', not in an allowed one"),
        ("{user}:getoutput", ("{user}",), "defined in module 'subprocess'"),
        ("{user}:os.system", ("{user}",), "reaches into module"),
        # a package only covers its submodules, not a longer name
        ("{user}:double", ("userpay",), "is not allowed"),
    ],
)
def test_allowing_a_module_lets_through_its_own_callables_only(tmp_path, user_module, fn, allow, message) -> None:  # type: ignore[no-untyped-def]
    marker = tmp_path / "MARKER"
    document = phrase_document(fn.format(user=user_module), [f"touch {marker}"])
    with pytest.raises(FileFormatError, match=message):
        read_as("contract", tmp_path, document, allow=tuple(a.format(user=user_module) for a in allow))
    assert not marker.exists()


def test_callables_of_an_allowed_module_read_and_price(tmp_path, user_module, capsys) -> None:  # type: ignore[no-untyped-def]
    import importlib

    mod = importlib.import_module(user_module)
    contract = P.european_option(M.asset, M.time(1.0), 100.0)
    contract.phrase("scaled", mod.Scaled(3.0), [M.asset])
    contract.phrase("doubled", mod.double, [M.asset])
    contract.pay(M.time(1.0), 1.0, "scaled").pay(M.time(1.0), 1.0, "doubled")
    write_contract(contract, tmp_path / "c.json")
    data = M.dataset("fixed")
    expected = price(contract, data)
    with pytest.raises(FileFormatError, match=f"--allow-module {user_module}"):
        read_contract(tmp_path / "c.json")
    loaded = read_contract(tmp_path / "c.json", allow=user_module)
    assert price(loaded.events, data, expressions=loaded.expressions) == expected

    out = io.StringIO()
    args = ["price", str(tmp_path / "c.json"), "-d", str(write_dataset_json(tmp_path)), "-f", "json"]
    assert main(args, out) == 1
    assert f"--allow-module {user_module}" in capsys.readouterr().err
    out = io.StringIO()
    assert main([*args, "--allow-module", user_module], out) == 0
    assert json.loads(out.getvalue())["price"] == pytest.approx(expected, rel=1e-12)


def test_bad_allow_lists_are_the_callers_error(tmp_path) -> None:  # type: ignore[no-untyped-def]
    (tmp_path / "c.json").write_text(json.dumps(phrase_document("morvik.products:OneMinus", {})))
    with pytest.raises(ValueError, match="allow= takes module names"):
        read_contract(tmp_path / "c.json", allow=("os; rm",))


@pytest.mark.parametrize(
    "build",
    [
        lambda: P.barrier_option(M.asset, M.time(1.0), 100.0, 120.0, [M.time(k / 4) for k in range(1, 5)]),
        lambda: P.barrier_option(M.asset, M.time(1.0), 100.0, 80.0, [M.time(k / 4) for k in range(1, 5)],
                                 kind="put", direction="down", knock="in"),
        lambda: P.asian_option(M.asset, [M.time(k / 4) for k in range(1, 5)], 100.0, average="geometric"),
        lambda: P.asian_option(M.asset, [M.time(k / 4) for k in range(1, 5)]),
    ],
)
def test_contracts_the_package_writes_read_back_without_an_allow_list(tmp_path, build) -> None:  # type: ignore[no-untyped-def]
    contract = build()
    write_contract(contract, tmp_path / "c.json")
    loaded = read_contract(tmp_path / "c.json")
    data = M.dataset("mc")
    assert price(loaded.events, data, "fixed", expressions=loaded.expressions) == price(contract, data, "fixed")


def test_the_command_line_imports_nothing_from_the_folder_it_runs_in(tmp_path) -> None:  # type: ignore[no-untyped-def]
    # A module the contract names and one that shadows the standard library
    # (the command line imports csv), beside the contract: importing either
    # would leave the marker.
    marker = tmp_path / "MARKER"
    plant = f"open({str(marker)!r}, 'w').close()\ndef double(inputs):\n    return [2 * inputs[0]]\n"
    (tmp_path / "payoffs.py").write_text(plant)
    (tmp_path / "csv.py").write_text(plant)
    (tmp_path / "c.json").write_text(json.dumps(phrase_document("payoffs:double")))
    write_dataset_json(tmp_path)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONSAFEPATH")}

    def run(*extra: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run([sys.executable, "-m", "morvik", "price", "c.json", "-d", "data.json", *extra],
                              cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)

    refused = run()
    assert refused.returncode == 1, refused.stderr
    assert "module 'payoffs' is not allowed" in refused.stderr and "--allow-module payoffs" in refused.stderr
    allowed = run("--allow-module", "payoffs")  # allowed, and still not looked for here
    assert allowed.returncode == 1, allowed.stderr
    assert "cannot import module 'payoffs'" in allowed.stderr and "PYTHONPATH" in allowed.stderr
    assert not marker.exists()



# -- what a dataset file may ask of the machine ------------------------------

GBM = {"MODEL": "GBM", "ASSET": M.asset, "VOL": 0.2}


@pytest.mark.parametrize(
    ("extra", "message", "lifted"),
    [
        ({"FD": {"N_X": 100, "MAX_X": 1.0, "TIMESTEP": 0.01, "MAX_NODE_STEPS": 10**18}},
         r"FD.MAX_NODE_STEPS is 1000000000000000000, more than the 100000000000 .*FileLimits.max_node_steps",
         FileLimits(max_node_steps=10**18)),
        ({"MC": {"PATHS": 1e9, "SEED": 1}, "SIMULATOR": GBM},
         r"MC.PATHS is 1000000000.0, more than the 10000000 .*read_dataset\(path, limits=FileLimits\(max_paths=",
         FileLimits(max_paths=10**9)),
    ],
)
def test_a_dataset_file_cannot_lift_the_limits_only_code_can(tmp_path, extra, message, lifted) -> None:  # type: ignore[no-untyped-def]
    path = write_dataset_json(tmp_path, extra)
    with pytest.raises(ValueError, match="data.json: " + message):
        read_dataset(path)
    block = next(iter(extra))
    assert read_dataset(path, limits=lifted)[block] == extra[block]  # type: ignore[literal-required]
    # and the command line, which has no way to lift them, refuses the file at once
    P.zero_coupon_bond(M.time(1.0)).write(tmp_path / "bond.parquet")
    import tracemalloc

    tracemalloc.start()
    try:
        status = main(["price", str(tmp_path / "bond.parquet"), "-d", str(path), "-m", "mc"], io.StringIO())
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert status == 1 and peak < 50 * 2**20  # the paths of 1e9 were 7.45 GiB


def test_a_file_may_lower_a_limit(tmp_path) -> None:  # type: ignore[no-untyped-def]
    fd = {"N_X": 100, "MAX_X": 1.0, "TIMESTEP": 0.001, "MAX_NODE_STEPS": 1000}
    data = read_dataset(write_dataset_json(tmp_path, {"FD": fd, "BS": {"VOL": 0.2, "ASSET": M.asset}}))
    with pytest.raises(RuntimeError, match="more than the limit of 1000"):
        price(P.european_option(M.asset, M.time(1.0), 100.0), data, "fd_bs")
    with pytest.raises(ValueError, match="max_paths must be a positive integer"):
        FileLimits(max_paths=0)


def test_the_paths_times_dates_of_a_simulator_are_bounded_before_any_path(tmp_path, capsys) -> None:  # type: ignore[no-untyped-def]
    # 1e6 paths is within the file's limit; 1e6 x 1001 dates is not
    contract = {"events": [{"time": M.time(1.0) + k * 60_000, "track": "price", "op": "+", "quantity": 1.0,
                            "unit": "USD"} for k in range(1001)]}
    (tmp_path / "c.json").write_text(json.dumps(contract))
    data = write_dataset_json(tmp_path, {"MC": {"PATHS": 1_000_000, "SEED": 1}, "SIMULATOR": GBM})
    out = io.StringIO()
    assert main(["price", str(tmp_path / "c.json"), "-d", str(data), "-m", "mc", "-f", "json"], out) == 1
    (row,) = map(json.loads, out.getvalue().splitlines())
    assert "1000000 paths x 1001 event dates is 1001000000 path-dates, more than the limit of 1000000000" in row["error"]
    assert "simulator_from_dataset(data, limits=FileLimits(max_path_dates=" in row["error"]
    assert row["seconds"] < 1.0


def test_curve_tables_are_read_from_the_datasets_folder_only(tmp_path) -> None:  # type: ignore[no-untyped-def]
    inside = tmp_path / "market"
    inside.mkdir()
    (tmp_path / "usd.csv").write_text("time,value\n0.0,0.05\n50.0,0.05\n")
    (inside / "link.csv").symlink_to(tmp_path / "usd.csv")
    for name, file in (("up", "../usd.csv"), ("absolute", str(tmp_path / "usd.csv")), ("link", "link.csv")):
        path = write_dataset_json(inside, {"ASSETS": {"USD": {"kind": "ZERO_RATES", "file": file}}}, f"{name}.json")
        with pytest.raises(ValueError, match=rf"{name}.json: the curve table of 'USD' \('.*usd.csv'|'link.csv'\) is "
                                             rf"outside {inside}.*read_dataset\(path, base_dir=\.\.\.\)"):
            read_dataset(path)
        # the folder widened from code
        assert read_dataset(path, base_dir=tmp_path)["ASSETS"]["USD"][1].tolist() == [[0.0, 0.05], [50.0, 0.05]]


@pytest.mark.parametrize("big", ["dataset", "curve table", "contract", "expressions"])
def test_files_above_the_size_limit_are_refused(tmp_path, big) -> None:  # type: ignore[no-untyped-def]
    (tmp_path / "usd.csv").write_text("time,value\n" + "".join(f"{t}.0,0.05\n" for t in range(100)))
    small = FileLimits(max_bytes=1000)
    if big in ("dataset", "curve table"):
        assets = ({"USD": ["ZERO_RATES", [[float(t), 0.05] for t in range(100)]]} if big == "dataset"
                  else {"USD": {"kind": "ZERO_RATES", "file": "usd.csv"}})
        path = write_dataset_json(tmp_path, {"ASSETS": assets})
        read = lambda limits: read_dataset(path, limits=limits)  # noqa: E731
    else:
        document = phrase_document("morvik.products:OneMinus", {})
        document["expressions"]["payoff"]["inp"] *= 200
        read = lambda limits: read_as(big, tmp_path, document, limits=limits)  # noqa: E731
    with pytest.raises(FileFormatError, match=rf"the {big}.* is more than 1000 bytes .*limits=FileLimits\(max_bytes="):
        read(small)
    read(FileLimits())


def test_fifos_and_devices_are_refused_without_a_read(tmp_path) -> None:  # type: ignore[no-untyped-def]
    # In a child: a FIFO with no writer blocks the opening read for ever,
    # /dev/zero reads until memory runs out.
    os.mkfifo(tmp_path / "fifo.csv")
    os.mkfifo(tmp_path / "fifo.json")
    os.mkfifo(tmp_path / "fifo.parquet")
    (tmp_path / "zero.csv").symlink_to("/dev/zero")
    for name in ("fifo", "zero"):
        write_dataset_json(tmp_path, {"ASSETS": {"USD": {"kind": "ZERO_RATES", "file": f"{name}.csv"}}}, f"{name}-curve.json")
    probe = textwrap.dedent(f"""
        from morvik.files import read_contract, read_dataset
        calls = [("fifo curve", read_dataset, "fifo-curve.json", {{}}),
                 ("zero curve", read_dataset, "zero-curve.json", {{"base_dir": "/"}}),
                 ("fifo dataset", read_dataset, "fifo.json", {{}}),
                 ("fifo contract", read_contract, "fifo.json", {{}}),
                 ("fifo table", read_contract, "fifo.parquet", {{}})]
        for what, read, name, kwargs in calls:
            try:
                read({str(tmp_path)!r} + "/" + name, **kwargs)
                print(what, "read")
            except ValueError as exc:
                print(what, exc)
    """)
    run = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == 5, run.stdout
    for line in lines:
        assert "not a regular file" in line, line
