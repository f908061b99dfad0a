"""Pricing many contracts at once: on threads, a process pool, Dask, or in
this process.

The engines release the interpreter lock while they compute, so contracts
that run no Python while they are priced (fixed pricing and the two grids,
without phrases or snappers) are priced in parallel on threads of this
process: no start-up, nothing to serialise. Contracts that call back into
Python (a Python simulator, phrases, snappers) would queue on the lock, and
Monte Carlo holds it around each engine call even on a simulator that says
`releases_gil` (``executor="threads"`` still takes such a book): they go to
processes, to a pool that lives across calls (started on first use, reused,
shut down at exit) or to the caller's own executor, or to a Dask cluster.

Everything that is the same for a portfolio's contracts is done once, here,
before any worker starts: each dataset's checks (a refusal is every one of
its contracts' outcome, a warning is given once), and each contract's
checks and its engine's form of it (its events batch, on a grid laid on the
grid's steps with the grid sized; a contract's grid form is kept on the
contract, so a book priced again builds none). Workers are handed these
and only price: nothing is checked or built again per worker, and on
threads nothing holds the lock between the engine calls. Chunks are
prepared while the workers price the ones before.

Contracts travel in chunks (one task per chunk, not per contract, so that
small contracts are not swamped by task overhead; large chunks first and
small ones last, so that the workers finish together), serialised with
cloudpickle when it is installed (expressions may be lambdas). A Monte Carlo
simulator does not travel: each worker builds it from `simulator`, a
picklable factory that takes a `numpy.random.SeedSequence`, with one
independent child seed per contract, so results do not depend on how
contracts fall into chunks or onto workers.

Failures stay with their contract. A contract that raises is reported in its
own `PriceOutcome`; a chunk that fails as a whole (a contract that cannot be
pickled, or unpickled in the worker) is tried again a contract at a time, so
that only the culprit fails. A worker process that dies takes nothing with it: the
contracts it had not finished are priced again, and a contract that was being
priced when a worker died is priced again on its own; only a contract that
kills its worker a second time is marked failed, with the reason. The same
holds on Dask, where the scheduler retries a task whose worker died (up to
its `allowed-failures` setting) and a chunk it gives up on is split into
single contracts. An exception that is not an `Exception` (Ctrl-C,
`SystemExit`) ends the whole call at once, whichever the backend.
"""

from __future__ import annotations

import atexit
import concurrent.futures as cf
import ctypes
import functools
import math
import mmap
import multiprocessing
import numbers
import os
import pickle
import queue
import tempfile
import threading
import time
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, replace
from typing import Any, Literal, Union, cast

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc

from .._base.errors import ArgumentTypeError, MorvikError, PricingError
from .._base.methods import METHODS, Choices, Method
from ..contract.builder import EVENTS_SCHEMA, Contract
from ..market.blocks import Dataset
from ..models.base import PathSimulator, is_simulator, native_paths
from ..models.registry import model_for, simulator_from_dataset
from ..pricing.mc import _progress, monte_carlo
from ..pricing.engines import (
    ContractLike, EngineCall, as_batch, check_dataset_for, choose_method, engine_call, resolve, run_engine,
    run_fixed_engine,
)

__all__ = ["WORKER_ENVIRONMENT", "Backend", "PriceOutcome", "local_cluster", "price_many", "releases_gil",
           "shutdown_pool"]

SimulatorFactory = Callable[[np.random.SeedSequence], PathSimulator]
Backend = Literal["threads", "processes", "serial"]
"""The local ways to run `price_many`; an executor or a Dask client may be passed instead."""


@dataclass(frozen=True)
class PriceOutcome:
    """The result for one contract: a price, or the error that stopped it."""

    index: int
    price: float | None = None
    std_error: float | None = None
    error: str | None = None

    @property
    def ok(self) -> bool:
        """Whether the contract priced (no error)."""
        return self.error is None


def _dumps(obj: Any) -> bytes:
    try:
        import cloudpickle
    except ImportError:
        return pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    return cast(bytes, cloudpickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL))


@dataclass(frozen=True)
class _Priced:
    """A contract checked where `price_many` was called, in the form its
    engine takes (`EngineCall`); `events` is None while it travels in its
    chunk's stream."""

    index: int
    method: Method
    events: pa.RecordBatch | None
    expressions: dict[str, Any]
    data: Dataset

    def call(self) -> EngineCall:
        assert self.events is not None
        return EngineCall(self.method, self.events, self.expressions, self.data)


@dataclass(frozen=True)
class _Simulated:
    """A Monte Carlo contract: priced by `monte_carlo` where it lands, on a
    simulator built there (the contract itself travels: it may choose its
    own regressors)."""

    index: int
    contract: Any
    expressions: dict[str, Any]
    data: Mapping[str, Any]


_Item = Union[_Priced, _Simulated]


def _streamable(events: Any) -> bool:
    return isinstance(events, pa.RecordBatch) and events.schema.equals(EVENTS_SCHEMA)


