"""Checks the package runs before it calls an engine.

The engines' own messages stay exactly as they are; they speak of Ops,
milliseconds and Python types. For the mistakes a user makes most, the
package looks first and says what to do instead: a table with other column
types (convert it with `events_batch`), rows out of time order or before
the pricing time (with the dates written as dates), conditions or phrases
sent to a grid (which takes neither), a phrase answering with a column
array, a forward curve that does not start at time 0, a dataset key
that no engine reads (a misspelt key prices as if it were absent), and a
key the method needs that the dataset lacks (named with its block, before
the grid is sized from it: the engine would name the first key it read).
"""

from __future__ import annotations

import difflib
import math
import re
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pyarrow as pa

from .._base.columns import batch_memo, time_ms
from .._base.errors import ContractError, MarketError, PricingError
from .._base.methods import GRID_METHODS
from .._base.text import shape_text
from .._base.times import check_small_time, when
from ..contract.builder import EVENTS_SCHEMA, HOLDER, ISSUER, BatchFacts, batch_facts
from ..market.blocks import check_dataset_keys, check_dataset_units

__all__ = [
    "check_dataset", "check_dataset_keys", "check_events", "check_finite_price", "check_modelled",
    "check_required_keys", "checked_expressions", "curve_reach_hint", "has_choices",
]


def check_dataset(data: Mapping[str, Any]) -> None:
    """Warn about what in a dataset no engine reads (misspelt keys) and
    about rates and volatilities that look like percent."""
    check_dataset_keys(data)
    check_dataset_units(data)
    pricing = data.get("PRICING_TS")
    if isinstance(pricing, (int, np.integer)) and not isinstance(pricing, bool):
        check_small_time(int(pricing), "the dataset's PRICING_TS: ")

_RESERVED_OPS = frozenset({"+", ">", "<"})

# What each method reads that has no default, block by block (None: the
# dataset itself), with what the key holds for the message.
_REQUIRED: dict[str, tuple[tuple[str | None, dict[str, str]], ...]] = {
    "fd_bs": ((None, {"BASE": "the base asset", "PRICING_TS": "the pricing time in milliseconds",
                      "ASSETS": "the curves"}),
              ("BS", {"ASSET": "the modelled asset", "VOL": "its volatility, e.g. 0.2"})),
    "fd_hw": ((None, {"BASE": "the base asset", "PRICING_TS": "the pricing time in milliseconds",
                      "ASSETS": "the curves"}),
              ("HW", {"MEANREV": "the mean reversion κ", "VOL": "the rate volatility σ, e.g. 0.01"})),
    "mc": ((None, {"BASE": "the base asset", "PRICING_TS": "the pricing time in milliseconds",
                   "ASSETS": "the curves"}),
           ("MC", {"PATHS": "the number of paths", "SEED": "the seed of the draws"})),
}

_MAKERS = {"BS": "BsBlock(asset, vol) or FlatMarket.dataset('fd_bs')",
           "HW": "HwBlock(mean_reversion, vol) or FlatMarket.dataset('fd_hw')",
           "MC": "McBlock(paths, seed=...) or FlatMarket.dataset('mc')"}


def _near(key: str, present: Sequence[Any]) -> str:
    names = [k for k in present if isinstance(k, str)]
    guess = difflib.get_close_matches(key, names, n=1, cutoff=0.6) or [k for k in names if k.upper() == key]
    return f"; it has {guess[0]!r}: a misspelling?" if guess else ""


