"""Heap allocations and peak heap of the backtest engine, without Python.

Run by hand after building (`make install`):
`.venv/bin/python bench/bench_backtest_allocations.py`. Compiles
bench/native/backtest_allocations.cpp against the core library with every
allocation counted, and runs the contract of bench_backtest.py (10 tracks,
a Max every 100 events) at three sizes: valuation, settlement and taking the
cashflow records out, as the backtest does before handing them to pyarrow.
"""

from __future__ import annotations

import json
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main() -> None:
    libs = sorted(ROOT.glob("build/*/libmorvik_core.a"), key=lambda p: p.stat().st_mtime)
    if not libs:
        raise SystemExit("build the extension first (make install)")
    with tempfile.TemporaryDirectory() as tmp:
        exe = Path(tmp) / "backtest_allocations"
        subprocess.run(
            ["g++", "-std=c++23", "-O2", f"-I{ROOT / 'src'}", str(ROOT / "bench/native/backtest_allocations.cpp"),
             str(libs[-1]), "-Wl,--wrap=malloc,--wrap=realloc,--wrap=free", "-o", str(exe)],
            check=True,
        )
        print(f"{'events':>10} {'allocations':>12} {'per event':>10} {'peak heap MB':>13} {'bytes/event':>12} {'M events/s':>11}")
        for n in (250_000, 500_000, 1_000_000):
            r = json.loads(subprocess.run([str(exe), str(n)], capture_output=True, text=True, check=True).stdout)
            assert r["records"] == n
            print(f"{n:>10,} {r['allocations']:>12,} {r['allocations'] / n:>10.4f} {r['peak_bytes'] / 2**20:>13.1f}"
                  f" {r['peak_bytes'] / n:>12.1f} {n / r['seconds'] / 1e6:>11.2f}")


if __name__ == "__main__":
    main()
