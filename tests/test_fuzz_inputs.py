"""Malformed input thrown at every entry function.

Every call must return a result or raise a clear Python exception (TypeError,
RuntimeError, ValueError, MemoryError): no crash, no hang, no wrong price.
The default run is short; MORVIK_FUZZ_EXAMPLES raises the number of examples
per test and entry function for a long run (scripts/sanitize.sh runs these
under ASan and UBSan too).
"""

from __future__ import annotations

import copy
import ctypes
import faulthandler
import os

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from events_util import make_events
from fuzz_util import (
    ENTRIES,
    PRICING,
    WIDTH,
    State,
    call,
    contract,
    dataset,
    expressions,
    half,
    outcome,
    plain_contract,
)

EXAMPLES = int(os.environ.get("MORVIK_FUZZ_EXAMPLES", "40"))
fuzz = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.function_scoped_fixture],
    database=None,
)


@pytest.fixture(autouse=True)
def hang_guard():
    # A hang inside the extension cannot be interrupted from Python: dump
    # the stacks and end the run instead of waiting for ever.
    faulthandler.dump_traceback_later(300 + EXAMPLES, exit=True)  # a second per example is far beyond any
    yield
    faulthandler.cancel_dump_traceback_later()


# ---------------------------------------------------------------- columns

NAMES = ["price", "USD", "S", "+", ">", "<", "x", "", "half_s", "snap", "s_out", "é✓"]
I64 = st.integers(-(2**63), 2**63 - 1)


@st.composite
def text_column(draw, n: int):
    """A dictionary column with any key and value types, null keys and
    values, and keys out of the dictionary's range."""
    dictionary = draw(st.lists(st.sampled_from(NAMES + [None]), max_size=5, unique=True))
    in_range = st.integers(0, max(len(dictionary) - 1, 0))
    keys = draw(st.lists(st.one_of(in_range, in_range, I64, st.none()), min_size=n, max_size=n))
    index_type = draw(st.sampled_from([pa.int64()] * 4 + [pa.int8(), pa.int32(), pa.uint64()]))
    value_type = draw(st.sampled_from([pa.string()] * 4 + [pa.large_string(), pa.string_view(), pa.binary()]))
    if index_type != pa.int64():
        info = np.iinfo(index_type.to_pandas_dtype())
        keys = [None if k is None else min(max(k, int(info.min)), int(info.max)) for k in keys]
    if draw(st.booleans()) and value_type == pa.string() and dictionary:
        # a dictionary whose values are not text at all
        return pa.DictionaryArray.from_arrays(pa.array(keys, pa.int64()), pa.array(range(len(dictionary))), safe=False)
    plain = draw(st.integers(0, 9)) == 0
    if plain:  # not dictionary-encoded
        return pa.array([dictionary[k] if k is not None and 0 <= k < len(dictionary) else None for k in keys],
                        value_type)
    return pa.DictionaryArray.from_arrays(pa.array(keys, index_type), pa.array(dictionary, value_type), safe=False)


@st.composite
def time_column(draw, n: int):
    values = draw(st.lists(st.one_of(I64, st.integers(-10, 10**11), st.none()), min_size=n, max_size=n))
    kind = draw(st.sampled_from(["ms"] * 4 + ["ms_tz", "s", "us", "ns", "int64", "float", "date"]))
    if kind == "ms_tz":
        return pa.array(values, pa.timestamp("ms", tz="Europe/Paris"))
    if kind in ("s", "us", "ns"):
        return pa.array(values, pa.timestamp(kind))
    if kind == "int64":
        return pa.array(values, pa.int64())
    if kind == "float":
        return pa.array([None if v is None else float(v) for v in values], pa.float64())
    if kind == "date":
        return pa.array([None if v is None else v % 100_000 for v in values], pa.date32())
    return pa.array(values, pa.timestamp("ms"))


@st.composite
def quantity_column(draw, n: int):
    values = draw(st.lists(st.one_of(st.floats(), st.none()), min_size=n, max_size=n))
    kind = draw(st.sampled_from(["f64"] * 4 + ["f32", "int", "str"]))
    if kind == "f32":
        return pa.array(values, pa.float32())
    if kind == "int":
        return pa.array([None if v is None or not np.isfinite(v) else int(max(min(v, 1e18), -1e18)) for v in values])
    if kind == "str":
        return pa.array([None if v is None else str(v) for v in values])
    return pa.array(values, pa.float64())


