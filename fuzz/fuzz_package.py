"""Seeded fuzzing of the package's public API.

    .venv/bin/python fuzz/fuzz_package.py --cases 20000 --seed 1 [--workers N] [--timeout S]

Each case is drawn from its own random stream (the seed and the case's
number), so any case can be run again alone with ``--only N`` (add
``--show`` for its traceback). A case calls one part of the API with
plausible and hostile arguments: product builders, curves and bootstrap,
schedules, datasets, `price`, `monte_carlo`, `risk`, `implied_vol`,
`price_many`, the file readers and the command line; and three checks of
agreement: a priced product given more rows against its twin built
unpriced, prices inside `reusing_buffers` against the same without, and
the raw capsule export against the columns it was given (a disagreement
is counted as undocumented). The cases run in a
small pool of worker processes, each with an address-space limit and a
per-case alarm; a worker that dies or stops answering is replaced and its
case counted as a crash or a hang.

Outcomes:

    ok            a finite number or a documented result
    refused       a MorvikError (or KeyboardInterrupt, a MemoryError with a message, or an
                  OSError naming the user's own path, such as a missing output folder)
    undocumented  any other exception, shown with its last frame in the package
    non_finite    a NaN or infinite price from finite inputs
    hang          the case ran past the time limit
    crash         the worker died

The run prints one table and the first examples of each bad class, and
exits 1 when any bad class is non-empty.
"""

from __future__ import annotations

import argparse
import collections
import datetime as dt
import io
import json
import math
import multiprocessing as mp
import os
import random
import resource
import signal
import sys
import tempfile
import time
import traceback
import warnings
from contextlib import redirect_stderr
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

BAD = ("undocumented", "non_finite", "hang", "crash")
CLASSES = ("ok", "refused") + BAD
MEMORY_LIMIT = 4 << 30
YEAR_MS = 365 * 86_400_000
PACKAGE_DIR = str(Path(__file__).resolve().parents[1] / "python" / "morvik")


class CaseTimeout(BaseException):
    """Raised by the worker's alarm; a BaseException so that no `except Exception` in the package swallows it."""


class Draw:
    """The random choices of one case; remembers whether any drawn number was non-finite."""

    def __init__(self, seed: int, index: int) -> None:
        self.rng = random.Random(f"{seed}:{index}")
        self.finite = True
        self.hostile = self.rng.random() < 0.4

    def chance(self, p: float) -> bool:
        return self.rng.random() < p

    def pick(self, options: Any) -> Any:
        value = self.rng.choice(list(options))
        return value() if callable(value) and getattr(value, "__name__", "") == "<lambda>" else value

    def integer(self, lo: int, hi: int) -> int:
        return self.rng.randint(lo, hi)

    def number(self, plausible: tuple[float, float], *, odd: float | None = None) -> Any:
        """A number in `plausible`, or (more often in a hostile case) one of the odd values."""
        if self.chance(odd if odd is not None else (0.3 if self.hostile else 0.01)):
            value = self.pick(ODD_NUMBERS)
        else:
            value = self.rng.uniform(*plausible)
        self.note(value)
        return value

    def note(self, value: Any) -> None:
        if isinstance(value, float) and not math.isfinite(value):
            self.finite = False
        elif isinstance(value, (list, tuple)):
            for v in value:
                self.note(v)

    def positive_int(self, lo: int, hi: int) -> Any:
        if self.chance(0.3 if self.hostile else 0.01):
            return self.pick([0, -1, -(2**40), 2**63, 2**31, 1.5, float("nan"), "10", None, True, 10**30])
        return self.integer(lo, hi)

    def name(self, good: list[str]) -> Any:
        if self.chance(0.3 if self.hostile else 0.01):
            return self.pick(ODD_NAMES + [g.lower() for g in good] + [g + " " for g in good])
        return self.pick(good)


ODD_NUMBERS: list[Any] = [
    float("nan"), float("inf"), -float("inf"), 0.0, -0.0, 1e308, -1e308, 1e-320, 5e-324, 1e20, -1e20,
    5.0, 20.0, 250.0, -1.0, -5.0, 1e-12, 2**53 + 1, 10**400, -(10**30), "0.05", "5%", None, True, [0.05],
    complex(1, 1), 3,
]
ODD_NAMES: list[Any] = ["", " ", "usd", "SPX\x00", "ÜSD", "X" * 300, None, 7, b"USD", ["USD"], "PRICE", "price"]


# -- the market and the contracts ------------------------------------------------


def flat_market(d: Draw) -> Any:
    from morvik import FlatMarket

    fields: dict[str, Any] = {}
    if d.chance(0.7):
        fields["spot"] = d.number((20.0, 200.0))
    if d.chance(0.7):
        fields["rate"] = d.number((-0.01, 0.08))
    if d.chance(0.4):
        fields["dividend"] = d.number((0.0, 0.05))
    if d.chance(0.7):
        fields["vol"] = d.number((0.05, 0.6))
    if d.chance(0.3):
        fields["mean_reversion"] = d.number((0.0, 0.3))
    if d.chance(0.3):
        fields["rate_vol"] = d.number((0.001, 0.03))
    if d.chance(0.2):
        fields["pricing_time"] = time_like(d, absolute=True)
    if d.chance(0.2):
        fields["horizon"] = d.number((5.0, 100.0))
    paths = d.positive_int(25, 500) if d.chance(0.95) else d.pick([0, -5, 7, 10**9])
    fields["paths"] = 2 * paths if type(paths) is int and 25 <= paths <= 500 else paths  # antithetic: even
    if d.chance(0.3):
        fields["n_x"] = d.positive_int(30, 200)
    if d.chance(0.3):
        fields["timestep"] = d.number((0.005, 0.1))
    if d.chance(0.15):
        fields["bs_max_x"] = d.number((0.5, 3.0))
    if d.chance(0.15):
        fields["hw_max_x"] = d.number((0.05, 0.5))
    if d.chance(0.2):
        fields["seed"] = d.positive_int(0, 100)
    return FlatMarket(**fields)


def years(d: Draw) -> Any:
    return d.number((0.05, 5.0), odd=0.25 if d.hostile else 0.02)


def time_like(d: Draw, market: Any = None, *, absolute: bool = False) -> Any:
    """A time: mostly the market's own, sometimes any form users write."""
    if market is not None and not absolute and d.chance(0.995 if not d.hostile else 0.7):
        y = years(d)
        if d.chance(0.1):
            y = d.pick(["1Y", "6M", "2W", "10D", "1y", "Y1", "", "18M"])
        return market.time(y)
    return d.pick([
        0, 86_400_000, 5 * YEAR_MS, -YEAR_MS, 2**62, -(2**63), 2**63, 20240101, 30,
        "2026-06-30", "2026-06-30T12:00:00Z", "2026-02-30", "30/06/2026", "", "1Y", "tomorrow",
        dt.date(2026, 1, 2), dt.datetime(2027, 3, 4, 5, 6), dt.datetime(1, 1, 1), dt.date(9999, 12, 31),
        1.5, float("nan"), None, True, lambda: __import__("numpy").datetime64("NaT"),
        lambda: __import__("numpy").datetime64("2026-01-01"), lambda: __import__("numpy").int64(YEAR_MS),
    ])


def dates(d: Draw, market: Any, count: int | None = None) -> Any:
    if d.hostile and d.chance(0.15):
        return d.pick([[], None, "2026-01-01", [None], [float("nan")], 5])
    n = count if count is not None else d.integer(1, 12)
    out = [time_like(d, market) for _ in range(n)]
    if not d.hostile and all(isinstance(t, int) for t in out):
        out.sort()
    return out


def kind(d: Draw) -> Any:
    return d.pick(["call", "put"]) if not d.chance(0.2 if d.hostile else 0.01) else d.pick(["Call", "", "straddle", None, 1])


