"""Risk on any dataset: DV01 and key rates against the closed form, vega,
rho and theta against Black-Scholes on the grid and by Monte Carlo, the
implied volatility solver."""

from __future__ import annotations

import itertools
import math
from statistics import NormalDist

import numpy as np
import pytest

from morvik import Curve, FdBlock, FixedBlock, FlatMarket, HwBlock, McBlock, bump_greeks, dataset, price
from morvik import products as P
from morvik.risk import grid_greeks
from morvik.models import BlackScholes, ImpliedVolError, implied_vol
from morvik.risk import key_rate_curve, risk

M = FlatMarket(dividend=0.02, n_x=200, timestep=1 / 365, paths=20_000)
KNOTS = np.arange(0.0, 11.0)
RATES = 0.02 + 0.003 * np.sqrt(KNOTS)  # an upward-sloping zero curve
TENORS = [1.0, 2.0, 3.0, 5.0, 7.0, 10.0]


def ten_year_bond() -> object:
    return P.fixed_coupon_bond(0, [M.time(t) for t in range(1, 11)], 0.05, notional=100.0)


def bond_closed_form(shift: np.ndarray) -> float:
    """Σ cᵢ exp(−tᵢ (rᵢ + shiftᵢ)) over the annual payment times 1..10."""
    cash = np.full(10, 5.0)
    cash[-1] += 100.0
    t = KNOTS[1:]
    return float(np.sum(cash * np.exp(-t * (RATES[1:] + shift[1:]))))


def hat(k: int) -> np.ndarray:
    return np.interp(KNOTS, TENORS, np.eye(len(TENORS))[k])


def curve_dataset(**blocks: object) -> dict:  # type: ignore[type-arg]
    usd = Curve.from_zero_rates(KNOTS, RATES)
    return dataset("USD", 0, {"USD": usd, "SPX": Curve.from_flat_forward(100.0, growth=0.03, horizon=50.0)}, **blocks)  # type: ignore[arg-type]


def test_bond_dv01_and_key_rates_match_the_closed_form() -> None:
    h = 1e-4
    report = risk(ten_year_bond(), curve_dataset(fixed=FixedBlock()), "fixed", curves=["USD"], key_tenors=TENORS)
    ones = np.ones_like(KNOTS)
    parallel = (bond_closed_form(-h * ones) - bond_closed_form(h * ones)) / (2 * h) * 1e-4
    assert report.dv01["USD"] == pytest.approx(parallel, rel=1e-6)
    for k, tenor in enumerate(TENORS):
        expected = (bond_closed_form(-h * hat(k)) - bond_closed_form(h * hat(k))) / (2 * h) * 1e-4
        assert report.key_rates["USD"][tenor] == pytest.approx(expected, rel=1e-6), tenor
    # the triangles add up to the parallel bump, and the analytic derivative agrees
    assert sum(report.key_rates["USD"].values()) == pytest.approx(report.dv01["USD"], rel=1e-7)
    cash = np.r_[np.full(9, 5.0), 105.0]
    analytic = float(np.sum(KNOTS[1:] * cash * np.exp(-KNOTS[1:] * RATES[1:]))) * 1e-4
    assert report.dv01["USD"] == pytest.approx(analytic, rel=1e-6)
    assert report.price == pytest.approx(bond_closed_form(0 * ones), rel=1e-13)


def test_key_rate_knots_leave_the_curve_unchanged() -> None:
    curve = Curve.from_zero_rates([0.0, 0.7, 4.0, 12.0], [0.01, 0.015, 0.03, 0.025])
    tenors = [0.5, 1.0, 2.0, 5.0, 10.0, 30.0]
    same = key_rate_curve(curve, tenors, 0, 0.0)
    assert len(same.points) == 4 + 5  # knots at the tenors inside the span (not 30)
    for t in np.linspace(0.0, 12.0, 97):
        assert same.discount(t) == pytest.approx(curve.discount(t), rel=1e-15, abs=0)


