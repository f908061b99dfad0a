"""Early exercise on the grid: American and Bermudan puts.

Run from the repository root after the extension is built:

    .venv/bin/python bench/bench_fd_american.py [--quick | --table[=SDS]]

Installs QuantLib into the running environment when missing (the test
install never needs it) and prints three comparisons, each measured side by
side in this one run:

1. An American put (S = K = 100, r = 5%, sigma = 20%, one year) exercisable at
   every step of a 400-step x 801-node grid, against QuantLib's
   FdBlackScholesVanillaEngine (American exercise, Crank-Nicolson, no
   damping steps, the same steps and nodes), with both errors against a
   converged reference (both engines at 4000 steps x 8001 nodes; their
   difference is printed as the reference's own uncertainty). Then ours
   with the FD key EXERCISE = CONTINUOUS (what the package uses for an
   American), every price against the American itself (exercise at 4000 and
   8000 steps, extrapolated: the 4000-step reference still lacks 1.5e-4),
   and the error split into the part of exercising at 400 dates only (the
   same Bermudan on the fine grid) and the grid's own.
2. 800 exercise dates on 800 steps x 1601 nodes against a European put on
   the same grid, at the dates and with continuous exercise.
3. `american_option` with 50 dates (a track per exercise date) at 1000 steps
   x 801 nodes against the same put written in two tracks (one exercise
   track, restarted at each date): equal prices, and the time of each.

With --table it prints instead the errors of exercise at every step, by
default and continuous, and QuantLib's over 54 puts (spots 90-110,
volatilities 20% and 40%, 0.6-2 years, 200 x 401 to 800 x 1601, MAX_X of
SDS standard deviations, 4 if not given); about ten minutes.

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

from bench_fd import ensure, quantlib_process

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


def ours(contract, n_x: int, steps: int, max_x: float, exercise: str | None = None):
    events, ds = contract.to_batch(), dataset(n_x, steps, max_x)
    if exercise is not None:
        ds["FD"]["EXERCISE"] = exercise
    return best_time(lambda: _morvik.fd_blackscholes_price(events, None, ds, {}))


def once(contract, n_x: int, steps: int, max_x: float) -> float:
    return _morvik.fd_blackscholes_price(contract.to_batch(), None, dataset(n_x, steps, max_x), {})


def at_every_step(steps: int) -> Contract:
    """The put with an exercise date on every rung of the grid's ladder."""
    return products.bermudan_option("STK", products.grid_exercise_dates(0, YEAR_MS, 1.0 / steps), K, kind="put")


