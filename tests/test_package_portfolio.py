"""price_many: the same prices as one by one, failures kept per contract."""

from __future__ import annotations

import pytest

from morvik import Contract, FlatMarket, price, price_many
from morvik import products as P

M = FlatMarket(paths=2_000)


def book(n: int) -> list[Contract]:
    out = [P.zero_coupon_bond(M.time(0.5 + 0.1 * i), notional=100.0 + i, currency=M.base) for i in range(n)]
    out[2] = P.forward("NOT_IN_DATASET", M.time(1.0), 1.0, currency=M.base)  # fails inside the engine
    out[4] = Contract().pay(M.time(1.0), 1.0, M.base, track="other")  # fails before it
    return out


def check(outcomes: list, contracts: list) -> None:  # type: ignore[type-arg]
    """Each outcome is what `price` gives its contract alone: the same price,
    or the same error text (the failures sit among others priced in one
    engine call)."""
    data = M.dataset("fixed")
    assert [o.index for o in outcomes] == list(range(len(contracts)))
    for o, c in zip(outcomes, contracts):
        if o.index in (2, 4):
            with pytest.raises(Exception) as alone:
                price(c, data)
            assert not o.ok and o.error == f"{type(alone.value).__name__}: {alone.value}"
            assert ("Asset 'NOT_IN_DATASET' not found" if o.index == 2 else "no event pays into the price track") \
                in o.error
        else:
            assert o.ok and o.price == price(c, data)


@pytest.mark.parametrize("executor", ["serial", None])
def test_local_runs_match_sequential_prices(executor: object, monkeypatch: pytest.MonkeyPatch) -> None:
    import _morvik

    sizes: list[int] = []
    real = _morvik.fixed_price_many
    monkeypatch.setattr(_morvik, "fixed_price_many", lambda batches, data: (sizes.append(len(batches)), real(batches, data))[1])
    contracts = book(9)
    check(price_many(contracts, M.dataset("fixed"), "fixed", executor=executor, workers=2, chunksize=2), contracts)
    # a chunk's plain fixed contracts go to the engine in one call (the one refused before does not travel);
    # on threads a book this small is priced in this thread
    assert sizes == [2, 2, 2]


def test_one_dataset_per_contract_and_lambdas_travel() -> None:
    contracts = [Contract().pay(M.time(1.0), 1.0, M.base) for _ in range(3)]
    lam = Contract()
    lam.phrase("two", lambda x: [2.0], [])
    lam.pay(M.time(1.0), 1.0, "two")
    contracts.append(lam)
    datasets = [M.replace(rate=r).dataset("fixed") for r in (0.01, 0.02, 0.03, 0.04)]
    outcomes = price_many(contracts, datasets, "fixed", workers=2)
    assert [o.price for o in outcomes] == pytest.approx([M.replace(rate=r).discount(1.0) * (2 if r == 0.04 else 1) for r in (0.01, 0.02, 0.03, 0.04)])
    with pytest.raises(ValueError, match="3 datasets for 4 contracts"):
        price_many(contracts, datasets[:3], "fixed")


def test_monte_carlo_seeds_do_not_depend_on_chunking() -> None:
    contracts = [P.european_option(M.asset, M.time(1.0), k, currency=M.base) for k in (90.0, 100.0, 110.0)]
    a = price_many(contracts, M.dataset("mc"), "mc", executor="serial", simulator=M.seeded_simulator, seed=4, chunksize=1)
    b = price_many(contracts, M.dataset("mc"), "mc", workers=2, simulator=M.seeded_simulator, seed=4, chunksize=3)
    assert [o.price for o in a] == [o.price for o in b]
    assert all(o.std_error and o.std_error > 0 for o in a)
    assert a[0].price > a[1].price > a[2].price
    # the default, guided chunks (large first, single contracts last) on the pool and in this thread
    many = [P.european_option(M.asset, M.time(1.0), 80.0 + k, currency=M.base) for k in range(11)]
    one_by_one = price_many(many, M.dataset("mc"), "mc", executor="serial", simulator=M.seeded_simulator, seed=4,
                            chunksize=1)
    for executor in ("serial", "processes"):
        assert price_many(many, M.dataset("mc"), "mc", executor=executor, workers=2, simulator=M.seeded_simulator,
                          seed=4) == one_by_one


