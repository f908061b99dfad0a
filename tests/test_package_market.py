"""Market data helpers: curves evaluated by the engine's rule, checked blocks."""

from __future__ import annotations

import math

import numpy as np
import pytest

from morvik import BsBlock, Curve, FdBlock, HwBlock, MarketError, McBlock, dataset
from morvik.market import with_flags


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: Curve("forwards", np.ones((2, 2))), "kind"),
        (lambda: Curve.from_zero_rates([0.0, 0.0], [0.01, 0.01]), "strictly increasing"),
        (lambda: Curve.from_forwards([0.0, 1.0], [1.0, -1.0]), "positive"),
        (lambda: Curve.from_zero_rates([0.0, np.nan], [0.01, 0.01]), "finite"),
        (lambda: Curve("ZERO_RATES", np.ones(3)), "shape"),
    ],
)
def test_bad_curves_are_refused(make, message: str) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(MarketError, match=message):
        make()


def test_curve_evaluation_follows_the_engine_rule() -> None:
    # A first point at a positive time interpolates from the origin: L(0) = 0.
    single = Curve.from_forwards([2.0], [math.e])
    assert single.forward(0.0) == 1.0
    assert single.log_value(1.0) == pytest.approx(0.5)
    with pytest.raises(MarketError, match="outside"):
        single.forward(2.5)
    zr = Curve.from_zero_rates([0.0, 1.0, 2.0], [0.01, 0.02, 0.03])
    assert zr.discount(2.0) == pytest.approx(math.exp(-0.06))  # last knot is inside
    assert zr.log_value(1.5) == pytest.approx(0.5 * 0.02 + 0.5 * 0.06)
    with pytest.raises(MarketError):
        zr.discount(-0.1)  # a knot at 0 answers nothing before it


def test_flat_curves_are_exact_at_every_time() -> None:
    fwd = Curve.from_flat_forward(100.0, growth=0.03, horizon=10.0)
    disc = Curve.from_flat_rate(0.05, horizon=10.0)
    for t in (0.0, 0.37, 4.0, 10.0):
        assert fwd.forward(t) == pytest.approx(100.0 * math.exp(0.03 * t), rel=1e-13)
        assert disc.discount(t) == pytest.approx(math.exp(-0.05 * t), rel=1e-13)
    assert fwd.scaled(1.01).forward(1.0) == pytest.approx(1.01 * fwd.forward(1.0))
    assert disc.shifted(0.01).discount(2.0) == pytest.approx(math.exp(-0.12))


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: McBlock(0), "at least 1"),
        (lambda: McBlock(10, seed=-1), "seed"),
        (lambda: McBlock(10, flags=16), "flags"),
        (lambda: FdBlock(0, 1.0, 0.1), "n_x"),
        (lambda: FdBlock(10, 0.0, 0.1), "max_x"),
        (lambda: FdBlock(10, 1.0, 1e-12), "millisecond"),
        (lambda: FdBlock(10, 1.0, 0.1, exercise="american"), "'dates', 'continuous' or None"),  # type: ignore[arg-type]
        (lambda: HwBlock(float("nan"), 0.01), "finite"),
        (lambda: HwBlock(0.1, 0.01, shift="midpoint"), "'average' or 'start'"),  # type: ignore[arg-type]
        (lambda: BsBlock("SPX", -0.2), "negative"),
        (lambda: BsBlock("SPX", float("inf")), "finite"),
    ],
)
def test_bad_blocks_are_refused(make, message: str) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(MarketError, match=message):
        make()


def test_dataset_shape_and_consistency_checks() -> None:
    curves = {"USD": Curve.from_flat_rate(0.05), "SPX": Curve.from_flat_forward(100.0, growth=0.05)}
    data = dataset("USD", "2024-01-01", curves, mc=McBlock(100, seed=7, flags=1), fd=FdBlock(50, 1.0, 0.01), bs=BsBlock("SPX", 0.2))
    assert data["PRICING_TS"] == 1_704_067_200_000
    kind, points = data["ASSETS"]["SPX"]
    assert kind == "FORWARDS" and points.dtype == np.float64 and points.shape == (2, 2)
    assert data["MC"] == {"PATHS": 100, "SEED": 7, "FLAGS": 1}
    assert data["BS"] == {"VOL": 0.2, "ASSET": "SPX"}
    with pytest.raises(MarketError, match="base asset 'EUR'"):
        dataset("EUR", 0, curves)
    with pytest.raises(MarketError, match="'DAX'"):
        dataset("USD", 0, curves, fd=FdBlock(5, 1.0, 0.1), bs=BsBlock("DAX", 0.2))
    # without an FD block the grid is sized from each contract when priced
    assert dataset("USD", 0, curves, hw=HwBlock(0.1, 0.01))["FD"] == {"FLAGS": 0}


def test_with_flags_leaves_the_callers_dataset_alone() -> None:
    data = {"BASE": "USD", "MC": {"PATHS": 5, "SEED": 0, "FLAGS": 8}}
    out = with_flags(data, "MC", 1)
    assert out["MC"]["FLAGS"] == 9 and data["MC"]["FLAGS"] == 8
    assert with_flags({"BASE": "USD"}, "FIXED", 2)["FIXED"] == {"FLAGS": 2}


@pytest.mark.parametrize(("block", "shift"), [(HwBlock(0.03, 0.01), "AVERAGE"), (HwBlock(0.03, 0.01, shift="start"), "START")])
def test_hull_white_grid_defaults_to_the_second_order_step(block: HwBlock, shift: str) -> None:
    # The package asks for the step-averaged shift; the engine's own default
    # (no SHIFT key) stays the step-start one, off by 2.8e-4 on this bond.
    from morvik import Contract, price

    data = dataset("USD", 0, {"USD": Curve.from_flat_rate(0.05, horizon=30.0)}, fd=FdBlock(200, 0.22, 20 / 400), hw=block)
    assert data["HW"]["SHIFT"] == shift
    bond = Contract().pay(20 * 31_536_000_000, 1.0, "USD")
    error = price(bond, data, "fd_hw") / math.exp(-1.0) - 1.0
    assert abs(error) < 2e-6 if shift == "AVERAGE" else error == pytest.approx(2.8e-4, rel=0.01)