def every_kth_step(steps: int, k: int) -> Contract:
    """The put exercisable at every k-th step of a `steps`-step ladder."""
    return products.bermudan_option("STK", products.grid_exercise_dates(0, YEAR_MS, k / steps), K, kind="put")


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
    today, process = quantlib_process(ql, S0, R, VOL)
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
    ref_ours = once(at_every_step(fine_steps), fine_n_x, fine_steps, MAX_X)
    ref_ql = quantlib_put(ql, fine_steps, 2 * fine_n_x + 1)()
    reference = 0.5 * (ref_ours + ref_ql)
    # Both fine prices still exercise at 4000 dates only, a first-order
    # error (1.5e-4 here): the American itself is the extrapolation from 4000
    # and 8000 dates on the same nodes. (Coarser pairs are not yet in the
    # first-order regime on these fine nodes: 2000 and 4000 give 4e-5 more.)
    american = 2.0 * once(at_every_step(2 * fine_steps), fine_n_x, 2 * fine_steps, MAX_X) - ref_ours
    # What the 400 dates alone cost: the same Bermudan on the fine grid.
    bermudan = once(every_kth_step(fine_steps, fine_steps // steps), fine_n_x, fine_steps, MAX_X)
    c_ours, w_ours, p_ours = ours(at_every_step(steps), n_x, steps, MAX_X)
    c_cont, w_cont, p_cont = ours(at_every_step(steps), n_x, steps, MAX_X, "CONTINUOUS")
    c_ql, w_ql, p_ql = best_time(quantlib_put(ql, steps, 2 * n_x + 1))
    return dict(steps=steps, nodes=2 * n_x + 1, cpu_ours=c_ours, wall_ours=w_ours, cpu_ql=c_ql, wall_ql=w_ql,
                cpu_cont=c_cont, wall_cont=w_cont, p_cont=p_cont,
                err_ours=abs(p_ours - reference), err_ql=abs(p_ql - reference), err_cont=abs(p_cont - reference),
                reference=reference, reference_spread=abs(ref_ours - ref_ql), p_ours=p_ours, p_ql=p_ql,
                american=american, bermudan=bermudan)


def dates_vs_european() -> dict:
    steps, n_x = (200, 200) if QUICK else (800, 800)
    c_am, w_am, p_am = ours(at_every_step(steps), n_x, steps, MAX_X)
    c_cont, w_cont, p_cont = ours(at_every_step(steps), n_x, steps, MAX_X, "CONTINUOUS")
    c_eu, w_eu, p_eu = ours(european(steps), n_x, steps, MAX_X)
    return dict(steps=steps, nodes=2 * n_x + 1, cpu_am=c_am, wall_am=w_am, cpu_eu=c_eu, wall_eu=w_eu,
                cpu_cont=c_cont, wall_cont=w_cont, p_am=p_am, p_eu=p_eu)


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


# --- continuous exercise over a table of puts (--table; about ten minutes) -----------


def put_price(spot: float, vol: float, years: float, steps: int, n_x: int, max_x: float, exercise: str) -> float:
    """Ours: the put (strike K, rate R) exercisable at every step."""
    expiry = round(years * YEAR_MS)
    contract = products.bermudan_option("STK", products.grid_exercise_dates(0, expiry, years / steps), K, kind="put")
    ds = dataset(n_x, 1, max_x)
    ds["FD"].update(TIMESTEP=years / steps, EXERCISE=exercise, MAX_NODE_STEPS=10**16)
    ds["ASSETS"]["STK"] = ("FORWARDS", np.array([[0.0, spot], [10.0, spot * math.exp(R * 10.0)]]))
    ds["BS"]["VOL"] = vol
    return _morvik.fd_blackscholes_price(contract.to_batch(), None, ds, {})


def quantlib_table_put(ql, spot: float, vol: float, years: float, steps: int, nodes: int) -> float:
    today, process = quantlib_process(ql, spot, R, vol)
    days = round(years * 365)  # whole days: the maturities below are
    option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, K), ql.AmericanExercise(today, today + days))
    option.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, steps, nodes, 0, ql.FdmSchemeDesc.CrankNicolson()))
    return option.NPV()


def continuous_table(ql, sds: float = 4.0) -> None:
    """Errors against the American (exercise at 8000 and 16000 steps on
    16001 nodes over 6 standard deviations, extrapolated) of exercise at the
    steps (the engine's default), continuous exercise, and QuantLib."""
    print(f"put, strike {K:g}, r {R:g}; MAX_X {sds:g} standard deviations; errors x 1e-4")
    print(f"{'spot':>5} {'vol':>4} {'T':>4} {'steps x nodes':>14} | {'dates':>8} {'contin.':>8} {'QuantLib':>8}")
    ratios = []
    for vol in (0.2, 0.4):
        for years in (0.6, 1.0, 2.0):
            for spot in (90.0, 100.0, 110.0):
                wide = 6.0 * vol * math.sqrt(years)
                fine = [put_price(spot, vol, years, n, 8000, wide, "DATES") for n in (8000, 16000)]
                american = 2.0 * fine[1] - fine[0]
                for steps in (200, 400, 800):
                    max_x = sds * vol * math.sqrt(years)
                    d = put_price(spot, vol, years, steps, steps, max_x, "DATES") - american
                    c = put_price(spot, vol, years, steps, steps, max_x, "CONTINUOUS") - american
                    q = quantlib_table_put(ql, spot, vol, years, steps, 2 * steps + 1) - american
                    ratios.append(abs(d) / abs(c))
                    print(f"{spot:5.0f} {vol:4.1f} {years:4.1f} {steps:6d} x {2 * steps + 1:<5d} | "
                          f"{d * 1e4:8.3f} {c * 1e4:8.3f} {q * 1e4:8.3f}", flush=True)
    ratios.sort()
    print(f"error at the dates / continuous: least {ratios[0]:.1f}, median {ratios[len(ratios) // 2]:.1f}, "
          f"most {ratios[-1]:.0f}")


