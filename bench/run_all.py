"""Every benchmark of bench/ in one run, side by side: `make bench`.

Prints one table of ratios (ours against NumPy, QuantLib, the bare kernel,
or the part of the call that is not the engine) measured in this one run,
and writes it to bench/results.md. The figures come from the benchmark
scripts themselves: their functions are imported where they offer them;
a script that only prints (or that must measure memory in a fresh process)
is run as a child and its output parsed. A script that is missing or fails
gets a line saying so; the other rows are still measured.

    .venv/bin/python bench/run_all.py [--quick]

--quick uses smaller sizes (for a smoke run; the figures are then noisier).
"""

from __future__ import annotations

import contextlib
import datetime
import importlib
import io
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import traceback
from dataclasses import dataclass
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))
QUICK = "--quick" in sys.argv


@dataclass
class Row:
    bench: str
    measure: str
    ours: str
    reference: str
    ratio: float | None  # ours / reference: below 1 means we are faster
    note: str = ""


def load(name: str):
    """The benchmark module, or None when it is not in bench/ (yet)."""
    if not (HERE / f"{name}.py").exists():
        return None
    return importlib.import_module(name)


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.2f} ms"


# ------------------------------------------------------------ the benches


def import_rows() -> list[Row]:
    m = load("bench_import")
    from events_util import one_event

    rows = 1_000_000 if QUICK else 10_000_000
    big = m.big_batch(rows)
    t_big = m.time_calls(big, 3)
    t_one = m.time_calls(one_event(), 2_000 if QUICK else 20_000)
    return [Row("events import", f"call up to the engine, {rows:,} rows vs 1 row", f"{t_big * 1e6:.2f} us",
                f"{t_one * 1e6:.2f} us", t_big / t_one, "no row is copied: the ratio stays near 1")]


def fixed_rows() -> list[Row]:
    m = load("bench_fixed")
    if QUICK:
        m.ROWS = 100_000
    import _morvik

    ds = m.dataset()
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        kernel = m.bare_kernel(tmp)
        for unit, label in (("USD", "paid in the base asset"), ("EUR", "paid in a forward asset")):
            r = m.side_by_side(unit, kernel, rounds=5)
            med, p = r["median"], r["prices"]
            agree = all(abs(p["ours"] - p[k]) <= 1e-9 * max(1.0, abs(p[k])) for k in ("numpy", "bare"))
            for ref, what in (("numpy", "vectorised NumPy PV"), ("bare", "bare C++ loop")):
                ratio, lo, hi = r[f"vs_{ref}"]
                out.append(Row("fixed_price", f"{m.ROWS:,} Plus events {label}: whole call vs {what}",
                               ms(med["ours"]), ms(med[ref]), ratio,
                               f"median of 5, ratios {lo:.2f}-{hi:.2f}; "
                               + ("prices agree" if agree else f"prices differ: {p}")))
            events = m.schedule(unit)
            total = m.best_of(lambda: _morvik.fixed_price(events, None, ds, {}), repeat=3, clock=time.thread_time)
            road = m.best_of(lambda: m.road_only(events), repeat=3, clock=time.thread_time)
            out.append(Row("fixed_price", "  of which import and Timetable build", ms(road), ms(total), road / total))
    return out