@st.composite
def events_batches(draw):
    """A batch with any subset of the five columns (plus an extra and a
    duplicate name now and then), any of their encodings, then sliced."""
    n = draw(st.integers(0, 6))
    makers = {"time": time_column, "track": text_column, "op": text_column, "quantity": quantity_column,
              "unit": text_column}
    names, arrays = [], []
    for name, maker in draws_in_order(draw, makers):
        if draw(st.integers(0, 9)) == 0:
            continue  # the column is missing
        names.append(name)
        arrays.append(draw(maker(n)))
    if draw(st.booleans()):
        names.append(draw(st.sampled_from(["extra", "time", "unit"])))  # an extra or a duplicate
        arrays.append(pa.array(range(n)))
    batch = pa.RecordBatch.from_arrays(arrays, names) if names else pa.RecordBatch.from_pydict({})
    offset = draw(st.integers(0, n))
    return batch.slice(offset, draw(st.integers(0, n - offset)))


def batch_bytes(batch: pa.RecordBatch) -> list[bytes]:
    arrays = list(batch.columns) + [c.dictionary for c in batch.columns if isinstance(c, pa.DictionaryArray)]
    return [b.to_pybytes() for a in arrays for b in a.buffers() if b is not None]


def draws_in_order(draw, makers: dict):
    items = list(makers.items())
    return draw(st.permutations(items))


# ------------------------------------------------- misbehaving producers


class ArrowArrayStruct(ctypes.Structure):
    pass


ArrowArrayStruct._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArrayStruct))),
    ("dictionary", ctypes.POINTER(ArrowArrayStruct)),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def array_struct(capsule) -> ArrowArrayStruct:
    return ArrowArrayStruct.from_address(_capsule_pointer(capsule, b"arrow_array"))


class Producer:
    """An object offering __arrow_c_array__ with a given behaviour."""

    def __init__(self, make):
        self.make = make

    def __arrow_c_array__(self, requested_schema=None):
        return self.make()


class RaisingAttribute:
    @property
    def __arrow_c_array__(self):
        raise RuntimeError("the attribute itself fails")


_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_WRONG_NAMES = (b"arrow_schema_v2", b"arrow_array_v2")  # module constants: capsule names must outlive them
_kept = []


def renamed(batch):
    """Capsules over real structures, under names a consumer must refuse."""
    schema, array = capsules(batch)
    _kept.append((schema, array))  # the structures stay valid (and are leaked)
    return (_capsule_new(_capsule_pointer(schema, b"arrow_schema"), _WRONG_NAMES[0], None),
            _capsule_new(_capsule_pointer(array, b"arrow_array"), _WRONG_NAMES[1], None))


def capsules(batch):
    return batch.to_struct_array().__arrow_c_array__()


def released(batch):
    schema, array = capsules(batch)
    pa.Array._import_from_c_capsule(schema, array)  # moves the structures out
    return schema, array


# Field changes a consumer can detect. Lying about a length that grows would
# make the consumer read past the producer's buffers, which no check on the C
# interface can see; such lies are not generated.
MUTATIONS = [
    "parent_length_grows", "parent_offset_grows", "parent_negative_length", "parent_no_buffers",
    "child_shorter", "child_negative_offset", "child_null_buffer", "child_wrong_buffer_count",
    "child_nulls_without_bitmap", "dictionary_shorter", "dictionary_null_offsets", "dictionary_offsets_decrease",
    "dictionary_missing", "child_released", "parent_offset_overflows", "child_offset_overflows",
]


