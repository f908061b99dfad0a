"""Greeks by bumping and repricing: `bump_greeks`."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Any, cast

from .._base.errors import ArgumentError
from .._base.methods import Method
from ..market.blocks import Dataset, FdSettings
from ..models.base import PathSimulator
from ..models.black_scholes import Greeks
from ..models.flat_market import FlatMarket
from ..models.model import Model
from ..models.registry import grid_model_for, model_for, simulator_from_dataset
from ..pricing.grid import sized_dataset
from ..pricing.buffers import keeps_buffers
from ..pricing.mc import monte_carlo
from ..pricing.engines import ContractLike, as_batch, price, resolve
from .measures import BUMP_MEASURES, Bumps, RiskOptions, Run
from .report import check_bumps, finite_figure, risk

__all__ = ["bump_greeks"]


@keeps_buffers  # every repricing asks for the same buffers
def bump_greeks(
    contract: ContractLike,
    market: FlatMarket | Mapping[str, Any],
    method: Method = "fd_bs",
    *,
    expressions: Mapping[str, Any] | None = None,
    simulator: Callable[[Mapping[str, Any]], PathSimulator] | PathSimulator | None = None,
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
    finite-difference engines; `simulator` is what `risk` takes: a factory
    of the dataset or a simulator it can build again, else the dataset's
    ``SIMULATOR`` table is used). On a `FlatMarket` the simulator is the
    market's own, and `simulator` is refused. An engine without a
    volatility to bump (fixed pricing; Hull-White on a `FlatMarket`) has
    vega 0. On a `FlatMarket` the figures are the measures of
    `morvik.risk.measures.BUMP_MEASURES`, with the market's own spot, rate
    and volatility moved."""
    check_bumps(rate_bump, vol_bump, spot_bump)
    if not isinstance(market, FlatMarket):
        report = risk(contract, market, method, expressions=expressions, simulator=simulator, curves=[],
                      key_tenors=None, rate_bump=rate_bump, vol_bump=vol_bump, spot_bump=spot_bump,
                      theta_days=0)  # Greeks has no theta: its repricings would be thrown away
        return Greeks(report.price, report.delta if report.delta is not None else 0.0,
                      report.gamma if report.gamma is not None else 0.0,
                      report.vega if report.vega is not None else 0.0,
                      report.rho if report.rho is not None else 0.0)
    if simulator is not None:
        # the market's own GBM moves with its spot, rate and volatility; a
        # simulator of the caller's would be left out of every figure
        raise ArgumentError("bump_greeks on a FlatMarket simulates with the market's own GBM (its spot, rate and "
                            "vol move with each bump): leave simulator= out, or pass market.dataset('mc') with "
                            "simulator= to price with your own")
    events, exprs = resolve(contract, expressions)
    model = model_for(method)
    fd: FdSettings | None = None
    if model.grid:
        events = as_batch(events)
        sized, _ = sized_dataset(events, market.dataset(method), grid_model_for(method).method)
        fd = sized["FD"]
    bumps = _MarketBumps(market, method, fd)

    def run(data: Mapping[str, Any]) -> Run:
        if method == "mc":
            sim = simulator_from_dataset(data)
            assert sim is not None  # FlatMarket.dataset("mc") carries its SIMULATOR table
            result = monte_carlo(events, cast(Dataset, data), sim, expressions=exprs, progress=False)
            return result.price, result.pv
        if fd is not None:
            # the contract itself: dates that follow the grid are laid on it
            return price(contract, cast(Dataset, data), method, expressions=expressions), None
        return price(events, cast(Dataset, data), method, expressions=exprs), None

    data = bumps.at(market)
    options = RiskOptions(method, events, exprs, rate_bump=rate_bump, vol_bump=vol_bump, spot_bump=spot_bump,
                          asset=market.asset, bumps=bumps, divide=True)
    base = run(data)
    figures = {m.name: m.compute(base, run, data, options) for m in BUMP_MEASURES}
    greek = {name: 0.0 if figure is None else finite_figure(name, figure[0], base[0]) for name, figure in figures.items()}
    return Greeks(base[0], greek["delta"], greek["gamma"], greek["vega"], greek["rho"])


class _MarketBumps(Bumps):
    """The bumps of a `FlatMarket`: its spot, rate and volatility move, and
    the dataset is built again (on the grid sized for the unbumped market)."""

    def __init__(self, market: FlatMarket, method: Method, fd: FdSettings | None) -> None:
        self.market, self.method, self.fd = market, method, fd

    def at(self, market: FlatMarket) -> dict[str, Any]:
        data = cast(dict[str, Any], market.dataset(self.method))
        if self.fd is not None:
            data["FD"] = self.fd
        return data

    def rates(self, data: Mapping[str, Any], shift: float) -> Mapping[str, Any]:
        # the rate of a flat market moves its discount curve and its forwards' growth together
        return self.at(self.market.replace(rate=self.market.rate + shift))

    def vol_key(self, data: Mapping[str, Any], model: Model) -> tuple[str, str] | None:
        # the market's vol is the equity's: the Hull-White grid has none of it
        return model.vol_key(data) if model.flat_vol else None

    def vol(self, data: Mapping[str, Any], where: tuple[str, str], value: float) -> Mapping[str, Any]:
        return self.at(self.market.replace(vol=value))

    def spot(self, data: Mapping[str, Any], asset: str) -> float:
        return self.market.spot

    def with_spot(self, data: Mapping[str, Any], asset: str, spot: float) -> Mapping[str, Any]:
        return self.at(self.market.replace(spot=spot))