def mc_rows() -> list[Row]:
    script = HERE / "bench_mc.py"
    if not script.exists():
        return [Row("mc_price", "bench/bench_mc.py not present", "", "", None)]
    # its own children: one pinned core for the table, a fresh process per memory figure
    child = subprocess.run([sys.executable, str(script), "--json", *(["--quick"] if QUICK else [])],
                           capture_output=True, text=True, check=True)
    r = json.loads(child.stdout.strip().splitlines()[-1])
    m = load("bench_mc")
    one = r["one_core"]
    load_text = f"load {r['before']['load'][0]:.1f}-{r['after']['load'][0]:.1f} on {r['before']['cores']} cores"
    spread = lambda x: f"[{x['min']:.3g}-{x['max']:.3g}]"  # noqa: E731
    out = []
    for case in m.CASES:
        c = one[case]
        t = c["times"]
        shares = (f"simulator {c['share_simulator']:.0%} ({'Python' if c['python_simulator'] else 'native'}), "
                  + ("engine's own n/a" if c["share_engine"] is None else f"engine's own {c['share_engine']:.0%}"))
        agree = "prices within 3 s.e." if all(c["agree"].values()) else "PRICES DIFFER"
        first = True
        for ref, what in (("numpy", "vectorised NumPy pricer"), ("quantlib", "QuantLib MC engine"),
                          ("bare", "bare C++ loop (bench/native/mc_kernel.cpp)")):
            if ref not in c["ratios"]:
                continue
            note = f"median of {r['rounds']} on core {one['core']}, ratios {spread(c['ratios'][ref])}"
            if first:
                note += f"; {shares}; {agree}; {load_text}"
            out.append(Row("mc_price", f"{m.LABELS[case]}, {r['paths']:,} paths: vs {what} (CPU, one core)"
                           if first else f"  the same vs {what}", ms(t["morvik"]["median"]), ms(t[ref]["median"]),
                           c["ratios"][ref]["median"], note))
            first = False
    for case, b in r.get("back_to_back", {}).items():
        mo, nu = b["morvik"], b["numpy"]
        out.append(Row("mc_price", f"{m.LABELS[case]}: called back to back alone in a fresh process vs NumPy's the same "
                       "way (CPU, one core)", ms(mo["times"]["median"]), ms(nu["times"]["median"]),
                       mo["times"]["median"] / nu["times"]["median"],
                       f"median of {r['rounds']} on core {one['core']}, morvik [{mo['times']['min'] * 1e3:.1f}-"
                       f"{mo['times']['max'] * 1e3:.1f}] ms, "
                       f"{mo['faults']['median']:,.0f} minor faults a call (NumPy {nu['faults']['median']:,.0f}); "
                       + (f"the loop inside one reusing_buffers {ms(b['morvik_kept']['times']['median'])}, "
                          f"{b['morvik_kept']['faults']['median']:,.0f} faults a call; " if "morvik_kept" in b else "")
                       + load_text))
    for case, th in r["threads"].items():
        if th is None:
            continue
        for n, sp in th["speedup"].items():
            out.append(Row("mc_price", f"{m.LABELS[case]}: {n} threads vs 1 (wall time)",
                           ms(th["times"][n]["median"]), ms(th["times"]["1"]["median"]), 1.0 / sp["median"],
                           f"speedup {sp['median']:.2f}x {spread(sp)}; "
                           + ("bit-identical" if th["identical"] else "PRICES DIFFER") + f"; {load_text}"))
    if not any(r["threads"].values()):
        out.append(Row("mc_price", "threads inside one price", "", "", None, "no simulator takes a threads setting"))
    mo, nu = r["memory"]["morvik"], r["memory"]["numpy"]
    out.append(Row("mc_price", f"product Asian, {r['paths']:,} paths: memory growth over the call, fresh process",
                   f"{mo['growth_mb']:.1f} MB", f"{nu['growth_mb']:.1f} MB",
                   mo["growth_mb"] / nu["growth_mb"] if nu["growth_mb"] > 0 else None,
                   f"peak resident {mo['peak_mb']:.0f} vs {nu['peak_mb']:.0f} MB (NumPy pricer)"))
    out.append(Row("mc_price", "  minor page faults of the call", f"{mo['minor_faults']:,}", f"{nu['minor_faults']:,}",
                   mo["minor_faults"] / nu["minor_faults"] if nu["minor_faults"] else None))
    return out


def qmc_rows() -> list[Row]:
    m = load("bench_qmc")
    if m is None:
        return []
    seeds = 10 if QUICK else 40
    f = m.measure(seeds)
    p, s = f["pseudo"], f["sobol"]
    paths = f"{m.PATHS * m.BATCHES:,}"
    return [
        Row("mc QMC", f"16-fixing geometric Asian, {paths} paths: Sobol (Brownian bridge) rms true error vs pseudo",
            f"{s['true_error']:.2e}", f"{p['true_error']:.2e}", s["true_error"] / p["true_error"],
            f"{p['true_error'] / s['true_error']:.0f}x less error, against the closed form; {seeds} seeds"),
        Row("mc QMC", "  the RQMC error estimate (16 scrambles) vs pseudo's standard error", f"{s['estimate']:.2e}",
            f"{p['estimate']:.2e}", s["estimate"] / p["estimate"]),
        Row("mc QMC", "  Sobol: error estimate vs its true error", f"{s['estimate']:.2e}", f"{s['true_error']:.2e}",
            s["estimate"] / s["true_error"], f"time a price {s['seconds'] * 1e3:.0f} ms vs pseudo "
            f"{p['seconds'] * 1e3:.0f} ms"),
    ]


