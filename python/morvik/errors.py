"""The package's errors and warnings, one family: every error is a
`MorvikError`, every warning a `MorvikWarning`.

The public face of `morvik._base.errors`."""

from __future__ import annotations

from ._base.errors import *  # noqa: F403  (the whole family: its list lives in one place)
from ._base.errors import __all__ as __all__
