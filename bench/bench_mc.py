"""Monte Carlo side by side: morvik against a vectorised NumPy pricer,
QuantLib's Monte Carlo engines and a bare C++ loop, on four cases.

    .venv/bin/python bench/bench_mc.py [--quick] [--json]

The cases (100,000 paths; --quick: 10,000), S = K = 100, r = 5%, vol 20%,
one year, and the Hull-White market of tests/rates_util.py:

- "european": a call after 252 daily steps (rows paying nothing make the
  simulator step daily, as a path-dependent payoff would);
- "asian": the product `asian_option`, arithmetic average of 52 weekly
  fixings;
- "american": the put `american_option(..., exercises=50)` with regression
  choices (degree 3; fitted on paths of their own, then priced with the
  fit frozen);
- "bermudan": the 10y x 10y annual payer `bermudan_swaption` at the money
  under Hull-White (κ 0.03, σ 1%), regression on the factor.

Each is priced by `morvik.monte_carlo` with the package's simulator, by a
hand-written NumPy pricer (its own paths; for the two with early exercise
the plain Longstaff-Schwartz method on 1, x, x², x³, fitted on every s-th of
at most 25,000 in-the-money paths of a separate pass as the package does),
by QuantLib (MCEuropeanEngine, MCDiscreteArithmeticAPEngine,
MCAmericanEngine with 100,000 calibration paths; none for the Hull-White
Bermudan) and by bench/native/mc_kernel.cpp (the same work in one pass over
L1-sized blocks; compiled here with g++). They run in one child process
pinned to the idlest core, in 5 rounds that alternate the four, and the
times are the process's CPU time: median [min-max].

morvik's call is split into: the simulator (driven alone through the same
steps and values, from a Python loop, for both passes of a regression; for
native paths that includes the copies `get_value` hands to Python, so it
is an upper bound of the source's time inside the engine), the
contract's Python callables (timed in place), and the engine's own time
(inside `_morvik.mc_price`, less the other two). A simulator whose class
takes a `threads` setting is built with threads=1 for this table; the
"threads" section then prices each case on 1, 2 and 8 threads (wall time,
not pinned) and checks the prices are bit-identical. "memory" prices the
product Asian once in a fresh process for morvik and for the NumPy pricer:
peak resident set, its growth over the call, and the call's minor page
faults (getrusage).

--json prints the figures as one JSON line at the end (bench/run_all.py
reads it).
"""

from __future__ import annotations

import ctypes
import inspect
import json
import math
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))

import _morvik  # noqa: E402
import morvik  # noqa: E402
from morvik import Contract, FlatMarket, monte_carlo  # noqa: E402
from morvik.pricing import reusing_buffers  # noqa: E402
from morvik import products as P  # noqa: E402
from morvik.market import McBlock, dataset  # noqa: E402
from morvik.models import GBM, HullWhite  # noqa: E402
from morvik.pricing.mc import DEFAULT_FIT_PATHS, _event_years  # noqa: E402

QUICK = "--quick" in sys.argv
PATHS = 10_000 if QUICK else 100_000
ROUNDS = 3 if QUICK else 5
SPOT = STRIKE = 100.0
RATE, VOL, YEARS = 0.05, 0.2, 1.0
STEPS, FIXINGS, DATES = 252, 52, 50
FIT_MAX = DEFAULT_FIT_PATHS
CASES = ("european", "asian", "american", "bermudan")
LABELS = {"european": "European, 252 daily steps", "asian": "`asian_option`, 52 fixings",
          "american": "American put, 50 dates, regression", "bermudan": "HW Bermudan swaption, regression"}
KERNEL = HERE / "native" / "mc_kernel.cpp"
# AVX2 with glibc's vector exp/log/cos (declared only under -ffast-math), as
# the engine's own vectorised loops have it
KERNEL_FLAGS = ["-std=c++23", "-O3", "-ffast-math", "-fopenmp-simd", "-fPIC"]

Priced = tuple[float, float]  # price, standard error


def mean_and_error(values: np.ndarray) -> Priced:
    return float(values.mean()), float(values.std(ddof=1) / math.sqrt(values.size))


def thread_setting(cls: type) -> bool:
    """Whether the simulator class takes a `threads` setting."""
    try:
        return "threads" in inspect.signature(cls).parameters
    except (TypeError, ValueError):
        return False


def python_simulator(sim: object) -> bool:
    """A simulator the engine calls per event: Python `advance`, no native paths to hand the engine."""
    return getattr(sim, "native", None) is None and inspect.isfunction(getattr(type(sim), "advance", None))


# ------------------------------------------------------------ the markets