def mutated(batch: pa.RecordBatch, mutation: str, column: int):
    schema, array = capsules(batch)
    parent = array_struct(array)
    if mutation.startswith("parent"):
        if mutation == "parent_length_grows":
            parent.length += 1
        elif mutation == "parent_offset_grows":
            parent.offset += 1
        elif mutation == "parent_negative_length":
            parent.length = -1
        elif mutation == "parent_offset_overflows":
            parent.offset = 2**63 - 2
        else:
            parent.n_buffers = 0
        return schema, array
    if parent.n_children == 0:
        return schema, array
    child = parent.children[column % parent.n_children].contents
    if mutation == "child_shorter":
        child.length -= 1
    elif mutation == "child_negative_offset":
        child.offset = -1
    elif mutation == "child_offset_overflows":
        child.offset = 2**63 - 1
    elif mutation == "child_null_buffer":
        child.buffers[child.n_buffers - 1] = None
    elif mutation == "child_wrong_buffer_count":
        child.n_buffers -= 1
    elif mutation == "child_nulls_without_bitmap":
        child.null_count = 1
        child.buffers[0] = None
    elif mutation == "child_released":
        child.release = None  # leaks that child: acceptable in a test
    elif child.dictionary:
        d = child.dictionary.contents
        if mutation == "dictionary_shorter":
            d.length = max(d.length - 1, 0)
        elif mutation == "dictionary_null_offsets" and d.n_buffers > 1:
            d.buffers[1] = None
        elif mutation == "dictionary_offsets_decrease" and d.n_buffers == 3 and d.length > 0:
            offsets = ctypes.cast(d.buffers[1], ctypes.POINTER(ctypes.c_int32))
            offsets[d.offset + 1] = -5
        elif mutation == "dictionary_missing":
            child.dictionary = None  # leaks the dictionary: acceptable in a test
    return schema, array


def producers(batch: pa.RecordBatch):
    other = make_events([1, 2], ["a", "b"], ["+", "<"], [1.0, 2.0], ["x", "y"])
    return st.sampled_from(
        [
            Producer(lambda: capsules(batch)),
            Producer(lambda: (capsules(batch)[0], capsules(other)[1])),  # schema and array of different batches
            Producer(lambda: (capsules(other)[0], capsules(batch)[1])),
            Producer(lambda: released(batch)),
            Producer(lambda: tuple(reversed(capsules(batch)))),  # names swapped
            Producer(lambda: renamed(batch)),
            Producer(lambda: capsules(batch)[:1]),
            Producer(lambda: capsules(batch) + (None,)),
            Producer(lambda: list(capsules(batch))),
            Producer(lambda: None),
            Producer(lambda: ("arrow_schema", "arrow_array")),
            Producer(lambda: pa.array([1, 2, 3]).__arrow_c_array__()),  # not a struct
            Producer(lambda: pa.StructArray.from_arrays(  # nulls at the top level
                batch.columns, batch.schema.names, mask=pa.array([i % 2 == 0 for i in range(batch.num_rows)]))
                .__arrow_c_array__() if batch.num_columns else capsules(batch)),
            Producer(lambda: (_ for _ in ()).throw(ValueError("producer failed"))),
            RaisingAttribute(),
            batch.to_struct_array(),
            object(),
            42,
            "events",
            None,
        ]
    )


# --------------------------------------------------------------- tests


@pytest.mark.parametrize("fn", ENTRIES)
@fuzz
@given(data=st.data())
def test_random_schemas_and_columns(fn, data):
    batch = data.draw(events_batches())
    before = batch_bytes(batch)
    outcome(fn, batch, State(), dataset(), expressions())
    assert batch_bytes(batch) == before  # the caller's batch is not changed


@pytest.mark.parametrize("fn", ENTRIES)
@fuzz
@given(data=st.data())
def test_misbehaving_arrow_producers(fn, data):
    batch = data.draw(events_batches()) if data.draw(st.booleans()) else contract()
    outcome(fn, data.draw(producers(batch)), State(), dataset(), expressions())


@pytest.mark.parametrize("fn", ENTRIES)
@fuzz
@given(mutation=st.sampled_from(MUTATIONS), column=st.integers(0, 4), batch=st.sampled_from([contract, plain_contract]))
def test_corrupted_c_structures(fn, mutation, column, batch):
    result = outcome(fn, Producer(lambda: mutated(batch(), mutation, column)), State(), dataset(), expressions())
    if mutation in ("parent_length_grows", "parent_offset_grows", "child_shorter", "child_negative_offset",
                    "child_wrong_buffer_count", "child_released", "parent_no_buffers", "parent_negative_length",
                    "parent_offset_overflows", "child_offset_overflows"):
        assert isinstance(result, Exception), mutation


