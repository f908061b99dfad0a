"""Prices of the benchmark contracts, to show that a change leaves them bit for bit.

    .venv/bin/python scripts/compare_prices.py dump after.json [--ref DIR]
    .venv/bin/python scripts/compare_prices.py compare before.json after.json

`dump` prices every contract of bench/ (fixed, Monte Carlo, both grids, the
backtests' statistics) and a table of small market contracts, and writes each
price as the hex form of its double (and cashflow sums for the backtests).
With `--ref DIR` the package and extension are taken from DIR (a folder
holding `morvik/` and `_morvik*.so`, e.g. an export of another commit with its
built extension) instead of the installed ones. `compare` lists every contract
whose figure differs and exits non-zero if any does.
"""

from __future__ import annotations

import json
import math
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def use_reference(folder: str) -> None:
    # The editable install answers imports of morvik/_morvik before sys.path is
    # searched; drop its finder so that the reference folder wins.
    sys.meta_path[:] = [f for f in sys.meta_path if "editable" not in type(f).__module__.lower()]
    sys.path.insert(0, folder)


class AverageOption:
    """The Monte Carlo contract of the recorded set: an average-price option
    over 252 fixings of one asset, with its vectorised GBM `py_state`. Kept
    here, not taken from a benchmark, so that the set stays what it was
    recorded as whatever the benchmarks measure."""

    YEAR_MS, PRICING_TS, FIXINGS, STRIKE = 31_536_000_000, 1_700_000_000_000, 252, 100.0
    RATE, SIGMA, SPOT = 0.03, 0.25, 100.0

    class State:
        def __init__(self, paths: int, seed: int = 20240601):
            import numpy as np

            self.rng = np.random.default_rng(seed)
            self.s = np.full(paths, AverageOption.SPOT)
            self.z = np.empty(paths)
            self.y = 0.0

        def advance(self, y: float) -> float:
            import numpy as np

            o, dt = AverageOption, y - self.y
            self.rng.standard_normal(out=self.z)
            self.z *= o.SIGMA * math.sqrt(dt)
            self.z += (o.RATE - 0.5 * o.SIGMA**2) * dt
            np.exp(self.z, out=self.z)
            self.s *= self.z
            self.y = y
            return math.exp(-o.RATE * dt)

        def get_value(self, name: str):
            return self.s if name == "S" else None

        def set_stat(self, key, value) -> None:
            pass

    @staticmethod
    def events():
        import numpy as np
        import pyarrow as pa

        o = AverageOption
        times = o.PRICING_TS + np.round(np.arange(1, o.FIXINGS + 1) * (o.YEAR_MS / o.FIXINGS)).astype(np.int64)
        rows = o.FIXINGS + 2
        track, op, unit = np.ones(rows, dtype=np.int64), np.zeros(rows, dtype=np.int64), np.ones(rows, dtype=np.int64)
        track[0], op[0], unit[0], unit[-1] = 0, 1, 0, 2
        quantity = np.full(rows, 1.0 / o.FIXINGS)
        quantity[0], quantity[-1] = 1.0, -o.STRIKE
        dictionary = pa.DictionaryArray.from_arrays
        return pa.RecordBatch.from_pydict({
            "time": pa.array(np.concatenate([[o.PRICING_TS], times, [times[-1]]]), pa.timestamp("ms")),
            "track": dictionary(pa.array(track), pa.array(["option", "average"])),
            "op": dictionary(pa.array(op), pa.array(["+", ">"])),
            "quantity": pa.array(quantity),
            "unit": dictionary(pa.array(unit), pa.array(["average", "S", "USD"])),
        })

    @staticmethod
    def dataset(paths: int) -> dict:
        import numpy as np

        o = AverageOption
        return {"BASE": "USD", "PRICING_TS": o.PRICING_TS,
                "ASSETS": {"USD": ("ZERO_RATES", np.array([[1.0, o.RATE], [2.0, o.RATE]]))},
                "MC": {"PATHS": paths, "SEED": 1, "FLAGS": 0}}


