"""What every product builder owes its terms: a short position is −1 × the
long one on every engine, non-finite terms are refused by name, a builder
refuses at once to make more rows than its limit, bonds accrue by the day
count asked; and contracts added together price as their parts."""

from __future__ import annotations

import datetime as dt
import math
import pickle
import re
import subprocess
import sys
import textwrap
from collections.abc import Callable
from typing import Any

import pytest

from morvik import Contract, ContractError, FlatMarket, monte_carlo, price
from morvik import products as P
from morvik.models import HullWhite
from morvik.market import DAY_COUNTS, Curve, McBlock, Schedule, dataset
from rates_util import CURVE, KAPPA, SIGMA, TODAY, annual, grid

M = FlatMarket(paths=4_000, dividend=0.01, vol=0.25)
T1 = M.time(1.0)
MONTHS = [M.time(k / 12) for k in range(1, 13)]
SWAP = annual(2027, 2032)
BOND = annual(2025, 2030)


def _fixed(c: Any) -> float:
    return price(c, M.dataset("fixed"), "fixed")


def _fd_bs(c: Any) -> float:
    return price(c, M.dataset("fd_bs"), "fd_bs")


def _mc(c: Any) -> float:
    return monte_carlo(c, M.dataset("mc"), M.simulator()).price


def _mc_regression(c: Any) -> float:
    return monte_carlo(c, M.dataset("mc"), M.simulator(), choices="regression").price


def _fd_hw(c: Any) -> float:
    return price(c, grid(steps=200, n_x=200, horizon=10.0), "fd_hw")


def _hw_regression(c: Any) -> float:
    sim = HullWhite(CURVE, KAPPA, SIGMA, paths=4000, seed=11, antithetic=True, factor_name="x")
    data = dataset("USD", TODAY, {"USD": CURVE}, mc=McBlock(4000, seed=11))
    return monte_carlo(c, data, sim, choices="regression", regressors=["x"]).price


# (builder of the position of size q, engine); each non-linear in its
# choice or condition, or a linear product that must stay linear.
POSITIONS: list[tuple[str, Callable[[float], Any], Callable[[Any], float]]] = [
    ("european call, grid", lambda q: P.european_option(M.asset, T1, 100.0, kind="call", quantity=q), _fd_bs),
    ("european put, mc", lambda q: P.european_option(M.asset, T1, 100.0, kind="put", quantity=q), _mc),
    ("european call, fixed", lambda q: P.european_option(M.asset, T1, 90.0, kind="call", quantity=q), _fixed),
    ("bermudan put, grid", lambda q: P.bermudan_option(M.asset, MONTHS, 100.0, quantity=q), _fd_bs),
    ("american put, grid dates", lambda q: P.american_option(M.asset, M.time(0.0), T1, 100.0, quantity=q), _fd_bs),
    ("american put, mc regression",
     lambda q: P.american_option(M.asset, M.time(0.0), T1, 100.0, exercises=12, quantity=q), _mc_regression),
    ("american put, mc pathwise",
     lambda q: P.american_option(M.asset, M.time(0.0), T1, 100.0, exercises=12, quantity=q), _mc),
    ("up-and-out call with rebate, mc",
     lambda q: P.barrier_option(M.asset, T1, 100.0, 120.0, MONTHS, rebate=2.0, quantity=q), _mc),
    ("down-and-in put with rebate, mc",
     lambda q: P.barrier_option(M.asset, T1, 100.0, 90.0, MONTHS, kind="put", direction="down", knock="in",
                                rebate=1.0, quantity=q), _mc),
    ("digital call, mc", lambda q: P.digital_option(M.asset, T1, 105.0, cash=q), _mc),
    ("asian call, mc", lambda q: P.asian_option(M.asset, MONTHS, 100.0, quantity=q), _mc),
    ("forward, fixed", lambda q: P.forward(M.asset, T1, 100.0, quantity=q), _fixed),
    ("coupon bond, fixed", lambda q: P.fixed_coupon_bond(M.time(0.0), MONTHS, 0.05, notional=q), _fixed),
    ("european payer swaption, grid", lambda q: P.european_swaption(SWAP, 0.03, notional=q), _fd_hw),
    ("bermudan receiver swaption, grid",
     lambda q: P.bermudan_swaption(SWAP, 0.03, kind="receiver", notional=q), _fd_hw),
    ("bermudan payer swaption, mc regression", lambda q: P.bermudan_swaption(SWAP, 0.03, notional=q), _hw_regression),
    ("cap, grid", lambda q: P.cap(SWAP, 0.03, notional=q), _fd_hw),
    ("floor, grid", lambda q: P.floor(SWAP, 0.03, notional=q), _fd_hw),
    ("callable bond, grid", lambda q: P.callable_bond(BOND, 0.04, notional=q), _fd_hw),
    ("puttable bond, grid", lambda q: P.puttable_bond(BOND, 0.04, notional=q), _fd_hw),
    ("callable bond, mc regression", lambda q: P.callable_bond(BOND, 0.04, notional=q), _hw_regression),
    ("payer swap, grid", lambda q: P.swap(SWAP, 0.03, notional=q), _fd_hw),
]


