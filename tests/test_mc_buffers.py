"""mc_price's buffers: simulator arrays read in place, `+` rows summed as they
come, and the statistics that must not change.

Folding a track's consecutive `+` rows into one running sum changes only the
order of additions: prices agree to 1e-14 relative with a NumPy replay that
settles row by row, last row first, and exactly wherever the order cannot
matter. Which statistics are recorded (PV_VEC, CHOICES, CASHFLOW) changes
no bit of the price: the rows are folded all the same, and the recorded
cashflows are still each row's own amount.
"""

from __future__ import annotations

import math
import struct

import numpy as np
import pytest

import _morvik
from market_contracts import YEAR_MS, events, zero_curve

PRICING_TS = 1_600_000_000_000
PV_VEC, CHOICES, CASHFLOW = 1, 2, 8
R = 0.03
PATHS = 2_000


def at(years: float) -> int:
    return PRICING_TS + round(years * YEAR_MS)


def dataset(flags: int) -> dict:
    return {
        "BASE": "USD",
        "PRICING_TS": PRICING_TS,
        "ASSETS": {"USD": zero_curve([1.0, 5.0], [R, R])},
        "MC": {"PATHS": PATHS, "SEED": 1, "FLAGS": flags},
    }


class Paths:
    """Two assets and a per-path discount, drawn once per step from a fixed
    seed; `layout` decides how the arrays are handed over."""

    def __init__(self, layout: str = "contiguous", vector_discount: bool = False):
        self.rng = np.random.default_rng(7)
        self.s = np.full(PATHS, 100.0)
        self.layout = layout
        self.vector_discount = vector_discount
        self.y = 0.0
        self.stats: dict = {}

    def hand_over(self, a: np.ndarray) -> np.ndarray:
        if self.layout == "contiguous":
            return a  # the same array, changed in place by the next step
        if self.layout == "copy":
            return a.copy()
        if self.layout == "strided":
            wide = np.empty(2 * a.size)
            wide[::2] = a
            return wide[::2]
        if self.layout == "reversed":
            return a[::-1].copy()[::-1]
        if self.layout == "big-endian":
            return a.astype(">f8")
        raise ValueError(self.layout)

    def advance(self, y: float):
        dt = y - self.y
        self.y = y
        z = self.rng.standard_normal(PATHS)
        self.s *= np.exp((R - 0.02) * dt + 0.2 * math.sqrt(dt) * z)
        if self.vector_discount:
            return self.hand_over(np.exp(-(R + 0.01 * z) * dt))
        return math.exp(-R * dt)

    def get_value(self, name: str):
        if name == "S":
            return self.hand_over(self.s)
        if name == "T":
            return self.hand_over(np.sqrt(self.s))
        return None

    def set_stat(self, key, value):
        self.stats[key] = value


def run(rows, tracks, flags: int, regression: dict | None = None, **state_options):
    state = Paths(**state_options)
    data = dataset(flags | PV_VEC)
    if regression is not None:
        data["MC"]["REGRESSION"] = regression
    price = _morvik.mc_price(events(rows, tracks), state, data, {})
    return price, np.asarray(state.stats["PV_VEC"]), state.stats


def fixings(n: int, track: str, unit: str = "S", start: float = 0.0, until: float = 1.0, q: float | None = None):
    """n `+` rows evenly after `start` up to `until`."""
    step = (until - start) / n
    return [(at(start + step * (k + 1)), track, "+", q if q is not None else 1.0 / n, unit) for k in range(n)]


ASIAN = [(at(0.0), "opt", ">", 1.0, "avg")] + fixings(52, "avg") + [(at(1.0), "avg", "+", -100.0, "USD")]
CONTRACTS = {
    "average-price option": (ASIAN, ["opt", "avg"]),
    # the leg is read at 0.5 by the price track: sums must not cross that row
    "track read between its rows": (
        fixings(10, "leg", until=0.4) + [(at(0.5), "price", "+", 1.0, "leg")] + fixings(10, "leg", "T", 0.5),
        ["price", "leg"],
    ),
    # a choice and a condition on the summed track itself
    "choice and condition inside a track": (
        fixings(5, "price", until=0.3) + [(at(0.4), "price", "<", 50.0, "USD")] + fixings(5, "price", "T", 0.4, 0.6)
        + [(at(0.7), "price", "S", 2.0, "USD")] + fixings(5, "price", start=0.7, until=0.9),
        ["price"],
    ),
    "two tracks interleaved": (
        [r for pair in zip(fixings(20, "price"), fixings(20, "other", "T")) for r in pair],
        ["price", "other"],
    ),
}