def fd_rows() -> list[Row]:
    m = load("bench_fd")
    if m is None:
        return [Row("fd_blackscholes_price", "bench/bench_fd.py not present", "", "", None)]
    ql = m.ensure("QuantLib", "QuantLib")
    process, option = m.quantlib_setup(ql)
    reference = m.closed_form()
    out = []
    grids = [(100, 100), (400, 400)] if QUICK else [(100, 100), (400, 400), (1000, 1000)]
    with tempfile.TemporaryDirectory() as tmp:
        kernel = m.bare_kernel(tmp)
        for n_x, steps in grids:
            node_steps = (2 * n_x + 1) * steps
            t_ours, p_ours = m.ours(n_x, steps)
            t_ql, p_ql = m.quantlib_engine(ql, process, option, n_x, steps)
            bare = kernel(2 * n_x + 1, steps)["fused"]
            ns_ours = t_ours / node_steps * 1e9
            out.append(Row("fd_blackscholes_price", f"ATM call, {n_x} x {steps} grid: vs QuantLib FD engine",
                           ms(t_ours), ms(t_ql), t_ours / t_ql,
                           f"errors {abs(p_ours - reference):.1e} (ours), {abs(p_ql - reference):.1e} (QuantLib)"))
            out.append(Row("fd_blackscholes_price", f"  ns per node-step vs the bare kernel", f"{ns_ours:.2f}",
                           f"{bare:.2f}", ns_ours / bare))
        rollback = m.rollback_harness(tmp)
        if rollback is not None:
            # Each live track is one more right-hand side through the same
            # elimination: what a track adds, against one track alone.
            one, four = rollback(400, 400, 1), rollback(400, 400, 4)
            for model, name in (("black_scholes", "Black-Scholes"), ("hull_white", "Hull-White")):
                extra = (4 * four[model] - one[model]) / 3
                out.append(Row("fd_blackscholes_price" if model == "black_scholes" else "fd_hullwhite_price",
                               f"  rollback alone, 400 x 400, {name}: each extra live track vs one track (ns per "
                               "node-step)", f"{extra:.2f}", f"{one[model]:.2f}", extra / one[model],
                               f"4 tracks: {four[model]:.2f} ns per node-step and track"))
    return out


def fd_american_rows() -> list[Row]:
    m = load("bench_fd_american")
    if m is None:
        return [Row("fd_blackscholes_price", "bench/bench_fd_american.py not present", "", "", None)]
    m.QUICK = QUICK
    ql = m.ensure("QuantLib", "QuantLib")
    q = m.quantlib_comparison(ql)
    d = m.dates_vs_european()
    t = m.tracks_comparison()
    return [
        Row("fd_blackscholes_price", f"American put, exercise at every step, {q['steps']} x {q['nodes']}: "
            "vs QuantLib FD engine (American, CN, same grid), CPU time", ms(q["cpu_ours"]), ms(q["cpu_ql"]),
            q["cpu_ours"] / q["cpu_ql"], f"errors {q['err_ours']:.2e} (ours), {q['err_ql']:.2e} (QuantLib)"),
        Row("fd_blackscholes_price", f"  the same with EXERCISE CONTINUOUS (the package's American), vs QuantLib, "
            "CPU time", ms(q["cpu_cont"]), ms(q["cpu_ql"]), q["cpu_cont"] / q["cpu_ql"],
            f"error {q['err_cont']:.2e}; against the extrapolated American {q['american']:.6f}: "
            f"{abs(q['p_cont'] - q['american']):.2e} (ours continuous), {abs(q['p_ours'] - q['american']):.2e} "
            f"(ours at the dates), {abs(q['p_ql'] - q['american']):.2e} (QuantLib)"),
        Row("fd_blackscholes_price", f"{d['steps']} exercise dates on {d['steps']} x {d['nodes']}: "
            "vs a European on the same grid, CPU time", ms(d["cpu_am"]), ms(d["cpu_eu"]), d["cpu_am"] / d["cpu_eu"]),
        Row("fd_blackscholes_price", f"  the same with EXERCISE CONTINUOUS, vs the European, CPU time",
            ms(d["cpu_cont"]), ms(d["cpu_eu"]), d["cpu_cont"] / d["cpu_eu"]),
        Row("fd_blackscholes_price", f"american_option, 50 dates ({t['tracks']} tracks), {t['steps']} x {t['nodes']}: "
            "vs the same put in two tracks, CPU time", ms(t["cpu_many"]), ms(t["cpu_two"]),
            t["cpu_many"] / t["cpu_two"], "same price bit for bit" if t["same"] else "PRICES DIFFER"),
    ]


