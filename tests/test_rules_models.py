"""The models' closed forms served by morvik._rules are the core's one copy:
a float or every element of an array, the same bits either way, accurate
where the textbook forms cancel."""

from __future__ import annotations

import math

import numpy as np
import pytest

from morvik import _rules

# (kappa, tau, B) and (kappa, vol, t, Var ∫x): references computed at 120
# digits, as in src/core/models/hull_white_test.cpp.
B_CASES = [(0.0, 2.0, 2.0), (1e-12, 3.0, 2.9999999999955), (3e-9, 2.0, 1.999999994),
           (1e-6, 0.02, 0.0199999998), (0.1, 30.0, 9.50212931632136), (-0.05, 10.0, 12.974425414002564)]
VARIANCE_CASES = [(0.0, 0.01, 2.0, 0.0002666666666666667), (1e-12, 0.01, 5.0, 0.004166666666651042),
                  (1e-7, 0.01, 1.0, 3.333333083333345e-05), (0.1, 0.01, 5.001, 0.0029137083038275565),
                  (-0.05, 0.01, 10.0, 0.04935869826341306)]


@pytest.mark.parametrize("kappa, tau, b", B_CASES)
def test_hull_white_b_is_accurate_for_small_kappa_tau(kappa, tau, b) -> None:  # type: ignore[no-untyped-def]
    assert _rules.hull_white_b(kappa, tau) == pytest.approx(b, rel=4.5e-16, abs=0.0)


@pytest.mark.parametrize("kappa, vol, t, variance", VARIANCE_CASES)
def test_integrated_variance_is_accurate_where_its_closed_form_cancels(kappa, vol, t, variance) -> None:  # type: ignore[no-untyped-def]
    assert _rules.hull_white_integrated_variance(kappa, vol, t) == pytest.approx(variance, rel=1.5e-14, abs=0.0)


def test_normal_cdf_keeps_the_lower_tail() -> None:
    assert _rules.normal_cdf(-1.0) == pytest.approx(0.15865525393145705, rel=1e-15)
    assert _rules.normal_cdf(-30.0) == pytest.approx(4.906713927148187e-198, rel=1e-12)
    assert _rules.normal_cdf(0.0) == 0.5


@pytest.mark.parametrize(
    "call",
    [
        lambda x: _rules.hull_white_b(0.1, x),
        lambda x: _rules.hull_white_integrated_variance(0.1, 0.01, x),
        _rules.normal_cdf,
    ],
    ids=["b", "integrated_variance", "normal_cdf"],
)
def test_arrays_give_each_element_the_scalar_bits(call) -> None:  # type: ignore[no-untyped-def]
    grid = np.array([[0.0, 1e-9, 0.02], [0.5, 5.0, 30.0]])
    out = call(grid)
    assert isinstance(out, np.ndarray) and out.dtype == np.float64 and out.shape == (2, 3)
    assert [float(v).hex() for v in out.ravel()] == [float(call(float(v))).hex() for v in grid.ravel()]
    # A strided view, a list, an int array and a 0-d array are read as float64.
    assert np.array_equal(call(grid.T[::2]), out.T[::2])
    assert np.array_equal(call([0.5, 5.0]), out[1, :2])
    assert np.array_equal(call(np.array([0, 5])), call(np.array([0.0, 5.0])))
    assert call(np.array(5.0)) == call(5.0) and isinstance(call(np.array(5.0)), float)
    assert call(np.empty(0)).shape == (0,)
    # The input is not written to.
    assert grid[1, 2] == 30.0


def test_what_is_not_a_number_is_refused() -> None:
    with pytest.raises(ValueError):
        _rules.normal_cdf("a")
    with pytest.raises(TypeError):
        _rules.hull_white_b("k", 1.0)
    with pytest.raises(TypeError):
        _rules.normal_cdf(np.array([1 + 2j]))
