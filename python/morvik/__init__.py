"""morvik: contract pricing on event tables.

The engine lives in the extension module ``_morvik``; this package re-exports
its six functions and builds the everyday tools around them: contracts
(`Contract` and the builders in `morvik.products`), market data and datasets
(`Curve`, `dataset` and the model blocks), path simulators for Monte Carlo,
Greeks, backtests on observed data, portfolios in parallel, and the
``morvik`` command line.
"""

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
from .pricing import METHODS, Choices, Method, MonteCarloResult, monte_carlo, price
from .scenario import FlatMarket
from .simulators import GBM, CorrelatedGBM, CurvePaths, HullWhite, PathSimulator, StatsCollector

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
