"""Building contracts: the events record batch and its expressions.

A contract is a table of events. Each row pays something into a *track*
(track 0, the first one declared, carries the price), at a time, combined
into the track with an op: ``+`` adds, ``>`` is the holder's choice (the
larger of the event's value and what the track is worth from then on),
``<`` the issuer's choice (the smaller), and any other text names a
condition, a value that switches the event on (1) or off (0). The unit says
what one unit of quantity is worth: an asset, another track, a value
recorded by a snapper, or a phrase computed in Python.

`Contract` writes these rows with exactly the Arrow types the engine reads
(millisecond timestamps, dictionary columns with signed 64-bit keys, float64
quantities) and checks each one as it is added, so a mistake shows where it
was made rather than deep inside a pricing run.
"""

from __future__ import annotations

import math
import os
import weakref
from collections.abc import Callable, Collection, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal, NamedTuple, Union

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .._base.columns import int64_values, time_ms
from .._base.errors import ArgumentError, ArgumentTypeError, ContractError, FileFormatError
from .._base.reals import real
from .._base.times import TimeLike, check_small_time, to_datetime, to_ms, when

__all__ = [
    "EVENTS_SCHEMA",
    "Contract",
    "ContractError",
    "Event",
    "ExpressionFn",
    "events_batch",
    "read_events",
    "write_events",
]

ExpressionFn = Callable[[list[np.ndarray]], list[Any]]
"""A snapper's or phrase's callable: one list of float64 arrays in (one per
input name), a list of numbers or arrays out."""

_DICT = pa.dictionary(pa.int64(), pa.utf8())

EVENTS_SCHEMA = pa.schema(
    [
        pa.field("time", pa.timestamp("ms")),
        pa.field("track", _DICT),
        pa.field("op", _DICT),
        pa.field("quantity", pa.float64()),
        pa.field("unit", _DICT),
    ]
)
"""The five columns and Arrow types that every engine requires."""

PLUS, HOLDER, ISSUER = "+", ">", "<"
_RESERVED_OPS = frozenset({PLUS, HOLDER, ISSUER})

Choice = Literal["holder", "issuer"]


@dataclass(frozen=True, slots=True)
class Event:
    """One row of a contract."""

    time_ms: int
    track: str
    op: str
    quantity: float
    unit: str


@dataclass(frozen=True, slots=True)
class _Expression:
    kind: Literal["phrase", "snapper"]
    fn: ExpressionFn
    inputs: tuple[str, ...]
    outputs: tuple[str, ...]

    def to_entry(self) -> dict[str, Any]:
        entry: dict[str, Any] = {"type": self.kind, "fn": self.fn, "inp": list(self.inputs)}
        if self.kind == "snapper":
            entry["out"] = list(self.outputs)
        return entry


def _name(value: object, what: str) -> str:
    if not isinstance(value, str):
        raise ContractError(f"{what} must be a str, not {type(value).__name__}")
    if not value:
        raise ContractError(f"{what} must not be empty")
    return value


def _names(values: Iterable[str] | str, what: str) -> tuple[str, ...]:
    if isinstance(values, str):
        raise ContractError(f"{what} must be a sequence of names, not a single str")
    return tuple(_name(v, f"each of {what}") for v in values)


class _Rows:
    """A contract's rows, a column each: times (ms), track positions, op
    and unit codes, quantities. Codes index word tables kept in the order
    the rows first used each word, the order of the batch's dictionaries.

    Rows are only appended, and the first `n` values of a column never
    change once written: a batch may share them (its buffers are views of
    the columns), columns may share one array (the first rows' codes,
    zeros), and a column that grows moves to a new array, leaving the old
    one to whoever shares it."""

    __slots__ = ("n", "last", "time", "track", "op", "quantity", "unit", "ops", "units")

    def __init__(self) -> None:
        self.n = 0
        self.last: int | None = None  # the last row's time
        self.time = self.track = self.op = self.unit = _NO_INTS
        self.quantity = _NO_FLOATS
        self.ops: dict[str, int] = {}
        self.units: dict[str, int] = {}

    def _room(self, extra: int) -> None:
        need = self.n + extra
        if need <= len(self.time):
            return
        size = max(need, 2 * len(self.time), 8)
        for name in ("time", "track", "op", "quantity", "unit"):
            old = getattr(self, name)
            new = np.empty(size, old.dtype)
            new[: self.n] = old[: self.n]
            setattr(self, name, new)

    def append(self, time_ms: int, track: int, op: str, quantity: float, unit: str) -> None:
        if self.n == len(self.time):
            self._room(1)
        i = self.n
        self.time[i] = time_ms
        self.track[i] = track
        ops, units = self.ops, self.units
        self.op[i] = ops.setdefault(op, len(ops))
        self.quantity[i] = quantity
        self.unit[i] = units.setdefault(unit, len(units))
        self.n = i + 1
        self.last = time_ms

    def extend(self, time_ms: np.ndarray, track: np.ndarray, op: np.ndarray, op_words: Sequence[str],
               quantity: np.ndarray, unit: np.ndarray, unit_words: Sequence[str]) -> None:
        """Append rows given as columns: `op` and `unit` are codes into
        `op_words` and `unit_words`, `track` positions of declared tracks.
        The first rows of a contract keep the arrays given (nothing may
        write to them afterwards)."""
        m = len(time_ms)
        if m == 0:
            return
        op = _recoded(self.ops, op, op_words)
        unit = _recoded(self.units, unit, unit_words)
        if self.n == 0:
            self.time, self.track, self.op, self.quantity, self.unit = time_ms, track, op, quantity, unit
        else:
            self._room(m)
            i, j = self.n, self.n + m
            self.time[i:j] = time_ms
            self.track[i:j] = track
            self.op[i:j] = op
            self.quantity[i:j] = quantity
            self.unit[i:j] = unit
        self.n += m
        self.last = int(time_ms[-1])

    def column(self, name: str) -> np.ndarray:
        """The first `n` values of a column (a view, or the column itself)."""
        values: np.ndarray = getattr(self, name)
        return values if len(values) == self.n else values[: self.n]

    def facts(self, tracks: Sequence[str]) -> BatchFacts:
        """What a batch of these rows on `tracks` holds (`n` > 0)."""
        columns = (self.column("time"), self.column("track"), self.column("op"), self.column("quantity"),
                   self.column("unit"), tuple(tracks), tuple(self.ops), tuple(self.units))
        return BatchFacts(int(self.time[0]), frozenset(self.ops), frozenset(self.units), columns)

    def copy(self) -> _Rows:
        """The rows in arrays of their own, no longer than they need."""
        out = _Rows()
        out.n, out.last = self.n, self.last
        for name in ("time", "track", "op", "quantity", "unit"):
            setattr(out, name, self.column(name).copy())
        out.ops, out.units = dict(self.ops), dict(self.units)
        return out