# Values that a dataset key may hold: wrong types, special floats, edges of
# the integer ranges. Widths stay small here; huge ones are
# tests/test_resource_limits.py's, in a child process.
ODD_SCALARS = [None, "5", b"5", 2.5, float("nan"), float("inf"), -float("inf"), 1e308, -1e308, 0, -1, 1, 3,
               2**63, 2**64, -(2**63) - 1, True, [], {}, (), object(), np.float64(1.5), np.int64(2)]
ODD_ARRAYS = [
    np.array([[0.0, 0.01], [np.nan, 0.02]]), np.array([[0.0, np.inf], [1.0, -np.inf]]),
    np.array([[1.0, 1.0], [0.0, 1.0]]), np.array([[0.0, 0.0], [1.0, -5.0]]), np.zeros((0, 2)), np.zeros((3, 1)),
    np.zeros(4), np.zeros((2, 2, 2)), np.array([[0, 1], [2, 3]]), np.array([[0.0, 1.0], [1.0, 2.0]], np.float32),
    np.asfortranarray(np.array([[0.0, 100.0], [5.0, 101.0], [9.0, 102.0]])),
    np.array([[0.0, 9.0, 100.0], [0.0, 9.0, 101.0]])[:, ::2], [[0.0, 1.0], [1.0, 1.0]], np.array([[1e308, 1.0], [np.inf, 1.0]]),
]
BLOCK_KEYS = {
    "MC": ["PATHS", "SEED", "FLAGS"],
    "FD": ["N_X", "MAX_X", "TIMESTEP", "FLAGS"],
    "HW": ["MEANREV", "VOL"],
    "BS": ["VOL", "ASSET"],
    "FIXED": ["FLAGS"],
}
SMALL_WIDTHS = {"PATHS": st.integers(0, 64), "N_X": st.integers(0, 64)}


@st.composite
def odd_datasets(draw):
    ds = copy.deepcopy(dataset())
    for _ in range(draw(st.integers(1, 4))):
        where = draw(st.sampled_from(["top", "asset", "block"]))
        if where == "top":
            key = draw(st.sampled_from(["BASE", "ASSETS", "PRICING_TS", "MC", "FD", "HW", "BS", "FIXED"]))
            if draw(st.booleans()):
                ds.pop(key, None)
            else:
                ds[key] = draw(st.sampled_from(ODD_SCALARS))
        elif where == "asset":
            name = draw(st.sampled_from(["USD", "S", "XYZ", 5]))
            kind = draw(st.sampled_from(["FORWARDS", "ZERO_RATES", "forwards", 1, None]))
            value = draw(st.sampled_from(ODD_ARRAYS))
            shape = draw(st.sampled_from(["pair", "triple", "single", "list", "scalar"]))
            entry = {"pair": (kind, value), "triple": (kind, value, "extra"), "single": (kind,), "list": [kind, value],
                     "scalar": value}[shape]
            if isinstance(ds.get("ASSETS"), dict):
                ds["ASSETS"][name] = entry
        else:
            block = draw(st.sampled_from(sorted(BLOCK_KEYS)))
            key = draw(st.sampled_from(BLOCK_KEYS[block]))
            value = draw(SMALL_WIDTHS.get(key, st.sampled_from(ODD_SCALARS + [16, 15, "S", "USD", "XYZ"])))
            if isinstance(ds.get(block), dict):
                ds[block][key] = value
    return ds


def snapshot(ds) -> str:
    return repr(ds)  # numpy arrays print their values: any in-place change shows


@pytest.mark.parametrize("fn", PRICING)
@fuzz
@given(ds=odd_datasets(), plain=st.booleans())
def test_odd_datasets(fn, ds, plain):
    before = snapshot(ds)
    outcome(fn, plain_contract() if plain else contract(), State(), ds, expressions())
    assert snapshot(ds) == before  # pricing never mutates the caller's dataset


