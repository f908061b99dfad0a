"""The table of risk measures: every measure keeps its figure to the last bit
on one contract per engine, a measure registered in the table shows in the
report, and `bump_greeks` on a `FlatMarket` keeps its figures too."""

from __future__ import annotations

import math
from collections.abc import Iterator
from typing import Any

import numpy as np
import pytest

from morvik import FlatMarket, bump_greeks, price
from morvik import products as P
from morvik.errors import PricingError
from morvik.market.blocks import curve_from_dataset
from morvik.risk import MEASURES, RiskOptions, register_measure, risk

M = FlatMarket(dividend=0.02, n_x=120, timestep=1 / 120, paths=2000, seed=3)
CASES = {
    "fixed": P.forward(M.asset, M.time(1.0), 100.0),
    "fd_bs": P.european_option(M.asset, M.time(1.0), 95.0),
    "fd_hw": P.fixed_coupon_bond(0, [M.time(t) for t in range(1, 6)], 0.05, notional=100.0),
    "mc": P.european_option(M.asset, M.time(1.0), 95.0),
}

# Recorded with risk() and bump_greeks() as they were before the measures
# became a table (each figure and its standard error as the hex of its
# double): the table must reproduce them bit for bit. The Monte Carlo
# figures were taken again when the paths moved into the core (new random
# streams), and when the normals became the ziggurat's (the same streams,
# other normals): each within 2.3 standard errors of their difference from
# the one before, and the same seed on 400,000 paths prices within its
# standard error of the fd_bs figure.
RISK_ROWS = {
    "fixed": {
        "price": ("0x1.72ce6f3a94f40p+1", None),
        "dv01:USD": ("0x1.2fc3bc3a20000p-12", None),
        "key_rate:USD:1y": ("0x1.2fc3bc3a20000p-12", None),
        "key_rate:USD:5y": ("0x0.0p+0", None),
        "rho": ("0x1.7c7de4aacf0a0p+6", None),
        "theta": ("-0x1.65db210d74110p+1", None),
        "delta": ("0x1.f5dc99badecbcp-1", None),
        "gamma": ("-0x1.3fffffffffffbp-44", None),
    },
    "fd_bs": {
        "price": ("0x1.7df68422806e3p+3", None),
        "dv01:USD": ("0x1.38e73224d1000p-10", None),
        "key_rate:USD:1y": ("0x1.38e73224d1000p-10", None),
        "key_rate:USD:5y": ("0x0.0p+0", None),
        "rho": ("0x1.c08a166813900p+5", None),
        "vega": ("0x1.13411cbe1a1afp+5", None),
        "theta": ("-0x1.3892c18c8e417p+2", None),
        "delta": ("0x1.5c205259630f0p-1", None),
        "gamma": ("0x1.19db27c8d8600p-6", None),
    },
    "fd_hw": {
        "price": ("0x1.8dce72c9f9755p+6", None),
        "dv01:USD": ("0x1.723eecb62b400p-5", None),
        "key_rate:USD:1y": ("0x1.28dd3d8738000p-10", None),
        "key_rate:USD:5y": ("0x1.68f802c731000p-5", None),
        "rho": ("-0x1.c3f5cff45fcbap+8", None),
        "vega": ("0x1.0efe060000000p-20", None),
        "theta": ("0x1.3e3ec2a3853c0p+2", None),
        "delta": ("-0x1.6722328049500p+8", None),
        "gamma": ("0x1.53a58ba830000p+10", None),
    },
    "mc": {
        "price": ("0x1.6bfeb0bda690ap+3", "0x1.b773fba39d18cp-3"),
        "dv01:USD": ("0x1.2a2f4295c6000p-10", "0x1.67fffc7786056p-16"),
        "key_rate:USD:1y": ("0x1.2a2f4295c6000p-10", "0x1.67fffc7786056p-16"),
        "key_rate:USD:5y": ("0x0.0p+0", "0x0.0p+0"),
        "rho": ("0x1.ca7a910f47068p+5", "0x1.44222f7b56d9cp-1"),
        "vega": ("0x1.e770c108839e6p+4", "0x1.7ea058ad0b610p+0"),
        "theta": ("-0x1.227c88ed96ee0p+2", "0x1.12779a8e58b74p-3"),
        "delta": ("0x1.5fc1d01f899b5p-1", "0x1.5c08b7db770e3p-8"),
        "gamma": ("0x1.4261f13e9a9fbp-6", "0x1.354297e1f64ebp-9"),
    },
}
BUMP_GREEKS = {
    "fixed": ('0x1.72ce6f3a94f40p+1', '0x1.f5dc99badebedp-1', '-0x1.caceb60218fb3p-45', '0x0.0p+0', '0x1.7c7de4ffeb5e9p+6'),
    "fd_bs": ('0x1.7df68422806e3p+3', '0x1.5c20525a734e8p-1', '0x1.19db27d36c6b2p-6', '0x1.133db99f6f8e7p+5', '0x1.c08a128e0b732p+5'),
    "fd_hw": ('0x1.8dce72c9f9755p+6', '0x1.61631e2f5d69cp-53', '0x0.0p+0', '0x0.0p+0', '-0x1.c3f5d940b318ep+8'),
    "mc": ('0x1.6bfeb0bda690ap+3', '0x1.5fd79b914f987p-1', '0x1.446526cd6832ep-6', '0x1.e751a74858c94p+4', '0x1.ca7cb3286e7c1p+5'),
}


