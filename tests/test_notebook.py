"""Notebooks: the example run end to end (pictures opened and checked),
reprs and HTML, DataFrames, plot data, logging."""

from __future__ import annotations

import logging
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

import morvik
from morvik.pricing import sized_dataset
import pytest

from morvik import FlatMarket, monte_carlo, price
from morvik import products as P
from morvik.portfolio import price_book
from morvik.frames import describe_dataset, to_frame
from morvik.plots import convergence, payoff_curve, track_profile

ROOT = Path(__file__).resolve().parent.parent
M = FlatMarket(paths=2_000, n_x=100)


def test_notebook_example_prices_a_book_and_draws_its_pictures(tmp_path) -> None:  # type: ignore[no-untyped-def]
    pytest.importorskip("pandas")
    pytest.importorskip("matplotlib")
    import matplotlib.image as mpimg

    run = subprocess.run([sys.executable, str(ROOT / "examples" / "notebook.py"), str(tmp_path)],
                         capture_output=True, text=True, timeout=600, env={**os.environ, "MPLBACKEND": "Agg"})
    assert run.returncode == 0, run.stderr
    assert "Dataset(base 'USD', pricing time 2026-01-02T00:00:00+00:00)" in run.stdout
    assert "American put 1y K=100  fd_bs" in run.stdout  # a DataFrame row
    assert "0 failed" in run.stdout
    for name in ("payoff.png", "convergence.png", "track.png"):
        image = mpimg.imread(tmp_path / name)
        height, width = image.shape[:2]
        assert width >= 400 and height >= 250, name
        rgb = image[..., :3]
        ink = np.any(rgb < 0.9, axis=-1).mean()  # share of pixels that are not (near) white
        colours = len(np.unique((rgb.reshape(-1, 3) * 255).astype(np.uint8), axis=0))
        assert 0.01 < ink < 0.5 and colours > 20, (name, ink, colours)


def test_monte_carlo_results_show_their_confidence_interval() -> None:
    result = monte_carlo(P.european_option(M.asset, M.time(1.0), 100.0), M.dataset("mc"), M.simulator())
    lo, hi = result.confidence_interval
    text = repr(result)
    assert f"95% CI=[{lo:.8g}, {hi:.8g}]" in text and f"std_error={result.std_error:.3g}" in text
    assert "<table>" in result._repr_html_() and "ci_low" in result._repr_html_()
    (row,) = result.rows()
    assert row["ci_low"] == lo and row["paths"] == M.paths


def test_contract_and_dataset_views() -> None:
    long = P.american_option(M.asset, 0, M.time(1.0), 100.0, exercises=30)  # 90 rows
    html = long._repr_html_()
    assert html.count("<tr>") == 1 + 21  # header, 10 first rows, an ellipsis row, 10 last rows
    assert "…" in html and "exercise_29" in html
    barrier = P.barrier_option(M.asset, M.time(1.0), 100.0, 120.0, [M.time(0.5), M.time(1.0)])
    assert "VanillaPayoff" in barrier._repr_html_()  # the expressions table
    summary = describe_dataset(M.dataset("fd_bs"))
    assert "USD: ZERO_RATES, 2 points over [0, 50] years" in repr(summary)
    assert "BS: {'VOL': 0.2, 'ASSET': 'SPX'}" in repr(summary)
    assert "<table>" in summary._repr_html_()


@pytest.mark.parametrize("library", ["pandas", "polars"])
def test_books_become_dataframes(library: str) -> None:
    pytest.importorskip(library)
    book = {"bond": P.zero_coupon_bond(M.time(1.0), notional=100.0), "broken": P.forward("NOPE", M.time(1.0), 1.0)}
    result = price_book(book, M.dataset("fixed"))
    frame = result.to_frame(library)  # type: ignore[arg-type]
    assert list(frame.columns) == ["name", "method", "price", "std_error", "seconds", "error"]
    assert frame.shape == (2, 6)
    assert not result.ok and "NOPE" in (result.rows[1].error or "")
    assert result.rows[0].price == pytest.approx(100 * M.discount(1.0), rel=1e-12)