def equity_product(d: Draw, market: Any) -> Any:
    from morvik import products as P

    asset = d.name([market.asset])
    ccy = d.name([market.base])
    strike = d.number((0.5 * 100, 1.5 * 100))
    which = d.pick(["zcb", "fcb", "fwd", "euro", "berm", "amer", "digital", "barrier", "asian"])
    t = time_like(d, market)
    if which == "zcb":
        return P.zero_coupon_bond(t, notional=d.number((1, 1000)), currency=ccy)
    if which == "fcb":
        return P.fixed_coupon_bond(market.pricing_time, dates(d, market), d.number((0.0, 0.08)),
                                   notional=d.number((50, 200)), currency=ccy)
    if which == "fwd":
        return P.forward(asset, t, strike, quantity=d.number((-5, 5)), currency=ccy)
    if which == "euro":
        return P.european_option(asset, t, strike, kind=kind(d), quantity=d.number((0.5, 3)), currency=ccy)
    if which == "berm":
        return P.bermudan_option(asset, dates(d, market), strike, kind=kind(d), currency=ccy)
    if which == "amer":
        extra = {"exercises": d.positive_int(2, 60)} if d.chance(0.5) else {}
        return P.american_option(asset, market.pricing_time if d.chance(0.7) else time_like(d, market), t, strike,
                                 kind=kind(d), currency=ccy, **extra)
    if which == "digital":
        return P.digital_option(asset, t, strike, kind=kind(d), cash=d.number((0.5, 10)), currency=ccy)
    if which == "barrier":
        extra = {"continuity_correction": d.number((0.0, 0.5))} if d.chance(0.2) else {}
        return P.barrier_option(asset, t, strike, d.number((50, 150)), dates(d, market), kind=kind(d),
                                direction=d.pick(["up", "down"] if not d.chance(0.1) else ["sideways", None]),
                                knock=d.pick(["out", "in"] if not d.chance(0.1) else ["off", ""]),
                                rebate=d.number((0, 5)), currency=ccy, **extra)
    fixings = dates(d, market)
    return P.asian_option(asset, fixings, strike if d.chance(0.7) else None, kind=kind(d),
                          average=d.pick(["arithmetic", "geometric"] if not d.chance(0.1) else ["harmonic"]))


def schedule(d: Draw) -> Any:
    from morvik.market.schedule import Schedule

    start = d.pick([dt.date(2026, 1, 15), dt.date(2025, 12, 31), "2026-03-31", 0]) if not d.chance(0.1) else time_like(d)
    end = d.pick(["1Y", "2Y", "5Y", "18M", "10Y", dt.date(2030, 2, 28)]) if not d.chance(0.15) else d.pick(
        ["0Y", "-1Y", "1000Y", "Y", "", dt.date(2020, 1, 1), "2031-13-01", None, 5, "99999Y"])
    return Schedule.from_dates(
        start, end,
        frequency=d.pick([1, 2, 4, 12, "6M", "3M"]) if not d.chance(0.15) else d.pick([0, -2, 5, 1000, "0M", "fortnight", 2.5, None]),
        calendar=d.pick(["WEEKENDS"]) if not d.chance(0.1) else d.pick(["TARGET2", "", None, 3]),
        convention=d.pick(["modified_following", "following", "preceding"]) if not d.chance(0.1) else d.pick(["modfol", None]),
        day_count=d.pick(["30/360", "ACT/360", "ACT/365F"]) if not d.chance(0.1) else d.pick(["act/360", "ACT/ACT", "", None]),
    )


def rates_product(d: Draw) -> Any:
    from morvik import products as P

    s = schedule(d)
    which = d.pick(["fixed", "float", "swap", "bswpt", "eswpt", "cap", "floor", "callable", "puttable"])
    rate = d.number((0.0, 0.06))
    if which == "fixed":
        return P.fixed_leg(s, rate, notional=d.number((1, 100)))
    if which == "float":
        return P.floating_leg(s, spread=d.number((-0.01, 0.01)))
    if which == "swap":
        return P.swap(s, rate, kind=d.pick(["payer", "receiver"] if not d.chance(0.1) else ["buyer", None]))
    if which == "bswpt":
        return P.bermudan_swaption(s, rate)
    if which == "eswpt":
        return P.european_swaption(s, rate)
    if which in ("cap", "floor"):
        return getattr(P, which)(s, rate, notional=d.number((1, 100)))
    return getattr(P, which + "_bond")(s, rate) if which != "callable" else P.callable_bond(s, rate)


def contract(d: Draw, market: Any) -> Any:
    if d.chance(0.1):
        return raw_contract(d, market)
    c = equity_product(d, market)
    if d.chance(0.1):
        c = c + equity_product(d, market)
    return c


def raw_contract(d: Draw, market: Any) -> Any:
    """A Contract written row by row, sometimes with odd rows."""
    from morvik import Contract

    c = Contract()
    for _ in range(d.integer(0, 6) if d.hostile else d.integer(1, 4)):
        op = d.pick(["pay", "pay", "choose", "when"])
        t = time_like(d, market)
        if op == "pay":
            c.pay(t, d.number((-10, 10)), d.name([market.asset, market.base]), track=d.name(["price", "a"]))
        elif op == "choose":
            c.choose(t, d.name(["a", "price"]), by=d.pick(["holder", "issuer"] if not d.chance(0.1) else ["both"]))
        else:
            c.when(t, d.name(["cond"]), d.number((0, 1)), d.name([market.base]))
    return c


def events_table(d: Draw, market: Any) -> Any:
    """An events table in one of the forms users hand over (dict of columns, pyarrow table, DataFrame)."""
    import numpy as np
    import pyarrow as pa

    n = d.integer(0, 5)
    cols: dict[str, Any] = {
        "time": [time_like(d, market) if d.hostile else market.time(d.rng.uniform(0.1, 2)) for _ in range(n)],
        "track": [d.name(["price"]) for _ in range(n)],
        "op": [d.pick(["+", "+", ">", "<", "*", "", "nope"]) if d.hostile else "+" for _ in range(n)],
        "quantity": [d.number((-5, 5)) for _ in range(n)],
        "unit": [d.name([market.base, market.asset]) for _ in range(n)],
    }
    if d.hostile and d.chance(0.3):
        victim = d.pick(list(cols))
        action = d.pick(["drop", "rename", "extra", "short"])
        if action == "drop":
            cols.pop(victim)
        elif action == "rename":
            cols[victim.upper()] = cols.pop(victim)
        elif action == "extra":
            cols["note"] = ["x"] * n
        else:
            cols[victim] = cols[victim][:-1] if cols[victim] else [1]
    form = d.pick(["dict", "table", "batch", "numpy"])
    # pyarrow itself crashes on some lists mixing NumPy scalars: the package guards its own calls
    if form == "dict" or any(isinstance(v, np.generic) for col in cols.values() for v in col):
        return cols
    try:
        table = pa.table(cols)
    except Exception:
        return cols
    if form == "batch":
        return table.to_batches()[0] if table.num_rows else table
    if form == "numpy":
        return {k: np.asarray(v, dtype=object) for k, v in cols.items()}
    return table


# -- datasets ---------------------------------------------------------------------


def curve(d: Draw, kind_: str, level: tuple[float, float]) -> Any:
    from morvik import Curve

    n = d.integer(1, 6)
    times = sorted(d.rng.uniform(0.0, 30.0) for _ in range(n))
    values = [d.rng.uniform(*level) for _ in range(n)]
    if d.hostile and d.chance(0.4):
        mutation = d.pick(["nan", "unsorted", "negative", "empty", "shape", "str", "dup", "huge"])
        if mutation == "nan":
            values[d.integer(0, n - 1)] = d.pick([float("nan"), float("inf")])
            d.finite = False
        elif mutation == "unsorted":
            times = times[::-1]
        elif mutation == "negative":
            values = [-v for v in values]
        elif mutation == "empty":
            times, values = [], []
        elif mutation == "shape":
            values = values[:-1] + [[1.0, 2.0]]
        elif mutation == "str":
            values = [str(v) for v in values]
        elif mutation == "dup":
            times = [times[0]] * n
        else:
            values = [v * 1e300 for v in values]
    if kind_ == "ZERO_RATES":
        return Curve.from_zero_rates(times, values)
    if d.chance(0.1):
        return Curve("FORWARDS", list(zip(times, values)) if d.chance(0.5) else values)
    return Curve.from_forwards(times, values)


