"""Inputs that priced quietly wrong: percent for decimals, misspelt dataset
keys, tables whose times are not milliseconds, years or days where
milliseconds are read."""

from __future__ import annotations

import copy
import datetime as dt
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

from morvik import Contract, ControlVariate, FlatMarket, events_batch, monte_carlo, price
from morvik._base.columns import time_ms
from morvik.errors import ArgumentError, ContractError, MorvikError, MorvikWarning, UnitWarning, UnknownKeyWarning
from morvik.files import read_dataset, write_dataset
from morvik.models.registry import simulator_from_dataset
from morvik.market import BsBlock, Curve, Deposit, HwBlock, ParSwap, Schedule, bootstrap_curve
from morvik.models import (
    GBM, BlackScholes, HullWhite, HullWhiteAnalytic, SwaptionQuote, calibrate_hull_white, implied_vol,
)
from morvik._base.times import SMALL_TIME_MS
from morvik.products import american_option, cap, european_option, fixed_coupon_bond, forward, swap, zero_coupon_bond
from morvik.times import MS_PER_YEAR, to_ms

FLAT = Curve.from_flat_rate(0.03)
SPOT = Curve.from_flat_forward(100.0)
SCHEDULE = Schedule.from_dates(dt.date(2025, 1, 1), dt.date(2030, 1, 1), frequency=1, convention="unadjusted")
T0, T1 = dt.date(2025, 1, 1), dt.date(2026, 1, 1)


def _refused_or_not(make: Callable[[], Any]) -> None:
    """`make`, whose warnings matter here and not whether it then succeeds."""
    try:
        make()
    except MorvikError:
        pass


def _unit_warnings(make: Callable[[], Any]) -> list[warnings.WarningMessage]:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        make()
    return [w for w in caught if issubclass(w.category, UnitWarning)]


@pytest.mark.parametrize(("make", "names", "meant"), [
    (lambda: FlatMarket(vol=20), "FlatMarket vol = 20", "0.2?"),
    (lambda: FlatMarket(rate=5), "FlatMarket rate = 5", "0.05?"),
    (lambda: FlatMarket(dividend=2), "FlatMarket dividend = 2", "0.02?"),
    (lambda: FlatMarket(rate=-1.5), "FlatMarket rate = -1.5", "-0.015?"),
    (lambda: FlatMarket(dividend=np.int64(3)), "FlatMarket dividend = 3", "0.03?"),  # NumPy scalars too
    (lambda: FlatMarket(rate_vol=1), "FlatMarket rate_vol = 1", "0.01?"),
    (lambda: Curve.from_flat_rate(5.0), "rate = 5", "0.05?"),
    (lambda: Curve.from_zero_rates([1.0, 2.0], [0.04, 4.5]), "zero rates holds 4.5", "0.045? (divide every value"),
    (lambda: Curve.from_flat_forward(100.0, growth=3.0), "growth = 3", "0.03?"),
    (lambda: Deposit("1Y", 4.0), "the deposit rate to 1Y = 4", "0.04?"),
    (lambda: ParSwap("5Y", 3.5), "the par swap rate to 5Y = 3.5", "0.035?"),
    (lambda: bootstrap_curve(T0, [Deposit("1Y", 4.0)]), "the deposit rate to 1Y = 4", "0.04?"),  # not its zero rate
    (lambda: HwBlock(0.03, 1.0), "the Hull-White vol = 1", "0.01?"),
    (lambda: BsBlock("SPX", 25.0), "the Black-Scholes vol = 25", "0.25?"),
    (lambda: GBM("SPX", SPOT, 30.0, FLAT, paths=2), "the volatility = 30", "0.3?"),
    (lambda: HullWhite(FLAT, 0.03, 0.5, paths=2), "the Hull-White vol = 0.5", "0.005?"),
    (lambda: swap(SCHEDULE, 4.0), "rate = 4", "0.04?"),
    (lambda: cap(SCHEDULE, 3.0), "strike = 3", "0.03?"),
    (lambda: fixed_coupon_bond(T0, [T1], 5.0), "coupon_rate = 5", "0.05?"),
    (lambda: BlackScholes(100.0, 0.05, 18.0, 1.0), "vol = 18", "0.18?"),
    (lambda: implied_vol(0.5, 100.0, 100.0, 1.0, rate=4.5, kind="put"), "rate = 4.5", "0.045?"),
    (lambda: HullWhiteAnalytic(FLAT, 0.03, 0.75), "the Hull-White vol = 0.75", "0.0075?"),
    (lambda: HullWhite(FLAT, 0.03, 85.0, paths=2), "the Hull-White vol = 85", "0.0085 (85 basis points)?"),
    (lambda: _refused_or_not(lambda: calibrate_hull_white([SwaptionQuote(SCHEDULE, 45.0)], FLAT,
                                                          dt.date(2024, 1, 1), vol_type="lognormal")),
     "quote 0 (expiry 2025-01-01, end 2030-01-01): the lognormal volatility = 45", "0.45?"),
])
def test_percent_for_a_decimal_warns_once_where_it_was_written(make: Callable[[], Any], names: str, meant: str) -> None:
    (w,) = _unit_warnings(make)
    text = str(w.message)
    assert text.startswith(names) and f"did you mean {meant}" in text, text
    assert issubclass(w.category, MorvikWarning)
    assert w.filename == __file__  # the user's line, not the package's