@pytest.mark.parametrize(("build", "engine"), [p[1:] for p in POSITIONS], ids=[p[0] for p in POSITIONS])
def test_a_short_position_is_minus_the_long_one(build: Callable[[float], Any], engine: Callable[[Any], float]) -> None:
    long = engine(build(2.5))
    short = engine(build(-2.5))
    assert abs(long) > 1e-3  # a case that prices something
    assert short == pytest.approx(-long, rel=1e-9, abs=1e-12)
    # Not merely odd: the long position of 2.5 is 2.5 positions of 1.
    assert long == pytest.approx(2.5 * engine(build(1.0)), rel=1e-9, abs=1e-12)


NAN, INF = math.nan, math.inf
NON_FINITE: list[tuple[Callable[[], Any], str]] = [
    (lambda: P.european_option(M.asset, T1, NAN), "strike"),
    (lambda: P.european_option(M.asset, T1, 100.0, quantity=INF), "quantity"),
    (lambda: P.bermudan_option(M.asset, MONTHS, -INF), "strike"),
    (lambda: P.american_option(M.asset, M.time(0.0), T1, NAN), "strike"),
    (lambda: P.american_option(M.asset, M.time(0.0), T1, 100.0, exercises=4, quantity=NAN), "quantity"),
    (lambda: P.digital_option(M.asset, T1, NAN), "strike"),
    (lambda: P.digital_option(M.asset, T1, 100.0, cash=INF), "cash"),
    (lambda: P.barrier_option(M.asset, T1, 100.0, NAN, MONTHS), "barrier"),
    (lambda: P.barrier_option(M.asset, T1, 100.0, INF, MONTHS), "barrier"),
    (lambda: P.barrier_option(M.asset, T1, NAN, 120.0, MONTHS), "strike"),
    (lambda: P.barrier_option(M.asset, T1, 100.0, 120.0, MONTHS, rebate=NAN), "rebate"),
    (lambda: P.barrier_option(M.asset, T1, 100.0, 120.0, MONTHS, quantity=-INF), "quantity"),
    (lambda: P.asian_option(M.asset, MONTHS, INF), "strike"),
    (lambda: P.asian_option(M.asset, MONTHS, 100.0, quantity=NAN), "quantity"),
    (lambda: P.forward(M.asset, T1, INF), "strike"),
    (lambda: P.zero_coupon_bond(T1, notional=NAN), "notional"),
    (lambda: P.fixed_coupon_bond(M.time(0.0), [T1], NAN), "coupon_rate"),
    (lambda: P.fixed_coupon_bond(M.time(0.0), [T1], 0.05, notional=INF), "notional"),
    (lambda: P.fixed_leg(SWAP, 0.03, notional=NAN), "notional"),
    (lambda: P.floating_leg(SWAP, spread=INF), "spread"),
    (lambda: P.swap(SWAP, NAN), "rate"),
    (lambda: P.bermudan_swaption(SWAP, INF), "strike"),
    (lambda: P.european_swaption(SWAP, 0.03, notional=NAN), "notional"),
    (lambda: P.cap(SWAP, NAN), "strike"),
    (lambda: P.floor(SWAP, 0.03, notional=-INF), "notional"),
    (lambda: P.callable_bond(BOND, 0.04, call_price=NAN), "call_price"),
    (lambda: P.puttable_bond(BOND, INF), "coupon"),
    (lambda: P.european_option(M.asset, T1, "100"), "strike"),  # a text is not a number either
]