def _all_finite(values: np.ndarray) -> bool:
    """Whether every value is finite. A few values are summed in Python,
    faster than NumPy's calls: a sum is finite only if each value is (one
    that overflows is checked again value by value)."""
    if len(values) <= 256 and math.isfinite(sum(values.tolist())):
        return True
    return bool(np.isfinite(values).all())


_NO_INTS = np.empty(0, np.int64)
_NO_FLOATS = np.empty(0, np.float64)


def _recoded(table: dict[str, int], codes: np.ndarray, words: Sequence[str]) -> np.ndarray:
    """`codes` (into `words`) as codes of `table`, the words it lacks added
    in the order the rows first use them."""
    if len(words) == 1:
        code = table.setdefault(words[0], len(table))
        return codes if code == 0 else np.full(len(codes), code, np.int64)  # `codes` are zeros then
    used, first = np.unique(codes, return_index=True)
    to_table = np.zeros(len(words), np.int64)
    for w in used[np.argsort(first)].tolist():
        to_table[w] = table.setdefault(words[w], len(table))
    recoded: np.ndarray = to_table[codes]
    return recoded


class BatchFacts(NamedTuple):
    """What a batch made by `Contract.to_batch` is known to hold: its rows
    run forwards in time and were checked as they were added; `first_ms` is
    the first row's time, `ops` and `units` the words its rows use. The
    pricing checks read them instead of the batch's columns; `columns` are
    the batch's own columns and dictionaries (time, track, op, quantity and
    unit, then the tracks, ops and units), which the engine is handed
    through `_morvik.events_capsules` instead of pyarrow's export."""

    first_ms: int
    ops: frozenset[str]
    units: frozenset[str]
    columns: tuple[Any, ...]


# The facts of each live batch that `Contract.to_batch` made, by identity;
# an entry leaves with its batch. A batch never changes, so neither do its
# facts.
_FACTS: dict[int, tuple[weakref.ref[pa.RecordBatch], BatchFacts]] = {}


def batch_facts(batch: object) -> BatchFacts | None:
    """The facts of `batch` when `Contract.to_batch` made it, else None."""
    entry = _FACTS.get(id(batch))
    return entry[1] if entry is not None and entry[0]() is batch else None


def _remember(batch: pa.RecordBatch, facts: BatchFacts) -> None:
    key = id(batch)

    def forget(_: object) -> None:
        _FACTS.pop(key, None)

    _FACTS[key] = (weakref.ref(batch, forget), facts)


# What batches share: the dictionaries of the words contracts use (most
# name one price track, one op and one currency), and whole columns of one
# word.
_WORDS: dict[tuple[str, ...], pa.Array] = {}
_ONE_WORD: dict[tuple[str, int], pa.DictionaryArray] = {}
_KEPT = 512  # entries of each
_ONE_WORD_ROWS = 4096  # the longest column of one word kept


def _words(words: Sequence[str]) -> pa.Array:
    if len(words) > 8:
        return pa.array(list(words), pa.utf8())
    key = tuple(words)
    array = _WORDS.get(key)
    if array is None:
        array = pa.array(key, pa.utf8())
        if len(_WORDS) >= _KEPT:
            _WORDS.clear()
        _WORDS[key] = array
    return array


def _one_word(word: str, n: int) -> pa.DictionaryArray:
    """A column of `n` rows that all hold `word` (keys 0): the track, op
    or unit column of most contracts."""
    key = (word, n)
    column = _ONE_WORD.get(key)
    if column is None:
        column = pa.DictionaryArray.from_arrays(pa.array(np.zeros(n, np.int64)), _words((word,)))
        if n <= _ONE_WORD_ROWS:
            if len(_ONE_WORD) >= _KEPT:
                _ONE_WORD.clear()
            _ONE_WORD[key] = column
    return column


