"""The products' payoff classes computed by the engine's own formulas: the
same numbers as their Python ``__call__`` (on awkward inputs too), no call
back into Python while a product is priced, and the callable kept where the
formula does not apply."""

from __future__ import annotations

from typing import Any
from unittest import mock

import numpy as np
import pyarrow as pa
import pytest

from backtest_util import backtest, failure, phrase, snapper
from morvik import Contract, FlatMarket, ObservedValues, backtest as run_backtest, monte_carlo, price
from morvik import products as P
from morvik.errors import ContractError, EngineError
from morvik.products._formulas import CompiledFormula
from morvik.times import to_ms

NAN, INF = float("nan"), float("inf")
RNG = np.random.default_rng(5)
# Asset-like values with the awkward ones: zero, negative (a log is NaN), NaN, inf, at the levels;
# 49 of them, so that the engine's loops over four paths at a time leave one over.
S = np.concatenate([RNG.uniform(50.0, 150.0, 40), [0.0, -0.0, -3.0, NAN, INF, 100.0, 90.0, 110.0, NAN]])
PREVIOUS_SUM = np.concatenate([RNG.uniform(-400.0, 400.0, 40), [0.0, 5.0, -7.0, 1.0, NAN, -INF, 3.0, 2.0, 1.0]])
ALIVE = np.concatenate([RNG.integers(0, 2, 40).astype(float), [1.0, 0.0, 1.0, 1.0, 1.0, 0.0, INF, NAN, 1.0]])
TOTALS = np.concatenate([RNG.uniform(-50.0, 900.0, 40), [0.0, -0.0, -1e3, NAN, INF, -INF, 400.0, 1e308, -5.0]])


def engine_result(fn: Any, inputs: list[np.ndarray], kind: str) -> np.ndarray:
    """What the engine computes for `fn` on `inputs` (handed to it by a
    Python snapper), read by a Python phrase."""
    seen: list[np.ndarray] = []

    def look(xs: list[np.ndarray]) -> list[float]:
        seen.append(xs[0].copy())
        return [0.0]

    names = [f"x{k}" for k in range(len(inputs))]
    expressions = {"source": snapper(lambda _: list(inputs), out=names)}
    if kind == "snapper":
        expressions["f"] = snapper(fn, names, out=["y"])
        expressions["look"] = phrase(look, ["y"])
        spec = [(1, "t", "+", 0, "source"), (1, "t", "+", 0, "f"), (1, "t", "+", 1, "look")]
    else:
        expressions["f"] = phrase(fn, names)
        expressions["look"] = phrase(look, ["f"])
        spec = [(1, "t", "+", 0, "source"), (1, "t", "+", 1, "look")]
    backtest(spec, expressions)
    return seen[0]


def no_python(monkeypatch: pytest.MonkeyPatch, *classes: type) -> None:
    """Makes the classes' ``__call__`` fail: a result proves the engine computed it."""
    def called(self: object, inputs: object) -> None:
        raise AssertionError(f"{type(self).__name__} was called from the engine")

    for cls in classes:
        monkeypatch.setattr(cls, "__call__", called)


def assert_same(native: np.ndarray, python: np.ndarray, ulps: int) -> None:
    """NaN where NumPy gives NaN, the rest within `ulps` (0: the same bits up to the sign of a zero)."""
    assert native.shape == python.shape
    nan = np.isnan(python)
    np.testing.assert_array_equal(np.isnan(native), nan)
    a, b = native[~nan], python[~nan]
    if ulps == 0:
        np.testing.assert_array_equal(a, b)
        np.testing.assert_array_equal(np.signbit(a), np.signbit(b))  # +0 where NumPy's maximum gives +0
    else:
        np.testing.assert_array_max_ulp(a, b, maxulp=ulps)


def average_payoffs() -> list[tuple[Any, list[np.ndarray], str, int]]:
    cases = []
    for geometric in (False, True):
        totals = TOTALS / 100.0 if geometric else TOTALS  # log sums: exp of some over, some under 1
        for floating in (False, True):
            for call in (True, False):
                fn = P.AveragePayoff(4, 0.0 if floating else 101.5, call, geometric, floating)
                cases.append((fn, [totals, S], "phrase", 2 if geometric else 0))
    return cases