@pytest.mark.parametrize(("build", "name"), NON_FINITE)
def test_non_finite_terms_are_refused_by_name(build: Callable[[], Any], name: str) -> None:
    with pytest.raises(ContractError, match=rf"^{name} must be (a finite number|positive)"):
        build()


# Each of these, unbounded, took tens of seconds and gigabytes, or all the
# memory: run in a child process so a regression cannot take the suite down.
HUGE = [
    ("P.american_option(M.asset, M.time(-1e5), M.time(1.0), 100.0)", "american_option would make 15,000,150 rows"),
    ("P.american_option(M.asset, -2**63, M.time(1.0), 100.0)", "american_option would make"),
    ("P.american_option(M.asset, M.time(0.0), M.time(1.0), 100.0, exercises=10**7)",
     "american_option would make 30,000,000 rows"),
    ("P.bermudan_option(M.asset, range(1, 10**7), 100.0)", "bermudan_option would make 29,999,997 rows"),
    ("P.american_option(M.asset, M.time(0.0), M.time(10.0), 100.0, max_rows=100)",
     r"american_option would make 1,500 rows, more than the limit of 100; .* max_rows=1500"),
    ("P.american_option(M.asset, M.time(0.0), M.time(10.0), 100.0).for_grid(1e-6)",
     "american_option on a grid of step 1e-06 would make 30,000,000 rows"),
]


@pytest.mark.parametrize(("call", "message"), HUGE)
def test_huge_builds_are_refused_at_once(call: str, message: str) -> None:
    script = textwrap.dedent(f"""
        import re, sys, time
        from morvik import ContractError, FlatMarket
        from morvik import products as P
        M = FlatMarket()
        t = time.perf_counter()
        try:
            {call}
        except ContractError as exc:
            print(f"{{time.perf_counter() - t:.3f}}")
            print(exc)
        else:
            print("built")
    """)
    # A refusal takes milliseconds; the builds it replaces took minutes.
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] != "built", "the build was not refused"
    assert float(lines[0]) < 0.5
    assert "max_rows=" in lines[1]
    assert re.search(message, lines[1]), lines[1]


def test_max_rows_raises_the_limit_and_the_default_is_documented() -> None:
    assert P.MAX_BUILDER_ROWS == 1_000_000
    small = P.bermudan_option(M.asset, MONTHS, 100.0, max_rows=36)
    assert len(small) == 36
    assert len(P.bermudan_option(M.asset, iter(MONTHS), 100.0)) == 36  # dates one by one are still counted
    with pytest.raises(ContractError, match="would make 36 rows, more than the limit of 35"):
        P.bermudan_option(M.asset, MONTHS, 100.0, max_rows=35)
    with pytest.raises(ContractError, match="max_rows must be a positive whole number"):
        P.cap(SWAP, 0.03, max_rows=0)
    with pytest.raises(ContractError, match="exercises must be a whole number"):
        P.american_option(M.asset, M.time(0.0), T1, 100.0, exercises=2.5)  # type: ignore[arg-type]


# -- coupon bonds: day counts and schedules -----------------------------------

BOND_START, BOND_END = dt.date(2025, 3, 31), dt.date(2030, 3, 31)  # month ends: 30/360 differs from actual days
FLAT = dataset("USD", BOND_START, {"USD": Curve.from_flat_rate(0.03)})


def _semiannual(day_count: str) -> Schedule:
    return Schedule.from_dates(BOND_START, BOND_END, frequency=2, convention="unadjusted", day_count=day_count)


