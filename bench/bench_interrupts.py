"""Ctrl-C latency of the six entry functions.

Each function runs a call that would take seconds inside the engine
(tests/long_runs.py: a long conditional contract for the driver's engines, a
fine one-year ladder for the grids) in a fresh process; a timer sends SIGINT
0.5 s in, and the figure is the time from the signal to the
KeyboardInterrupt caught by the caller. Best and worst of a few runs, with
the load average (the latency is bounded by how soon the process gets a
core back).

    .venv/bin/python bench/bench_interrupts.py [--quick]
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1] / "tests"
ENTRIES = ("fixed_price", "mc_price", "fd_hullwhite_price", "fd_blackscholes_price", "backtest_py", "backtest_csv")
CHILD = """
import sys
sys.path.insert(0, {tests!r})
from long_runs import interrupt_latency, long_call
print(interrupt_latency(long_call({fn!r})))
"""


def latency(fn: str) -> float:
    out = subprocess.run([sys.executable, "-c", CHILD.format(tests=str(TESTS), fn=fn)], capture_output=True,
                         text=True, timeout=300, check=True)
    return float(out.stdout.strip())  # "None" (the run finished first) fails loudly


def measure(repeat: int = 3) -> dict[str, list[float]]:
    return {fn: [latency(fn) for _ in range(repeat)] for fn in ENTRIES}


def main() -> None:
    load = os.getloadavg()[0]
    result = measure(2 if "--quick" in sys.argv else 3)
    for fn, xs in result.items():
        print(f"{fn:24} {min(xs) * 1e3:7.1f} - {max(xs) * 1e3:7.1f} ms from SIGINT to KeyboardInterrupt")
    print(f"load average {load:.1f} before, {os.getloadavg()[0]:.1f} after")
    print(json.dumps({"latency": result, "load": [load, os.getloadavg()[0]]}))


if __name__ == "__main__":
    main()