def contracts():
    import numpy as np

    sys.path.insert(0, str(ROOT / "bench"))
    sys.path.insert(0, str(ROOT / "tests"))
    import _morvik
    import bench_backtest
    import bench_fd
    import bench_fixed
    import market_contracts as mc

    for unit in ("USD", "EUR"):
        ev, ds = bench_fixed.schedule(unit), bench_fixed.dataset()
        yield f"fixed/{unit}", lambda ev=ev, ds=ds: _morvik.fixed_price(ev, None, ds, {})

    for paths in (1, 1000):
        ev, ds = AverageOption.events(), AverageOption.dataset(paths)
        yield f"mc/average/{paths}", lambda ev=ev, ds=ds, p=paths: _morvik.mc_price(ev, AverageOption.State(p), ds, {})

    for n_x, steps in bench_fd.GRIDS[:4]:
        ev, ds = bench_fd.events(bench_fd.call_rows("price", bench_fd.K)), bench_fd.dataset(n_x, steps)
        yield f"fd_bs/call/{n_x}x{steps}", lambda ev=ev, ds=ds: _morvik.fd_blackscholes_price(ev, None, ds, {})
    rows = [(0, "price", "+", 1.0, f"c{k}") for k in range(3)]
    for k in range(3):
        rows += bench_fd.call_rows(f"c{k}", bench_fd.K + k)
    ev, ds = bench_fd.events(rows), bench_fd.dataset(200, 200)
    yield "fd_bs/three_calls", lambda: _morvik.fd_blackscholes_price(ev, None, ds, {})

    year = mc.YEAR_MS
    usd = mc.zero_curve([0.5, 1.0, 5.0, 10.0], [0.02, 0.025, 0.03, 0.031])
    eur = mc.forward_curve([0.5, 1.0, 5.0, 10.0], [1.1, 1.105, 1.12, 1.15])
    base = {"BASE": "USD", "PRICING_TS": 0, "ASSETS": {"USD": usd, "EUR": eur}}
    market_rows = {
        "zero_bond": [(3 * year, "p", "+", 100.0, "USD")],
        "fx_forward": [(2 * year, "p", "+", 1000.0, "EUR"), (2 * year, "p", "+", -1100.0, "USD")],
        "call_on_fx": [(year, "p", ">", 0.0, "USD"), (year, "p", "+", -1.1, "USD"), (year, "p", "+", 1.0, "EUR")],
        "origin_segment": [(year // 5, "p", "+", 1.0, "EUR"), (year // 4, "p", "+", 1.0, "USD")],
    }
    for name, rows in market_rows.items():
        ev = mc.events(rows)
        yield f"market/fixed/{name}", lambda ev=ev: _morvik.fixed_price(ev, None, base, {})
        bs = dict(base, FD={"N_X": 120, "MAX_X": 1.0, "TIMESTEP": 1 / 50}, BS={"VOL": 0.15, "ASSET": "EUR"})
        yield f"market/fd_bs/{name}", lambda ev=ev, bs=bs: _morvik.fd_blackscholes_price(ev, None, bs, {})
        hw = dict(base, FD={"N_X": 120, "MAX_X": 0.1, "TIMESTEP": 1 / 50}, HW={"MEANREV": 0.1, "VOL": 0.01})
        yield f"market/fd_hw/{name}", lambda ev=ev, hw=hw: _morvik.fd_hullwhite_price(ev, None, hw, {})

    # The backtests' figures: every cashflow value recorded, summed per track.
    for name, ev, expressions in (
        ("max", bench_backtest.contract(20_000), {}),
        ("min", bench_backtest.contract(20_000, every_op="<"), {}),
        ("condition", bench_backtest.contract(2_000, every_op="half"),
         {"half": {"type": "phrase", "fn": lambda xs: [0.5], "inp": []}}),
    ):

        def backtest(ev=ev, expressions=expressions):
            sink = bench_backtest.Sink()
            _morvik.backtest_csv(ev, sink, "", "USD", expressions)
            return {k: float(np.sum(b.column(1).to_numpy())).hex() for k, b in sorted(sink.stats["CASHFLOW"].items())}

        yield f"backtest_csv/{name}", backtest

def hexed(value):
    if isinstance(value, (int, float)) and not math.isnan(value):
        return float(value).hex()
    return value if isinstance(value, dict) else repr(value)


def dump(out: str) -> None:
    table = {}
    for name, price in contracts():
        try:
            table[name] = hexed(price())
        except Exception as e:  # the figure is the message, which must not change either
            table[name] = f"{type(e).__name__}: {e}"
    pathlib.Path(out).write_text(json.dumps(table, indent=1, sort_keys=True))
    print(f"{len(table)} contracts -> {out}")


def compare(before: str, after: str) -> int:
    a, b = json.loads(pathlib.Path(before).read_text()), json.loads(pathlib.Path(after).read_text())
    differ = [k for k in sorted(a.keys() | b.keys()) if a.get(k) != b.get(k)]
    for k in differ:
        print(f"DIFFERS {k}: {a.get(k)} -> {b.get(k)}")
    print(f"{len(a.keys() & b.keys()) - len(set(differ) & a.keys() & b.keys())} of {len(a.keys() | b.keys())} identical")
    return 1 if differ else 0


def main(argv: list[str]) -> int:
    if argv[:1] == ["dump"] and len(argv) in (2, 4):
        if len(argv) == 4 and argv[2] == "--ref":
            use_reference(argv[3])
        dump(argv[1])
        return 0
    if argv[:1] == ["compare"] and len(argv) == 3:
        return compare(argv[1], argv[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
