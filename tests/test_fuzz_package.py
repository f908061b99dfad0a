"""The package's public API under seeded fuzzing (fuzz/fuzz_package.py), and
the faults it found: each now a named refusal of the package's error family
or a right answer."""

from __future__ import annotations

import datetime as dt
import math
import os
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pytest

import morvik
from morvik import Curve, FlatMarket, GBM, CurvePaths, bump_greeks, events_batch, grid_greeks, monte_carlo, price
from morvik import price_many, richardson
from morvik import products as P
from morvik.errors import (
    ArgumentError,
    ArgumentTypeError,
    ContractError,
    FileFormatError,
    ImpliedVolError,
    MarketError,
    MorvikError,
    PricingError,
    ScheduleError,
)
from morvik.market.schedule import add_tenor
from morvik.models.black_scholes import implied_vol
from morvik.risk.report import risk

ROOT = Path(__file__).resolve().parents[1]
FUZZ = ROOT / "fuzz" / "fuzz_package.py"
M = FlatMarket(n_x=100, timestep=0.01)
BOND = P.zero_coupon_bond(M.time(1.0))


def _run(args: list[str], timeout: float = 240) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=timeout, cwd=ROOT)


def test_quick_fuzz_run_finds_nothing_bad() -> None:
    # 300 cases of every kind; the long runs are in the README ("Reliability checks")
    done = _run([str(FUZZ), "--cases", "300", "--seed", "11", "--workers", "3", "--timeout", "60"])
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]
    total = next(line for line in done.stdout.splitlines() if line.startswith("total"))
    ok, refused, *bad = (int(x) for x in total.split()[1:])
    assert ok + refused == 300 and not any(bad)
    assert ok >= 60  # the plausible cases reach a number, not only refusals


def test_the_pool_classifies_each_kind_of_fault() -> None:
    # Cases that fault on purpose, through the real pool: a builtin error, a
    # NaN price from finite input, a hang past the alarm, a hang in native code
    # past the watchdog, a crash; the pool survives all of them.
    script = textwrap.dedent(f"""
        import os, signal, sys, time
        sys.path.insert(0, {str(FUZZ.parent)!r})
        import fuzz_package as F

        def stuck_in_native(d):
            signal.signal(signal.SIGALRM, signal.SIG_IGN)  # as a C loop that never returns to Python
            time.sleep(60)

        F.CASES[:] = [
            ("refused", lambda d: F.flat_market(d).time("nonsense"), 1),
            ("builtin", lambda d: {{}}["key"], 1),
            ("nan", lambda d: float("nan"), 1),
            ("ok", lambda d: 1.0, 1),
            ("sleeps", lambda d: time.sleep(60), 1),
            ("native", stuck_in_native, 1),
            ("segv", lambda d: os.kill(os.getpid(), signal.SIGSEGV), 1),
        ]
        results = F.run_pool(0, range(60), workers=3, timeout=1, grace=2)
        seen = {{}}
        for _, name, cls, detail in results:
            seen.setdefault(name, set()).add(cls)
        print(sorted((k, sorted(v)) for k, v in seen.items()))
    """)
    done = _run(["-c", script], timeout=200)
    assert done.returncode == 0, done.stderr[-3000:]
    seen = dict(eval(done.stdout.strip().splitlines()[-1]))
    assert seen == {
        "builtin": ["undocumented"], "nan": ["non_finite"], "native": ["hang"], "ok": ["ok"],
        "refused": ["refused"], "segv": ["crash"], "sleeps": ["hang"],
    }


def _bumped(method: str, block: str, **changes: Any) -> dict[str, Any]:
    data = dict(M.dataset(method))
    data[block] = dict(data[block], **changes)
    return data


def _write_csv(tmp: Path) -> None:
    BOND.write(tmp / "bond.csv")


def _bad_csv(tmp: Path) -> Any:
    (tmp / "c.csv").write_text("time,track,op,quantity,unit\n0,price,+,x,USD\n")
    return morvik.read_events(tmp / "c.csv")


def _json_rows(tmp: Path) -> Any:
    from morvik.files import read_contract

    (tmp / "c.json").write_text('{"events": [1, 2]}')
    return read_contract(tmp / "c.json")