CASES = [
    (P.RunningSum(), [S], "snapper", 0),
    (P.RunningSum(), [PREVIOUS_SUM, S], "snapper", 0),
    (P.RunningSum(log=True), [S], "snapper", 2),
    (P.RunningSum(log=True), [PREVIOUS_SUM, S], "snapper", 2),
    (P.RunningSum(log=True), [np.array([2.0]), S], "snapper", 2),  # one previous value for every path
    *average_payoffs(),
    (P.AveragePayoff(3, 100.0, True, False, True), [np.array([300.0]), S], "phrase", 0),
    (P.VanillaPayoff(100.0, True), [S], "phrase", 0),
    (P.VanillaPayoff(100.0, False), [S], "phrase", 0),
    (P.VanillaPayoff(0.0, True), [np.array([-0.0, 0.0])], "phrase", 0),
    (P.Above(100.0), [S], "phrase", 0),
    (P.Above(100.0, above=False), [S], "phrase", 0),
    (P.BarrierMonitor(110.0, True), [S], "snapper", 0),
    (P.BarrierMonitor(90.0, False), [S], "snapper", 0),
    (P.BarrierMonitor(110.0, True), [ALIVE, S], "snapper", 0),
    (P.BarrierMonitor(90.0, False), [ALIVE, S], "snapper", 0),
    (P.OneMinus(), [ALIVE], "phrase", 0),
    (P.Difference(), [ALIVE, ALIVE[::-1].copy()], "phrase", 0),
]


@pytest.mark.parametrize(("fn", "inputs", "kind", "ulps"), CASES, ids=[f"{c[0]!r}/{len(c[1])}" for c in CASES])
def test_the_engines_formula_computes_what_the_callable_computes(fn: Any, inputs: list[np.ndarray], kind: str,
                                                                 ulps: int, monkeypatch: pytest.MonkeyPatch) -> None:
    with np.errstate(all="ignore"):
        expected = np.asarray(fn([x.copy() for x in inputs])[0], dtype=np.float64)
    no_python(monkeypatch, type(fn))
    assert_same(engine_result(fn, inputs, kind), expected, ulps)


def product_contracts(m: FlatMarket) -> dict[str, Any]:
    months = [m.time(k / 12) for k in range(1, 13)]
    return {
        "arithmetic asian": P.asian_option(m.asset, months, 100.0),
        "geometric average-strike put": P.asian_option(m.asset, months, kind="put", average="geometric"),
        "knock-out with rebate": P.barrier_option(m.asset, m.time(1.0), 100.0, 120.0, months, rebate=2.0),
        "down-and-in put": P.barrier_option(m.asset, m.time(1.0), 100.0, 85.0, months, kind="put",
                                             direction="down", knock="in", rebate=1.0),
        "digital put": P.digital_option(m.asset, m.time(1.0), 95.0, kind="put", cash=10.0),
    }


FORMULA_CLASSES = (P.RunningSum, P.AveragePayoff, P.VanillaPayoff, P.Above, P.BarrierMonitor, P.OneMinus,
                   P.Difference)


def test_products_price_without_python_and_as_their_callables_did(monkeypatch: pytest.MonkeyPatch) -> None:
    m = FlatMarket(paths=5_000, vol=0.3)
    contracts = product_contracts(m)
    for contract in contracts.values():
        assert all(e["fn"].native_formula() is not None for e in contract.expressions.values())
    days = [m.time(k / 12) for k in range(13)]
    observed = ObservedValues(pa.table({
        "time": pa.array([to_ms(d) for d in days], pa.timestamp("ms")), "asset": [m.asset] * len(days),
        "value": [100.0 * (1.0 + 0.04 * np.sin(k)) for k in range(len(days))]}))

    def prices() -> dict[str, tuple[float, float, float, list[float]]]:
        out = {}
        for name, contract in contracts.items():
            sim = m.simulator()
            sim.threads = 4
            mc = monte_carlo(contract, m.dataset("mc"), sim)
            flows = run_backtest(contract, observed, m.base).column("value").to_pylist()
            out[name] = (price(contract, m.dataset("fixed")), mc.price, float(mc.pv.sum()), flows)
        return out

    with monkeypatch.context() as python:
        python.setattr(CompiledFormula, "native_formula", lambda self: None)
        with np.errstate(all="ignore"):
            before = prices()
    no_python(monkeypatch, *FORMULA_CLASSES)
    after = prices()
    for name in contracts:
        assert after[name][0] == pytest.approx(before[name][0], rel=1e-14, abs=1e-14), name
        assert after[name][1:3] == pytest.approx(before[name][1:3], rel=1e-14, abs=1e-14), name
        assert after[name][3] == pytest.approx(before[name][3], rel=1e-14, abs=1e-14), name