@dataclass(frozen=True)
class _Chunk:
    simulator: SimulatorFactory | None
    seed: int
    items: list[_Item]
    # The chunk's events batches as one Arrow IPC stream (each batch keeps its
    # own dictionaries): pickling batches one by one costs far more than
    # pricing a small contract. `streamed` says which items' events are in it.
    stream: bytes | None = None
    choices: Choices | None = None
    streamed: tuple[bool, ...] = ()
    # The stream's length before `_STREAM_CODEC` compressed it; 0: as written.
    stream_size: int = 0
    # Threads each contract's simulator may run its paths on, at most (None:
    # its own count): the workers' share of the cores, so that contracts
    # priced side by side do not each start a thread per core.
    simulator_threads: int | None = None

    def packed(self, compressed: bool = False) -> _Chunk:
        """The chunk with its events in `stream`; `compressed`, the stream
        compressed (when this pyarrow has `_STREAM_CODEC`)."""
        flags = tuple(isinstance(item, _Priced) and _streamable(item.events) for item in self.items)
        if not any(flags):
            return self
        sink = pa.BufferOutputStream()
        with ipc.new_stream(sink, EVENTS_SCHEMA) as writer:
            for item, flag in zip(self.items, flags):
                if flag:
                    writer.write_batch(cast(_Priced, item).events)
        items: list[_Item] = [replace(cast(_Priced, item), events=None) if flag else item
                              for item, flag in zip(self.items, flags)]
        stream, size = sink.getvalue(), 0
        if compressed and _stream_codec() is not None:
            stream, size = pa.compress(stream, codec=_STREAM_CODEC), stream.size
        return replace(self, items=items, stream=stream.to_pybytes(), streamed=flags, stream_size=size)

    def unpacked(self) -> _Chunk:
        if self.stream is None:
            return self
        stream: bytes | pa.Buffer = self.stream
        if self.stream_size:
            stream = pa.decompress(stream, decompressed_size=self.stream_size, codec=_STREAM_CODEC)
        batches = iter(ipc.open_stream(stream))
        items: list[_Item] = [replace(cast(_Priced, item), events=next(batches)) if flag else item
                              for item, flag in zip(self.items, self.streamed)]
        return replace(self, items=items, stream=None, streamed=(), stream_size=0)

    def with_items(self, items: list[_Item]) -> _Chunk:
        return replace(self, items=items, stream=None, streamed=(), stream_size=0)


_STREAM_CODEC = "zstd"
"""How a chunk's events stream is compressed for Dask, where it travels
through the scheduler's event loop (in the caller's process for a
`LocalCluster`) before it reaches a worker. A grid form's exercise rows
repeat: 200 grid puts' 9.6 MB become 0.25 MB in 3 ms (4.6 ms to unpack,
spread over the workers), where 25 tasks of 400 kB, handed over with
nothing else running, reached their workers 31 to 42 ms later."""


@functools.cache
def _stream_codec() -> str | None:
    return _STREAM_CODEC if pa.Codec.is_available(_STREAM_CODEC) else None


def _price_one(chunk: _Chunk, item: _Item) -> PriceOutcome:
    try:
        if isinstance(item, _Priced):
            return PriceOutcome(item.index, run_engine(item.call()))
        # the same child seed as SeedSequence(seed).spawn(n)[index]
        seed = np.random.SeedSequence(chunk.seed, spawn_key=(item.index,))
        assert chunk.simulator is not None
        sim = chunk.simulator(seed)
        if not is_simulator(sim):
            raise ArgumentTypeError(f"price_many(simulator=) returned {type(sim).__name__} for a SeedSequence, "
                                    "not a simulator: it must take the seed and return a simulator on it")
        _share_cores(sim, chunk.simulator_threads)
        result = monte_carlo(item.contract, cast(Dataset, item.data), sim, expressions=item.expressions,
                             progress=False, choices=chunk.choices)
        return PriceOutcome(item.index, result.price, result.std_error)
    except Exception as exc:  # one contract's failure must not stop the others
        return PriceOutcome(item.index, error=_error_text(exc))


def _share_cores(sim: Any, threads: int | None) -> None:
    """Lowers a package simulator's thread count to `threads` (the numbers
    do not depend on it: each block of paths draws from its own stream)."""
    if threads is None or native_paths(sim) is None or sim.threads <= threads:
        return
    sim.threads = threads