def check_required_keys(data: Mapping[str, Any], method: str) -> None:
    """Refuse (`MarketError`) a dataset that lacks a key `method` needs,
    naming the key and its block, before anything is read from it."""
    if not isinstance(data, (dict, Mapping)):
        return  # the engine names the type it wants
    for block, keys in _REQUIRED.get(method, ()):
        where = "the dataset" if block is None else f"the dataset's {block} block"
        values = data
        if block is not None:
            inner = data.get(block)
            if not isinstance(inner, (dict, Mapping)):
                what = "has no" if inner is None else f"has a {type(inner).__name__} for its"
                raise MarketError(
                    f"{method!r} needs a {block} block ({', '.join(keys)}) and the dataset {what} {block!r}"
                    f"{_near(block, [k for k in data if isinstance(k, str) and k.upper() == block]) if inner is None else ''}; make it with {_MAKERS[block]}"
                )
            values = inner
        for key, meaning in keys.items():
            if key not in values:
                raise MarketError(
                    f"{where} lacks the key {key!r} ({meaning}), which {method!r} needs{_near(key, list(values))}"
                )


def check_finite_price(value: float, events: pa.RecordBatch, what: str = "price") -> float:
    """`value`, refused (`PricingError`) unless finite: a contract of finite
    amounts near the double's limit sums to inf (or inf - inf = NaN) in the
    engine, and a NaN or infinite price is no price."""
    if math.isfinite(value):
        return value
    column = events.column("quantity") if "quantity" in events.schema.names else None
    largest = float(np.max(np.abs(np.asarray(column.cast(pa.float64()))))) if column is not None and len(column) else 0.0
    raise PricingError(
        f"the {what} is {value}, not a number: the contract's amounts (the largest |quantity| is {largest:g}) times "
        "the asset values overflow a double, or a phrase or the simulator answered NaN or infinity; scale the "
        "quantities down (price per unit of notional) or check the expressions"
    )


def check_schema(events: pa.RecordBatch) -> None:
    for field in EVENTS_SCHEMA:
        if field.name not in events.schema.names:
            raise ContractError(
                f"the events have no column {field.name!r}; the engines read {', '.join(EVENTS_SCHEMA.names)}"
            )
        actual = events.schema.field(field.name).type
        if not actual.equals(field.type):
            raise ContractError(
                f"column {field.name!r} is {actual} where the engines read {field.type}; "
                "convert the table with morvik.events_batch(table)"
            )


def _times(events: pa.RecordBatch) -> np.ndarray:
    # A null time is the engine's to report; keep the others comparable.
    return time_ms(events.column("time"), null=int(np.iinfo(np.int64).min))


def check_time_order(events: pa.RecordBatch, times: np.ndarray | None = None) -> None:
    times = _times(events) if times is None else times
    if times.size > 1:
        back = np.flatnonzero(times[1:] < times[:-1])
        if back.size:
            j = int(back[0]) + 1
            raise ContractError(
                f"row {j} at {when(times[j])} is earlier than row {j - 1} at {when(times[j - 1])}: rows must run "
                "forwards in time; sort them by time (morvik.events_batch(table, sort=True) sorts stably)"
            )


def check_events(events: pa.RecordBatch, data: Mapping[str, Any], method: str, expressions: Mapping[str, Any]) -> None:
    """Refuse, with a message that says what to do, what the engine would
    refuse in its own terms, or price quietly wrong."""
    facts = batch_facts(events)
    if facts is not None:
        # A contract's own batch: its rows run forwards in time and have
        # the engine's types, so only its first row can lie in the past.
        pricing = data.get("PRICING_TS")
        if not (isinstance(pricing, (int, np.integer)) and facts.first_ms < int(pricing)):
            if method in GRID_METHODS:
                _check_grid_rows(events, expressions, facts)
            return
    if not events.schema.equals(EVENTS_SCHEMA):
        check_schema(events)
    times = _times(events)
    check_time_order(events, times)
    pricing = data.get("PRICING_TS")
    if isinstance(pricing, (int, np.integer)) and times.size:
        past = np.flatnonzero(times < int(pricing))
        if past.size:
            j = int(past[0])
            if times[j] != np.iinfo(np.int64).min:
                expired = bool(past.size == times.size)
                raise ContractError(
                    f"row {j} at {when(times[j])} lies before the pricing time {when(int(pricing))}"
                    + (": the whole contract has expired; " if expired else "; ")
                    + "drop the rows that are past, or move PRICING_TS back"
                )
    if method in GRID_METHODS:
        _check_grid_rows(events, expressions)