@pytest.mark.parametrize("make", [
    lambda: FlatMarket(rate=0.99, dividend=-0.5, vol=3.0, rate_vol=0.2),  # at the limits and inside them
    lambda: FlatMarket(rate=-0.01, vol=0.0),
    lambda: Curve.from_zero_rates([0.5, 30.0], [0.45, 0.9]),  # a very high-rate currency
    lambda: Deposit("3M", 0.45),
    lambda: GBM("SPX", SPOT, 2.5, FLAT, paths=2),  # 250%: a squeezed stock
    lambda: HullWhite(FLAT, 0.03, 0.02, paths=2),
    lambda: swap(SCHEDULE, 0.04, spread=-0.002),
])
def test_decimals_as_markets_quote_them_are_silent(make: Callable[[], Any]) -> None:
    assert _unit_warnings(make) == []


def test_a_flat_market_in_percent_warns_once_not_at_every_use() -> None:
    def use() -> None:
        market = FlatMarket(vol=20, rate_vol=1.5)
        call = european_option("SPX", market.time(1.0), 100.0)
        price(call, market.dataset("fixed"), "fixed")
        price(Contract().pay(market.time(1.0), 1.0, market.base), market.dataset("fd_hw"), "fd_hw")
        market.dataset("fd_bs")
        market.simulator()
        market.rate_simulator()
        market.black_scholes(1.0)
        market.replace(spot=101.0).dataset("fd_bs")

    assert sorted(str(w.message).split(" =")[0] for w in _unit_warnings(use)) == [
        "FlatMarket rate_vol", "FlatMarket vol"]
    (w,) = _unit_warnings(lambda: FlatMarket().replace(vol=25.0))
    assert "did you mean 0.25?" in str(w.message)


def test_a_written_dataset_in_percent_warns_when_priced_once() -> None:
    data = {"BASE": "USD", "PRICING_TS": 0, "BS": {"VOL": 35, "ASSET": "SPX"}, "FD": {},
            "ASSETS": {"USD": ("ZERO_RATES", np.array([[0.0, 4.25], [50.0, 4.25]])),
                       "SPX": ("FORWARDS", np.array([[0.0, 100.0], [50.0, 100.0]]))}}
    call = european_option("SPX", MS_PER_YEAR, 100.0)
    texts = [str(w.message) for w in _unit_warnings(lambda: [price(call, data, "fixed") for _ in range(3)])]
    assert [t.split(",")[0] for t in texts] == ["the dataset's BS.VOL = 35", "the zero rates of 'USD' holds 4.25"]
    assert "did you mean 0.35?" in texts[0] and "did you mean 0.0425? (divide every value by 100)" in texts[1]