def market_dataset(d: Draw, market: Any, method: str) -> Any:
    """A dataset: FlatMarket's, one assembled from blocks, or one of those with keys changed."""
    from morvik import BsBlock, FdBlock, FixedBlock, HwBlock, McBlock, dataset

    if d.chance(0.6):
        data = market.dataset(method)
    else:
        assets = {market.base: curve(d, "ZERO_RATES", (-0.01, 0.06)) if d.chance(0.8) else market.curves()[market.base],
                  market.asset: curve(d, "FORWARDS", (50, 150)) if d.chance(0.5) else market.curves()[market.asset]}
        blocks: dict[str, Any] = {"fixed": FixedBlock()}
        if method == "mc":
            blocks["mc"] = McBlock(d.positive_int(10, 500), seed=d.integer(0, 9))
        if method in ("fd_bs", "fd_hw"):
            blocks["fd"] = FdBlock(d.positive_int(20, 150) if d.chance(0.7) else None,
                                   d.number((0.05, 3)) if d.chance(0.5) else None,
                                   d.number((0.005, 0.1)) if d.chance(0.6) else None)
        if method == "fd_bs":
            blocks["bs"] = BsBlock(d.name([market.asset]), d.number((0.05, 0.5)))
        if method == "fd_hw":
            blocks["hw"] = HwBlock(d.number((0.0, 0.2)), d.number((0.001, 0.02)))
        data = dataset(d.name([market.base]), time_like(d, market, absolute=d.hostile) if d.chance(0.3) else market.pricing_time,
                       assets, **blocks)
    if d.hostile and d.chance(0.4):
        data = dict(data)
        block = d.pick([k for k in data if isinstance(data[k], dict)] or ["FD"])
        action = d.pick(["misspell", "drop", "odd", "new"])
        if action == "misspell" and isinstance(data.get(block), dict) and data[block]:
            inner = dict(data[block])
            key = d.pick(list(inner))
            inner[key.lower() if d.chance(0.5) else key + "S"] = inner.pop(key)
            data[block] = inner
        elif action == "drop":
            data.pop(d.pick(list(data)))
        elif action == "odd" and isinstance(data.get(block), dict) and data[block]:
            inner = dict(data[block])
            value = d.pick(ODD_NUMBERS + [[1, 2], {"a": 1}, -1, 10**12])
            d.note(value)
            inner[d.pick(list(inner))] = value
            data[block] = inner
        else:
            data[d.pick(["fd", "Mc", "EXTRA", "PRICING_TS", "BASE"])] = d.pick(ODD_NUMBERS + ["EUR", {}])
    return data


METHODS = ["fixed", "mc", "fd_bs", "fd_hw"]


def simulator(d: Draw, market: Any) -> Any:
    from morvik import GBM, CurvePaths

    if d.chance(0.15):
        return CurvePaths()
    if d.chance(0.6):
        return market.simulator()
    curves = market.curves()
    return GBM(d.name([market.asset]), curves[market.asset], d.number((0.05, 0.5)), curves[market.base],
               paths=d.positive_int(20, 500), seed=d.integer(0, 5), antithetic=d.chance(0.5))


# -- the cases --------------------------------------------------------------------


def case_builder(d: Draw) -> Any:
    m = flat_market(d)
    return contract(d, m) if d.chance(0.7) else rates_product(d)


def case_price(d: Draw) -> Any:
    from morvik import price

    m = flat_market(d)
    method = d.pick(METHODS) if not d.chance(0.05) else d.pick(["FD_BS", "grid", None, ""])
    c = contract(d, m) if d.chance(0.9) else events_table(d, m)
    data = market_dataset(d, m, method if method in METHODS else "fixed")
    extra: dict[str, Any] = {}
    if method == "mc" and d.chance(0.9):
        extra["py_state"] = simulator(d, m)
    return price(c, data, method, **extra)


def case_rates_price(d: Draw) -> Any:
    from morvik import price

    m = flat_market(d)
    c = rates_product(d)
    method = d.pick(["fixed", "fd_hw", "fd_hw", "mc"])
    extra = {"py_state": m.rate_simulator()} if method == "mc" else {}
    return price(c, market_dataset(d, m, method), method, **extra)


def case_monte_carlo(d: Draw) -> Any:
    from morvik import monte_carlo

    m = flat_market(d)
    c = contract(d, m)
    opts: dict[str, Any] = {}
    if d.chance(0.3):
        opts["level"] = d.number((0.8, 0.99))
    if d.chance(0.3):
        opts["batches"] = d.positive_int(1, 3)
    if d.chance(0.2):
        opts["choices"] = d.pick(["regression", "foresight", "pathwise", "psychic"])
    if d.chance(0.2):
        opts["degree"] = d.positive_int(1, 4)
    return monte_carlo(c, market_dataset(d, m, "mc"), simulator(d, m), **opts)


def case_risk(d: Draw) -> Any:
    from morvik.risk.report import risk

    m = flat_market(d)
    method = d.pick(["fixed", "fd_bs", "fd_hw"])
    c = contract(d, m) if method != "fd_hw" or d.chance(0.5) else rates_product(d)
    opts: dict[str, Any] = {}
    if d.chance(0.3):
        opts["key_tenors"] = d.pick([[1, 2, 5], [], None, [5, 1], [-1, 2], [float("nan")], [0.5] * 3, "1,2"])
    if d.chance(0.3):
        opts[d.pick(["rate_bump", "vol_bump", "spot_bump"])] = d.number((1e-5, 1e-2))
    if d.chance(0.2):
        opts["theta_days"] = d.positive_int(0, 10)
    if d.chance(0.2):
        opts["curves"] = d.pick([["USD"], ["EUR"], [], "USD"])
    data = market_dataset(d, m, method)
    if method != "fixed" and d.chance(0.8):
        fd = dict(data.get("FD") or {})
        fd.update({"N_X": 60, "TIMESTEP": 0.05})
        data = dict(data, FD=fd)
    return risk(c, data, method, **opts)


def case_implied_vol(d: Draw) -> Any:
    from morvik.models.black_scholes import BlackScholes, implied_vol

    spot, strike, expiry = d.number((50, 150)), d.number((50, 150)), d.number((0.01, 5))
    rate, div, vol = d.number((-0.01, 0.06)), d.number((0, 0.04)), d.number((0.05, 1.0))
    k = kind(d)
    if d.chance(0.6) and all(isinstance(v, float) and math.isfinite(v) for v in (spot, strike, expiry, rate, div, vol)) and k in ("call", "put"):
        try:
            p = BlackScholes(spot=spot, rate=rate, dividend=div, vol=vol, expiry=expiry).price(strike, k)
        except Exception:
            p = d.number((0, 50))
    else:
        p = d.number((0, 50))
    return implied_vol(p, spot, strike, expiry, rate=rate, dividend=div, kind=k)


def case_curve(d: Draw) -> Any:
    from morvik import Curve

    which = d.pick(["zero", "fwd", "flat_rate", "flat_fwd", "quotes"])
    if which == "zero":
        c = curve(d, "ZERO_RATES", (-0.01, 0.06))
    elif which == "fwd":
        c = curve(d, "FORWARDS", (50, 150))
    elif which == "flat_rate":
        c = Curve.from_flat_rate(d.number((-0.01, 0.08)), horizon=d.number((1, 100)))
    elif which == "flat_fwd":
        c = Curve.from_flat_forward(d.number((50, 150)), growth=d.number((-0.02, 0.05)), horizon=d.number((1, 100)))
    else:
        c = Curve.from_quotes(*quotes(d))
    t = d.number((0.0, 30.0))
    return [c.discount(t), c.forward(t)] if c.kind == "ZERO_RATES" else [c.forward(t)]


