"""Type stubs of the extension module `_morvik`.

`events_rb` is a pyarrow `RecordBatch` or any object with the Arrow
PyCapsule method ``__arrow_c_array__`` (a struct array). The `py_state`
object receives statistics through ``set_stat(key, value)``; for
`mc_price` it also simulates the paths (``advance(year_fraction)`` returns
the step's discount factor, ``get_value(name)`` an asset's value on every
path), and for `backtest_py` it answers ``get_value(name, time_ms)``.
"""

from typing import Any, Protocol

class _ArrowArrayExportable(Protocol):
    def __arrow_c_array__(self, requested_schema: object | None = ...) -> tuple[object, object]: ...

_Events = _ArrowArrayExportable | Any
_Dataset = dict[str, Any]
_Expressions = dict[str, dict[str, Any]]

def fixed_price(events_rb: _Events, py_state: object, dataset: _Dataset, expressions: _Expressions) -> float: ...
def mc_price(events_rb: _Events, py_state: object, dataset: _Dataset, expressions: _Expressions) -> float: ...
def fd_hullwhite_price(events_rb: _Events, py_state: object, dataset: _Dataset, expressions: _Expressions) -> float: ...
def fd_blackscholes_price(events_rb: _Events, py_state: object, dataset: _Dataset, expressions: _Expressions) -> float: ...
def backtest_py(events_rb: _Events, py_state: object, expressions: _Expressions, base: str) -> None: ...
def backtest_csv(events_rb: _Events, py_state: object, _filename: str, base: str, expressions: _Expressions) -> None: ...