REFUSED: list[tuple[str, Callable[[Path], Any], type[MorvikError], str]] = [
    # (what, call, family class, words the message must hold); each failed with a bare builtin error before
    ("curve of ragged rates", lambda _: Curve.from_zero_rates([0, 1], [0.01, [1, 2]]), MarketError, "rates"),
    ("forward past a double", lambda _: Curve.from_flat_forward(100.0, growth=0.5, horizon=5000.0), MarketError,
     "overflows"),
    ("discount far out", lambda _: Curve.from_flat_rate(-0.05, horizon=1e308).discount(1e306), MarketError, "1e+306"),
    ("curve time None", lambda _: Curve.from_flat_rate(0.05).forward(None), ArgumentTypeError, "curve time"),
    ("r·t past a double", lambda _: Curve.from_flat_rate(-1e308, horizon=1e308), MarketError, "r·t"),
    ("NaN years", lambda _: M.time(float("nan")), ArgumentError, "market.time(nan)"),
    ("years past int64", lambda _: M.time(10**400), ArgumentError, "years"),
    ("rate as text", lambda _: FlatMarket(rate="0.05"), ArgumentTypeError, "FlatMarket rate"),
    ("tenor past 9999", lambda _: add_tenor(dt.date(9999, 1, 1), "1Y"), ScheduleError, "'1Y'"),
    ("price as text", lambda _: implied_vol("5", 100.0, 100.0, 1.0), ArgumentTypeError, "price"),
    ("rate overflowing", lambda _: implied_vol(5.0, 100.0, 100.0, 1.0, rate=-1e300), ImpliedVolError, "decimals"),
    ("notional past a double", lambda _: P.zero_coupon_bond(0, notional=10**400), ContractError, "notional"),
    ("dates as one int", lambda _: P.bermudan_option("SPX", 5, 100.0), ContractError, "sequence of times"),
    ("complex correction", lambda _: P.barrier_option("SPX", M.time(1.0), 100.0, 120.0, [M.time(0.5), M.time(1.0)],
                                                      continuity_correction=1j), ContractError, "continuity"),
    ("column Arrow cannot read", lambda _: events_batch(
        {"time": [5, dt.date(2026, 1, 1)], "track": ["p"] * 2, "op": ["+"] * 2, "quantity": [1.0] * 2,
         "unit": ["USD"] * 2}), ContractError, "column 'time'"),
    ("tracks as a number", lambda _: events_batch(BOND.to_table(), tracks=3), ContractError, "tracks"),
    ("CSV quantity text", _bad_csv, FileFormatError, "c.csv"),
    ("JSON rows not objects", _json_rows, FileFormatError, "one object per row"),
    ("events under .csv", _write_csv, ArgumentError, "bond.csv"),
    ("amounts overflowing", lambda _: price(P.zero_coupon_bond(M.time(1.0), notional=1e308)
                                            + P.zero_coupon_bond(M.time(2.0), notional=1e308),
                                            M.dataset("fixed"), "fixed"), PricingError, "1e+308"),
    ("NaN rate volatility", lambda _: price(BOND, _bumped("fd_hw", "HW", VOL=math.nan), "fd_hw"), MarketError, "HW.VOL"),
    ("fractional N_X", lambda _: price(BOND, _bumped("fd_hw", "FD", N_X=100.5), "fd_hw"), MarketError, "FD.N_X"),
    ("missing model key", lambda _: price(BOND, dict(M.dataset("fd_hw"), HW={"VOL": 0.01}), "fd_hw"), MarketError,
     "MEANREV"),
    ("dataset without BASE", lambda _: price(BOND, {"PRICING_TS": 0, "ASSETS": {}}, "fixed"), MarketError, "BASE"),
    ("batch without a time column", lambda _: price(BOND.to_batch().drop_columns(["time"]), M.dataset("fd_bs"),
                                                    "fd_bs"), ContractError, "no column 'time'"),
    ("CurvePaths to monte_carlo", lambda _: monte_carlo(BOND, M.dataset("mc"), CurvePaths()), ArgumentTypeError,
     "CurvePaths"),
    ("batches past memory", lambda _: monte_carlo(BOND, M.dataset("mc"), M.simulator(), batches=10**30),
     PricingError, "batches"),
    ("risk past a double", lambda _: risk(P.zero_coupon_bond(M.time(1.0), notional=-1e308), M.dataset("fixed"),
                                          "fixed"), PricingError, "overflow"),
    ("volatility near the smallest double", lambda _: price(P.american_option("SPX", 0, M.time(1.0), 100.0),
                                                            FlatMarket(vol=1e-320).dataset("fd_bs"), "fd_bs"),
     MarketError, "volatility near 0"),
    ("spot bump of -2", lambda _: bump_greeks(P.european_option("SPX", M.time(1.0), 100.0), M, "fd_bs",
                                               spot_bump=-2.0), PricingError, "spot_bump"),
    ("Greeks past a double", lambda _: bump_greeks(P.forward("SPX", M.time(1.0), 0.0, quantity=1.5e306), M, "fixed"),
     PricingError, "overflow"),
    ("grid Greeks of a text N_X", lambda _: grid_greeks(BOND, _bumped("fd_bs", "FD", N_X="5%"), "fd_bs"), MarketError,
     "FD.N_X"),
    ("richardson of order 0", lambda _: richardson(BOND, M.dataset("fd_bs"), "fd_bs", order=0.0), PricingError,
     "order"),
    ("NaN key tenor", lambda _: risk(BOND, M.dataset("fixed"), "fixed", key_tenors=[1.0, math.nan]), PricingError,
     "tenors"),
    ("key tenors as text", lambda _: risk(BOND, M.dataset("fixed"), "fixed", key_tenors="1,2"), PricingError,
     "key_tenors"),
    ("chunksize as text", lambda _: price_many([BOND], M.dataset("fixed"), "fixed", chunksize="2"), PricingError,
     "chunksize"),
    ("asset as a list", lambda _: GBM(["SPX"], M.curves()["SPX"], 0.2, M.curves()["USD"], paths=10), MarketError,
     "asset"),
    ("negative seed", lambda _: GBM("SPX", M.curves()["SPX"], 0.2, M.curves()["USD"], paths=10, seed=-1), MarketError,
     "seed"),
]


