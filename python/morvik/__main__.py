"""`python -m morvik demo`: a sample contract through the module's import road."""

from __future__ import annotations

import sys


def _demo() -> int:
    import pyarrow as pa

    import _morvik

    def text_column(values: list[str]) -> pa.DictionaryArray:
        encoded = pa.array(values, pa.string()).dictionary_encode()
        return pa.DictionaryArray.from_arrays(encoded.indices.cast(pa.int64()), encoded.dictionary)

    year = 31_536_000_000
    events = pa.RecordBatch.from_pydict(
        {
            "time": pa.array([year, year], pa.timestamp("ms")),
            "track": text_column(["price", "price"]),
            "op": text_column([">", "+"]),
            "quantity": pa.array([120.0, 100.0]),
            "unit": text_column(["USD", "USD"]),
        }
    )
    print(f"sample contract: {events.num_rows} events, columns {events.schema.names}")
    for name in ("fixed_price", "mc_price", "fd_hullwhite_price", "fd_blackscholes_price"):
        try:
            getattr(_morvik, name)(events, None, {}, {})
        except (RuntimeError, TypeError) as exc:
            print(f"{name}: {str(exc).splitlines()[0]}")
    return 0


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if args[:1] == ["demo"]:
        return _demo()
    print("usage: python -m morvik demo", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