def test_a_subclass_with_its_own_call_is_called_and_one_without_is_the_formula() -> None:
    class Doubled(P.VanillaPayoff):
        def __call__(self, inputs: list[np.ndarray]) -> list[np.ndarray]:
            return [2.0 * super().__call__(inputs)[0]]

    class Named(P.VanillaPayoff):
        pass

    assert Doubled(100.0, True).native_formula() is None
    assert Named(100.0, True).native_formula() == ("vanilla_payoff", (100.0, True))
    s = np.array([90.0, 130.0])
    assert engine_result(Doubled(100.0, True), [s], "phrase").tolist() == [0.0, 60.0]
    assert engine_result(Named(100.0, True), [s], "phrase").tolist() == [0.0, 30.0]


def test_a_formula_on_other_inputs_than_its_own_stays_the_callable(monkeypatch: pytest.MonkeyPatch) -> None:
    # Three inputs are not the running sum's: the callable decides (its last input, as a sum of one).
    s = np.array([1.0, 2.0])
    assert engine_result(P.RunningSum(), [s, s, 3.0 * s], "snapper").tolist() == [3.0, 6.0]


class Claims:
    """A callable whose `native_formula` answers `described`."""

    def __init__(self, described: Any) -> None:
        self.described = described

    def native_formula(self) -> Any:
        if isinstance(self.described, Exception):
            raise self.described
        return self.described

    def __call__(self, inputs: list[np.ndarray]) -> list[np.ndarray]:
        return [inputs[0]]


@pytest.mark.parametrize(
    ("described", "text"),
    [
        (("running_product", (1.0,)), "unknown formula 'running_product'"),
        (("vanilla_payoff", (100.0,)), "formula 'vanilla_payoff': takes 2 parameters, not 1"),
        (("vanilla_payoff", (100.0, 2)), "parameter 1 is a flag (0 or 1), not 2"),
        (("average_payoff", (0, 1.0, True, False, False)), "whole number of at least 1, not 0"),
        (("vanilla_payoff", [100.0, True]), "native_formula() returns None or a (str, tuple of numbers) pair"),
        (("vanilla_payoff", (100.0, "call")), "native_formula() returns None or a (str, tuple of numbers) pair"),
        ("vanilla_payoff", "native_formula() returns None or a (str, tuple of numbers) pair"),
        (ValueError("no formula today"), "ValueError: no formula today"),
    ],
)
def test_a_wrong_formula_description_is_refused_by_the_expressions_name(described: Any, text: str) -> None:
    got = failure([(1, "t", "+", 1, "p")], {"p": phrase(Claims(described), ["USD"])})
    assert "p" in got and text in got


class AnswersEverything:
    """A proxy-like callable: every attribute it lacks is made up."""

    def __getattr__(self, name: str) -> Any:
        return lambda *args: ("vanilla_payoff", (1.0, True))

    def __call__(self, inputs: list[np.ndarray]) -> list[np.ndarray]:
        return [2.0 * inputs[0]]


@pytest.mark.parametrize("fn", [mock.Mock(side_effect=lambda xs: [2.0 * xs[0]]), AnswersEverything()],
                         ids=["mock", "__getattr__"])
def test_a_callable_whose_class_has_no_formula_is_called(fn: Any) -> None:
    # Only a method of the class says "I am this formula"; an attribute made
    # up on the instance says nothing, and the callable is called as before.
    assert engine_result(fn, [np.array([90.0, 130.0])], "phrase").tolist() == [180.0, 260.0]


def column(xs: list[np.ndarray]) -> list[np.ndarray]:
    return [np.asarray(xs[0]).reshape(-1, 1)]


class AnswersEverythingInAColumn(AnswersEverything):
    def __call__(self, inputs: list[np.ndarray]) -> list[np.ndarray]:
        return column(inputs)


@pytest.mark.parametrize(("fn", "text"), [
    (mock.Mock(side_effect=column), "1-D float64 numpy array"),
    (AnswersEverythingInAColumn(), "1-D float64 numpy array"),
    (Claims(ValueError("no formula today")), "expression 'p', caused by \nValueError: no formula today"),
], ids=["mock", "__getattr__", "raising native_formula"])
def test_the_package_reads_a_callables_formula_as_the_engine_does(fn: Any, text: str) -> None:
    # A callable the engine calls keeps the package's check of its outputs;
    # a failing native_formula() is the engine's to report by name.
    m = FlatMarket(paths=100)
    c = Contract()
    c.phrase("p", fn, [m.asset])
    c.pay(m.time(1.0), 1.0, "p")
    with pytest.raises(EngineError, match=text):
        monte_carlo(c, m.dataset("mc"), m.simulator())


def test_an_average_of_no_fixing_is_refused_when_the_payoff_is_made() -> None:
    for fixings in (0, -2, 2.5, True):
        with pytest.raises(ContractError, match="fixings"):
            P.AveragePayoff(fixings, 100.0, True, False, False)  # type: ignore[arg-type]
