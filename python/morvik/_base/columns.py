"""Reading Arrow columns as the engine's numbers.

Every reader of a time column goes through `time_ms`: a timestamp's raw
integers count its own unit (pandas writes nanoseconds), so reading them
as milliseconds without looking at the type puts a 2025 date 57 million
years away.
"""

from __future__ import annotations

import weakref
from collections.abc import Callable
from typing import Any, TypeVar, Union, cast

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from .errors import ArgumentError
from .times import MS_PER_DAY, to_ms

__all__ = ["batch_memo", "int64_values", "time_ms"]

Column = Union[pa.Array, pa.ChunkedArray]

_PER_MS = {"ms": 1, "us": 1_000, "ns": 1_000_000}

T = TypeVar("T")

# What the checks and the grid's plan read from a batch's rows, worked out
# once per batch object while it lives: batches are immutable, and a book
# priced again (other markets, bumped curves, a second engine, a portfolio
# that checks every contract where it is called) would otherwise walk the
# same rows each time. Keyed by identity; an entry goes when its batch does.
_MEMO: dict[int, tuple[weakref.ref[pa.RecordBatch], dict[Any, Any]]] = {}


def batch_memo(events: pa.RecordBatch, key: Any, compute: Callable[[], T]) -> T:
    """`compute()` for `events` under `key`, worked out once per batch."""
    ident = id(events)
    entry = _MEMO.get(ident)
    if entry is None or entry[0]() is not events:

        def forget(ref: weakref.ref[pa.RecordBatch]) -> None:
            if _MEMO.get(ident, (None, None))[0] is ref:
                _MEMO.pop(ident, None)

        entry = (weakref.ref(events, forget), {})
        _MEMO[ident] = entry
    memo = entry[1]
    if key not in memo:
        memo[key] = compute()
    return cast(T, memo[key])


def int64_values(array: pa.Array) -> npt.NDArray[np.int64]:
    """The values of an int64 array without nulls, read from its buffer
    (``to_numpy`` of a timestamp's cast imports pandas on first use)."""
    data = array.buffers()[1]
    values: npt.NDArray[np.int64] = np.frombuffer(data, dtype=np.int64)[array.offset : array.offset + len(array)]
    return values.copy()


def _raw(col: pa.Array, null: int) -> npt.NDArray[np.int64]:
    ints = col.cast(pa.int64())
    if not ints.null_count:
        return int64_values(ints)
    return np.asarray(ints.fill_null(null).to_numpy(zero_copy_only=False), dtype=np.int64)


def time_ms(
    column: Column, *, null: int | None = None, what: str = "column 'time'",
    error: type[Exception] = ArgumentError,
) -> npt.NDArray[np.int64]:
    """Milliseconds since the epoch of each value of a time column.

    Timestamps of any unit (s, ms, us, ns; finer ones truncated towards the
    past, as `to_ms` does) and time zone, dates (midnight UTC), integers
    (milliseconds, the engine's own scale) and ISO texts. A missing value
    becomes `null`, or is refused (`error`, naming `what`) when `null` is
    None; so is a column of any other type."""
    col = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
    if col.null_count and null is None:
        raise error(f"{what} has missing values")
    fill = 0 if null is None else null
    kind = col.type
    if not col.null_count and (kind == pa.int64() or (pa.types.is_timestamp(kind) and kind.unit == "ms")):
        # the contracts' own column: its buffer as it is (a cast costs more than a small contract's pricing)
        return int64_values(col)
    if pa.types.is_timestamp(kind):
        raw = _raw(col, fill)
        ms = raw * 1000 if kind.unit == "s" else raw // _PER_MS[kind.unit]
    elif pa.types.is_integer(kind) or pa.types.is_date64(kind):
        return _raw(col, fill)
    elif pa.types.is_date32(kind):
        ms = _raw(col.cast(pa.int32()), fill) * MS_PER_DAY
    elif pa.types.is_string(kind) or pa.types.is_large_string(kind):
        ms = np.array([fill if t is None else to_ms(t) for t in col.to_pylist()], dtype=np.int64)
        return ms
    else:
        raise error(f"{what} must hold timestamps, dates, ISO texts or integer milliseconds, not {kind}")
    if col.null_count:
        ms[np.asarray(col.is_null().to_numpy(zero_copy_only=False), dtype=bool)] = fill
    return ms
