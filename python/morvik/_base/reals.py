"""One reading of a user's number: a real, finite float, or a refusal that names it.

`float()` alone lets through what a price cannot use and fails on the rest
with builtin errors that name nothing: a complex number or a text is a
`TypeError` or `ValueError`, an integer beyond the double range an
`OverflowError`, a NaN passes every comparison after it."""

from __future__ import annotations

import math
import numbers

from .errors import ArgumentTypeError, MorvikError


def real(value: object, what: str, error: type[MorvikError], type_error: type[MorvikError] = ArgumentTypeError) -> float:
    """`value` as a float, or an error naming `what`: bools, complex numbers,
    texts and None are `type_error`, integers too large for a double `error`."""
    if type(value) is float:  # the common case, without the abstract class's check
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise type_error(f"{what} must be a real number, not {value!r}"[:300])
    try:
        return float(value)
    except OverflowError:
        digits = len(str(abs(value))) if isinstance(value, int) else None
        raise error(f"{what}, an integer of {digits} digits, is too large for a floating-point number") from None


def finite_real(value: object, what: str, error: type[MorvikError],
                type_error: type[MorvikError] = ArgumentTypeError) -> float:
    """`real`, refused unless finite."""
    v = real(value, what, error, type_error)
    if not math.isfinite(v):
        raise error(f"{what} must be finite, not {v}")
    return v
