"""The package's simulators run in the engine's core: agreement with
reference NumPy simulators of the same models, the same bits on any
thread count, what a seed and a batch mean, Ctrl-C inside a native run,
and the refusals."""

from __future__ import annotations

import math
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import _morvik
from morvik import CorrelatedGBM, Curve, FlatMarket, GBM, HullWhite, MarketError
from morvik.errors import PricingError
from morvik import products as P
from morvik.market import McBlock, dataset
from morvik.pricing import monte_carlo
from morvik.models.base import NORMALS
from sim_reference import ReferenceGBM, ReferenceHullWhite

TESTS = Path(__file__).resolve().parent
RATE = Curve.from_flat_rate(0.03)
HW_CURVE = Curve.from_zero_rates([0.0, 1.0, 5.0, 30.0], [0.02, 0.03, 0.04, 0.04])
PATHS = 100_000
A = Curve.from_flat_forward(100.0, growth=0.01)
B = Curve.from_flat_forward(50.0, growth=-0.02)
TERM = dict(vols=[[0.1, 0.3]], vol_times=[0.5, 1.0])
CORR = [[1.0, 0.6], [0.6, 1.0]]


def samples(sim, times, payoff):  # type: ignore[no-untyped-def]
    """The discounted payoff on every path, stepping `sim` through `times`."""
    df = np.ones(sim.paths)
    for t in times:
        df = df * sim.advance(t)
    return df * payoff(sim)


# (name, native, reference, times, payoff of the simulator at the last time)
CASES = [
    ("GBM call", lambda: GBM("A", A, 0.25, RATE, paths=PATHS, seed=1),
     lambda: ReferenceGBM({"A": A}, [0.25], RATE, paths=PATHS, seed=1),
     [0.5, 1.0], lambda s: np.maximum(s.get_value("A") - 100.0, 0.0)),
    ("correlated spread", lambda: CorrelatedGBM({"A": A, "B": B}, [0.2, 0.3], RATE, correlation=CORR, paths=PATHS),
     lambda: ReferenceGBM({"A": A, "B": B}, [0.2, 0.3], RATE, correlation=CORR, paths=PATHS),
     [0.3, 1.2], lambda s: np.maximum(s.get_value("A") - 2.0 * s.get_value("B"), 0.0)),
    ("term vol", lambda: GBM("A", A, [0.1, 0.3], RATE, vol_times=[0.5, 1.0], paths=PATHS),
     lambda: ReferenceGBM({"A": A}, TERM["vols"], RATE, vol_times=TERM["vol_times"], paths=PATHS),
     [0.25, 0.75, 2.0], lambda s: np.maximum(s.get_value("A") - 110.0, 0.0)),
    ("HW discount", lambda: HullWhite(HW_CURVE, 0.3, 0.02, paths=PATHS, antithetic=True),
     lambda: ReferenceHullWhite(HW_CURVE, 0.3, 0.02, paths=PATHS),
     [0.1, 1.0, 2.5], lambda s: np.ones(s.paths)),
    ("HW bond put", lambda: HullWhite(HW_CURVE, 0.05, 0.015, paths=PATHS, bonds={"P5": 5.0}),
     lambda: ReferenceHullWhite(HW_CURVE, 0.05, 0.015, paths=PATHS, bonds={"P5": 5.0}),
     [1.0, 2.0], lambda s: np.maximum(0.9 - s.get_value("P5"), 0.0)),
]


