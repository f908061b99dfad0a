"""The ``morvik`` command line: ``demo``, ``price`` and ``engines``.

``morvik demo`` prices sample contracts with every engine and sets each
price beside its closed form. ``morvik price CONTRACT --dataset FILE``
prices a contract stored as Parquet, Arrow IPC or CSV against a dataset
written in JSON or TOML, with the engine of your choice.

A dataset file holds the same keys as the ``dataset`` dictionary. Curves
are ``[kind, [[t, value], ...]]`` lists; ``PRICING_TS`` may be an ISO
time. For Monte Carlo an extra ``SIMULATOR`` table chooses the paths, e.g.
``{"MODEL": "GBM", "ASSET": "SPX", "VOL": 0.2, "ANTITHETIC": true}`` or
``{"MODEL": "HW", "MEANREV": 0.1, "VOL": 0.01}``, seeded by ``MC.SEED``;
``--method mc`` without it is an error (it would price every path on the curves).
"""

from __future__ import annotations

import argparse
import json
import sys
import time
import tomllib
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO, cast

import numpy as np
import pyarrow as pa

import _morvik

from . import products as P
from .backtest import backtest
from .contract import Contract, read_events
from .greeks import richardson
from .grid import DEFAULT_STEPS, STANDARD_DEVIATIONS, plan_grid
from .market import Curve, Dataset, MarketError, curve_from_dataset
from .pricing import METHODS, Method, engine_status, monte_carlo, price
from .scenario import FlatMarket
from .simulators import GBM, HullWhite, PathSimulator, StatsCollector
from .times import to_ms

__all__ = ["load_dataset", "main"]


# -- dataset files -------------------------------------------------------


def load_dataset(path: str | Path) -> Dataset:
    """Read a JSON or TOML dataset file into the engine's dictionary form."""
    p = Path(path)
    text = p.read_text(encoding="utf-8")
    raw: Any = tomllib.loads(text) if p.suffix.lower() == ".toml" else json.loads(text)
    if not isinstance(raw, dict):
        raise MarketError("a dataset file must hold one table/object")
    out = dict(raw)
    if "PRICING_TS" in out and not isinstance(out["PRICING_TS"], int):
        out["PRICING_TS"] = to_ms(out["PRICING_TS"])
    assets = out.get("ASSETS")
    if not isinstance(assets, dict):
        raise MarketError("the dataset needs an ASSETS table")
    converted = {}
    for name, entry in assets.items():
        if not isinstance(entry, (list, tuple)) or len(entry) < 2:
            raise MarketError(f"asset {name!r} must be [kind, [[t, value], ...]]")
        curve = Curve(entry[0], np.asarray(entry[1], dtype=np.float64))
        converted[name] = curve.to_tuple()
    out["ASSETS"] = converted
    return cast(Dataset, out)


def build_simulator(data: Mapping[str, Any]) -> PathSimulator | None:
    spec = data.get("SIMULATOR")
    if spec is None:
        return None
    mc = data.get("MC", {})
    paths, seed = int(mc.get("PATHS", 10_000)), int(mc.get("SEED", 0))
    antithetic = bool(spec.get("ANTITHETIC", False))
    discount = curve_from_dataset(data, data["BASE"])
    model = spec.get("MODEL")
    if model == "GBM":
        asset = spec["ASSET"]
        return GBM(asset, curve_from_dataset(data, asset), float(spec["VOL"]), discount,
                   paths=paths, seed=seed, antithetic=antithetic)
    if model == "HW":
        return HullWhite(discount, float(spec["MEANREV"]), float(spec["VOL"]),
                         paths=paths, seed=seed, antithetic=antithetic)
    raise MarketError(f"SIMULATOR.MODEL must be 'GBM' or 'HW', not {model!r}")


# -- tables --------------------------------------------------------------


def _fmt(value: float | None, digits: int = 6) -> str:
    if value is None:
        return "—"
    return f"{value:.{digits}f}"


