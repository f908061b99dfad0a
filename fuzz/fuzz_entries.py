"""Coverage-guided fuzzing of the six entry functions with atheris.

Bounded run (atheris is not part of the test install):

    .venv/bin/pip install atheris
    .venv/bin/python fuzz/fuzz_entries.py -max_total_time=120 -rss_limit_mb=4096

Each input picks an entry function, an events batch (column types, dictionary
keys in and out of range, nulls, quantities, times, slicing, corruption of
the exported C structures), changes to the dataset, and misbehaving
callables and py_state methods, all drawn from the same tables as
tests/test_fuzz_inputs.py. A clear Python exception (TypeError,
RuntimeError, ValueError, MemoryError) is a pass; any other exception, a
crash or a hang is reported by atheris with the input that caused it.
"""

from __future__ import annotations

import sys
from pathlib import Path

import atheris

import numpy as np
import pyarrow as pa

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
# The extension is not built for coverage (that needs clang); the Python
# helpers that shape the inputs are, so new input shapes still guide the run.
with atheris.instrument_imports(include=["fuzz_util", "test_fuzz_inputs", "events_util"]):
    import fuzz_util as fu
    import test_fuzz_inputs as tf

TYPES = {
    "time": [pa.timestamp("ms"), pa.timestamp("ms", tz="UTC"), pa.timestamp("us"), pa.int64(), pa.date32()],
    "quantity": [pa.float64(), pa.float32(), pa.int64()],
}
INDEX_TYPES = [pa.int64(), pa.int64(), pa.int32(), pa.uint64()]
VALUE_TYPES = [pa.string(), pa.string(), pa.large_string(), pa.binary()]
BEHAVIOUR_NAMES = [None] + sorted(tf.BEHAVIOURS)


def pick(fdp: atheris.FuzzedDataProvider, options: list):
    return options[fdp.ConsumeIntInRange(0, len(options) - 1)]


def text_column(fdp, n: int):
    dictionary = [pick(fdp, tf.NAMES + [None]) for _ in range(fdp.ConsumeIntInRange(0, 4))]
    dictionary = list(dict.fromkeys(dictionary))
    keys = []
    for _ in range(n):
        kind = fdp.ConsumeIntInRange(0, 5)
        keys.append(None if kind == 0 else fdp.ConsumeIntInRange(-(2**63), 2**63 - 1) if kind == 1
                    else fdp.ConsumeIntInRange(0, max(len(dictionary) - 1, 0)))
    index_type, value_type = pick(fdp, INDEX_TYPES), pick(fdp, VALUE_TYPES)
    if index_type != pa.int64():
        info = np.iinfo(index_type.to_pandas_dtype())
        keys = [None if k is None else min(max(k, int(info.min)), int(info.max)) for k in keys]
    return pa.DictionaryArray.from_arrays(pa.array(keys, index_type), pa.array(dictionary, value_type), safe=False)


def batch(fdp) -> pa.RecordBatch:
    n = fdp.ConsumeIntInRange(0, 6)
    names, arrays = [], []
    for name in ("time", "track", "op", "quantity", "unit"):
        if fdp.ConsumeIntInRange(0, 15) == 0:
            continue
        names.append(name)
        if name == "time":
            values = [fdp.ConsumeIntInRange(-(2**40), 2**40) if fdp.ConsumeBool() else None for _ in range(n)]
            t = pick(fdp, TYPES["time"])
            arrays.append(pa.array([v if v is None or t != pa.date32() else v % 100_000 for v in values], t))
        elif name == "quantity":
            values = [fdp.ConsumeRegularFloat() if fdp.ConsumeBool() else fdp.ConsumeFloat() for _ in range(n)]
            t = pick(fdp, TYPES["quantity"])
            if t == pa.int64():
                values = [int(v) if np.isfinite(v) and abs(v) < 1e18 else 0 for v in values]
            arrays.append(pa.array(values, t))
        else:
            arrays.append(text_column(fdp, n))
    rb = pa.RecordBatch.from_arrays(arrays, names) if names else fu.contract()
    offset = fdp.ConsumeIntInRange(0, rb.num_rows)
    return rb.slice(offset, fdp.ConsumeIntInRange(0, rb.num_rows - offset))


def dataset(fdp) -> dict:
    ds = fu.dataset()
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        block = pick(fdp, sorted(tf.BLOCK_KEYS))
        key = pick(fdp, tf.BLOCK_KEYS[block])
        if key in ("PATHS", "N_X"):
            ds[block][key] = fdp.ConsumeIntInRange(0, 64)
        else:
            ds[block][key] = pick(fdp, tf.ODD_SCALARS)
    if fdp.ConsumeIntInRange(0, 3) == 0:
        ds["ASSETS"]["S"] = ("FORWARDS", pick(fdp, tf.ODD_ARRAYS))
    return ds


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    fn = pick(fdp, list(fu.ENTRIES))
    events = batch(fdp) if fdp.ConsumeBool() else pick(fdp, [fu.contract, fu.plain_contract])()
    if fdp.ConsumeIntInRange(0, 3) == 0:
        mutation, column, source = pick(fdp, tf.MUTATIONS), fdp.ConsumeIntInRange(0, 4), events
        events = tf.Producer(lambda: tf.mutated(source, mutation, column))
    behaviour = lambda: tf.BEHAVIOURS.get(pick(fdp, BEHAVIOUR_NAMES))  # noqa: E731
    phrase, snap = behaviour(), behaviour()
    exprs = fu.expressions(phrase_fn=phrase or fu.half, snap_fn=snap or (lambda xs: [xs[0]]))
    state = tf.OddState(behaviour(), behaviour(), behaviour())
    try:
        fu.call(fn, events, state, dataset(fdp), exprs)
    except fu.CLEAR_ERRORS:
        pass


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