@pytest.mark.parametrize("contracts, workers", [(1, 1), (5, 8), (100, 8), (1000, 8), (7, 2), (2000, 3)])
def test_guided_chunks_cover_the_book_and_end_small_enough_for_the_workers_to_finish_together(
        contracts: int, workers: int) -> None:
    from morvik.portfolio.workers import _ChunkPlan

    def sizes(light: bool, chunksize: int | None = None) -> list[int]:
        plan, out = _ChunkPlan(contracts, workers, chunksize), []
        while sum(out) < contracts:
            out.append(plan.size(contracts - sum(out), light))
        return out

    guided = sizes(light=False)
    assert sum(guided) == contracts and guided == sorted(guided, reverse=True)
    # the last chunk of each worker is a small share of what it prices
    assert max(guided[-workers:]) <= max(1, -(-contracts // (16 * workers)))
    assert guided[0] <= -(-contracts // (_ChunkPlan.SHARE * workers))
    # plain fixed contracts, microseconds each: after the first chunk, a worker's whole share; a chunksize is kept
    light = sizes(light=True)
    assert sum(light) == contracts and light[0] == guided[0] and set(light[1:-1]) <= {-(-contracts // workers)}
    assert sizes(light=False, chunksize=3) == [3] * (contracts // 3) + ([contracts % 3] if contracts % 3 else [])


@pytest.mark.parametrize("executor", ["serial", "threads", "processes"])
def test_the_progress_bar_counts_each_contract_once(executor: str, monkeypatch: pytest.MonkeyPatch) -> None:
    from morvik.portfolio import workers as portfolio

    class Bar:
        def __init__(self, total: int, unit: str) -> None:
            self.total, self.unit, self.done = total, unit, 0

        def update(self, n: int) -> None:
            self.done += n

        def close(self) -> None:
            bars.append(self)

    bars: list[Bar] = []
    monkeypatch.setattr(portfolio, "_progress", lambda total, enabled, unit: Bar(total, unit) if enabled else None)
    # a refused contract, one failing in the engine, and unpicklable ones whose chunk is split and tried again
    contracts, _ = poisoned_book()
    price_many(contracts, M.dataset("fixed"), "fixed", executor=executor, workers=2, chunksize=5, progress=True)
    assert [(b.total, b.unit, b.done) for b in bars] == [(len(contracts), "contract", len(contracts))]


def test_dask_local_cluster_matches_and_keeps_failures() -> None:
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
    ) as cluster, distributed.Client(cluster) as client:
        contracts = book(7)
        check(price_many(contracts, M.dataset("fixed"), "fixed", executor=client, chunksize=2), contracts)


@pytest.mark.parametrize("executor", ["threads", "processes"])
def test_threads_and_the_shared_pool_match_sequential_prices(executor: str) -> None:
    contracts = book(9)
    check(price_many(contracts, M.dataset("fixed"), "fixed", executor=executor, workers=2, chunksize=2), contracts)


def test_engines_without_callbacks_run_on_threads_and_the_pool_outlives_the_call() -> None:
    from morvik.portfolio import workers as portfolio

    portfolio.shutdown_pool()
    contracts = book(5)
    check(price_many(contracts, M.dataset("fixed"), "fixed", workers=2), contracts)
    assert not portfolio._pools  # no process was started for pure engine work
    with_phrase = phrase_book(3, {})  # a phrase needs Python: processes
    first = price_many(with_phrase, M.dataset("fixed"), "fixed", workers=2)
    pool = portfolio._pools[2]
    second = price_many(with_phrase, M.dataset("fixed"), "fixed", workers=2)
    assert portfolio._pools[2] is pool and first == second and first[0].price == pytest.approx(M.discount(0.5))


NESTED = """
import numpy as np
from morvik import Contract, FlatMarket, price_many
from morvik import products as P

M = FlatMarket()

def inner(inputs):
    # a phrase that prices a book of its own on the threads it runs on
    out = price_many([P.zero_coupon_bond(M.time(1.0), currency=M.base)], M.dataset("fixed"), "fixed",
                     executor="threads", workers=1)
    return [np.full(1, out[0].price)]

c = Contract()
c.phrase("inner", inner, [])
c.pay(M.time(0.5), 1.0, "inner")
outer = price_many([c, c], M.dataset("fixed"), "fixed", executor="threads", workers=1)
print(all(o.ok for o in outer), outer[0].price == M.discount(0.5) * M.discount(1.0))
"""


def test_price_many_inside_a_contract_on_the_shared_threads_does_not_wait_for_them() -> None:
    # The one shared thread runs the outer contracts; the inner call must get
    # threads of its own (in a child: a deadlock would hang the suite).
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", NESTED], capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == ["True", "True"], out.stderr


def test_the_old_argument_order_still_works_with_a_warning() -> None:
    contracts = book(5)
    with pytest.warns(DeprecationWarning, match=r"price_many\(contracts, dataset, method\)"):
        old = price_many(contracts, "fixed", M.dataset("fixed"), executor="serial")  # type: ignore[arg-type]
    assert old == price_many(contracts, M.dataset("fixed"), "fixed", executor="serial")


class Phrase:
    """A picklable phrase: 1.0, after doing something to the process pricing it."""

    def __init__(self, action: str, marker: str = "") -> None:
        self.action, self.marker = action, marker

    def __call__(self, xs: list) -> list:  # type: ignore[type-arg]
        import os
        import signal

        if self.action == "exit":
            os._exit(3)
        if self.action == "kill_once":
            try:  # only the first process to get here dies
                os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL))
            except FileExistsError:
                return [1.0]
            os.kill(os.getpid(), signal.SIGKILL)
        if self.action == "interrupt":
            raise KeyboardInterrupt
        return [1.0]


def phrase_book(n: int, actions: dict[int, Phrase]) -> list[Contract]:
    out = []
    for i in range(n):
        c = Contract()
        c.phrase("one", actions.get(i, Phrase("none")), [])
        c.pay(M.time(0.5 + 0.01 * i), 1.0, "one")
        out.append(c)
    return out


def check_survivors(outcomes: list, failed: int) -> None:  # type: ignore[type-arg]
    data = M.dataset("fixed")
    assert [o.index for o in outcomes] == list(range(len(outcomes)))
    for o in outcomes:
        if o.index == failed:
            assert not o.ok and "the worker process died twice while pricing this contract" in o.error
        else:
            assert o.ok and o.price == pytest.approx(M.discount(0.5 + 0.01 * o.index), rel=1e-12), o


def test_a_dead_worker_loses_nothing_and_only_a_contract_that_kills_twice_fails(tmp_path) -> None:
    contracts = phrase_book(200, {37: Phrase("exit"), 120: Phrase("kill_once", str(tmp_path / "killed"))})
    outcomes = price_many(contracts, M.dataset("fixed"), "fixed", executor="processes", workers=2)
    check_survivors(outcomes, failed=37)
    assert (tmp_path / "killed").exists()


@pytest.mark.parametrize("executor", ["serial", "threads", "processes"])
def test_ctrl_c_in_one_contract_ends_the_whole_call(executor: str) -> None:
    contracts = phrase_book(40, {5: Phrase("interrupt")})
    with pytest.raises(KeyboardInterrupt):
        price_many(contracts, M.dataset("fixed"), "fixed", executor=executor, workers=2, chunksize=4)


def test_dask_loses_nothing_to_a_dead_worker(tmp_path) -> None:
    distributed = pytest.importorskip("distributed")
    import dask

    # Two deaths make the scheduler give up on a task, as on the process pool.
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}), distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
    ) as cluster, distributed.Client(cluster) as client:
        contracts = phrase_book(200, {37: Phrase("exit"), 120: Phrase("kill_once", str(tmp_path / "killed"))})
        outcomes = price_many(contracts, M.dataset("fixed"), "fixed", executor=client)
        if any("no Dask worker was left" in (o.error or "") for o in outcomes):
            pytest.skip("the cluster's nannies could not restart its workers (an overloaded machine)")
        check_survivors(outcomes, failed=37)