class Contract:
    """A contract under construction: rows of events plus named expressions.

    >>> c = Contract("bond")
    >>> _ = c.pay("2026-01-01", 100.0, "USD")
    >>> c.to_batch().schema.field("quantity").type
    DataType(double)

    The first track (``price_track``) is track 0, whose value is the price.
    Rows must be added in non-decreasing time order; rows at one time are
    settled last row first, so a choice row goes *before* the rows that
    build the value it chooses.
    """

    def __init__(self, price_track: str = "price") -> None:
        self._tracks: list[str] = [_name(price_track, "price_track")]
        # each track's position, for membership too: contracts may have a track per date
        self._track_pos: dict[str, int] = {self._tracks[0]: 0}
        self._rows = _Rows()
        self._expressions: dict[str, _Expression] = {}
        self._regressors: tuple[str, ...] = ()
        # The last batch built and what it was built from: rows, tracks and
        # expressions are only added, so their counts tell whether it is
        # still the contract's. A book priced again under other markets
        # reuses it.
        self._batch: tuple[tuple[int, int, int], pa.RecordBatch] | None = None

    # -- tracks and rows -------------------------------------------------

    @property
    def price_track(self) -> str:
        """The track whose value is the contract's price (the first track added, ``"price"`` by default)."""
        return self._tracks[0]

    @property
    def tracks(self) -> tuple[str, ...]:
        """Track names in track-number order (track 0 first)."""
        return tuple(self._tracks)

    @property
    def events(self) -> tuple[Event, ...]:
        """The rows as `Event` records, in the order they were added."""
        return self._events_between(0, len(self))

    def _events_between(self, start: int, stop: int) -> tuple[Event, ...]:
        r, tracks = self._rows, self._tracks
        ops, units = list(r.ops), list(r.units)
        return tuple(
            Event(t, tracks[k], ops[o], q, units[u])
            for t, k, o, q, u in zip(r.time[start:stop].tolist(), r.track[start:stop].tolist(),
                                     r.op[start:stop].tolist(), r.quantity[start:stop].tolist(),
                                     r.unit[start:stop].tolist())
        )

    def __len__(self) -> int:
        return self._rows.n

    def track(self, name: str) -> str:
        """Declare a track (idempotent) and return its name."""
        name = _name(name, "track name")
        if name in self._expressions:
            raise ContractError(f"track name {name!r} is already an expression name")
        if name not in self._track_pos:
            self._track_pos[name] = len(self._tracks)
            self._tracks.append(name)
        return name

    def add(
        self,
        time: TimeLike,
        quantity: float,
        unit: str,
        *,
        op: str = PLUS,
        track: str | None = None,
    ) -> Contract:
        """Append one raw row and return the contract (for chaining)."""
        time_ms = to_ms(time)
        last = self._rows.last
        if last is not None and time_ms < last:
            raise ContractError(
                f"event at {when(time_ms)} is earlier than the previous event at {when(last)}; add rows in time order"
            )
        if isinstance(quantity, bool) or not isinstance(quantity, (int, float, np.floating, np.integer)):
            raise ContractError(f"quantity must be a number, not {type(quantity).__name__}")
        qty = real(quantity, "quantity", ContractError, ContractError)
        if not math.isfinite(qty):
            raise ContractError(f"quantity must be finite, not {qty}")
        op = op if isinstance(op, str) and op in _RESERVED_OPS else _name(op, "op")
        unit = _name(unit, "unit")
        position = self._track_pos[self.track(track)] if track is not None else 0
        self._rows.append(time_ms, position, op, qty, unit)
        return self

    def _pay_columns(self, times: np.ndarray, quantities: np.ndarray, asset: str, *, ordered: bool = False) -> Contract:
        """Pay each quantity of `quantities` (float64) at the time of `times`
        (int64 milliseconds) in `asset` into the price track: `pay` for a
        product's builder, which makes many rows of numbers it has read
        already, with `add`'s checks made on the columns (`ordered`: times
        that run forwards by construction, a schedule's or sorted)."""
        unit = _name(asset, "unit")
        zeros = np.zeros(len(times), np.int64)
        self._extend(times, zeros, zeros, (PLUS,), quantities, zeros, (unit,), ordered=ordered)
        return self

    def _extend(self, times: np.ndarray, tracks: np.ndarray, ops: np.ndarray, op_words: Sequence[str],
                quantities: np.ndarray, units: np.ndarray, unit_words: Sequence[str], *, ordered: bool = False) -> None:
        """Append rows given as columns (`_Rows.extend`: arrays nothing
        writes to afterwards), refused as `add` would refuse the first row
        out of time order or not finite (`ordered`: the caller knows that
        `times` run forwards; they must start at or after the last row)."""
        times = np.ascontiguousarray(times, np.int64)
        quantities = np.ascontiguousarray(quantities, np.float64)
        last = self._rows.last
        if len(times) and ((last is not None and times[0] < last) or (not ordered and (times[1:] < times[:-1]).any())
                           or not _all_finite(quantities)):
            back = (np.flatnonzero(times[1:] < times[:-1]) + 1).tolist()
            if last is not None and times[0] < last:
                back.insert(0, 0)
            bad = np.flatnonzero(~np.isfinite(quantities))
            j = min(int(back[0]) if back else len(times), int(bad[0]) if bad.size else len(times))
            if back and int(back[0]) == j:
                before = last if j == 0 and last is not None else int(times[j - 1])
                raise ContractError(f"event at {when(int(times[j]))} is earlier than the previous event at "
                                    f"{when(before)}; add rows in time order")
            raise ContractError(f"quantity must be finite, not {float(quantities[j])}")
        as_codes = np.ascontiguousarray
        self._rows.extend(times, as_codes(tracks, np.int64), as_codes(ops, np.int64), op_words, quantities,
                          as_codes(units, np.int64), unit_words)

    def pay(self, time: TimeLike, quantity: float, asset: str, *, track: str | None = None) -> Contract:
        """Pay `quantity` units of `asset` into `track` (default: the price track)."""
        return self.add(time, quantity, asset, op=PLUS, track=track)

    def choose(
        self,
        time: TimeLike,
        value: str,
        *,
        by: Choice = "holder",
        quantity: float = 1.0,
        track: str | None = None,
    ) -> Contract:
        """Let the holder (maximum) or the issuer (minimum) choose between
        `quantity` times `value` (a track, an asset, a snap or a phrase) and
        what `track` is worth from this row on."""
        if by not in ("holder", "issuer"):
            raise ContractError(f"by must be 'holder' or 'issuer', not {by!r}")
        return self.add(time, quantity, value, op=HOLDER if by == "holder" else ISSUER, track=track)

    def when(
        self,
        time: TimeLike,
        condition: str,
        quantity: float,
        unit: str,
        *,
        track: str | None = None,
    ) -> Contract:
        """Replace what `track` is worth by `quantity` of `unit` where the
        value named `condition` is 1 and keep it where it is 0 (values in
        between blend the two)."""
        condition = _name(condition, "condition")
        if condition in _RESERVED_OPS:
            raise ContractError(f"condition name {condition!r} is an op sign")
        return self.add(time, quantity, unit, op=condition, track=track)

    # -- expressions -----------------------------------------------------

    def _add_expression(self, name: str, expr: _Expression) -> str:
        name = _name(name, "expression name")
        if name in self._track_pos:
            raise ContractError(f"expression name {name!r} is already a track name")
        if name in self._expressions:
            raise ContractError(f"expression {name!r} is already defined")
        if not callable(expr.fn):
            raise ContractError(f"fn of expression {name!r} must be callable")
        self._expressions[name] = expr
        return name

    def phrase(self, name: str, fn: ExpressionFn, inputs: Sequence[str]) -> str:
        """Define a phrase: `fn` computes a value from the named inputs (assets,
        snaps or other phrases), as a unit or as a condition. Returns `name`."""
        return self._add_expression(name, _Expression("phrase", fn, _names(inputs, "inputs"), ()))

    def snapper(self, name: str, fn: ExpressionFn, inputs: Sequence[str], outputs: Sequence[str]) -> str:
        """Define a snapper: when a row with this unit is reached, `fn` runs and
        its results are recorded under `outputs`. Returns `name`."""
        outs = _names(outputs, "outputs")
        if not outs:
            raise ContractError(f"snapper {name!r} needs at least one output name")
        return self._add_expression(name, _Expression("snapper", fn, _names(inputs, "inputs"), outs))

    def snap(self, time: TimeLike, snapper: str, *, track: str | None = None) -> Contract:
        """Run snapper `snapper` at `time`: a row that records values and pays nothing."""
        expr = self._expressions.get(snapper)
        if expr is None or expr.kind != "snapper":
            raise ContractError(f"{snapper!r} is not a snapper of this contract")
        return self.add(time, 0.0, snapper, op=PLUS, track=track)

    def regress_on(self, names: Sequence[str]) -> Contract:
        """Name the values (assets, snaps or phrases of this contract) on which
        Monte Carlo with regression choices estimates what continuing is
        worth, besides each choice row's own amount; `morvik.monte_carlo`
        uses them when it is given no `regressors`. Replaces any earlier list."""
        self._regressors = _names(names, "regressors")
        return self

    @property
    def regressors(self) -> tuple[str, ...]:
        """The names set by `regress_on`."""
        return self._regressors

    @property
    def expressions(self) -> dict[str, dict[str, Any]]:
        """The ``expressions`` dictionary the engine functions take."""
        return {name: expr.to_entry() for name, expr in self._expressions.items()}

    # -- output ----------------------------------------------------------

    def validate(self) -> None:
        """Check the contract as a whole (the row checks ran as rows were added).

        The price track must receive something; a row that refers to a track
        needs that track to be paid into by a later row (the engine settles
        rows last first); a row that reads a snap needs an earlier snapper
        row that records it.
        """
        r = self._rows
        track = r.column("track")
        # (with one track, every row pays into it)
        if not r.n or (len(self._tracks) > 1 and not (track == 0).any()):
            raise ContractError(f"no event pays into the price track {self.price_track!r}")
        snap_outputs = {o for x in self._expressions.values() for o in x.outputs}
        refers = {code: self._track_pos[w] for w, code in r.units.items() if w in self._track_pos}
        if not snap_outputs and not refers:
            return
        if not snap_outputs:
            # Only track references to check: on the columns, the rows one
            # by one only to name the first wrong row.
            unit = r.column("unit")
            codes = np.array(list(refers), np.int64)
            rows = np.flatnonzero(np.isin(unit, codes))
            to_track = np.zeros(len(r.units), np.int64)
            to_track[codes] = list(refers.values())
            last_paid = np.full(len(self._tracks), -1, np.int64)
            order = track[::-1]
            paid, first = np.unique(order, return_index=True)
            last_paid[paid] = len(track) - 1 - first
            if np.all(r.column("quantity")[rows] == 1.0) and np.all(last_paid[to_track[unit[rows]]] > rows):
                return
        self._validate_rows(snap_outputs)

    def _validate_rows(self, snap_outputs: set[str]) -> None:
        """`validate`'s checks of each row in turn, the first failing one refused."""
        events = self.events
        snaps: set[str] = set()
        tracks = self._track_pos
        last_paid = {e.track: i for i, e in enumerate(events)}  # each track's last row
        for i, e in enumerate(events):
            expr = self._expressions.get(e.unit)
            if expr is not None and expr.kind == "snapper":
                snaps.update(expr.outputs)
            elif e.unit in tracks:
                if e.quantity != 1.0:
                    # Monte Carlo and fixed pricing ignore the quantity of a
                    # track reference while finite differences scale by it;
                    # only quantity 1 means the same to every engine.
                    raise ContractError(
                        f"row {i} refers to track {e.unit!r} with quantity {e.quantity:g}; "
                        "use quantity 1 and scale the rows of that track instead"
                    )
                if last_paid.get(e.unit, -1) <= i:
                    raise ContractError(
                        f"row {i} refers to track {e.unit!r}, which no later row pays into"
                    )
            elif e.unit in snap_outputs and e.unit not in self._expressions and e.unit not in snaps:
                raise ContractError(f"row {i} reads snap {e.unit!r} before any snapper records it")
            # a condition naming a snap not yet recorded would be read as an asset
            if e.op in snap_outputs and e.op not in self._expressions and e.op not in snaps:
                raise ContractError(f"row {i} takes snap {e.op!r} as its condition before any snapper records it")

    def for_grid(self, timestep: float) -> Contract:
        """The contract as a finite-difference grid with regular step
        `timestep` (years, the ``FD`` block's ``TIMESTEP``) prices it.

        A plain contract is itself; one whose dates follow the grid (an
        `american_option` without a fixed number of exercise dates) lays
        them on the grid's own steps. `morvik.price` calls this for the
        grid engines; call it yourself when you hand a grid engine the
        events directly, with each grid you price on."""
        return self

    def grid_exercise(self) -> str | None:
        """The ``EXERCISE`` setting of the ``FD`` block that this contract
        asks for when the dataset leaves it open: None (the engine's
        default, each choice taken at its own date) for a plain contract;
        ``"CONTINUOUS"`` for an `american_option` whose dates follow the
        grid, whose choices on consecutive steps stand for exercise at any
        time."""
        return None

    def to_batch(self) -> pa.RecordBatch:
        """The events record batch, with the engine's exact Arrow types.

        Built (and checked) once until the contract changes."""
        key = self._batch_key()
        built = self._batch
        if built is not None and built[0] == key:
            return built[1]
        self.validate()
        batch = _batch_of_columns(self._rows, self._tracks)
        _remember(batch, self._rows.facts(self._tracks))
        self._batch = (key, batch)
        return batch

    def _batch_key(self) -> tuple[int, int, int]:
        """What a batch was built from: rows, tracks and expressions are
        only added, so their counts say whether it is still the contract's."""
        return (self._rows.n, len(self._tracks), len(self._expressions))

    # -- sums ------------------------------------------------------------

    def __add__(self, other: object) -> Contract:
        """Both contracts held together: the sum's price is the sum of their
        prices on every engine (``morvik.price(a + b, ...)`` = price(a) +
        price(b) on one market).

        Each part keeps its own tracks (renamed ``"<n>.<track>"``, n its
        place in the sum), and the sum's price track takes each part's price
        track at that part's first row. Sharing one price track would not
        do: a choice or a condition reads everything later on its track, so
        an option's exercise would weigh the other contract's later cash
        flows. The parts' expressions and snaps are renamed alike (assets
        keep their names). A part whose dates follow the grid (an
        `american_option`) still does so in the sum; parts that ask the
        grid for different exercise rules are refused."""
        if not isinstance(other, Contract):
            return NotImplemented
        left, right = _summands(self), _summands(other)
        for k, part in enumerate(right, start=len(left)):
            if not len(part):
                raise ContractError(f"contract {k} of the sum has no rows")
        if len(left) == 1 and not len(left[0]):
            raise ContractError("contract 0 of the sum has no rows")
        rules = _Sum.rules_of(self) | _Sum.rules_of(other)
        name = self._price_name if isinstance(self, _Sum) else self.price_track
        return _Sum([*left, *right], name, rules)

    def __radd__(self, other: object) -> Contract:
        # sum(contracts) starts from 0.
        if isinstance(other, int) and not isinstance(other, bool) and other == 0:
            return self
        return NotImplemented

    def __getstate__(self) -> dict[str, Any]:
        # A contract sent to a worker process travels as its columns (no
        # longer than they need), its expressions as plain tuples (pickled
        # as dataclasses they cost ten times as much, more than preparing
        # the contract) and with its batch, which travels in a fraction of
        # the time a worker would take to validate and build it again; the
        # batch's key still says whether it is the contract's. A batch
        # built before the last rows stays behind: the copy's facts would
        # otherwise be remembered for it, and the engine handed the copy's
        # rows for that batch. Tracks are copied with the rows, so that a
        # copy (`copy.copy` too) declares tracks of its own.
        state = self.__dict__.copy()
        if "_rows" in state:
            state["_rows"] = self._rows.copy()
            state["_tracks"], state["_track_pos"] = list(self._tracks), dict(self._track_pos)
            built = state.get("_batch")
            if built is not None and built[0] != self._batch_key():
                state["_batch"] = None
        if "_expressions" in state:
            state["_expressions"] = {name: (x.kind, x.fn, x.inputs, x.outputs) for name, x in self._expressions.items()}
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        if "_expressions" in state:
            state["_expressions"] = {name: _Expression(*x) for name, x in state["_expressions"].items()}
        self.__dict__.update(state)
        built = state.get("_batch")
        if built is not None and "_rows" in state and built[0] == self._batch_key():
            _remember(built[1], self._rows.facts(self._tracks))

    def to_table(self) -> pa.Table:
        """The events as a pyarrow `Table` (one batch: `to_batch`)."""
        return pa.Table.from_batches([self.to_batch()])

    def __arrow_c_array__(self, requested_schema: object = None) -> tuple[object, object]:
        """Hand the batch over through the Arrow PyCapsule interface."""
        capsules: tuple[object, object] = self.to_batch().__arrow_c_array__(requested_schema)
        return capsules

    def write(self, path: str | os.PathLike[str], *, drop_expressions: bool = False) -> None:
        """Write the events to Parquet (``.parquet``) or Arrow IPC (other suffixes).

        A table holds the events only: a contract with phrases or snappers
        is refused unless `drop_expressions` says to leave them out
        (`morvik.files.write_contract` to ``.json`` keeps them by name)."""
        if self._expressions and not drop_expressions:
            raise ContractError(
                f"the contract has expressions ({', '.join(map(repr, self._expressions))}) that a table file cannot "
                "hold: write it with morvik.files.write_contract(contract, 'contract.json') to keep them, or pass "
                "drop_expressions=True (and expressions= when you price the table)"
            )
        write_events(self.to_batch(), path)

    def __repr__(self) -> str:
        return f"Contract({len(self)} events, tracks={self._tracks!r}, expressions={list(self._expressions)!r})"

    def _repr_html_(self, max_rows: int = 20) -> str:
        """The rows as a table (the first and last ones of a long contract)
        and the expressions with their inputs, for notebooks."""
        from .._base.frames import html_table

        n, half = len(self), max_rows // 2
        shown: list[tuple[int, Event | None]]
        if n > max_rows:
            shown = [*enumerate(self._events_between(0, half)), (-1, None),
                     *enumerate(self._events_between(n - half, n), start=n - half)]
        else:
            shown = list(enumerate(self.events))
        rows: list[list[Any]] = [
            ["…", "", "", "", "", ""] if e is None else
            [i, to_datetime(e.time_ms).isoformat(), e.track, e.op, e.quantity, e.unit] for i, e in shown
        ]
        text = html_table(f"Contract: {len(self)} events, price track {self.price_track!r}",
                          ["row", "time", "track", "op", "quantity", "unit"], rows)
        if self._expressions:
            text += html_table("Expressions", ["name", "type", "inputs", "outputs", "callable"],
                               [[n, x.kind, ", ".join(x.inputs), ", ".join(x.outputs), repr(x.fn)]
                                for n, x in self._expressions.items()])
        return text