def _schedule() -> Any:
    from morvik.market.schedule import Schedule

    return Schedule.from_dates(dt.date(2026, 1, 15), "5Y", frequency=2)


@pytest.mark.parametrize("what, call, family, words", REFUSED, ids=[r[0] for r in REFUSED])
def test_hostile_arguments_are_refused_by_name(tmp_path: Path, what: str, call: Callable[[Path], Any],
                                               family: type[MorvikError], words: str) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # odd inputs may warn before they are refused
        with pytest.raises(family) as info:
            call(tmp_path)
    assert words in str(info.value)


def test_the_right_answers_stay() -> None:
    # the mended paths keep their numbers where the input is good
    assert price(BOND, _bumped("fd_hw", "FD", N_X=100.0), "fd_hw") == price(BOND, M.dataset("fd_hw"), "fd_hw")
    assert events_batch({"time": [2**53 + 1], "track": ["price"], "op": ["+"], "quantity": [2**53 + 1],
                         "unit": ["USD"]}).column("quantity")[0].as_py() == float(2**53)
    # an order past the double's range: the extrapolation adds nothing to the fine price
    steep = richardson(P.european_option("SPX", M.time(1.0), 100.0), M.dataset("fd_bs"), "fd_bs", order=5000.0)
    assert steep.price == steep.fine and steep.error_estimate == 0.0
    vol = implied_vol(M.black_scholes(1.0).price(105.0, "call"), 100.0, 105.0, 1.0, rate=0.05)
    assert vol == pytest.approx(0.2, abs=1e-10)


def test_write_events_takes_a_contract(tmp_path: Path) -> None:
    morvik.write_events(BOND, tmp_path / "bond.parquet")
    assert morvik.read_events(tmp_path / "bond.parquet").equals(BOND.to_batch())


def test_datetime64_before_an_integer_is_refused_not_a_crash() -> None:
    # pyarrow ends the process on such a list; the package must refuse it first (in a child: a crash ends it)
    script = textwrap.dedent("""
        import numpy as np
        from morvik import events_batch
        from morvik.errors import ContractError
        for times in ([np.datetime64("NaT"), np.int64(3)], [1, np.datetime64("2026-01-01", "D"), np.int64(3)]):
            try:
                events_batch({"time": times, "track": ["price"] * len(times), "op": ["+"] * len(times),
                              "quantity": [1.0] * len(times), "unit": ["USD"] * len(times)})
            except ContractError as exc:
                assert "column 'time'" in str(exc)
            else:
                raise AssertionError("accepted")
        b = events_batch({"time": [np.datetime64("2026-01-01", "ms")], "track": ["price"], "op": ["+"],
                          "quantity": [1.0], "unit": ["USD"]})
        assert b.column("time").cast("int64")[0].as_py() == 1767225600000
        print("refused")
    """)
    done = _run(["-c", script], timeout=60)
    assert done.returncode == 0 and done.stdout.strip() == "refused", (done.returncode, done.stderr[-2000:])
