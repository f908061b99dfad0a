"""Early exercise on the grid: American and Bermudan puts.

Run from the repository root after the extension is built:

    .venv/bin/python bench/bench_fd_american.py [--quick]

Installs QuantLib into the running environment when missing (the test
install never needs it) and prints three comparisons, each measured side by
side in this one run:

1. An American put (S = K = 100, r = 5%, sigma = 20%, one year) exercisable at
   every step of a 400-step x 801-node grid, against QuantLib's
   FdBlackScholesVanillaEngine (American exercise, Crank-Nicolson, no
   damping steps, the same steps and nodes), with both errors against a
   converged reference (both engines at 4000 steps x 8001 nodes; their
   difference is printed as the reference's own uncertainty).
2. 800 exercise dates on 800 steps x 1601 nodes against a European put on
   the same grid.
3. `american_option` with 50 dates (a track per exercise date) at 1000 steps
   x 801 nodes against the same put written in two tracks (one exercise
   track, restarted at each date): equal prices, and the time of each.

Times are the best of several runs, in CPU time of this process (the engines
run on the calling thread), with the wall time beside; the machine may be
shared, so compare the ratios of one run.
"""

from __future__ import annotations

import math
import os
import sys
import time

import numpy as np

import _morvik
from morvik import products
from morvik.contract import Contract

from bench_fd import ensure

S0, K, R, VOL = 100.0, 100.0, 0.05, 0.2
YEAR_MS = 31_536_000_000
QUICK = "--quick" in sys.argv


def best_time(fn, min_total=0.3, min_runs=3):
    """Fastest of repeated calls: (CPU seconds, wall seconds, result)."""
    best_cpu = best_wall = math.inf
    runs, total, result = 0, 0.0, None
    while runs < min_runs or total < min_total:
        c0, w0 = time.process_time(), time.perf_counter()
        result = fn()
        cpu, wall = time.process_time() - c0, time.perf_counter() - w0
        best_cpu, best_wall = min(best_cpu, cpu), min(best_wall, wall)
        runs, total = runs + 1, total + wall
    return best_cpu, best_wall, result


# --- ours ---------------------------------------------------------------------


def dataset(n_x: int, steps_per_year: int, max_x: float) -> dict:
    return {
        "BASE": "USD", "PRICING_TS": 0,
        "ASSETS": {"USD": ("ZERO_RATES", np.array([[0.0, R], [10.0, R]])),
                   "STK": ("FORWARDS", np.array([[0.0, S0], [10.0, S0 * math.exp(R * 10.0)]]))},
        "FD": {"N_X": n_x, "MAX_X": max_x, "TIMESTEP": 1.0 / steps_per_year},
        "BS": {"VOL": VOL, "ASSET": "STK"},
    }


def ours(contract, n_x: int, steps: int, max_x: float):
    events, ds = contract.to_batch(), dataset(n_x, steps, max_x)
    return best_time(lambda: _morvik.fd_blackscholes_price(events, None, ds, {}))


def at_every_step(steps: int) -> Contract:
    """The put with an exercise date on every rung of the grid's ladder."""
    return products.bermudan_option("STK", products.grid_exercise_dates(0, YEAR_MS, 1.0 / steps), K, kind="put")


def european(steps: int) -> Contract:
    return products.european_option("STK", YEAR_MS, K, kind="put")


def two_track_put(dates: list[int]) -> object:
    """The put with one exercise track, restarted at each earlier date by a
    row that adds −1 times the track to itself. Only the grid reads a track
    reference's quantity (the other engines take it as 1), so the package's
    contracts refuse it; the raw batch is built here."""
    from events_util import make_events

    rows = []
    for d in dates:
        rows += [(d, "price", ">", 1.0, "ex"), (d, "ex", "+", K, "USD"), (d, "ex", "+", -1.0, "STK")]
        if d != dates[-1]:
            rows.append((d, "ex", "+", -1.0, "ex"))
    return make_events(*(list(c) for c in zip(*rows)))


# --- QuantLib -------------------------------------------------------------------


def quantlib_put(ql, steps: int, nodes: int):
    today = ql.Date(1, 1, 2025)
    ql.Settings.instance().evaluationDate = today
    dc = ql.Actual365Fixed()
    process = ql.BlackScholesMertonProcess(
        ql.QuoteHandle(ql.SimpleQuote(S0)),
        ql.YieldTermStructureHandle(ql.FlatForward(today, 0.0, dc, ql.Continuous)),
        ql.YieldTermStructureHandle(ql.FlatForward(today, R, dc, ql.Continuous)),
        ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), VOL, dc)))
    option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, K), ql.AmericanExercise(today, today + 365))

    def price():
        option.setPricingEngine(
            ql.FdBlackScholesVanillaEngine(process, steps, nodes, 0, ql.FdmSchemeDesc.CrankNicolson()))
        return option.NPV()
    return price


# --- the three comparisons -------------------------------------------------------------