# Callables and py_state methods that misbehave. Each returns a function of
# the arguments it is given.
def behaviours():
    class BadFloat:
        def __float__(self):
            raise ArithmeticError("no float")

    def mutate_inputs(xs):
        for x in xs:
            if isinstance(x, np.ndarray) and x.flags.writeable:
                x[...] = 12345.0
        xs.append("junk") if isinstance(xs, list) else None
        return [1.0]

    def reenter(*args):
        return [call("fixed_price", plain_contract(), State(), dataset(), {})]

    return {
        "raise": lambda *a: (_ for _ in ()).throw(ValueError("bad")),
        "raise_base": lambda *a: (_ for _ in ()).throw(SystemExit(3)),
        "none": lambda *a: None,
        "str": lambda *a: "text",
        "tuple": lambda *a: (1.0,),
        "empty": lambda *a: [],
        "list_str": lambda *a: ["x"],
        "list_none": lambda *a: [None],
        "bad_float": lambda *a: [BadFloat()],
        "nan": lambda *a: [float("nan")],
        "inf": lambda *a: [np.inf],
        "huge": lambda *a: [1e308],
        "scalar": lambda *a: 0.5,
        "wrong_length": lambda *a: [np.ones(WIDTH + 3)],
        "length_one": lambda *a: [np.ones(1)],
        "length_zero": lambda *a: [np.ones(0)],
        "two_d": lambda *a: [np.ones((WIDTH, 2))],
        "int_array": lambda *a: [np.arange(WIDTH)],
        "bool_array": lambda *a: [np.arange(WIDTH) % 2 == 0],
        "strided": lambda *a: [np.ones(WIDTH * 3)[::3]],
        "float32": lambda *a: [np.ones(WIDTH, np.float32)],
        "read_only": lambda *a: [np.broadcast_to(np.float64(2.0), (WIDTH,))],
        "array_not_list": lambda *a: np.ones(WIDTH),
        "object_array": lambda *a: [np.array([object()] * WIDTH)],
        "mutate_inputs": mutate_inputs,
        "reenter": reenter,
        "not_callable": 5,
    }


BEHAVIOURS = behaviours()


def flat(behaviour):
    """The same behaviour for methods whose good answer is an array, not a list."""
    if not callable(behaviour):
        return behaviour

    def method(*args):
        result = behaviour(list(args))
        return result[0] if isinstance(result, list) and len(result) == 1 else result

    return method


class OddState(State):
    def __init__(self, advance, get_value, set_stat):
        super().__init__()
        if advance is not None:
            self.advance = flat(advance)
        if get_value is not None:
            self.get_value = flat(get_value)
        if set_stat is not None:
            self.set_stat = set_stat


maybe = st.one_of(st.none(), st.sampled_from(sorted(BEHAVIOURS)))


@pytest.mark.parametrize("fn", ENTRIES)
@fuzz
@given(phrase=maybe, snap=maybe, advance=maybe, get_value=maybe, set_stat=maybe, flags=st.sampled_from([0, 1, 2, 8, 11]))
def test_misbehaving_callables_and_state(fn, phrase, snap, advance, get_value, set_stat, flags):
    pick = lambda name: None if name is None else BEHAVIOURS[name]  # noqa: E731
    exprs = expressions(phrase_fn=pick(phrase) or expressions()["half_s"]["fn"],
                        snap_fn=pick(snap) or expressions()["snap"]["fn"])
    state = OddState(pick(advance), pick(get_value), pick(set_stat))
    ds = dataset()
    for block in ("MC", "FD", "FIXED"):
        ds[block]["FLAGS"] = flags
    outcome(fn, contract(), state, ds, exprs)


