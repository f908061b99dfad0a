"""Finite-difference Black-Scholes: our engine beside QuantLib's and a bare kernel.

Run by hand from the repository root after the extension is built:

    .venv/bin/python bench/bench_fd.py

Installs QuantLib and matplotlib into the running environment when missing
(the test install never needs them), compiles bench/fd_kernel.cpp with g++ -O2,
prices an at-the-money one-year European call (S = K = 100, r = 5%, σ = 20%)
at five grids with each engine, times the rollback alone (bench/fd_rollback.cpp, linked against the core library
of the editable build) for both models, prints the tables and writes
bench/fd_convergence.png. "ns/ns" is nanoseconds per node-step (nodes times
time steps); "bare" is the fused textbook step of fd_kernel.cpp, "settled" the
same step skipping the pivot divisions once the elimination has reached its
fixed point, as the engine does; the last error column compares our price with
QuantLib's solver on our own uniform log grid with the payoff taken at the
nodes (like for like). Times are the best of several runs; the machine is
shared, so compare the ratios of one run rather than absolute times.
"""

from __future__ import annotations

import importlib
import math
import pathlib
import subprocess
import sys
import tempfile
import time
from statistics import NormalDist

import numpy as np
import pyarrow as pa

import _morvik

HERE = pathlib.Path(__file__).resolve().parent
GRIDS = [(50, 50), (100, 100), (200, 200), (400, 400), (1000, 1000)]  # (N_X, steps per year)
S0, K, R, VOL, T = 100.0, 100.0, 0.05, 0.2, 1.0
YEAR_MS = 31_536_000_000
MAX_X = 5 * VOL * math.sqrt(T)


def ensure(module: str, package: str):
    """Imports `module`, installing `package` at the lock's version first
    when it is missing (the test extras bring it with `make`)."""
    try:
        return importlib.import_module(module)
    except ImportError:
        lock = pathlib.Path(__file__).resolve().parents[1] / "constraints.txt"
        subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", "-c", str(lock), package])
        return importlib.import_module(module)


def best_time(fn, min_total=0.3, min_runs=3):
    """Fastest of repeated calls; returns (seconds, result)."""
    best, runs, total, result = math.inf, 0, 0.0, None
    while runs < min_runs or total < min_total:
        t0 = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - t0
        best, runs, total = min(best, elapsed), runs + 1, total + elapsed
    return best, result


def closed_form():
    n = NormalDist().cdf
    d1 = (math.log(S0 / K) + (R + VOL**2 / 2) * T) / (VOL * math.sqrt(T))
    return S0 * n(d1) - K * math.exp(-R * T) * n(d1 - VOL * math.sqrt(T))


# --- ours -------------------------------------------------------------------

def text_column(values):
    encoded = pa.array(values, pa.string()).dictionary_encode()
    return pa.DictionaryArray.from_arrays(encoded.indices.cast(pa.int64()), encoded.dictionary)


def events(rows):
    times, tracks, ops, qty, units = zip(*rows)
    return pa.RecordBatch.from_pydict({
        "time": pa.array(times, pa.timestamp("ms")), "track": text_column(tracks), "op": text_column(ops),
        "quantity": pa.array(qty, pa.float64()), "unit": text_column(units)})


def call_rows(track, strike):
    # Acting from the last row up: + S, − K, then the maximum with 0.
    return [(YEAR_MS, track, ">", 0.0, "USD"), (YEAR_MS, track, "+", -strike, "USD"), (YEAR_MS, track, "+", 1.0, "STK")]


def dataset(n_x, steps):
    return {
        "BASE": "USD", "PRICING_TS": 0,
        "ASSETS": {"USD": ("ZERO_RATES", np.array([[0.0, R], [10.0, R]])),
                   "STK": ("FORWARDS", np.array([[0.0, S0], [10.0, S0 * math.exp(R * 10.0)]]))},
        "FD": {"N_X": n_x, "MAX_X": MAX_X, "TIMESTEP": 1.0 / steps},
        "BS": {"VOL": VOL, "ASSET": "STK"},
    }


def ours(n_x, steps, tracks=1):
    if tracks == 1:
        rows = call_rows("price", K)
    else:  # price = the sum of `tracks` calls, each on its own track, read at the pricing time
        rows = [(0, "price", "+", 1.0, f"c{k}") for k in range(tracks)]
        for k in range(tracks):
            rows += call_rows(f"c{k}", K + k)
    ev, ds = events(rows), dataset(n_x, steps)
    return best_time(lambda: _morvik.fd_blackscholes_price(ev, None, ds, {}))