def replay(rows, tracks, vector_discount: bool) -> np.ndarray:
    """Track 0 per path, by hand: each row's amount, (discount x quantity) x
    value, then settlement from the last row to the first."""
    state = Paths(vector_discount=vector_discount)
    discount: object = 1.0
    nodes = []
    for t, _track, op, q, unit in rows:
        y = (t - PRICING_TS) / YEAR_MS
        if y > state.y:
            discount = discount * state.advance(y)
        if unit in tracks:
            nodes.append(("track", unit, None))
            continue
        value = state.get_value(unit)
        amount = (discount * q) * (1.0 if value is None else np.array(value, float))
        condition = np.array(state.get_value(op), float) if op not in "+<>" else None
        nodes.append(("amount", np.broadcast_to(amount, (PATHS,)).copy(), condition))
    ledger = {name: np.zeros(PATHS) for name in tracks}
    for (t, track, op, q, unit), (kind, x, condition) in zip(reversed(rows), reversed(nodes)):
        x = ledger[x].copy() if kind == "track" else x
        tv = ledger[track]
        if condition is not None:
            ledger[track] = tv * (1.0 - condition) + x * condition
        else:
            ledger[track] = {"+": lambda: tv + x, ">": lambda: np.where(x > tv, x, tv),
                             "<": lambda: np.where(x < tv, x, tv)}[op]()
    return ledger[tracks[0]]


@pytest.mark.parametrize("vector_discount", [False, True], ids=["scalar discount", "per-path discount"])
@pytest.mark.parametrize("rows, tracks", CONTRACTS.values(), ids=CONTRACTS.keys())
def test_folded_sums_agree_with_settlement_order_whatever_is_recorded(rows, tracks, vector_discount):
    folded, folded_vec, _ = run(rows, tracks, 0, vector_discount=vector_discount)
    # the same bits with every combination of statistics recorded
    for flags in (CHOICES, CASHFLOW, CASHFLOW | CHOICES):
        price, vec, _ = run(rows, tracks, flags, vector_discount=vector_discount)
        assert struct.pack("<d", price) == struct.pack("<d", folded), flags
        assert vec.tobytes() == folded_vec.tobytes(), flags
    apart_vec = replay(rows, tracks, vector_discount)
    assert folded == pytest.approx(np.mean(apart_vec), rel=1e-14, abs=0)
    # per path, to 1e-14 of the amounts' scale (a sum near 0 has no relative scale)
    scale = np.maximum(np.abs(apart_vec), 100.0)
    assert np.all(np.abs(folded_vec - apart_vec) <= 1e-14 * scale)


@pytest.mark.parametrize("vector_discount", [False, True], ids=["scalar discount", "per-path discount"])
@pytest.mark.parametrize("name", ["average-price option", "choice and condition inside a track"])
def test_regression_choices_fold_the_same_sums(name, vector_discount):
    """Under regression choices the + rows are summed as they come too: the
    pathwise ledger, each path deciding by its own comparison, is the
    foresight run's PV_VEC to the bit, and no statistic recorded changes
    the regression's price, its per-path values or the pathwise ones."""
    rows, tracks = CONTRACTS[name]
    _, foresight, _ = run(rows, tracks, 0, vector_discount=vector_discount)
    regression = {"DEGREE": 2, "REGRESSORS": ["S"]}
    price, vec, stats = run(rows, tracks, 0, regression, vector_discount=vector_discount)
    assert np.asarray(stats["PATHWISE_PV_VEC"]).tobytes() == foresight.tobytes()
    for flags in (CHOICES, CASHFLOW, CASHFLOW | CHOICES):
        other, other_vec, other_stats = run(rows, tracks, flags, regression, vector_discount=vector_discount)
        assert struct.pack("<d", other) == struct.pack("<d", price), flags
        assert other_vec.tobytes() == vec.tobytes(), flags
        assert np.asarray(other_stats["PATHWISE_PV_VEC"]).tobytes() == foresight.tobytes(), flags