def _check_grid_rows(events: pa.RecordBatch, expressions: Mapping[str, Any], facts: BatchFacts | None = None) -> None:
    ops = events.column("op")
    if facts is not None:
        op_names: Any = facts.ops
    else:
        op_names = ops.dictionary.to_pylist() if pa.types.is_dictionary(ops.type) else ops.to_pylist()
    if any(name not in _RESERVED_OPS for name in op_names if name is not None):
        decoded = ops.dictionary_decode().to_pylist() if pa.types.is_dictionary(ops.type) else op_names
        for j, op in enumerate(decoded):
            if op is not None and op not in _RESERVED_OPS:
                raise ContractError(
                    f"row {j} is conditional on {op!r}: the finite-difference engines take no conditions "
                    "(digital and barrier payoffs); price this contract with 'fixed' or 'mc'"
                )
    computed = set(expressions)
    for entry in expressions.values():
        if isinstance(entry, Mapping):
            computed.update(entry.get("out", ()))
    if computed and (facts is None or computed & facts.units):
        units = events.column("unit").dictionary_decode().to_pylist()
        for j, unit in enumerate(units):
            if unit in computed:
                raise ContractError(
                    f"row {j} uses {unit!r}, a value computed in Python (a phrase, snapper or snap): the "
                    "finite-difference engines take only assets and tracks; price this contract with 'fixed' or 'mc'"
                )


@dataclass(frozen=True)
class CheckedExpression:
    """A phrase's or snapper's callable whose outputs are checked: each must
    be one number or a 1-D numeric array (the engine's own message for a
    column array names only the type)."""

    kind: str
    name: str
    fn: Callable[[list[np.ndarray]], list[Any]]

    def __call__(self, inputs: list[np.ndarray]) -> list[Any]:
        outputs = self.fn(inputs)
        if isinstance(outputs, (list, tuple)):
            for k, out in enumerate(outputs):
                if isinstance(out, np.ndarray) and (out.ndim != 1 or out.dtype.kind not in "fiu"):
                    raise TypeError(
                        f"{self.kind} {self.name!r} returned {shape_text(out)} as output {k}; return one float, "
                        "or a 1-D float64 numpy array with one value per path (flatten a column with .ravel())"
                    )
        return outputs


def _compiled(fn: object) -> bool:
    """Whether `fn` names a formula the engine computes itself (its
    ``native_formula()``): its outputs are the engine's, with nothing to check.
    The method is read as the engine reads it, from the class: a mock or a
    proxy answers every attribute, and is called (and checked) as before. A
    method that fails is left for the engine to report by the expression's
    name."""
    if getattr(type(fn), "native_formula", None) is None:
        return False
    try:
        return getattr(fn, "native_formula")() is not None
    except Exception:
        return True


def checked_expressions(expressions: Mapping[str, Any]) -> dict[str, Any]:
    """`expressions` with each callable wrapped in a `CheckedExpression`,
    except the engine's own formulas."""
    out: dict[str, Any] = {}
    for name, entry in expressions.items():
        if (isinstance(entry, Mapping) and callable(entry.get("fn")) and not isinstance(entry["fn"], CheckedExpression)
                and not _compiled(entry["fn"])):
            entry = dict(entry)
            entry["fn"] = CheckedExpression(str(entry.get("type", "expression")), str(name), entry["fn"])
        out[name] = entry
    return out


def _words_used(events: pa.RecordBatch, column: str) -> frozenset[str]:
    """The distinct texts the rows of a dictionary (or plain text) column use."""
    return batch_memo(events, ("words", column), lambda: frozenset(_read_words(events, column)))


