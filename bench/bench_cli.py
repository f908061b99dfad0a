"""Command-line start-up, measured as whole processes beside `python -c pass`.

    .venv/bin/python bench/bench_cli.py [RUNS]

Runs, in turn and RUNS times each after one warm-up: the bare interpreter,
``morvik --help``, ``morvik --version`` and ``morvik price`` of a one-row
bond in Parquet against a TOML dataset. Prints the median, lowest and
highest wall time of each, and the median over the bare interpreter's.
"""

from __future__ import annotations

import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def commands(folder: Path) -> dict[str, list[str]]:
    from morvik import FlatMarket
    from morvik import products as P
    from morvik.files import write_dataset

    m = FlatMarket()
    P.zero_coupon_bond(m.time(1.0), notional=100.0).write(folder / "bond.parquet")
    write_dataset(m.dataset("fixed"), folder / "market.toml")
    py = sys.executable
    return {
        "python -c pass": [py, "-c", "pass"],
        "morvik --help": [py, "-m", "morvik", "--help"],
        "morvik --version": [py, "-m", "morvik", "--version"],
        "morvik price (one-row bond)": [py, "-m", "morvik", "price", str(folder / "bond.parquet"),
                                        "-d", str(folder / "market.toml")],
    }


def measure(runs: int = 7) -> dict[str, list[float]]:
    with tempfile.TemporaryDirectory() as tmp:
        cmds = commands(Path(tmp))
        times: dict[str, list[float]] = {name: [] for name in cmds}
        for r in range(runs + 1):
            for name, argv in cmds.items():  # in turn, so drift of the machine hits all alike
                start = time.perf_counter()
                subprocess.run(argv, check=True, capture_output=True)
                if r:
                    times[name].append(time.perf_counter() - start)
    return times


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    times = measure(runs)
    bare = statistics.median(times["python -c pass"])
    for name, values in times.items():
        med = statistics.median(values)
        print(f"{name:30} median {med * 1e3:7.1f} ms  (min {min(values) * 1e3:.1f}, max {max(values) * 1e3:.1f})"
              f"  {med / bare:5.1f}x the bare interpreter")


if __name__ == "__main__":
    main()