def equity_market(paths: int) -> FlatMarket:
    return FlatMarket(spot=SPOT, rate=RATE, vol=VOL, paths=paths, antithetic=False, seed=11)


def gbm(market: FlatMarket, threads: int | None = None) -> Any:
    curves = market.curves()
    extra = {"threads": threads} if threads is not None and thread_setting(GBM) else {}
    return GBM(market.asset, curves[market.asset], market.vol, curves[market.base], paths=market.paths, seed=11,
               antithetic=False, **extra)


def rates():  # type: ignore[no-untyped-def]
    """The Hull-White market and the 10y x 10y Bermudan payer at the money."""
    from rates_util import CURVE, KAPPA, SIGMA, TODAY, annual, forward_rate, years

    schedule = annual(2035, 2045)
    strike = forward_rate(schedule)
    starts = [years(p.start) for p in schedule.periods]
    payments = [years(p.payment) for p in schedule.periods]
    return CURVE, KAPPA, SIGMA, TODAY, schedule, strike, starts, payments, list(schedule.accruals)


def hull_white(paths: int, threads: int | None = None) -> Any:
    curve, kappa, sigma, *_ = rates()
    extra = {"threads": threads} if threads is not None and thread_setting(HullWhite) else {}
    return HullWhite(curve, kappa, sigma, paths=paths, seed=13, antithetic=False, factor_name="x", **extra)


# ------------------------------------------------------------ morvik


@dataclass
class MorvikCase:
    contract: Contract
    data: Any
    make_sim: Callable[[int | None], Any]
    options: dict[str, Any]
    reads: str  # the value the engine reads: an asset or the factor "x"
    every_step: bool  # read at every step (else at the last only)
    sim: Any = None

    def price(self) -> Priced:
        r = monte_carlo(self.contract, self.data, self.sim, progress=False, **self.options)
        return r.price, r.std_error

    def __post_init__(self) -> None:
        years = np.unique(_event_years(self.contract.to_batch(), int(self.data["PRICING_TS"])))
        self.years = [float(y) for y in years if y > 0.0]

    def simulate(self) -> None:
        """The simulator alone through the steps and values of the call, both passes of a regression."""
        passes = [True, False] if self.options.get("choices") == "regression" else [False]
        for calibration in passes:
            self.sim.reset(0, calibration=calibration)
            for y in self.years:
                self.sim.advance(y)
                if self.every_step:
                    self.sim.get_value(self.reads)
            if not self.every_step:
                self.sim.get_value(self.reads)


def morvik_case(case: str, paths: int, threads: int | None = None) -> MorvikCase:
    if case == "bermudan":
        curve, _, _, today, schedule, strike, *_ = rates()
        c = P.bermudan_swaption(schedule, strike)
        data = dataset("USD", today, {"USD": curve}, mc=McBlock(paths, seed=13))
        out = MorvikCase(c, data, lambda n: hull_white(paths, n), {"choices": "regression", "regressors": ["x"]}, "x",
                         True)
    else:
        m = equity_market(paths)
        if case == "european":
            steps = Contract()
            for k in range(1, STEPS):
                steps.pay(m.time(k * YEARS / STEPS), 0.0, m.base)
            c = steps + P.european_option(m.asset, m.time(YEARS), STRIKE)
            options: dict[str, Any] = {"choices": "foresight"}  # the choice at expiry needs no regression
        elif case == "asian":
            c = P.asian_option(m.asset, [m.time(k * YEARS / FIXINGS) for k in range(1, FIXINGS + 1)], STRIKE)
            options = {}
        else:
            c = P.american_option(m.asset, m.time(0.0), m.time(YEARS), STRIKE, kind="put", exercises=DATES)
            options = {"choices": "regression"}
        out = MorvikCase(c, m.dataset("mc"), lambda n: gbm(m, n), options, m.asset, case != "european")
    out.sim = out.make_sim(threads)
    return out


class Clock:
    """Time inside `_morvik.mc_price` and inside the contract's callables,
    kept while `installed` (the callables' classes get a timed __call__, so
    the objects the engine sees are the same ones)."""

    def __init__(self, contract: Contract) -> None:
        self.engine = 0.0
        self.callables = 0.0
        self.classes = {type(e["fn"]) for e in contract.expressions.values()
                        if not inspect.isfunction(e["fn"]) and hasattr(type(e["fn"]), "__call__")}

    def __enter__(self) -> Clock:
        self.saved_engine = _morvik.mc_price
        self.saved_calls = {cls: cls.__call__ for cls in self.classes}
        clock = self

        def engine(*args: Any) -> Any:
            start = time.process_time()
            try:
                return clock.saved_engine(*args)
            finally:
                clock.engine += time.process_time() - start

        def timed(call: Callable[..., Any]) -> Callable[..., Any]:
            def run(self_: Any, *args: Any) -> Any:
                start = time.process_time()
                try:
                    return call(self_, *args)
                finally:
                    clock.callables += time.process_time() - start
            return run

        _morvik.mc_price = engine
        for cls, call in self.saved_calls.items():
            cls.__call__ = timed(call)
        return self

    def __exit__(self, *exc: object) -> None:
        _morvik.mc_price = self.saved_engine
        for cls, call in self.saved_calls.items():
            cls.__call__ = call


