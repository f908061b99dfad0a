"""Black-Scholes on the finite-difference grid, against closed forms computed here."""

import math

import numpy as np
import pytest

import _morvik
from events_util import make_events
from fd_util import (YEAR, black_scholes_call, black_scholes_put, fd_dataset, flat_forward_curve,
                     flat_zero_curve, one_payment, vanilla_events)

VOL = 0.2
FLAT = {
    "assets": {"USD": flat_zero_curve(0.05), "STK": flat_forward_curve(100.0, 0.05)},
    "discount": math.exp(-0.05),
    "forward": 100.0 * math.exp(0.05),
}
TERM = {
    "assets": {
        "USD": ("ZERO_RATES", np.array([[0.0, 0.03], [0.5, 0.04], [1.0, 0.05], [3.0, 0.05]])),
        "STK": ("FORWARDS", np.array([[0.0, 100.0], [0.5, 102.0], [1.0, 105.0], [3.0, 110.0]])),
    },
    "discount": math.exp(-0.05),
    "forward": 105.0,
}


def bs_price(events, assets, *, n_x=400, max_x=5 * VOL, timestep=1 / 365, vol=VOL, asset="STK", **kw):
    ds = fd_dataset(assets, n_x=n_x, max_x=max_x, timestep=timestep, BS={"VOL": vol, "ASSET": asset}, **kw)
    return _morvik.fd_blackscholes_price(events, None, ds, {})


@pytest.mark.parametrize("market", [FLAT, TERM], ids=["flat", "term-structure"])
@pytest.mark.parametrize("kind, strike", [("call", 100.0), ("call", 120.0), ("put", 100.0), ("put", 85.0)])
def test_european_matches_closed_form(market, kind, strike):
    reference = (black_scholes_call if kind == "call" else black_scholes_put)(
        market["forward"], strike, market["discount"], VOL)
    price = bs_price(vanilla_events(YEAR, strike, "STK", kind), market["assets"])
    assert price == pytest.approx(reference, rel=1e-3)


def test_put_call_parity_on_the_grid():
    # The scheme is linear, so call − put must equal the grid's own forward
    # S − K to rounding; the forward itself is close to DF·(F − K).
    strike = 95.0
    assets = TERM["assets"]
    call = bs_price(vanilla_events(YEAR, strike, "STK", "call"), assets)
    put = bs_price(vanilla_events(YEAR, strike, "STK", "put"), assets)
    forward = bs_price(make_events([YEAR] * 2, ["price"] * 2, ["+", "+"], [-strike, 1.0], ["USD", "STK"]), assets)
    assert call - put == pytest.approx(forward, abs=1e-6)
    assert forward == pytest.approx(TERM["discount"] * (TERM["forward"] - strike), rel=1e-4)


def test_call_spread_digital_like_payoff():
    # min(max(S − K, 0), 1): a call spread K, K + 1, whose kinks sit between nodes.
    strike = 100.0
    events = make_events([YEAR] * 4, ["price"] * 4, ["<", ">", "+", "+"], [1.0, 0.0, -strike, 1.0],
                         ["USD", "USD", "USD", "STK"])
    reference = (black_scholes_call(FLAT["forward"], strike, FLAT["discount"], VOL)
                 - black_scholes_call(FLAT["forward"], strike + 1, FLAT["discount"], VOL))
    assert bs_price(events, FLAT["assets"]) == pytest.approx(reference, rel=1e-3)


def test_asset_value_per_node_only_for_the_modelled_asset():
    # The modelled asset is e^y at each node, any other asset is its forward
    # on every node: at the pricing time the two are q·F0 and q·F(0).
    assets = {"USD": flat_zero_curve(0.05), "STK": flat_forward_curve(80.0, 0.0), "OTH": flat_forward_curve(80.0, 0.0)}
    stk = bs_price(one_payment(0, 3.0, "STK"), assets, n_x=10, max_x=0.5)
    oth = bs_price(one_payment(0, 3.0, "OTH"), assets, n_x=10, max_x=0.5)
    assert stk == pytest.approx(240.0, rel=1e-14)
    assert oth == pytest.approx(240.0, rel=1e-14)
    # A year before expiry the modelled asset spreads over the nodes and the
    # out-of-the-money call has time value; the other asset is one number on
    # every node, so its call is worth its discounted intrinsic value.
    discount = math.exp(-0.05)
    assert bs_price(vanilla_events(YEAR, 90.0, "STK", "call"), assets) == pytest.approx(
        black_scholes_call(80.0, 90.0, discount, VOL), rel=1e-3)
    assert bs_price(vanilla_events(YEAR, 90.0, "OTH", "call"), assets) == 0.0
    assert bs_price(vanilla_events(YEAR, 70.0, "OTH", "call"), assets) == pytest.approx(10.0 * discount, rel=1e-6)


def test_vol_zero_flat_forward_only_discounts():
    # Decoupled nodes: each step multiplies by (1 − φΔ/2)/(1 + φΔ/2).
    assets = {"USD": flat_zero_curve(0.05), "STK": flat_forward_curve(50.0, 0.0)}
    price = bs_price(one_payment(YEAR, 2.0, "USD"), assets, vol=0.0, timestep=0.25, n_x=4, max_x=0.3)
    assert price == pytest.approx(2.0 * (0.99375 / 1.00625) ** 4, rel=1e-14)