def quotes(d: Draw) -> Any:
    from morvik.market.bootstrap import Deposit, ParSwap

    qs: list[Any] = []
    tenors = ["3M", "6M", "1Y", "2Y", "5Y", "10Y", "30Y"]
    for i, tenor in enumerate(sorted(d.rng.sample(tenors, d.integer(1, 5)), key=tenors.index)):
        if d.hostile and d.chance(0.2):
            tenor = d.pick(["0D", "-1Y", "", "1Q", dt.date(2000, 1, 1), "500Y", None])
        rate = d.number((0.0, 0.06))
        if i < 2 and d.chance(0.6):
            qs.append(Deposit(tenor, rate, day_count=d.pick(["ACT/360", "ACT/365F"]) if not d.chance(0.05) else "bad"))
        else:
            qs.append(ParSwap(tenor, rate, frequency=d.pick([1, 2, 4]) if not d.chance(0.05) else 0))
    if d.hostile and d.chance(0.2):
        qs = qs[::-1] + qs[:1]
    date = d.pick([dt.date(2026, 1, 15), "2026-01-15", 0]) if not d.chance(0.1) else time_like(d)
    return date, qs


def case_schedule(d: Draw) -> Any:
    from morvik.market.schedule import add_tenor, year_fraction

    which = d.pick(["schedule", "tenor", "yf"])
    if which == "schedule":
        s = schedule(d)
        return [p.accrual for p in s.periods]
    if which == "tenor":
        return add_tenor(d.pick([dt.date(2026, 1, 31), "2026-02-28", 0, time_like(d)]),
                         d.pick(["1M", "1Y", "3W", "0D", "-1M", "12", "", "1000000Y", "M", None, " 2Y "]))
    return [year_fraction(time_like(d), time_like(d), d.pick(["30/360", "ACT/360", "ACT/365F", "ACT/ACT", "x", None]))]


def case_events(d: Draw) -> Any:
    from morvik import events_batch, price

    m = flat_market(d)
    batch = events_batch(events_table(d, m), sort=d.chance(0.3))
    return price(batch, m.dataset("fixed"), "fixed") if d.chance(0.7) else batch


def case_price_many(d: Draw) -> Any:
    from morvik import price_many

    m = flat_market(d)
    contracts = [contract(d, m) for _ in range(d.integer(0, 4))]
    method = d.pick(["fixed", "fd_bs", None])
    data: Any = market_dataset(d, m, method or "fixed")
    if d.chance(0.2):
        data = [data] * max(0, len(contracts) + d.pick([0, 0, -1, 1]))
    return price_many(contracts, data, method, executor=d.pick(["serial", "threads"]),
                      **({"chunksize": d.positive_int(1, 3)} if d.chance(0.2) else {}))


def _hostile_text(d: Draw) -> str:
    return d.pick(["", "{", "[]", "null", '{"events": 5}', '{"BASE": 5}', "\x00\xff", "a,b\n1,2\n", "time\n",
                   "BASE = 'USD'\nPRICING_TS = 'soon'\n", '{"events": {"time": [1], "track": ["p"]}}'])


def case_files(d: Draw) -> Any:
    from morvik import files

    m = flat_market(d)
    folder = Path(tempfile.mkdtemp(prefix="case-", dir=os.environ["FUZZ_TMP"]))
    which = d.pick(["dataset", "contract", "expressions", "roundtrip_dataset", "roundtrip_contract"])
    if which in ("dataset", "roundtrip_dataset"):
        suffix = d.pick([".json", ".toml", ".json", ".csv", ".yaml"])
        path = folder / f"data{suffix}"
        if which == "roundtrip_dataset" and suffix in (".json", ".toml"):
            files.write_dataset(market_dataset(d, m, d.pick(METHODS)), path)
            if d.hostile:
                text = path.read_text()
                cut = d.integer(0, len(text))
                path.write_text(text[:cut] + d.pick(["", "x", "]", "NaN", "1e999", '"', "\n[FD]\nN_X = -4\n"]) + text[cut:])
        else:
            doc: Any = json.loads(json.dumps(dict(m.dataset(d.pick(METHODS))), default=_plain))
            if d.hostile:
                doc = _mutate_document(d, doc)
            if suffix == ".toml":
                path.write_text(_hostile_text(d) if d.chance(0.3) else "BASE = 'USD'\nPRICING_TS = 0\n[ASSETS]\nUSD = ['ZERO_RATES', [[0, 0.05]]]\n")
            else:
                path.write_text(json.dumps(doc) if d.chance(0.8) else _hostile_text(d))
        if d.chance(0.2):
            (folder / "usd.csv").write_text(d.pick(["time,value\n0,0.05\n1,0.06\n", "time,value\nx,y\n", "a\n1\n", "",
                                                     "time,value\n1,0.05\n0,0.04\n", "time,value\n0,nan\n"]))
            doc = {"BASE": "USD", "PRICING_TS": 0, "ASSETS": {"USD": {"kind": "ZERO_RATES", "file": d.pick(["usd.csv", "../x.csv", "none.csv"])}}}
            path = folder / "data.json"
            path.write_text(json.dumps(doc))
        return files.read_dataset(path)
    if which in ("contract", "roundtrip_contract"):
        suffix = d.pick([".csv", ".json", ".parquet", ".arrow", ".feather"])
        path = folder / f"c{suffix}"
        c = contract(d, m)
        if which == "roundtrip_contract" and suffix != ".json":

            c.write(path)
        elif suffix == ".json":
            files.write_contract(c, path)
            if d.hostile:
                doc = json.loads(path.read_text())
                path.write_text(json.dumps(_mutate_document(d, doc)))
        elif suffix == ".csv":
            rows = ["time,track,op,quantity,unit"]
            for _ in range(d.integer(0, 4)):
                rows.append(",".join(str(x) for x in (
                    d.pick(["2026-01-01", "0", "1735689600000", "soon", "2026-13-01", "", "1e30", "2026-01-01T00:00:00+05:00"]),
                    d.pick(["price", "", "a"]), d.pick(["+", ">", "?", ""]), d.pick(["1", "nan", "1e400", "x", "", "-2"]),
                    d.pick(["USD", "SPX", ""]))))
            if d.chance(0.2):
                rows[0] = d.pick(["time,track,op,quantity", "TIME,track,op,quantity,unit", "", "time;track;op;quantity;unit"])
            path.write_text("\n".join(rows) + "\n")
        else:
            import pyarrow as pa
            import pyarrow.feather as feather
            import pyarrow.parquet as pq

            table = pa.table(_odd_columns(d, m))
            if suffix == ".parquet":
                pq.write_table(table, path)
            else:
                feather.write_feather(table, path)
            if d.chance(0.2):
                raw = path.read_bytes()
                path.write_bytes(raw[: d.integer(0, len(raw))])
        rc = files.read_contract(path, sort=d.chance(0.3))
        if d.chance(0.5):
            from morvik import price

            return price(rc.events, m.dataset("fixed"), "fixed", expressions=rc.expressions)
        return rc
    path = folder / "e.json"
    path.write_text(d.pick([
        '{"expressions": {}}', '{"expressions": {"p": {"kind": "phrase"}}}', '{"expressions": []}',
        '{"expressions": {"p": {"kind": "phrase", "fn": "os:system", "inputs": ["SPX"]}}}',
        '{"expressions": {"p": {"kind": "phrase", "fn": "morvik.products:VanillaPayoff", "args": {"strike": "x"}, "inputs": ["SPX"]}}}',
        '{"expressions": {"p": {"kind": "phrase", "fn": "morvik.products:Nope", "inputs": ["SPX"]}}}',
        '{"expressions": {"p": {"fn": 5}}}', '{"expressions": {"p": {"kind": "snapper", "fn": "morvik.products:RunningSum"}}}',
        _hostile_text(d),
    ]))
    return files.read_expressions(path)