# --- QuantLib ---------------------------------------------------------------

def quantlib_process(ql, spot: float, rate: float, vol: float):
    """QuantLib's evaluation date (1 January 2025, returned) and its
    Black-Scholes process: no dividend, flat continuous `rate`, Actual/365."""
    today = ql.Date(1, 1, 2025)
    ql.Settings.instance().evaluationDate = today
    dc = ql.Actual365Fixed()
    process = ql.BlackScholesMertonProcess(
        ql.QuoteHandle(ql.SimpleQuote(spot)),
        ql.YieldTermStructureHandle(ql.FlatForward(today, 0.0, dc, ql.Continuous)),
        ql.YieldTermStructureHandle(ql.FlatForward(today, rate, dc, ql.Continuous)),
        ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), vol, dc)))
    return today, process


def quantlib_setup(ql):
    today, process = quantlib_process(ql, S0, R, VOL)
    option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Call, K), ql.EuropeanExercise(today + 365))
    return process, option


def quantlib_engine(ql, process, option, n_x, steps):
    def price():
        engine = ql.FdBlackScholesVanillaEngine(process, steps, 2 * n_x + 1, 0, ql.FdmSchemeDesc.CrankNicolson())
        option.setPricingEngine(engine)
        return option.NPV()
    return best_time(price)


def quantlib_pointwise(ql, process, n_x, steps):
    """Same uniform log grid as ours (centre node at ln S0, half-width MAX_X) and
    the payoff taken at the nodes, not averaged over cells."""
    m = 2 * n_x + 1
    mesher = ql.FdmMesherComposite(ql.Uniform1dMesher(math.log(S0) - MAX_X, math.log(S0) + MAX_X, m))
    x = mesher.locations(0)

    class Pointwise:
        def innerValue(self, it, t):
            return max(math.exp(x[it.index()]) - K, 0.0)

        def avgInnerValue(self, it, t):
            return self.innerValue(it, t)

    calculator = ql.FdmInnerValueCalculatorProxy(Pointwise())
    conditions = ql.FdmStepConditionComposite([], ql.FdmStepConditionVector())
    desc = ql.FdmSolverDesc(mesher, ql.FdmBoundaryConditionSet(), conditions, calculator, T, steps, 0)
    solver = ql.Fdm1DimSolver(desc, ql.FdmSchemeDesc.CrankNicolson(), ql.FdmBlackScholesOp(mesher, process, K))
    return solver.interpolateAt(math.log(S0))


# --- bare kernel --------------------------------------------------------------

def bare_kernel(workdir):
    exe = pathlib.Path(workdir) / "fd_kernel"
    subprocess.check_call(["g++", "-std=c++23", "-O2", "-o", str(exe), str(HERE / "fd_kernel.cpp")])

    def run(m, steps):
        out = subprocess.check_output([str(exe), str(m), str(steps)], text=True)
        return {line.split()[0]: float(line.split()[1]) for line in out.splitlines()}
    return run


def rollback_harness(workdir):
    """fd_rollback.cpp linked against the core library of the editable build;
    None when no build is found."""
    libs = sorted((HERE.parent / "build").glob("*/libmorvik_core.a"), key=lambda p: p.stat().st_mtime)
    if not libs:
        return None
    exe = pathlib.Path(workdir) / "fd_rollback"
    subprocess.check_call(["g++", "-std=c++23", "-O2", "-I", str(HERE.parent / "src"), "-o", str(exe),
                           str(HERE / "fd_rollback.cpp"), str(libs[-1])])

    def run(n_x, steps, tracks=1):
        out = subprocess.check_output([str(exe), str(n_x), str(steps), str(tracks)], text=True)
        return {line.split()[0]: float(line.split()[1]) for line in out.splitlines()}
    return run