def test_monte_carlo_without_a_simulator_is_refused_before_any_work() -> None:
    with pytest.raises(ValueError, match="needs simulator="):
        price_many(book(5), M.dataset("mc"), "mc")


def _refuse_to_rebuild() -> None:
    raise ValueError("this phrase cannot be rebuilt in a worker")


class Unloadable:
    """A phrase that pickles but fails to unpickle where it is priced."""

    def __call__(self, xs: list) -> list:  # type: ignore[type-arg]
        return [1.0]

    def __reduce__(self) -> tuple:  # type: ignore[type-arg]
        return (_refuse_to_rebuild, ())


def poisoned_book() -> tuple[list, dict[int, str]]:  # type: ignore[type-arg]
    """Batches (they travel in one stream per chunk) and contracts, with
    three that fail each in its own way; the expected error by index."""
    import threading

    from morvik import events_batch

    out: list = [events_batch(P.zero_coupon_bond(M.time(0.5 + 0.01 * i), currency=M.base)) for i in range(6)]  # type: ignore[type-arg]
    out += phrase_book(9, {})[6:]
    out[1] = None
    lock = threading.Lock()
    for i, fn in ((6, lambda xs, _held=lock: [1.0]), (8, Unloadable())):
        out[i] = Contract()
        out[i].phrase("one", fn, [])
        out[i].pay(M.time(0.5 + 0.01 * i), 1.0, "one")
    return out, {1: "not NoneType", 6: "cannot pickle", 8: "cannot be rebuilt in a worker"}


