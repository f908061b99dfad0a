"""Datasets and contracts in files.

A dataset file is JSON or TOML and holds the keys of the dataset
dictionary: ``BASE``, ``PRICING_TS`` (milliseconds or an ISO time), the
``ASSETS`` curves and the model blocks (``FIXED``, ``MC``, ``FD``, ``HW``,
``BS``), plus an optional ``SIMULATOR`` table for Monte Carlo. A curve is
written inline, either as ``[kind, [[t, value], ...]]`` or as a table
``{kind = ..., points = [[t, value], ...]}``, or points at a table file
beside the dataset: ``{kind = ..., file = "usd.parquet"}`` (or ``.csv``)
with the columns ``time`` and ``value``. `write_dataset` writes every form
and `read_dataset` reads it back exactly: floats are written with their
shortest round-trip digits, so each value comes back bit for bit. What a
file may ask of the machine (grid work, paths, bytes) is capped by
`FileLimits`, which only code lifts; tables are read from regular files
inside the dataset's folder only.

Contracts are read from Parquet, Arrow IPC, CSV (times as timestamps,
plain dates, ISO texts or integer milliseconds) and JSON. A JSON contract
can carry its phrases and snappers: each names a callable as
``"module:attribute"`` (optionally with ``args`` for a dataclass such as
``morvik.products:VanillaPayoff``). A file is data, so it runs no code of
its own choosing: the name is looked up only in modules the caller allows
(`allow=`, ``--allow-module`` on the command line; the package's own
payoffs always), never evaluated, and only a dataclass is called with the
file's ``args``.
"""

from __future__ import annotations

import csv
import dataclasses
import importlib
import io
import json
import math
import os
import re
import stat
import tomllib
import types
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal, cast

from ._base.errors import ArgumentError, ArgumentTypeError, FileFormatError, MarketError
from .models.registry import DEFAULT_PATHS, simulator_from_dataset as _registry_simulator

if TYPE_CHECKING:
    import numpy as np
    import pyarrow as pa

    from .contract.builder import Contract
    from .market.blocks import Dataset
    from .models.base import PathSimulator

__all__ = [
    "ContractFile",
    "DEFAULT_ALLOWED_MODULES",
    "FileFormatError",
    "FileLimits",
    "read_contract",
    "read_dataset",
    "read_expressions",
    "resolve_callable",
    "simulator_from_dataset",
    "write_contract",
    "write_dataset",
]

CurveStorage = Literal["inline", "parquet", "csv"]

_TABLE_SUFFIXES = (".parquet", ".pq", ".arrow", ".feather", ".ipc", ".csv")
_DATASET_SUFFIXES = (".json", ".toml")


@dataclasses.dataclass(frozen=True)
class FileLimits:
    """What a file may ask of the machine. A dataset file may ask for less
    than these, never more: only code lifts them, by passing its own
    ``limits=FileLimits(...)`` to `read_dataset`, `read_contract`,
    `read_expressions` or `simulator_from_dataset`. The command line uses
    the defaults and has no option to lift them."""

    max_bytes: int = 256 * 2**20
    """Bytes of a dataset file, a curve table, a JSON contract or an
    expressions file (these are parsed whole, in memory)."""
    max_node_steps: int = 100_000_000_000
    """The highest ``FD.MAX_NODE_STEPS`` a dataset file may set: the
    engine's own default, so a file can only tighten the grid's bound."""
    max_paths: int = 10_000_000
    """The highest ``MC.PATHS`` a dataset file may ask for: 80 MB a vector."""
    max_path_dates: int = 1_000_000_000
    """Paths × event dates of a simulator built from a dataset for a
    contract: its Monte Carlo work, bounded before any path is made."""

    def __post_init__(self) -> None:
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ArgumentError(f"FileLimits.{f.name} must be a positive integer, not {value!r}")