# ------------------------------------------------------------ NumPy


def np_european(paths: int, seed: int = 1) -> Priced:
    rng = np.random.default_rng(seed)
    dt = YEARS / STEPS
    drift, vol = (RATE - 0.5 * VOL * VOL) * dt, VOL * math.sqrt(dt)
    x, z = np.zeros(paths), np.empty(paths)
    for _ in range(STEPS):
        rng.standard_normal(out=z)
        z *= vol
        z += drift
        x += z
    np.exp(x, out=x)
    x *= SPOT
    x -= STRIKE
    np.maximum(x, 0.0, out=x)
    x *= math.exp(-RATE * YEARS)
    return mean_and_error(x)


def np_asian(paths: int, seed: int = 2) -> Priced:
    rng = np.random.default_rng(seed)
    dt = YEARS / FIXINGS
    drift, vol = (RATE - 0.5 * VOL * VOL) * dt, VOL * math.sqrt(dt)
    x, z, total = np.zeros(paths), np.empty(paths), np.zeros(paths)
    for _ in range(FIXINGS):
        rng.standard_normal(out=z)
        z *= vol
        z += drift
        x += z
        np.exp(x, out=z)
        total += z
    total *= SPOT / FIXINGS
    total -= STRIKE
    np.maximum(total, 0.0, out=total)
    total *= math.exp(-RATE * YEARS)
    return mean_and_error(total)


def basis(x: np.ndarray) -> np.ndarray:
    return np.stack([np.ones_like(x), x, x * x, x * x * x], axis=1)


