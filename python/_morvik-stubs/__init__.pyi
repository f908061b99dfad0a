"""Type stubs of the extension module `_morvik`.

`events_rb` is a pyarrow `RecordBatch` or any object with the Arrow
PyCapsule method ``__arrow_c_array__`` (a struct array). The `py_state`
object receives statistics through ``set_stat(key, value)``; for
`mc_price` it also simulates the paths (``advance(year_fraction)`` returns
the step's discount factor, ``get_value(name)`` an asset's value on every
path), and for `backtest_py` it answers ``get_value(name, time_ms)``.
`mc_price` also takes a `NativePaths` as `py_state`: paths simulated in
the core, with no Python call per event.

An expression's ``fn`` with a method ``native_formula()`` returning
``(name, parameters)`` (a str and a tuple of numbers and bools) is replaced
by that formula of the core (``running_sum``, ``average_payoff``,
``vanilla_payoff``, ``above``, ``barrier_monitor``, ``one_minus``,
``difference``), computed without calling ``fn``; a method returning None,
or a formula that does not take the entry's inputs, leaves ``fn`` called.
"""

from collections.abc import Callable, Sequence
from typing import Any, Literal, Protocol, TypeVar

import numpy as np

class _ArrowArrayExportable(Protocol):
    def __arrow_c_array__(self, requested_schema: object | None = ...) -> tuple[object, object]: ...

_Events = _ArrowArrayExportable | Any
_Dataset = dict[str, Any]
_Expressions = dict[str, dict[str, Any]]
_T = TypeVar("_T")

def fixed_price(events_rb: _Events, py_state: object, dataset: _Dataset, expressions: _Expressions) -> float: ...
def mc_price(events_rb: _Events, py_state: object, dataset: _Dataset, expressions: _Expressions) -> float: ...
def fd_hullwhite_price(events_rb: _Events, py_state: object, dataset: _Dataset, expressions: _Expressions) -> float: ...
def fd_blackscholes_price(events_rb: _Events, py_state: object, dataset: _Dataset, expressions: _Expressions) -> float: ...
def backtest_py(events_rb: _Events, py_state: object, expressions: _Expressions, base: str) -> None: ...
def backtest_csv(events_rb: _Events, py_state: object, _filename: str, base: str, expressions: _Expressions) -> None: ...
def fixed_price_many(events_list: list[_Events] | tuple[_Events, ...], dataset: _Dataset) -> list[float | Exception]: ...
def events_capsules(time: np.ndarray, track: np.ndarray, op: np.ndarray, quantity: np.ndarray, unit: np.ndarray,
                    tracks: Sequence[str], ops: Sequence[str], units: Sequence[str], /) -> tuple[object, object]:
    """The Arrow PyCapsule pair (schema, array) of the events batch of these columns (int64, quantity float64;
    track, op and unit keys of the three word sequences), made without pyarrow; the values are copied."""
def reusing_buffers(fn: Callable[..., _T], /, *args: Any, **kwargs: Any) -> _T:
    """fn(*args, **kwargs), the large value buffers of the engine calls it makes on this thread kept for reuse
    (at most 512 MiB) and freed when it returns."""

_CurveTriple = tuple[str, Sequence[float], Sequence[float]]

class NativePaths:
    """Paths simulated in the engine's core (made by gbm_paths or hull_white_paths)."""

    stats: dict[str, Any]
    @property
    def paths(self) -> int: ...
    @property
    def blocks(self) -> int: ...
    @property
    def time(self) -> float: ...
    threads: int
    @property
    def unsimulated(self) -> list[str]: ...
    @property
    def factor(self) -> np.ndarray: ...
    def reset(self, streams: Sequence[Any], *, normals: Literal["box-muller", "ziggurat"] = "box-muller") -> None: ...
    def reset_seeded(self, words: Sequence[int], pool_size: int, *,
                     normals: Literal["box-muller", "ziggurat"] = "box-muller") -> None: ...
    def reset_prepared(self, times: Sequence[float], normals: np.ndarray) -> None: ...
    def advance(self, year_fraction: float) -> float | np.ndarray: ...
    def get_value(self, name: str) -> np.ndarray | None: ...
    def bond_price(self, maturity: float) -> np.ndarray: ...
    def set_stat(self, key: str, value: Any) -> None: ...

def gbm_paths(names: Sequence[str], forwards: Sequence[_CurveTriple], discount: _CurveTriple,
              vol_times: Sequence[float], vols: Sequence[float], correlation: Sequence[float], paths: int,
              antithetic: bool, threads: int) -> NativePaths: ...
def hull_white_paths(discount: _CurveTriple, mean_reversion: float, vol: float, factor_name: str | None,
                     bonds: Sequence[tuple[str, float]], paths: int, antithetic: bool, threads: int) -> NativePaths: ...