def _regular_bytes(path: Path, limits: FileLimits, what: str) -> bytes:
    """The contents of a regular file of at most ``limits.max_bytes``. A FIFO
    would block the read, a device such as /dev/zero never end it; opened
    without blocking and checked on the open file, so a swap after the
    check cannot slip one in."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    with os.fdopen(fd, "rb") as f:
        info = os.fstat(f.fileno())
        if not stat.S_ISREG(info.st_mode):
            raise FileFormatError(f"{path}: not a regular file; a {what} is read from a regular file only")
        # In pieces: one read of the limit would claim all of it up front.
        # The size is checked on what was read, as the file may have grown.
        pieces: list[bytes] = []
        size = 0
        if info.st_size <= limits.max_bytes:
            while size <= limits.max_bytes and (piece := f.read(min(2**20, limits.max_bytes + 1 - size))):
                pieces.append(piece)
                size += len(piece)
        else:
            size = info.st_size
        data = b"".join(pieces)
    if size > limits.max_bytes:
        raise FileFormatError(
            f"{path}: the {what} is more than {limits.max_bytes} bytes (FileLimits.max_bytes); "
            "split it, or raise the limit from code with limits=FileLimits(max_bytes=...)"
        )
    return data


def _check_regular(path: Path, what: str) -> None:
    """A file that pyarrow will read is a regular one (not a FIFO or device)."""
    info = os.stat(path)
    if not stat.S_ISREG(info.st_mode):
        raise FileFormatError(f"{path}: not a regular file; a {what} is read from a regular file only")


# -- dataset files -------------------------------------------------------


def read_dataset(
    path: str | os.PathLike[str],
    *,
    limits: FileLimits | None = None,
    base_dir: str | os.PathLike[str] | None = None,
) -> Dataset:
    """Read a JSON or TOML dataset file into the engine's dictionary form.

    Curve tables named by ``file`` are read relative to the dataset file,
    and only from regular files inside `base_dir` (default: the dataset
    file's folder), symbolic links followed before that check. The file
    may ask for no more than `limits` allow (`FileLimits`: the grid's
    ``MAX_NODE_STEPS``, Monte Carlo ``PATHS``, the bytes of each file)."""
    limits = limits or FileLimits()
    p = Path(path)
    suffix = p.suffix.lower()
    if suffix in _TABLE_SUFFIXES:
        raise FileFormatError(
            f"{p.name}: a dataset file is JSON or TOML (.json, .toml); a {suffix} file can hold one "
            "curve, named from the dataset file as {kind = \"ZERO_RATES\", file = \"" + p.name + "\"}"
        )
    try:
        text = _regular_bytes(p, limits, "dataset file").decode("utf-8")
    except UnicodeDecodeError:
        raise FileFormatError(f"{p.name}: not a text file; a dataset file is JSON or TOML") from None
    try:
        raw: Any = tomllib.loads(text) if suffix == ".toml" else json.loads(text)
    except (tomllib.TOMLDecodeError, json.JSONDecodeError) as exc:
        kind = "TOML" if suffix == ".toml" else "JSON"
        raise FileFormatError(f"{p.name}: not valid {kind}: {exc}") from None
    if not isinstance(raw, dict):
        raise MarketError(f"{p.name}: a dataset file must hold one table/object")
    where = _non_finite(raw, "")
    if where is not None:
        raise MarketError(
            f"{p.name}: {where[0]} is {where[1]}; a dataset file holds finite numbers only (no NaN or "
            "Infinity): correct that value"
        )
    _within_limits(raw, limits, p.name)
    out = dict(raw)
    if "PRICING_TS" in out and not isinstance(out["PRICING_TS"], int):
        from ._base.times import to_ms

        out["PRICING_TS"] = to_ms(out["PRICING_TS"])
    assets = out.get("ASSETS")
    if not isinstance(assets, dict):
        raise MarketError(f"{p.name}: the dataset needs an ASSETS table")
    from .market.curve import Curve

    base = Path(base_dir).resolve() if base_dir is not None else p.parent.resolve()
    converted: dict[str, tuple[str, np.ndarray]] = {}
    for name, entry in assets.items():
        kind, points = _curve_entry(name, entry, p, base, limits)
        converted[name] = Curve(kind, points).to_tuple()  # the builders' checks
    out["ASSETS"] = converted
    return cast("Dataset", out)


def _non_finite(value: Any, where: str) -> tuple[str, float] | None:
    """The key path and value of the first NaN or infinity in a parsed file."""
    if isinstance(value, float) and not math.isfinite(value):
        return where or "the file", value
    if isinstance(value, dict):
        items: Any = ((f"{where}.{k}" if where else str(k), v) for k, v in value.items())
    elif isinstance(value, list):
        items = ((f"{where}[{i}]", v) for i, v in enumerate(value))
    else:
        return None
    for key, v in items:
        found = _non_finite(v, key)
        if found is not None:
            return found
    return None


def _within_limits(raw: dict[str, Any], limits: FileLimits, name: str) -> None:
    """The dataset file's own settings of run time and memory, against what
    the code reading it allows."""
    for block, key, limit, field in (("FD", "MAX_NODE_STEPS", limits.max_node_steps, "max_node_steps"),
                                     ("MC", "PATHS", limits.max_paths, "max_paths")):
        settings = raw.get(block)
        value = settings.get(key) if isinstance(settings, dict) else None
        if isinstance(value, (int, float)) and not isinstance(value, bool) and value > limit:
            raise MarketError(
                f"{name}: {block}.{key} is {value!r}, more than the {limit} a dataset file may ask for "
                f"(FileLimits.{field}); lower it in the file, or raise the limit from code with "
                f"read_dataset(path, limits=FileLimits({field}=...))"
            )


def _curve_entry(name: str, entry: Any, dataset: Path, base: Path, limits: FileLimits) -> tuple[Any, Any]:
    import numpy as np

    if isinstance(entry, (list, tuple)) and len(entry) == 2:
        return entry[0], np.asarray(entry[1], dtype=np.float64)
    if isinstance(entry, dict) and "kind" in entry:
        if "points" in entry:
            return entry["kind"], np.asarray(entry["points"], dtype=np.float64)
        if "file" in entry:
            return entry["kind"], _read_curve_table(str(entry["file"]), name, dataset, base, limits)
    raise MarketError(
        f"asset {name!r} must be [kind, [[t, value], ...]], {{kind, points}} or {{kind, file}}"
    )


def _read_curve_table(file: str, name: str, dataset: Path, base: Path, limits: FileLimits) -> Any:
    import numpy as np

    path = dataset.parent / file
    # Where the name really leads, links and '..' followed: a dataset file
    # must not read whatever the process can.
    target = path.resolve()
    if not target.is_relative_to(base):
        raise MarketError(
            f"{dataset.name}: the curve table of {name!r} ({file!r}) is outside {base}; a dataset file "
            "reads tables in its own folder only: move the table there, or allow a wider folder from code "
            "with read_dataset(path, base_dir=...)"
        )
    if not path.exists():
        raise MarketError(f"the curve table of {name!r} is missing: {path}")
    data = _regular_bytes(target, limits, f"curve table of {name!r}")
    if path.suffix.lower() == ".csv":
        try:
            rows = list(csv.DictReader(io.StringIO(data.decode("utf-8"), newline="")))
            return np.array([[float(r["time"]), float(r["value"])] for r in rows], dtype=np.float64).reshape(-1, 2)
        except (KeyError, ValueError, TypeError, UnicodeDecodeError):
            raise MarketError(f"{path.name}: a curve table needs number columns 'time' and 'value'") from None
    import pyarrow as pa
    import pyarrow.parquet as pq

    try:
        # ParquetFile, not read_table: the latter loads pyarrow's datasets
        # layer, which imports pandas when it is installed
        table = pq.ParquetFile(pa.BufferReader(data)).read()
    except pa.ArrowException as exc:
        raise MarketError(f"{path.name}: the curve table of {name!r} is not a Parquet file: {exc}") from None
    if not {"time", "value"} <= set(table.column_names):
        raise MarketError(f"{path.name}: a curve table needs columns 'time' and 'value'")
    return np.column_stack(
        [table.column(c).to_numpy().astype(np.float64, copy=False) for c in ("time", "value")]
    )


def write_dataset(
    data: Mapping[str, Any],
    path: str | os.PathLike[str],
    *,
    curves: CurveStorage = "inline",
) -> None:
    """Write a dataset dictionary as JSON or TOML (by suffix).

    `curves` chooses where the curve points go: ``"inline"`` in the file,
    or ``"parquet"``/``"csv"`` into one table per asset beside it (named
    ``<stem>.<asset>.parquet``). `read_dataset` gives back an equal
    dictionary, every float bit for bit."""
    import numpy as np

    p = Path(path)
    suffix = p.suffix.lower()
    if suffix not in _DATASET_SUFFIXES:
        raise FileFormatError(f"{p.name}: a dataset file is written as .json or .toml")
    if curves not in ("inline", "parquet", "csv"):
        raise ArgumentError(f"curves must be 'inline', 'parquet' or 'csv', not {curves!r}")
    out: dict[str, Any] = {}
    for key, value in data.items():
        if key != "ASSETS":
            out[key] = _plain(value, key)
    assets: dict[str, Any] = {}
    for name, entry in dict(data.get("ASSETS", {})).items():
        try:
            kind, points = entry[0], np.asarray(entry[1], dtype=np.float64)
        except (TypeError, ValueError, IndexError, KeyError, OverflowError):
            raise ArgumentError(f"ASSETS[{name!r}] must be a (kind, points) pair of a curve, not {entry!r}"[:300]) from None
        if curves == "inline":
            assets[name] = {"kind": kind, "points": points.tolist()}
        else:
            table_name = f"{p.stem}.{_safe(name)}.{curves}"
            _write_curve_table(p.parent / table_name, points, curves)
            assets[name] = {"kind": kind, "file": table_name}
    out["ASSETS"] = assets
    if isinstance(out.get("PRICING_TS"), int):
        # a date a person can read; read_dataset gives back the same milliseconds
        from ._base.times import when

        out["PRICING_TS"] = when(out["PRICING_TS"])
    text = _to_toml(out) if suffix == ".toml" else json.dumps(out, indent=2, allow_nan=False) + "\n"
    p.write_text(text, encoding="utf-8")


def _safe(name: str) -> str:
    return re.sub(r"[^A-Za-z0-9_.-]", "_", name)


def _write_curve_table(path: Path, points: Any, storage: str) -> None:
    if storage == "csv":
        with path.open("w", newline="", encoding="utf-8") as f:
            w = csv.writer(f)
            w.writerow(["time", "value"])
            for t, v in points.tolist():
                w.writerow([repr(float(t)), repr(float(v))])
        return
    import pyarrow as pa
    import pyarrow.parquet as pq

    pq.write_table(pa.table({"time": points[:, 0].copy(), "value": points[:, 1].copy()}), path)


def _plain(value: Any, where: str) -> Any:
    """JSON/TOML-ready copies of dataset values (NumPy scalars to Python)."""
    import numpy as np

    if isinstance(value, Mapping):
        return {str(k): _plain(v, f"{where}.{k}") for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v, where) for v in value]
    if isinstance(value, np.ndarray):
        return _plain(value.tolist(), where)
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        v = float(value)
        if not math.isfinite(v):
            raise MarketError(f"{where} is {v}; dataset files hold finite numbers")
        return v
    if isinstance(value, str):
        return value
    raise MarketError(f"{where} holds a {type(value).__name__}, which a dataset file cannot store")


_BARE_KEY = re.compile(r"^[A-Za-z0-9_-]+$")


def _toml_key(key: str) -> str:
    return key if _BARE_KEY.match(key) else json.dumps(key)


def _toml_value(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return json.dumps(value)  # a JSON string is a valid TOML basic string
    if isinstance(value, list):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{_toml_key(k)} = {_toml_value(v)}" for k, v in value.items()) + "}"
    raise ArgumentTypeError(f"cannot write {type(value).__name__} as TOML")


def _to_toml(data: dict[str, Any]) -> str:
    lines: list[str] = []
    tables = [(k, v) for k, v in data.items() if isinstance(v, dict)]
    for k, v in data.items():
        if not isinstance(v, dict):
            lines.append(f"{_toml_key(k)} = {_toml_value(v)}")
    for k, table in tables:
        if k == "ASSETS":
            for name, entry in table.items():
                lines.append(f"\n[ASSETS.{_toml_key(name)}]")
                lines.extend(f"{_toml_key(f)} = {_toml_value(x)}" for f, x in entry.items())
            continue
        lines.append(f"\n[{_toml_key(k)}]")
        lines.extend(f"{_toml_key(f)} = {_toml_value(x)}" for f, x in table.items())
    return "\n".join(lines) + "\n"


def simulator_from_dataset(
    data: Mapping[str, Any],
    *,
    limits: FileLimits | None = None,
    dates: int | None = None,
) -> PathSimulator | None:
    """The simulator of the dataset's ``SIMULATOR`` table, as
    `morvik.models.registry.simulator_from_dataset` builds it (None without
    one). With `limits` (the command line passes the defaults) its paths,
    and with `dates` (the contract's event dates) its paths × dates, are
    checked against `FileLimits` before any path is made."""
    if limits is not None and data.get("SIMULATOR") is not None:
        mc = data.get("MC", {})
        # the registry's own default paths, for a dataset without MC.PATHS
        _simulator_fits(int(mc.get("PATHS", DEFAULT_PATHS)), dates, limits)
    return _registry_simulator(data)


def _simulator_fits(paths: int, dates: int | None, limits: FileLimits) -> None:
    how = ("lower MC.PATHS in the dataset; only code raises the limit (not a dataset file, not the command "
           "line): simulator_from_dataset(data, limits=FileLimits({field}=...)), or a simulator of your own")
    if paths > limits.max_paths:
        raise MarketError(
            f"MC.PATHS is {paths}, more than the limit of {limits.max_paths} paths (FileLimits.max_paths): "
            + how.format(field="max_paths")
        )
    if dates is not None and paths * dates > limits.max_path_dates:
        raise MarketError(
            f"{paths} paths x {dates} event dates is {paths * dates} path-dates, more than the limit of "
            f"{limits.max_path_dates} (FileLimits.max_path_dates): " + how.format(field="max_path_dates")
        )


# -- contract files ------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class ContractFile:
    """What a contract file holds: the events batch and the expressions
    dictionary (empty for table formats)."""

    events: pa.RecordBatch
    expressions: dict[str, dict[str, Any]]

    def __arrow_c_array__(self, requested_schema: object = None) -> tuple[object, object]:
        capsules: tuple[object, object] = self.events.__arrow_c_array__(requested_schema)
        return capsules


_ATTRIBUTE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$")

DEFAULT_ALLOWED_MODULES: tuple[str, ...] = ("morvik.products",)
"""Modules whose callables every file may name: the package's payoffs. The
modules that define the dataclasses these export are allowed with them."""

AllowedModules = Iterable[str] | str


def _allowed_modules(allow: AllowedModules) -> tuple[str, ...]:
    extra = (allow,) if isinstance(allow, str) else tuple(allow)
    for module in extra:
        if not isinstance(module, str) or not _ATTRIBUTE.match(module):
            raise ArgumentError(f"allow= takes module names such as 'mypkg.payoffs', not {module!r}")
    # the package's payoffs (and its submodules, by prefix) are always allowed
    return (*DEFAULT_ALLOWED_MODULES, *extra)


def _is_allowed(module: str, allowed: Sequence[str]) -> bool:
    return any(module == a or module.startswith(a + ".") for a in allowed)


def _how_to_allow(module: str) -> str:
    return (f"allow it from code with allow=({module!r},) on read_contract or read_expressions, "
            f"or on the command line with --allow-module {module}")


def _parse(reference: Any) -> tuple[str, str]:
    """``module:attribute`` split, refused unless both are dotted public
    names; nothing is imported yet."""
    if not isinstance(reference, str) or reference.count(":") != 1:
        raise FileFormatError(f"a callable is named as 'module:attribute', not {reference!r}")
    module_name, attribute = reference.split(":")
    if not _ATTRIBUTE.match(module_name) or not _ATTRIBUTE.match(attribute):
        raise FileFormatError(f"{reference!r} is not a 'module:attribute' name")
    if any(part.startswith("_") for part in attribute.split(".")):
        raise FileFormatError(f"{reference!r} names a private attribute; a file names public ones only")
    return module_name, attribute


def _lookup(reference: Any) -> Any:
    """The object ``module:attribute`` names, by import and attribute access
    alone, never reaching through one module into another (``pkg:os.system``)."""
    module_name, attribute = _parse(reference)
    try:
        obj: Any = importlib.import_module(module_name)
    except ImportError as exc:
        raise FileFormatError(
            f"cannot import module {module_name!r} for {reference!r}: {exc}; it must be installed or on "
            "PYTHONPATH (the command line does not look in the current folder)"
        ) from None
    parts = attribute.split(".")
    for i, part in enumerate(parts):
        if i and isinstance(obj, types.ModuleType):
            raise FileFormatError(
                f"{reference!r} reaches into module {obj.__name__!r}; name it as "
                f"'{obj.__name__}:{'.'.join(parts[i:])}'"
            )
        try:
            obj = getattr(obj, part)
        except AttributeError:
            raise FileFormatError(f"module {module_name!r} has no attribute {attribute!r}") from None
    if isinstance(obj, types.ModuleType):
        raise FileFormatError(f"{reference!r} names a module, not a callable")
    return obj


def resolve_callable(
    reference: str,
    args: Mapping[str, Any] | Sequence[Any] | None = None,
    *,
    allow: AllowedModules = (),
) -> Any:
    """The callable ``module:attribute`` names, from an allowed module only.

    `allow` names the modules (each with its submodules) beyond
    `DEFAULT_ALLOWED_MODULES` that may supply callables; the named object
    must also be defined in an allowed module, so an allowed module's
    ``from os import system`` does not let ``os.system`` through. With
    `args` (keywords for a mapping) the object must be a dataclass, which
    is built from them: that is how a configured payoff such as
    ``morvik.products:VanillaPayoff`` is written. Nothing else named in a
    file is ever called while it is read."""
    allowed = _allowed_modules(allow)
    module_name, _ = _parse(reference)
    if not _is_allowed(module_name, allowed):
        raise FileFormatError(
            f"{reference!r}: module {module_name!r} is not allowed to supply callables to files; "
            + _how_to_allow(module_name)
        )
    obj = _lookup(reference)
    if not callable(obj):
        raise FileFormatError(f"{reference!r} does not name a callable")
    defined_in = getattr(obj, "__module__", None)
    if not isinstance(defined_in, str) or not _is_allowed(defined_in, allowed):
        where = f"module {defined_in!r}" if isinstance(defined_in, str) else "no module"
        raise FileFormatError(
            f"{reference!r} is defined in {where}, not in an allowed one; name it where it is defined"
            + (f" and {_how_to_allow(defined_in)}" if isinstance(defined_in, str) else "")
        )
    if args is not None:
        if not (isinstance(obj, type) and dataclasses.is_dataclass(obj)):
            raise FileFormatError(
                f"{reference!r} is given args, but only a dataclass is built from a file's args; "
                "name a dataclass, or a function without args"
            )
        if isinstance(args, Mapping):
            positional, keywords = (), dict(args)
        elif isinstance(args, Sequence) and not isinstance(args, (str, bytes)):
            positional, keywords = tuple(args), {}
        else:
            raise FileFormatError(f"the args of {reference!r} must be an object or a list, not {args!r}")
        factory: Any = obj
        try:
            obj = factory(*positional, **keywords)
        except Exception as exc:  # the dataclass's own check of its fields
            raise FileFormatError(f"cannot build {reference!r} from args {args!r}: {type(exc).__name__}: {exc}") from None
        if not callable(obj):
            raise FileFormatError(f"{reference!r} built from its args is not callable")
    return obj


def _callable_reference(fn: Any, name: str) -> dict[str, Any]:
    """How a callable is written: its importable name, plus its fields for
    a dataclass instance."""
    if dataclasses.is_dataclass(fn) and not isinstance(fn, type):
        cls = type(fn)
        ref: dict[str, Any] = {"fn": f"{cls.__module__}:{cls.__qualname__}",
               "args": {f.name: _plain(getattr(fn, f.name), name) for f in dataclasses.fields(fn)}}
        target = cls
    else:
        ref = {"fn": f"{getattr(fn, '__module__', '')}:{getattr(fn, '__qualname__', '')}"}
        target = fn
    try:
        found = _lookup(ref["fn"])
    except ValueError:
        found = None
    if found is not target:
        raise FileFormatError(
            f"expression {name!r} holds {fn!r}, which cannot be named for a file; use a public module-level "
            "function or an instance of a public module-level dataclass"
        )
    return ref


def write_contract(contract: Contract, path: str | os.PathLike[str], *, drop_expressions: bool = False) -> None:
    """Write a contract: JSON keeps its expressions (by the names of their
    callables); Parquet and Arrow IPC hold the events only, so a contract
    with expressions is refused there unless `drop_expressions`."""
    p = Path(path)
    if p.suffix.lower() != ".json":
        contract.write(p, drop_expressions=drop_expressions)
        return
    from ._base.columns import time_ms

    batch = contract.to_batch()
    columns = {
        "time": time_ms(batch.column("time")).tolist(),
        "track": batch.column("track").dictionary_decode().to_pylist(),
        "op": batch.column("op").dictionary_decode().to_pylist(),
        "quantity": batch.column("quantity").to_pylist(),
        "unit": batch.column("unit").dictionary_decode().to_pylist(),
    }
    expressions = {}
    for name, entry in contract.expressions.items():
        out: dict[str, Any] = {"type": entry["type"], **_callable_reference(entry["fn"], name), "inp": entry["inp"]}
        if "out" in entry:
            out["out"] = entry["out"]
        expressions[name] = out
    document = {"tracks": list(contract.tracks), "events": columns, "expressions": expressions}
    p.write_text(json.dumps(document, indent=1) + "\n", encoding="utf-8")


def read_contract(
    path: str | os.PathLike[str],
    *,
    sort: bool = False,
    allow: AllowedModules = (),
    limits: FileLimits | None = None,
) -> ContractFile:
    """Read a contract from Parquet, Arrow IPC, CSV or JSON (see the module
    documentation); the events come back with the engine's column types.
    Rows out of time order are refused, or sorted stably with `sort`.
    The phrases and snappers of a JSON contract are looked up as
    `resolve_callable` does, in `allow`'s modules and the package's own.
    Only a regular file is read, a JSON one of at most
    ``limits.max_bytes``."""
    import numpy as np

    from ._base.times import to_ms
    from .contract.builder import events_batch, read_events

    p = Path(path)
    if p.suffix.lower() != ".json":
        if p.suffix.lower() in (".toml",):
            raise FileFormatError(f"{p.name}: a contract is Parquet, Arrow IPC, CSV or JSON")
        _check_regular(p, "contract file")
        batch = read_events(p, sort=sort)
        # from the buffer: Array.to_numpy imports pandas when it is installed
        column = batch.column("quantity")
        quantity = np.frombuffer(column.buffers()[1], dtype=np.float64)[column.offset : column.offset + len(column)]
        if len(column) and not np.isfinite(quantity).all():
            i = int(np.flatnonzero(~np.isfinite(quantity))[0])
            from ._base.times import when

            order = " of the rows sorted by time" if sort else ""
            raise FileFormatError(
                f"{p.name}: row {i}{order} (time {when(int(batch.column('time').cast('int64')[i].as_py()))}) has "
                f"quantity {float(quantity[i])}; every quantity must be a finite number: correct that row"
            )
        return ContractFile(batch, {})
    try:
        document = json.loads(_regular_bytes(p, limits or FileLimits(), "contract file").decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise FileFormatError(f"{p.name}: not a JSON contract: {exc}") from None
    if not isinstance(document, dict) or "events" not in document:
        raise FileFormatError(f"{p.name}: a JSON contract is an object with 'events' (and optionally 'expressions')")
    events = document["events"]
    if isinstance(events, list):  # a list of row objects
        if not all(isinstance(row, dict) for row in events):
            raise FileFormatError(f"{p.name}: 'events' as a list holds one object per row")
        events = {c: [row.get(c) for row in events] for c in ("time", "track", "op", "quantity", "unit")}
    if not isinstance(events, dict) or not all(isinstance(v, list) for v in events.values()):
        raise FileFormatError(f"{p.name}: 'events' is a list of rows or an object of columns (each a list)")
    columns = dict(events)
    missing = [c for c in ("time", "track", "op", "quantity", "unit") if c not in columns]
    if missing:
        raise FileFormatError(f"{p.name}: the events have no column {missing[0]!r}")
    try:
        columns = {
            "time": _int64_array([to_ms(t) for t in columns["time"]]),
            "track": _text_array(columns["track"], "track"),
            "op": _text_array(columns["op"], "op"),
            "quantity": _float64_array(columns["quantity"]),
            "unit": _text_array(columns["unit"], "unit"),
        }
    except (TypeError, ValueError) as exc:
        raise FileFormatError(f"{p.name}: {exc}") from None
    batch = events_batch(columns, tracks=document.get("tracks"), sort=sort)
    return ContractFile(batch, _expressions_from(document, p.name, allow))


# Arrays built from their buffers: the first ``pa.array`` call of a process
# imports pandas when it is installed, a second of the command line's start-up.


def _int64_array(values: list[int]) -> pa.Array:
    import numpy as np
    import pyarrow as pa

    data = np.array(values, dtype=np.int64)
    return pa.Array.from_buffers(pa.int64(), len(data), [None, pa.py_buffer(data)])


def _float64_array(values: list[Any]) -> pa.Array:
    import numpy as np
    import pyarrow as pa

    if any(isinstance(v, (bool, str)) or v is None for v in values):
        raise FileFormatError("column 'quantity' must hold numbers")
    data = np.array(values, dtype=np.float64)
    if not np.isfinite(data).all():
        i = int(np.flatnonzero(~np.isfinite(data))[0])
        raise FileFormatError(
            f"row {i} has quantity {float(data[i])}; every quantity must be a finite number "
            "(JSON's NaN and Infinity are not): correct that row"
        )
    return pa.Array.from_buffers(pa.float64(), len(data), [None, pa.py_buffer(data)])


def _text_array(values: list[Any], column: str) -> pa.Array:
    import numpy as np
    import pyarrow as pa

    if not all(isinstance(v, str) for v in values):
        raise FileFormatError(f"column {column!r} must hold texts")
    encoded = [v.encode("utf-8") for v in values]
    offsets = np.zeros(len(encoded) + 1, dtype=np.int32)
    np.cumsum([len(b) for b in encoded], out=offsets[1:])
    return pa.Array.from_buffers(pa.utf8(), len(encoded), [None, pa.py_buffer(offsets), pa.py_buffer(b"".join(encoded))])


def read_expressions(
    path: str | os.PathLike[str],
    *,
    allow: AllowedModules = (),
    limits: FileLimits | None = None,
) -> dict[str, dict[str, Any]]:
    """The expressions of a JSON contract (or a JSON file holding only
    ``{"expressions": ...}``), for a table-format contract beside it; their
    callables come from `allow`'s modules and the package's own."""
    p = Path(path)
    try:
        document = json.loads(_regular_bytes(p, limits or FileLimits(), "expressions file").decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise FileFormatError(f"{p.name}: not a JSON expressions file: {exc}") from None
    if not isinstance(document, dict) or "expressions" not in document:
        raise FileFormatError(f"{p.name}: an expressions file is an object with 'expressions'")
    return _expressions_from(document, p.name, allow)


def _expressions_from(document: dict[str, Any], name: str, allow: AllowedModules) -> dict[str, dict[str, Any]]:
    allowed = _allowed_modules(allow)  # a bad allow= is the caller's error, not the file's
    expressions: dict[str, dict[str, Any]] = {}
    found = document.get("expressions") or {}
    if not isinstance(found, dict):
        raise FileFormatError(f"{name}: 'expressions' is an object of named phrases and snappers, not {type(found).__name__}")
    for key, entry in found.items():
        if not isinstance(entry, dict) or entry.get("type") not in ("phrase", "snapper") or "fn" not in entry:
            raise FileFormatError(f"{name}: expression {key!r} needs a type (phrase or snapper) and fn")
        try:
            fn = resolve_callable(entry["fn"], entry.get("args"), allow=allowed)
        except FileFormatError as exc:
            raise FileFormatError(f"{name}: expression {key!r}: {exc}") from None
        made: dict[str, Any] = {"type": entry["type"], "fn": fn, "inp": list(entry.get("inp", []))}
        if entry["type"] == "snapper":
            made["out"] = list(entry.get("out", []))
        expressions[key] = made
    return expressions
