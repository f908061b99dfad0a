"""Datasets, contracts and closed-form references for the finite-difference tests."""

from __future__ import annotations

import math
from statistics import NormalDist

import numpy as np

from events_util import YEAR_MS, make_events

DAY_MS = 86_400_000
N = NormalDist().cdf


def flat_zero_curve(rate: float, horizon: float = 10.0) -> tuple:
    return ("ZERO_RATES", np.array([[0.0, rate], [horizon, rate]]))


def flat_forward_curve(spot: float, growth: float, horizon: float = 10.0) -> tuple:
    return ("FORWARDS", np.array([[0.0, spot], [horizon, spot * math.exp(growth * horizon)]]))


def fd_dataset(assets: dict, *, n_x: int, max_x: float, timestep: float, base: str = "USD",
               pricing_ts: int = 0, **blocks) -> dict:
    ds = {"BASE": base, "ASSETS": assets, "PRICING_TS": pricing_ts,
          "FD": {"N_X": n_x, "MAX_X": max_x, "TIMESTEP": timestep}}
    ds.update(blocks)
    return ds


def one_payment(time_ms: int, quantity: float = 1.0, unit: str = "USD", track: str = "price"):
    return make_events([time_ms], [track], ["+"], [quantity], [unit])


def black_scholes_call(forward: float, strike: float, discount: float, total_vol: float) -> float:
    d1 = (math.log(forward / strike) + 0.5 * total_vol**2) / total_vol
    return discount * (forward * N(d1) - strike * N(d1 - total_vol))


def black_scholes_put(forward: float, strike: float, discount: float, total_vol: float) -> float:
    return black_scholes_call(forward, strike, discount, total_vol) - discount * (forward - strike)


def vanilla_events(expiry_ms: int, strike: float, asset: str, kind: str):
    """max(S − K, 0) or max(K − S, 0) on the single track `price`.

    Rows act from the last to the first: store ±S, add ∓K, then take the
    maximum with 0.
    """
    sign = 1.0 if kind == "call" else -1.0
    return make_events([expiry_ms] * 3, ["price"] * 3, [">", "+", "+"],
                       [0.0, -sign * strike, sign], ["USD", "USD", asset])


YEAR = YEAR_MS