# -- dataset keys that no engine reads ------------------------------------------

MARKET = FlatMarket(paths=64)
CALL = european_option("SPX", MARKET.time(1.0), 100.0)
BOND = Contract().pay(MARKET.time(1.0), 1.0, MARKET.base)


def _with(data: Any, path: tuple[str, ...], key: str, value: Any) -> Any:
    out = copy.deepcopy(data)
    block = out
    for name in path:
        block = block.setdefault(name, {})
    block[key] = value
    return out


def _key_warnings(make: Callable[[], Any]) -> list[str]:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        make()
    assert all(w.filename == __file__ for w in caught if issubclass(w.category, UnknownKeyWarning))
    return [str(w.message) for w in caught if issubclass(w.category, UnknownKeyWarning)]


@pytest.mark.parametrize(("method", "path", "key", "says"), [
    ("fd_bs", ("FD",), "N_XX", "the FD block has a key 'N_XX' that no engine reads, so it prices as if the key "
                               "were absent; did you mean 'N_X'?"),
    ("fd_bs", ("BS",), "VOLL", "the BS block has a key 'VOLL' that no engine reads, so it prices as if the key "
                               "were absent; did you mean 'VOL'?"),
    ("fd_hw", ("HW",), "shift", "did you mean 'SHIFT'?"),
    ("fixed", (), "FDD", "the dataset has a key 'FDD' that no engine reads, so it prices as if the key were absent; "
                         "did you mean 'FD'?"),
    ("mc", ("MC", "REGRESSION"), "DEGRE", "the MC.REGRESSION block has a key 'DEGRE'"),
    ("fixed", ("FIXED",), "COLOUR", "the keys it reads are FLAGS"),
])
def test_an_unknown_key_warns_with_the_nearest_known_one(method: str, path: tuple[str, ...], key: str,
                                                         says: str) -> None:
    data = _with(MARKET.dataset(method), path, key, 0.3 if key == "VOLL" else 400)

    def run() -> float:
        if method == "mc":
            return monte_carlo(CALL, data, MARKET.simulator(), choices="regression").price
        return price(CALL if method != "fd_hw" else BOND, data, method)  # fd_hw models rates, not SPX

    (text,) = _key_warnings(run)
    assert says in text, text


def test_the_datasets_the_package_writes_have_no_unknown_key(tmp_path: Any) -> None:
    def run() -> None:
        for method in ("fixed", "fd_bs", "fd_hw"):
            price(CALL if method != "fd_hw" else BOND, MARKET.dataset(method), method)
        data = MARKET.dataset("mc")
        data["SIMULATOR"] = {"MODEL": "GBM", "ASSET": "SPX", "VOL": 0.2, "ANTITHETIC": True}
        write_dataset(data, tmp_path / "d.json")
        read = read_dataset(tmp_path / "d.json")
        result = monte_carlo(CALL, read, simulator_from_dataset(read), choices="regression", degree=2)
        data["MC"]["REGRESSION"] = {"COEFFICIENTS": result.coefficients, "DEGREE": 2, "FIT": "all"}
        monte_carlo(CALL, data, MARKET.simulator(), choices="regression")

    assert _key_warnings(run) == []


# -- tables that are not record batches -----------------------------------------

DATED = FlatMarket(pricing_time=dt.datetime(2025, 1, 1), paths=2_000)
DATED_CALL = european_option("SPX", dt.datetime(2026, 1, 1), 100.0)


def _pandas(unit: str) -> Any:
    frame = DATED_CALL.to_table().to_pandas()
    frame["time"] = frame["time"].astype(f"datetime64[{unit}]")
    return frame