@pytest.mark.parametrize(
    ("method", "blocks", "rel"),
    [
        ("fd_bs", {"fd": FdBlock(200, 4.0, 1 / 365), "bs": None}, 1e-7),
        ("fd_hw", {"fd": FdBlock(200, 0.15, 1 / 365), "hw": HwBlock(0.1, 0.01)}, 2e-3),
    ],
)
def test_bond_dv01_on_the_grids(method: str, blocks: dict, rel: float) -> None:  # type: ignore[type-arg]
    from morvik import BsBlock

    if "bs" in blocks:
        blocks["bs"] = BsBlock("SPX", 0.2)
    exact = risk(ten_year_bond(), curve_dataset(fixed=FixedBlock()), "fixed", curves=["USD"], key_tenors=[2.0, 5.0])
    got = risk(ten_year_bond(), curve_dataset(**blocks), method, curves=["USD"], key_tenors=[2.0, 5.0])
    assert got.dv01["USD"] == pytest.approx(exact.dv01["USD"], rel=rel)
    assert got.key_rates["USD"][5.0] == pytest.approx(exact.key_rates["USD"][5.0], rel=rel)


def bs_theta(bs: BlackScholes, strike: float) -> float:
    """∂V/∂t of a call (calendar time passing), spot, rate and yield fixed."""
    n = NormalDist()
    d1, d2 = bs._d(strike)
    s, q, r, t = bs.spot, bs.dividend, bs.rate, bs.expiry
    return (-s * math.exp(-q * t) * n.pdf(d1) * bs.vol / (2 * math.sqrt(t))
            - r * strike * math.exp(-r * t) * n.cdf(d2) + q * s * math.exp(-q * t) * n.cdf(d1))


@pytest.mark.parametrize("strike", [80.0, 95.0, 130.0])
def test_grid_vega_rho_theta_match_black_scholes(strike: float) -> None:
    bs = M.black_scholes(1.0)
    reference = bs.greeks(strike, "call")
    grid = M.replace(n_x=400).dataset("fd_bs")  # 801 nodes over ±1.5 in log space, daily steps
    report = risk(P.european_option(M.asset, M.time(1.0), strike), grid, "fd_bs", key_tenors=None)
    assert report.vega == pytest.approx(reference.vega, rel=1e-4)
    assert report.rho == pytest.approx(reference.rho, rel=1e-4)
    assert report.theta == pytest.approx(bs_theta(bs, strike), rel=1e-4)
    assert report.delta == pytest.approx(reference.delta, rel=1e-3)  # read off the grid
    assert report.errors == {}


def test_monte_carlo_risk_is_within_three_standard_errors() -> None:
    data = {**M.dataset("mc"), "SIMULATOR": {"MODEL": "GBM", "ASSET": "SPX", "VOL": M.vol, "ANTITHETIC": True}}
    strike = 100.0
    bs = M.black_scholes(1.0)
    reference = bs.greeks(strike, "call")
    report = risk(P.european_option(M.asset, M.time(1.0), strike), data, "mc", key_tenors=None, curves=[])
    expected = {"price": reference.price, "vega": reference.vega, "rho": reference.rho,
                "theta": bs_theta(bs, strike), "delta": reference.delta, "gamma": reference.gamma}
    rows = {r["measure"]: r for r in report.rows()}
    for name, value in expected.items():
        se = rows[name]["std_error"]
        assert se is not None and 0 < se < 0.05 * abs(value), name  # common random numbers keep the errors small
        assert abs(rows[name]["value"] - value) < 3 * se, (name, rows[name]["value"], value, se)


def test_monte_carlo_risk_needs_a_simulator() -> None:
    with pytest.raises(ValueError, match="needs simulator="):
        bare = {k: v for k, v in M.dataset("mc").items() if k != "SIMULATOR"}
        risk(P.european_option(M.asset, M.time(1.0), 100.0), bare, "mc")


def test_risk_never_changes_the_callers_dataset() -> None:
    data = M.dataset("fd_bs")
    before = repr(data)
    risk(P.european_option(M.asset, M.time(1.0), 100.0), data, "fd_bs", key_tenors=[1.0])
    assert repr(data) == before