def _read_words(events: pa.RecordBatch, column: str) -> set[str]:
    values = events.column(column)
    if not pa.types.is_dictionary(values.type):
        return {str(v) for v in values.to_pylist() if v is not None}
    used = np.unique(np.asarray(values.indices.fill_null(0).to_numpy(zero_copy_only=False)))
    used = used[(used >= 0) & (used < len(values.dictionary))]
    # only the words used: a grid form's dictionary has a word for each of its many dates
    return {str(w) for w in values.dictionary.take(pa.array(used)).to_pylist()}


def has_choices(events: pa.RecordBatch) -> bool:
    """Whether any row of `events` is a holder's or an issuer's choice: a
    contract whose value then depends on how the choice is decided."""
    facts = batch_facts(events)
    if facts is not None:
        return not facts.ops.isdisjoint((HOLDER, ISSUER))
    ops = events.column("op")
    if pa.types.is_dictionary(ops.type) and not {HOLDER, ISSUER} & set(ops.dictionary.to_pylist()):
        return False  # (the dictionary is a few words; the rows may be thousands)
    return bool(_words_used(events, "op") & {HOLDER, ISSUER})


# Which method models which kind of risk, for the refusal's advice.
_MODELS_OF = {"rates": "'fd_hw' (or 'mc' with a HullWhite simulator)",
              "asset": "'fd_bs' (or 'mc' with a simulator of {asset})"}


def check_modelled(events: pa.RecordBatch, data: Mapping[str, Any], method: str,
                   random_assets: Sequence[str]) -> None:
    """Refuse a grid run whose contract has choices that depend on an asset
    the method holds on its forward curve: the choices would then be
    decided on the forwards and the price would be the fixed price
    (`random_assets` are those the method's model makes random).

    An asset other than the base counts when the contract has rows in it;
    the base counts (its interest rates) when every row is in the base, as
    for swaptions and callable bonds, whose choices weigh later payments."""
    if not has_choices(events):
        return
    base = str(data.get("BASE"))
    random = set(random_assets)
    assets = data.get("ASSETS")
    # units that are tracks of the contract itself are not assets
    facts = batch_facts(events)
    units: set[str] | frozenset[str] = set()
    if isinstance(assets, Mapping):
        used = facts.units if facts is not None else _words_used(events, "unit")
        units = used & {str(a) for a in assets}
    held = sorted(u for u in units - {base} if u not in random)
    if held:
        raise ContractError(
            f"the contract's choices depend on {', '.join(map(repr, held))}, which {method!r} holds on its "
            f"forward curve (it models {', '.join(map(repr, sorted(random))) or 'nothing'}): the price would be "
            f"the value of choosing on the forwards; price it with "
            + _MODELS_OF["asset"].format(asset=held[0])
        )
    if units <= {base} and base not in random:
        raise ContractError(
            f"the contract's choices depend on interest rates in {base!r}, which {method!r} holds on their "
            f"curve: the price would be the value of choosing on today's curve; price it with "
            + _MODELS_OF["rates"]
        )


_OUT_OF_RANGE = re.compile(r"out of range at time (-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)")


def curve_reach_hint(data: Mapping[str, Any]) -> Callable[[str], str]:
    """For `engine_errors`: when the engine reports a curve read beyond its
    knots, name the curves of `data` that end before that time (the
    engine's text names the time only)."""

    def hint(text: str) -> str:
        found = _OUT_OF_RANGE.search(text)
        assets = data.get("ASSETS")
        if found is None or not isinstance(assets, Mapping):
            return ""
        t = float(found.group(1))
        short = []
        for name, entry in assets.items():
            try:
                points = np.asarray(entry[1], dtype=np.float64)
                first, last = float(points[0, 0]), float(points[-1, 0])
            except (TypeError, ValueError, IndexError, KeyError):
                continue
            if t > last or t < first:
                short.append(f"{name!r} ({first:g} to {last:g} years)")
        if not short:
            return ""
        return (f"the curves of {', '.join(short)} do not reach time {t:g} (years from the pricing time): "
                "add knots up to the contract's last date, or move PRICING_TS")
    return hint