@pytest.mark.parametrize("make", [
    lambda: DATED_CALL.to_table(),
    lambda: pa.Table.from_batches([DATED_CALL.to_batch().slice(0, 1), DATED_CALL.to_batch().slice(1)]),
    lambda: _pandas("ns"),  # what pandas makes of dates
    lambda: _pandas("s"),
    lambda: pl.from_arrow(DATED_CALL.to_table()),
    lambda: {"time": [to_ms(T1)] * 3, "track": ["price", "exercise", "exercise"], "op": [">", "+", "+"],
             "quantity": [1.0, 1.0, -100.0], "unit": ["exercise", "SPX", "USD"]},
], ids=["table", "chunked table", "pandas ns", "pandas s", "polars", "mapping"])
def test_tables_and_frames_price_as_the_contract(make: Callable[[], Any]) -> None:
    events = make()
    for method in ("fixed", "fd_bs"):
        assert price(events, DATED.dataset(method), method) == price(DATED_CALL, DATED.dataset(method), method)
    got = monte_carlo(events, DATED.dataset("mc"), DATED.simulator(), choices="foresight")
    assert got.price == monte_carlo(DATED_CALL, DATED.dataset("mc"), DATED.simulator(), choices="foresight").price
    bond = zero_coupon_bond(T1)
    controlled = [monte_carlo(target, DATED.dataset("mc"), DATED.simulator(), choices="foresight",
                              control=ControlVariate(control, 10.45)).price
                  for target, control in ((bond, events), (bond, DATED_CALL))]
    assert controlled[0] == controlled[1]


def test_what_is_no_table_is_refused_saying_what_is() -> None:
    with pytest.raises(ContractError, match="a pyarrow RecordBatch or Table, a pandas or polars DataFrame"):
        price([1, 2, 3], DATED.dataset("fixed"))
    batch = pa.RecordBatch.from_pandas(_pandas("ns"), preserve_index=False)  # a batch is taken as it is: checked
    with pytest.raises(ContractError, match=r"timestamp\[ns\] where the engines read timestamp\[ms\]; convert"):
        price(batch, DATED.dataset("fd_bs"), "fd_bs")


MS_2025 = to_ms(T0)