def _table(headers: Sequence[str], rows: Sequence[Sequence[str]], out: TextIO) -> None:
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(headers)]
    line = "  ".join(h.ljust(w) for h, w in zip(headers, widths))
    out.write(line.rstrip() + "\n" + "  ".join("-" * w for w in widths) + "\n")
    for r in rows:
        out.write("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths))).rstrip() + "\n")


# -- price ---------------------------------------------------------------


def _price_command(args: argparse.Namespace, out: TextIO) -> int:
    events = read_events(args.contract, sort=args.sort)
    data = load_dataset(args.dataset)
    started = time.perf_counter()
    std_error: float | None = None
    simulator = build_simulator(data) if args.method == "mc" else None
    if args.method == "mc" and simulator is None:
        raise MarketError(
            "--method mc needs a SIMULATOR table in the dataset file, e.g. "
            '"SIMULATOR": {"MODEL": "GBM", "ASSET": "SPX", "VOL": 0.2} or {"MODEL": "HW", "MEANREV": 0.1, "VOL": 0.01}; '
            "without one every path would follow the curves"
        )
    if simulator is not None:
        result = monte_carlo(events, data, simulator, batches=args.batches, progress=None)
        value, std_error = result.price, result.std_error
    else:
        value = price(events, data, args.method)
    seconds = time.perf_counter() - started
    record = {"contract": str(args.contract), "method": args.method, "price": value,
              "std_error": std_error, "seconds": round(seconds, 6)}
    if args.format == "json":
        out.write(json.dumps(record) + "\n")
    else:
        _table(["contract", "method", "price", "std error", "seconds"],
               [[record["contract"], args.method, _fmt(value), _fmt(std_error), f"{seconds:.3f}"]], out)
    return 0


# -- demo ----------------------------------------------------------------


@dataclass(frozen=True)
class _Sample:
    name: str
    contract: Contract
    references: dict[Method, float | None]  # method -> closed form (None: no closed form)


def _samples(m: FlatMarket) -> list[_Sample]:
    T, K = 1.0, 100.0
    expiry = m.time(T)
    bs = m.black_scholes(T)
    df, fwd = m.discount(T), bs.forward
    deterministic_call = df * max(fwd - K, 0.0)
    deterministic_put = df * max(K - fwd, 0.0)
    every = dict.fromkeys(METHODS)
    coupons = [m.time(0.5), m.time(1.0), m.time(1.5), m.time(2.0)]
    bond = sum(100 * 0.04 * 0.5 * m.discount(0.5 * (i + 1)) for i in range(4)) + 100 * m.discount(2.0)
    return [
        _Sample("zero-coupon bond 1y", P.zero_coupon_bond(expiry, notional=100.0, currency=m.base),
                {k: 100 * df for k in every}),
        _Sample("4% bond 2y semi-annual", P.fixed_coupon_bond(m.pricing_ms, coupons, 0.04, notional=100.0, currency=m.base),
                {k: bond for k in every}),
        _Sample("forward 1y K=100", P.forward(m.asset, expiry, K, currency=m.base),
                {k: df * (fwd - K) for k in every}),
        _Sample("European call 1y K=100", P.european_option(m.asset, expiry, K, kind="call", currency=m.base),
                {"fixed": deterministic_call, "mc": bs.price(K, "call"), "fd_bs": bs.price(K, "call")}),
        _Sample("European put 1y K=100", P.european_option(m.asset, expiry, K, kind="put", currency=m.base),
                {"fixed": deterministic_put, "mc": bs.price(K, "put"), "fd_bs": bs.price(K, "put")}),
        _Sample("digital call 1y K=100", P.digital_option(m.asset, expiry, K, cash=1.0, currency=m.base),
                {"fixed": df * float(fwd > K), "mc": bs.digital(K)}),
        _Sample("American put 1y K=100", P.american_option(m.asset, m.pricing_ms, expiry, K, kind="put", currency=m.base),
                {"fd_bs": None}),
    ]


def _demo_command(args: argparse.Namespace, out: TextIO) -> int:
    market = FlatMarket(paths=args.paths)
    status = engine_status()
    out.write(
        f"Market: {market.asset} spot {market.spot:g}, vol {market.vol:g}, dividend {market.dividend:g}; "
        f"{market.base} rate {market.rate:g}. Monte Carlo: {market.paths} antithetic GBM paths; "
        "finite differences: grids sized from each contract "
        f"({STANDARD_DEVIATIONS:g} standard deviations, {DEFAULT_STEPS} steps or more).\n\n"
    )
    missing = {k: v for k, v in status.items() if v is not None}
    for method, reason in missing.items():
        out.write(f"engine {method} ({METHODS[method]}) is not available in this build: {reason}\n")
    if missing:
        out.write("\n")
    rows: list[list[str]] = []
    for sample in _samples(market):
        for method, reference in sample.references.items():
            if status[method] is not None:
                rows.append([sample.name, method, "not built yet", _fmt(reference), "", ""])
                continue
            std = ""
            try:
                if method == "mc":
                    result = monte_carlo(sample.contract, market.dataset("mc"), market.simulator(), progress=False)
                    value, std = result.price, _fmt(result.std_error)
                else:
                    value = price(sample.contract, market.dataset(method), method)
            except Exception as exc:  # show the failure in the table and go on
                rows.append([sample.name, method, "error: " + str(exc).splitlines()[0], _fmt(reference), "", ""])
                continue
            diff = "" if reference is None else f"{value - reference:+.2e}"
            rows.append([sample.name, method, _fmt(value), _fmt(reference), diff, std])
    _table(["contract", "engine", "price", "closed form", "difference", "std error"], rows, out)
    if status["fd_bs"] is None:
        american = _samples(market)[-1].contract
        # The put is exercisable at every step of each grid, so the finer grid
        # refines the exercise too; that error falls only like the step, so
        # the extrapolation is first order and its estimate |fine − coarse|.
        data = market.dataset("fd_bs")
        extrapolated = richardson(american, data, "fd_bs", order=1.0)
        plan = plan_grid(american.to_batch(), data, "fd_bs")
        nodes, steps = 2 * plan.n_x + 1, round(1.0 / plan.timestep)
        out.write(
            f"\nAmerican put, no closed form: Richardson extrapolation {extrapolated.price:.6f} from grids of "
            f"{nodes} and {2 * nodes - 1} nodes with an exercise at every step ({steps} and "
            f"{2 * steps} a year), estimated error {extrapolated.error_estimate:.1e}.\n"
        )
    _demo_backtests(market, out)
    return 0


def _demo_backtests(market: FlatMarket, out: TextIO) -> None:
    """The forward replayed against observed values: backtest_py asks a table
    of observations, backtest_csv values every asset but the base at 100."""
    expiry = market.time(1.0)
    forward = P.forward(market.asset, expiry, 100.0, currency=market.base)
    observed = pa.table({"time": pa.array([market.pricing_ms, expiry], pa.timestamp("ms")),
                         market.asset: [market.spot, 104.0]})
    out.write(f"\nBacktests of the forward 1y K=100 ({market.asset} observed at 104 at expiry):\n")
    try:
        paid = backtest(forward, observed, market.base)
        out.write(f"  backtest_py  cashflows {paid.column('value').to_pylist()} (events {paid.column('event').to_pylist()})\n")
        stats = StatsCollector()
        _morvik.backtest_csv(forward.to_batch(), stats, "", market.base, {})
        constant = sorted((int(i), v) for b in stats.stats["CASHFLOW"].values()
                          for i, v in zip(b.column("index").to_pylist(), b.column("value").to_pylist()))
        out.write(f"  backtest_csv cashflows {[v for _, v in constant]} (every asset but the base at 100)\n")
    except Exception as exc:  # show the failure and go on
        out.write(f"  backtest: error: {str(exc).splitlines()[0]}\n")


def _engines_command(args: argparse.Namespace, out: TextIO) -> int:
    for method, reason in engine_status().items():
        out.write(f"{method:6} {METHODS[method]:22} {'ok' if reason is None else reason}\n")
    return 0


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="morvik", description="Price contracts written as event tables.")
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="price sample contracts with every engine against closed forms")
    demo.add_argument("--paths", type=int, default=20_000, help="Monte Carlo paths (default 20000)")
    demo.set_defaults(run=_demo_command)
    pr = sub.add_parser("price", help="price a contract file against a dataset file")
    pr.add_argument("contract", type=Path, help="events as .parquet, .arrow/.feather (IPC) or .csv")
    pr.add_argument("--dataset", "-d", type=Path, required=True, help="dataset as .json or .toml")
    pr.add_argument("--method", "-m", choices=list(METHODS), default="fixed")
    pr.add_argument("--format", "-f", choices=["table", "json"], default="table")
    pr.add_argument("--batches", type=int, default=1, help="Monte Carlo batches (progress bar on a terminal)")
    pr.add_argument("--sort", action="store_true", help="sort the rows by time (stably) instead of refusing rows out of order")
    pr.set_defaults(run=_price_command)
    en = sub.add_parser("engines", help="list the engines of this build")
    en.set_defaults(run=_engines_command)
    return parser


def main(argv: Sequence[str] | None = None, out: TextIO | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    stream = out if out is not None else sys.stdout
    run: Callable[[argparse.Namespace, TextIO], int] = args.run
    try:
        return run(args, stream)
    except (OSError, ValueError, RuntimeError, TypeError, KeyError) as exc:
        sys.stderr.write(f"morvik {args.command}: {type(exc).__name__}: {exc}\n")
        return 1

