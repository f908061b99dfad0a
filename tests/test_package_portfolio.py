"""price_many: the same prices as one by one, failures kept per contract."""

from __future__ import annotations

import pytest

from morvik import FlatMarket, price, price_many
from morvik import products as P

M = FlatMarket(paths=2_000)


def book(n: int) -> list[P.Contract]:
    out = [P.zero_coupon_bond(M.time(0.5 + 0.1 * i), notional=100.0 + i, currency=M.base) for i in range(n)]
    out[2] = P.forward("NOT_IN_DATASET", M.time(1.0), 1.0, currency=M.base)  # fails inside the engine
    out[4] = P.Contract().pay(M.time(1.0), 1.0, M.base, track="other")  # fails before it
    return out


def check(outcomes: list, contracts: list) -> None:  # type: ignore[type-arg]
    data = M.dataset("fixed")
    assert [o.index for o in outcomes] == list(range(len(contracts)))
    for o, c in zip(outcomes, contracts):
        if o.index == 2:
            assert not o.ok and "Asset 'NOT_IN_DATASET' not found" in o.error
        elif o.index == 4:
            assert not o.ok and "no event pays into the price track" in o.error
        else:
            assert o.ok and o.price == price(c, data)


@pytest.mark.parametrize("executor", ["serial", None])
def test_local_runs_match_sequential_prices(executor: object) -> None:
    contracts = book(9)
    check(price_many(contracts, "fixed", M.dataset("fixed"), executor=executor, workers=2, chunksize=2), contracts)


def test_one_dataset_per_contract_and_lambdas_travel() -> None:
    contracts = [P.Contract().pay(M.time(1.0), 1.0, M.base) for _ in range(3)]
    lam = P.Contract()
    lam.phrase("two", lambda x: [2.0], [])
    lam.pay(M.time(1.0), 1.0, "two")
    contracts.append(lam)
    datasets = [M.replace(rate=r).dataset("fixed") for r in (0.01, 0.02, 0.03, 0.04)]
    outcomes = price_many(contracts, "fixed", datasets, workers=2)
    assert [o.price for o in outcomes] == pytest.approx([M.replace(rate=r).discount(1.0) * (2 if r == 0.04 else 1) for r in (0.01, 0.02, 0.03, 0.04)])
    with pytest.raises(ValueError, match="3 datasets for 4 contracts"):
        price_many(contracts, "fixed", datasets[:3])


def test_monte_carlo_seeds_do_not_depend_on_chunking() -> None:
    contracts = [P.european_option(M.asset, M.time(1.0), k, currency=M.base) for k in (90.0, 100.0, 110.0)]
    a = price_many(contracts, "mc", M.dataset("mc"), executor="serial", simulator=M.seeded_simulator, seed=4, chunksize=1)
    b = price_many(contracts, "mc", M.dataset("mc"), workers=2, simulator=M.seeded_simulator, seed=4, chunksize=3)
    assert [o.price for o in a] == [o.price for o in b]
    assert all(o.std_error and o.std_error > 0 for o in a)
    assert a[0].price > a[1].price > a[2].price


def test_dask_local_cluster_matches_and_keeps_failures() -> None:
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
    ) as cluster, distributed.Client(cluster) as client:
        contracts = book(7)
        check(price_many(contracts, "fixed", M.dataset("fixed"), executor=client, chunksize=2), contracts)