def test_frames_name_the_missing_extra(monkeypatch) -> None:  # type: ignore[no-untyped-def]
    monkeypatch.setitem(sys.modules, "pandas", None)  # as if it were not installed
    with pytest.raises(ImportError, match=r"pip install 'morvik\[pandas\]'"):
        to_frame([{"a": 1}])


def test_payoff_curve_is_the_payoff() -> None:
    spots = np.linspace(50.0, 150.0, 11)
    xs, ys = payoff_curve(P.european_option(M.asset, M.time(1.0), 100.0, kind="put"), M.asset, spots)
    assert ys.tolist() == pytest.approx(np.maximum(100.0 - spots, 0.0).tolist(), abs=1e-12)
    _, knocked = payoff_curve(P.barrier_option(M.asset, M.time(1.0), 100.0, 120.0, [M.time(1.0)], rebate=2.0),
                              M.asset, [110.0, 130.0])
    assert knocked.tolist() == pytest.approx([10.0, 2.0], abs=1e-12)


def test_richardson_line_beats_the_grid_prices() -> None:
    reference = M.black_scholes(1.0).price(100.0)
    data = convergence(P.european_option(M.asset, M.time(1.0), 100.0), M.dataset("fd_bs"), sizes=(25, 50, 100, 200))
    grid_errors = np.abs(data.prices - reference)
    assert np.all(np.diff(grid_errors) < 0)  # converging
    assert abs(data.extrapolated - reference) < grid_errors[-1] / 5
    assert math.isnan(data.richardson[0])


def test_convergence_of_an_american_refines_its_exercise_with_the_grid() -> None:
    # The exercise dates follow each grid's steps: every price is the one
    # `price` gives the contract on that grid.
    put = P.american_option(M.asset, M.time(0.0), M.time(1.0), 100.0, kind="put")
    data = convergence(put, M.dataset("fd_bs"), sizes=(50, 100))
    sized = sized_dataset(put.to_batch(), M.dataset("fd_bs"), "fd_bs")[0]
    fd = sized["FD"]
    finer = dict(sized, FD={**fd, "N_X": 100, "TIMESTEP": fd["TIMESTEP"] * fd["N_X"] / 100})
    assert data.prices[-1] == morvik.price(put, finer, "fd_bs")


def test_track_profile_of_a_bond_is_its_discounted_coupons() -> None:
    times = [0.5, 1.0, 1.5]
    bond = P.fixed_coupon_bond(0, [M.time(t) for t in times], 0.04, notional=100.0)
    profile = track_profile(bond, M.dataset("fixed"), method="fixed")
    assert profile.times.tolist() == pytest.approx([0.5, 1.0, 1.5, 1.5])
    expected = [2.0 * M.discount(0.5), 2.0 * M.discount(1.0), 2.0 * M.discount(1.5), 100 * M.discount(1.5)]
    assert profile.cashflows.tolist() == pytest.approx(expected, rel=1e-12)
    assert profile.remaining[0] == pytest.approx(price(bond, M.dataset("fixed")), rel=1e-12)
    with pytest.raises(ValueError, match="no track 'nope'"):
        track_profile(bond, M.dataset("fixed"), method="fixed", track="nope")


def test_calls_say_what_they_did_at_debug_level(caplog) -> None:  # type: ignore[no-untyped-def]
    with caplog.at_level(logging.DEBUG, logger="morvik"):
        price(P.zero_coupon_bond(M.time(1.0), notional=1.0), M.dataset("fixed"))
        monte_carlo(P.european_option(M.asset, M.time(1.0), 100.0), M.dataset("mc"), M.simulator())
    messages = [r.getMessage() for r in caplog.records]
    assert any(m.startswith("price: fixed (fixed_price) of 1 events") for m in messages), messages
    assert any(m.startswith("monte_carlo: 2000 paths in 1 batches") for m in messages), messages