@pytest.mark.parametrize(("native", "reference", "times", "payoff"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_native_paths_agree_with_the_reference_simulators(native, reference, times, payoff) -> None:  # type: ignore[no-untyped-def]
    ours, theirs = samples(native(), times, payoff), samples(reference(), times, payoff)
    se = math.hypot(ours.std() / math.sqrt(ours.size), theirs.std() / math.sqrt(theirs.size))
    assert abs(ours.mean() - theirs.mean()) < 4 * se + 1e-12 * abs(theirs.mean())


def test_hull_white_discount_and_bonds_match_the_curve() -> None:
    sim = HullWhite(HW_CURVE, 0.3, 0.02, paths=PATHS, seed=4, bonds={"P5": 5.0}, factor_name="x")
    df = samples(sim, [0.1, 1.0, 2.5], lambda s: np.ones(s.paths))
    assert abs(df.mean() - HW_CURVE.discount(2.5)) < 4 * df.std() / math.sqrt(PATHS)
    bond = df * sim.get_value("P5")
    assert abs(bond.mean() - HW_CURVE.discount(5.0)) < 4 * bond.std() / math.sqrt(PATHS)
    np.testing.assert_array_equal(sim.get_value("P5"), sim.bond_price(5.0))
    np.testing.assert_array_equal(sim.get_value("x"), sim.factor)


def test_monte_carlo_through_the_core_agrees_with_a_python_simulator() -> None:
    market = FlatMarket(paths=50_000, antithetic=False)
    call = P.european_option("SPX", market.time(1.0), 100.0)
    data = market.dataset("mc")
    ours = monte_carlo(call, data, market.simulator())
    curves = market.curves()
    theirs = monte_carlo(call, data, ReferenceGBM({"SPX": curves["SPX"]}, [market.vol], curves["USD"], paths=50_000))
    assert abs(ours.price - theirs.price) < 4 * math.hypot(ours.std_error, theirs.std_error)
    assert abs(ours.price - market.black_scholes(1.0).price(100.0)) < 4 * ours.std_error


def test_answers_from_python_are_copies() -> None:
    sim = GBM("A", A, 0.2, RATE, paths=10, seed=2)
    sim.advance(1.0)
    first = sim.get_value("A")
    first[:] = -1.0
    assert (sim.get_value("A") > 0.0).all()
    hw = HullWhite(HW_CURVE, 0.1, 0.01, paths=10, factor_name="x")
    step = hw.advance(1.0)
    step[:] = 0.0
    hw.factor[:] = 5.0
    assert (hw.get_value("x") != 5.0).all()


# -- the numbers of a seed ---------------------------------------------------


def test_a_seed_replays_its_paths_and_batches_and_calibration_are_independent() -> None:
    def path_values(sim, **reset):  # type: ignore[no-untyped-def]
        sim.reset(**reset)
        sim.advance(1.0)
        return sim.get_value("A")

    sim = GBM("A", A, 0.2, RATE, paths=20_000, seed=5)
    base = path_values(sim)
    np.testing.assert_array_equal(base, path_values(GBM("A", A, 0.2, RATE, paths=20_000, seed=5)))
    np.testing.assert_array_equal(base, path_values(sim, batch=0))
    for other in (path_values(sim, batch=1), path_values(sim, batch=0, calibration=True),
                  path_values(GBM("A", A, 0.2, RATE, paths=20_000, seed=6))):
        assert abs(np.corrcoef(np.log(base), np.log(other))[0, 1]) < 4 / math.sqrt(20_000)
    # the blocks of one run are independent streams too
    logs = np.log(base[:8192]).reshape(2, 4096)
    assert abs(np.corrcoef(logs)[0, 1]) < 4 / math.sqrt(4096)



def test_numpys_pcg64_stepped_inline_draws_what_its_own_generator_draws() -> None:
    # NumPy's PCG64 is stepped inside the core from its state; a subclass goes
    # through the bit generator's own function: the paths are the same bits,
    # by either method of making normals (Box-Muller, the raw default).
    class Capsuled(np.random.PCG64):
        pass

    def paths(kind: type, **normals: str) -> np.ndarray:
        sim = GBM("A", A, 0.2, RATE, paths=10_000, seed=5)
        sim._native.reset([kind(np.random.SeedSequence(7, spawn_key=(b,))) for b in range(sim._native.blocks)],
                          **normals)
        sim.advance(0.5)
        sim.advance(1.0)
        out: np.ndarray = sim.get_value("A")
        return out

    box_muller = paths(np.random.PCG64)
    np.testing.assert_array_equal(box_muller, paths(Capsuled))
    np.testing.assert_array_equal(box_muller, paths(Capsuled, normals="box-muller"))
    ziggurat = paths(np.random.PCG64, normals="ziggurat")
    np.testing.assert_array_equal(ziggurat, paths(Capsuled, normals="ziggurat"))
    assert not np.any(ziggurat == box_muller)
    sim = GBM("A", A, 0.2, RATE, paths=10, seed=5)
    for reset in (lambda n: sim._native.reset([np.random.PCG64(1)], normals=n),
                  lambda n: sim._native.reset_seeded([1, 0, 0, 0], 4, normals=n)):
        with pytest.raises(ValueError, match="normals must be 'box-muller' or 'ziggurat', not 'polar'"):
            reset("polar")


@pytest.mark.parametrize("seed", [0, 5, 2**100 + 7, np.random.SeedSequence((1, 2**40, 3), spawn_key=(4,)),
                                  np.random.SeedSequence(9, pool_size=8)], ids=str)
@pytest.mark.parametrize(("batch", "calibration"), [(0, False), (3, True)])
def test_block_streams_seeded_in_the_core_are_numpys(seed, batch: int, calibration: bool) -> None:  # type: ignore[no-untyped-def]
    # The core seeds each block's PCG64 from the seed's words as NumPy's
    # SeedSequence and PCG64 do; NumPy's own generators give the same paths.
    def paths(numpy_made: bool) -> np.ndarray:
        sim = GBM("A", A, 0.2, RATE, paths=5_000, seed=seed)
        sim.reset(batch, calibration=calibration)
        if numpy_made:
            ss = sim._seed
            key = (*ss.spawn_key, batch, int(calibration))
            sim._native.reset([np.random.PCG64(np.random.SeedSequence(ss.entropy, spawn_key=(*key, b),
                                                                      pool_size=ss.pool_size))
                               for b in range(sim._native.blocks)], normals=NORMALS)
        sim.advance(1.0)
        out: np.ndarray = sim.get_value("A")
        return out

    np.testing.assert_array_equal(paths(False), paths(True))


# -- threads ----------------------------------------------------------------


def run_child(code: str, timeout: float = 300) -> list[str]:
    out = subprocess.run([sys.executable, "-c", f"import sys; sys.path.insert(0, {str(TESTS)!r})\n"
                          + textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, f"child died with status {out.returncode}: {out.stderr[-3000:]}"
    return out.stdout.strip().splitlines()


def test_prices_and_statistics_are_the_same_bits_on_1_2_and_8_threads() -> None:
    # In a child: a pool that hung would hang the test run.
    lines = run_child("""
        import hashlib
        import numpy as np
        from morvik import FlatMarket, HullWhite, price
        from morvik import products as P
        from morvik.pricing import monte_carlo
        from rates_util import CURVE, KAPPA, SIGMA, TODAY, annual
        from morvik.market import McBlock, dataset

        market = FlatMarket(paths=3 * 4096 + 6)
        # the products' payoffs are the engine's own formulas: valued block by block as well
        months = [market.time(k / 12) for k in range(1, 13)]
        asian = P.asian_option("SPX", months, 100.0)
        barrier = P.barrier_option("SPX", market.time(1.0), 100.0, 125.0, months, rebate=2.0)
        swaption = P.bermudan_swaption(annual(2026, 2031), 0.03)
        hw_data = dataset("USD", TODAY, {"USD": CURVE}, mc=McBlock(12_000, seed=3))
        # valued block by block (no callables): choices and cashflows joined in path order
        put = P.bermudan_option("SPX", [market.time(k / 4) for k in range(1, 9)], 100.0)
        mirrored = market.replace(antithetic=True, seed=11)
        flagged = mirrored.dataset("mc", flags=1 | 2 | 8)

        # regression choices fitted over every block, blocks settled in lockstep
        american = P.american_option("SPX", market.time(0.0), market.time(1.0), 100.0, kind="put", exercises=12)

        def fitted(result):
            probability = sorted(result.exercise_probability.items())
            return (result.pv.tobytes() + result.coefficients.tobytes() + np.float64(result.pathwise_price).tobytes()
                    + np.array(probability, dtype=np.float64).tobytes())

        def statistics(stats):
            parts = [stats["PV_VEC"].tobytes()]
            for event, tracks in sorted(stats["CHOICES"].items()):
                parts += [np.uint64(event).tobytes()] + [tracks[k].tobytes() for k in sorted(tracks)]
            for track, events in sorted(stats["CASHFLOW"].items()):
                parts += [np.uint64(track).tobytes()] + [events[e].tobytes() for e in sorted(events)]
            return b"".join(parts)

        for threads in (1, 2, 8):
            sim = market.simulator()
            sim.threads = threads
            eq = monte_carlo(asian, market.dataset("mc"), sim, batches=2)
            knocked = monte_carlo(barrier, market.dataset("mc"), sim)
            hw = HullWhite(CURVE, KAPPA, SIGMA, paths=12_000, seed=3, factor_name="x", threads=threads)
            rates = monte_carlo(swaption, hw_data, hw, regressors=["x"])
            blocked = mirrored.simulator()
            blocked.threads = threads
            put_price = price(put, flagged, "mc", py_state=blocked)
            fitted_put = mirrored.simulator()
            fitted_put.threads = threads
            lsm = monte_carlo(american, market.dataset("mc"), fitted_put, choices="regression", fit_paths=5_000)
            digest = hashlib.sha256(eq.pv.tobytes() + knocked.pv.tobytes() + fitted(rates) + fitted(lsm) + np.float64(put_price).tobytes()
                                    + statistics(blocked.stats)).hexdigest()
            print(threads, sim.threads, hw.threads, digest)
    """)
    threads = [line.split() for line in lines]
    assert [t[:3] for t in threads] == [["1", "1", "1"], ["2", "2", "2"], ["8", "8", "8"]]
    assert len({t[3] for t in threads}) == 1, lines


def test_ctrl_c_ends_a_native_run_promptly() -> None:
    lines = run_child("""
        import numpy as np
        from events_util import make_events
        from long_runs import interrupt_latency
        import _morvik
        from morvik import CorrelatedGBM, Curve

        # 60 correlated assets: each step is seconds of work in the core, its rows few
        n, rows, paths = 60, 2000, 4096
        names = [f"A{i}" for i in range(n)]
        corr = np.full((n, n), 0.3) + 0.7 * np.eye(n)
        fwd = Curve.from_flat_forward(1.0, horizon=10.0)
        times = [(k + 1) * 3_600_000 for k in range(rows)]
        events = make_events(times, ["leg"] * rows, ["+"] * rows, [1.0] * rows, ["A59"] * rows)
        ds = {"BASE": "USD", "PRICING_TS": 0, "MC": {"PATHS": paths, "SEED": 0},
              "ASSETS": {"USD": ("ZERO_RATES", np.array([[0.0, 0.02], [10.0, 0.02]]))}}
        # the calling thread sees the signal; with more threads, its stop reaches the others' blocks
        for threads in (1, 4):
            sim = CorrelatedGBM({a: fwd for a in names}, [0.2] * n, Curve.from_flat_rate(0.02, horizon=10.0),
                                correlation=corr, paths=paths, threads=threads)
            latency = interrupt_latency(lambda: _morvik.mc_price(events, sim.native, ds, {}), delay=0.3)
            print("FINISHED" if latency is None else f"INTERRUPTED {latency}")
    """)
    assert len(lines) == 2, lines
    for line in lines:
        assert line.startswith("INTERRUPTED"), lines
        assert float(line.split()[1]) < 3.0, lines


# -- refusals ---------------------------------------------------------------


def test_an_asset_the_native_paths_do_not_simulate_is_refused_unless_deterministic() -> None:
    market = FlatMarket(paths=2000)
    data = market.dataset("mc")
    data["ASSETS"]["EUR"] = ("FORWARDS", np.array([[0.0, 1.1], [50.0, 1.1]]))
    contract = P.forward("EUR", market.time(1.0), 1.0)
    with pytest.raises(PricingError, match="does not simulate 'EUR'.*deterministic=\\['EUR'\\]"):
        monte_carlo(contract, data, market.simulator())
    result = monte_carlo(contract, data, market.simulator(), deterministic=["EUR"])
    assert result.price == pytest.approx(0.1 * math.exp(-0.05), rel=1e-12)


@pytest.mark.parametrize(("make", "match"), [
    (lambda: GBM("A", A, 0.2, RATE, paths=10, threads=0), "threads must be a whole number from 1 to 64"),
    (lambda: GBM("A", A, [0.2, 0.3], RATE, paths=10, vol_times=[1.0]), "one volatility per time"),
    (lambda: GBM("A", A, [0.2, 0.3], RATE, paths=10), "pass vol_times for a term structure"),
    (lambda: GBM("A", A, [0.2, 0.3], RATE, paths=10, vol_times=[1.0, 0.5]), "increasing"),
    (lambda: HullWhite(HW_CURVE, 0.1, 0.01, paths=10).advance(40.0), "out of range at time 40"),
    (lambda: HullWhite(HW_CURVE, 0.1, 0.01, paths=10, bonds={"P": 1.0}).advance(2.0) is None
     or HullWhite(HW_CURVE, 0.1, 0.01, paths=10).bond_price(-1.0), "before the current time"),
    (lambda: GBM("A", A, 0.2, RATE, paths=10).value("B"), "'B' is not one of the simulated assets"),
], ids=["threads", "vol shape", "term without times", "times order", "curve reach", "bond", "value"])
def test_bad_inputs_are_refused_by_name(make, match) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(MarketError, match=match):
        make()


def test_raw_mc_price_refuses_native_paths_of_another_width() -> None:
    market = FlatMarket(paths=100)
    contract = P.european_option("SPX", market.time(1.0), 100.0)
    data = market.dataset("mc")
    data["MC"]["PATHS"] = 64
    with pytest.raises(RuntimeError, match="the native paths simulate 100 paths; the dataset's MC.PATHS is 64"):
        _morvik.mc_price(contract.to_batch(), market.simulator().native, data, {})


def test_paths_past_the_memory_left_are_refused_not_fatal() -> None:
    # Under an address-space limit (as a container or a worker may set), more
    # paths than fit end in MemoryError; an allocation or a thread the
    # process cannot get must never abort the interpreter.
    # (AddressSanitizer needs terabytes of address space for its shadow
    # memory: under it the limit is left out and only the paths' own count
    # is past any machine.)
    out = run_child("""
        import os, resource
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        from morvik import GBM, HullWhite
        from morvik.market import Curve
        A, R = Curve.from_flat_forward(100.0, growth=0.0), Curve.from_flat_rate(0.02)
        huge = 2**31 if "libasan" not in os.environ.get("LD_PRELOAD", "") else 2**40
        for make in (lambda: GBM("A", A, 0.2, R, paths=huge), lambda: HullWhite(R, 0.1, 0.01, paths=huge),
                     lambda: GBM("A", A, 0.2, R, paths=200_000, threads=64)):
            try:
                sim = make()
                sim.advance(1.0)
                print("priced", sim.paths)
            except MemoryError as e:
                print("refused:", e)
    """)
    assert out[0].startswith("refused: ") and "paths" in out[0]
    assert out[1].startswith("refused: ")
    assert out[2] == "priced 200000"
