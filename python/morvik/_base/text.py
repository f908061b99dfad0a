"""Small texts that messages of several layers share."""

from __future__ import annotations

from typing import Any

import numpy as np

__all__ = ["shape_text"]


def shape_text(value: Any) -> str:
    """What a returned value is, for an error message: an array's dtype and
    shape, or else its type."""
    if isinstance(value, np.ndarray):
        return f"a {value.dtype} array of shape {value.shape}"
    return f"a {type(value).__name__}"
