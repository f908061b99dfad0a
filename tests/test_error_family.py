"""One `except MorvikError` catches every error the package raises, and
code written against the builtins it raised before keeps catching them."""

from __future__ import annotations

from pathlib import Path
from typing import Any, Callable

import _morvik
import pyarrow as pa
import pytest

import morvik
from morvik import FlatMarket, backtest, monte_carlo, price
from morvik import products as P
from morvik.errors import (
    ArgumentError,
    ArgumentTypeError,
    BacktestError,
    EngineError,
    FileFormatError,
    MarketError,
    MorvikError,
    PricingError,
)
from morvik.files import read_dataset, write_dataset
from morvik.frames import to_frame
from morvik.models import GBM
from morvik.times import to_ms

M = FlatMarket(paths=200)
CALL = P.european_option(M.asset, M.time(1.0), 100.0)


def _unreadable_dataset(tmp: Path) -> Any:
    path = tmp / "market.ini"
    path.write_text("BASE = USD\n")
    return read_dataset(path)


def _no_time_column(tmp: Path) -> Any:
    return backtest(CALL, pa.table({M.asset: [100.0]}), M.base)


CASES: list[tuple[str, Callable[[Path], Any], type[MorvikError], type[Exception], str]] = [
    ("time text", lambda tmp: to_ms("next tuesday"), ArgumentError, ValueError, "as an ISO 8601 time"),
    ("time of a bool", lambda tmp: to_ms(True), ArgumentTypeError, TypeError, "not bool"),
    ("frame library", lambda tmp: to_frame([{"a": 1}], "excel"),  # type: ignore[arg-type]
     ArgumentError, ValueError, "'pandas' or 'polars'"),
    ("price method", lambda tmp: price(CALL, M.dataset("fixed"), "nope"),  # type: ignore[arg-type]
     PricingError, ValueError, "unknown method 'nope'"),
    ("mc without a simulator", lambda tmp: price(CALL, M.dataset("mc"), "mc"), PricingError, ValueError, "needs a simulator"),
    # a block the method needs, named before the engine reads the first key it lacks
    ("dataset without its block", lambda tmp: price(CALL, M.dataset("fixed"), "mc", py_state=M.simulator()),
     MarketError, ValueError, "'mc' needs a MC block"),
    # the engine's own refusal, in the engine's own words
    ("engine refusal", lambda tmp: price(CALL, _negative_seed(), "mc", py_state=M.simulator()),
     EngineError, RuntimeError, "Error in value of SEED"),
    ("backtest observations", _no_time_column, BacktestError, ValueError, "need a 'time' column"),
    ("file suffix", _unreadable_dataset, FileFormatError, ValueError, "market.ini"),
    ("curve storage", lambda tmp: write_dataset(M.dataset("fixed"), tmp / "d.json", curves="xml"),  # type: ignore[arg-type]
     ArgumentError, ValueError, "curves must be"),
]


@pytest.mark.parametrize(("call", "family", "builtin", "text"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_errors_of_every_layer_are_morvik_errors_and_their_old_builtin(
    tmp_path: Path, call: Callable[[Path], Any], family: type[MorvikError], builtin: type[Exception], text: str
) -> None:
    with pytest.raises(MorvikError) as caught:
        call(tmp_path)
    assert type(caught.value) is family
    assert isinstance(caught.value, builtin)
    assert text in str(caught.value)


def _negative_seed() -> Any:
    data = M.dataset("mc")
    data["MC"] = {"PATHS": 10, "SEED": -1}
    return data


def test_an_engine_error_keeps_the_engines_text_and_the_raw_engine_is_unchanged() -> None:
    data = _negative_seed()
    with pytest.raises(EngineError) as wrapped:
        price(CALL, data, "mc", py_state=M.simulator())
    raw = wrapped.value.__cause__
    assert type(raw) is RuntimeError and str(raw) == str(wrapped.value)
    with pytest.raises(RuntimeError) as direct:
        _morvik.mc_price(CALL.to_batch(), M.simulator(), dict(data), {})
    assert type(direct.value) is RuntimeError and str(direct.value) == str(raw)


class Interrupting(GBM):
    """A simulator whose advance raises `exc` (as a user's might)."""

    def __init__(self, exc: BaseException) -> None:
        curves = M.curves()
        super().__init__(M.asset, curves[M.asset], M.vol, curves[M.base], paths=M.paths, seed=1)
        self.exc = exc

    def advance(self, year_fraction: float) -> Any:
        raise self.exc


@pytest.mark.parametrize("make", [KeyboardInterrupt, lambda: SystemExit(3)], ids=["ctrl_c", "exit"])
@pytest.mark.parametrize("entry", ["price", "monte_carlo"])
def test_a_callbacks_own_exception_reaches_the_caller_as_the_same_object(entry: str, make: Callable[[], BaseException]) -> None:
    exc = make()
    sim = Interrupting(exc)
    with pytest.raises(type(exc)) as raised:
        if entry == "price":
            price(CALL, M.dataset("mc"), "mc", py_state=sim)
        else:
            monte_carlo(CALL, M.dataset("mc"), sim)
    assert raised.value is exc
    assert raised.value.__cause__ is None


def test_an_exception_raised_around_the_engine_call_is_not_wrapped() -> None:
    # reset runs in Python before the engine: a user's RuntimeError stays theirs
    boom = RuntimeError("seed store offline")

    class Failing(Interrupting):
        def reset(self, *args: Any, **kwargs: Any) -> None:
            raise boom

    with pytest.raises(RuntimeError) as raised:
        monte_carlo(CALL, M.dataset("mc"), Failing(ValueError("unused")))
    assert raised.value is boom


def test_an_ordinary_callback_failure_is_an_engine_error_naming_it() -> None:
    with pytest.raises(EngineError, match="caused by \nZeroDivisionError: no paths today"):
        price(CALL, M.dataset("mc"), "mc", py_state=Interrupting(ZeroDivisionError("no paths today")))


def test_the_family_is_listed_in_one_place() -> None:
    assert issubclass(ArgumentTypeError, TypeError) and issubclass(ArgumentTypeError, MorvikError)
    assert morvik.errors.ArgumentTypeError is ArgumentTypeError