def lsm_fit(candidates: np.ndarray, x: np.ndarray, target: np.ndarray) -> np.ndarray:
    """Least squares of target on 1, x, x², x³ over every s-th candidate (at most FIT_MAX)."""
    index = np.flatnonzero(candidates)
    stride = max(1, -(-index.size // FIT_MAX))
    pick = index[::stride]
    if pick.size < 4:
        return np.zeros(4)
    beta: np.ndarray = np.linalg.lstsq(basis(x[pick]), target[pick], rcond=None)[0]
    return beta


def fitted(beta: np.ndarray, x: np.ndarray) -> np.ndarray:
    out: np.ndarray = beta[0] + x * (beta[1] + x * (beta[2] + x * beta[3]))
    return out


def np_american(paths: int, seed: int = 3) -> Priced:
    dt = YEARS / DATES
    drift, vol, df = (RATE - 0.5 * VOL * VOL) * dt, VOL * math.sqrt(dt), math.exp(-RATE * dt)
    # fitting pass: every spot kept, then backward
    rng = np.random.default_rng([seed, 1])
    spots = np.empty((DATES, paths))
    x = np.zeros(paths)
    for d in range(DATES):
        x += drift + vol * rng.standard_normal(paths)
        np.exp(x, out=spots[d])
    spots *= SPOT
    betas = np.zeros((DATES, 4))
    cash = np.maximum(STRIKE - spots[-1], 0.0)
    for d in range(DATES - 2, -1, -1):
        cash *= df
        s = spots[d]
        itm = s < STRIKE
        betas[d] = lsm_fit(itm, s / STRIKE, cash)
        take = itm & (STRIKE - s > fitted(betas[d], s / STRIKE))
        cash[take] = STRIKE - s[take]
    # pricing pass, the fit frozen
    rng = np.random.default_rng(seed)
    x[:] = 0.0
    value, alive, discount = np.zeros(paths), np.ones(paths, dtype=bool), 1.0
    for d in range(DATES):
        x += drift + vol * rng.standard_normal(paths)
        discount *= df
        s = SPOT * np.exp(x)
        ex = STRIKE - s
        take = alive & (ex > 0.0)
        if d < DATES - 1:
            take &= ex > fitted(betas[d], s / STRIKE)
        value[take] = discount * ex[take]
        alive &= ~take
    return mean_and_error(value)


def hw_tables() -> tuple[np.ndarray, np.ndarray, float]:
    """The Hull-White steps to each exercise date (decay, b, sd_x, sd_y,
    rho, deterministic integrated rate: n x 6), the exercise value's bond
    terms (n x n x 3: coefficient, log A, B of each later payment) and the
    factor's scale in the regression basis."""
    curve, k, s, _, _, strike, starts, payments, accruals = rates()

    def b_(kk: float, t: float) -> float:
        return t if kk == 0.0 else (1.0 - math.exp(-kk * t)) / kk

    def v(t: float) -> float:
        return s * s / (k * k) * (t - 2.0 * (1.0 - math.exp(-k * t)) / k + (1.0 - math.exp(-2.0 * k * t)) / (2.0 * k))

    n = len(starts)
    steps = np.zeros((n, 6))
    previous, alpha_before = 0.0, 0.0
    for i, t in enumerate(starts):
        dt = t - previous
        b = b_(k, dt)
        var_x, var_y, cov = s * s * b_(2.0 * k, dt), v(dt), 0.5 * s * s * b * b
        sd_x, sd_y = math.sqrt(var_x), math.sqrt(var_y)
        alpha = -math.log(curve.discount(t)) + 0.5 * v(t)
        steps[i] = [math.exp(-k * dt), b, sd_x, sd_y, cov / (sd_x * sd_y), alpha - alpha_before]
        previous, alpha_before = t, alpha
    bonds = np.zeros((n, n, 3))
    for i, t in enumerate(starts):
        for j, big_t in enumerate(payments):
            if big_t <= t:
                continue
            tau = big_t - t
            log_a = math.log(curve.discount(big_t) / curve.discount(t)) + 0.5 * (v(tau) - v(big_t) + v(t))
            bonds[i, j] = [strike * accruals[j] + (1.0 if j == n - 1 else 0.0), log_a, b_(k, tau)]
    return steps, bonds, 1.0 / s


def np_bermudan(paths: int, seed: int = 4) -> Priced:
    steps, bonds, scale = hw_tables()
    n = steps.shape[0]

    def exercise(i: int, x: np.ndarray) -> np.ndarray:
        live = bonds[i, bonds[i, :, 0] != 0.0]
        return 1.0 - (live[:, 0, None] * np.exp(live[:, 1, None] - live[:, 2, None] * x)).sum(axis=0)

    def walk(rng: np.random.Generator, x: np.ndarray, log_d: np.ndarray, i: int) -> None:
        decay, b, sd_x, sd_y, rho, alpha = steps[i]
        z = rng.standard_normal((2, paths))
        y = x * b + sd_y * (rho * z[0] + math.sqrt(max(1.0 - rho * rho, 0.0)) * z[1])
        x *= decay
        x += sd_x * z[0]
        log_d -= y + alpha

    rng = np.random.default_rng([seed, 1])
    xs, ds = np.empty((n, paths)), np.empty((n, paths))
    x, log_d = np.zeros(paths), np.zeros(paths)
    for i in range(n):
        walk(rng, x, log_d, i)
        xs[i] = x
        np.exp(log_d, out=ds[i])
    betas = np.zeros((n, 4))
    pv = ds[-1] * np.maximum(exercise(n - 1, xs[-1]), 0.0)
    for i in range(n - 2, -1, -1):
        ex = exercise(i, xs[i])
        itm = ex > 0.0
        betas[i] = lsm_fit(itm, xs[i] * scale, pv / ds[i])
        take = itm & (ex > fitted(betas[i], xs[i] * scale))
        pv[take] = ds[i, take] * ex[take]
    rng = np.random.default_rng(seed)
    x[:] = 0.0
    log_d[:] = 0.0
    value, alive = np.zeros(paths), np.ones(paths, dtype=bool)
    for i in range(n):
        walk(rng, x, log_d, i)
        ex = exercise(i, x)
        take = alive & (ex > 0.0)
        if i < n - 1:
            take &= ex > fitted(betas[i], x * scale)
        value[take] = np.exp(log_d[take]) * ex[take]
        alive &= ~take
    return mean_and_error(value)


NUMPY = {"european": np_european, "asian": np_asian, "american": np_american, "bermudan": np_bermudan}


# ------------------------------------------------------------ QuantLib


def quantlib() -> Any:
    try:
        import QuantLib as ql  # noqa: N813
    except ImportError:
        from bench_fd import ensure

        ql = ensure("QuantLib", "QuantLib")
    return ql


def ql_pricer(case: str, paths: int) -> Callable[[], Priced] | None:
    if case == "bermudan":
        return None  # QuantLib has no Monte Carlo engine of a Hull-White Bermudan swaption
    ql = quantlib()
    today = ql.Date(1, 1, 2025)
    ql.Settings.instance().evaluationDate = today
    dc = ql.Actual365Fixed()
    process = ql.BlackScholesMertonProcess(
        ql.QuoteHandle(ql.SimpleQuote(SPOT)), ql.YieldTermStructureHandle(ql.FlatForward(today, 0.0, dc)),
        ql.YieldTermStructureHandle(ql.FlatForward(today, RATE, dc)),
        ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), VOL, dc)))
    expiry = today + 365

    def run() -> Priced:
        if case == "european":
            option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Call, STRIKE), ql.EuropeanExercise(expiry))
            option.setPricingEngine(ql.MCEuropeanEngine(process, "pseudorandom", timeSteps=STEPS,
                                                        requiredSamples=paths, seed=5))
        elif case == "asian":
            fixings = [today + round(365 * k / FIXINGS) for k in range(1, FIXINGS + 1)]
            option = ql.DiscreteAveragingAsianOption(ql.Average.Arithmetic, fixings,
                                                     ql.PlainVanillaPayoff(ql.Option.Call, STRIKE),
                                                     ql.EuropeanExercise(expiry))
            option.setPricingEngine(ql.MCDiscreteArithmeticAPEngine(process, "pseudorandom", requiredSamples=paths,
                                                                    seed=6))
        else:
            option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, STRIKE), ql.AmericanExercise(today, expiry))
            option.setPricingEngine(ql.MCAmericanEngine(process, "pseudorandom", timeSteps=DATES, requiredSamples=paths,
                                                        seed=7, polynomOrder=3, nCalibrationSamples=paths))
        return option.NPV(), option.errorEstimate()

    return run


