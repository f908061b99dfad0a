"""The Ledger on its own: applying events and conditions, choice and cashflow
records under each FLAGS combination, compared element by element with a
plain reference that zeroes and scales every record eagerly.

The ledger is driven through a small C++ harness of the native build
(tests/native/ledger_harness.cpp), so that widths above 1 (Monte Carlo paths,
grid nodes) are covered without a model."""

from __future__ import annotations

import math
import subprocess
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st
from native_build import native_program

CHOICES, CASHFLOW = 2, 8


@pytest.fixture(scope="session")
def harness():
    return Harness(native_program("ledger_harness"))


def vec(values):
    return f"{len(values)} " + " ".join(repr(float(v)) for v in values)


class Harness:
    def __init__(self, exe: Path):
        self.exe = exe

    def run(self, commands: list[str]) -> list[str]:
        out = subprocess.run([str(self.exe)], input="\n".join(commands) + "\n", capture_output=True, text=True, check=True)
        return out.stdout.splitlines()

    def state(self, width: int, steps: list[tuple], tracks=range(3)) -> dict:
        """Runs `steps` on a fresh ledger; returns results, track values and records."""
        commands = [f"ledger {width}"]
        for step in steps:
            if step[0] == "apply":
                _, op, track, event, flags, x = step
                commands.append(f"apply {op} {track} {event} {flags} {vec(x)}")
            else:
                _, track, event, flags, y, x = step
                commands.append(f"cond {track} {event} {flags} {vec(y)} {vec(x)}")
        commands += [f"value {k}" for k in tracks] + ["take"]
        lines = self.run(commands)
        n = len(steps)
        results = lines[:n]
        values = {}
        for k, line in zip(tracks, lines[n : n + len(tracks)]):
            if line.startswith("value"):
                values[k] = [float.fromhex(h) for h in line.split()[1:]]
        cashflows, choices = {}, {}
        for line in lines[n + len(tracks) :]:
            kind, *rest = line.split()
            if kind == "cashflow":
                cashflows.setdefault(int(rest[0]), []).append((int(rest[1]), [float.fromhex(h) for h in rest[2:]]))
            elif kind == "choice":
                choices.setdefault(int(rest[0]), []).append((int(rest[1]), [int(c) for c in rest[2:]]))
        return {"results": results, "values": values, "cashflows": cashflows, "choices": choices}


class ReferenceLedger:
    """The ledger's rules written as directly as possible: every later choice
    or condition rewrites every earlier record at once."""

    def __init__(self, width: int):
        self.width = width
        self.tracks: dict[int, list[float]] = {}
        self.cashflows: dict[int, dict[int, list[float]]] = {}
        self.choices: dict[int, dict[int, list[int]]] = {}

    def track(self, k):
        return self.tracks.setdefault(k, [0.0] * self.width)

    def stretch(self, v):
        return list(v) if len(v) == self.width else [v[0]] * self.width

    def length_error(self, v):
        if len(v) in (1, self.width):
            return None
        return f"error Value vectors of lengths {self.width} and {len(v)} cannot be combined"

    def record(self, event, track, v):
        self.cashflows.setdefault(track, {})[event] = self.stretch(v)

    @staticmethod
    def pick(op, t, x):
        if math.isnan(t):
            return x
        if math.isnan(x):
            return t
        return max(t, x) if op == ">" else min(t, x)

    def apply(self, op, track, event, flags, x):
        if op not in ("+", ">", "<"):
            self.track(track)
            return f"error Error in Op, caused by \\nUnknown Op '{'' if op == '~' else op}'"
        if err := self.length_error(x):
            return err
        t = self.track(track)
        xs = self.stretch(x)
        mask = [(xs[i] > t[i]) if op == ">" else (xs[i] < t[i]) for i in range(self.width)]
        if flags & CASHFLOW:
            if op == "+":
                self.record(event, track, xs)
            else:
                for rec in self.cashflows.get(track, {}).values():
                    for i in range(self.width):
                        if mask[i]:
                            rec[i] = 0.0
                if not (len(x) == 1 and x[0] == 0.0):
                    self.record(event, track, [xs[i] if mask[i] else 0.0 for i in range(self.width)])
        if flags & CHOICES and op != "+":
            self.choices.setdefault(event, {})[track] = [int(m) for m in mask]
        for i in range(self.width):
            t[i] = t[i] + xs[i] if op == "+" else self.pick(op, t[i], xs[i])
        return "ok"

    def condition(self, track, event, flags, y, x):
        if err := self.length_error(y) or self.length_error(x):
            return err
        t = self.track(track)
        ys, xs = self.stretch(y), self.stretch(x)
        if flags & CASHFLOW:
            for rec in self.cashflows.get(track, {}).values():
                for i in range(self.width):
                    rec[i] *= 1.0 - ys[i]
            if not (len(x) == 1 and x[0] == 0.0):
                self.record(event, track, [xs[i] * ys[i] for i in range(self.width)])
        for i in range(self.width):
            t[i] = t[i] * (1.0 - ys[i]) + xs[i] * ys[i]
        return "ok"

    def state(self, steps, tracks=range(3)):
        results = []
        for step in steps:
            if step[0] == "apply":
                results.append(self.apply(*step[1:]))
            else:
                results.append(self.condition(*step[1:]))
        return {
            "results": results,
            "values": {k: self.tracks[k] for k in tracks if k in self.tracks},
            "cashflows": {k: sorted(m.items()) for k, m in sorted(self.cashflows.items())},
            "choices": {e: sorted(m.items()) for e, m in sorted(self.choices.items())},
        }


