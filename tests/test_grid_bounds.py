"""Grids that cannot give the price are refused before the run, grids
surely too coarse warn with the setting to change, a dataset missing a key
names it with its block, and the core never hands back a NaN or the
garbage of a sign-changing discount as a price."""

from __future__ import annotations

import time
import warnings
from typing import Any

import _morvik
import pytest

from morvik import Contract, FlatMarket, monte_carlo, price
from morvik import products as P
from morvik.errors import GridWarning, MarketError, UnitWarning
from morvik.models.base import StatsCollector
from morvik.pricing.engines import as_batch, resolve

M = FlatMarket()
CALL = P.european_option(M.asset, M.time(1.0), 100.0)  # 10.4506 in closed form
BOND = Contract().pay(M.time(1.0), 100.0, M.base)  # 95.1229 on the curve


def with_fd(method: str, **fd: Any) -> dict[str, Any]:
    data: dict[str, Any] = dict(M.dataset(method))  # type: ignore[arg-type]
    data["FD"] = {**data["FD"], **fd}
    return data


def grid_warnings(fn):  # type: ignore[no-untyped-def]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = fn()
    return value, [str(w.message) for w in caught if issubclass(w.category, GridWarning)]


@pytest.mark.parametrize(("fd", "words"), [
    ({"N_X": 1}, "3 nodes"),                            # was 5.85
    ({"N_X": 3}, "7 nodes"),                            # was 7.23
    ({"TIMESTEP": 1.0}, "in 1 step"),                   # was 12.46
    ({"TIMESTEP": 2.0}, "set FD TIMESTEP to at most 0.5"),
    ({"N_X": 20, "MAX_X": 20.0}, "standard deviations of the coordinate"),  # a cell of 5 sd
    ({"MAX_X": 710.0}, "overflow: MAX_X 710"),          # was NaN
])
def test_grids_that_cannot_price_a_call_are_refused(fd: dict[str, Any], words: str) -> None:
    with pytest.raises(MarketError, match=words):
        price(CALL, with_fd("fd_bs", **fd), "fd_bs")


def test_a_wide_hull_white_grid_is_refused_before_the_run() -> None:
    with pytest.raises(MarketError, match="overflow: MAX_X 100000"):  # was 2.5e26 or NaN
        price(BOND, with_fd("fd_hw", MAX_X=1e5), "fd_hw")


@pytest.mark.parametrize(("method", "vol", "words"), [
    ("fd_bs", 40.0, "node values would overflow"),     # was NaN after 20 s
    ("fd_bs", 20.0, "would need 213300 nodes a side"),
    ("fd_bs", 10.0, "would take 73301 nodes × 20000 steps"),
    ("fd_hw", 40.0, "node values would overflow"),
])
def test_percent_vols_cannot_make_the_sizing_run_for_minutes(method: str, vol: float, words: str) -> None:
    data = M.dataset(method)
    block = "BS" if method == "fd_bs" else "HW"
    data[block] = {**data[block], "VOL": vol}  # type: ignore[literal-required]
    started = time.perf_counter()
    with pytest.raises(MarketError, match=f"{words}.*{block}.VOL looks like a percentage: give {vol / 100:g}"), \
            pytest.warns(UnitWarning, match=f"the dataset's {block}.VOL = {vol:g}"):  # said before the refusal
        price(CALL if method == "fd_bs" else BOND, data, method)
    assert time.perf_counter() - started < 1.0


@pytest.mark.parametrize(("fd", "setting", "off"), [
    ({"N_X": 7}, "N_X", 0.08),
    ({"MAX_X": 50.0}, "N_X", 0.06),  # 200 nodes a side over ±50: a cell of 0.75 sd
    ({"TIMESTEP": 1 / 8}, "TIMESTEP", 0.02),
])
def test_coarse_grids_warn_naming_the_setting(fd: dict[str, Any], setting: str, off: float) -> None:
    value, said = grid_warnings(lambda: price(CALL, with_fd("fd_bs", **fd), "fd_bs"))
    assert len(said) == 1 and f"set FD {setting}" in said[0] and "too coarse" in said[0]
    assert abs(value / 10.4506 - 1) > off / 4  # the warning is not idle


def test_sized_grids_and_linear_contracts_stay_silent() -> None:
    value, said = grid_warnings(lambda: price(CALL, M.dataset("fd_bs"), "fd_bs"))
    assert said == [] and value == pytest.approx(10.4506, rel=1e-4)
    # A bond does not bend with the asset: any grid prices it right.
    for method in ("fd_bs", "fd_hw"):
        value, said = grid_warnings(lambda: price(BOND, with_fd(method, N_X=1, TIMESTEP=1.0), method))
        assert said == [] and value == pytest.approx(95.1229, rel=1e-4)


@pytest.mark.parametrize(("method", "change", "words"), [
    ("fd_bs", {"PRICING_TS": None, "PRICING_T": 0}, "lacks the key 'PRICING_TS'.*'PRICING_T': a misspelling"),
    ("fd_bs", {"BS": None}, "'fd_bs' needs a BS block"),
    ("fd_bs", {"BS": {"VOLL": 0.2, "ASSET": "SPX"}}, "BS block lacks the key 'VOL'.*'VOLL'"),
    ("fd_bs", {"BASE": None, "BASEE": "USD"}, "lacks the key 'BASE'"),
    ("fd_hw", {"HW": {"VOL": 0.01}}, "HW block lacks the key 'MEANREV'"),
    ("mc", {"MC": None}, "'mc' needs a MC block"),
])
def test_missing_keys_are_named_with_their_block(method: str, change: dict[str, Any], words: str) -> None:
    data: dict[str, Any] = dict(M.dataset(method))  # type: ignore[arg-type]
    for key, value in change.items():
        if value is None:
            data.pop(key)
        else:
            data[key] = value
    with pytest.raises(MarketError, match=words):
        if method == "mc":
            monte_carlo(CALL, data, M.simulator())  # type: ignore[arg-type]
        else:
            price(CALL, data, method)  # type: ignore[arg-type]
    if method == "mc":
        with pytest.raises(MarketError, match=words):
            price(CALL, data, "mc", py_state=M.simulator())  # type: ignore[arg-type]


@pytest.mark.parametrize(("method", "contract", "fd", "words"), [
    ("fd_hullwhite_price", BOND, {"N_X": 200, "MAX_X": 1e5, "TIMESTEP": 0.01}, "discount changes sign"),  # was 2.5e26
    ("fd_hullwhite_price", BOND, {"N_X": 200, "MAX_X": 700.0, "TIMESTEP": 1 / 365}, "non-finite price"),  # was NaN
    ("fd_blackscholes_price", CALL, {"N_X": 200, "MAX_X": 710.0, "TIMESTEP": 0.01}, "non-finite price"),  # was NaN
])
def test_the_raw_engines_refuse_what_they_cannot_price(method: str, contract: Contract, fd: dict[str, Any],
                                                       words: str) -> None:
    events, exprs = resolve(contract, None)
    data = M.dataset("fd_hw" if method == "fd_hullwhite_price" else "fd_bs")
    data["FD"] = fd  # type: ignore[typeddict-item]
    with pytest.raises(RuntimeError, match=words):
        getattr(_morvik, method)(as_batch(events), StatsCollector(), data, exprs)
    data["FD"] = {**fd, "MAX_X": 1.0}  # type: ignore[typeddict-item]
    assert getattr(_morvik, method)(as_batch(events), StatsCollector(), data, exprs) > 0.0
