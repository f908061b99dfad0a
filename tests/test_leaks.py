"""Repeated calls, successful and failing, leave nothing behind: the reference
counts of the passed-in objects, the memory traced by tracemalloc and the
resident set size return to where they started.

MORVIK_LEAK_CALLS sets the number of calls per case (default 2,000; the
figures in the report are for 10,000).
"""

from __future__ import annotations

import gc
import os
import sys
import tracemalloc

import numpy as np
import pyarrow as pa
import pytest

from events_util import YEAR_MS, make_events
from fuzz_util import (
    BACKTESTS,
    ENTRIES,
    CLEAR_ERRORS,
    State,
    call,
    contract,
    dataset,
    expressions,
    plain_contract,
)

CALLS = int(os.environ.get("MORVIK_LEAK_CALLS", "2000"))
# Under AddressSanitizer (scripts/sanitize.sh) freed memory sits in a
# quarantine and the interpreter allocates with malloc, which fills bounded
# caches differently: the byte counts say nothing there, the reference counts
# still do.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def raising(xs):
    raise ValueError("bad")


class RaisingState(State):
    def get_value(self, name, *time_ms):
        raise KeyError(name)

    def advance(self, t):
        raise ArithmeticError("no step")


def scenario(name: str, fn: str) -> tuple:
    """(events, state, dataset, expressions, base) of one case."""
    events, state, ds, exprs, base = contract(), State(), dataset(), expressions(), "USD"
    if fn not in ("mc_price", "fixed_price") and name == "ok":
        events = plain_contract()  # no snappers on a grid
    if name == "bad_dataset":
        ds = {k: v for k, v in ds.items() if k != "BASE"}
        base = 5
    elif name == "bad_column":
        events = make_events([0], ["price"], ["+"], [1.0], ["USD"], quantity=pa.array([1], pa.int64()))
    elif name == "bad_expressions":
        exprs = {"half_s": {"type": "phrase", "fn": len, "inp": [1]}}
    elif name == "raising_callable":
        exprs = expressions(phrase_fn=raising)
    elif name == "raising_state":
        state = RaisingState()
    elif name == "not_a_batch":
        events = [1, 2, 3]
    elif name == "capsule":
        events = events.to_struct_array()  # imported through __arrow_c_array__
    return events, state, ds, exprs, base


SCENARIOS = ["ok", "capsule", "bad_dataset", "bad_column", "bad_expressions", "raising_callable",
             "raising_state", "not_a_batch"]


def run(fn: str, args: tuple, n: int) -> None:
    events, state, ds, exprs, base = args
    for _ in range(n):
        try:
            call(fn, events, state, ds, exprs, base=base)
        except CLEAR_ERRORS:
            pass


def tracked(args: tuple) -> list:
    """The passed-in objects and the ones they hold whose counts must not move."""
    events, state, ds, exprs, base = args
    objs = [events, state, ds, exprs, base, *ds.values()]
    for entry in exprs.values():
        if isinstance(entry, dict):
            objs.extend(entry.values())
    for asset in ds.get("ASSETS", {}).values():
        objs.extend(asset)
    # small ints and the like are shared with the whole interpreter
    return [o for o in objs if not isinstance(o, (int, float, type(None)))]


@pytest.mark.parametrize("name", SCENARIOS)
@pytest.mark.parametrize("fn", ENTRIES)
def test_repeated_calls_leave_no_references_or_python_memory(fn, name):
    args = scenario(name, fn)
    run(fn, args, 200)  # warm caches, interned strings, lazily created types
    gc.collect()
    objs = tracked(args)
    counts = [sys.getrefcount(o) for o in objs]
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        run(fn, args, CALLS)
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    after = [sys.getrefcount(o) for o in objs]
    assert after == counts, [(repr(o)[:40], b, a) for o, b, a in zip(objs, counts, after) if a != b]
    # A few kilobytes of caches may appear once; a leak grows with the calls.
    assert UNDER_ASAN or growth < 64 * 1024, f"{growth} bytes traced after {CALLS} calls"


class FreshBatch:
    """Exports a new 100,000-row batch (3 MB of buffers) on every call, so an
    import that never releases what it was handed shows in RSS."""

    def __arrow_c_array__(self, requested_schema=None):
        rows = 100_000
        keys = pa.array(np.zeros(rows, dtype=np.int64))
        return pa.RecordBatch.from_pydict({
            "time": pa.array(np.full(rows, YEAR_MS), pa.timestamp("ms")),
            "track": pa.DictionaryArray.from_arrays(keys, pa.array(["price"])),
            "op": pa.DictionaryArray.from_arrays(keys, pa.array(["+"])),
            "quantity": pa.array(np.ones(rows)),
            "unit": pa.DictionaryArray.from_arrays(keys, pa.array(["USD"])),
        }).to_struct_array().__arrow_c_array__()


def wide_case(fn: str):
    """A call that touches megabytes of native memory: a leak shows in RSS."""
    ds = dataset()
    ds["MC"]["PATHS"] = 200_000
    ds["FD"]["N_X"] = 20_000

    class Wide(State):
        def advance(self, t):
            return np.full(200_000, 0.99)

        def get_value(self, name, *time_ms):
            return 1.0 if time_ms else np.full(200_000, 1.0)

    if fn in ("mc_price", "fd_hullwhite_price", "fd_blackscholes_price"):
        events = plain_contract()  # wide vectors, few events
    else:
        events = FreshBatch()  # a large import through capsules
    return events, Wide(), ds, {}, "USD"


@pytest.mark.parametrize("fn", ENTRIES)
@pytest.mark.skipif(UNDER_ASAN, reason="RSS includes ASan's quarantine")
def test_native_memory_returns_after_wide_calls(fn):
    args = wide_case(fn)
    run(fn, args, 20)
    gc.collect()
    start = rss_bytes()
    run(fn, args, max(CALLS // 10, 100))
    gc.collect()
    growth = rss_bytes() - start
    # One leaked path vector alone is 1.6 MB here; allocator slack stays below.
    assert growth < 8 * 2**20, f"RSS grew by {growth / 2**20:.1f} MiB"
