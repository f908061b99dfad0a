"""The package's one family of errors and warnings.

Every error the package raises on purpose is a `MorvikError`; each class
also stays a subclass of the builtin it was before (`ValueError` for bad
input), so ``except ValueError`` written against an earlier release keeps
working. Every warning is a `MorvikWarning` (a `UserWarning`), so one
filter can silence or raise them all. The classes live here, in one place,
and each is re-exported where users met it before (`morvik.market`,
`morvik.contract`, ...)."""

from __future__ import annotations

from collections.abc import Callable
from types import TracebackType

__all__ = [
    "ArgumentError",
    "ArgumentTypeError",
    "BacktestError",
    "BootstrapError",
    "CalibrationError",
    "CalibrationWarning",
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


class MorvikError(Exception):
    """Any error the package raises: ``except morvik.MorvikError`` catches them all."""


class ArgumentError(MorvikError, ValueError):
    """An argument that no function of the package can use (a time, a
    library name, an option) where no more specific class applies."""


class ArgumentTypeError(MorvikError, TypeError):
    """An argument of a type the function cannot take (a bool for a time, a
    value a file cannot hold); a `TypeError` as before."""


class ContractError(MorvikError, ValueError):
    """A contract that the engines would refuse or misread."""


class MarketError(MorvikError, ValueError):
    """Market data or model parameters that the engines would refuse."""


class BootstrapError(MarketError):
    """Quotes from which no positive, finite discount curve can be built."""


class CalibrationError(MarketError):
    """Swaption volatilities the model cannot reproduce."""


class ScheduleError(MorvikError, ValueError):
    """A schedule, calendar, convention or day count that cannot be used."""


class ImpliedVolError(MorvikError, ValueError):
    """A price that no volatility reproduces (outside the no-arbitrage bounds)."""


class PricingError(MorvikError, ValueError):
    """A pricing, risk or portfolio call whose options do not fit together
    (a method, a simulator, a sample size)."""


class BacktestError(MorvikError, ValueError):
    """Observed values a backtest cannot replay."""


class FileFormatError(MorvikError, ValueError):
    """A file that is not in a format this reader understands."""


class EngineError(MorvikError, RuntimeError):
    """The engine refused the contract or the dataset; the message is the
    engine's own chain of causes."""


class engine_errors:  # noqa: N801 (used as a function: `with engine_errors(hint):`)
    """Around a call into `_morvik`: the engine's own refusal (a plain
    `RuntimeError`) comes out as an `EngineError` with the same text and the
    original as its cause; `hint` may add a sentence of the package's (what
    in the caller's data the engine's words point at). Anything else passes
    untouched: the engine hands back a callback's KeyboardInterrupt or
    SystemExit as the very object raised, and a `RuntimeError` subclass is
    not the engine's. (A class rather than a generator: it wraps every
    pricing call, and costs a tenth as much.)"""

    __slots__ = ("_hint",)

    def __init__(self, hint: Callable[[str], str] | None = None) -> None:
        self._hint = hint

    def __enter__(self) -> None:
        return None

    def __exit__(self, kind: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None) -> None:
        if kind is not RuntimeError:
            return
        text = str(exc)
        extra = self._hint(text) if self._hint is not None else ""
        raise EngineError(f"{text}\n{extra}" if extra else text) from exc


class MorvikWarning(UserWarning):
    """Any warning the package gives."""


class CalibrationWarning(MorvikWarning):
    """A calibration returned its best fit, which misses a quote by more
    than the tolerance asked for."""


class CurveWarning(MorvikWarning):
    """A curve the engine reads differently from what it most likely means."""


class GridWarning(MorvikWarning):
    """The grid is too narrow for the contract (prices lose the mass beyond
    its edge) or surely too coarse (its estimated error passes 1%)."""


class StaleObservationWarning(MorvikWarning):
    """A backtest used an observation much older than the time it values."""


class UnitWarning(MorvikWarning):
    """A rate, yield or volatility that looks like percent where a decimal
    is read (20 for 0.2), or a time that looks like years or days where
    milliseconds since 1970 are read."""


class UnknownKeyWarning(MorvikWarning):
    """A dataset key that no engine reads: most likely misspelt."""
