"""Builders of events batches with the exact Arrow types the module reads."""

from __future__ import annotations

from typing import Any, Sequence

import pyarrow as pa

YEAR_MS = 31_536_000_000


def text_column(values: Sequence[str | None], index_type: pa.DataType = pa.int64()) -> pa.DictionaryArray:
    encoded = pa.array(values, pa.string()).dictionary_encode()
    return pa.DictionaryArray.from_arrays(encoded.indices.cast(index_type), encoded.dictionary)


def make_events(
    times: Sequence[int],
    tracks: Sequence[str | None],
    ops: Sequence[str | None],
    quantities: Sequence[float],
    units: Sequence[str | None],
    **replace: Any,
) -> pa.RecordBatch:
    """A batch of events; `replace` swaps whole columns (or adds extra ones)."""
    columns: dict[str, Any] = {
        "time": pa.array(times, pa.timestamp("ms")),
        "track": text_column(tracks),
        "op": text_column(ops),
        "quantity": pa.array(quantities, pa.float64()),
        "unit": text_column(units),
    }
    columns.update(replace)
    columns = {k: v for k, v in columns.items() if v is not None}
    return pa.RecordBatch.from_pydict(columns)


def one_event(**replace: Any) -> pa.RecordBatch:
    return make_events([0], ["price"], ["+"], [1.0], ["USD"], **replace)