def backtest_rows() -> list[Row]:
    script = HERE / "bench_backtest.py"
    if not script.exists():
        return [Row("backtest_csv", "bench/bench_backtest.py not present", "", "", None)]
    out = []
    for n in (100_000,) if QUICK else (100_000, 1_000_000):
        # its own child-process mode: one size, time and peak memory, as JSON
        child = subprocess.run([sys.executable, str(script), "--size", str(n)], capture_output=True, text=True,
                               check=True)
        r = json.loads(child.stdout.strip().splitlines()[-1])
        out.append(Row("backtest_csv", f"{n:,} events, cashflows recorded: import and build vs whole call",
                       ms(r["road"]), ms(r["total"]), r["road"] / r["total"],
                       f"{r['total'] / n * 1e9:.0f} ns/event, peak +{r['peak_growth_mb']:.0f} MB"))
    m = load("bench_backtest")
    e = m.expression_overhead(50_000 if QUICK else 200_000)
    out.append(Row("backtest_csv", "a phrase per event: cost per call vs the Python callable alone",
                   f"{e['per_call_us']:.2f} us", f"{e['python_us']:.2f} us",
                   e["per_call_us"] / e["python_us"], f"overhead {e['overhead_us']:.2f} us per call"))
    return out


def price_many_rows() -> list[Row]:
    r = child_json(HERE / "bench_price_many.py")
    if r is None:
        return []
    load = f"load {r['load'][0]:.1f}-{r['load'][1]:.1f} on {r['cores']} cores"
    med = statistics.median
    spread = lambda xs: f"{min(xs) * 1e3:.1f}/{med(xs) * 1e3:.1f}/{max(xs) * 1e3:.1f} ms"  # noqa: E731
    out = []
    for book, what in (("bonds", "1,000 bonds"), ("puts", "grid American puts"),
                       ("asians", "Monte Carlo Asians (loop: one core each)")):
        if book not in r:
            continue
        loop = r[book]["loop"]
        out += [Row("price_many", f"{what}: {name} vs a serial loop (min/median/max)", spread(xs), spread(loop),
                    med(xs) / med(loop), load) for name, xs in r[book].items() if name != "loop"]
    for book, runs in (r.get("dask") or {}).items():
        pool = runs["process pool"]
        out += [Row("price_many", f"{book}, 8 workers: {name} vs the process pool", spread(xs), spread(pool),
                    med(xs) / med(pool), load) for name, xs in runs.items() if name != "process pool"]
    return out


def child_json(script: Path) -> dict | None:
    """The last line of a benchmark script run as a child: its figures as JSON."""
    if not script.exists():
        return None
    child = subprocess.run([sys.executable, str(script), *(["--quick"] if QUICK else [])], capture_output=True,
                           text=True, check=True)
    return json.loads(child.stdout.strip().splitlines()[-1])


def thread_rows() -> list[Row]:
    r = child_json(HERE / "bench_threads.py")
    if r is None:
        return []
    load = f"load {r['load'][0]:.1f}-{r['load'][1]:.1f} on {r['cores']} cores"
    g, m = r["grid"], r["price_many"]
    spread = lambda xs: f"{min(xs) * 1e3:.0f}-{max(xs) * 1e3:.0f} ms"  # noqa: E731
    return [
        Row("threads", f"grid, {g['runs']} runs: two threads vs serial (wall time)", spread(g["threads"]),
            spread(g["serial"]), min(g["threads"]) / min(g["serial"]), f"{g['speedup']:.2f}x throughput; {load}"),
        Row("threads", "price_many, 40 grid American puts: threads (2) vs serial", spread(m["threads"]),
            spread(m["serial"]), min(m["threads"]) / min(m["serial"]),
            f"{m['speedup']:.2f}x; warm process pool {m['speedup_processes']:.2f}x; {load}"),
    ]


def interrupt_rows() -> list[Row]:
    r = child_json(HERE / "bench_interrupts.py")
    if r is None:
        return []
    load = f"load {r['load'][0]:.1f}-{r['load'][1]:.1f}"
    return [Row("Ctrl-C", f"{fn}: SIGINT to KeyboardInterrupt, best-worst", f"{min(xs) * 1e3:.1f}-{max(xs) * 1e3:.1f} ms",
                "100 ms", max(xs) / 0.1, load) for fn, xs in r["latency"].items()]


