"""The ``morvik`` command line: ``demo``, ``price``, ``risk`` and ``engines``.

``morvik demo`` prices sample contracts with every engine and sets each
price beside its closed form. ``morvik price CONTRACT... --dataset FILE``
prices contracts stored as Parquet, Arrow IPC, CSV or JSON against a
dataset written in JSON or TOML (see `morvik.files`), with the engine of
your choice; ``morvik risk`` adds the sensitivities of `morvik.risk.risk`.
Results go to standard output or ``-o FILE`` as a table, CSV or JSON Lines
(one object per row); the exit status is 1 when any row failed.

For ``--method mc`` the dataset's ``SIMULATOR`` table chooses the paths;
without one the command refuses (every path would follow the curves).

Start-up is kept short: this module imports only the standard library at
load time, and each command imports what it needs when it runs, so
``morvik --help`` never loads NumPy, pyarrow or the engine.
"""

from __future__ import annotations

import argparse
import csv
import json
import math
import sys
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, TextIO, cast

from ._base.errors import ArgumentError

if TYPE_CHECKING:
    from ._base.methods import Method
    from .contract.builder import Contract
    from .market.blocks import Dataset
    from .models.base import PathSimulator
    from .models.flat_market import FlatMarket

__all__ = ["build_simulator", "load_dataset", "main"]

_METHOD_NAMES: tuple[Method, ...] = ("fixed", "mc", "fd_hw", "fd_bs")
_FORMATS = ("table", "csv", "json")


def load_dataset(path: str | Path) -> Dataset:
    """Read a JSON or TOML dataset file (`morvik.files.read_dataset`)."""
    from .files import read_dataset

    return read_dataset(path)


def build_simulator(data: Mapping[str, Any], dates: int | None = None) -> PathSimulator | None:
    """The simulator of the dataset's ``SIMULATOR`` table, or None; its
    paths (× the contract's `dates`) within the default `FileLimits`."""
    from .files import FileLimits, simulator_from_dataset

    return simulator_from_dataset(data, limits=FileLimits(), dates=dates)


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("morvik")
    except PackageNotFoundError:  # running from a source tree
        return "unknown (not installed)"


# -- output --------------------------------------------------------------


def _fmt(value: Any, digits: int = 6) -> str:
    if value is None or value == "":
        return "—"
    if isinstance(value, float):
        return f"{value:.{digits}f}"
    return str(value)