def test_report_rows_and_frames() -> None:
    pd = pytest.importorskip("pandas")
    report = risk(ten_year_bond(), curve_dataset(fixed=FixedBlock()), "fixed", curves=["USD"], key_tenors=[2.0, 5.0])
    frame = report.to_frame()
    assert isinstance(frame, pd.DataFrame)
    assert list(frame["measure"]) == ["price", "dv01:USD", "key_rate:USD:2y", "key_rate:USD:5y", "rho", "theta",
                                      "delta", "gamma"]
    assert frame["value"].iloc[-1] == 0.0  # the bond does not move with the one asset, SPX
    assert "dv01[USD]=" in repr(report) and "<table>" in report._repr_html_()


def test_bump_greeks_takes_a_dataset_or_a_flat_market() -> None:
    call = P.european_option(M.asset, M.time(1.0), 100.0)
    on_market = bump_greeks(call, M, "fd_bs")
    on_dataset = bump_greeks(call, M.dataset("fd_bs"), "fd_bs")
    assert on_dataset.price == on_market.price
    for name in ("delta", "gamma", "vega", "rho"):
        assert getattr(on_dataset, name) == pytest.approx(getattr(on_market, name), rel=2e-3), name


def test_risk_on_the_grid_prices_an_american_as_price_does() -> None:
    # The American's exercise dates follow the grid (with the grid's exercise
    # rule); risk must reprice that contract, not the batch of its
    # off-grid dates.
    put = P.american_option(M.asset, M.time(0.0), M.time(1.0), 100.0, kind="put")
    grid = M.dataset("fd_bs")
    report = risk(put, grid, "fd_bs", key_tenors=None)
    assert report.price == price(put, grid, "fd_bs")
    assert report.delta == grid_greeks(put, grid, "fd_bs").delta


# -- implied volatility ----------------------------------------------------

S, R, Q = 100.0, 0.03, 0.01


def test_implied_vol_round_trips_over_strikes_and_maturities() -> None:
    # out-of-the-money quotes (calls above the forward, puts below) carry all
    # their value as time value: price and volatility both come back
    worst_price = worst_vol = 0.0
    for strike_pct, expiry, vol in itertools.product(
        [50, 60, 75, 90, 100, 110, 125, 150, 175, 200], [0.1, 0.25, 0.5, 1, 2, 5, 10, 20, 30], [0.1, 0.2, 0.4, 0.8]
    ):
        bs = BlackScholes(S, R, vol, expiry, Q)
        strike = S * strike_pct / 100
        kind = "call" if strike >= bs.forward else "put"
        p = bs.price(strike, kind)
        solved = implied_vol(p, S, strike, expiry, rate=R, dividend=Q, kind=kind)
        worst_price = max(worst_price, abs(BlackScholes(S, R, solved, expiry, Q).price(strike, kind) - p) / p)
        worst_vol = max(worst_vol, abs(solved - vol) / vol)
    assert worst_price < 1e-10 and worst_vol < 1e-10


def test_implied_vol_of_in_the_money_prices() -> None:
    # through put-call parity; the price comes back wherever it holds time value
    for strike_pct, expiry in itertools.product([50, 80, 120, 200], [0.5, 5, 30]):
        bs = BlackScholes(S, R, 0.3, expiry, Q)
        strike = S * strike_pct / 100
        kind = "put" if strike >= bs.forward else "call"
        p = bs.price(strike, kind)
        solved = implied_vol(p, S, strike, expiry, rate=R, dividend=Q, kind=kind)
        assert BlackScholes(S, R, solved, expiry, Q).price(strike, kind) == pytest.approx(p, rel=1e-10)
        assert solved == pytest.approx(0.3, rel=1e-6)


@pytest.mark.parametrize(
    ("price", "kind", "message"),
    [
        (0.0, "call", "outside the no-arbitrage bounds"),
        (-1.0, "put", "outside the no-arbitrage bounds"),
        (100.0, "call", "outside the no-arbitrage bounds"),  # the discounted forward is below the spot
        (1.0, "call", "outside the no-arbitrage bounds"),  # below the intrinsic value of a call struck at 80
        (math.nan, "call", "must be finite"),
    ],
)
def test_implied_vol_refuses_prices_outside_the_bounds(price: float, kind: str, message: str) -> None:
    with pytest.raises(ImpliedVolError, match=message):
        implied_vol(price, S, 80.0, 1.0, rate=R, dividend=Q, kind=kind)
