"""The products' payoff classes whose formula the engine has compiled.

A phrase or snapper callable with a `native_formula()` method tells the
engine "I compute the core's formula X with these parameters": the engine
then evaluates that formula itself instead of calling back into Python, so
the contract is valued on every thread with the interpreter's lock released
(Monte Carlo block by block). The class's own ``__call__`` stays: it
computes the same numbers (to the last bits of a logarithm or exponential)
for anyone who calls it.
"""

from __future__ import annotations

from typing import ClassVar

__all__ = ["CompiledFormula", "FormulaDescription"]

FormulaDescription = tuple[str, tuple[float | bool, ...]]
"""A formula's name and parameters, as `native_formula()` returns them."""


class CompiledFormula:
    """Mixin of a payoff class computing one of the engine's formulas.

    A subclass names the formula in `FORMULA` and gives its parameters in
    `formula_parameters`. A further subclass with its own ``__call__``
    computes something else, so it is called instead."""

    FORMULA: ClassVar[str]

    def formula_parameters(self) -> tuple[float | bool, ...]:
        """The formula's parameters, in the engine's order."""
        raise NotImplementedError

    def native_formula(self) -> FormulaDescription | None:
        """The engine's formula this object computes, or None when its
        ``__call__`` is a subclass's own (then the engine calls it)."""
        for cls in type(self).__mro__:
            if "FORMULA" in vars(cls):
                if getattr(type(self), "__call__") is not getattr(cls, "__call__"):
                    return None
                formula: str = vars(cls)["FORMULA"]
                return formula, self.formula_parameters()
        return None