@pytest.mark.parametrize("executor", ["serial", "threads", "processes", "dask"])
def test_a_bad_contract_fails_alone_and_the_rest_of_its_chunk_is_priced(executor: str) -> None:
    contracts, bad = poisoned_book()
    if executor == "dask":
        distributed = pytest.importorskip("distributed")
        with distributed.LocalCluster(
            n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
        ) as cluster, distributed.Client(cluster) as client:
            outcomes = price_many(contracts, M.dataset("fixed"), "fixed", executor=client, chunksize=5)
    else:
        outcomes = price_many(contracts, M.dataset("fixed"), "fixed", executor=executor, workers=2, chunksize=5)
    for o in outcomes:
        if o.index in bad:
            # in this process the unpicklable ones never travel and price
            travels = executor in ("processes", "dask") or o.index == 1
            assert (not o.ok and bad[o.index] in o.error) if travels else o.ok, o
        else:
            assert o.ok and o.price == pytest.approx(M.discount(0.5 + 0.01 * o.index), rel=1e-12), o


@pytest.mark.parametrize("name, value, message", [
    ("chunksize", -1, "chunksize must be at least 1"),
    ("chunksize", 0, "chunksize must be at least 1"),
    ("chunksize", 2.5, "chunksize must be a whole number"),
    ("chunksize", True, "chunksize must be a whole number"),
    ("workers", 0, "workers must be at least 1"),
    ("workers", "4", "workers must be a whole number"),
])
def test_chunk_and_worker_counts_that_are_not_positive_whole_numbers_are_refused(name: str, value: object, message: str) -> None:
    from morvik.errors import PricingError

    with pytest.raises(PricingError, match=message):
        price_many(book(5), M.dataset("fixed"), "fixed", executor="serial", **{name: value})  # type: ignore[arg-type]
    np = pytest.importorskip("numpy")
    assert len(price_many(book(5), M.dataset("fixed"), "fixed", executor="serial", **{name: np.int64(2)})) == 5