def _summands(contract: Contract) -> list[Contract]:
    # A sum that nothing was added to since it was made adds its parts.
    if isinstance(contract, _Sum) and (_Sum.pending(contract) or len(contract) == contract._built):
        return list(contract._parts)
    return [contract]


def _follows_grid(contract: Contract) -> bool:
    return type(contract).for_grid is not Contract.for_grid


def _chooses_repeatedly(contract: Contract) -> bool:
    # Choices on one track at two or more times: what the grid's exercise
    # rule changes (a single choice a track, as a European's, it leaves be).
    r = contract._rows
    codes = [r.ops[w] for w in (HOLDER, ISSUER) if w in r.ops]
    if not codes:
        return False
    chosen = np.isin(r.column("op"), codes)
    times: dict[int, int] = {}
    for track, time_ms in zip(r.column("track")[chosen].tolist(), r.column("time")[chosen].tolist()):
        if times.setdefault(track, time_ms) != time_ms:
            return True
    return False


class _Sum(Contract):
    """Contracts added together (`Contract.__add__`).

    The parts are written into one contract only when its rows are first
    read: ``sum(contracts)`` makes a sum per addition, and combining each
    of them would take time in the square of the parts."""

    # What the combined rows fill in, made on first reading.
    _COMBINED = frozenset({"_tracks", "_track_pos", "_rows", "_expressions", "_regressors", "_built"})

    def __init__(self, parts: list[Contract], price_track: str, rules: frozenset[str | None]) -> None:
        # The grid's rule for choices on consecutive steps of one track is
        # the dataset's, not a part's: parts that ask for different rules
        # combine only when no other part has such choices.
        if len(rules) > 1:
            raise ContractError(
                "these contracts ask the grid for different exercise rules (an american_option's continuous "
                "exercise, a Bermudan's at its dates): price them separately and add the prices, or build the "
                "American with exercises="
            )
        self._price_name = _name(price_track, "price_track")
        self._batch = None
        self._parts = tuple(parts)
        self._rules = rules
        self._rule = next(iter(rules)) if rules else None
        self._on_grid: tuple[tuple[float, int, tuple[str, ...]], Contract] | None = None

    @staticmethod
    def pending(contract: _Sum) -> bool:
        """Whether the parts are not yet combined."""
        return "_rows" not in contract.__dict__

    @staticmethod
    def rules_of(contract: Contract) -> frozenset[str | None]:
        """The grid exercise rules the contract's parts ask for."""
        if isinstance(contract, _Sum) and _Sum.pending(contract):
            return contract._rules
        parts = _summands(contract)
        return frozenset(p.grid_exercise() for p in parts if _follows_grid(p) or _chooses_repeatedly(p))

    def __getattr__(self, name: str) -> Any:
        # Only reached for attributes not set yet: the combined rows.
        parts = self.__dict__.get("_parts")
        if name not in _Sum._COMBINED or parts is None:
            raise AttributeError(name)
        Contract.__init__(self, self._price_name)
        _combine(self, parts)
        self._built = len(self)
        return self.__dict__[name]

    def grid_exercise(self) -> str | None:
        return self._rule

    def for_grid(self, timestep: float) -> Contract:
        if not any(_follows_grid(p) for p in self._parts):
            return self
        key = (float(timestep), len(self), tuple(self._expressions))
        if self._on_grid is None or self._on_grid[0] != key:
            contract = Contract(self.price_track)
            _combine(contract, [p.for_grid(timestep) for p in self._parts])
            for name, expression in self._expressions.items():
                contract._expressions.setdefault(name, expression)
            for e in self._events_between(self._built, len(self)):
                contract.add(e.time_ms, e.quantity, e.unit, op=e.op, track=e.track)
            self._on_grid = (key, contract)
        return self._on_grid[1]

    def __getstate__(self) -> dict[str, Any]:
        state = super().__getstate__()
        state["_on_grid"] = None
        return state


