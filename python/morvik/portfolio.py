"""Pricing many contracts at once: in this process, a process pool, or Dask.

The engine holds the interpreter lock for a whole call and calls back into
Python, so threads would run one contract at a time: the work goes to
processes. Contracts are sent in chunks (one task per chunk, not per
contract, so that small contracts are not swamped by task overhead),
serialised with cloudpickle when it is installed (expressions may be
lambdas) and with pickle otherwise. A Monte Carlo simulator does not
travel: each worker builds it from `simulator`, a picklable factory that
takes a `numpy.random.SeedSequence`, with one independent child seed per
contract, so results do not depend on how contracts fall into chunks or
onto workers. A contract that fails is reported in its own `PriceOutcome`;
the others are priced all the same, and a chunk lost with its worker is
reported contract by contract.
"""

from __future__ import annotations

import concurrent.futures as cf
import math
import multiprocessing
import os
import pickle
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from functools import partial
from typing import Any, cast

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc

from .contract import EVENTS_SCHEMA
from .market import Dataset
from .pricing import ContractLike, Method, _progress, monte_carlo, price
from .simulators import PathSimulator

__all__ = ["PriceOutcome", "price_many"]

SimulatorFactory = Callable[[np.random.SeedSequence], PathSimulator]


@dataclass(frozen=True)
class PriceOutcome:
    """The result for one contract: a price, or the error that stopped it."""

    index: int
    price: float | None = None
    std_error: float | None = None
    error: str | None = None

    @property
    def ok(self) -> bool:
        return self.error is None


def _dumps(obj: Any) -> bytes:
    try:
        import cloudpickle
    except ImportError:
        return pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    pickled: bytes = cloudpickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    return pickled


# (index, contract or events (None: the next batch of the chunk's stream),
#  expressions, per-contract dataset or None)
_Item = tuple[int, Any, dict[str, Any], Mapping[str, Any] | None]


def _streamable(events: Any) -> bool:
    return isinstance(events, pa.RecordBatch) and events.schema.equals(EVENTS_SCHEMA)


@dataclass(frozen=True)
class _Chunk:
    method: str
    shared_dataset: Mapping[str, Any] | None
    simulator: SimulatorFactory | None
    seed: int
    items: list[_Item]
    # The chunk's events batches as one Arrow IPC stream (each batch keeps its
    # own dictionaries): pickling batches one by one costs far more than
    # pricing a small contract.
    stream: bytes | None = None

    def packed(self) -> _Chunk:
        batches = [item[1] for item in self.items if _streamable(item[1])]
        if not batches:
            return self
        sink = pa.BufferOutputStream()
        with ipc.new_stream(sink, EVENTS_SCHEMA) as writer:
            for batch in batches:
                writer.write_batch(batch)
        items = [(i, None if _streamable(c) else c, e, d) for i, c, e, d in self.items]
        return _Chunk(self.method, self.shared_dataset, self.simulator, self.seed, items, sink.getvalue().to_pybytes())

    def unpacked(self) -> _Chunk:
        if self.stream is None:
            return self
        batches = iter(ipc.open_stream(self.stream))
        items = [(i, next(batches) if c is None else c, e, d) for i, c, e, d in self.items]
        return _Chunk(self.method, self.shared_dataset, self.simulator, self.seed, items)


def _price_one(chunk: _Chunk, item: _Item) -> PriceOutcome:
    index, events, exprs, own_dataset = item
    data = cast("Dataset | None", own_dataset if own_dataset is not None else chunk.shared_dataset)
    try:
        if data is None:
            raise ValueError("no dataset for this contract")
        if chunk.method == "mc" and chunk.simulator is not None:
            # the same child seed as SeedSequence(seed).spawn(n)[index]
            seed = np.random.SeedSequence(chunk.seed, spawn_key=(index,))
            result = monte_carlo(events, data, chunk.simulator(seed), expressions=exprs, progress=False)
            return PriceOutcome(index, result.price, result.std_error)
        return PriceOutcome(index, price(events, data, cast(Method, chunk.method), expressions=exprs))
    except Exception as exc:  # one contract's failure must not stop the others
        return PriceOutcome(index, error=f"{type(exc).__name__}: {exc}")


def _run_items(chunk: _Chunk) -> list[PriceOutcome]:
    return [_price_one(chunk, item) for item in chunk.items]


def _run_chunk(payload: bytes) -> list[PriceOutcome]:
    chunk: _Chunk = pickle.loads(payload)
    return _run_items(chunk.unpacked())