@pytest.mark.parametrize("damage", ["kill_workers", "shutdown"])
def test_a_shared_pool_left_unusable_is_replaced_on_the_next_call(damage: str) -> None:
    import os
    import signal
    import time

    from morvik.portfolio import workers as portfolio

    contracts = phrase_book(6, {})
    price_many(contracts, M.dataset("fixed"), "fixed", executor="processes", workers=2)
    pool = portfolio._pools[2]
    if damage == "shutdown":
        pool.shutdown()
    else:
        for pid in list(pool._processes):
            os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 30
        while not pool._broken and time.monotonic() < deadline:
            time.sleep(0.05)
    outcomes = price_many(contracts, M.dataset("fixed"), "fixed", executor="processes", workers=2)
    assert all(o.ok for o in outcomes), outcomes
    assert portfolio._pools[2] is not pool


def grid_book() -> list[Contract]:
    """Grid American puts (their grid forms travel to the workers) and one
    the grid refuses, as `price` does."""
    small = FlatMarket(n_x=60, timestep=1 / 100)
    out = [P.american_option(small.asset, small.time(0.0), small.time(0.5), 90.0 + 5 * k, kind="put",
                             currency=small.base) for k in range(5)]
    out.insert(2, P.digital_option(small.asset, small.time(0.5), 100.0, currency=small.base))  # no grid takes it
    return out


@pytest.mark.parametrize("executor", ["serial", "threads", "processes", "dask"])
def test_grid_contracts_price_as_one_by_one_on_every_backend_and_a_refused_one_fails_alone(executor: str) -> None:
    small = FlatMarket(n_x=60, timestep=1 / 100)
    data = small.dataset("fd_bs")
    contracts = grid_book()
    expected = []
    for c in contracts:
        try:
            expected.append(price(c, data, "fd_bs"))
        except Exception as exc:
            expected.append(f"{type(exc).__name__}: {exc}")
    if executor == "dask":
        pytest.importorskip("distributed")
        from distributed import Client

        from morvik.portfolio import local_cluster

        with local_cluster(2) as cluster, Client(cluster) as client:
            outcomes = price_many(contracts, data, "fd_bs", executor=client, chunksize=2)
            # the workers started with the memory settings the package gives them
            trims = client.run(lambda: __import__("os").environ.get("MALLOC_TRIM_THRESHOLD_"))
            assert set(trims.values()) == {str(128 << 20)}
    else:
        outcomes = price_many(contracts, data, "fd_bs", executor=executor, workers=2, chunksize=2)
    assert isinstance(expected[2], str) and "conditional on" in expected[2]
    assert [o.price if o.ok else o.error for o in outcomes] == expected


@pytest.mark.parametrize("compressed", [False, True])
def test_a_chunk_of_grid_forms_unpacks_to_the_same_batches_compressed_or_not(compressed: bool) -> None:
    import pickle

    from morvik.portfolio.workers import _Chunk, _Preparer, _stream_codec

    small = FlatMarket(n_x=60, timestep=1 / 100)
    contracts = [c for c in grid_book() if c.grid_exercise() is not None]
    assert len(contracts) == 5
    preparer = _Preparer("fd_bs", small.dataset("fd_bs"), None, None, False)
    chunk = _Chunk(None, 0, [preparer.item(i, c) for i, c in enumerate(contracts)])
    packed = chunk.packed(compressed=compressed)
    plain = chunk.packed()
    assert all(item.events is None for item in packed.items)
    if compressed and _stream_codec() is not None:
        assert packed.stream_size == len(plain.stream) > 4 * len(packed.stream)  # the exercise rows repeat
    else:
        assert packed.stream == plain.stream and packed.stream_size == 0
    back = pickle.loads(pickle.dumps(packed)).unpacked()
    assert back.stream is None and back.stream_size == 0
    assert [b.events.equals(a.events) for a, b in zip(chunk.items, back.items)] == [True] * len(contracts)
    # a chunk split again after a failure starts from its items, not the old stream
    again = packed.with_items(back.items[:1])
    assert again.stream is None and again.stream_size == 0 and again.unpacked() is again


