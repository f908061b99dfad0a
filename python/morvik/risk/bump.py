"""Greeks by bumping and repricing: `bump_greeks`."""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from typing import Any

from .._base.methods import Method
from ..market.blocks import FdSettings
from ..models.base import PathSimulator
from ..models.black_scholes import Greeks
from ..models.flat_market import FlatMarket
from ..models.registry import grid_model_for, model_for
from ..pricing.grid import sized_dataset
from ..pricing.mc import monte_carlo
from ..pricing.engines import ContractLike, as_batch, price, resolve
from .report import risk

__all__ = ["bump_greeks"]


def bump_greeks(
    contract: ContractLike,
    market: FlatMarket | Mapping[str, Any],
    method: Method = "fd_bs",
    *,
    expressions: Mapping[str, Any] | None = None,
    simulator: Callable[[Mapping[str, Any]], PathSimulator] | None = None,
    spot_bump: float = 0.01,
    vol_bump: float = 0.01,
    rate_bump: float = 1e-4,
) -> Greeks:
    """Central-difference Greeks by repricing: delta and gamma for a relative
    `spot_bump`, vega per unit of volatility, rho per unit of rate (dividend
    yield fixed). On a grid every repricing uses the grid sized for the
    unbumped market, so the bumps do not move the nodes.

    `market` is a `FlatMarket` or any dataset. On a dataset the figures come
    from `morvik.risk.risk` (delta and gamma read off the grid on the
    finite-difference engines; `simulator` builds the Monte Carlo simulator
    from a dataset, else its ``SIMULATOR`` table does). An engine without a
    volatility to bump (fixed pricing; Hull-White on a `FlatMarket`) has
    vega 0."""
    if not isinstance(market, FlatMarket):
        report = risk(contract, market, method, expressions=expressions, simulator=simulator, curves=[],
                      key_tenors=None, rate_bump=rate_bump, vol_bump=vol_bump, spot_bump=spot_bump)
        return Greeks(report.price, report.delta if report.delta is not None else 0.0,
                      report.gamma if report.gamma is not None else 0.0,
                      report.vega if report.vega is not None else 0.0,
                      report.rho if report.rho is not None else 0.0)
    events, exprs = resolve(contract, expressions)
    model = model_for(method)
    fd: FdSettings | None = None
    spot_on_grid = False
    if model.grid:
        grid = grid_model_for(method)
        events = as_batch(events)
        sized, _ = sized_dataset(events, market.dataset(method), grid.method)
        fd = sized["FD"]
        spot_on_grid = grid.spot_on_grid

    def at(**changes: Any) -> float:
        bumped = market.replace(**changes)
        data = bumped.dataset(method)
        if method == "mc":
            return monte_carlo(events, data, bumped.simulator(), expressions=exprs, progress=False).price
        if fd is not None:
            data["FD"] = fd
            # the contract itself: dates that follow the grid are laid on it
            return price(contract, data, method, expressions=expressions)
        return price(events, data, method, expressions=exprs)

    base = at()
    s = market.spot
    if spot_on_grid and fd is not None:
        # The grid is centred on the spot, so bumping the spot slides the
        # nodes past the payoff's kinks and the second difference picks up
        # the change in discretisation error (several per cent of gamma).
        # A bump of a whole number of node spacings in log space translates
        # the grid onto itself instead.
        dx = float(fd["MAX_X"]) / int(fd["N_X"])
        steps = max(1, round(math.log1p(spot_bump) / dx))
        s_up, s_down = s * math.exp(steps * dx), s * math.exp(-steps * dx)
    else:
        s_up, s_down = s * (1.0 + spot_bump), s * (1.0 - spot_bump)
    up, down = at(spot=s_up), at(spot=s_down)
    # Three-point differences on the (possibly uneven) points s_down, s, s_up.
    du, dd = s_up - s, s - s_down
    delta = (dd * dd * up - du * du * down - (dd * dd - du * du) * base) / (du * dd * (du + dd))
    gamma = 2.0 * (dd * up - (du + dd) * base + du * down) / (du * dd * (du + dd))
    if model.flat_vol:
        vega = (at(vol=market.vol + vol_bump) - at(vol=market.vol - vol_bump)) / (2.0 * vol_bump)
    else:
        vega = 0.0
    rho = (at(rate=market.rate + rate_bump) - at(rate=market.rate - rate_bump)) / (2.0 * rate_bump)
    return Greeks(base, delta, gamma, vega, rho)