def _combine(into: Contract, parts: Sequence[Contract]) -> None:
    """Write `parts` into the empty contract `into`, each on its own tracks
    and with its own expressions and snaps."""
    # Each part's rows as columns, its words renamed (each word once, not
    # each row), and ahead of them the row that takes its price; then all
    # of them sorted by (time, that row first, part, row).
    op_words: dict[str, int] = {}
    unit_words: dict[str, int] = {}

    def coded(words: Iterable[str], table: dict[str, int]) -> np.ndarray:
        return np.array([table.setdefault(w, len(table)) for w in words], np.int64)

    columns: list[tuple[np.ndarray, ...]] = []
    regressors: list[str] = []
    for k, part in enumerate(parts):
        if not len(part):
            raise ContractError(f"contract {k} of the sum has no rows")
        # Every name the part gives meaning to is renamed, its expressions
        # and snaps too: two parts' snappers alike but run at other dates
        # would otherwise record into one another's snaps.
        names = set(part._track_pos) | set(part._expressions)
        names.update(o for x in part._expressions.values() for o in x.outputs)
        renamed = {n: f"{k}.{n}" for n in names}

        def own(name: str) -> str:
            return renamed.get(name, name)

        for t in part.tracks:
            into.track(own(t))
        for name, x in part._expressions.items():
            into._add_expression(own(name), _Expression(x.kind, x.fn, tuple(map(own, x.inputs)),
                                                        tuple(map(own, x.outputs))))
        r = part._rows
        n = r.n
        tracks = np.array([into._track_pos[own(t)] for t in part.tracks], np.int64)
        ops, units = coded(map(own, r.ops), op_words), coded(map(own, r.units), unit_words)
        price_unit = coded([own(part.price_track)], unit_words)
        plus = coded([PLUS], op_words)
        columns.append((
            np.concatenate([r.time[:1], r.column("time")]),
            np.concatenate([[0], np.ones(n, np.int64)]),
            np.full(n + 1, k, np.int64),
            np.arange(-1, n, dtype=np.int64),
            np.concatenate([[0], tracks[r.column("track")]]),
            np.concatenate([plus, ops[r.column("op")]]),
            np.concatenate([[1.0], r.column("quantity")]),
            np.concatenate([price_unit, units[r.column("unit")]]),
        ))
        regressors.extend(map(own, part.regressors))
    time, ahead, part_no, row, track, op, quantity, unit = (np.concatenate(c) for c in zip(*columns))
    order = np.lexsort((row, part_no, ahead, time))
    into._extend(time[order], track[order], op[order], list(op_words), quantity[order], unit[order],
                 list(unit_words), ordered=True)
    into._regressors = tuple(dict.fromkeys(regressors))