# ------------------------------------------------------------ bare C++


def bare_kernel(workdir: str) -> ctypes.CDLL | None:
    """mc_kernel.cpp as a shared library, or None where g++ cannot build it."""
    obj, lib = Path(workdir) / "mc_kernel.o", Path(workdir) / "mc_kernel.so"
    flags = Path("/proc/cpuinfo").read_text() if Path("/proc/cpuinfo").exists() else ""
    arch = "-march=x86-64-v3" if " avx2" in flags else "-march=native"
    try:
        subprocess.run(["g++", *KERNEL_FLAGS, arch, "-c", "-o", str(obj), str(KERNEL)], check=True,
                       capture_output=True)
        # Linked without -ffast-math: with it the library would bring the start-up code that sets
        # flush-to-zero for the whole process, and every float of the loading program would change.
        subprocess.run(["g++", "-shared", "-o", str(lib), str(obj)], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"bench/native/mc_kernel.cpp not built: {e}", file=sys.stderr)
        return None
    return ctypes.CDLL(str(lib))


def bare_pricer(lib: ctypes.CDLL, case: str, paths: int) -> Callable[[], Priced]:
    out = (ctypes.c_double * 2)()
    L, I, D, U = ctypes.c_long, ctypes.c_int, ctypes.c_double, ctypes.c_uint64  # noqa: E741
    market = (D(SPOT), D(STRIKE), D(RATE), D(VOL), D(YEARS))
    if case == "bermudan":
        steps, bonds, scale = hw_tables()
        steps, bonds = np.ascontiguousarray(steps), np.ascontiguousarray(bonds)
        ptr = ctypes.POINTER(ctypes.c_double)

        def call() -> None:
            lib.mc_hw_bermudan(L(paths), I(steps.shape[0]), steps.ctypes.data_as(ptr), bonds.ctypes.data_as(ptr),
                               D(scale), U(41), U(42), L(FIT_MAX), out)
    elif case == "american":
        def call() -> None:
            lib.mc_american(L(paths), I(DATES), *market, U(31), U(32), L(FIT_MAX), out)
    else:
        fn, n = (lib.mc_european, STEPS) if case == "european" else (lib.mc_asian, FIXINGS)

        def call() -> None:
            fn(L(paths), I(n), *market, U(23), out)

    def run() -> Priced:
        call()
        return out[0], out[1]

    return run


def ns_per_normal(lib: ctypes.CDLL) -> float:
    n = 1 << 22
    buf = np.empty(n)
    best = math.inf
    for _ in range(3):
        start = time.process_time()
        lib.mc_normals(ctypes.c_long(n), ctypes.c_uint64(1), buf.ctypes.data_as(ctypes.POINTER(ctypes.c_double)))
        best = min(best, time.process_time() - start)
    return best / n * 1e9


# ------------------------------------------------------------ one core


def idlest_core() -> int:
    """The allowed core that was idlest over a fifth of a second (/proc/stat)."""
    allowed = sorted(os.sched_getaffinity(0))

    def idle() -> dict[int, int]:
        out = {}
        for line in Path("/proc/stat").read_text().splitlines():
            head, *fields = line.split()
            if head.startswith("cpu") and head != "cpu":
                out[int(head[3:])] = int(fields[3]) + int(fields[4])
        return out

    try:
        a = idle()
        time.sleep(0.2)
        b = idle()
        return max(allowed, key=lambda c: b.get(c, 0) - a.get(c, 0))
    except (OSError, ValueError):
        return allowed[-1]


