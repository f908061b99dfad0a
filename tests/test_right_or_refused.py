"""Numbers that were quietly wrong, each now right or refused: the method
chosen from the dataset, and Monte Carlo choices decided by regression."""

from __future__ import annotations

import io
import json
from pathlib import Path

import pytest

from morvik import CurvePaths, FlatMarket, monte_carlo, price, price_many
from morvik import products as P
from morvik.cli import main
from morvik.errors import PricingError
from morvik.files import write_contract, write_dataset
from morvik.market import dataset

M = FlatMarket(spot=100, rate=0.05, dividend=0.0, vol=0.2, paths=20_000, seed=3)
CALL = P.european_option(M.asset, M.time(1.0), 100.0, kind="call")
PUT = P.american_option(M.asset, M.time(0.0), M.time(1.0), 100.0, exercises=50)
BOND = P.zero_coupon_bond(M.time(1.0), notional=100.0, currency=M.base)
BS_CALL = M.black_scholes(1.0).price(100.0, "call")  # 10.4506


# before -> after, with no method named:
#   a call on the Black-Scholes dataset 4.877 (its forward intrinsic) -> 10.45 on the grid;
#   an American put on it was the value of exercising on the forwards -> the grid's 6.08;
#   an option on curves alone -> refused, naming the methods;
#   a bond needs no model and prices on the curves as before.
@pytest.mark.parametrize(("contract", "data", "expected"), [
    (CALL, M.dataset("fd_bs"), price(CALL, M.dataset("fd_bs"), "fd_bs")),
    (PUT, M.dataset("fd_bs"), price(PUT, M.dataset("fd_bs"), "fd_bs")),
    (BOND, dataset(M.base, M.pricing_ms, M.curves()), price(BOND, M.dataset("fixed"), "fixed")),
    (CALL, M.dataset("fixed"), price(CALL, M.dataset("fixed"), "fixed")),
], ids=["call on fd_bs", "american on fd_bs", "bond on curves", "fixed dataset"])
def test_without_a_method_the_dataset_names_it(contract, data, expected) -> None:  # type: ignore[no-untyped-def]
    assert price(contract, data) == expected
    assert price(CALL, M.dataset("fd_bs")) == pytest.approx(BS_CALL, abs=5e-3)


@pytest.mark.parametrize(("data", "message"), [
    (dataset(M.base, M.pricing_ms, M.curves()), "the contract has choice rows, whose value depends on the model"),
    ({**M.dataset("fd_bs"), "HW": M.dataset("fd_hw")["HW"]}, "the dataset fits the methods 'fd_bs', 'fd_hw'"),
], ids=["curves alone", "two models"])
def test_an_option_without_a_method_the_dataset_does_not_name_is_refused(data, message) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(PricingError, match=message):
        price(CALL, data)


def test_monte_carlo_decides_choices_by_regression_unless_foresight_is_named() -> None:
    on_grid = price(PUT, M.dataset("fd_bs"), "fd_bs")  # 6.078
    default = monte_carlo(PUT, M.dataset("mc"), M.simulator())
    foresight = monte_carlo(PUT, M.dataset("mc"), M.simulator(), choices="foresight")
    # before: the default was foresight, 11.18 here (+84%), its interval tight around the wrong number
    assert default.choices == "regression" and abs(default.price - on_grid) < 4 * default.std_error
    assert foresight.choices == "foresight" and foresight.price > on_grid + 20 * foresight.std_error
    assert monte_carlo(CALL, M.dataset("mc"), M.simulator()).choices == "regression"
    assert monte_carlo(BOND, M.dataset("mc"), M.simulator()).choices is None
    # price and price_many follow monte_carlo
    assert price(PUT, M.dataset("mc"), "mc", py_state=M.simulator()) == default.price
    assert price(PUT, M.dataset("mc"), "mc", py_state=M.simulator(), choices="foresight") == pytest.approx(
        foresight.price, rel=1e-12)
    (many,) = price_many([PUT], M.dataset("mc"), "mc", simulator=M.seeded_simulator, executor="serial")
    assert many.price is not None and abs(many.price - on_grid) < 5 * default.std_error


def test_a_simulator_without_reset_is_refused_for_regression_choices() -> None:
    class Bare:
        def advance(self, y: float) -> float:
            return 1.0

        def get_value(self, name: str) -> None:
            return None

    with pytest.raises(PricingError, match="choices='foresight'"):
        price(PUT, M.dataset("mc"), "mc", py_state=Bare())