def test_coupon_bond_day_counts_and_schedules() -> None:
    dates = [p.payment for p in _semiannual("30/360").periods]
    default = price(P.fixed_coupon_bond(BOND_START, dates, 0.045), FLAT)
    by_count = {dc: price(P.fixed_coupon_bond(BOND_START, dates, 0.045, day_count=dc), FLAT) for dc in DAY_COUNTS}
    # Left out, the accrual is engine time: ACT/365F at midnight dates.
    assert default == pytest.approx(by_count["ACT/365F"], rel=1e-15)
    # 30/360 pays exactly 2.25 a half-year here; actual days do not.
    bond_30 = P.fixed_coupon_bond(BOND_START, dates, 0.045, day_count="30/360")
    assert [e.quantity for e in bond_30.events[:-1]] == [2.25] * 10
    assert len(set(round(v, 10) for v in by_count.values())) == len(DAY_COUNTS)
    # A schedule gives its own dates and accruals: the same bond.
    for dc in DAY_COUNTS:
        on_schedule = P.fixed_coupon_bond(BOND_START, _semiannual(dc), 0.045)
        assert price(on_schedule, FLAT) == pytest.approx(by_count[dc], rel=1e-15)


@pytest.mark.parametrize(("build", "message"), [
    (lambda: P.fixed_coupon_bond(BOND_START, [BOND_END], 0.045, day_count="30/365"), "unknown day_count '30/365'"),
    (lambda: P.fixed_coupon_bond(BOND_START, _semiannual("ACT/360"), 0.045, day_count="30/360"),
     "the schedule accrues ACT/360, not day_count '30/360'"),
    (lambda: P.fixed_coupon_bond(dt.date(2025, 1, 1), _semiannual("30/360"), 0.045), "the schedule starts on 2025-03-31"),
])
def test_coupon_bond_refuses_conventions_it_cannot_follow(build: Callable[[], Any], message: str) -> None:
    with pytest.raises(ContractError, match=message):
        build()


def test_a_30_360_bond_matches_the_peer_library() -> None:
    ql = pytest.importorskip("QuantLib")
    today = ql.Date(BOND_START.day, BOND_START.month, BOND_START.year)
    ql.Settings.instance().evaluationDate = today
    end = ql.Date(BOND_END.day, BOND_END.month, BOND_END.year)
    schedule = ql.Schedule(today, end, ql.Period(ql.Semiannual), ql.NullCalendar(), ql.Unadjusted, ql.Unadjusted,
                           ql.DateGeneration.Backward, False)
    bond = ql.FixedRateBond(0, 100.0, schedule, [0.045], ql.Thirty360(ql.Thirty360.BondBasis))
    curve = ql.FlatForward(today, 0.03, ql.Actual365Fixed(), ql.Continuous)
    bond.setPricingEngine(ql.DiscountingBondEngine(ql.YieldTermStructureHandle(curve)))
    ours = price(P.fixed_coupon_bond(BOND_START, _semiannual("30/360"), 0.045, notional=100.0), FLAT)
    assert ours == pytest.approx(bond.NPV(), abs=1e-9)
    # The default accrual is not 30/360: the difference the peer would show.
    default = price(P.fixed_coupon_bond(BOND_START, [p.payment for p in _semiannual("30/360").periods], 0.045), FLAT)
    assert abs(default - bond.NPV()) > 1e-3


# -- contracts added together -------------------------------------------------

GRID_M = M.replace(n_x=300, bs_max_x=2.0, timestep=0.002)  # one explicit grid for the sum and its parts


def _fd_bs_fixed_grid(c: Any) -> float:
    return price(c, GRID_M.dataset("fd_bs"), "fd_bs")