def test_zero_rows_fold_exactly():
    """Rows paying nothing (steps for the simulator) before a European choice."""
    rows = fixings(252, "price", "USD", q=0.0) + [(at(1.0), "price", ">", 1.0, "ex"), (at(1.0), "ex", "+", 1.0, "S"),
                                                  (at(1.0), "ex", "+", -100.0, "USD")]
    folded = run(rows, ["price", "ex"], 0)
    assert struct.pack("<d", folded[0]) == struct.pack("<d", float(np.mean(replay(rows, ["price", "ex"], False))))


@pytest.mark.parametrize("layout", ["copy", "strided", "reversed", "big-endian"])
@pytest.mark.parametrize("flags", [0, CASHFLOW | CHOICES], ids=["no statistics", "statistics"])
def test_every_array_layout_prices_as_a_contiguous_array(layout, flags):
    """The contiguous array is read in place and changed by the next step;
    other layouts are copied: the results are the same bits."""
    rows, tracks = CONTRACTS["average-price option"]
    for vector_discount in (False, True):
        reference = run(rows, tracks, flags, vector_discount=vector_discount)
        other = run(rows, tracks, flags, layout=layout, vector_discount=vector_discount)
        assert struct.pack("<d", other[0]) == struct.pack("<d", reference[0])
        assert other[1].tobytes() == reference[1].tobytes()


def test_statistics_record_every_row_apart():
    """With CASHFLOW and CHOICES each row's record is its own amount,
    (discount x quantity) x value; the leg is still summed as its rows come
    and the choice compares that whole leg: the same bits as a NumPy replay."""
    rows, tracks = CONTRACTS["average-price option"]
    _, pv, stats = run(rows, tracks, CASHFLOW | CHOICES)
    # the same paths again, by hand, in the rows' order
    state = Paths()
    amounts, discount = [], 1.0
    for t, _track, _op, q, unit in rows[1:]:
        y = (t - PRICING_TS) / YEAR_MS
        if y > state.y:
            discount *= state.advance(y)
        value = state.get_value(unit) if unit == "S" else 1.0
        amounts.append((discount * q) * np.asarray(value, float) * np.ones(PATHS))
    leg = amounts[0].copy()
    for a in amounts[1:]:
        leg = leg + a
    flows = stats["CASHFLOW"]
    taken = leg > 0.0
    assert np.array_equal(stats["CHOICES"][0][0], taken.astype(np.uint64))
    # the leg's own rows as they were paid, the choice's row as taken
    for event, a in zip(range(1, len(rows)), amounts):
        assert np.asarray(flows[1][event]).tobytes() == a.tobytes()
    assert np.asarray(flows[0][0]).tobytes() == np.where(taken, leg, 0.0).tobytes()
    assert pv.tobytes() == np.where(taken, leg, 0.0).tobytes()


def test_the_package_price_does_not_depend_on_the_statistics_recorded():
    """What users see: `price(..., "mc")` of the same contract, seed and
    paths with FLAGS 0, PV_VEC, CHOICES, CASHFLOW and all three."""
    from morvik import Contract, FlatMarket, price
    from morvik import products as P

    m = FlatMarket(paths=20_000)
    strip = Contract()  # rows of one track in cash: the sum's order shows in the last bit
    for k in range(1, 13):
        strip.pay(m.time(k / 12), 0.37 * k, m.base)
    contracts = {
        "cash strip": strip,
        "coupon bond": P.fixed_coupon_bond(m.time(0.0), [m.time(y) for y in (0.5, 1.0, 1.5, 2.0)], 0.04,
                                           currency=m.base),
        "asian": P.asian_option(m.asset, [m.time(k / 12) for k in range(1, 13)], 100.0),
    }
    for name, contract in contracts.items():
        prices = {flags: price(contract, m.dataset("mc", flags=flags), "mc", py_state=m.simulator())
                  for flags in (0, PV_VEC, CHOICES, CASHFLOW, PV_VEC | CHOICES | CASHFLOW)}
        assert len({struct.pack("<d", p) for p in prices.values()}) == 1, (name, {f: p.hex() for f, p in prices.items()})