def _odd_columns(d: Draw, m: Any) -> dict[str, Any]:
    import pyarrow as pa

    n = d.integer(0, 4)
    cols: dict[str, Any] = {
        "time": pa.array([m.time(0.5 + i) for i in range(n)], d.pick([pa.int64(), pa.timestamp("ms"), pa.int64()])),
        "track": pa.array(["price"] * n),
        "op": pa.array(["+"] * n),
        "quantity": pa.array([1.0] * n),
        "unit": pa.array(["USD"] * n),
    }
    if d.hostile:
        victim = d.pick(list(cols))
        cols[victim] = d.pick([
            lambda: pa.array(["x"] * n), lambda: pa.array([None] * n, pa.float64()), lambda: pa.array([1] * n, pa.int8()),
            lambda: pa.array([[1]] * n), lambda: pa.array([True] * n), lambda: pa.array([float("nan")] * n),
            lambda: pa.array(["2026-01-01"] * n), lambda: pa.array([2**62] * n),
        ])
        if d.chance(0.2):
            cols.pop(d.pick(list(cols)))
    return cols


def _plain(o: Any) -> Any:
    return o.tolist() if hasattr(o, "tolist") else [o.kind, o.points.tolist()]


def _mutate_document(d: Draw, doc: Any) -> Any:
    if not isinstance(doc, dict) or not doc:
        return doc
    key = d.pick(list(doc))
    value = doc[key]
    if isinstance(value, dict) and value and d.chance(0.6):
        inner = d.pick(list(value))
        value[inner] = d.pick([None, "x", -1, 10**20, [], {}, 1e308, "NaN", [[0, "a"]], ["FORWARDS"], 0.5])
    elif isinstance(value, list) and value and d.chance(0.5):
        value[d.integer(0, len(value) - 1)] = d.pick([None, "x", {}, -1e300])
    else:
        doc[d.pick([key, key.lower(), "EXTRA"])] = d.pick([None, "x", -1, 10**20, [], {}, "2026-02-30", [1, 2]])
    return doc


def case_cli(d: Draw) -> Any:
    from morvik import cli, files

    m = flat_market(d)
    folder = Path(tempfile.mkdtemp(prefix="cli-", dir=os.environ["FUZZ_TMP"]))
    method = d.pick(METHODS)
    data_path = folder / d.pick(["d.json", "d.toml"])
    files.write_dataset(market_dataset(d, m, method), data_path)
    paths = []
    for k in range(d.integer(1, 3)):
        p = folder / f"c{k}{d.pick(['.parquet', '.csv', '.json'])}"
        c = contract(d, m)
        (files.write_contract(c, p) if p.suffix == ".json" else c.write(p))
        paths.append(str(p))
    argv = [d.pick(["price", "risk"]), *paths, "-d", str(data_path)]
    if d.chance(0.5):
        argv += ["-m", method]
    if d.hostile and d.chance(0.3):
        argv += d.pick([["--tenors", "1,x"], ["--tenors", "-1,2"], ["--tenors", ""], ["--curves", "EUR"], ["--batches", "0"],
                        ["-o", str(folder / "nope" / "out.csv")], ["--format", "xml"], ["-e", str(folder / "missing.json")]])
    out, err = io.StringIO(), io.StringIO()
    try:
        with redirect_stderr(err):
            status = cli.main(argv, out=out)
    except SystemExit as exc:  # argparse's own refusal of the arguments
        return CliOutcome(int(exc.code or 0), err.getvalue())
    return CliOutcome(status, err.getvalue())


def case_greeks(d: Draw) -> Any:
    from morvik import bump_greeks, grid_greeks, richardson

    m = flat_market(d)
    method = d.pick(["fd_bs", "fd_hw"]) if not d.chance(0.05) else d.pick(["fixed", "mc", "grid"])
    c = contract(d, m) if method != "fd_hw" or d.chance(0.3) else rates_product(d)
    data = market_dataset(d, m, method if method in METHODS else "fd_bs")
    which = d.pick(["grid", "richardson", "bump"])
    if which == "grid":
        return grid_greeks(c, data, method)
    if which == "richardson":
        return richardson(c, data, method, refine=d.positive_int(2, 3) if d.chance(0.9) else d.pick([1, 0, 2.5]),
                          **({"order": d.number((1.0, 2.0))} if d.chance(0.2) else {}))
    opts = {name: d.number(span) for name, span in (("spot_bump", (0.001, 0.05)), ("vol_bump", (0.001, 0.02)),
                                                     ("rate_bump", (1e-5, 1e-3))) if d.chance(0.3)}
    return bump_greeks(c, m if d.chance(0.6) else data, method, **opts)


def case_plots(d: Draw) -> Any:
    """The figures' data: payoff curves, grid convergence, a track's profile (no drawing)."""
    from morvik.plots import convergence, payoff_curve, track_profile

    m = flat_market(d)
    c = contract(d, m)
    which = d.pick(["payoff", "convergence", "track"])
    if which == "payoff":
        count = d.positive_int(1, 6)
        values = [d.number((50.0, 150.0)) for _ in range(count if isinstance(count, int) and 0 < count < 50 else 3)]
        out = payoff_curve(c, d.name([m.asset]), values, base=d.name([m.base]))
        return list(map(float, out[1]))
    if which == "convergence":
        method = d.pick(["fd_bs", "fd_hw"])
        sizes = sorted({d.integer(10, 60) for _ in range(d.integer(2, 3))}) if d.chance(0.8) else d.pick([[5], [40, 20]])
        got = convergence(c, market_dataset(d, m, method), method, sizes=sizes)
        return [float(x) for x in got.prices]
    method = d.pick(["mc", "fixed"])
    sim = simulator(d, m) if method == "mc" else None
    profile = track_profile(c, market_dataset(d, m, method), method=method, simulator=sim)
    return [float(x) for x in profile.cashflows]


def observations(d: Draw, market: Any) -> Any:
    """Observed values in one of the shapes users hand over: long or wide, sometimes with odd columns."""
    import pyarrow as pa

    count = d.integer(0, 12) if d.hostile else d.integer(2, 12)
    start = market.time(0.0)
    times = sorted(start + d.integer(-5, 400) * 86_400_000 for _ in range(count))
    if d.chance(0.2):
        times = [float(t) for t in times] if d.chance(0.5) else [str(t) for t in times]
    asset = d.name([market.asset])
    values = [d.number((50.0, 150.0), odd=0.1 if d.hostile else 0.0) for _ in range(count)]
    numeric = all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values)
    if not numeric:
        values = [v if isinstance(v, (int, float)) and not isinstance(v, bool) else None for v in values]
    try:
        time_column: Any = pa.array(times, pa.timestamp("ms")) if isinstance(times[0] if times else 0, int) else times
    except (pa.ArrowException, OverflowError):
        time_column = pa.array([start] * count, pa.timestamp("ms"))
    if d.chance(0.5):
        table = {"time": time_column, "asset": [asset] * count, "value": values}
    else:
        table = {"time": time_column, str(asset): values}
        if d.chance(0.2):
            table["note"] = ["x"] * count
    try:
        return pa.table(table)
    except (pa.ArrowException, TypeError, ValueError, OverflowError):  # a drawn 10**400 fits no column
        return pa.table({"time": pa.array([start], pa.timestamp("ms")), market.asset: [100.0]})


def case_backtest(d: Draw) -> Any:
    from morvik import backtest

    m = flat_market(d)
    c = contract(d, m)
    opts: dict[str, Any] = {}
    if d.chance(0.3):
        opts["max_age_days"] = d.number((0.0, 30.0))
    return backtest(c, observations(d, m), d.name([m.base]), **opts)


