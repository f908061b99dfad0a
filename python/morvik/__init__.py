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
    from ._base.errors import ContractError, MarketError, MorvikError, MorvikWarning
    from ._base.methods import Method, METHODS
    from .contract.builder import Contract, events_batch, EVENTS_SCHEMA, read_events, write_events
    from .market.blocks import BsBlock, BsSettings, Dataset, dataset, FdBlock, FdSettings, FixedBlock, FixedSettings, HwBlock, HwSettings, McBlock, McSettings, Stat
    from .market.curve import Curve
    from .models.base import CurvePaths, PathSimulator, StatsCollector
    from .models.black_scholes import BlackScholes, CorrelatedGBM, GBM, Greeks
    from .models.flat_market import FlatMarket
    from .models.hull_white import HullWhite
    from .observed import backtest, ObservedValues
    from .portfolio.workers import price_many, PriceOutcome
    from .pricing.mc import Choices, ControlVariate, monte_carlo, MonteCarloResult
    from .pricing.engines import price
    from .risk.bump import bump_greeks
    from .risk.greeks import grid_greeks, GridGreeks, richardson, RichardsonResult

# name -> module that defines it, imported when the name is first asked for
_LAZY: dict[str, str] = {
    "backtest_csv": "_morvik",
    "backtest_py": "_morvik",
    "fd_blackscholes_price": "_morvik",
    "fd_hullwhite_price": "_morvik",
    "fixed_price": "_morvik",
    "mc_price": "_morvik",
    "products": "morvik.products",
    "ObservedValues": "morvik.observed",
    "backtest": "morvik.observed",
    "BlackScholes": "morvik.models.black_scholes",
    "Greeks": "morvik.models.black_scholes",
    "GBM": "morvik.models.black_scholes",
    "CorrelatedGBM": "morvik.models.black_scholes",
    "HullWhite": "morvik.models.hull_white",
    "CurvePaths": "morvik.models.base",
    "PathSimulator": "morvik.models.base",
    "StatsCollector": "morvik.models.base",
    "FlatMarket": "morvik.models.flat_market",
    "EVENTS_SCHEMA": "morvik.contract.builder",
    "Contract": "morvik.contract.builder",
    "events_batch": "morvik.contract.builder",
    "read_events": "morvik.contract.builder",
    "write_events": "morvik.contract.builder",
    "ContractError": "morvik._base.errors",
    "MarketError": "morvik._base.errors",
    "MorvikError": "morvik._base.errors",
    "MorvikWarning": "morvik._base.errors",
    "GridGreeks": "morvik.risk.greeks",
    "RichardsonResult": "morvik.risk.greeks",
    "grid_greeks": "morvik.risk.greeks",
    "richardson": "morvik.risk.greeks",
    "bump_greeks": "morvik.risk.bump",
    "Curve": "morvik.market.curve",
    "BsBlock": "morvik.market.blocks",
    "BsSettings": "morvik.market.blocks",
    "Dataset": "morvik.market.blocks",
    "FdBlock": "morvik.market.blocks",
    "FdSettings": "morvik.market.blocks",
    "FixedBlock": "morvik.market.blocks",
    "FixedSettings": "morvik.market.blocks",
    "HwBlock": "morvik.market.blocks",
    "HwSettings": "morvik.market.blocks",
    "McBlock": "morvik.market.blocks",
    "McSettings": "morvik.market.blocks",
    "Stat": "morvik.market.blocks",
    "dataset": "morvik.market.blocks",
    "PriceOutcome": "morvik.portfolio.workers",
    "price_many": "morvik.portfolio.workers",
    "METHODS": "morvik._base.methods",
    "Method": "morvik._base.methods",
    "Choices": "morvik.pricing.mc",
    "ControlVariate": "morvik.pricing.mc",
    "MonteCarloResult": "morvik.pricing.mc",
    "monte_carlo": "morvik.pricing.mc",
    "price": "morvik.pricing.engines",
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
    """Keeps a function named like a submodule (`morvik.backtest`, whose old
    module path still imports) when the import system binds the submodule
    to the package after loading it."""

    def __setattr__(self, name: str, value: Any) -> None:
        home = _LAZY.get(name)
        if isinstance(value, types.ModuleType) and home is not None and home != value.__name__:
            value = getattr(importlib.import_module(home), name)
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Package

__all__ = [
    "BlackScholes",
    "BsBlock",
    "BsSettings",
    "Choices",
    "Contract",
    "ContractError",
    "ControlVariate",
    "CorrelatedGBM",
    "Curve",
    "CurvePaths",
    "Dataset",
    "EVENTS_SCHEMA",
    "FdBlock",
    "FdSettings",
    "FixedBlock",
    "FixedSettings",
    "FlatMarket",
    "GBM",
    "Greeks",
    "GridGreeks",
    "HullWhite",
    "HwBlock",
    "HwSettings",
    "METHODS",
    "MarketError",
    "McBlock",
    "McSettings",
    "Method",
    "MonteCarloResult",
    "MorvikError",
    "MorvikWarning",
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