_TIMESTAMP_MS = pa.timestamp("ms")
_INT64 = pa.int64()
_FLOAT64 = pa.float64()


def _batch_of_columns(rows: _Rows, tracks: Sequence[str]) -> pa.RecordBatch:
    """The events batch over the rows' columns (their buffers shared)."""
    n = rows.n
    return pa.RecordBatch.from_arrays(
        [
            pa.Array.from_buffers(_TIMESTAMP_MS, n, [None, pa.py_buffer(rows.column("time"))]),
            _dictionary_column(rows, "track", tracks),
            _dictionary_column(rows, "op", rows.ops),
            pa.Array.from_buffers(_FLOAT64, n, [None, pa.py_buffer(rows.column("quantity"))]),
            _dictionary_column(rows, "unit", rows.units),
        ],
        schema=EVENTS_SCHEMA,
    )


def _dictionary_column(rows: _Rows, name: str, words: Collection[str]) -> pa.DictionaryArray:
    if len(words) == 1:
        return _one_word(next(iter(words)), rows.n)
    keys = pa.Array.from_buffers(_INT64, rows.n, [None, pa.py_buffer(rows.column(name))])
    return pa.DictionaryArray.from_arrays(keys, _words(list(words)))


EventsLike = Union[pa.RecordBatch, pa.Table, Mapping[str, Any]]


