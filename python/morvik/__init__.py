"""morvik: contract pricing on event tables.

The engine lives in the extension module ``_morvik``; this package re-exports
its six functions and builds the everyday tools around them: contracts
(`Contract` and the builders in `morvik.products`), market data and datasets
(`Curve`, `dataset` and the model blocks), path simulators for Monte Carlo,
Greeks, backtests on observed data, portfolios in parallel, and the
``morvik`` command line.

The names load on first use (the command line starts without NumPy, pyarrow
or the engine); ``import morvik`` itself is cheap.
"""

from __future__ import annotations

import importlib
import sys
import types
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from _morvik import (
        backtest_csv,
        backtest_py,
        fd_blackscholes_price,
        fd_hullwhite_price,
        fixed_price,
        mc_price,
    )

    from . import products
    from .backtest import ObservedValues, backtest
    from .closed_form import BlackScholes, Greeks
    from .contract import EVENTS_SCHEMA, Contract, ContractError, events_batch, read_events, write_events
    from .greeks import GridGreeks, RichardsonResult, bump_greeks, grid_greeks, richardson
    from .market import (
        BsBlock,
        BsSettings,
        Curve,
        Dataset,
        FdBlock,
        FdSettings,
        FixedBlock,
        FixedSettings,
        HwBlock,
        HwSettings,
        MarketError,
        McBlock,
        McSettings,
        Stat,
        dataset,
    )
    from .portfolio import PriceOutcome, price_many
    from .pricing import METHODS, Choices, ControlVariate, Method, MonteCarloResult, monte_carlo, price
    from .scenario import FlatMarket
    from .simulators import GBM, CorrelatedGBM, CurvePaths, HullWhite, PathSimulator, StatsCollector

# name -> module that defines it, imported when the name is first asked for
_LAZY: dict[str, str] = {
    "backtest_csv": "_morvik",
    "backtest_py": "_morvik",
    "fd_blackscholes_price": "_morvik",
    "fd_hullwhite_price": "_morvik",
    "fixed_price": "_morvik",
    "mc_price": "_morvik",
    "products": "morvik.products",
    "ObservedValues": "morvik.backtest",
    "backtest": "morvik.backtest",
    "BlackScholes": "morvik.closed_form",
    "Greeks": "morvik.closed_form",
    "EVENTS_SCHEMA": "morvik.contract",
    "Contract": "morvik.contract",
    "ContractError": "morvik.contract",
    "events_batch": "morvik.contract",
    "read_events": "morvik.contract",
    "write_events": "morvik.contract",
    "GridGreeks": "morvik.greeks",
    "RichardsonResult": "morvik.greeks",
    "bump_greeks": "morvik.greeks",
    "grid_greeks": "morvik.greeks",
    "richardson": "morvik.greeks",
    "BsBlock": "morvik.market",
    "BsSettings": "morvik.market",
    "Curve": "morvik.market",
    "Dataset": "morvik.market",
    "FdBlock": "morvik.market",
    "FdSettings": "morvik.market",
    "FixedBlock": "morvik.market",
    "FixedSettings": "morvik.market",
    "HwBlock": "morvik.market",
    "HwSettings": "morvik.market",
    "MarketError": "morvik.market",
    "McBlock": "morvik.market",
    "McSettings": "morvik.market",
    "Stat": "morvik.market",
    "dataset": "morvik.market",
    "PriceOutcome": "morvik.portfolio",
    "price_many": "morvik.portfolio",
    "METHODS": "morvik.pricing",
    "Choices": "morvik.pricing",
    "ControlVariate": "morvik.pricing",
    "Method": "morvik.pricing",
    "MonteCarloResult": "morvik.pricing",
    "monte_carlo": "morvik.pricing",
    "price": "morvik.pricing",
    "FlatMarket": "morvik.scenario",
    "GBM": "morvik.simulators",
    "CorrelatedGBM": "morvik.simulators",
    "CurvePaths": "morvik.simulators",
    "HullWhite": "morvik.simulators",
    "PathSimulator": "morvik.simulators",
    "StatsCollector": "morvik.simulators",
}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'morvik' has no attribute {name!r}")
    loaded = importlib.import_module(module)
    value = loaded if name == "products" else getattr(loaded, name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))


class _Package(types.ModuleType):
    """Keeps a function named like its submodule (`morvik.backtest`) when the
    import system binds the submodule to the package after loading it."""

    def __setattr__(self, name: str, value: Any) -> None:
        if isinstance(value, types.ModuleType) and _LAZY.get(name) == f"morvik.{name}":
            value = getattr(value, name)
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Package

__all__ = [
    "EVENTS_SCHEMA",
    "GBM",
    "METHODS",
    "BlackScholes",
    "BsBlock",
    "BsSettings",
    "Choices",
    "Contract",
    "ContractError",
    "ControlVariate",
    "CorrelatedGBM",
    "CurvePaths",
    "Curve",
    "Dataset",
    "FdBlock",
    "FdSettings",
    "FixedBlock",
    "FixedSettings",
    "FlatMarket",
    "Greeks",
    "GridGreeks",
    "HullWhite",
    "HwBlock",
    "HwSettings",
    "MarketError",
    "Method",
    "McBlock",
    "McSettings",
    "MonteCarloResult",
    "ObservedValues",
    "PathSimulator",
    "PriceOutcome",
    "RichardsonResult",
    "Stat",
    "StatsCollector",
    "backtest",
    "backtest_csv",
    "backtest_py",
    "bump_greeks",
    "dataset",
    "events_batch",
    "fd_blackscholes_price",
    "fd_hullwhite_price",
    "fixed_price",
    "grid_greeks",
    "mc_price",
    "monte_carlo",
    "price",
    "price_many",
    "products",
    "read_events",
    "richardson",
    "write_events",
]