def lsm_rows() -> list[Row]:
    m = load("bench_lsm")
    if m is None:
        return [Row("regression choices", "bench/bench_lsm.py not present", "", "", None)]
    paths = 20_000 if QUICK else 100_000
    table = m.ls_table(paths, m.TABLE[::4] if QUICK else m.TABLE)
    worst = max(table, key=lambda r: r.score)
    passed = sum(r.within for r in table)
    above = sum(r.pathwise > r.grid for r in table)
    out = [Row("regression choices", f"Longstaff-Schwartz puts, {len(table)} rows, {paths:,} paths: worst |mc - grid| "
               f"vs 3 s.e. + 0.01", f"{abs(worst.price - worst.grid):.4f}", f"{3 * worst.std_error + 0.01:.4f}",
               worst.score, f"{passed}/{len(table)} within, pathwise above the grid in {above}/{len(table)}")]
    b = m.bond_option(paths)
    out.append(Row("regression choices", "Hull-White bond option by mc: |mc - Jamshidian| vs 3 s.e.",
                   f"{abs(b['price'] - b['reference']):.2e}", f"{3 * b['std_error']:.2e}",
                   abs(b["price"] - b["reference"]) / (3 * b["std_error"]),
                   f"mc {b['price']:.6f}, Jamshidian {b['reference']:.6f}, pathwise {b['pathwise']:.6f}"))
    s = m.swaption(paths)
    out.append(Row("regression choices", "Bermudan payer swaption by mc: relative gap to the grid vs 1%",
                   f"{abs(s['price'] / s['grid'] - 1):.2%}", "1.00%", abs(s["price"] / s["grid"] - 1) / 0.01,
                   f"mc {s['price']:.6f} ± {s['std_error']:.6f}, grid {s['grid']:.6f}"))
    c = m.regression_cost(paths)
    out.append(Row("regression choices", f"regression's own CPU time, fitting run ({paths:,} paths, 50 dates; "
                   "limit 15%)", ms(c["fit_regression"]), ms(c["fit"]), c["fit_regression"] / c["fit"],
                   f"pathwise run {ms(c['pathwise'])}; fitting on every candidate (FIT_PATHS = PATHS): "
                   f"{c['fit_all_regression'] / c['fit_all']:.1%}"))
    out.append(Row("regression choices", "  the same, pricing run with the fit frozen", ms(c["frozen_regression"]),
                   ms(c["frozen"]), c["frozen_regression"] / c["frozen"]))
    return out


def rates_rows() -> list[Row]:
    m = load("bench_rates")
    if m is None:
        return [Row("rates", "bench/bench_rates.py not present", "", "", None)]
    from bench_fd import ensure

    out = []
    bond, start = m.zero_bond_error(), m.zero_bond_error("start")
    out.append(Row("fd_hullwhite_price", "20y zero bond, 400 steps, package defaults: relative error",
                   f"{bond:+.1e}", f"{start:+.1e}", abs(bond / start), "reference: the step-start shift"))
    worst = max(m.european_errors(), key=lambda e: abs(e[2]))
    out.append(Row("rates", "European swaptions 10y x 10y, 400 x 801: largest error against Jamshidian",
                   f"{abs(worst[2]):.1e}", "1e-6", abs(worst[2]) / 1e-6, f"of 6: payer/receiver, ATM and ±1%"))
    value, err = m.cap_error()
    out.append(Row("rates", "10y quarterly cap: error against the caplet sum", f"{abs(err):.1e}", "1e-6", abs(err) / 1e-6,
                   f"cap {value:.6f}"))
    b = m.bermudan(ensure("QuantLib", "QuantLib"), QUICK)
    out.append(Row("rates", "Bermudan 10y x 10y payer, 400 x 801: vs QuantLib FD swaption engine", ms(b["t_ours"]),
                   ms(b["t_peer"]), b["t_ours"] / b["t_peer"], f"prices {b['ours']:.8f} vs {b['peer']:.8f}"))
    out.append(Row("rates", f"  fine grids: ours 1600 x 1601 vs QuantLib {b['fine_grid']}", f"{b['fine_ours']:.8f}",
                   f"{b['fine_peer']:.8f}", None, f"difference {b['fine_ours'] - b['fine_peer']:+.1e}"))
    mc = m.bermudan_monte_carlo(20_000 if QUICK else 100_000)
    out.append(Row("rates", "  the Bermudan by mc, regression choices on the factor: vs the grid",
                   f"{mc['mc']:.6f}", f"{mc['grid']:.6f}", mc["mc"] / mc["grid"],
                   f"± {mc['std_error']:.6f} (1 s.e.), {mc['seconds']:.2f} s; pathwise {mc['pathwise']:.6f}"))
    seconds, miss, _ = m.calibration()
    out.append(Row("rates", "calibration of κ, σ to 5 co-terminal vols", ms(seconds), "1 s", seconds,
                   f"largest vol miss {miss:.1e}"))
    if hasattr(m, "peer_table"):
        for r in m.peer_table(ensure("QuantLib", "QuantLib"), 3 if QUICK else 7):
            lo, hi = r.round_ratios
            spread = lambda xs: "-".join(f"{x * 1e6:.1f}" for x in (min(xs), max(xs)))  # noqa: E731
            out.append(Row("rates", f"{r.case.name}: vs QuantLib", f"{np.median(r.ours) * 1e6:.1f} us",
                           f"{np.median(r.peer) * 1e6:.1f} us", r.ratio,
                           f"medians of {len(r.ours)} alternating rounds, ratios {lo:.2f}-{hi:.2f}; min-max ours "
                           f"{spread(r.ours)} us, QuantLib {spread(r.peer)} us; prices {r.price_ours:.10g} vs "
                           f"{r.price_peer:.10g}; load {r.load[0]:.1f}-{r.load[1]:.1f} on {m.CORES} cores"))
    return out