def _error_text(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"


class _Preparer:
    """Turns contracts into items where `price_many` was called, checking
    each dataset once (per method) and each contract once."""

    def __init__(self, method: Method | None, shared: Mapping[str, Any] | None,
                 per_contract: Sequence[Mapping[str, Any]] | None, expressions: Mapping[str, Any] | None,
                 simulates: bool) -> None:
        self.method, self.shared, self.per_contract = method, shared, per_contract
        self.expressions, self.simulates = expressions, simulates
        # the datasets live in the caller's arguments for the whole call, so their ids stay theirs
        self.refusals: dict[tuple[int, str], Exception | None] = {}

    def item(self, index: int, contract: ContractLike) -> _Item:
        data = cast("Dataset | None", self.per_contract[index] if self.per_contract is not None else self.shared)
        if data is None:
            raise PricingError("no dataset for this contract")
        events, exprs = resolve(contract, self.expressions)
        batch = as_batch(events)
        method = self.method or choose_method(batch, data, exprs, simulates=self.simulates)
        if method == "mc":
            return _Simulated(index, contract, dict(self.expressions or {}), data)
        self.check_dataset(data, method)
        call = engine_call(contract, batch, exprs, data, method, self.expressions)
        return _Priced(index, call.method, call.events, call.expressions, call.data)

    def check_dataset(self, data: Dataset, method: Method) -> None:
        key = (id(data), method)
        if key not in self.refusals:
            try:
                check_dataset_for(data, method)
                self.refusals[key] = None
            except Exception as exc:
                self.refusals[key] = exc
        refusal = self.refusals[key]
        if refusal is not None:
            raise refusal.with_traceback(None)


class _ChunkPlan:
    """How many contracts go in each chunk, decided as the chunks are
    prepared: `chunksize` each when given; otherwise guided, each chunk a
    share ``1 / (3 * workers)`` of the contracts still to come, but at least
    ``contracts / (16 * workers)``. The first chunks are large (few tasks,
    little overhead) and the last small, so that the workers finish
    together: with equal chunks of a quarter of each worker's share, one
    worker could be left pricing a whole chunk while the others waited (100
    Monte Carlo contracts in 25 chunks on 8 workers took four rounds where
    3.1 were needed). A third rather than a half of each worker's share
    first: the last worker's first chunk is prepared sooner (on 8 workers,
    in turn 11 times: 200 grid puts on Dask 147 to 138 ms, on the process
    pool 117 to 114 ms, 100 Monte Carlo Asians on the pool 54 to 52 ms; a
    quarter was no better). While every contract so far is plain fixed
    pricing (a few microseconds each, less than a chunk's own cost) each
    further chunk is a worker's whole share: 1,000 bonds on 8 processes
    took 26 ms in 48 guided chunks, 17 ms in 24, 12 ms in 8."""

    SHARE = 3  # a first chunk is 1 / (SHARE * workers) of the contracts

    def __init__(self, contracts: int, workers: int, chunksize: int | None) -> None:
        self.workers, self.chunksize = workers, chunksize
        self.smallest = max(1, math.ceil(contracts / (16 * workers)))
        self.share = max(1, math.ceil(contracts / workers))
        self.made = 0

    def size(self, left: int, light: bool) -> int:
        made, self.made = self.made, self.made + 1
        if self.chunksize is not None:
            return min(left, self.chunksize)
        if light and made:
            return min(left, self.share)
        return min(left, max(self.smallest, math.ceil(left / (self.SHARE * self.workers))))


def _prepared(run: _Run, contracts: Sequence[ContractLike], preparer: _Preparer, plan: _ChunkPlan,
              simulator: SimulatorFactory | None, seed: int, choices: Choices | None,
              simulator_threads: int | None = None) -> Iterator[_Chunk]:
    """The chunks that `plan` sizes, each prepared when it is asked for
    (so that the workers price one while the next is prepared); a contract
    refused here gets its outcome at once and does not travel."""
    stop, light = 0, True
    while stop < len(contracts):
        start = stop
        stop += plan.size(len(contracts) - start, light)
        items: list[_Item] = []
        for index in range(start, stop):
            try:
                items.append(preparer.item(index, contracts[index]))
            except Exception as exc:
                run.record([PriceOutcome(index, error=_error_text(exc))])
        light = light and all(_plain_fixed(item) for item in items)
        if items:
            yield _Chunk(simulator, seed, items, choices=choices, simulator_threads=simulator_threads)


# Per-contract progress, one byte per contract in a file that the workers map:
# which contracts a worker was pricing when it died.
_STARTED, _DONE = 1, 2


def _plain_fixed(item: _Item) -> bool:
    return isinstance(item, _Priced) and item.method == "fixed" and not item.expressions


def _runs(chunk: _Chunk) -> Iterator[list[_Item]]:
    """The chunk's items in runs priced by one engine call each: plain fixed
    contracts on one dataset together (a few microseconds of work each,
    which one call per contract would spend releasing and retaking the
    interpreter lock), anything else alone."""
    run: list[_Item] = []
    for item in chunk.items:
        if run and not (_plain_fixed(item) and cast(_Priced, item).data is cast(_Priced, run[0]).data):
            yield run
            run = []
        if _plain_fixed(item):
            run.append(item)
        else:
            yield [item]
    if run:
        yield run


def _price_run(chunk: _Chunk, run: list[_Item]) -> list[PriceOutcome]:
    if len(run) == 1:
        return [_price_one(chunk, run[0])]
    priced = cast(list[_Priced], run)
    return [PriceOutcome(item.index, result) if isinstance(result, float)
            else PriceOutcome(item.index, error=_error_text(result))
            for item, result in zip(priced, run_fixed_engine([item.call() for item in priced]))]


def _run_items(chunk: _Chunk, marks_path: str | None = None) -> list[PriceOutcome]:
    if marks_path is None:
        return [o for run in _runs(chunk) for o in _price_run(chunk, run)]
    with open(marks_path, "r+b") as f, mmap.mmap(f.fileno(), 0) as marks:
        out = []
        for run in _runs(chunk):
            for item in run:
                marks[item.index] = _STARTED
            out.extend(_price_run(chunk, run))
            for item in run:
                marks[item.index] = _DONE
        return out


def _run_chunk(payload: bytes, marks_path: str | None = None) -> list[PriceOutcome]:
    chunk: _Chunk = pickle.loads(payload)
    return _run_items(chunk.unpacked(), marks_path)


# -- the workers' memory ------------------------------------------------------

WORKER_ENVIRONMENT = {"MALLOC_MMAP_THRESHOLD_": str(32 << 20), "MALLOC_TRIM_THRESHOLD_": str(128 << 20)}
"""The C library's (glibc's) settings for the processes that price: blocks
up to 32 MiB come from the heap, which is given back to the system when
128 MiB lie free at its top. Dask's workers start with only the trim
threshold set (64 KiB), which also fixes the mmap threshold at 128 KiB: then
every NumPy array of a path's values (800 kB at 100,000 paths) is mapped
and unmapped at each step, page by page, and a Python Monte Carlo ran 3.2
times slower per worker. `local_cluster` starts its workers with these; for
a cluster of your own, set them as its nannies' ``pre-spawn-environ``
(see the README)."""

_M_TRIM_THRESHOLD, _M_MMAP_THRESHOLD = -1, -3  # glibc's mallopt parameters


def _keep_freed_memory() -> None:
    """`WORKER_ENVIRONMENT` in this process, set through glibc's mallopt
    (the environment is read only when a process starts); elsewhere nothing."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    mallopt(_M_MMAP_THRESHOLD, int(WORKER_ENVIRONMENT["MALLOC_MMAP_THRESHOLD_"]))
    mallopt(_M_TRIM_THRESHOLD, int(WORKER_ENVIRONMENT["MALLOC_TRIM_THRESHOLD_"]))


def local_cluster(workers: int | None = None, **options: Any) -> Any:
    """A Dask `distributed.LocalCluster` for `price_many`: `workers` worker
    processes (one per core by default) of one thread each, on this host
    only, started with `WORKER_ENVIRONMENT`. `options` go to `LocalCluster`
    (they may override any of these). Needs the ``dask`` extra."""
    import dask
    import distributed

    settings = {"n_workers": workers if workers is not None else _workers(None, None), "threads_per_worker": 1,
                "processes": True, "host": "127.0.0.1", "dashboard_address": "127.0.0.1:0", **options}
    # Each nanny reads these when it is made, from this process's environment
    # before the configuration: Dask writes its own values into the
    # environment when it starts a worker, so a cluster started before would
    # otherwise set them for this one.
    config = {f"distributed.nanny.pre-spawn-environ.{k}": v for k, v in WORKER_ENVIRONMENT.items()}
    before = {k: os.environ.get(k) for k in WORKER_ENVIRONMENT}
    os.environ.update(WORKER_ENVIRONMENT)
    try:
        with dask.config.set(config):
            return distributed.LocalCluster(**settings)  # type: ignore[no-untyped-call]
    finally:
        for k, v in before.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


# -- the pools that live across calls -------------------------------------------

_pools: dict[int, cf.ProcessPoolExecutor] = {}
_thread_pools: dict[int, cf.ThreadPoolExecutor] = {}
_pools_lock = threading.Lock()


def _shared_pool(workers: int) -> cf.ProcessPoolExecutor:
    """The module's pool of `workers` processes, started on first use.

    Workers start from a fork server: forking a process that may run threads
    (the caller's, pyarrow's) can deadlock the child. They keep freed memory
    as `WORKER_ENVIRONMENT` says."""
    with _pools_lock:
        pool = _pools.get(workers)
        if pool is not None and not _usable(pool):
            # Left broken (a worker killed between calls) or shut down by
            # hand: every submit would fail, so start afresh.
            del _pools[workers]
            pool.shutdown(wait=False, cancel_futures=True)
            pool = None
        if pool is None:
            pool = cf.ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context("forkserver"),
                                          initializer=_keep_freed_memory)
            _pools[workers] = pool
        return pool


def _usable(pool: cf.ProcessPoolExecutor) -> bool:
    # The executor keeps these two flags private; read them defensively so
    # that a Python that renames them only loses the early replacement (the
    # submit that fails is still caught and its work resubmitted).
    return not getattr(pool, "_broken", False) and not getattr(pool, "_shutdown_thread", False)


def _shared_threads(workers: int) -> cf.ThreadPoolExecutor:
    """The module's pool of `workers` threads, started on first use and kept
    like the process pool (measured a little faster and steadier than
    threads started for each call on calls of a few tens of milliseconds)."""
    with _pools_lock:
        pool = _thread_pools.get(workers)
        if pool is None:
            pool = cf.ThreadPoolExecutor(max_workers=workers, thread_name_prefix="morvik-price-many")
            _thread_pools[workers] = pool
        return pool


def _discard_pool(pool: cf.Executor) -> None:
    """Drops a broken shared pool; the next use starts a new one. A caller's
    own executor is left to the caller."""
    with _pools_lock:
        ours = [key for key, known in _pools.items() if known is pool]
        for key in ours:
            del _pools[key]
    if ours:
        pool.shutdown(wait=False, cancel_futures=True)


def shutdown_pool() -> None:
    """Stops the worker processes and threads that `price_many` keeps between
    calls (also done at exit)."""
    with _pools_lock:
        pools: list[cf.Executor] = [*_pools.values(), *_thread_pools.values()]
        _pools.clear()
        _thread_pools.clear()
    for pool in pools:
        pool.shutdown(wait=True, cancel_futures=True)


atexit.register(shutdown_pool)


# -- choosing the backend ----------------------------------------------------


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
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def releases_gil(method: Method | None, simulator: SimulatorFactory | None = None, seed: int = 0) -> bool:
    """Whether pricing on `method` (None: whichever the datasets name) runs
    with the interpreter lock released, so that threads price contracts side
    by side: each method's model says so (`Model.releases_gil`); for Monte
    Carlo it is the simulator's own `releases_gil`, asked of the factory or
    else of one simulator built from it."""
    methods = [method] if method is not None else [m for m in METHODS if m != "mc" or simulator is not None]
    return all(model_for(m).releases_gil or (m == "mc" and simulator is not None
                                             and _simulator_releases_gil(simulator, seed)) for m in methods)


def _simulator_releases_gil(factory: SimulatorFactory, seed: int) -> bool:
    said = getattr(factory, "releases_gil", None)
    if isinstance(said, bool):
        return said
    try:
        sim = factory(np.random.SeedSequence(seed, spawn_key=(0,)))
    except Exception:  # the contracts' own outcomes will say what is wrong
        return False
    return getattr(sim, "releases_gil", False) is True


def _needs_python(method: Method | None, contracts: Sequence[ContractLike], expressions: Mapping[str, Any] | None,
                  simulator: SimulatorFactory | None, seed: int) -> bool:
    """Whether pricing calls back into Python (and would queue on the lock):
    phrases or snappers, or work that does not release the lock."""
    if expressions or any(isinstance(c, Contract) and c.expressions for c in contracts):
        return True
    return not releases_gil(method, simulator, seed)


def _default_backend(method: Method | None, contracts: Sequence[ContractLike], expressions: Mapping[str, Any] | None,
                     simulator: SimulatorFactory | None, seed: int) -> Backend:
    """Threads for work that runs no Python, the process pool otherwise; and
    the pool for Monte Carlo even on simulators that release the lock: the
    engine call does (an Asian's running sums too, native formulas), but
    `monte_carlo`'s own work around it (the checks, the simulator, the
    statistics' arrays) holds the lock, about 1 ms a contract: 100 Asians
    of 20,000 paths take 43 ms on 8 processes, 84 ms on 8 threads and
    201 ms one at a time with every core each (bench/bench_price_many.py,
    15 cores)."""
    if simulator is not None and method in (None, "mc"):
        return "processes"  # decided before asking a simulator, which may mean building one
    if _needs_python(method, contracts, expressions, simulator, seed):
        return "processes"
    return "threads"


def _old_argument_order(dataset: Any, method: Any) -> tuple[Any, Any]:
    """`price_many(contracts, method, dataset)`, the order before contract,
    dataset, method: still understood for one release."""
    if isinstance(dataset, str) and dataset in METHODS and not isinstance(method, str):
        warnings.warn(
            "price_many(contracts, method, dataset) is deprecated: pass price_many(contracts, dataset, method)",
            DeprecationWarning,
            stacklevel=3,
        )
        return method, dataset
    return dataset, method


# -- the runs ------------------------------------------------------------------


class _Run:
    """One call's bookkeeping: outcomes by contract, the progress bar."""

    def __init__(self, contracts: int, progress: bool | None) -> None:
        self.outcomes: dict[int, PriceOutcome] = {}
        self.bar = _progress(contracts, progress, unit="contract")

    def record(self, outcomes: Iterable[PriceOutcome]) -> None:
        before = len(self.outcomes)
        for o in outcomes:
            self.outcomes[o.index] = o
        if self.bar is not None and len(self.outcomes) > before:
            self.bar.update(len(self.outcomes) - before)

    def fail(self, chunk: _Chunk, exc: BaseException) -> None:
        text = _error_text(exc)
        self.record(PriceOutcome(item.index, error=text) for item in chunk.items)

    def fail_or_split(self, chunk: _Chunk, exc: BaseException) -> list[_Chunk]:
        """A chunk of one contract fails with `exc`; a larger one comes back
        as chunks of one, to be tried again (the error may be one contract's)."""
        if len(chunk.items) == 1:
            self.fail(chunk, exc)
            return []
        return [chunk.with_items([item]) for item in chunk.items]

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _cancel(futures: Iterable[Any]) -> None:
    for future in futures:
        future.cancel()


def _run_serial(run: _Run, chunks: Iterable[_Chunk]) -> None:
    for chunk in chunks:
        run.record(_run_items(chunk))


# A chunk running on one of the shared threads: a price_many inside it (a
# callback's) gets threads of its own, or it could wait forever for the
# threads its own caller holds.
_on_shared_thread = threading.local()


def _run_items_on_thread(chunk: _Chunk) -> list[PriceOutcome]:
    _on_shared_thread.active = True
    try:
        return _run_items(chunk)
    finally:
        _on_shared_thread.active = False


FAN_OUT_ROWS = 250_000
"""Rows of plain fixed contracts (no phrases or snappers) a chunk needs
before the threads backend hands it to a thread; a smaller chunk is priced
in the calling thread, between the preparation of the chunks. Fixed pricing
takes about 8 ns a row and 3 µs a contract: a chunk of one-row bonds is
done in less time than a thread needs to take the interpreter lock back
after its engine call, while the caller is preparing the next chunks."""


def _fans_out(chunk: _Chunk) -> bool:
    """Whether a chunk is worth a thread: anything but plain fixed
    contracts, or fixed ones of `FAN_OUT_ROWS` rows or more."""
    rows = 0
    for item in chunk.items:
        if not _plain_fixed(item):
            return True
        events = cast(_Priced, item).events
        rows += events.num_rows if events is not None else 0
    return rows >= FAN_OUT_ROWS


def _run_threads(run: _Run, chunks: Iterable[_Chunk], workers: int) -> None:
    nested = getattr(_on_shared_thread, "active", False)
    pool = cf.ThreadPoolExecutor(max_workers=workers, thread_name_prefix="morvik-price-many") if nested \
        else _shared_threads(workers)
    futures: dict[cf.Future[list[PriceOutcome]], _Chunk] = {}
    try:
        for chunk in chunks:
            if not _fans_out(chunk):
                run.record(_run_items(chunk))
                continue
            futures[pool.submit(_run_items_on_thread, chunk)] = chunk
        for future in cf.as_completed(futures):
            run.record(future.result())
    except BaseException:
        # Ctrl-C ends the call now; threads finish the chunk they are on.
        _cancel(futures)
        if nested:
            pool.shutdown(wait=False, cancel_futures=True)
        raise
    if nested:
        pool.shutdown()


DIED_TWICE = "the worker process died twice while pricing this contract"


def _run_processes(run: _Run, chunks: Iterable[_Chunk], pool: cf.Executor, workers: int, n: int) -> None:
    """Runs the chunks on a process pool; work lost with a dead worker is resubmitted.

    A broken pool (ours or the caller's) is replaced by the shared pool."""
    with tempfile.NamedTemporaryFile(prefix="morvik-marks-") as marks_file:
        marks_file.write(bytes(max(n, 1)))
        marks_file.flush()
        path = marks_file.name
        with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as marks:
            suspects: dict[int, _Chunk] = {}
            todo: Iterable[_Chunk] = chunks
            while todo:
                lost: list[_Chunk] = []
                _submit_round(run, todo, pool, path, lost)
                todo = []
                if not lost:
                    break
                _discard_pool(pool)
                pool = _shared_pool(workers)
                again: list[_Item] = []
                for chunk in lost:
                    for item in chunk.items:
                        if marks[item.index] == _STARTED:  # being priced when a worker died
                            suspects[item.index] = chunk.with_items([item])
                        else:
                            marks[item.index] = 0
                            again.append(item)
                if again:
                    size = max(1, math.ceil(len(again) / (4 * workers)))
                    todo = [lost[0].with_items(again[k : k + size]) for k in range(0, len(again), size)]
            # Each suspect alone, so that a second death is its own.
            for index, single in sorted(suspects.items()):
                try:
                    future = pool.submit(_run_chunk, _dumps(single.packed()), path)
                except cf.BrokenExecutor:
                    # Broken before this contract ran (another call sharing
                    # the pool lost a worker): not this contract's death.
                    _discard_pool(pool)
                    pool = _shared_pool(workers)
                    future = pool.submit(_run_chunk, _dumps(single.packed()), path)
                try:
                    run.record(future.result())
                except cf.BrokenExecutor as exc:
                    run.record([PriceOutcome(index, error=f"{DIED_TWICE} ({type(exc).__name__}: {exc})")])
                    _discard_pool(pool)
                    pool = _shared_pool(workers)
                except Exception as exc:
                    run.fail(single, exc)
                except BaseException:
                    future.cancel()
                    raise


HAND_OVER_SECONDS = 1e-4
"""How long the caller sleeps after each chunk it hands to a process pool.
The pool's own threads (the one that moves work to the call queue, the one
that writes it to the workers' pipe) need the interpreter lock, which the
caller holds while it prepares the next chunks, handing it over only every
switch interval (5 ms) and each of their steps waits again: 100 Monte Carlo
contracts reached their first worker 30 ms into the call, once all had been
prepared, where the pricing took 60 ms. Sleeping lets them take the lock
at once (the first worker started at 2 ms); a zero sleep is not enough,
since the caller takes the lock straight back."""


def _hand_over() -> None:
    time.sleep(HAND_OVER_SECONDS)


def _submit_round(run: _Run, chunks: Iterable[_Chunk], pool: cf.Executor, path: str, lost: list[_Chunk]) -> None:
    """Submits the chunks and records their outcomes; chunks lost with a dead
    worker go to `lost`. A chunk that fails as a whole (a contract that
    cannot be pickled or unpickled, a result that cannot travel back) is
    tried again one contract at a time, so that only the culprit fails."""
    submitted: dict[cf.Future[list[PriceOutcome]], _Chunk] = {}
    alone: list[_Chunk] = []
    try:
        for chunk in chunks:
            try:
                submitted[pool.submit(_run_chunk, _dumps(chunk.packed()), path)] = chunk
                _hand_over()
            except cf.BrokenExecutor:
                lost.append(chunk)
            except Exception as exc:  # unpicklable input
                alone.extend(run.fail_or_split(chunk, exc))
        for future in cf.as_completed(submitted):
            chunk = submitted[future]
            try:
                run.record(future.result())
            except cf.BrokenExecutor:
                lost.append(chunk)
            except Exception as exc:
                alone.extend(run.fail_or_split(chunk, exc))
    except BaseException:
        _cancel(submitted)
        raise
    if alone:
        _submit_round(run, alone, pool, path, lost)


_DASK_BATCH = 8
"""Chunks handed to the cluster in one message at most: the first alone,
then twice as many each time, as they are prepared, and the chunk that
gives the last idle worker its first at once (on 8 workers 1, 2, 4, 1, then
8s: the last worker's first chunk had waited for seven more to be
prepared; 200 grid puts 1.23-1.28x to 1.17-1.19x the process pool). Each
submission is a message of its own to the scheduler, which the client's
thread handles beside the caller's preparation of the next chunks."""
_DASK_POLL_SECONDS = 5.0
_DASK_NO_WORKER_SECONDS = 120.0


class _NoWorkers(MorvikError):
    """No Dask worker was left to price a chunk."""


class _DaskWatch:
    """Whether the cluster has lost every worker for good (nannies that
    cannot restart them): asked each time a wait for results times out, so
    that the call ends instead of waiting for ever."""

    def __init__(self, client: Any) -> None:
        self.client = client
        self.alone_since: float | None = None
        self.given_up = False

    def waited(self) -> None:
        if self.given_up:
            return
        if self.client.nthreads():
            self.alone_since = None
        elif self.alone_since is None:
            self.alone_since = time.monotonic()
        elif time.monotonic() - self.alone_since > _DASK_NO_WORKER_SECONDS:
            self.given_up = True

    def error(self) -> _NoWorkers:
        return _NoWorkers(f"no Dask worker was left to price it for {_DASK_NO_WORKER_SECONDS:.0f} s")


def _run_dask(run: _Run, chunks: Iterable[_Chunk], client: Any, workers: int) -> None:
    """The chunks on the cluster. Results are fetched as the chunks finish,
    all those finished by then in one gather (one future at a time, each a
    round trip through the client's thread, left the last results 35 ms
    behind the work). The scheduler retries a task whose worker died; a
    chunk it gives up on (KilledWorker) may only have shared the worker
    with the culprit, so its contracts are priced again one at a time,
    alone on the cluster, where a second KilledWorker is the contract's
    own."""
    from distributed import KilledWorker

    watch = _DaskWatch(client)
    finished: queue.SimpleQueue[Any] = queue.SimpleQueue()
    pending: dict[Any, _Chunk] = {}
    suspects: list[_Chunk] = []

    def result(future: Any) -> list[PriceOutcome]:
        while True:
            if watch.given_up:
                raise watch.error()
            try:
                return cast(list[PriceOutcome], future.result(timeout=_DASK_POLL_SECONDS))
            except TimeoutError:
                watch.waited()

    def settle(chunk: _Chunk, future: Any, alone: list[_Chunk]) -> None:
        """One chunk's outcome, or what to do with it, from its future."""
        try:
            run.record(result(future))
        except KilledWorker:
            suspects.extend(chunk.with_items([item]) for item in chunk.items)
        except _NoWorkers as exc:
            run.fail(chunk, exc)
        except Exception as exc:
            alone.extend(run.fail_or_split(chunk, exc))

    def submit(batch: list[tuple[_Chunk, bytes]], alone: list[_Chunk]) -> None:
        try:
            futures = client.map(_run_chunk, [payload for _, payload in batch], pure=False)
        except Exception as exc:
            for chunk, _ in batch:
                alone.extend(run.fail_or_split(chunk, exc))
        else:
            for (chunk, _), future in zip(batch, futures):
                pending[future] = chunk
                future.add_done_callback(finished.put)
        batch.clear()
        _hand_over()

    def submit_all(todo: Iterable[_Chunk], alone: list[_Chunk]) -> None:
        batch: list[tuple[_Chunk, bytes]] = []
        limit, sent = 1, 0
        for chunk in todo:
            try:
                batch.append((chunk, _dumps(chunk.packed(compressed=True))))
            except Exception as exc:
                alone.extend(run.fail_or_split(chunk, exc))
                continue
            if len(batch) >= limit or sent + len(batch) == workers:
                sent += len(batch)
                submit(batch, alone)
                limit = min(2 * limit, _DASK_BATCH)
        if batch:
            submit(batch, alone)

    def collect(alone: list[_Chunk]) -> None:
        """Waits for chunks to finish and settles every one finished by then."""
        try:
            done = [finished.get(timeout=_DASK_POLL_SECONDS)]
        except queue.Empty:
            watch.waited()
            if watch.given_up:
                for chunk in pending.values():
                    run.fail(chunk, watch.error())
                pending.clear()
            return
        while True:
            try:
                done.append(finished.get_nowait())
            except queue.Empty:
                break
        ready = [f for f in done if f in pending and f.status == "finished"]
        if ready:
            try:
                results = client.gather(ready)
            except Exception:  # lost on the way: each settled on its own below
                pass
            else:
                for future, outcomes in zip(ready, results):
                    run.record(cast(list[PriceOutcome], outcomes))
                    del pending[future]
        for future in done:
            if future in pending:
                settle(pending.pop(future), future, alone)

    try:
        todo: Iterable[_Chunk] = chunks
        while True:
            alone: list[_Chunk] = []
            submit_all(todo, alone)
            while pending:
                collect(alone)
            if not alone:
                break
            todo = alone
        for single in suspects:
            future = client.submit(_run_chunk, _dumps(single.packed(compressed=True)), pure=False)
            pending[future] = single
            try:
                run.record(result(future))
            except KilledWorker as exc:
                run.record([PriceOutcome(single.items[0].index, error=f"{DIED_TWICE} ({type(exc).__name__}: {exc})")])
            except Exception as exc:
                run.fail(single, exc)
            del pending[future]
    except BaseException:
        _cancel(pending)
        raise


def _positive_count(name: str, value: Any) -> int | None:
    """None, or a whole number of at least 1 (a chunk of -1 contracts would
    leave every contract unpriced; 0 used to mean the default quietly)."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise PricingError(f"{name} must be a whole number of at least 1 (or None for the default), "
                           f"not {value!r}")
    if value < 1:
        raise PricingError(f"{name} must be at least 1 (or None for the default), not {value}")
    return int(value)


def price_many(
    contracts: Sequence[ContractLike],
    dataset: Mapping[str, Any] | Sequence[Mapping[str, Any]],
    method: Method | None = None,
    *,
    executor: Backend | cf.Executor | Any = None,
    simulator: SimulatorFactory | None = None,
    seed: int = 0,
    expressions: Mapping[str, Any] | None = None,
    workers: int | None = None,
    chunksize: int | None = None,
    progress: bool | None = None,
    choices: Choices | None = None,
) -> list[PriceOutcome]:
    """Price every contract; outcomes come back in the contracts' order.

    `dataset` is one dataset for all contracts or one per contract.
    `executor` is None (threads when pricing runs no Python: no phrases or
    snappers, on a method whose work `releases_gil`; the shared process
    pool otherwise), ``"threads"``, ``"processes"`` (the pool of
    `workers` processes kept between calls), ``"serial"`` (this thread), a
    `distributed.Client`, or any `concurrent.futures.Executor` (processes
    recommended for contracts with callbacks). Without a `method` each
    contract is priced on the one its dataset names (as `price` chooses
    it; with `simulator`, a dataset's MC block means Monte Carlo). Under
    Monte Carlo the choice rows are decided by regression unless
    ``choices="foresight"``.

    `simulator` (Monte Carlo) is a picklable factory taking a
    `numpy.random.SeedSequence` and returning a simulator on that seed,
    such as ``market.seeded_simulator``: each contract's simulator is built
    where it is priced, from the contract's child of ``SeedSequence(seed)``,
    so results do not depend on chunking. A simulator itself is refused (it
    would give every contract the same paths, and does not travel to
    workers), and so is anything that cannot be called. `workers` and `chunksize` (contracts per task)
    are whole numbers of at least 1, or None for the defaults (without a
    `chunksize`, large chunks first and small ones last: `_ChunkPlan`).

    Each dataset is checked once: a dataset `price` would refuse is the
    error of each of its contracts, and its warnings are given once, here
    (not in the workers). Contracts are checked, and laid on their grids,
    here too; a contract refused is its own outcome and is not sent."""
    dataset, method = _old_argument_order(dataset, method)
    if method is not None and method not in METHODS:
        raise PricingError(f"unknown method {method!r}; choose one of {', '.join(METHODS)}")
    if method == "mc" and simulator is None:
        raise PricingError("price_many(..., 'mc') needs simulator=, a factory taking a numpy SeedSequence "
                         "(e.g. FlatMarket.seeded_simulator): without one every path would follow the curves")
    if cast(object, simulator) is simulator_from_dataset:
        raise ArgumentTypeError("price_many(simulator=) is called with a numpy SeedSequence, not a dataset: pass a "
                                "factory of the seed (e.g. FlatMarket.seeded_simulator); simulator_from_dataset is "
                                "the factory for risk(simulator=) and price_book(simulator=)")
    if simulator is not None and (is_simulator(simulator) or not callable(simulator)):
        what = f"a {type(simulator).__name__} simulator" if is_simulator(simulator) else type(simulator).__name__
        raise ArgumentTypeError(
            "price_many(simulator=) takes a factory taking a numpy SeedSequence and returning a simulator "
            f"(e.g. FlatMarket.seeded_simulator, or lambda seed: GBM(..., seed=seed)), not {what}: each contract "
            "gets a simulator of its own, on its own seed, built where it is priced")
    n = len(contracts)
    per_contract: Sequence[Mapping[str, Any]] | None = None
    shared: Mapping[str, Any] | None = None
    if isinstance(dataset, Mapping):
        shared = dataset
    elif dataset is not None:
        per_contract = list(dataset)
        if len(per_contract) != n:
            raise PricingError(f"{len(per_contract)} datasets for {n} contracts")
    else:
        raise PricingError("a dataset is needed")
    n_workers = _workers(executor, _positive_count("workers", workers))
    plan = _ChunkPlan(n, n_workers, _positive_count("chunksize", chunksize))
    preparer = _Preparer(method, shared, per_contract, expressions, simulator is not None)
    run = _Run(n, progress)
    if executor is None:
        executor = _default_backend(method, contracts, expressions, simulator, int(seed))
    # In this thread a contract may have every core; side by side, each its workers' share.
    share = None if executor == "serial" else max(1, _workers(None, None) // n_workers)
    chunks = _prepared(run, contracts, preparer, plan, simulator, int(seed), choices, share)
    try:
        if executor == "serial" or not n:
            _run_serial(run, chunks)
        elif executor == "threads":
            _run_threads(run, chunks, n_workers)
        elif executor == "processes":
            _run_processes(run, chunks, _shared_pool(n_workers), n_workers, n)
        elif _is_dask_client(executor):
            _run_dask(run, chunks, executor, n_workers)
        elif isinstance(executor, cf.Executor):
            _run_processes(run, chunks, executor, n_workers, n)
        else:
            raise PricingError(f"unknown executor {executor!r}: None, 'threads', 'processes', 'serial', "
                             "a concurrent.futures.Executor or a distributed.Client")
    finally:
        run.close()
    return [run.outcomes[i] for i in range(n)]