@pytest.mark.parametrize(("column", "expected"), [
    (pa.array([MS_2025 * 1_000_000 + 999_999, -1], pa.timestamp("ns")), [MS_2025, -1]),  # truncated to the past
    (pa.array([MS_2025 * 1000 + 999], pa.timestamp("us", tz="Europe/Paris")), [MS_2025]),
    (pa.array([MS_2025], pa.timestamp("ms")), [MS_2025]),
    (pa.array([MS_2025 // 1000, -1], pa.timestamp("s")), [MS_2025, -1000]),
    (pa.array([T0, dt.date(1969, 12, 31)], pa.date32()), [MS_2025, -86_400_000]),
    (pa.array([MS_2025], pa.date64()), [MS_2025]),
    (pa.array([MS_2025, 0], pa.int64()), [MS_2025, 0]),
    (pa.array([7], pa.int8()), [7]),
    (pa.array(["2025-01-01T00:00:00Z"]), [MS_2025]),
    (pa.chunked_array([pa.array([1], pa.timestamp("us")), pa.array([MS_2025 * 1000], pa.timestamp("us"))]),
     [0, MS_2025]),
])
def test_time_columns_are_read_in_their_own_unit(column: Any, expected: list[int]) -> None:
    got = time_ms(column)
    assert got.dtype == np.int64 and got.tolist() == expected


def test_time_columns_refuse_what_is_no_time() -> None:
    with pytest.raises(ArgumentError, match="column 'time' has missing values"):
        time_ms(pa.array([1, None], pa.timestamp("ns")))
    assert time_ms(pa.array([2_000_000, None], pa.timestamp("ns")), null=-5).tolist() == [2, -5]
    with pytest.raises(ArgumentError, match="must hold timestamps, dates, ISO texts or integer milliseconds, not dou"):
        time_ms(pa.array([1.5]))


# -- times: small integers, tenors ----------------------------------------------

EPOCH_MARKET = FlatMarket()  # prices at the epoch: its own times are milliseconds of 1970


@pytest.mark.parametrize(("make", "says"), [
    (lambda: european_option("SPX", 1, 100.0), "time 1 is read as milliseconds since 1970-01-01 "
     "(1970-01-01T00:00:00.001Z): surely not meant: for 1 years after the pricing time use market.time(1.0) or "
     "market.time('1Y'), for 1 days market.time('1D')"),
    (lambda: Contract().pay(365, 1.0, "USD"), "market.time('365D')"),
    (lambda: zero_coupon_bond(np.int64(30)), "market.time(30.0)"),
    (lambda: forward("SPX", 20250101, 100.0), "it looks like the date 2025-01-01 written as YYYYMMDD: give "
     "datetime.date(2025, 1, 1) or '2025-01-01'"),
    (lambda: events_batch({"time": [0, 2, 15_768_000], "track": ["price"] * 3, "op": ["+"] * 3,
                           "quantity": [1.0] * 3, "unit": ["USD"] * 3}),
     "row 1 of column 'time': time 2 is read as milliseconds"),
    (lambda: price(Contract().pay(MS_PER_YEAR, 1.0, "USD"), {**EPOCH_MARKET.dataset("fixed"), "PRICING_TS": 20250101}),
     "the dataset's PRICING_TS: time 20250101 is read as milliseconds since 1970-01-01 (1970-01-01T05:37:30.101Z): "
     "it looks like the date 2025-01-01"),
])
def test_a_small_integer_time_warns_once_with_what_was_meant(make: Callable[[], Any], says: str) -> None:
    (w,) = _unit_warnings(make)
    assert says in str(w.message), str(w.message)
    assert w.filename == __file__


def test_the_packages_own_times_of_1970_are_silent() -> None:
    def run() -> None:
        for t in (0, -5, 20251301, SMALL_TIME_MS, EPOCH_MARKET.time(1 / 365), EPOCH_MARKET.time(0.001)):
            to_ms(t)
        events_batch(pa.table({"time": [0, SMALL_TIME_MS, 19710000], "track": ["price"] * 3, "op": ["+"] * 3,
                               "quantity": [1.0] * 3, "unit": ["USD"] * 3}))
        put = american_option("SPX", EPOCH_MARKET.pricing_time, EPOCH_MARKET.time(0.25), 100.0, kind="put")
        price(put, EPOCH_MARKET.dataset("fd_bs"), "fd_bs")
        price(european_option("SPX", EPOCH_MARKET.time("1W"), 100.0), EPOCH_MARKET.dataset("fixed"))

    assert _unit_warnings(run) == []


@pytest.mark.parametrize(("pricing", "tenor", "expected"), [
    (0, "1Y", dt.datetime(1971, 1, 1)),
    (0, "3M", dt.datetime(1970, 4, 1)),
    (dt.datetime(2024, 1, 31, 15, 30), "1M", dt.datetime(2024, 2, 29, 15, 30)),  # the month's last day
    (dt.datetime(2024, 1, 31, 15, 30), " 2w ", dt.datetime(2024, 2, 14, 15, 30)),
    (dt.date(2024, 2, 29), "1Y", dt.datetime(2025, 2, 28)),
    (dt.date(2024, 3, 1), "-10D", dt.datetime(2024, 2, 20)),
])
def test_a_market_counts_tenors_on_the_calendar_from_its_pricing_time(pricing: Any, tenor: str,
                                                                       expected: dt.datetime) -> None:
    assert FlatMarket(pricing_time=pricing).time(tenor) == to_ms(expected)


def test_times_no_builder_can_read_are_refused_saying_what_to_write() -> None:
    with pytest.raises(ArgumentError, match=r"'1Y' is a tenor, which needs a pricing date .*use market.time\('1Y'\)"):
        european_option("SPX", "1Y", 100.0)
    with pytest.raises(TypeError, match=r"not float; for 1.5 years after the pricing time use market.time\(1.5\)"):
        european_option("SPX", 1.5, 100.0)  # type: ignore[arg-type]
    with pytest.raises(ArgumentError, match="a count followed by D, W, M or Y"):
        EPOCH_MARKET.time("1X")
    with pytest.raises(TypeError, match="a number or a tenor"):
        EPOCH_MARKET.time(None)  # type: ignore[arg-type]