def _is_text(kind: pa.DataType) -> bool:
    # polars hands its strings over as string views
    return bool(pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_string_view(kind))


def _as_dictionary(column: pa.Array | pa.ChunkedArray, name: str) -> pa.DictionaryArray:
    if isinstance(column, pa.ChunkedArray):
        column = column.combine_chunks()
    if pa.types.is_dictionary(column.type):
        values = column.dictionary
        if _is_text(values.type):
            values = values.cast(pa.utf8())
        column = pa.DictionaryArray.from_arrays(column.indices, values).dictionary_decode()
    if not (_is_text(column.type) or pa.types.is_null(column.type)):
        raise ContractError(f"column {name!r} must hold text, not {column.type}")
    encoded = pc.dictionary_encode(column.cast(pa.utf8()))
    return pa.DictionaryArray.from_arrays(encoded.indices.cast(pa.int64()), encoded.dictionary)


def _arrow_safe(values: Any, name: Any) -> Any:
    """`values` in a form `pa.array` reads without harm: pyarrow 27 ends the
    process (a segmentation fault) on a Python list, or an object array,
    that holds a NumPy datetime64 before a NumPy integer. A column of
    datetime64 values alone is read as one NumPy array; mixed with others it
    is refused by name."""
    if isinstance(values, np.ndarray) and values.dtype != object:
        return values
    if not isinstance(values, (list, tuple, np.ndarray)):
        return values
    kinds = [isinstance(v, np.datetime64) for v in values]
    if not any(kinds):
        return values
    if not all(kinds):
        raise ContractError(f"column {name!r} mixes NumPy datetime64 values with values of other types; "
                            "give every time in one form")
    return np.array(list(values))


def _as_table(data: Any) -> pa.Table:
    if isinstance(data, pa.Table):
        return data
    if isinstance(data, pa.RecordBatch):
        return pa.Table.from_batches([data])
    if isinstance(data, Mapping):
        # column by column, so that a value Arrow cannot read is refused by its column's name
        columns: dict[Any, Any] = {}
        for name, values in data.items():
            try:
                columns[name] = values if isinstance(values, (pa.Array, pa.ChunkedArray)) else pa.array(_arrow_safe(values, name))
            except (pa.ArrowException, TypeError, ValueError, OverflowError) as exc:
                raise ContractError(f"column {name!r} cannot be read: {exc}"[:500]) from None
        try:
            return pa.table(columns)
        except (pa.ArrowException, ValueError) as exc:
            raise ContractError(f"the columns do not make one table: {exc}"[:500]) from None
    if type(data).__module__.split(".")[0] == "pandas" and hasattr(data, "columns"):
        return pa.Table.from_pandas(data, preserve_index=False)
    if hasattr(data, "__arrow_c_stream__") or hasattr(data, "__arrow_c_array__"):
        return pa.table(data)  # polars and other Arrow producers
    raise ContractError(
        "events_batch takes a pyarrow RecordBatch or Table, a pandas or polars DataFrame, or a mapping of "
        f"column names to values, not {type(data).__name__}"
    )


