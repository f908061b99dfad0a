"""Greeks from the grid and by bump-and-reprice, against Black-Scholes."""

from __future__ import annotations

import pytest

from morvik import FlatMarket, bump_greeks, grid_greeks
from morvik import products as P


M = FlatMarket(dividend=0.02, n_x=150, timestep=1 / 200, paths=20_000)
T, K = 1.0, 95.0


@pytest.mark.parametrize("kind", ["call", "put"])
def test_grid_delta_and_gamma_match_black_scholes(kind: str) -> None:
    reference = M.black_scholes(T).greeks(K, kind)
    got = grid_greeks(P.european_option(M.asset, M.time(T), K, kind=kind), M.dataset("fd_bs"))
    assert got.price == pytest.approx(reference.price, rel=3e-3)
    assert got.delta == pytest.approx(reference.delta, abs=5e-4)
    assert got.gamma == pytest.approx(reference.gamma, rel=2e-3)
    assert got.nodes[M.n_x] == pytest.approx(M.spot, rel=1e-12)  # the centre node is the spot


@pytest.mark.parametrize("strike", [K, 100.0, 107.0])
def test_bumped_grid_greeks_match_black_scholes(strike: float) -> None:
    # Strikes at different places between the nodes: a spot bump that slid
    # the grid past the kink would spoil gamma by several per cent.
    reference = M.black_scholes(T).greeks(strike, "call")
    got = bump_greeks(P.european_option(M.asset, M.time(T), strike), M, "fd_bs")
    assert got.delta == pytest.approx(reference.delta, abs=5e-4)
    assert got.gamma == pytest.approx(reference.gamma, rel=2e-3)
    assert got.vega == pytest.approx(reference.vega, rel=1e-3)
    assert got.rho == pytest.approx(reference.rho, rel=1e-3)


def test_monte_carlo_greeks_share_their_paths() -> None:
    reference = M.black_scholes(T).greeks(K, "call")
    got = bump_greeks(P.european_option(M.asset, M.time(T), K), M, "mc")
    # common random numbers: the differences carry little noise
    assert got.delta == pytest.approx(reference.delta, rel=2e-2)
    assert got.vega == pytest.approx(reference.vega, rel=3e-2)
    assert got.rho == pytest.approx(reference.rho, rel=3e-2)


def test_fixed_greeks_of_a_forward_and_no_vega() -> None:
    got = bump_greeks(P.forward(M.asset, M.time(T), K), M, "fixed")
    growth = M.black_scholes(T).forward / M.spot
    assert got.delta == pytest.approx(M.discount(T) * growth, rel=1e-6)
    assert got.gamma == pytest.approx(0.0, abs=1e-6)
    assert got.vega == 0.0
    assert got.rho == pytest.approx(K * T * M.discount(T), rel=1e-4)
