"""The Monte Carlo benchmark's pricers agree: morvik, the hand-written
NumPy pricers, QuantLib and the bare C++ loop price each of its four cases
within three combined standard errors (a smoke run of its quick sizes; the
benchmark's times are not looked at)."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))


def test_the_four_pricers_agree_on_every_case() -> None:
    pytest.importorskip("QuantLib")
    import bench_mc

    result = bench_mc.one_core(paths=4_000, rounds=1)
    for case in bench_mc.CASES:
        row = result[case]
        expected = {"morvik", "numpy"} | ({"bare"} if result["ns_per_normal"] is not None else set()) \
            | ({"quantlib"} if case != "bermudan" else set())
        assert set(row["prices"]) == expected, case
        assert all(row["agree"].values()), (case, row["prices"])


def test_loading_the_bare_loop_keeps_subnormal_numbers(tmp_path: Path) -> None:
    # A library linked with -ffast-math sets flush-to-zero for the whole
    # process that loads it: every later test would see 5e-324 as 0.
    import numpy as np

    import bench_mc

    if bench_mc.bare_kernel(str(tmp_path)) is None:
        pytest.skip("g++ cannot build bench/native/mc_kernel.cpp here")
    assert (np.array([5e-324]) * 1.0)[0] > 0.0