QUARTERS = [M.time(k / 4) for k in range(1, 5)]
SUMS: list[tuple[str, Callable[[], list[Any]], Callable[[Any], float]]] = [
    # A choice or condition reads its whole track from its row on: on one
    # shared price track the option would weigh the bond paid after it.
    ("call, then a later bond, grid",
     lambda: [P.european_option(M.asset, T1, 100.0), P.zero_coupon_bond(M.time(2.0), notional=100.0)],
     _fd_bs_fixed_grid),
    ("bond, then an earlier call, fixed",
     lambda: [P.zero_coupon_bond(M.time(2.0), notional=100.0), P.european_option(M.asset, T1, 90.0)], _fixed),
    ("american on grid dates, short call, bond, grid",
     lambda: [P.american_option(M.asset, M.time(0.0), T1, 100.0), P.european_option(M.asset, T1, 95.0, quantity=-1),
              P.fixed_coupon_bond(M.time(0.0), QUARTERS, 0.04)], _fd_bs_fixed_grid),
    # (Monte Carlo on parts that stop at the same dates: the paths are then the same.)
    ("barrier and asian on the same dates, mc",
     lambda: [P.barrier_option(M.asset, T1, 100.0, 120.0, MONTHS, rebate=1.0),
              P.asian_option(M.asset, MONTHS, 100.0, kind="put")], _mc),
    ("two digitals, mc", lambda: [P.digital_option(M.asset, T1, 100.0), P.digital_option(M.asset, T1, 110.0)], _mc),
    # Snappers alike (one level), run at other dates: each part reads its
    # own snaps. On the forwards (up from 100) the first is knocked out at
    # 102, the second, monitored later, never: shared snaps would revive the first.
    ("two barriers on other dates, a forward, fixed",
     lambda: [P.barrier_option(M.asset, T1, 100.0, 102.0, MONTHS[:6], direction="down"),
              P.barrier_option(M.asset, T1, 100.0, 102.0, MONTHS[6:], direction="down", quantity=-2.0),
              P.forward(M.asset, T1, 100.0)], _fixed),
    ("bermudan swaption, short cap, callable, grid",
     lambda: [P.bermudan_swaption(SWAP, 0.03), P.cap(SWAP, 0.035, notional=-1.0), P.callable_bond(BOND, 0.04)],
     _fd_hw),
]


@pytest.mark.parametrize(("parts", "engine"), [s[1:] for s in SUMS], ids=[s[0] for s in SUMS])
def test_a_sum_prices_as_its_parts(parts: Callable[[], list[Any]], engine: Callable[[Any], float]) -> None:
    contracts = parts()
    total = sum(contracts)
    assert isinstance(total, Contract) and total is not contracts[0]
    expected = sum(engine(c) for c in contracts)
    assert engine(total) == pytest.approx(expected, rel=1e-9, abs=1e-12)
    # Grouping and a worker process's pickle change nothing.
    regrouped = contracts[0] + sum(contracts[1:]) if len(contracts) > 2 else contracts[1] + contracts[0]
    assert engine(regrouped) == pytest.approx(expected, rel=1e-9, abs=1e-12)
    assert engine(pickle.loads(pickle.dumps(total))) == pytest.approx(expected, rel=1e-9, abs=1e-12)
    # A sum travels before its parts are combined (they are on first reading).
    assert engine(pickle.loads(pickle.dumps(sum(contracts)))) == pytest.approx(expected, rel=1e-9, abs=1e-12)


def test_a_sum_keeps_an_american_on_the_grid() -> None:
    american = P.american_option(M.asset, M.time(0.0), T1, 100.0)
    total = american + P.zero_coupon_bond(T1)
    assert total.grid_exercise() == "CONTINUOUS"
    on_grid = total.for_grid(0.002)
    assert on_grid is not total and on_grid is total.for_grid(0.002)
    # an exercise at the start and at every step
    assert sum(e.op == ">" for e in on_grid.events) == 1 + len(P.grid_exercise_dates(M.time(0.0), T1, 0.002))


@pytest.mark.parametrize(("parts", "message"), [
    (lambda: [P.american_option(M.asset, M.time(0.0), T1, 100.0), P.bermudan_option(M.asset, QUARTERS, 100.0)],
     "different exercise rules"),
    (lambda: [P.forward(M.asset, T1, 100.0), Contract()], "contract 1 of the sum has no rows"),
])
def test_sums_that_cannot_combine_are_refused(parts: Callable[[], list[Any]], message: str) -> None:
    a, b = parts()
    with pytest.raises(ContractError, match=message):
        a + b
    with pytest.raises(TypeError):
        a + 1.0
