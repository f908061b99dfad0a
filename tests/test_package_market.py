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
        (lambda: FdBlock(10, 1.0, 0.1, max_node_steps=0), "max_node_steps must be an integer from 1"),
        (lambda: FdBlock(10, 1.0, 0.1, max_node_steps=1e10), "max_node_steps must be an integer from 1"),  # type: ignore[arg-type]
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


def _callers_arrays_cases():  # type: ignore[no-untyped-def]
    """(what, the caller's arrays, a use of them that ends in a price)."""
    from morvik import monte_carlo, price
    from morvik import products as P
    from morvik.models.black_scholes import CorrelatedGBM
    from morvik.models.flat_market import FlatMarket

    m = FlatMarket(paths=512)
    bond = P.zero_coupon_bond(m.time(2.0), currency=m.base)
    call = P.european_option(m.asset, m.time(1.0), 100.0, currency=m.base)
    put = P.american_option(m.asset, m.time(0.0), m.time(1.0), 100.0, exercises=4, currency=m.base)
    curves = m.curves()

    knots = np.array([[0.0, 0.03], [40.0, 0.03]])
    raw_knots = knots.copy()
    times, forwards = np.array([0.0, 40.0]), 100.0 * np.exp(0.03 * np.array([0.0, 40.0]))
    corr, vols = np.array([[1.0, 0.4], [0.4, 1.0]]), np.array([0.2, 0.3])
    coefficients = np.array(monte_carlo(put, m.dataset("mc"), m.simulator()).coefficients)

    def on(**blocks):  # type: ignore[no-untyped-def]
        # the grids read (and size themselves from) curves made of the caller's arrays
        mine = {m.base: Curve("ZERO_RATES", knots), m.asset: Curve.from_forwards(times, forwards)}
        return dataset(m.base, m.pricing_ms, mine, **blocks)

    def correlated() -> float:
        sim = CorrelatedGBM({m.asset: curves[m.asset], "B": curves[m.asset]}, vols, curves[m.base],
                            correlation=corr, paths=512)
        return monte_carlo(call, m.dataset("mc"), sim).price

    raw = {"BASE": m.base, "PRICING_TS": m.pricing_ms, "ASSETS": {m.base: ("ZERO_RATES", raw_knots)}, "FIXED": {}}
    return [
        ("Curve, fixed", [knots], lambda: price(bond, on())),
        ("a raw dataset's curve", [raw_knots], lambda: price(bond, raw, "fixed")),
        ("correlation and vols", [corr, vols], correlated),
        ("HwBlock", [knots], lambda: price(bond, on(hw=HwBlock(0.03, 0.01)), "fd_hw")),
        ("BsBlock, FdBlock", [knots, times, forwards],
         lambda: price(call, on(fd=FdBlock(200, 5.0, 0.01), bs=BsBlock(m.asset, 0.2)), "fd_bs")),
        ("BsBlock, sized grid", [knots, times, forwards], lambda: price(put, on(bs=BsBlock(m.asset, 0.2)), "fd_bs")),
        ("regression coefficients", [coefficients],
         lambda: monte_carlo(put, m.dataset("mc"), m.simulator(), coefficients=coefficients).price),
    ]


def test_pricing_leaves_the_callers_arrays_writeable_and_unchanged() -> None:
    for what, arrays, use in _callers_arrays_cases():
        before = [a.copy() for a in arrays]
        assert math.isfinite(use()), what
        for a, b in zip(arrays, before):
            assert a.flags.writeable and np.array_equal(a, b), what


def test_a_curve_keeps_its_own_copy_of_the_knots() -> None:
    knots = np.array([[0.0, 0.03], [10.0, 0.03]])
    curve = Curve("ZERO_RATES", knots)
    knots[1, 1] = 0.5  # the caller reuses its array
    assert curve.discount(10.0) == pytest.approx(math.exp(-0.3))
    with pytest.raises(ValueError):
        curve.points[0, 1] = 1.0  # and the curve's own stays read-only
