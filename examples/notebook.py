"""A notebook-style walk-through: a dataset file, a book, a DataFrame, plots.

Each block below is what one would type into a notebook cell; run as a
script it prints the tables and saves the pictures::

    python examples/notebook.py [OUTPUT_FOLDER]

Needs pandas and matplotlib (``pip install 'morvik[notebook]'``).
"""

from __future__ import annotations

import logging
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # no window: the pictures go to files
import matplotlib.pyplot as plt

from morvik import products as P
from morvik.portfolio import price_book
from morvik.files import read_dataset, simulator_from_dataset
from morvik.frames import describe_dataset
from morvik.plots import plot_convergence, plot_payoff, plot_track
from morvik.risk import risk
from morvik.times import add_years

HERE = Path(__file__).resolve().parent


def main(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    logging.basicConfig(level=logging.INFO, format="%(name)s: %(message)s")

    # Cell 1: the market, from a file (TOML here; JSON works alike)
    data = read_dataset(HERE / "data" / "market.toml")
    print(describe_dataset(data))

    # Cell 2: a small book
    start = data["PRICING_TS"]

    def year(t: float) -> int:
        return add_years(start, t)

    months = [year(k / 12) for k in range(1, 13)]
    book = {
        "bond 4% 5y": P.fixed_coupon_bond(start, [year(t) for t in range(1, 6)], 0.04, notional=100.0),
        "call 1y K=100": P.european_option("SPX", year(1.0), 100.0),
        "put 1y K=95": P.european_option("SPX", year(1.0), 95.0, kind="put"),
        "American put 1y K=100": P.american_option("SPX", start, year(1.0), 100.0, exercises=52),
        "Asian call 1y K=100": P.asian_option("SPX", months, 100.0),
        "up-and-out call 1y K=100 B=130": P.barrier_option("SPX", year(1.0), 100.0, 130.0, months, rebate=2.0),
    }
    methods = {"bond 4% 5y": "fixed", "Asian call 1y K=100": "mc", "up-and-out call 1y K=100 B=130": "mc"}
    result = price_book(book, data, "fd_bs", methods=methods)  # Monte Carlo from the SIMULATOR table
    frame = result.to_frame()
    print(frame.to_string(index=False))
    print(result)

    # Cell 3: the call's risk
    print(risk(book["call 1y K=100"], data, "fd_bs", key_tenors=[0.5, 1.0, 2.0]).to_frame().to_string(index=False))

    # Cell 4: pictures
    spots = [60.0 + 0.5 * i for i in range(181)]
    ax = plot_payoff(book["call 1y K=100"], "SPX", spots, label="call K=100")
    plot_payoff(book["up-and-out call 1y K=100 B=130"], "SPX", spots, ax=ax, label="up-and-out call, rebate 2")
    ax.figure.savefig(out / "payoff.png", dpi=80)
    plt.close(ax.figure)

    ax = plot_convergence(book["call 1y K=100"], data, "fd_bs", sizes=(25, 50, 100, 200, 400))
    ax.figure.savefig(out / "convergence.png", dpi=80)
    plt.close(ax.figure)

    ax = plot_track(book["up-and-out call 1y K=100 B=130"], data, simulator=simulator_from_dataset(data))
    ax.figure.savefig(out / "track.png", dpi=80)
    plt.close(ax.figure)
    print(f"pictures in {out}: payoff.png, convergence.png, track.png")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path("notebook-output"))