def events_batch(data: EventsLike | Any, *, tracks: Sequence[str] | None = None, sort: bool = False) -> pa.RecordBatch:
    """Coerce a table of events to the engine's exact column types.

    Accepts a `RecordBatch`, a `Table` (e.g. read from Parquet, whose
    dictionaries come back with 32-bit keys, or from CSV, with plain
    strings) or a mapping of column name to values. Times may be timestamps
    of any unit (truncated to milliseconds) or integers of milliseconds.
    `tracks` fixes the track order (track 0 first); by default the first
    track in the dictionary (or of the first row, for plain text) is track 0.
    pandas and polars DataFrames are read through Arrow.

    Rows must run forwards in time (the engines value them in order): rows
    out of order are refused, or with ``sort=True`` sorted by time, stably
    (rows at one time keep their order, which the engines give meaning to).
    """
    table = _as_table(data)
    missing = [c for c in EVENTS_SCHEMA.names if c not in table.column_names]
    if missing:
        raise ContractError(f"events table has no column {missing[0]!r}")

    ms = time_ms(table.column("time"), error=ContractError)
    if pa.types.is_integer(table.schema.field("time").type) and ms.size:
        # integers are milliseconds; years or days written there are a mistake
        for j in np.flatnonzero((ms > 0) & (ms <= 21001231))[:1000]:
            if check_small_time(int(ms[j]), f"row {int(j)} of column 'time': "):
                break

    quantity = table.column("quantity").combine_chunks()
    if not (pa.types.is_floating(quantity.type) or pa.types.is_integer(quantity.type)):
        raise ContractError(f"column 'quantity' must hold numbers, not {quantity.type}")
    # integers beyond 2**53 round to the nearest double, as a float column would hold them
    quantity = quantity.cast(pa.float64(), safe=False)
    if quantity.null_count:
        raise ContractError("column 'quantity' has missing values")

    perm = np.argsort(ms, kind="stable") if ms.size > 1 and np.any(ms[1:] < ms[:-1]) else None
    if perm is not None:
        if not sort:
            j = int(np.flatnonzero(ms[1:] < ms[:-1])[0]) + 1
            raise ContractError(
                f"row {j} (time {when(int(ms[j]))}) is earlier than row {j - 1} (time {when(int(ms[j - 1]))}); "
                "rows must run forwards in time: pass sort=True (morvik price: --sort) to sort them by time, stably"
            )
        table = table.take(pa.array(perm))
        ms = ms[perm]
        quantity = quantity.take(pa.array(perm))

    track = _as_dictionary(table.column("track"), "track")
    if tracks is not None:
        if isinstance(tracks, (str, bytes)) or not isinstance(tracks, Iterable) \
                or not all(isinstance(t, str) for t in tracks):
            raise ContractError(f"tracks must be a sequence of track names, not {tracks!r}"[:300])
        order = list(tracks)
        names = track.dictionary.to_pylist()
        unknown = [n for n in names if n not in order]
        if unknown:
            raise ContractError(f"track {unknown[0]!r} is not among the given tracks")
        remap = pa.array([order.index(n) for n in names], pa.int64())
        keys = pc.take(remap, track.indices)
        track = pa.DictionaryArray.from_arrays(keys, pa.array(order, pa.utf8()))

    return pa.RecordBatch.from_arrays(
        [
            _timestamps_ms(ms),
            track,
            _as_dictionary(table.column("op"), "op"),
            quantity,
            _as_dictionary(table.column("unit"), "unit"),
        ],
        schema=EVENTS_SCHEMA,
    )


_int64_values = int64_values


def _timestamps_ms(ms: np.ndarray) -> pa.Array:
    """A timestamp[ms] array over the int64 values. Built from the buffer
    rather than with ``pa.array``, whose first call in a process imports
    pandas when it is installed (about a second for the command line)."""
    values = np.ascontiguousarray(ms, dtype=np.int64)
    return pa.Array.from_buffers(pa.timestamp("ms"), len(values), [None, pa.py_buffer(values)])


def write_events(batch: pa.RecordBatch, path: str | os.PathLike[str]) -> None:
    """Write an events batch to Parquet (``.parquet``/``.pq``) or Arrow IPC."""
    import pyarrow.ipc as ipc
    import pyarrow.parquet as pq

    if isinstance(batch, Contract):
        batch = batch.to_batch()
    if not isinstance(batch, pa.RecordBatch):
        raise ArgumentTypeError(f"write_events writes a Contract or an events RecordBatch, not {type(batch).__name__}")
    suffix = os.fspath(path).lower().rsplit(".", 1)[-1]
    if suffix in ("csv", "json", "toml", "txt"):
        # the Arrow IPC bytes under a text file's name, which no reader of that format (nor read_events) reads back
        raise ArgumentError(
            f"{os.path.basename(os.fspath(path))}: events are written as Parquet (.parquet) or Arrow IPC "
            "(.arrow, .feather); a JSON contract with its expressions by morvik.files.write_contract"
        )
    if suffix in ("parquet", "pq"):
        pq.write_table(pa.Table.from_batches([batch]), path)
        return
    with ipc.new_file(path, batch.schema) as writer:
        writer.write_batch(batch)


def read_events(path: str | os.PathLike[str], *, tracks: Sequence[str] | None = None, sort: bool = False) -> pa.RecordBatch:
    """Read events from Parquet, Arrow IPC (file or stream) or CSV, with the
    engine's column types restored (see `events_batch`)."""
    import pyarrow.csv as pacsv
    import pyarrow.ipc as ipc
    import pyarrow.parquet as pq

    text = os.fspath(path)
    suffix = text.lower().rsplit(".", 1)[-1]
    table: pa.Table
    kind = "Parquet" if suffix in ("parquet", "pq") else "CSV" if suffix == "csv" else "Arrow IPC"
    try:
        if suffix in ("parquet", "pq"):
            # ParquetFile rather than read_table: the latter loads the datasets
            # layer, which imports pandas when it is installed (a second of start-up)
            with pq.ParquetFile(text) as f:
                table = f.read()
        elif suffix == "csv":
            table = pacsv.read_csv(
                text,
                convert_options=pacsv.ConvertOptions(
                    column_types={"track": pa.utf8(), "op": pa.utf8(), "unit": pa.utf8(), "quantity": pa.float64()},
                    strings_can_be_null=False,
                ),
            )
        else:
            try:
                with ipc.open_file(text) as reader:
                    table = reader.read_all()
            except pa.ArrowInvalid:
                with ipc.open_stream(text) as stream:
                    table = stream.read_all()
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError, UnicodeDecodeError) as exc:
        # the file's content, not the machine: Arrow's text names the column or the part it could not read
        raise FileFormatError(f"{os.path.basename(text)}: not a readable {kind} events file: {exc}"[:600]) from None
    if table.num_rows == 0:
        return events_batch(table, tracks=tracks, sort=sort)
    return events_batch(table.combine_chunks(), tracks=tracks, sort=sort)