@pytest.mark.parametrize("fn", ENTRIES)
@pytest.mark.parametrize(
    "exprs",
    [
        {"half_s": {"type": "phrase", "fn": len, "inp": "S"}},
        {"half_s": {"type": "phrase", "fn": len, "inp": [b"S"]}},
        {"half_s": {"type": "phrase", "fn": len, "inp": iter(["S"])}},
        {"half_s": {"type": "phrase", "fn": len, "inp": None}},
        {"snap": {"type": "snapper", "fn": len, "inp": ["S"], "out": [1]}},
        {"snap": {"type": "snapper", "fn": len, "inp": ["S"]}},
        {"half_s": {"type": "batch"}},
        {"half_s": {"type": b"phrase", "fn": len, "inp": []}},
        {"half_s": []},
        {5: {"type": "phrase", "fn": len, "inp": []}},
    ],
    ids=lambda e: repr(e)[:40],
)
def test_malformed_expression_entries(fn, exprs):
    assert isinstance(outcome(fn, contract(), State(), dataset(), exprs), Exception)


@pytest.mark.parametrize("fn", ENTRIES)
@pytest.mark.parametrize(
    "exprs",
    [
        {"half_s": {"type": "phrase", "fn": half, "inp": ["half_s"]}},  # a phrase fed by itself
        {"half_s": {"type": "phrase", "fn": half, "inp": ["b"]}, "b": {"type": "phrase", "fn": half, "inp": ["half_s"]}},
        {"snap": {"type": "snapper", "fn": half, "inp": ["s_out"], "out": ["s_out"]}},  # a snap fed by its output
    ],
    ids=["self", "cycle", "snap_cycle"],
)
def test_expressions_that_refer_to_themselves(fn, exprs):
    outcome(fn, contract(), State(), dataset(), exprs)  # an error or a price, but no endless recursion


class RaisingDict(dict):
    def __getitem__(self, key):
        raise KeyError("lookup refused")

    def get(self, key, default=None):
        raise KeyError("lookup refused")


class SelfMutatingDict(dict):
    """Changes its own keys while it is being read."""

    def __hash__(self):
        return 1

    def __eq__(self, other):
        self.clear()
        return False


@pytest.mark.parametrize("fn", ENTRIES)
@pytest.mark.parametrize("odd", [RaisingDict(dataset()), SelfMutatingDict(dataset())], ids=["raising", "mutating"])
def test_dict_subclasses_that_misbehave(fn, odd):
    outcome(fn, contract(), State(), odd, odd if fn in ("backtest_py", "backtest_csv") else expressions())


def key_mutating_expressions():
    """An expressions dict whose callable empties the dict while it runs."""
    exprs = expressions()

    def clears(xs):
        exprs.clear()
        return [1.0]

    exprs["half_s"]["fn"] = clears
    return exprs


@pytest.mark.parametrize("fn", ENTRIES)
def test_callable_that_empties_its_expressions_dict(fn):
    outcome(fn, contract(), State(), dataset(), key_mutating_expressions())


# ------------------------------------------------------ no wrong price


def mutating(fn):
    """The same answer as fn, after scribbling over every input array."""

    def wrapped(xs):
        result = fn([np.array(x, copy=True) for x in xs])
        for x in xs:
            if isinstance(x, np.ndarray) and x.flags.writeable:
                x[...] = -777.0
        return result

    return wrapped


class MutatingState(State):
    def set_stat(self, key, value):
        if isinstance(value, np.ndarray) and value.flags.writeable:
            value[...] = -1.0
        super().set_stat(key, value)


@pytest.mark.parametrize("fn", PRICING)
def test_callables_that_mutate_their_inputs_do_not_change_the_price(fn):
    events = contract() if fn in ("mc_price", "fixed_price") else plain_contract()
    ds = dataset()
    for block in ("MC", "FD", "FIXED"):
        ds[block]["FLAGS"] = 11
    clean = outcome(fn, events, State(), ds, expressions())
    scribbled = outcome(fn, events, MutatingState(), ds,
                        expressions(phrase_fn=mutating(expressions()["half_s"]["fn"]),
                                    snap_fn=mutating(expressions()["snap"]["fn"])))
    assert not isinstance(clean, Exception), clean
    assert scribbled == clean


@pytest.mark.parametrize("fn", PRICING)
def test_a_priced_contract_gives_the_same_price_twice(fn):
    events = contract() if fn in ("mc_price", "fixed_price") else plain_contract()
    first = outcome(fn, events, State(), dataset(), expressions())
    assert not isinstance(first, Exception), first
    assert outcome(fn, events, State(), dataset(), expressions()) == first
