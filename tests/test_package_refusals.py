"""Cases that used to give a wrong number with no warning: each is now
refused with an error that says what to do, or priced correctly."""

from __future__ import annotations

import io
import json
from typing import Any

import numpy as np
import pytest

from morvik import Contract, Curve, FlatMarket, dataset, monte_carlo, price
from morvik import products as P
from morvik.cli import main
from morvik.market import McBlock
from morvik.simulators import GBM

M = FlatMarket(paths=2_000)
T1 = M.time(1.0)
CALL = P.european_option(M.asset, T1, 100.0)


# -- Monte Carlo never silently deterministic -------------------------------


class Answers(GBM):
    """A GBM whose get_value answers with a malformed version of its paths."""

    def __init__(self, shape: Any) -> None:
        curves = M.curves()
        super().__init__(M.asset, curves[M.asset], M.vol, curves[M.base], paths=M.paths, seed=1)
        self.shape = shape

    def get_value(self, name: str) -> Any:
        return self.shape(super().value(name))


@pytest.mark.parametrize(
    ("shape", "shown"),
    [
        (lambda v: v.astype(np.float32), "float32 array of shape (2000,)"),
        (lambda v: v.astype(np.int64), "int64 array of shape (2000,)"),
        (lambda v: list(v), "a list"),
        (lambda v: float(v[0]), "a float"),
        (lambda v: v.reshape(-1, 1), "float64 array of shape (2000, 1)"),
        (lambda v: v[:10], "float64 array of shape (10,)"),
    ],
)
def test_malformed_simulator_answers_are_errors(shape: Any, shown: str) -> None:
    # The raw engine takes each of these as "use the forward curve" (std_error 0).
    with pytest.raises(Exception, match="1-D float64 numpy array with one value per path") as caught:
        monte_carlo(CALL, M.dataset("mc"), Answers(shape))
    assert shown in str(caught.value)


def test_an_asset_the_simulator_does_not_simulate_is_refused_unless_marked() -> None:
    curves = {**M.curves(), "EUR": Curve.from_flat_forward(1.1, growth=0.01)}
    data = dataset(M.base, M.pricing_ms, curves, mc=McBlock(M.paths))
    # 10 EUR, then the call (rows at one time settle last first: the choice sees only the exercise track)
    basket = Contract().pay(T1, 10.0, "EUR").choose(T1, "exercise")
    basket.pay(T1, 1.0, M.asset, track="exercise").pay(T1, -100.0, M.base, track="exercise")
    with pytest.raises(ValueError, match=r"does not simulate 'EUR'.*deterministic=\['EUR'\]"):
        monte_carlo(basket, data, M.simulator())
    with pytest.raises(ValueError, match="does not simulate 'EUR'"):
        price(basket, data, "mc", py_state=M.simulator())
    marked = monte_carlo(basket, data, M.simulator(), deterministic=["EUR"])
    alone = monte_carlo(CALL, data, M.simulator())
    eur = 10.0 * curves["EUR"].forward(1.0) * curves[M.base].discount(1.0)
    assert marked.price == pytest.approx(alone.price + eur, rel=1e-12)


def test_mc_without_a_simulator_is_refused_by_price_and_the_command_line(tmp_path: Any, capsys: Any) -> None:
    with pytest.raises(ValueError, match="Monte Carlo needs a simulator"):
        price(CALL, M.dataset("mc"), "mc")
    data = M.dataset("mc")
    raw = {
        "BASE": data["BASE"], "PRICING_TS": 0, "MC": dict(data["MC"]),
        "ASSETS": {k: [kind, pts.tolist()] for k, (kind, pts) in data["ASSETS"].items()},
    }
    (tmp_path / "d.json").write_text(json.dumps(raw))
    CALL.write(tmp_path / "call.parquet")
    assert main(["price", str(tmp_path / "call.parquet"), "-d", str(tmp_path / "d.json"), "-m", "mc"], io.StringIO()) == 1
    assert "needs a SIMULATOR table" in capsys.readouterr().err