def main():
    ql = ensure("QuantLib", "QuantLib")
    plt = ensure("matplotlib.pyplot", "matplotlib")
    reference = closed_form()
    process, option = quantlib_setup(ql)

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        kernel = bare_kernel(tmp)
        rollback = rollback_harness(tmp)
        for n_x, steps in GRIDS:
            m = 2 * n_x + 1
            node_steps = m * steps
            t_ours, p_ours = ours(n_x, steps)
            t_ql, p_ql = quantlib_engine(ql, process, option, n_x, steps)
            p_like = quantlib_pointwise(ql, process, n_x, steps)
            bare = kernel(m, steps)
            direct = rollback(n_x, steps) if rollback else None
            rows.append(dict(n_x=n_x, steps=steps, m=m, node_steps=node_steps, t_ours=t_ours, p_ours=p_ours,
                             t_ql=t_ql, p_ql=p_ql, p_like=p_like, bare=bare, direct=direct))
        t4, _ = ours(400, 400, tracks=4)
        direct4 = rollback(400, 400, 4) if rollback else None

    print(f"At-the-money call, S=K={S0:g}, r={R:g}, sigma={VOL:g}, T={T:g}; closed form {reference:.10f}")
    print(f"{'grid (N_X x steps)':>20} {'nodes':>6} {'ours s':>10} {'QL s':>10} {'speed-up':>8} "
          f"{'ours ns/ns':>10} {'QL ns/ns':>9} {'bare ns/ns':>10} {'ours/bare':>9} {'settled ns/ns':>13} {'ours/settled':>12} "
          f"{'Mnode-steps/s':>13} {'ours err':>10} {'QL err':>10} {'|ours-QL pointwise|':>19}")
    for r in rows:
        ns_ours = r["t_ours"] / r["node_steps"] * 1e9
        ns_ql = r["t_ql"] / r["node_steps"] * 1e9
        bare = r["bare"]["fused"]
        settled = r["bare"]["settled"]
        print(f"{r['n_x']:>9} x {r['steps']:<8} {r['m']:>6} {r['t_ours']:>10.5f} {r['t_ql']:>10.5f} "
              f"{r['t_ql'] / r['t_ours']:>7.2f}x {ns_ours:>10.2f} {ns_ql:>9.2f} {bare:>10.2f} {ns_ours / bare:>9.2f} {settled:>13.2f} {ns_ours / settled:>12.2f} "
              f"{r['node_steps'] / r['t_ours'] / 1e6:>13.1f} {abs(r['p_ours'] - reference):>10.2e} "
              f"{abs(r['p_ql'] - reference):>10.2e} {abs(r['p_ours'] - r['p_like']):>19.2e}")
    last = rows[-1]["bare"]
    print(f"bare kernel at the largest grid, ns per node-step: plain {last['plain']:.2f}, fused {last['fused']:.2f}, "
          f"settled {last['settled']:.2f}, with reciprocals {last['reciprocal']:.2f}")
    one = next(r for r in rows if r["n_x"] == 400)
    per_track = t4 / 4 / one["node_steps"] * 1e9
    print(f"four tracks at 400 x 400: {per_track:.2f} ns per node-step and track "
          f"(one track: {one['t_ours'] / one['node_steps'] * 1e9:.2f})")

    if rows[0]["direct"]:
        print("roll_back alone (bench/fd_rollback.cpp, ns per node-step, one track) beside the bare kernel:")
        print(f"{'grid':>12} {'BS roll_back':>12} {'HW roll_back':>12} {'bare fused':>10} {'BS/bare':>8} {'HW/bare':>8}")
        for r in rows:
            d, bare = r["direct"], r["bare"]["fused"]
            print(f"{r['n_x']:>5} x {r['steps']:<5} {d['black_scholes']:>12.2f} {d['hull_white']:>12.2f} {bare:>10.2f} "
                  f"{d['black_scholes'] / bare:>8.2f} {d['hull_white'] / bare:>8.2f}")
        print(f"four tracks at 400 x 400, roll_back alone: {direct4['black_scholes']:.2f} (BS), "
              f"{direct4['hull_white']:.2f} (HW) ns per node-step and track")
    else:
        print("roll_back alone: no build/*/libmorvik_core.a found, skipped")

    fig, ax = plt.subplots(figsize=(6.4, 4.4))
    xs = [r["node_steps"] for r in rows]
    ax.loglog(xs, [abs(r["p_ours"] - reference) for r in rows], "o-", label="morvik (Crank-Nicolson, payoff at nodes)")
    ax.loglog(xs, [abs(r["p_ql"] - reference) for r in rows], "s--",
              label="QuantLib FdBlackScholesVanillaEngine (CN, cell-averaged payoff)")
    for r in rows:
        ax.annotate(f"{r['n_x']}x{r['steps']}", (r["node_steps"], abs(r["p_ours"] - reference)),
                    textcoords="offset points", xytext=(4, 4), fontsize=7)
    ax.set_xlabel("node-steps (nodes x time steps)")
    ax.set_ylabel("absolute error vs closed form")
    ax.set_title("At-the-money 1y call: error vs grid work")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    fig.tight_layout()
    out = HERE / "fd_convergence.png"
    fig.savefig(out, dpi=120)
    print(f"convergence plot: {out.relative_to(HERE.parent)}")


if __name__ == "__main__":
    main()
