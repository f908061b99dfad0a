"""What each `simulator=` takes: a simulator for `monte_carlo`; a factory of
the dataset or a simulator for `risk`, `bump_greeks` on a dataset and
`price_book`; a factory of a SeedSequence for `price_many`. A wrong kind is
refused with what to pass instead."""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest

from morvik import FlatMarket, bump_greeks, monte_carlo, price_many
from morvik import products as P
from morvik.errors import ArgumentError, ArgumentTypeError, PricingError
from morvik.models import GBM, CorrelatedGBM, HullWhite, simulator_from_dataset
from morvik.portfolio import price_book
from morvik.risk import risk

M = FlatMarket(dividend=0.01, paths=2000)
CALL = P.european_option(M.asset, M.time(1.0), 95.0)
BOND = P.fixed_coupon_bond(0, [M.time(t) for t in range(1, 6)], 0.05, notional=100.0)
CURVES = M.curves()


def without_table() -> dict[str, Any]:
    return {k: v for k, v in M.dataset("mc").items() if k != "SIMULATOR"}


@pytest.mark.parametrize(
    ("contract", "make", "table"),
    [
        (CALL, M.simulator, {"MODEL": "GBM", "ASSET": "SPX", "VOL": M.vol, "ANTITHETIC": True}),
        (BOND, M.rate_simulator, {"MODEL": "HW", "MEANREV": M.mean_reversion, "VOL": M.rate_vol, "ANTITHETIC": True}),
    ],
)
def test_risk_takes_a_simulator_and_builds_it_again_for_each_bump(contract: Any, make: Any, table: dict) -> None:  # type: ignore[type-arg]
    data = without_table()
    given = risk(contract, data, "mc", simulator=make(), key_tenors=(1.0, 5.0))
    # the same report as the dataset's SIMULATOR table gives, vega included,
    # and the price monte_carlo gives with that simulator
    described = risk(contract, {**data, "SIMULATOR": table}, "mc", key_tenors=(1.0, 5.0))
    assert given.rows() == described.rows() and given.vega is not None and given.vega != 0.0
    assert given.price == monte_carlo(contract, data, make()).price
    assert "SIMULATOR" not in data


def test_bump_greeks_on_a_dataset_takes_a_simulator_and_refuses_one_on_a_flat_market() -> None:
    on_data = bump_greeks(CALL, without_table(), "mc", simulator=M.simulator())
    assert on_data == bump_greeks(CALL, M.dataset("mc"), "mc")
    with pytest.raises(ArgumentError, match="market's own GBM"):
        bump_greeks(CALL, M, "mc", simulator=M.simulator())


@pytest.mark.parametrize(
    ("simulator", "error", "message"),
    [
        (M.replace(spot=101.0).simulator(), PricingError, "forward curve of SPX is not the dataset's"),
        (GBM("SPX", CURVES["SPX"], 0.2, FlatMarket(rate=0.04).curves()["USD"], paths=100), PricingError,
         "discount curve is not the dataset's"),
        (M.seeded_simulator(np.random.SeedSequence(1).spawn(1)[0]), ArgumentTypeError, "cannot build again"),
        (CorrelatedGBM({"SPX": CURVES["SPX"]}, [0.2], CURVES["USD"], paths=100), ArgumentTypeError,
         "cannot build again"),
        (HullWhite(CURVES["USD"], 0.1, 0.01, paths=100, factor_name="x"), ArgumentTypeError, "cannot build again"),
        (GBM("SPX", CURVES["SPX"], 0.2, CURVES["USD"], paths=128, sampler="sobol"), ArgumentTypeError,
         "pseudo-random"),  # rebuilt from its table, the bumped runs would quietly leave Sobol
        (3, ArgumentTypeError, "takes a factory taking the dataset or a simulator, not int"),
        (lambda d: M.simulator(), PricingError, "must build the simulator from it"),
    ],
)
def test_risk_refuses_a_simulator_it_cannot_build_again(simulator: Any, error: type, message: str) -> None:
    with pytest.raises(error, match=message):
        risk(CALL, without_table(), "mc", simulator=simulator)


def test_price_book_takes_every_spelling_of_the_simulator() -> None:
    book = {"a": CALL, "b": CALL}
    expected = monte_carlo(CALL, M.dataset("mc"), M.simulator()).price
    for simulator in (None, M.simulator(), lambda data: M.simulator(), simulator_from_dataset, M.simulator):
        result = price_book(book, M.dataset("mc"), "mc", simulator=simulator)
        assert [r.price for r in result.rows] == [expected, expected], simulator
    with pytest.raises(ArgumentTypeError, match="not int"):
        price_book(book, M.dataset("mc"), "mc", simulator=3)  # type: ignore[arg-type]
    wrong = price_book(book, M.dataset("mc"), "mc", simulator=lambda data: None)
    assert wrong.rows[0].error is not None and "not a simulator" in wrong.rows[0].error


@pytest.mark.parametrize(
    ("simulator", "message"),
    [
        (M.simulator(), "not a GBM simulator"),
        (3, "not int"),
        (simulator_from_dataset, "called with a numpy SeedSequence, not a dataset"),
    ],
)
def test_price_many_refuses_anything_but_a_factory_of_a_seed(simulator: Any, message: str) -> None:
    with pytest.raises(ArgumentTypeError, match=message):
        price_many([CALL], M.dataset("mc"), "mc", simulator=simulator, executor="serial")


def test_price_many_names_a_factory_that_returns_no_simulator() -> None:
    (outcome,) = price_many([CALL], M.dataset("mc"), "mc", simulator=lambda seed: None, executor="serial")
    assert outcome.error is not None and "returned NoneType for a SeedSequence, not a simulator" in outcome.error
    (ok,) = price_many([CALL], M.dataset("mc"), "mc", simulator=M.seeded_simulator, executor="serial")
    assert ok.ok


@pytest.mark.parametrize(("simulator", "message"), [(M.simulator, "call it"), (None, "not NoneType")])
def test_monte_carlo_takes_a_simulator_itself(simulator: Any, message: str) -> None:
    with pytest.raises(ArgumentTypeError, match=message):
        monte_carlo(CALL, M.dataset("mc"), simulator)