MAX_X = 0.5  # two and a half standard deviations of the one-year log-spot each side


def quantlib_comparison(ql) -> dict:
    steps, n_x = (100, 100) if QUICK else (400, 400)
    fine_steps, fine_n_x = (1000, 1000) if QUICK else (4000, 4000)
    ref_ours = ours(at_every_step(fine_steps), fine_n_x, fine_steps, MAX_X)[2]
    ref_ql = quantlib_put(ql, fine_steps, 2 * fine_n_x + 1)()
    reference = 0.5 * (ref_ours + ref_ql)
    c_ours, w_ours, p_ours = ours(at_every_step(steps), n_x, steps, MAX_X)
    c_ql, w_ql, p_ql = best_time(quantlib_put(ql, steps, 2 * n_x + 1))
    return dict(steps=steps, nodes=2 * n_x + 1, cpu_ours=c_ours, wall_ours=w_ours, cpu_ql=c_ql, wall_ql=w_ql,
                err_ours=abs(p_ours - reference), err_ql=abs(p_ql - reference), reference=reference,
                reference_spread=abs(ref_ours - ref_ql), p_ours=p_ours, p_ql=p_ql)


def dates_vs_european() -> dict:
    steps, n_x = (200, 200) if QUICK else (800, 800)
    c_am, w_am, p_am = ours(at_every_step(steps), n_x, steps, MAX_X)
    c_eu, w_eu, p_eu = ours(european(steps), n_x, steps, MAX_X)
    return dict(steps=steps, nodes=2 * n_x + 1, cpu_am=c_am, wall_am=w_am, cpu_eu=c_eu, wall_eu=w_eu,
                p_am=p_am, p_eu=p_eu)


def tracks_comparison() -> dict:
    steps, n_x = (250, 400) if QUICK else (1000, 400)
    contract = products.american_option("STK", 0, YEAR_MS, K, kind="put", exercises=50)
    dates = sorted({e.time_ms for e in contract.events})
    ds = dataset(n_x, steps, MAX_X)
    many = contract.to_batch()
    two = two_track_put(dates)
    c_many, w_many, p_many = best_time(lambda: _morvik.fd_blackscholes_price(many, None, ds, {}))
    c_two, w_two, p_two = best_time(lambda: _morvik.fd_blackscholes_price(two, None, ds, {}))
    return dict(steps=steps, nodes=2 * n_x + 1, tracks=len(contract.tracks), cpu_many=c_many, wall_many=w_many,
                cpu_two=c_two, wall_two=w_two, same=p_many == p_two, p=p_many)


def load_text() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f}, {five:.2f}, {fifteen:.2f} on {os.cpu_count()} cores"


def main():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    ql = ensure("QuantLib", "QuantLib")
    print(load_text())
    q = quantlib_comparison(ql)
    print(f"American put, exercise at every step, {q['steps']} steps x {q['nodes']} nodes "
          f"(reference {q['reference']:.6f}, ours and QuantLib at the fine grid differ by {q['reference_spread']:.1e}):")
    print(f"  ours     {q['cpu_ours'] * 1e3:8.2f} ms CPU ({q['wall_ours'] * 1e3:.2f} ms wall), "
          f"price {q['p_ours']:.6f}, error {q['err_ours']:.4e}")
    print(f"  QuantLib {q['cpu_ql'] * 1e3:8.2f} ms CPU ({q['wall_ql'] * 1e3:.2f} ms wall), "
          f"price {q['p_ql']:.6f}, error {q['err_ql']:.4e}")
    print(f"  ours / QuantLib: {q['cpu_ours'] / q['cpu_ql']:.2f} (CPU), {q['wall_ours'] / q['wall_ql']:.2f} (wall)")
    d = dates_vs_european()
    print(f"{d['steps']} exercise dates on {d['steps']} steps x {d['nodes']} nodes: "
          f"{d['cpu_am'] * 1e3:.2f} ms CPU ({d['wall_am'] * 1e3:.2f} wall), European "
          f"{d['cpu_eu'] * 1e3:.2f} ms CPU ({d['wall_eu'] * 1e3:.2f} wall): "
          f"{d['cpu_am'] / d['cpu_eu']:.2f}x (CPU), {d['wall_am'] / d['wall_eu']:.2f}x (wall)")
    t = tracks_comparison()
    print(f"american_option, 50 dates ({t['tracks']} tracks) at {t['steps']} steps x {t['nodes']} nodes: "
          f"{t['cpu_many'] * 1e3:.2f} ms CPU ({t['wall_many'] * 1e3:.2f} wall); two tracks "
          f"{t['cpu_two'] * 1e3:.2f} ms CPU ({t['wall_two'] * 1e3:.2f} wall): "
          f"{t['cpu_many'] / t['cpu_two']:.2f}x; same price bit for bit: {t['same']}")
    print(load_text())


if __name__ == "__main__":
    main()