def test_the_command_line_chooses_and_refuses_as_price_does(tmp_path: Path) -> None:
    write_contract(CALL, tmp_path / "call.json")
    write_dataset(M.dataset("fd_bs"), tmp_path / "bs.json")
    write_dataset(dataset(M.base, M.pricing_ms, M.curves()), tmp_path / "curves.json")
    out = io.StringIO()
    assert main(["price", str(tmp_path / "call.json"), "-d", str(tmp_path / "bs.json"), "-f", "json"], out) == 0
    row = json.loads(out.getvalue())
    assert row["method"] == "fd_bs" and row["price"] == price(CALL, M.dataset("fd_bs"), "fd_bs")
    out = io.StringIO()
    assert main(["price", str(tmp_path / "call.json"), "-d", str(tmp_path / "curves.json"), "-f", "json"], out) == 1
    assert "pass the method" in json.loads(out.getvalue())["error"]


def test_a_grid_that_holds_the_contracts_risk_on_its_curve_refuses_it() -> None:
    from rates_util import annual, forward_rate, grid

    from morvik.errors import ContractError
    from morvik.products import bermudan_swaption

    swaps = annual(2030, 2035)
    bermudan = bermudan_swaption(swaps, forward_rate(swaps))
    rates = grid()
    on_hw = price(bermudan, rates, "fd_hw")
    assert on_hw > 0.0
    # before: 0.0464 on fd_bs for a swaption worth 0.0499 (its value on today's curve, as fixed pricing)
    equity = {**rates, "ASSETS": {**rates["ASSETS"], M.asset: M.dataset("fd_bs")["ASSETS"][M.asset]},
              "BS": {"VOL": 0.2, "ASSET": M.asset}}
    with pytest.raises(ContractError, match=r"interest rates in 'USD', which 'fd_bs' holds.*'fd_hw'"):
        price(bermudan, equity, "fd_bs")
    # before: 4.877 on fd_hw for a call worth 10.45 (the forward's intrinsic value)
    with pytest.raises(ContractError, match=r"depend on 'SPX', which 'fd_hw' holds on its forward curve.*'fd_bs'"):
        price(CALL, M.dataset("fd_hw"), "fd_hw")


def test_monte_carlo_risk_rebuilds_the_simulator_from_each_bumped_dataset() -> None:
    from morvik.models import simulator_from_dataset
    from morvik.risk import risk

    small = M.replace(paths=4000)
    data = small.dataset("mc")
    on_table = risk(CALL, data, "mc", key_tenors=None)
    # before: delta, rho, gamma 0 with standard error 0, vega missing
    assert on_table.delta == pytest.approx(0.637, abs=0.03) and on_table.vega == pytest.approx(39.9, rel=0.1)
    again = risk(CALL, data, "mc", simulator=simulator_from_dataset, key_tenors=None)
    assert (again.price, again.delta, again.vega) == (on_table.price, on_table.delta, on_table.vega)
    with pytest.raises(PricingError, match="must build the simulator from it"):
        risk(CALL, data, "mc", simulator=lambda d: small.simulator())
    with pytest.raises(PricingError, match="returned NoneType, not a simulator"):
        risk(CALL, small.dataset("fixed"), "mc", simulator=simulator_from_dataset)


def test_risk_keeps_every_figure_when_theta_cannot_step_both_ways() -> None:
    from morvik.risk import risk

    # before: ContractError from the theta step, every figure lost with it
    spot_start = P.european_option(M.asset, M.pricing_ms, 100.0, kind="call") + BOND
    report = risk(spot_start, M.dataset("fd_bs"), "fd_bs")
    assert report.theta is not None and report.dv01 and report.delta is not None
    assert risk(PUT, M.dataset("fd_bs"), "fd_bs", theta_days=0).theta is None


def test_files_keep_what_they_are_given_or_refuse(tmp_path: Path) -> None:
    from morvik import Curve
    from morvik.errors import ContractError
    from morvik.files import read_dataset

    digital = P.digital_option(M.asset, M.time(1.0), 100.0)
    assert digital.expressions
    # before: written without its phrases, the error came only when the table was priced
    with pytest.raises(ContractError, match="write_contract\\(contract, 'contract.json'\\)"):
        write_contract(digital, tmp_path / "d.parquet")
    write_contract(digital, tmp_path / "d.parquet", drop_expressions=True)
    # PRICING_TS as a date a person can read, and the same milliseconds back
    write_dataset(M.dataset("fixed"), tmp_path / "m.json")
    assert json.loads((tmp_path / "m.json").read_text())["PRICING_TS"].endswith("Z")
    assert read_dataset(tmp_path / "m.json")["PRICING_TS"] == M.pricing_ms
    assert "(1, 0.02)" in repr(Curve.from_zero_rates([1.0, 2.0], [0.02, 0.03]))


