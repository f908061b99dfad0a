"""A run width that cannot fit in memory fails fast with a clear error.

The core check itself is tested natively (src/core/memory_limit_test.cpp);
here the entry functions are run in a child process with an address-space
limit and a timeout, so a missing check shows up as a failed test rather than
as an OOM kill of the machine.
"""

from __future__ import annotations

import os
import resource
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
HUGE = 2**40


# A child process prices with a huge width under a 6 GiB address-space cap:
# without the check it either dies, hangs (killed by the timeout) or raises
# MemoryError from deep inside the engine. Under AddressSanitizer, whose
# shadow memory needs terabytes of address space, its allocator caps the size
# instead.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
CHILD = textwrap.dedent(
    """
    import resource, sys, time
    sys.path.insert(0, {tests!r})
    if not {under_asan}:
        resource.setrlimit(resource.RLIMIT_AS, (6 * 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    import numpy as np
    import _morvik
    from events_util import make_events, YEAR_MS

    class State:
        def advance(self, t): return 1.0
        def get_value(self, name): return None
        def set_stat(self, key, value): pass

    curve = ("ZERO_RATES", np.array([[0.0, 0.01], [10.0, 0.01]]))
    fwd = ("FORWARDS", np.array([[0.0, 100.0], [10.0, 100.0]]))
    ds = {{"BASE": "USD", "ASSETS": {{"USD": curve, "S": fwd}}, "PRICING_TS": 0,
          "MC": {{"PATHS": {paths}, "SEED": 1}},
          "FD": {{"N_X": {n_x}, "MAX_X": 1.0, "TIMESTEP": 0.01}},
          "HW": {{"MEANREV": 0.1, "VOL": 0.01}}, "BS": {{"VOL": 0.2, "ASSET": "S"}}}}
    events = make_events([YEAR_MS], ["price"], ["+"], [1.0], ["USD"])
    start = time.perf_counter()
    try:
        _morvik.{fn}(events, State(), ds, {{}})
        print("PRICED")
    except Exception as e:
        print(type(e).__name__)
        print(str(e))
    print("SECONDS", time.perf_counter() - start)
    """
)


def price_in_child(fn: str, paths: int, n_x: int) -> tuple[str, str, float]:
    code = CHILD.format(tests=str(ROOT / "tests"), fn=fn, paths=paths, n_x=n_x, under_asan=UNDER_ASAN)
    env = dict(os.environ)
    if UNDER_ASAN:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1:max_allocation_size_mb=6144"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, f"child died with status {out.returncode}: {out.stderr[-2000:]}"
    lines = out.stdout.strip().splitlines()
    return lines[0], "\n".join(lines[1:-1]), float(lines[-1].split()[1])


def require_engine(fn: str) -> None:
    kind, text, _ = price_in_child(fn, 4, 4)
    assert kind == "PRICED", text


@pytest.mark.parametrize(
    "fn, paths, n_x, key",
    [
        ("mc_price", HUGE, 4, "PATHS"),
        ("fd_hullwhite_price", 4, HUGE, "N_X"),
        ("fd_blackscholes_price", 4, HUGE, "N_X"),
    ],
)
def test_huge_width_fails_fast_with_a_clear_error(fn, paths, n_x, key):
    require_engine(fn)
    kind, text, seconds = price_in_child(fn, paths, n_x)
    assert kind == "RuntimeError", (kind, text)
    assert text.startswith("Error while parsing Dataset, caused by\n"), text
    assert f"{key} = {HUGE} needs " in text
    assert seconds < 1.0
