"""morvik: contract pricing on event tables.

The engine lives in the extension module ``_morvik``; this package re-exports
its six functions and grows the user-facing API around them.
"""

from _morvik import (
    backtest_csv,
    backtest_py,
    fd_blackscholes_price,
    fd_hullwhite_price,
    fixed_price,
    mc_price,
)

__all__ = [
    "backtest_csv",
    "backtest_py",
    "fd_blackscholes_price",
    "fd_hullwhite_price",
    "fixed_price",
    "mc_price",
]