def same(a, b, signed_zero=False) -> bool:
    """Equal as numbers, NaN equal to NaN; with `signed_zero` the sign of a
    zero counts too. Records never pass through max/min, whose choice between
    equal zeros is the C library's, so records are compared with it."""
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k], signed_zero) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y, signed_zero) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and (not signed_zero or math.copysign(1.0, a) == math.copysign(1.0, b))
    return a == b


# ---- hand-worked cases ----

CASES = {
    # Plus 100 then Plus -30 settled last first.
    "plus sums": (1, [("apply", "+", 0, 1, 0, [-30]), ("apply", "+", 0, 0, 0, [100])], {0: [70.0]}, {}, {}),
    "max on a fresh track takes a positive amount": (
        1, [("apply", ">", 0, 0, CHOICES, [5])], {0: [5.0]}, {}, {0: [(0, [1])]}),
    "max on a fresh track keeps zero against a negative amount": (
        1, [("apply", ">", 0, 0, CHOICES, [-5])], {0: [0.0]}, {}, {0: [(0, [0])]}),
    "max equal to the track is not taken": (
        1, [("apply", "+", 0, 3, 10, [7]), ("apply", ">", 0, 1, 10, [7])],
        {0: [7.0]}, {0: [(1, [0.0]), (3, [7.0])]}, {1: [(0, [0])]}),
    "max above the continuation gives up the later cashflow": (
        1, [("apply", "+", 0, 3, CASHFLOW, [100]), ("apply", ">", 0, 1, CASHFLOW, [120])],
        {0: [120.0]}, {0: [(1, [120.0]), (3, [0.0])]}, {}),
    "max below the continuation records zero": (
        1, [("apply", "+", 0, 3, CASHFLOW, [100]), ("apply", ">", 0, 1, CASHFLOW, [80])],
        {0: [100.0]}, {0: [(1, [0.0]), (3, [100.0])]}, {}),
    "max of exactly zero records nothing of its own": (
        1, [("apply", "+", 0, 3, CASHFLOW, [-10]), ("apply", ">", 0, 1, CASHFLOW, [0.0])],
        {0: [0.0]}, {0: [(3, [0.0])]}, {}),
    "min takes the lower value": (
        1, [("apply", "+", 0, 2, CASHFLOW | CHOICES, [50]), ("apply", "<", 0, 1, CASHFLOW | CHOICES, [20])],
        {0: [20.0]}, {0: [(1, [20.0]), (2, [0.0])]}, {1: [(0, [1])]}),
    "a NaN amount leaves the track and is never taken": (
        1, [("apply", "+", 0, 2, 10, [4]), ("apply", ">", 0, 1, 10, [math.nan])],
        {0: [4.0]}, {0: [(1, [0.0]), (2, [4.0])]}, {1: [(0, [0])]}),
    "condition 1 replaces the continuation": (
        1, [("apply", "+", 0, 2, CASHFLOW, [100]), ("cond", 0, 1, CASHFLOW, [1], [50])],
        {0: [50.0]}, {0: [(1, [50.0]), (2, [0.0])]}, {}),
    "condition 0 keeps the continuation": (
        1, [("apply", "+", 0, 2, CASHFLOW, [100]), ("cond", 0, 1, CASHFLOW, [0], [50])],
        {0: [100.0]}, {0: [(1, [0.0]), (2, [100.0])]}, {}),
    "condition 0.25 blends": (
        1, [("apply", "+", 0, 2, CASHFLOW, [100]), ("cond", 0, 1, CASHFLOW, [0.25], [50])],
        {0: [87.5]}, {0: [(1, [12.5]), (2, [75.0])]}, {}),
    # Per path: the choice is taken on paths 0 and 2 only, and only the
    # records settled before it give way there.
    "per-path choice cuts only earlier records on its paths": (
        3,
        [("apply", "+", 0, 5, 10, [10, 10, 10]), ("apply", ">", 0, 4, 10, [20, 5, 30]),
         ("apply", "+", 0, 3, 10, [1])],
        {0: [21.0, 11.0, 31.0]},
        {0: [(3, [1.0, 1.0, 1.0]), (4, [20.0, 0.0, 30.0]), (5, [0.0, 10.0, 0.0])]},
        {4: [(0, [1, 0, 1])]}),
    "a length-1 amount stretches over the paths": (
        2, [("apply", "+", 1, 0, 8, [2.5])], {1: [2.5, 2.5]}, {1: [(0, [2.5, 2.5])]}, {}),
}


