"""The package's calling conventions: keyword-only options, the old
spellings kept one release with a warning, typed datasets checked by mypy."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import morvik
from morvik import Curve, CurvePaths, FdBlock, FlatMarket, McBlock, price
from morvik import products as P
from morvik.models import CorrelatedGBM

ROOT = Path(__file__).resolve().parents[1]
M = FlatMarket()
T1 = M.time(1.0)


def rows(contract: morvik.Contract) -> list[tuple[int, str, str, float, str]]:
    return [(e.time_ms, e.track, e.op, e.quantity, e.unit) for e in contract.events]


# Old positional spelling -> the keyword spelling it means.
OLD_AND_NEW = [
    (lambda: P.zero_coupon_bond(T1, 100.0, "EUR"), lambda: P.zero_coupon_bond(T1, notional=100.0, currency="EUR")),
    (lambda: P.forward("SPX", T1, 95.0, "EUR", 2.0), lambda: P.forward("SPX", T1, 95.0, quantity=2.0, currency="EUR")),
    (lambda: P.european_option("SPX", T1, 95.0, "EUR", "put"), lambda: P.european_option("SPX", T1, 95.0, kind="put", currency="EUR")),
    (
        lambda: P.american_option("SPX", 0, T1, 95.0, "EUR", "call", 4),
        lambda: P.american_option("SPX", 0, T1, 95.0, kind="call", exercises=4, currency="EUR"),
    ),
    (lambda: P.digital_option("SPX", T1, 95.0, 3.0, "EUR"), lambda: P.digital_option("SPX", T1, 95.0, cash=3.0, currency="EUR")),
    (
        lambda: P.barrier_option("SPX", T1, 95.0, 120.0, [T1], "EUR", "put", "down", "in"),
        lambda: P.barrier_option("SPX", T1, 95.0, 120.0, [T1], kind="put", direction="down", knock="in", currency="EUR"),
    ),
]


@pytest.mark.parametrize(("old", "new"), OLD_AND_NEW)
def test_old_positional_product_options_still_work_with_a_warning(old, new) -> None:  # type: ignore[no-untyped-def]
    with pytest.warns(DeprecationWarning, match="by keyword"):
        before = old()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        after = new()
    assert rows(before) == rows(after)


@pytest.mark.parametrize(
    ("old", "new"),
    [
        (lambda: Curve.forwards([0.0, 1.0], [100.0, 101.0]), lambda: Curve.from_forwards([0.0, 1.0], [100.0, 101.0])),
        (lambda: Curve.zero_rates([0.0, 1.0], [0.01, 0.02]), lambda: Curve.from_zero_rates([0.0, 1.0], [0.01, 0.02])),
        (lambda: Curve.flat_rate(0.03, 10.0), lambda: Curve.from_flat_rate(0.03, horizon=10.0)),
        (lambda: Curve.flat_forward(100.0, 0.02), lambda: Curve.from_flat_forward(100.0, growth=0.02)),
        (lambda: McBlock(10, 3, 1), lambda: McBlock(10, seed=3, flags=1)),
        (lambda: FdBlock(10, 1.0, 0.1, 1), lambda: FdBlock(10, 1.0, 0.1, flags=1)),
        (lambda: FlatMarket("EUR", "DAX", 90.0), lambda: FlatMarket(base="EUR", asset="DAX", spot=90.0)),
        (lambda: M.dataset("fixed", 1), lambda: M.dataset("fixed", flags=1)),
    ],
)
def test_old_names_and_positions_of_market_objects(old, new) -> None:  # type: ignore[no-untyped-def]
    with pytest.warns(DeprecationWarning, match="removed in morvik"):
        before = old()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        after = new()
    assert repr(before) == repr(after)
    if isinstance(before, Curve):
        assert (before.points == after.points).all()


def test_the_warning_points_at_the_caller() -> None:
    with pytest.warns(DeprecationWarning) as record:
        P.zero_coupon_bond(T1, 1.0)
    assert record[0].filename == __file__


def test_old_positions_cannot_be_given_twice_or_in_excess() -> None:
    with pytest.raises(TypeError, match="multiple values for argument 'notional'"):
        P.zero_coupon_bond(T1, 1.0, notional=2.0)
    with pytest.raises(TypeError, match="positional arguments"):
        P.zero_coupon_bond(T1, 1.0, "USD", "extra")


def test_monte_carlo_without_a_simulator_is_refused() -> None:
    call = P.european_option(M.asset, T1, 100.0)
    with pytest.raises(ValueError, match="Monte Carlo needs a simulator"):
        price(call, M.dataset("mc"), "mc")
    # The curves on purpose: every path follows them, the intrinsic value on the forward.
    on_curves = price(call, M.dataset("mc"), "mc", py_state=CurvePaths())
    assert on_curves == pytest.approx(price(call, M.dataset("fixed"), "fixed"), rel=1e-12)
    sim = M.simulator()
    assert price(call, M.dataset("mc"), "mc", py_state=sim) == pytest.approx(M.black_scholes(1.0).price(100.0), rel=0.02)


def test_correlation_is_a_keyword() -> None:
    fwd = {"A": Curve.from_flat_forward(1.0), "B": Curve.from_flat_forward(1.0)}
    with pytest.warns(DeprecationWarning):
        old = CorrelatedGBM(fwd, [0.1, 0.2], Curve.from_flat_rate(0.0), [[1, 0.5], [0.5, 1]], paths=4)
    new = CorrelatedGBM(fwd, [0.1, 0.2], Curve.from_flat_rate(0.0), correlation=[[1, 0.5], [0.5, 1]], paths=4)
    assert (old._chol == new._chol).all()


def test_no_type_ignore_in_the_package() -> None:
    offenders = [
        f"{path.name}:{n}"
        for path in sorted((ROOT / "python" / "morvik").glob("*.py"))
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
        if re.search(r"#\s*type:\s*ignore", line)
    ]
    assert offenders == []


def test_mypy_strict_on_the_package_and_the_examples() -> None:
    pytest.importorskip("mypy")
    env = dict(os.environ, MYPYPATH=str(ROOT / "python"))
    examples = sorted(str(p) for p in (ROOT / "examples").glob("*.py"))
    for target in (["-p", "morvik"], examples) if examples else (["-p", "morvik"],):
        done = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-incremental", *target],
            cwd=ROOT, env=env, capture_output=True, text=True, timeout=600,
        )
        assert done.returncode == 0, done.stdout + done.stderr