def _hex_figures(figures: Any) -> list[str | None]:
    rows = figures.values() if isinstance(figures, dict) else figures
    return [v for row in rows for v in (row if isinstance(row, tuple) else (row,))]


def close_figures(got: Any, want: Any, method: str) -> bool:
    """The figures to the bit, but Monte Carlo's to 1e-9: its paths go through
    the core's own exp and log, whose last bits may change with a faster
    polynomial, while a change in what a measure means moves a figure by far
    more."""
    if method != "mc":
        return bool(got == want)
    if isinstance(got, dict) and list(got) != list(want):
        return False
    pairs = list(zip(_hex_figures(got), _hex_figures(want), strict=True))
    return all((a is None) == (b is None) and (a is None or b is None
               or float.fromhex(a) == pytest.approx(float.fromhex(b), rel=1e-9)) for a, b in pairs)


@pytest.mark.parametrize("method", list(CASES))
def test_every_measure_of_the_table_keeps_its_figure(method: str) -> None:
    report = risk(CASES[method], M.dataset(method), method, curves=["USD"], key_tenors=(1.0, 5.0))
    got = {row["measure"]: (row["value"].hex(), None if row["std_error"] is None else row["std_error"].hex())
           for row in report.rows()}
    assert close_figures(got, RISK_ROWS[method], method), (got, RISK_ROWS[method])


@pytest.mark.parametrize("method", list(CASES))
def test_bump_greeks_on_a_flat_market_keeps_its_figures(method: str) -> None:
    # bumps other than the defaults, so that a rounding of its own (1/2h × Δ
    # for Δ / 2h) would show; on the Black-Scholes grid the spot moves by
    # whole node spacings
    g = bump_greeks(CASES[method], M, method, spot_bump=0.013, vol_bump=0.005, rate_bump=3e-4)
    got = tuple(getattr(g, k).hex() for k in ("price", "delta", "gamma", "vega", "rho"))
    assert close_figures(got, BUMP_GREEKS[method], method), (got, BUMP_GREEKS[method])


def one_sided_dv01(base: Any, run: Any, data: Any, options: RiskOptions) -> dict[str, tuple[float, float | None]]:
    """A measure of the test's own: the gain when a curve's rates rise 1 bp, per curve."""
    out = {}
    for name in options.curves:
        up = run(options.bumps.curves(data, {name: curve_from_dataset(data, name).shifted(1e-4)}))
        error = None
        if up[1] is not None:
            diff = up[1] - base[1]
            error = float(diff.std(ddof=1) / math.sqrt(diff.size))
        out[name] = (up[0] - base[0], error)
    return out


@pytest.fixture
def registered() -> Iterator[None]:
    measure = register_measure("up1bp", one_sided_dv01)
    try:
        yield
    finally:
        MEASURES.remove(measure)


@pytest.mark.parametrize("method", ["fixed", "mc"])
def test_a_registered_measure_appears_in_the_report(registered: None, method: str) -> None:
    contract, data = CASES[method], M.dataset(method)
    report = risk(contract, data, method, key_tenors=None)
    assert list(report.measures) == ["up1bp:USD", "up1bp:SPX"]
    kind, points = data["ASSETS"]["USD"]
    moved = np.array(points, dtype=float)
    moved[:, 1] += 1e-4  # zero rates
    bumped = {**data, "ASSETS": {**data["ASSETS"], "USD": (kind, moved)}}
    if method == "fixed":
        assert report.measures["up1bp:USD"] == price(contract, bumped, "fixed") - report.price
    rows = report.rows()
    # after the table's own measures, in the report's rows, its frame and its repr
    assert [r["measure"] for r in rows][-2:] == ["up1bp:USD", "up1bp:SPX"]
    assert rows[-2]["value"] == report.measures["up1bp:USD"] < 0.0  # a long call loses when rates of its discounting rise
    assert ("up1bp:USD" in report.errors) == (method == "mc")
    assert "up1bp:USD=" in repr(report)
    assert report.dv01["USD"] == risk(contract, data, method, key_tenors=None).dv01["USD"]


def test_a_measure_leaves_the_table_and_the_report() -> None:
    measure = register_measure("up1bp", one_sided_dv01)
    MEASURES.remove(measure)
    assert risk(CASES["fixed"], M.dataset("fixed"), "fixed").measures == {}


@pytest.mark.parametrize(
    ("name", "compute", "message"),
    [
        ("rho", one_sided_dv01, "already in the table"),
        ("", one_sided_dv01, "needs a name"),
        ("x", 3.0, "needs a function"),
    ],
)
def test_register_measure_refusals(name: str, compute: Any, message: str) -> None:
    with pytest.raises(PricingError, match=message):
        register_measure(name, compute)
    assert [m.name for m in MEASURES] == ["dv01", "key_rates", "rho", "vega", "theta", "delta", "gamma"]
