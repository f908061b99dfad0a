"""Repeated Monte Carlo runs inside one call reuse the engine's large buffers
instead of touching fresh pages each time, and the reuse changes no bit.

Page faults are counted in a fresh interpreter (the minor faults of
getrusage), so that nothing else in the test process decides what malloc
has at hand; the bounds are ratios with room to spare, not times.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from morvik import GBM, FlatMarket
from morvik import products as P
from morvik.pricing import monte_carlo, reusing_buffers

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
PATHS, DATES = 100_000, 50
# Pages of the rows' amounts alone, which a run holds until settlement.
RUN_PAGES = PATHS * DATES * 8 // 4096

CHILD = textwrap.dedent(f"""
    import json, resource
    from morvik import FlatMarket
    from morvik import products as P
    from morvik.pricing import monte_carlo, reusing_buffers

    m = FlatMarket(spot=100.0, rate=0.05, vol=0.2, paths={PATHS}, seed=11)
    put = P.american_option(m.asset, m.time(0.0), m.time(1.0), 100.0, kind="put", exercises={DATES})
    sim = m.simulator()
    fitted = monte_carlo(put, m.dataset("mc"), sim, choices="regression").coefficients

    def price(batches=1):
        return monte_carlo(put, m.dataset("mc"), sim, choices="regression", coefficients=fitted,
                           batches=batches).price

    def faults(fn):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        fn()
        return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before

    price()
    print(json.dumps({{
        "one": faults(price),
        "six batches": faults(lambda: price(batches=6)),
        "six calls in one scope": faults(lambda: reusing_buffers(lambda: [price() for _ in range(6)])),
    }}))
""")


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's quarantine and shadow pages are faults of their own")
def test_repeated_runs_inside_a_call_touch_their_pages_once() -> None:
    """Five more runs (the fit handed in: one run per batch) cost far fewer
    fresh pages than the run's buffers; before the reuse each took about
    half of them again, as malloc gave the pages back after every run."""
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, check=True)
    faults = json.loads(done.stdout)
    for key in ("six batches", "six calls in one scope"):
        assert (faults[key] - faults["one"]) / 5 < 0.3 * RUN_PAGES, (faults, RUN_PAGES)


@pytest.mark.parametrize("threads", [1, 2])
def test_kept_buffers_change_no_bit(threads: int) -> None:
    m = FlatMarket(spot=100.0, rate=0.05, vol=0.2, paths=20_000, seed=3)
    put = P.american_option(m.asset, m.time(0.0), m.time(1.0), 100.0, kind="put", exercises=10)

    curves = m.curves()

    def run() -> np.ndarray:
        sim = GBM(m.asset, curves[m.asset], m.vol, curves[m.base], paths=m.paths, seed=3, threads=threads)
        return monte_carlo(put, m.dataset("mc"), sim, choices="regression", batches=3).pv

    first = run()
    # Inside one scope the second run gets the first's buffers back, with their old values in them.
    again = reusing_buffers(lambda: [run(), run()])
    for values in again:
        np.testing.assert_array_equal(values, first)
    # An error inside leaves as it was raised, and closes the scope.
    with pytest.raises(ZeroDivisionError):
        reusing_buffers(lambda: 1 / 0)
    np.testing.assert_array_equal(run(), first)