def load_text() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f}, {five:.2f}, {fifteen:.2f} on {os.cpu_count()} cores"


def main():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    ql = ensure("QuantLib", "QuantLib")
    print(load_text())
    table = [a for a in sys.argv if a.startswith("--table")]
    if table:
        continuous_table(ql, float(table[0].partition("=")[2] or 4.0))
        return
    q = quantlib_comparison(ql)
    print(f"American put, exercise at every step, {q['steps']} steps x {q['nodes']} nodes "
          f"(reference {q['reference']:.6f}, ours and QuantLib at the fine grid differ by {q['reference_spread']:.1e}):")
    print(f"  ours     {q['cpu_ours'] * 1e3:8.2f} ms CPU ({q['wall_ours'] * 1e3:.2f} ms wall), "
          f"price {q['p_ours']:.6f}, error {q['err_ours']:.4e}")
    print(f"  QuantLib {q['cpu_ql'] * 1e3:8.2f} ms CPU ({q['wall_ql'] * 1e3:.2f} ms wall), "
          f"price {q['p_ql']:.6f}, error {q['err_ql']:.4e}")
    print(f"  ours / QuantLib: {q['cpu_ours'] / q['cpu_ql']:.2f} (CPU), {q['wall_ours'] / q['wall_ql']:.2f} (wall)")
    print(f"  ours, EXERCISE CONTINUOUS {q['cpu_cont'] * 1e3:8.2f} ms CPU ({q['wall_cont'] * 1e3:.2f} ms wall), "
          f"price {q['p_cont']:.6f}, error {q['err_cont']:.4e}; / QuantLib {q['cpu_cont'] / q['cpu_ql']:.2f} (CPU)")
    a, b = q["american"], q["bermudan"]
    print(f"  against the American {a:.6f} (exercise at 4000 and 8000 steps of 8001 nodes, extrapolated): "
          f"ours {q['p_ours'] - a:+.4e}, QuantLib {q['p_ql'] - a:+.4e}, ours continuous {q['p_cont'] - a:+.4e}; "
          f"the bench reference is off by {q['reference'] - a:+.2e}")
    print(f"  split: {q['steps']} exercise dates instead of continuous exercise {b - a:+.4e} (the Bermudan on "
          f"4000 x 8001 {b:.6f}); the grid's own error on that Bermudan: ours {q['p_ours'] - b:+.4e}, "
          f"QuantLib {q['p_ql'] - b:+.4e}")
    d = dates_vs_european()
    print(f"{d['steps']} exercise dates on {d['steps']} steps x {d['nodes']} nodes: "
          f"{d['cpu_am'] * 1e3:.2f} ms CPU ({d['wall_am'] * 1e3:.2f} wall), European "
          f"{d['cpu_eu'] * 1e3:.2f} ms CPU ({d['wall_eu'] * 1e3:.2f} wall): "
          f"{d['cpu_am'] / d['cpu_eu']:.2f}x (CPU), {d['wall_am'] / d['wall_eu']:.2f}x (wall); "
          f"EXERCISE CONTINUOUS {d['cpu_cont'] * 1e3:.2f} ms CPU: {d['cpu_cont'] / d['cpu_eu']:.2f}x")
    t = tracks_comparison()
    print(f"american_option, 50 dates ({t['tracks']} tracks) at {t['steps']} steps x {t['nodes']} nodes: "
          f"{t['cpu_many'] * 1e3:.2f} ms CPU ({t['wall_many'] * 1e3:.2f} wall); two tracks "
          f"{t['cpu_two'] * 1e3:.2f} ms CPU ({t['wall_two'] * 1e3:.2f} wall): "
          f"{t['cpu_many'] / t['cpu_two']:.2f}x; same price bit for bit: {t['same']}")
    print(load_text())


if __name__ == "__main__":
    main()