def spread(xs: list[float]) -> dict[str, float]:
    return {"median": statistics.median(xs), "min": min(xs), "max": max(xs)}


def one_core(paths: int, rounds: int) -> dict[str, Any]:
    """The side-by-side table, measured in this (pinned) process."""
    out: dict[str, Any] = {}
    with tempfile.TemporaryDirectory() as tmp:
        lib = bare_kernel(tmp)
        out["ns_per_normal"] = ns_per_normal(lib) if lib is not None else None
        for case in CASES:
            mc = morvik_case(case, paths, threads=1)
            runs: dict[str, Callable[[], Priced]] = {"morvik": mc.price, "numpy": lambda c=case: NUMPY[c](paths)}
            if lib is not None:
                runs["bare"] = bare_pricer(lib, case, paths)
            ql_run = ql_pricer(case, paths)
            if ql_run is not None:
                runs["quantlib"] = ql_run
            mc.price()  # warm: first-call imports and caches
            times: dict[str, list[float]] = {k: [] for k in [*runs, "simulator", "engine", "callables"]}
            prices: dict[str, Priced] = {}
            order = list(runs)
            for r in range(rounds):
                for label in order[r % len(order):] + order[:r % len(order)]:
                    clock = Clock(mc.contract) if label == "morvik" else None
                    start = time.process_time()
                    if clock is not None:
                        with clock:
                            prices[label] = runs[label]()
                    else:
                        prices[label] = runs[label]()
                    times[label].append(time.process_time() - start)
                    if clock is not None:
                        times["engine"].append(clock.engine)
                        times["callables"].append(clock.callables)
                start = time.process_time()
                mc.simulate()
                times["simulator"].append(time.process_time() - start)
            call = statistics.median(times["morvik"])
            sim = statistics.median(times["simulator"])
            calls = statistics.median(times["callables"])
            engine = statistics.median(times["engine"])
            row: dict[str, Any] = {
                "times": {k: spread(v) for k, v in times.items() if v},
                "prices": prices,
                "simulator_class": f"{type(mc.sim).__module__}.{type(mc.sim).__qualname__}",
                "python_simulator": python_simulator(mc.sim),
                "share_simulator": sim / call,
                "share_callables": calls / call,
                "share_engine": (engine - sim - calls) / call if engine > 0.0 else None,
                "ratios": {},
            }
            for ref in runs:
                if ref != "morvik":
                    per_round = [a / b for a, b in zip(times["morvik"], times[ref])]
                    row["ratios"][ref] = spread(per_round)
            p, e = prices["morvik"]
            row["agree"] = {ref: abs(q - p) <= 3.0 * math.hypot(se, e) for ref, (q, se) in prices.items()}
            out[case] = row
    return out


def pinned(paths: int, rounds: int) -> dict[str, Any]:
    """`one_core` in a child process pinned to the idlest core (BLAS on one thread)."""
    core = idlest_core()
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    child = subprocess.run([sys.executable, __file__, "--one-core", str(core), str(paths), str(rounds)],
                           capture_output=True, text=True, env=env)
    if child.returncode != 0:
        raise RuntimeError(f"the pinned child failed: {child.stderr.strip().splitlines()[-1:]}")
    result: dict[str, Any] = json.loads(child.stdout.strip().splitlines()[-1])
    result["core"] = core
    return result


def back_to_back_child(which: str, case: str, paths: int, rounds: int) -> None:
    """One pricer called `rounds` times back to back in this fresh process
    (nothing else run before it, so malloc's thresholds are its own): CPU
    time and minor page faults of each call, as JSON. "morvik_kept": the
    loop inside one `reusing_buffers`, as a user pricing again and again
    may run it."""
    if which.startswith("morvik"):
        morvik_case(case, 1_000, threads=1).price()  # lazy imports and first-call caches, outside the measure
        fn: Callable[[], Priced] = morvik_case(case, paths, threads=1).price
    else:
        NUMPY[case](1_000)
        fn = lambda: NUMPY[case](paths)  # noqa: E731

    def loop() -> tuple[list[float], list[float]]:
        fn()  # the first full-size call: the process's own first pages
        times, faults = [], []
        for _ in range(rounds):
            before, start = resource.getrusage(resource.RUSAGE_SELF).ru_minflt, time.process_time()
            fn()
            times.append(time.process_time() - start)
            faults.append(float(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before))
        return times, faults

    times, faults = reusing_buffers(loop) if which == "morvik_kept" else loop()
    print(json.dumps({"times": spread(times), "faults": spread(faults)}))