def test_a_dataset_is_checked_once_per_portfolio_its_refusal_is_each_contracts_and_its_warning_given_once(
        monkeypatch: pytest.MonkeyPatch) -> None:
    import warnings

    import numpy as np

    from morvik.portfolio import workers as portfolio

    calls: list[int] = []
    real = portfolio.check_dataset_for
    monkeypatch.setattr(portfolio, "check_dataset_for", lambda data, method: (calls.append(id(data)), real(data, method)))
    contracts = book(9)
    no_vol = M.dataset("fd_bs")
    del no_vol["BS"]["VOL"]
    with pytest.raises(ValueError) as refused:
        price(contracts[0], no_vol, "fd_bs")
    outcomes = price_many(contracts, no_vol, "fd_bs", executor="processes", workers=2, chunksize=2)
    assert {o.error for o in outcomes if o.index != 4} == {f"{type(refused.value).__name__}: {refused.value}"}
    assert calls == [id(no_vol)]

    calls.clear()
    late, plain = M.dataset("fixed"), M.dataset("fixed")
    late["ASSETS"] = {**late["ASSETS"], "LATE": ("FORWARDS", np.array([[1.0, 100.0], [40.0, 100.0]]))}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        outcomes = price_many(contracts, [late, plain] * 4 + [late], "fixed", executor="processes", workers=2,
                              chunksize=2)
    # given here, in the caller (a worker process's warnings reach no one), once for its dataset
    assert [str(w.message) for w in caught if "'LATE'" in str(w.message)] == [
        str(w.message) for w in caught if "starts at t = 1" in str(w.message)]
    assert len([w for w in caught if "'LATE'" in str(w.message)]) == 1
    assert sorted(calls) == sorted([id(late), id(plain)])
    check(outcomes, contracts)


class Recording:
    """`M.seeded_simulator`, keeping every simulator it made."""

    releases_gil = True

    def __init__(self) -> None:
        self.made: list = []  # type: ignore[type-arg]

    def __call__(self, seed: object) -> object:
        sim = M.seeded_simulator(seed)  # type: ignore[arg-type]
        self.made.append(sim)
        return sim


def test_native_simulators_release_the_lock_and_price_side_by_side_as_alone() -> None:
    import os

    from morvik.portfolio import releases_gil
    from morvik.portfolio import workers as portfolio

    sim = M.seeded_simulator(1)
    assert sim.releases_gil and releases_gil("mc", M.seeded_simulator)
    sim.advance = sim.advance  # type: ignore[method-assign]  # called from Python now
    assert not sim.releases_gil
    assert releases_gil("fixed") and releases_gil("fd_hw") and not releases_gil("mc")
    # Europeans (no Python) and an Asian (Python snappers at each fixing)
    contracts = [P.european_option(M.asset, M.time(1.0), k, currency=M.base) for k in (90.0, 110.0)]
    contracts.append(P.asian_option(M.asset, [M.time((j + 1) / 4) for j in range(4)], 95.0))
    alone, side_by_side = Recording(), Recording()
    serial = price_many(contracts, M.dataset("mc"), "mc", simulator=alone, seed=3, executor="serial")
    threads = price_many(contracts, M.dataset("mc"), "mc", simulator=side_by_side, seed=3, executor="threads", workers=2)
    assert threads == serial and all(o.ok for o in serial)
    # alone each contract has every core; side by side, its worker's share (the numbers do not depend on it)
    cores = len(os.sched_getaffinity(0))
    assert {s.threads for s in alone.made} == {min(cores, 64)}
    assert {s.threads for s in side_by_side.made} == {min(cores, 64, max(1, cores // 2))}
    portfolio.shutdown_pool()
    assert price_many(contracts, M.dataset("mc"), "mc", simulator=M.seeded_simulator, seed=3, workers=2) == serial
    assert portfolio._pools  # Monte Carlo's own Python around each engine call goes faster on processes
