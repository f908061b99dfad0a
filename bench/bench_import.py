"""Cost of the events import and the road up to the engine.

Run by hand: `.venv/bin/python bench/bench_import.py`. Prints the time per
call for a 10,000,000-row batch and for a 1-row batch, and the peak resident
memory growth of the import beyond the batch itself.
"""

from __future__ import annotations

import resource
import sys
import time
from pathlib import Path

import numpy as np
import pyarrow as pa

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from events_util import text_column  # noqa: E402

import _morvik  # noqa: E402


def big_batch(rows: int) -> pa.RecordBatch:
    keys = pa.array(np.zeros(rows, dtype=np.int64))
    return pa.RecordBatch.from_pydict(
        {
            "time": pa.array(np.arange(rows, dtype=np.int64), pa.timestamp("ms")),
            "track": pa.DictionaryArray.from_arrays(keys, pa.array(["price"])),
            "op": pa.DictionaryArray.from_arrays(keys, pa.array(["+"])),
            "quantity": pa.array(np.ones(rows)),
            "unit": pa.DictionaryArray.from_arrays(keys, pa.array(["USD"])),
        }
    )


def time_calls(events: pa.RecordBatch, repeat: int) -> float:
    """Seconds per call up to the point where the engine starts (the dataset read)."""
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(repeat):
            try:
                _morvik.fixed_price(events, None, {}, {})
            except RuntimeError:
                pass
        best = min(best, (time.perf_counter() - start) / repeat)
    return best


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main() -> None:
    rows = 10_000_000
    events = big_batch(rows)
    batch_mb = events.nbytes / 2**20
    before = peak_rss_mb()
    per_call = time_calls(events, 3)
    growth = peak_rss_mb() - before
    print(f"{rows:,}-row batch ({batch_mb:.0f} MiB): {per_call * 1e6:.1f} us per call, peak RSS growth {growth:.1f} MiB")

    one = pa.RecordBatch.from_pydict(
        {
            "time": pa.array([0], pa.timestamp("ms")),
            "track": text_column(["price"]),
            "op": text_column(["+"]),
            "quantity": pa.array([1.0]),
            "unit": text_column(["USD"]),
        }
    )
    print(f"1-row batch: {time_calls(one, 20_000) * 1e6:.2f} us per call up to the engine start")


if __name__ == "__main__":
    main()