def back_to_back(core: int, paths: int, rounds: int) -> dict[str, Any]:
    """Each case's morvik and NumPy pricers in fresh processes pinned to
    `core`: the side-by-side table runs NumPy in the same process, whose
    large arrays raise malloc's thresholds for morvik's calls too; a user
    pricing again and again gets these figures."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out: dict[str, Any] = {}
    for case in CASES:
        row = {}
        for which in ("morvik", "morvik_kept", "numpy"):
            child = subprocess.run(["taskset", "-c", str(core), sys.executable, __file__, "--back-to-back", which, case,
                                    str(paths), str(rounds)], capture_output=True, text=True, env=env)
            if child.returncode != 0:
                raise RuntimeError(f"the back-to-back child failed: {child.stderr.strip().splitlines()[-1:]}")
            row[which] = json.loads(child.stdout.strip().splitlines()[-1])
        out[case] = row
    return out


# ------------------------------------------------------------ threads


THREADS = (1, 2, 8)


def threads_inside(paths: int, rounds: int) -> dict[str, Any]:
    """Each case on 1, 2 and 8 threads of its simulator (wall time), when
    the simulator class takes a `threads` setting."""
    out: dict[str, Any] = {}
    for case in CASES:
        cls = HullWhite if case == "bermudan" else GBM
        if not thread_setting(cls):
            out[case] = None
            continue
        runs = {n: morvik_case(case, paths, threads=n) for n in THREADS}
        times: dict[int, list[float]] = {n: [] for n in THREADS}
        prices: dict[int, Priced] = {}
        for n in THREADS:
            runs[n].price()
        for r in range(rounds):
            for n in THREADS[r % 3:] + THREADS[:r % 3]:
                start = time.perf_counter()
                prices[n] = runs[n].price()
                times[n].append(time.perf_counter() - start)
        out[case] = {
            "times": {str(n): spread(v) for n, v in times.items()},
            "speedup": {str(n): spread([a / b for a, b in zip(times[1], times[n])]) for n in THREADS[1:]},
            "identical": all(prices[n] == prices[1] for n in THREADS),
            "prices": {str(n): prices[n] for n in THREADS},
        }
    return out


# ------------------------------------------------------------ memory


def memory_child(which: str, paths: int) -> None:
    """One product Asian in this fresh process: peak resident set, its
    growth over the call and the call's minor page faults, as JSON."""
    if which == "morvik":
        warm = morvik_case("asian", 1_000)
        warm.price()  # lazy imports and first-call caches, outside the measure
        mc = morvik_case("asian", paths, threads=1)
        fn: Callable[[], Priced] = mc.price
    else:
        np_asian(1_000)
        fn = lambda: np_asian(paths)  # noqa: E731
    before_rss = status_kb("VmRSS")
    before = resource.getrusage(resource.RUSAGE_SELF)
    fn()
    after = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"peak_mb": after.ru_maxrss / 1024, "growth_mb": (status_kb("VmHWM") - before_rss) / 1024,
                      "minor_faults": after.ru_minflt - before.ru_minflt,
                      "major_faults": after.ru_majflt - before.ru_majflt}))


def status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def memory(paths: int) -> dict[str, Any]:
    out = {}
    for which in ("morvik", "numpy"):
        child = subprocess.run([sys.executable, __file__, "--memory", which, str(paths)], capture_output=True,
                               text=True, check=True)
        out[which] = json.loads(child.stdout.strip().splitlines()[-1])
    return out


# ------------------------------------------------------------ report


def machine_load() -> dict[str, Any]:
    uptime = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    return {"cores": os.cpu_count(), "load": list(os.getloadavg()), "uptime": uptime}


def measure(paths: int = PATHS, rounds: int = ROUNDS, threads: bool = True) -> dict[str, Any]:
    result: dict[str, Any] = {"paths": paths, "rounds": rounds, "before": machine_load()}
    result["one_core"] = pinned(paths, rounds)
    result["back_to_back"] = back_to_back(result["one_core"]["core"], paths, rounds)
    result["threads"] = threads_inside(paths, rounds) if threads else {}
    result["memory"] = memory(paths)
    result["after"] = machine_load()
    return result


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.1f}"


def ratio_text(r: dict[str, float] | None) -> str:
    return "—" if r is None else f"{r['median']:.3g} [{r['min']:.3g}-{r['max']:.3g}]"


