"""Backtests against observed data read from CSV or Parquet.

`ObservedValues` is a value source for `_morvik.backtest_py`: it answers
``get_value(asset, time_ms)`` from a table of observations, taking the last
observation at or before the asked time. `backtest` runs the replay and
returns every event's cashflow as one table.

The module's own `backtest_csv` reads no file: it takes its `_filename`
argument only for its signature and values every asset but the base at
100. That is its contract and it is kept as it is; read real data with
this module instead.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Mapping
from typing import Any

import _morvik
import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.compute as pc

from ._base.columns import time_ms
from ._base.errors import ArgumentTypeError, BacktestError, StaleObservationWarning, engine_errors
from ._base.times import MS_PER_DAY, when
from .models.base import StatsCollector
from .pricing.engines import ContractLike, as_batch, resolve

__all__ = ["STALE_AFTER_DAYS", "ObservedValues", "StaleObservationWarning", "backtest", "cashflow_table"]

STALE_AFTER_DAYS = 31.0
"""An observation older than this (at the time it answers) gives a warning,
unless `max_age_days` sets a limit of its own (which refuses instead)."""


def _times_ms(column: pa.ChunkedArray | pa.Array) -> npt.NDArray[np.int64]:
    return time_ms(column, what="observation times", error=BacktestError)


class ObservedValues(StatsCollector):
    """Observed asset values, as a ``py_state`` for `backtest_py`.

    The table is either long (columns ``time``, ``asset``, ``value``) or wide
    (a ``time`` column and one numeric column per asset). A request gets
    the last observation at or before its time; a request before the first
    observation, or for an unknown asset, raises, and the backtest fails
    with that message."""

    def __init__(self, table: pa.Table | pa.RecordBatch, *, max_age_days: float | None = None) -> None:
        super().__init__()
        if max_age_days is not None and (isinstance(max_age_days, bool) or not isinstance(max_age_days, (int, float))
                                         or not max_age_days >= 0.0):
            raise BacktestError(f"max_age_days must be a number of days of at least 0, not {max_age_days!r}")
        self.max_age_days = max_age_days
        self._warned: set[str] = set()
        if isinstance(table, pa.RecordBatch):
            table = pa.Table.from_batches([table])
        if "time" not in table.column_names:
            raise BacktestError("observations need a 'time' column")
        times = _times_ms(table.column("time"))
        self._series: dict[str, tuple[np.ndarray, np.ndarray]] = {}
        if {"asset", "value"} <= set(table.column_names):
            names = table.column("asset")
            try:
                assets = np.asarray(names.cast(pa.utf8()).to_pylist(), dtype=object)
            except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
                raise BacktestError(f"column 'asset' must hold the assets' names (text), not {names.type}") from None
            values = self._numbers(table.column("value"), "value")
            for name in dict.fromkeys(assets.tolist()):
                mask = assets == name
                self._add(str(name), times[mask], values[mask])
        else:
            for name in table.column_names:
                if name != "time":
                    self._add(name, times, self._numbers(table.column(name), name))
        if not self._series:
            raise BacktestError("observations hold no asset")

    @staticmethod
    def _numbers(column: pa.ChunkedArray, name: str) -> np.ndarray:
        if not (pa.types.is_floating(column.type) or pa.types.is_integer(column.type)):
            raise BacktestError(f"column {name!r} must hold numbers, not {column.type}")
        out: np.ndarray = np.asarray(column.cast(pa.float64()).to_numpy(zero_copy_only=False), dtype=np.float64)
        return out

    def _add(self, name: str, times: np.ndarray, values: np.ndarray) -> None:
        keep = ~np.isnan(values)  # a missing value is no observation
        order = np.argsort(times[keep], kind="stable")
        self._series[name] = (times[keep][order], values[keep][order])

    @classmethod
    def read(cls, path: str | os.PathLike[str], *, max_age_days: float | None = None) -> ObservedValues:
        """Read observations from a ``.csv`` or ``.parquet`` file."""
        text = os.fspath(path)
        if text.lower().endswith((".parquet", ".pq")):
            import pyarrow.parquet as pq

            return cls(pq.read_table(text), max_age_days=max_age_days)
        import pyarrow.csv as pacsv

        return cls(pacsv.read_csv(text), max_age_days=max_age_days)

    @property
    def assets(self) -> list[str]:
        """The names of the observed assets."""
        return list(self._series)

    def get_value(self, name: str, time_ms: int) -> float:
        """The engine's question: the last value of `name` observed at or before `time_ms` (KeyError for an
        unknown asset)."""
        series = self._series.get(name)
        if series is None:
            raise KeyError(f"no observations of {name!r}")
        times, values = series
        i = int(np.searchsorted(times, time_ms, side="right")) - 1
        if i < 0:
            raise LookupError(f"no observation of {name!r} at or before {when(time_ms)}")
        age_days = (int(time_ms) - int(times[i])) / MS_PER_DAY
        limit = self.max_age_days
        if limit is not None and age_days > limit:
            raise LookupError(
                f"the last observation of {name!r} at or before {when(time_ms)} is from {when(int(times[i]))}, "
                f"{age_days:g} days earlier (max_age_days={limit:g}); add the missing observation or allow older ones"
            )
        if limit is None and age_days > STALE_AFTER_DAYS and name not in self._warned:
            self._warned.add(name)
            warnings.warn(
                f"the backtest values {name!r} at {when(time_ms)} with an observation from {when(int(times[i]))}, "
                f"{age_days:g} days earlier; pass max_age_days= to refuse observations older than you accept",
                StaleObservationWarning,
                stacklevel=2,
            )
        return float(values[i])


def cashflow_table(cashflows: Mapping[int, pa.RecordBatch], events: pa.RecordBatch) -> pa.Table:
    """The backtest's "CASHFLOW" statistic as one table sorted by event:
    ``event``, ``time``, ``track``, ``value``."""
    tracks = events.column("track").dictionary.to_pylist()
    times = events.column("time")
    parts = []
    for track, batch in cashflows.items():
        index = batch.column("index").cast(pa.int64())
        parts.append(
            pa.table(
                {
                    "event": index,
                    "time": pc.take(times, index),
                    "track": pa.array([tracks[track]] * batch.num_rows, pa.utf8()),
                    "value": batch.column("value"),
                }
            )
        )
    if not parts:
        return pa.table(
            {"event": pa.array([], pa.int64()), "time": pa.array([], pa.timestamp("ms")),
             "track": pa.array([], pa.utf8()), "value": pa.array([], pa.float64())}
        )
    return pa.concat_tables(parts).sort_by([("event", "ascending"), ("track", "ascending")])


def backtest(
    contract: ContractLike,
    observations: ObservedValues | pa.Table | str | os.PathLike[str],
    base: str,
    *,
    expressions: Mapping[str, Any] | None = None,
    max_age_days: float | None = None,
) -> pa.Table:
    """Replay `contract` against observed values and return its cashflows.

    Nothing is discounted: each row pays its quantity times the observed
    value of its unit at its time (the base asset is worth 1). Each value
    is the last observation at or before that time; one older than
    `max_age_days` is an error (without a limit, one older than
    `STALE_AFTER_DAYS` warns)."""
    if not isinstance(base, str):
        raise ArgumentTypeError(f"base must be the name of the asset worth 1 (a str such as 'USD'), not {base!r}"[:300])
    if not isinstance(observations, ObservedValues):
        observations = (
            ObservedValues(observations, max_age_days=max_age_days)
            if isinstance(observations, (pa.Table, pa.RecordBatch))
            else ObservedValues.read(observations, max_age_days=max_age_days)
        )
    events, exprs = resolve(contract, expressions)
    events = as_batch(events)
    observations.stats = {}
    with engine_errors():
        _morvik.backtest_py(events, observations, exprs, base)
    return cashflow_table(observations.stats.get("CASHFLOW", {}), events)