def case_blocks(d: Draw) -> Any:
    """The dataset builder and its blocks, from odd values, then a price on the result."""
    from morvik import BsBlock, FdBlock, FixedBlock, HwBlock, McBlock, dataset, price

    m = flat_market(d)
    curves = m.curves()
    if d.chance(0.2):
        names = [d.name([m.base]), d.name([m.asset])]
        if all(isinstance(n, (str, int, bytes, type(None))) for n in names):  # a dict needs hashable keys
            curves = {names[0]: curves[m.base], names[1]: curves[m.asset]}
    method = d.pick(METHODS)
    blocks: dict[str, Any] = {"fixed": FixedBlock(flags=d.positive_int(0, 7))}
    if method == "mc":
        blocks["mc"] = McBlock(d.positive_int(10, 500), seed=d.positive_int(0, 9))
    if method in ("fd_bs", "fd_hw"):
        fd_opts = {"max_node_steps": d.positive_int(10**6, 10**10)} if d.chance(0.2) else {}
        if d.chance(0.2):
            fd_opts["exercise"] = d.pick(["dates", "continuous", "sometimes", None])
        blocks["fd"] = FdBlock(d.positive_int(20, 150) if d.chance(0.6) else None,
                               d.number((0.05, 3)) if d.chance(0.5) else None,
                               d.number((0.005, 0.1)) if d.chance(0.5) else None, **fd_opts)
    if method == "fd_bs" or d.chance(0.1):
        blocks["bs"] = BsBlock(d.name([m.asset]), d.number((0.05, 0.5)))
    if method == "fd_hw" or d.chance(0.1):
        blocks["hw"] = HwBlock(d.number((0.0, 0.2)), d.number((0.001, 0.02)),
                               **({"shift": d.pick(["average", "start", "end", None])} if d.chance(0.2) else {}))
    data = dataset(d.name([m.base]), time_like(d, m, absolute=True) if d.chance(0.2) else m.pricing_time, curves,
                   **blocks)
    extra = {"py_state": m.simulator()} if method == "mc" else {}
    return price(contract(d, m), data, method, **extra)


class Mismatch(AssertionError):
    """Two ways of computing the same thing that should agree did not (counted as undocumented)."""


class RawRefusal(Exception):
    """A raw `_morvik` function's own TypeError or ValueError: its documented refusal."""


def _outcome(fn: Callable[[], Any]) -> tuple[str, Any]:
    """("value", result) or ("refused", the refusal's type and text) of `fn()`."""
    try:
        return "value", fn()
    except Exception as exc:
        if documented(exc):
            return "refused", f"{type(exc).__name__}: {' '.join(str(exc).split())}"
        raise


def _agree(what: str, a: tuple[str, Any], b: tuple[str, Any]) -> Any:
    """The shared outcome of two runs that must agree bit for bit (a refusal raised again)."""
    # The memory a run may take is read from the machine at each call, so one of the two may be refused alone.
    memory = any(o[0] == "refused" and "bytes this process can have" in o[1] for o in (a, b))
    same = memory or a[0] == b[0] and (a[0] == "refused" or a[1] == b[1] or all(isinstance(v, float) and math.isnan(v) for v in (a[1], b[1])))
    if not same:
        raise Mismatch(f"{what}: {a} against {b}")
    if a[0] == "refused" or b[0] == "refused":
        from morvik.errors import MorvikError

        raise MorvikError(f"refused: {a[1] if a[0] == 'refused' else b[1]}")
    return a[1]


def case_mutated(d: Draw) -> Any:
    """A product priced, then given more rows: it must price as the same product built with those rows unpriced."""
    import copy

    from morvik import price

    m = flat_market(d)
    twin = copy.deepcopy(d)
    first, second = equity_product(d, m), equity_product(twin, m)
    method = d.pick(["fixed", "fixed", "mc"])
    extra = {"py_state": m.simulator()} if method == "mc" else {}
    data = m.dataset(method)
    _outcome(lambda: price(first, data, method, **extra))  # fills whatever the contract keeps of its rows
    for _ in range(d.integer(1, 3)):
        t, q = time_like(d, m), d.number((-5, 5))
        unit = d.name([m.base, m.asset])
        track = d.pick([None, first.price_track, "side"])
        for c in (first, second):
            try:
                c.pay(t, q, unit, track=track)
            except Exception as exc:
                if not documented(exc):
                    raise
    extra2 = {"py_state": m.simulator()} if method == "mc" else {}
    extra = {"py_state": m.simulator()} if method == "mc" else {}
    return _agree("priced then mutated", _outcome(lambda: price(first, data, method, **extra)),
                  _outcome(lambda: price(second, data, method, **extra2)))


def case_reusing(d: Draw) -> Any:
    """Prices inside `reusing_buffers` equal the same prices without it, run after run."""
    from morvik import monte_carlo, price
    from morvik.pricing import reusing_buffers

    m = flat_market(d)
    contracts = [contract(d, m) for _ in range(d.integer(1, 3))]
    method = d.pick(["mc", "mc", "fixed", "fd_bs"])
    data = market_dataset(d, m, method)

    def run() -> list[tuple[str, Any]]:
        if method == "mc" and d.chance(0.5):
            return [_outcome(lambda: monte_carlo(c, data, m.simulator()).price) for c in contracts]
        def extra() -> dict[str, Any]:
            return {"py_state": m.simulator()} if method == "mc" else {}

        return [_outcome(lambda: price(c, data, method, **extra())) for c in contracts]

    state = d.rng.getstate()
    kept = reusing_buffers(lambda: run() + run())
    d.rng.setstate(state)
    fresh = run() + run()
    return [_agree("reusing_buffers", a, b) for a, b in zip(kept, fresh) if a[0] == "value" or b[0] == "value"]


def case_capsules(d: Draw) -> Any:
    """The raw capsule export from hostile columns: refused in its own words, or a batch holding exactly those rows."""
    import numpy as np
    import pyarrow as pa

    import _morvik

    n = d.integer(0, 6)
    tracks = [d.name(["price", "a", "b"]) for _ in range(d.integer(0 if d.hostile else 1, 3))]
    ops = [d.pick(["+", ">", "<", "*", "", "é"]) for _ in range(d.integer(0 if d.hostile else 1, 3))]
    units = [d.name(["USD", "SPX"]) for _ in range(d.integer(0 if d.hostile else 1, 3))]

    def keys(words: list[Any]) -> Any:
        hi = max(1, len(words))
        return np.array([d.integer(-1, hi) if d.hostile and d.chance(0.1) else d.integer(0, hi - 1) for _ in range(n)],
                        np.int64)

    cols: list[Any] = [np.array([d.integer(-(2**62), 2**62) if d.hostile else d.integer(0, YEAR_MS) for _ in range(n)],
                                np.int64), keys(tracks), keys(ops),
                       np.array([d.number((-5, 5), odd=0.3 if d.hostile else 0.0) for _ in range(n)], dtype=object),
                       keys(units)]
    try:
        cols[3] = cols[3].astype(np.float64)
    except (TypeError, ValueError, OverflowError):
        cols[3] = np.zeros(n)
    if d.hostile and d.chance(0.5):
        i = d.integer(0, 4)
        cols[i] = d.pick([lambda: cols[i][::-1], lambda: cols[i][:-1], lambda: cols[i].astype(np.int32),
                          lambda: cols[i].astype(np.float64), lambda: np.repeat(cols[i], 2)[::2],
                          lambda: cols[i].reshape(1, -1), lambda: list(cols[i]), lambda: None])
    words = [tracks, ops, units]
    if d.hostile and d.chance(0.2):
        words[d.integer(0, 2)] = d.pick([None, "price", ("a", None), [b"USD"]])
    try:
        capsules = _morvik.events_capsules(*cols, *words)
    except (TypeError, ValueError) as exc:  # the raw function refuses in builtin types, as its siblings do
        raise RawRefusal(str(exc)) from exc

    class Exported:
        def __arrow_c_array__(self, requested_schema: object = None) -> tuple[object, object]:
            return capsules

    batch = pa.record_batch(Exported())
    got = {name: batch.column(name).to_pylist() for name in ("track", "op", "unit", "quantity")}
    times = batch.column("time").cast(pa.int64()).to_pylist()
    if times != [int(v) for v in cols[0]]:
        raise Mismatch(f"time {list(cols[0])} exported as {times}")
    for name, col, table in (("track", cols[1], words[0]), ("op", cols[2], words[1]), ("unit", cols[4], words[2])):
        if got[name] != [table[int(k)] for k in col]:
            raise Mismatch(f"{name} {list(col)} of {table} exported as {got[name]}")
    if not all(a == b or (math.isnan(a) and math.isnan(b)) for a, b in zip(got["quantity"], cols[3])):
        raise Mismatch(f"quantity {list(cols[3])} exported as {got['quantity']}")
    return None