def test_asset_equal_to_base_is_centred_at_zero():
    assets = {"USD": flat_zero_curve(0.05)}
    assert bs_price(one_payment(0, 7.0, "USD"), assets, asset="USD", n_x=5, max_x=0.5) == pytest.approx(7.0, rel=1e-15)
    # μ = φ: S grows at the discount rate, so a unit of S held to a year is worth one unit today.
    held = bs_price(one_payment(YEAR, 1.0, "USD"), assets, asset="USD", n_x=200, max_x=1.0, timestep=1 / 100)
    assert held == pytest.approx(1.0, rel=1e-6)


EVAL = "Error during model evaluation, caused by\n"


@pytest.mark.parametrize("assets, asset, expected", [
    ({"USD": flat_zero_curve(0.05)}, "STK",
     EVAL + "Asset 'STK' not found in snaps, expressions, or in dataset[ASSETS]"),
    ({"USD": flat_zero_curve(0.05), "STK": ("FORWARDS", np.array([[0.0, 100.0], [0.5, 101.0]]))}, "STK",
     EVAL + "Error in 'STK' rate from time 0.75 to 1, caused by \n'Error: Interpolation out of range at time 1.\n"
            " Perhaps the time range in forwards/discount data is too short.'"),
    ({"USD": ("ZERO_RATES", np.array([[0.0, 0.05], [0.5, 0.05]])), "STK": flat_forward_curve(100.0, 0.0)}, "STK",
     EVAL + "Error in 'discount' rate from time 0.75 to 1, caused by \n'Error: Interpolation out of range at time 1.\n"
            " Perhaps the time range in forwards/discount data is too short.'"),
])
def test_model_failures_end_the_run_without_event_context(assets, asset, expected):
    with pytest.raises(RuntimeError) as err:
        bs_price(one_payment(YEAR, 1.0, "USD"), assets, asset=asset, timestep=0.25, n_x=5, max_x=0.5)
    assert str(err.value) == expected


def test_forward_of_another_asset_fails_at_the_event():
    assets = {"USD": flat_zero_curve(0.05), "STK": flat_forward_curve(100.0, 0.0)}
    with pytest.raises(RuntimeError) as err:
        bs_price(one_payment(0, 1.0, "EUR"), assets, n_x=5, max_x=0.5)
    text = str(err.value)
    assert text.startswith(EVAL + "Error at event:\n  #0: ")
    assert text.endswith(", caused by \nAsset 'EUR' not found in snaps, expressions, or in dataset[ASSETS]")


DATASET = "Error while parsing Dataset, caused by\n"


@pytest.mark.parametrize("block, expected", [
    (None, "Py Dictionary is missing key 'BS'"),
    ({"ASSET": "STK"}, "Py Dictionary is missing key 'VOL'"),
    ({"VOL": 0.2}, "Py Dictionary is missing key 'ASSET'"),
    ({"VOL": 0.2, "ASSET": 3}, "Error in value of ASSET, likely incorrect type. caused by \n"),
])
def test_bs_block_errors(block, expected):
    ds = fd_dataset({"USD": flat_zero_curve(0.05)}, n_x=5, max_x=0.5, timestep=0.25)
    if block is not None:
        ds["BS"] = block
    with pytest.raises(RuntimeError) as err:
        _morvik.fd_blackscholes_price(one_payment(YEAR), None, ds, {})
    assert str(err.value).startswith(DATASET + expected)


class Recorder:
    def __init__(self):
        self.stats = {}

    def set_stat(self, key, value):
        self.stats[key] = value


def test_statistics_show_one_value_per_node():
    # At the pricing time the modelled asset is q·e^y node by node and a
    # choice against a strike is taken exactly on the nodes above it.
    n_x, max_x, spot = 4, 0.4, 40.0
    assets = {"USD": flat_zero_curve(0.05), "STK": flat_forward_curve(spot, 0.0), "OTH": flat_forward_curve(spot, 0.0)}
    ds = fd_dataset(assets, n_x=n_x, max_x=max_x, timestep=0.25, BS={"VOL": VOL, "ASSET": "STK"})
    ds["FD"]["FLAGS"] = 1 | 2
    state = Recorder()
    strike = spot + 0.5  # just above the centre node
    events = make_events([0] * 3, ["price", "x", "x"], [">", "+", "+"], [1.0, -strike, 1.0], ["x", "USD", "STK"])
    price = _morvik.fd_blackscholes_price(events, state, ds, {})
    h = -2.0 * max_x / (2 * n_x)
    y = np.array([(i * h + max_x) + math.log(math.exp(math.log(spot))) for i in range(2 * n_x + 1)])
    payoff = np.maximum(1.0 * np.exp(y) - strike, 0.0)
    np.testing.assert_allclose(state.stats["PV_VEC"], payoff, rtol=1e-14)
    assert price == state.stats["PV_VEC"][n_x]
    choices = state.stats["CHOICES"][0][0]
    assert choices.dtype == np.uint64 and list(choices) == [1] * n_x + [0] * (n_x + 1)
    state = Recorder()
    _morvik.fd_blackscholes_price(one_payment(0, 2.0, "OTH"), state, ds, {})
    np.testing.assert_allclose(state.stats["PV_VEC"], np.full(2 * n_x + 1, 2.0 * spot), rtol=1e-14)