def _table(headers: Sequence[str], rows: Sequence[Sequence[str]], out: TextIO) -> None:
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(headers)]
    line = "  ".join(h.ljust(w) for h, w in zip(headers, widths))
    out.write(line.rstrip() + "\n" + "  ".join("-" * w for w in widths) + "\n")
    for r in rows:
        out.write("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths))).rstrip() + "\n")


def _output_format(args: argparse.Namespace) -> str:
    if args.format is not None:
        return str(args.format)
    if args.output is not None:
        suffix = Path(args.output).suffix.lower()
        if suffix == ".csv":
            return "csv"
        if suffix in (".json", ".jsonl"):
            return "json"
    return "table"


@contextmanager
def _output(args: argparse.Namespace, out: TextIO) -> Iterator[TextIO]:
    """Where the rows go, opened before any is priced: an -o that cannot be
    written fails the run at once, not after the last row."""
    if args.output is None:
        yield out
        return
    with open(args.output, "w", encoding="utf-8", newline="") as stream:
        yield stream


def _finite_records(records: list[dict[str, Any]], columns: Sequence[str]) -> None:
    """A NaN or infinite number in a row is that row's failure: its value is
    dropped and the error says which column held it (a NaN price is no
    price, and JSON has no NaN)."""
    for r in records:
        bad = [c for c in columns if isinstance(r.get(c), float) and not math.isfinite(r[c])]
        if not bad:
            continue
        text = "; ".join(f"{c} is {r[c]!r}, not a finite number" for c in bad)
        for c in bad:
            r[c] = None
        r["error"] = f"{r['error']}; {text}" if r.get("error") else (
            f"PricingError: {text}: check the contract (its quantities and phrases) and the dataset")


def _write_records(records: list[dict[str, Any]], columns: Sequence[str], args: argparse.Namespace,
                   stream: TextIO) -> None:
    """Rows as a table (numbers rounded for reading), CSV or JSON Lines (full precision)."""
    _finite_records(records, columns)
    fmt = _output_format(args)
    if fmt == "json":
        for r in records:
            stream.write(json.dumps({c: r.get(c) for c in columns}, allow_nan=False) + "\n")
    elif fmt == "csv":
        writer = csv.writer(stream, lineterminator="\n")
        writer.writerow(columns)
        for r in records:
            writer.writerow(["" if r.get(c) is None else (repr(r[c]) if isinstance(r[c], float) else r[c])
                             for c in columns])
    else:
        _table(columns, [[_fmt(r.get(c)) for c in columns] for r in records], stream)
    stream.flush()


def _rows_of_contracts(
    args: argparse.Namespace,
    out: TextIO,
    columns: Sequence[str],
    rows_of: Callable[[Path], list[dict[str, Any]]],
) -> int:
    """Prices each contract into its rows and writes every row, whatever
    happened to the others; the exit status (1 if any row failed).

    A contract's failure is its own rows' error. What ends the run itself
    (Ctrl-C, a SystemExit a contract raised) still writes the rows priced
    so far and one row per contract not reached, before it goes on."""
    records: list[dict[str, Any]] = []
    done = 0
    with _output(args, out) as stream:
        try:
            for path in _progress(args.contracts, args, "contract"):
                records.extend(rows_of(path))
                done += 1
        finally:
            rest = [{"contract": str(p), "error": _NOT_PRICED} for p in args.contracts[done:]]
            _write_records(records + rest, columns, args, stream)
    return _report_failures(args.command, records)


_NOT_PRICED = "not priced: the run was interrupted before this contract"


def _progress(items: Sequence[Any], args: argparse.Namespace, unit: str) -> Iterator[Any]:
    """The items, with a progress bar on a terminal for more than a few
    (tqdm, when installed: ``pip install morvik[progress]``)."""
    if args.progress is False or len(items) < 2 or (args.progress is None and not sys.stderr.isatty()):
        yield from items
        return
    try:
        from tqdm import tqdm
    except ImportError:
        yield from items
        return
    yield from tqdm(items, unit=unit, leave=False, file=sys.stderr)


def _error_text(exc: BaseException) -> str:
    """The exception's type and its whole chain of causes, on one line."""
    return f"{type(exc).__name__}: " + " ".join(line.strip() for line in str(exc).splitlines())


# -- price and risk ------------------------------------------------------


def _load_contract(path: Path, args: argparse.Namespace) -> Any:
    from .files import ContractFile, read_contract, read_expressions

    allow = tuple(args.allow_module)
    loaded = read_contract(path, sort=args.sort, allow=allow)
    if args.expressions is not None:
        loaded = ContractFile(loaded.events, {**loaded.expressions, **read_expressions(args.expressions, allow=allow)})
    return loaded


def _event_dates(events: Any) -> int:
    import pyarrow.compute as pc

    return len(pc.unique(events.column("time")))


def _price_one(path: Path, data: Dataset, args: argparse.Namespace) -> dict[str, Any]:
    from .pricing.mc import monte_carlo
    from .pricing.engines import price

    record: dict[str, Any] = {"contract": str(path), "method": args.method, "price": None,
                              "std_error": None, "seconds": None, "error": None}
    started = time.perf_counter()
    try:
        loaded = _load_contract(path, args)
        method = args.method
        if method is None:
            method = record["method"] = _chosen_method(loaded, data)
        simulator = build_simulator(data, _event_dates(loaded.events)) if method == "mc" else None
        if method == "mc" and simulator is None:
            raise ArgumentError(
                "--method mc needs a SIMULATOR table in the dataset file, e.g. "
                '"SIMULATOR": {"MODEL": "GBM", "ASSET": "SPX", "VOL": 0.2} or {"MODEL": "HW", "MEANREV": 0.1, '
                '"VOL": 0.01}; without one every path would follow the curves'
            )
        if simulator is not None:
            result = monte_carlo(loaded.events, data, simulator, expressions=loaded.expressions,
                                 batches=args.batches, progress=args.progress, choices=args.choices)
            record["price"], record["std_error"] = result.price, result.std_error
        else:
            record["price"] = price(loaded.events, data, cast("Method", method), expressions=loaded.expressions)
    except Exception as exc:  # the row's failure, whatever it is; the other rows go on
        record["error"] = _error_text(exc)
    record["seconds"] = round(time.perf_counter() - started, 6)
    return record


def _chosen_method(loaded: Any, data: Dataset) -> str:
    """The method the dataset names when ``--method`` is not given (as
    `price` chooses it; a SIMULATOR table with an MC block means "mc")."""
    from .pricing.engines import as_batch, choose_method

    return choose_method(as_batch(loaded.events), data, loaded.expressions,
                         simulates="SIMULATOR" in data and "MC" in data)


def _price_command(args: argparse.Namespace, out: TextIO) -> int:
    data = load_dataset(args.dataset)
    return _rows_of_contracts(args, out, ["contract", "method", "price", "std_error", "seconds", "error"],
                              lambda path: [_price_one(path, data, args)])


def _report_failures(command: str, records: list[dict[str, Any]]) -> int:
    """Each failed row on standard error; the exit status (1 if any failed)."""
    failed = [r for r in records if r.get("error")]
    for r in failed:
        sys.stderr.write(f"morvik {command}: {r['contract']}: {r['error']}\n")
    return 1 if failed else 0


def _risk_command(args: argparse.Namespace, out: TextIO) -> int:
    from .risk.report import risk

    data = load_dataset(args.dataset)
    tenors = args.tenors or None
    curves = args.curves.split(",") if args.curves else None

    def rows_of(path: Path) -> list[dict[str, Any]]:
        try:
            loaded = _load_contract(path, args)
            report = risk(loaded.events, data, cast("Method", args.method), expressions=loaded.expressions,
                          curves=curves, key_tenors=tenors)
            return [{"contract": str(path), **row, "error": None} for row in report.rows()]
        except Exception as exc:  # the contract's failure, whatever it is; the others go on
            return [{"contract": str(path), "measure": None, "value": None, "std_error": None,
                     "error": _error_text(exc)}]

    return _rows_of_contracts(args, out, ["contract", "measure", "value", "std_error", "error"], rows_of)


# -- demo ----------------------------------------------------------------


@dataclass(frozen=True)
class _Sample:
    name: str
    contract: Contract
    references: dict[Method, float | None]  # method -> closed form (None: no closed form)


def _samples(m: FlatMarket) -> list[_Sample]:
    from .products import equity as P

    T, K = 1.0, 100.0
    expiry = m.time(T)
    bs = m.black_scholes(T)
    df, fwd = m.discount(T), bs.forward
    deterministic_call = df * max(fwd - K, 0.0)
    deterministic_put = df * max(K - fwd, 0.0)
    every = dict.fromkeys(_METHOD_NAMES)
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
    from ._base.methods import METHODS
    from .models.flat_market import FlatMarket
    from .pricing.grid import DEFAULT_STEPS, STANDARD_DEVIATIONS, plan_grid
    from .pricing.mc import monte_carlo
    from .pricing.engines import price
    from .risk.greeks import richardson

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
    failed = False
    samples = _samples(market)
    for sample in _progress(samples, args, "contract"):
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
                    value = price(sample.contract, market.dataset(method), cast("Method", method))
            except Exception as exc:  # show the failure in the table, go on, and fail the run
                failed = True
                rows.append([sample.name, method, "error: " + str(exc).splitlines()[0], _fmt(reference), "", ""])
                continue
            diff = "" if reference is None else f"{value - reference:+.2e}"
            rows.append([sample.name, method, _fmt(value), _fmt(reference), diff, std])
    _table(["contract", "engine", "price", "closed form", "difference", "std error"], rows, out)
    if status["fd_bs"] is None:
        american = samples[-1].contract
        # The put is exercisable at every step of each grid, so the finer grid
        # refines the exercise too. The grid takes those dates as continuous
        # exercise, whose own error is small next to the spacing's: the
        # extrapolation is second order.
        data = market.dataset("fd_bs")
        extrapolated = richardson(american, data, "fd_bs")
        plan = plan_grid(american.to_batch(), data, "fd_bs")
        nodes, steps = 2 * plan.n_x + 1, round(1.0 / plan.timestep)
        out.write(
            f"\nAmerican put, no closed form: Richardson extrapolation {extrapolated.price:.6f} from grids of "
            f"{nodes} and {2 * nodes - 1} nodes with an exercise at every step ({steps} and "
            f"{2 * steps} a year), estimated error {extrapolated.error_estimate:.1e}.\n"
        )
    if status["mc"] is None and not _demo_american_mc(samples[-1].contract, market, out):
        failed = True
    if not _demo_backtests(market, out):
        failed = True
    if failed:
        sys.stderr.write("morvik demo: some rows failed (see the table)\n")
    return 1 if failed else 0


def _demo_american_mc(american: Contract, market: FlatMarket, out: TextIO) -> bool:
    """The American put by Monte Carlo both ways: the fitted exercise rule
    (low-biased) and each path's own foresight (high-biased)."""
    from .pricing.mc import monte_carlo
    from .products.equity import AMERICAN_DATES_PER_YEAR

    try:
        mc = monte_carlo(american, market.dataset("mc"), market.simulator(), choices="regression", progress=False)
    except Exception as exc:  # shown, and the run fails
        out.write(f"American put by Monte Carlo: error: {str(exc).splitlines()[0]}\n")
        return False
    out.write(
        f"American put by Monte Carlo ({AMERICAN_DATES_PER_YEAR} exercise dates a year): regression choices "
        f"{mc.price:.4f} ± {mc.std_error:.4f} (low-biased), each path's own foresight {mc.pathwise_price:.4f} "
        "(high-biased).\n"
    )
    return True


def _demo_backtests(market: FlatMarket, out: TextIO) -> bool:
    """The forward replayed against observed values: backtest_py asks a table
    of observations, backtest_csv values every asset but the base at 100."""
    import _morvik
    import pyarrow as pa

    from .models.base import StatsCollector
    from .observed import backtest
    from .products import equity as P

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
        return False
    return True


def engine_status() -> dict[Method, str | None]:
    from .pricing.engines import engine_status as status

    return status()


def _engines_command(args: argparse.Namespace, out: TextIO) -> int:
    from ._base.methods import METHODS

    for method, reason in engine_status().items():
        out.write(f"{method:6} {METHODS[method]:22} {'ok' if reason is None else reason}\n")
    return 0


# -- arguments -----------------------------------------------------------


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _tenors(text: str) -> list[float]:
    """The years of a comma-separated list of key-rate tenors (empty: none given)."""
    try:
        return [float(t) for t in text.split(",")] if text else []
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a comma-separated list of years, such as 1,2,5") from None


def _add_output(p: argparse.ArgumentParser) -> None:
    p.add_argument("--format", "-f", choices=_FORMATS, default=None,
                   help="table, csv or json (JSON Lines); default: from the -o suffix, else table")
    p.add_argument("--output", "-o", type=Path, default=None, help="write the rows to this file (.csv, .json)")
    p.add_argument("--progress", dest="progress", action="store_const", const=True, default=None,
                   help="always show progress bars (default: on a terminal, with tqdm installed)")
    p.add_argument("--no-progress", dest="progress", action="store_const", const=False)


def _add_contracts(p: argparse.ArgumentParser) -> None:
    p.add_argument("contracts", type=Path, nargs="+", metavar="CONTRACT",
                   help="events as .parquet, .arrow/.feather (IPC), .csv or .json")
    p.add_argument("--dataset", "-d", type=Path, required=True, help="dataset as .json or .toml")
    p.add_argument("--method", "-m", choices=_METHOD_NAMES, default=None,
                   help="the engine: fixed (the curves), mc (Monte Carlo, with the dataset's SIMULATOR table), "
                        "fd_hw (Hull-White grid), fd_bs (Black-Scholes grid); default: the one the dataset's "
                        "blocks name (FD with BS or HW, MC with SIMULATOR, FIXED), else fixed for a contract "
                        "of plain amounts; a contract with choices is refused until a method is named")
    p.add_argument("--expressions", "-e", type=Path, default=None,
                   help="JSON file of phrases and snappers (named 'module:function') for table contracts")
    p.add_argument("--allow-module", action="append", default=[], metavar="MOD",
                   help="let contract and expressions files name callables of module MOD and its submodules "
                        "(repeatable; the package's own payoffs are always allowed)")
    p.add_argument("--sort", action="store_true",
                   help="sort the rows by time (stably) instead of refusing rows out of order")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="morvik", description="Price contracts written as event tables.")
    parser.add_argument("--version", action=_VersionAction, nargs=0, help="print the version and exit")
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="price sample contracts with every engine against closed forms")
    demo.add_argument("--paths", type=_positive_int, default=20_000, help="Monte Carlo paths (default 20000)")
    demo.add_argument("--progress", dest="progress", action="store_const", const=True, default=None)
    demo.add_argument("--no-progress", dest="progress", action="store_const", const=False)
    demo.set_defaults(run=_demo_command)
    pr = sub.add_parser("price", help="price contract files against a dataset file")
    _add_contracts(pr)
    pr.add_argument("--batches", type=_positive_int, default=1, help="Monte Carlo batches (progress bar on a terminal)")
    pr.add_argument("--choices", choices=("regression", "foresight"), default=None,
                    help="how Monte Carlo decides choice rows: regression (the default for a contract with "
                         "choices) or foresight (each path's own future, biased high)")
    _add_output(pr)
    pr.set_defaults(run=_price_command)
    rk = sub.add_parser("risk", help="price and sensitivities (DV01, key rates, vega, theta) of contract files")
    _add_contracts(rk)
    rk.add_argument("--tenors", type=_tenors, default=None, help="key-rate tenors in years, comma-separated (default 1,2,5,10,30)")
    rk.add_argument("--curves", default=None, help="curves to bump, comma-separated (default: every curve)")
    _add_output(rk)
    rk.set_defaults(run=_risk_command)
    en = sub.add_parser("engines", help="list the engines of this build")
    en.set_defaults(run=_engines_command)
    return parser


class _VersionAction(argparse.Action):
    """``--version``: the installed version, looked up only when asked."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: str | None = None) -> None:
        sys.stdout.write(f"morvik {_version()}\n")
        parser.exit()


def main(argv: Sequence[str] | None = None, out: TextIO | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    stream = out if out is not None else sys.stdout
    run: Callable[[argparse.Namespace, TextIO], int] = args.run
    try:
        return run(args, stream)
    except KeyboardInterrupt:
        # Ctrl-C is the user's wish, not a fault: one line, no traceback, and
        # the status a shell gives a process that SIGINT ended (128 + 2).
        # The rows priced before it were written on the way out.
        sys.stderr.write(f"morvik {args.command}: interrupted (Ctrl-C)\n")
        return 130
    except Exception as exc:  # what fails the whole run (the dataset file, -o): one line
        sys.stderr.write(f"morvik {args.command}: {_error_text(exc)}\n")
        return 1