@pytest.mark.parametrize("method", ["fixed", "fd_hw"])
def test_a_curve_too_short_is_named_with_its_range(method: str) -> None:
    from morvik import Curve
    from morvik.errors import EngineError

    data = M.dataset(method)
    data["ASSETS"] = {M.base: Curve.from_zero_rates([0.0, 5.0], [0.03, 0.03]).to_tuple()}
    ten_years = P.zero_coupon_bond(M.time(10.0), notional=100.0, currency=M.base)
    # before: the engine's words only ("Interpolation out of range at time 10"), no asset, no range
    with pytest.raises(EngineError, match=r"the curves of 'USD' \(0 to 5 years\) do not reach time 10"):
        price(ten_years, data, method)


def test_the_track_picture_starts_at_the_pricing_time_with_the_whole_value() -> None:
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    from morvik.plots import plot_track, track_profile

    bond = P.fixed_coupon_bond(M.time(0.0), [M.time(0.5), M.time(1.0), M.time(1.5)], 0.05, currency=M.base)
    profile = track_profile(bond, M.dataset("mc"), simulator=M.simulator())
    ax = plot_track(bond, M.dataset("mc"), simulator=M.simulator())
    line = ax.get_lines()[0]
    # before: the line began at the first payment, the value at the pricing time never drawn
    assert line.get_xdata()[0] == 0.0 and line.get_ydata()[0] == pytest.approx(profile.remaining[0])



@pytest.mark.parametrize(("call", "error", "text"), [
    (lambda pl: pl.payoff_curve(P.forward(M.asset, M.time(1.0), 100.0), M.asset, [90.0, 1j]), TypeError,
     "values must be real numbers"),
    (lambda pl: pl.payoff_curve(P.forward(M.asset, M.time(1.0), 100.0), [M.asset], [90.0]), TypeError,
     "asset must be a name"),
    (lambda pl: pl.track_profile(P.forward(M.asset, M.time(1.0), 100.0), M.dataset("mc"), simulator=CurvePaths()),
     PricingError, "needs a simulator with paths and reset"),
], ids=["complex level", "asset list", "curve paths"])
def test_figures_refuse_what_they_cannot_draw(call, error: type[Exception], text: str) -> None:  # type: ignore[no-untyped-def]
    import morvik.plots as pl

    with pytest.raises(error, match=text):
        call(pl)


def test_quotes_start_at_spot_and_deposits_end_on_business_days() -> None:
    import datetime as dt

    from morvik.market import Calendar, Deposit, ParSwap, Schedule, add_tenor, bootstrap_curve, year_fraction

    today, spot = dt.date(2025, 1, 3), dt.date(2025, 1, 7)  # a Friday; two business days on
    quotes = [Deposit("3M", 0.03, spot_lag=2), Deposit("6M", 0.031, spot_lag=2),
              ParSwap("2Y", 0.032, spot_lag=2), ParSwap("5Y", 0.034, spot_lag=2)]
    curve = bootstrap_curve(today, quotes)

    def p(day: dt.date) -> float:
        return curve.discount((day - today).days / 365)

    weekends = Calendar("WEEKENDS")
    for q in quotes[:2]:  # before: no spot lag, and a deposit's end was not rolled
        end = weekends.adjust(add_tenor(spot, str(q.maturity)), "modified_following")
        assert p(spot) / p(end) - 1.0 == pytest.approx(q.rate * year_fraction(spot, end, "ACT/360"), abs=1e-14)
    for q in quotes[2:]:
        periods = Schedule.from_dates(spot, add_tenor(spot, str(q.maturity)), frequency=1, calendar=weekends,
                                      convention="modified_following", day_count="30/360").periods
        leg = sum(q.rate * x.accrual * p(x.payment) for x in periods) + p(periods[-1].payment)
        assert leg == pytest.approx(p(spot), abs=1e-14)
    # a 1-month deposit from Friday 2025-01-31 ends on Friday 2025-02-28, not Saturday 03-01 nor in March
    (t,), _ = bootstrap_curve(dt.date(2025, 1, 30), [Deposit("1M", 0.03, spot_lag=1)]).points.T[:1], None
    assert t * 365 == pytest.approx((dt.date(2025, 2, 28) - dt.date(2025, 1, 30)).days)


def test_a_zero_volatility_grid_gives_its_forward_value_without_a_false_warning() -> None:
    import warnings

    flat = FlatMarket(spot=100, rate=0.05, dividend=0.0, vol=0.0)
    call = P.european_option(flat.asset, flat.time(1.0), 100.0, kind="call")
    with warnings.catch_warnings():
        # before: a GridWarning that all the probability lay beyond the grid's edges
        warnings.simplefilter("error")
        value = price(call, flat.dataset("fd_bs"), "fd_bs")
    assert value == pytest.approx(100.0 - 100.0 * flat.discount(1.0), abs=1e-4)