def case_spread(d: Draw) -> Any:
    """The core's standard error of a mean from odd samples, against NumPy's on the samples scaled below 1."""
    import numpy as np

    from morvik import _rules

    level = d.pick([1.0, 1e9, 1e150, 1e300, 1.7e308, 1e-300])
    values: Any = [level * d.rng.uniform(-1, 1) if d.chance(0.5) else level for _ in range(d.integer(0, 40))]
    if d.hostile:
        values = d.pick([values, [d.number((-1, 1)) for _ in range(d.integer(0, 5))], np.array(values, np.float32),
                         np.array(values)[::2], np.array(values).reshape(-1, 1) if values else [], "1.0", [[1.0], [2.0, 3.0]]])
    d.note(values if isinstance(values, list) else [])
    try:
        got = _rules.standard_error_of_mean(values)
    except (TypeError, ValueError, OverflowError) as exc:
        raise RawRefusal(str(exc)) from exc
    x = np.asarray(values, dtype=np.float64).ravel()
    if x.size < 2 or not np.all(np.isfinite(x)):
        return None if x.size < 2 and got == math.inf or not np.all(np.isfinite(x)) and not math.isfinite(got) else \
            _raise(Mismatch(f"{got} for {x[:6]}"))
    top = float(np.max(np.abs(x))) or 1.0
    scale = 2.0 ** -math.frexp(top)[1]
    want = float(np.std(x * scale, ddof=1) / math.sqrt(x.size)) / scale
    if not (got == want or abs(got - want) <= 1e-9 * max(abs(want), 1e-300)):
        raise Mismatch(f"standard error {got}, NumPy {want}, of {x.size} values near {top}")
    return got



def case_raw_reset(d: Draw) -> Any:
    """The raw paths restarted from odd streams and normals: refused, or the same values (finite, not negative) from the same streams."""
    import numpy as np

    from morvik import GBM

    m = flat_market(d)
    curves = m.curves()
    native = GBM(m.asset, curves[m.asset], d.number((0.05, 0.5)), curves[m.base], paths=d.positive_int(2, 3000))._native
    count = native.blocks + (d.pick([0, 0, -1, 1]) if d.hostile else 0)
    seeds = [d.integer(0, 99) for _ in range(max(0, count))]
    odd = d.pick([None, 5, "PCG64", "MT19937"]) if d.hostile and d.chance(0.2) and seeds else False
    normals = d.pick(["ziggurat", "box-muller"]) if not d.hostile or d.chance(0.7) else d.pick(["Ziggurat", "", None, 1])
    step = d.number((0.01, 2.0))

    def run() -> Any:
        streams: list[Any] = [np.random.PCG64(s) for s in seeds]
        if odd is not False:
            streams[-1] = np.random.MT19937(1) if odd == "MT19937" else odd  # a fresh one each run
        try:
            native.reset(streams, normals=normals)
            native.advance(step)
            return np.array(native.get_value(m.asset))
        except (TypeError, ValueError, RuntimeError, OverflowError, AttributeError) as exc:  # AttributeError: no bit generator
            raise RawRefusal(str(exc)) from exc

    first, again = run(), run()
    if not np.all(np.isfinite(first) & (first >= 0)) and d.finite:  # 0 where a vol of 2**53 underflows
        raise Mismatch(f"{normals} values {first[:4]} after {step} years")
    if not np.array_equal(first, again):
        raise Mismatch(f"{normals}: the same streams gave other values")
    return float(first.mean())


def _raise(exc: Exception) -> Any:
    raise exc


@dataclass
class CliOutcome:
    status: int
    stderr: str


CASES: list[tuple[str, Callable[[Draw], Any], int]] = [
    ("builder", case_builder, 10),
    ("price", case_price, 20),
    ("rates_price", case_rates_price, 6),
    ("monte_carlo", case_monte_carlo, 8),
    ("risk", case_risk, 6),
    ("implied_vol", case_implied_vol, 6),
    ("curve", case_curve, 8),
    ("schedule", case_schedule, 5),
    ("events", case_events, 6),
    ("price_many", case_price_many, 4),
    ("files", case_files, 10),
    ("cli", case_cli, 3),
    ("greeks", case_greeks, 5),
    ("blocks", case_blocks, 5),
    ("backtest", case_backtest, 5),
    ("plots", case_plots, 4),
    ("mutated", case_mutated, 4),
    ("reusing", case_reusing, 3),
    ("capsules", case_capsules, 4),
    ("spread", case_spread, 3),
    ("raw_reset", case_raw_reset, 3),
]


def pick_case(seed: int, index: int) -> tuple[str, Callable[[Draw], Any], Draw]:
    d = Draw(seed, index)
    names = [c[0] for c in CASES]
    name = d.rng.choices(names, weights=[c[2] for c in CASES])[0]
    return name, dict((c[0], c[1]) for c in CASES)[name], d


# -- classifying ------------------------------------------------------------------


def numbers_of(result: Any) -> list[Any]:
    """The prices a result carries (None where it carries none)."""
    from morvik.portfolio.workers import PriceOutcome
    from morvik.pricing.mc import MonteCarloResult
    from morvik.risk.report import RiskReport

    if isinstance(result, (int, float)) and not isinstance(result, bool):
        return [result]
    if isinstance(result, MonteCarloResult):  # one path has no sampling error (inf, documented)
        return [result.price] + ([result.std_error] if result.paths > 1 else [])
    from morvik.models.black_scholes import Greeks
    from morvik.risk.greeks import GridGreeks, RichardsonResult

    if isinstance(result, (GridGreeks, Greeks)):
        return [v for v in vars(result).values() if isinstance(v, float)]
    if isinstance(result, RichardsonResult):
        return [result.price, result.fine, result.coarse, result.error_estimate]
    if isinstance(result, RiskReport):
        return [result.price, result.delta, result.vega, result.rho, result.theta, *result.dv01.values()]
    import pyarrow as pa

    if isinstance(result, pa.Table) and "value" in result.column_names:  # a backtest's cashflows
        return [float(v) for v in result.column("value").to_pylist() if v is not None]
    if isinstance(result, list):
        out: list[Any] = []
        for r in result:
            out += [r.price] if isinstance(r, PriceOutcome) else numbers_of(r)
        return out
    return []


def documented(exc: BaseException) -> bool:
    from morvik.errors import MorvikError

    if isinstance(exc, (MorvikError, KeyboardInterrupt, RawRefusal)):
        return True
    if isinstance(exc, OSError) and exc.filename is not None:  # a path of the user's that the system refuses, named
        return True
    return isinstance(exc, MemoryError) and bool(str(exc))


def package_frame(tb: Any) -> str:
    """The last frame of the traceback inside the package (else the last frame)."""
    frames = traceback.extract_tb(tb)
    inside = [f for f in frames if f.filename.startswith(PACKAGE_DIR)]
    f = (inside or frames or [None])[-1]
    if f is None:
        return "?"
    return f"{os.path.relpath(f.filename, PACKAGE_DIR) if f.filename.startswith(PACKAGE_DIR) else f.filename}:{f.lineno} {f.name}"


