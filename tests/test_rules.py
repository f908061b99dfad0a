"""The package's rules are the engine's: the curve rule, the grid nodes and
the shared constants come from morvik._rules, and each is tied here to what
the engine itself computes through _morvik."""

from __future__ import annotations

import numpy as np
import pytest

import _morvik
from market_contracts import Recorder, events, forward_curve, zero_curve
from morvik import _rules
from morvik.risk.greeks import grid_coordinates
from morvik.market import Curve, MarketError
from morvik.times import MS_PER_YEAR

KNOTS = [0.25, 1.0, 2.0, 4.0]
BASE = zero_curve(KNOTS, [0.02, 0.025, 0.03, 0.028])
EUR = forward_curve(KNOTS, [1.10, 1.12, 1.09, 1.15])
# Inside the origin segment, on a knot, between knots, on the last knot.
TIMES_MS = [MS_PER_YEAR // 10, MS_PER_YEAR, 3 * MS_PER_YEAR + 12_345, 4 * MS_PER_YEAR]


def engine_value(unit: str, t_ms: int) -> float:
    dataset = {"BASE": "USD", "PRICING_TS": 0, "ASSETS": {"USD": BASE, "EUR": EUR}}
    return _morvik.fixed_price(events([(t_ms, "p", "+", 1.0, unit)]), None, dataset, {})


@pytest.mark.parametrize("t_ms", TIMES_MS)
def test_curve_rule_equals_the_engine(t_ms):
    t = t_ms / _rules.MS_PER_YEAR  # the engine's year fraction
    discount = Curve(*BASE).discount(t)
    assert engine_value("USD", t_ms) == discount
    assert engine_value("EUR", t_ms) == discount * Curve(*EUR).forward(t)


def test_curve_refuses_times_beyond_its_last_knot():
    with pytest.raises(MarketError, match="outside the curve"):
        Curve(*EUR).log_value(4.5)
    with pytest.raises(MarketError, match="time 4.5 is outside the curve"):
        Curve(*EUR).log_values([1.0, 4.5, 5.0])


def test_curve_values_at_many_times_are_the_single_values():
    ts = [t / _rules.MS_PER_YEAR for t in TIMES_MS] + [0.0]
    for points in (BASE, EUR):
        curve = Curve(*points)
        assert curve.log_values(ts) == [curve.log_value(t) for t in ts]


@pytest.mark.parametrize("asset, base", [("STK", "USD"), ("USD", "USD")])
def test_black_scholes_grid_nodes_equal_the_engine(asset, base):
    # At the pricing time one unit of the modelled asset is e^y at each node:
    # the engine's PV_VEC of "+1 asset" is the grid itself.
    dataset = {
        "BASE": base,
        "PRICING_TS": 0,
        "ASSETS": {"USD": BASE, "STK": forward_curve([0.0, 2.0], [97.0, 99.5])},
        "FD": {"N_X": 30, "MAX_X": 0.9, "TIMESTEP": 0.01, "FLAGS": 1},
        "BS": {"VOL": 0.2, "ASSET": asset},
    }
    state = Recorder()
    _morvik.fd_blackscholes_price(events([(0, "p", "+", 1.0, asset)]), state, dataset, {})
    nodes = grid_coordinates(dataset, "fd_bs")
    assert nodes.shape == (61,)
    assert np.array_equal(nodes, state.stats["PV_VEC"])


def test_hull_white_nodes_are_the_meshers():
    nodes = grid_coordinates({"BASE": "USD", "ASSETS": {}, "FD": {"N_X": 4, "MAX_X": 0.08}}, "fd_hw")
    assert (nodes[0], nodes[4], nodes[8]) == (0.08, 0.0, -0.08)
    np.testing.assert_allclose(nodes, np.linspace(0.08, -0.08, 9), rtol=0, atol=1e-16)
    with pytest.raises(ValueError, match="Invalid value '0' for key 'N_X'"):
        _rules.grid_nodes(0, 1.0)


def test_constants_are_the_engines():
    # A year of milliseconds is one year fraction: a flat 3% zero rate pays exp(-0.03).
    flat = {"BASE": "USD", "PRICING_TS": 0, "ASSETS": {"USD": zero_curve([0.5, 2.0], [0.03, 0.03])}}
    price = _morvik.fixed_price(events([(MS_PER_YEAR, "p", "+", 1.0, "USD")]), None, flat, {})
    assert price == pytest.approx(np.exp(-0.03), rel=1e-15, abs=0)
    assert MS_PER_YEAR == _rules.MS_PER_YEAR == 31_536_000_000
    # The flag limit: the engine takes every bit below it and refuses the limit itself.
    one = events([(MS_PER_YEAR, "p", "+", 1.0, "USD")])
    _morvik.fixed_price(one, Recorder(), dict(flat, FIXED={"FLAGS": _rules.FLAG_LIMIT - 1}), {})
    with pytest.raises(RuntimeError, match="Invalid bits set in FLAG"):
        _morvik.fixed_price(one, None, dict(flat, FIXED={"FLAGS": _rules.FLAG_LIMIT}), {})
