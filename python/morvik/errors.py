"""The package's errors and warnings, one family: every error is a
`MorvikError`, every warning a `MorvikWarning`.

The public face of `morvik._base.errors`."""

from __future__ import annotations

from ._base.errors import (
    ArgumentError,
    ArgumentTypeError,
    BacktestError,
    BootstrapError,
    CalibrationError,
    ContractError,
    CurveWarning,
    EngineError,
    FileFormatError,
    GridWarning,
    ImpliedVolError,
    MarketError,
    MorvikError,
    MorvikWarning,
    PricingError,
    ScheduleError,
    StaleObservationWarning,
    UnitWarning,
    UnknownKeyWarning,
)

__all__ = [
    "ArgumentError",
    "ArgumentTypeError",
    "BacktestError",
    "BootstrapError",
    "CalibrationError",
    "ContractError",
    "CurveWarning",
    "EngineError",
    "FileFormatError",
    "GridWarning",
    "ImpliedVolError",
    "MarketError",
    "MorvikError",
    "MorvikWarning",
    "PricingError",
    "ScheduleError",
    "StaleObservationWarning",
    "UnitWarning",
    "UnknownKeyWarning",
]