def _is_dask_client(executor: Any) -> bool:
    return type(executor).__module__.split(".")[0] == "distributed" and hasattr(executor, "gather")


def _workers(executor: Any, workers: int | None) -> int:
    if workers is not None:
        return max(1, workers)
    if _is_dask_client(executor):
        try:
            info = executor.scheduler_info()["workers"].values()
            return max(1, sum(int(w.get("nthreads", 1)) for w in info))
        except Exception:
            return 1
    return max(1, os.cpu_count() or 1)


def price_many(
    contracts: Sequence[ContractLike],
    method: Method = "fixed",
    dataset: Mapping[str, Any] | Sequence[Mapping[str, Any]] | None = None,
    *,
    executor: Any = None,
    simulator: SimulatorFactory | None = None,
    seed: int = 0,
    expressions: Mapping[str, Any] | None = None,
    workers: int | None = None,
    chunksize: int | None = None,
    progress: bool | None = None,
) -> list[PriceOutcome]:
    """Price every contract; outcomes come back in the contracts' order.

    `dataset` is one dataset for all contracts or one per contract.
    `executor` is None (a local process pool of `workers` processes),
    ``"serial"`` (this process), a `distributed.Client`, or any
    `concurrent.futures.Executor` (threads gain nothing: the engine holds
    the interpreter lock). For ``method="mc"``, `simulator` builds each
    contract's simulator from its child of ``SeedSequence(seed)``."""
    n = len(contracts)
    per_contract: Sequence[Mapping[str, Any]] | None = None
    shared: Mapping[str, Any] | None = None
    if isinstance(dataset, Mapping):
        shared = dataset
    elif dataset is not None:
        per_contract = list(dataset)
        if len(per_contract) != n:
            raise ValueError(f"{len(per_contract)} datasets for {n} contracts")
    else:
        raise ValueError("a dataset is needed")
    # A Contract travels as it is (its rows pickle cheaply) and is turned
    # into a batch on the worker, where a failing check is reported too.
    items: list[_Item] = [
        (
            i,
            contract,
            dict(expressions or {}),
            per_contract[i] if per_contract is not None else None,
        )
        for i, contract in enumerate(contracts)
    ]

    n_workers = _workers(executor, workers)
    size = chunksize or max(1, math.ceil(len(items) / (4 * n_workers)))
    chunks = [_Chunk(method, shared, simulator, int(seed), items[k : k + size]) for k in range(0, len(items), size)]
    outcomes: list[PriceOutcome] = []
    bar = _progress(len(chunks), progress)

    def collect(chunk: _Chunk, get: Callable[[], list[PriceOutcome]]) -> None:
        try:
            outcomes.extend(get())
        except Exception as exc:  # the chunk was lost (worker died, unpicklable input...)
            text = f"{type(exc).__name__}: {exc}"
            outcomes.extend(PriceOutcome(item[0], error=text) for item in chunk.items)
        if bar is not None:
            bar.update(1)

    try:
        if executor == "serial" or not chunks:
            for chunk in chunks:
                collect(chunk, partial(_run_items, chunk))
        elif _is_dask_client(executor):
            pending = []
            for chunk in chunks:
                try:
                    pending.append((chunk, executor.submit(_run_chunk, _dumps(chunk.packed()), pure=False)))
                except Exception as exc:
                    text = f"{type(exc).__name__}: {exc}"
                    outcomes.extend(PriceOutcome(item[0], error=text) for item in chunk.items)
            for chunk, future in pending:
                collect(chunk, future.result)
        else:
            own = executor is None
            # Forking a process that may run threads (the caller's, pyarrow's)
            # can deadlock the child: workers start from a fork server.
            pool: cf.Executor = (
                cf.ProcessPoolExecutor(max_workers=n_workers, mp_context=multiprocessing.get_context("forkserver"))
                if own
                else executor
            )
            try:
                submitted: dict[cf.Future[list[PriceOutcome]], _Chunk] = {}
                for chunk in chunks:
                    try:
                        submitted[pool.submit(_run_chunk, _dumps(chunk.packed()))] = chunk
                    except Exception as exc:
                        text = f"{type(exc).__name__}: {exc}"
                        outcomes.extend(PriceOutcome(item[0], error=text) for item in chunk.items)
                for future in cf.as_completed(submitted):
                    collect(submitted[future], future.result)
            finally:
                if own:
                    pool.shutdown()
    finally:
        if bar is not None:
            bar.close()
    outcomes.sort(key=lambda o: o.index)
    return outcomes