def undocumented_text(text: str) -> str | None:
    """The builtin exception a line of the command line's error output names, if any."""
    from morvik import errors

    names = set(errors.__all__) | {"KeyboardInterrupt", "MemoryError", "FileNotFoundError", "PermissionError",
                                   "NotADirectoryError", "IsADirectoryError", "FileExistsError"}
    for line in text.splitlines():
        pieces = line.split(": ")
        for part in pieces[1:3]:
            word = part.split(" ")[0]
            if word.endswith(("Error", "Exception")) and word.isidentifier() and word not in names:
                return line[:300]
    return None


def run_case(seed: int, index: int, show: bool = False) -> tuple[str, str, str]:
    """(case name, class, detail) of one case, in this process."""
    name, fn, d = pick_case(seed, index)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = fn(d)
            values = numbers_of(result)
            if isinstance(result, CliOutcome):
                bad = undocumented_text(result.stderr)
                if bad:
                    return name, "undocumented", f"cli: {bad}"
            if d.finite and any(isinstance(v, float) and not math.isfinite(v) for v in values):
                return name, "non_finite", f"{type(result).__name__}: {values[:6]}"
        return name, "ok", ""
    except CaseTimeout:
        return name, "hang", "past the alarm"
    except BaseException as exc:  # classified, never swallowed: the worker reports every outcome
        if show:
            traceback.print_exc()
        if documented(exc):
            return name, "refused", type(exc).__name__
        if not isinstance(exc, Exception):
            raise
        message = " ".join(str(exc).split())[:200]
        return name, "undocumented", f"{type(exc).__module__}.{type(exc).__name__} at {package_frame(exc.__traceback__)}: {message}"


# -- the pool ---------------------------------------------------------------------


def _alarm(signum: int, frame: Any) -> None:
    raise CaseTimeout()


def worker(conn: Any, seed: int, timeout: int, tmp: str) -> None:
    # AddressSanitizer reserves terabytes of address space for its shadow
    # memory, so an address-space limit leaves it no room to start: under the
    # sanitizer the cases run without the limit (the per-case alarm and the
    # watchdog still bound them).
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    os.environ["FUZZ_TMP"] = tmp
    signal.signal(signal.SIGALRM, _alarm)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C stops the parent, which ends the workers
    sys.stdout = open(os.devnull, "w")
    import morvik  # noqa: F401  (the first case should not pay the import)

    while True:
        index = conn.recv()
        if index is None:
            return
        signal.alarm(timeout)
        try:
            outcome = run_case(seed, index)
        except CaseTimeout:
            outcome = ("?", "hang", "past the alarm")
        finally:
            signal.alarm(0)
        conn.send((index, *outcome))


class Slot:
    def __init__(self, ctx: Any, seed: int, timeout: int, tmp: str) -> None:
        self.parent, child = ctx.Pipe()
        self.process = ctx.Process(target=worker, args=(child, seed, timeout, tmp), daemon=True)
        self.process.start()
        child.close()
        self.index: int | None = None
        self.started = 0.0

    def give(self, index: int) -> None:
        self.index, self.started = index, time.monotonic()
        self.parent.send(index)

    def stop(self) -> None:
        if self.process.is_alive():
            self.process.kill()
        self.process.join()
        self.parent.close()


def run_pool(seed: int, cases: range, workers: int, timeout: int, grace: float | None = None) -> list[tuple[int, str, str, str]]:
    """Every case's (number, name, class, detail), in the order of the numbers. `grace`: seconds past the
    alarm before a worker that does not answer (stuck in native code) is killed."""
    ctx = mp.get_context("fork")
    results: list[tuple[int, str, str, str]] = []
    todo = collections.deque(cases)
    grace = timeout + (10 if grace is None else grace)  # the alarm fires inside Python; native code past it is killed here
    with tempfile.TemporaryDirectory(prefix="morvik-fuzz-") as tmp:
        slots = [Slot(ctx, seed, timeout, tmp) for _ in range(min(workers, len(todo)) or 1)]
        try:
            for s in slots:
                if todo:
                    s.give(todo.popleft())
            while any(s.index is not None for s in slots):
                busy = [s for s in slots if s.index is not None]
                ready = mp.connection.wait([s.parent for s in busy] + [s.process.sentinel for s in busy], timeout=1.0)
                for k, s in enumerate(slots):
                    if s.index is None:
                        continue
                    outcome = None
                    if s.parent in ready or s.parent.poll():
                        try:
                            outcome = s.parent.recv()
                        except EOFError:
                            pass
                    if outcome is None and (s.process.sentinel in ready or not s.process.is_alive()):
                        name = pick_case(seed, s.index)[0]
                        outcome = (s.index, name, "crash", f"worker ended with status {s.process.exitcode}")
                    elif outcome is None and time.monotonic() - s.started > grace:
                        name = pick_case(seed, s.index)[0]
                        outcome = (s.index, name, "hang", f"no answer in {grace} s (killed)")
                    if outcome is None:
                        continue
                    results.append(outcome)
                    if outcome[2] in ("crash", "hang"):
                        s.stop()
                        s = slots[k] = Slot(ctx, seed, timeout, tmp)
                    s.index = None
                    if todo:
                        s.give(todo.popleft())
        finally:
            for s in slots:
                try:
                    s.parent.send(None)
                except OSError:
                    pass
                s.stop()
    return sorted(results)


def summary(results: list[tuple[int, str, str, str]], examples: int, out: Any = sys.stdout) -> dict[str, int]:
    counts = collections.Counter(r[2] for r in results)
    by_case: dict[str, collections.Counter[str]] = collections.defaultdict(collections.Counter)
    for _, name, cls, _ in results:
        by_case[name][cls] += 1
    width = max(len(n) for n, _, _ in CASES)
    print(f"{'case':<{width}} " + " ".join(f"{c:>12}" for c in CLASSES), file=out)
    for name, _, _ in CASES:
        print(f"{name:<{width}} " + " ".join(f"{by_case[name][c]:>12}" for c in CLASSES), file=out)
    print(f"{'total':<{width}} " + " ".join(f"{counts[c]:>12}" for c in CLASSES), file=out)
    for cls in BAD:
        bad = [r for r in results if r[2] == cls]
        if not bad:
            continue
        # the first example of each distinct place, so that one fault does not hide the others
        seen: dict[str, tuple[int, str, str, str]] = {}
        for r in bad:
            key = r[3].split(": ")[0] if cls == "undocumented" else r[1]
            seen.setdefault(key, r)
        print(f"\n{cls}: {len(bad)} cases, {len(seen)} distinct", file=out)
        for index, name, _, detail in list(seen.values())[:examples]:
            print(f"  #{index} {name}: {detail}", file=out)
    return dict(counts)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cases", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--start", type=int, default=0, help="number of the first case")
    ap.add_argument("--workers", type=int, default=max(1, min(8, (os.cpu_count() or 2) - 1)))
    ap.add_argument("--timeout", type=int, default=20, help="seconds a case may take")
    ap.add_argument("--examples", type=int, default=12, help="examples shown of each bad class")
    ap.add_argument("--only", type=int, default=None, help="run this one case here, without the pool")
    ap.add_argument("--show", action="store_true", help="with --only: print the traceback")
    args = ap.parse_args(argv)
    if args.only is not None:
        with tempfile.TemporaryDirectory(prefix="morvik-fuzz-") as tmp:
            os.environ["FUZZ_TMP"] = tmp
            print(run_case(args.seed, args.only, show=args.show))
        return 0
    started = time.monotonic()
    results = run_pool(args.seed, range(args.start, args.start + args.cases), args.workers, args.timeout)
    counts = summary(results, args.examples)
    print(f"\n{len(results)} cases, seed {args.seed}, {args.workers} workers, {time.monotonic() - started:.0f} s")
    return 1 if any(counts.get(c) for c in BAD) else 0


if __name__ == "__main__":
    sys.exit(main())