def report(r: dict[str, Any]) -> str:
    one = r["one_core"]
    lines = [f"{r['paths']:,} paths, {r['rounds']} alternating rounds on core {one['core']} (CPU time, median "
             f"[min-max]); {r['before']['cores']} cores; before: {r['before']['uptime']}",
             "bare loop: " + ("not built" if one["ns_per_normal"] is None else
                              f"{one['ns_per_normal']:.2f} ns a normal"), "",
             "| case | morvik ms | in the simulator | engine's own | / NumPy | / QuantLib | / bare C++ |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for case in CASES:
        c = one[case]
        t = c["times"]["morvik"]
        where = "Python" if c["python_simulator"] else "native"
        engine = "n/a" if c["share_engine"] is None else \
            "~0%" if c["share_engine"] < 0.005 else f"{c['share_engine']:.1%}"  # below the rounds' noise
        lines.append(f"| {LABELS[case]} | {ms(t['median'])} [{ms(t['min'])}-{ms(t['max'])}] | "
                     f"{c['share_simulator']:.1%} ({where}) | {engine} | {ratio_text(c['ratios'].get('numpy'))} | "
                     f"{ratio_text(c['ratios'].get('quantlib'))} | {ratio_text(c['ratios'].get('bare'))} |")
    lines.append("")
    for case in CASES:
        c = one[case]
        prices = ", ".join(f"{k} {p:.5f} ± {e:.5f}" for k, (p, e) in c["prices"].items())
        times = ", ".join(f"{'inside mc_price' if k == 'engine' else k} {ms(v['median'])} ms"
                          for k, v in c["times"].items())
        off = [k for k, ok in c["agree"].items() if not ok]
        lines.append(f"{case}: {prices}; {'all within 3 combined s.e.' if not off else 'NOT within 3 s.e.: ' + str(off)}")
        lines.append(f"  {times}; callables {c['share_callables']:.1%}; simulator {c['simulator_class']}")
    lines.append("")
    lines.append(f"Back to back on core {one['core']}, each pricer alone in a fresh process (CPU ms a call and minor "
                 "page faults a call, median [min-max]):")
    lines.append("")
    lines.append("| case | morvik ms | faults | in one `reusing_buffers` ms | faults | NumPy ms | faults | / NumPy |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|")

    def cell(x: dict[str, Any]) -> str:
        t = x["times"]
        return f"{ms(t['median'])} [{ms(t['min'])}-{ms(t['max'])}] | {x['faults']['median']:,.0f}"

    for case, b in r["back_to_back"].items():
        lines.append(f"| {LABELS[case]} | {cell(b['morvik'])} | {cell(b['morvik_kept'])} | {cell(b['numpy'])} | "
                     f"{b['morvik']['times']['median'] / b['numpy']['times']['median']:.3g} |")
    lines.append("")
    threads = r["threads"]
    if not threads or all(v is None for v in threads.values()):
        lines.append("threads inside one price: no simulator takes a `threads` setting yet (skipped)")
    for case, t in threads.items():
        if t is None:
            lines.append(f"threads, {case}: its simulator takes no `threads` setting")
            continue
        sp = ", ".join(f"{n} threads {ratio_text(v)}x" for n, v in t["speedup"].items())
        lines.append(f"threads, {case}: 1 thread {ms(t['times']['1']['median'])} ms; {sp}; "
                     f"{'bit-identical' if t['identical'] else 'PRICES DIFFER: ' + str(t['prices'])}")
    m = r["memory"]
    mo, nu = m["morvik"], m["numpy"]
    lines.append(f"memory, product Asian: peak {mo['peak_mb']:.0f} MB vs NumPy {nu['peak_mb']:.0f} MB, growth over the "
                 f"call {mo['growth_mb']:.1f} MB vs {nu['growth_mb']:.1f} MB ({mo['growth_mb'] / max(nu['growth_mb'], 0.1):.2f}x); "
                 f"minor faults {mo['minor_faults']:,} vs {nu['minor_faults']:,} "
                 f"({mo['minor_faults'] / max(nu['minor_faults'], 1):.2f}x)")
    lines.append(f"after: {r['after']['uptime']}")
    return "\n".join(lines)


def main() -> None:
    if sys.argv[1:2] == ["--one-core"]:
        os.sched_setaffinity(0, {int(sys.argv[2])})
        print(json.dumps(one_core(int(sys.argv[3]), int(sys.argv[4]))))
        return
    if sys.argv[1:2] == ["--back-to-back"]:
        back_to_back_child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        return
    if sys.argv[1:2] == ["--memory"]:
        memory_child(sys.argv[2], int(sys.argv[3]))
        return
    r = measure()
    print(report(r))
    if "--json" in sys.argv:
        print(json.dumps(r))


if __name__ == "__main__":
    main()