@pytest.mark.parametrize("width, steps, values, cashflows, choices", CASES.values(), ids=CASES.keys())
def test_hand_worked(harness, width, steps, values, cashflows, choices):
    got = harness.state(width, steps)
    assert got["results"] == ["ok"] * len(steps)
    assert same(got["values"], values)
    assert same(got["cashflows"], cashflows)
    assert got["choices"] == choices


def test_failures(harness):
    lines = harness.run([
        "ledger 2",
        "apply ~ 0 0 0 1 1.0",          # NoOp: the track is created, then the op fails
        "apply cond 1 0 0 1 1.0",       # a named op cannot be applied
        "apply + 0 0 0 3 1 2 3",        # lengths 2 and 3
        "cond 0 0 8 1 1.0 0",           # a length-0 amount cannot stretch to 2
        "record 0 0 3 1 2 3",
        "value 5",
        "value 0",
    ])
    assert lines == [
        "error Error in Op, caused by \\nUnknown Op ''",
        "error Error in Op, caused by \\nUnknown Op 'cond'",
        "error Value vectors of lengths 2 and 3 cannot be combined",
        "error Value vectors of lengths 2 and 0 cannot be combined",
        "error Value vectors of lengths 2 and 3 cannot be combined",
        "error Track 5 not found",
        "value 0x0p+0 0x0p+0",
    ]


def test_print_cashflows_empties_the_records(harness):
    lines = harness.run([
        "ledger 2",
        "apply + 1 4 8 2 1.5 -2",
        "apply + 1 2 8 1 100",
        "apply + 0 3 8 1 0.25",
        "print",
        "print",
    ])
    assert lines == [
        "ok", "ok", "ok",
        "Track: 0",
        "Event: 3 CashflowMap: [0.25, 0.25]",
        "Track: 1",
        "Event: 2 CashflowMap: [100, 100]",
        "Event: 4 CashflowMap: [1.5, -2]",
        "end",
        "end",
    ]


def test_a_repeated_event_replaces_its_record_and_escapes_earlier_cuts(harness):
    # Records are kept per (track, event): recording event 5 again after a
    # choice cut it gives a fresh record that the cut does not touch.
    lines = harness.run([
        "ledger 1",
        "apply + 0 5 8 1 10",
        "apply > 0 4 8 1 50",
        "record 5 0 1 7",
        "take",
    ])
    assert lines == ["ok", "ok", "ok", "cashflow 0 4 0x1.9p+5", "cashflow 0 5 0x1.cp+2", "end"]


# ---- every sequence agrees with the eager reference ----

AMOUNTS = st.sampled_from([0.0, 1.0, -2.5, 3.0, 7.0, 0.25, 100.0, math.nan, math.inf])
CONDITIONS = st.sampled_from([0.0, 1.0, 0.25, 0.5, 2.0])


@st.composite
def ledger_runs(draw):
    width = draw(st.sampled_from([1, 2, 3]))
    flags = draw(st.sampled_from([0, CHOICES, CASHFLOW, CHOICES | CASHFLOW]))
    n = draw(st.integers(1, 30))
    # Settlement order: falling row numbers, sometimes broken to reach the
    # replacing path.
    shuffled = draw(st.booleans())
    events = draw(st.lists(st.integers(0, 8), min_size=n, max_size=n)) if shuffled else list(range(n, 0, -1))

    def vector():
        return draw(st.lists(AMOUNTS, min_size=1, max_size=1)) if draw(st.booleans()) else draw(
            st.lists(AMOUNTS, min_size=width, max_size=width))

    steps = []
    for event in events:
        track = draw(st.integers(0, 2))
        kind = draw(st.sampled_from(["+", "+", ">", "<", "cond"]))
        if kind == "cond":
            y = draw(st.lists(CONDITIONS, min_size=1, max_size=1)) if draw(st.booleans()) else draw(
                st.lists(CONDITIONS, min_size=width, max_size=width))
            steps.append(("cond", track, event, flags, y, vector()))
        else:
            steps.append(("apply", kind, track, event, flags, vector()))
    return width, steps


@settings(max_examples=150, deadline=None)
@given(ledger_runs())
def test_agrees_with_eager_reference(harness, run):
    width, steps = run
    expected = ReferenceLedger(width).state(steps)
    got = harness.state(width, steps)
    assert got["results"] == expected["results"]
    assert same(got["values"], expected["values"])
    assert same(got["cashflows"], expected["cashflows"], signed_zero=True)
    assert got["choices"] == expected["choices"]
