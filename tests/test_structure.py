"""The package's shape: layers without cycles, one error family, and the
old module paths still working for one release."""

from __future__ import annotations

import importlib
import inspect
import pkgutil
import subprocess
import types
import sys
import warnings
from pathlib import Path

import pytest

import morvik
from morvik.errors import MorvikError, MorvikWarning

ROOT = Path(__file__).resolve().parents[1]


def test_no_import_cycles_and_no_import_reaches_up_a_layer() -> None:
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "import_cycles.py")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "0 cycles, 0 upward imports" in done.stdout


def _modules() -> list[types.ModuleType]:
    names = [m.name for m in pkgutil.walk_packages(morvik.__path__, "morvik.")
             if m.name not in ("morvik.__main__",)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return [importlib.import_module(n) for n in names]


def test_every_error_and_warning_of_the_package_is_of_its_family() -> None:
    found = {
        cls for module in _modules() for cls in vars(module).values() if inspect.isclass(cls)
        if issubclass(cls, BaseException) and cls.__module__.startswith("morvik")
    }
    assert len(found) >= 14
    strays = [c.__qualname__ for c in found if not issubclass(c, (MorvikError, MorvikWarning))]
    assert not strays
    # and each kept the builtin that callers caught before
    from morvik.errors import ContractError, EngineError, ImpliedVolError, MarketError
    assert all(issubclass(c, ValueError) for c in (ContractError, MarketError, ImpliedVolError))
    assert issubclass(EngineError, RuntimeError)


@pytest.mark.parametrize(("old", "name", "home"), [
    ("morvik.simulators", "GBM", "morvik.models.black_scholes"),
    ("morvik.simulators", "HullWhite", "morvik.models.hull_white"),
    ("morvik.scenario", "FlatMarket", "morvik.models.flat_market"),
    ("morvik.closed_form", "BlackScholes", "morvik.models.black_scholes"),
    ("morvik.hull_white", "calibrate_hull_white", "morvik.models.hull_white"),
    ("morvik.grid", "GridWarning", "morvik._base.errors"),
    ("morvik.grid", "sized_dataset", "morvik.pricing.grid"),
    ("morvik.greeks", "bump_greeks", "morvik.risk.bump"),
    ("morvik.bootstrap", "Deposit", "morvik.market.bootstrap"),
    ("morvik.bootstrap", "bootstrap_curve", "morvik.market.curve"),
    ("morvik.schedule", "Schedule", "morvik.market.schedule"),
    ("morvik.rates", "swap", "morvik.products.rates"),
    ("morvik.book", "price_book", "morvik.portfolio.book"),
    ("morvik.checks", "CurveWarning", "morvik._base.errors"),
])
def test_old_module_paths_forward_with_a_warning(old: str, name: str, home: str) -> None:
    module = importlib.import_module(old)
    with pytest.warns(DeprecationWarning, match=rf"{old}\.{name} is now "):
        value = getattr(module, name)
    assert value is getattr(importlib.import_module(home), name)
    with pytest.raises(AttributeError):
        getattr(module, "no_such_name")


def test_the_old_backtest_path_leaves_the_backtest_function_in_place() -> None:
    import morvik.backtest  # noqa: F401  (binds the old module path on the package)

    assert callable(morvik.backtest) and morvik.backtest is morvik.observed.backtest


def test_stored_payoff_names_stay_public_paths() -> None:
    from morvik.files import resolve_callable
    from morvik.products import VanillaPayoff

    assert VanillaPayoff.__module__ == "morvik.products"
    assert resolve_callable("morvik.products:VanillaPayoff") is VanillaPayoff


def _public_members(obj: type) -> list[tuple[str, object]]:
    out = []
    for name, member in vars(obj).items():
        if name.startswith("_"):
            continue
        fn = member.fget if isinstance(member, property) else getattr(member, "__func__", member)
        if inspect.isfunction(fn):
            out.append((name, fn))
    return out


def test_every_public_name_and_method_has_a_docstring() -> None:
    missing = []
    for module in _modules():
        name = module.__name__
        if any(part.startswith("_") for part in name.split(".")) or "moved_module" in repr(
                getattr(module, "__getattr__", None)):
            continue  # private modules, and the old paths that forward their names
        for attr in getattr(module, "__all__", ()):
            obj = getattr(module, attr)
            if inspect.ismodule(obj) or not (inspect.isclass(obj) or inspect.isfunction(obj)):
                continue
            if not (obj.__doc__ or "").strip():
                missing.append(f"{name}.{attr}")
            if inspect.isclass(obj) and obj.__module__.startswith("morvik"):
                missing += [f"{name}.{attr}.{m}" for m, fn in _public_members(obj) if not (fn.__doc__ or "").strip()]
    assert not sorted(set(missing))