def control_variate_rows() -> list[Row]:
    m = load("bench_control_variates")
    if m is None:
        return []
    return [Row("control variates", f"arithmetic Asian, {r['paths']:,} paths: std error with the {r['control']} "
                f"control vs without (same paths)", f"{r['std_error']:.2e}", f"{r['plain_std_error']:.2e}",
                r["std_error"] / r["plain_std_error"],
                f"variance / {r['ratio'] ** 2:.0f}; run {r['seconds'] / r['plain_seconds']:.2f}x the plain one's time")
            for r in m.measure(5_000 if QUICK else 20_000)]


def cli_rows() -> list[Row]:
    m = load("bench_cli")
    if m is None:
        return []
    import statistics

    times = m.measure(3 if QUICK else 7)
    bare = statistics.median(times.pop("python -c pass"))
    return [Row("command line", f"{name}: median wall time vs python -c pass", ms(statistics.median(v)), ms(bare),
                statistics.median(v) / bare, "whole processes, run in turn") for name, v in times.items()]


BENCHES = [import_rows, fixed_rows, mc_rows, qmc_rows, fd_rows, fd_american_rows, backtest_rows, price_many_rows, rates_rows,
           lsm_rows, control_variate_rows, cli_rows, thread_rows, interrupt_rows]


# ------------------------------------------------------------- reporting


def table(rows: list[Row]) -> str:
    lines = ["| Benchmark | Measure | Ours | Reference | Ours / reference | Note |", "|---|---|---|---|---|---|"]
    for r in rows:
        ratio = "" if r.ratio is None else f"{r.ratio:.3g}"
        lines.append(f"| {r.bench} | {r.measure} | {r.ours} | {r.reference} | {ratio} | {r.note} |")
    return "\n".join(lines)


def machine() -> str:
    cpu = platform.processor() or platform.machine()
    with contextlib.suppress(OSError):
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return f"{cpu}, {os.cpu_count()} cores; Python {platform.python_version()}; NumPy {np.__version__}"


def main() -> None:
    rows: list[Row] = []
    for bench in BENCHES:
        name = bench.__name__.removesuffix("_rows")
        print(f"running {name} ...", file=sys.stderr, flush=True)
        try:
            with contextlib.redirect_stdout(io.StringIO()):  # the scripts' own chatter
                rows.extend(bench())
        except Exception as e:  # one failing bench must not cost the others
            traceback.print_exc()
            rows.append(Row(name, "failed", "", "", None, f"{type(e).__name__}: {e}"[:120]))
    text = table(rows)
    print(text)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    (HERE / "results.md").write_text(
        "# Benchmarks, one run\n\n"
        f"`make bench` ({'--quick, ' if QUICK else ''}{stamp}; {machine()}).\n"
        "Times are the best of a few runs on a shared machine: read the ratios, measured side by side in "
        "this one run, rather than the absolute times. A ratio below 1 means ours takes less time.\n\n"
        f"{text}\n"
    )
    print(f"written to {(HERE / 'results.md').relative_to(HERE.parent)}", file=sys.stderr)


if __name__ == "__main__":
    main()
