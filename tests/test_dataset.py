"""Reading the dataset dictionary: BASE, ASSETS, PRICING_TS and the key readers."""

import collections
import math

import numpy as np
import pytest

import _morvik
from market_contracts import YEAR_MS, Recorder, events, forward_curve, zero_curve

DATASET_ERROR = "Error while parsing Dataset, caused by\n"
NON_FINITE = ("Error while parsing Asset, caused by \nBuilderError The curve of asset 'S' has knot {} at time {} with value {}: "
              "times and values must be finite{}")
FWD_SUFFIX = " and forwards positive"
NOT_RISING = "Error while parsing Asset, caused by \nBuilderError Values in the x axis need to be strictly monotonic rising"

# One forward asset paid at 1.5 years, discounted on a flat 3% curve.
FWD_KNOTS = np.array([[0.5, 100.0], [1.0, 104.0], [2.0, 110.0]])
PAYMENT = events([(int(1.5 * YEAR_MS), "p", "+", 1.0, "S")])


def expected_payment():
    forward = math.exp((math.log(104.0) + math.log(110.0)) / 2)
    return math.exp(-0.03 * 1.5) * forward


def dataset(**overrides):
    ds = {
        "BASE": "USD",
        "PRICING_TS": 0,
        "ASSETS": {"USD": zero_curve([1.0, 5.0], [0.03, 0.03]), "S": ("FORWARDS", FWD_KNOTS)},
    }
    ds.update(overrides)
    return ds


def price(ds, contract=PAYMENT):
    return _morvik.fixed_price(contract, Recorder(), ds, {})


def dataset_error(ds):
    with pytest.raises(RuntimeError) as info:
        price(ds)
    text = str(info.value)
    assert text.startswith(DATASET_ERROR)
    return text[len(DATASET_ERROR):]


def test_reference_contract():
    assert price(dataset()) == pytest.approx(expected_payment(), rel=1e-14)


@pytest.mark.parametrize(
    "overrides, message",
    [
        ({"BASE": None}, "Py Dictionary is missing key 'BASE'"),
        ({"BASE": 7}, "Error in value of BASE, likely incorrect type. caused by \nTypeError: 'int' object is not an instance of 'str'"),
        ({"ASSETS": None}, "Py Dictionary is missing key 'ASSETS'"),
        ({"ASSETS": [1]}, "Error in value of ASSETS, likely incorrect type. caused by \n'list' object is not an instance of 'dict'"),
        ({"PRICING_TS": None}, "Py Dictionary is missing key 'PRICING_TS'"),
        ({"PRICING_TS": 0.0}, "Error in value of PRICING_TS, likely incorrect type. caused by \nTypeError: 'float' object cannot be interpreted as an integer"),
        ({"PRICING_TS": 2**63}, "Error in value of PRICING_TS, likely incorrect type. caused by \nOverflowError: "),
        ({"FIXED": {"FLAGS": 16}}, "Invalid bits set in FLAG"),
        ({"FIXED": {"FLAGS": -1}}, "Error in value of FLAGS, likely incorrect type. caused by \nOverflowError: "),
        ({"FIXED": {"FLAGS": "1"}}, "Error in value of FLAGS, likely incorrect type. caused by \nTypeError: 'str' object cannot be interpreted as an integer"),
    ],
)
def test_top_level_keys(overrides, message):
    ds = dataset(**overrides)
    for key in [k for k, v in overrides.items() if v is None]:
        del ds[key]
    text = dataset_error(ds)
    # The interpreter words its own overflow errors; only their kind is fixed.
    assert text.startswith(message) if message.endswith("OverflowError: ") else text == message


@pytest.mark.parametrize("fixed", [None, [("FLAGS", 2)], {}, {"FLAGS": 15}, {"FLAGS": True}])
def test_fixed_block_is_optional(fixed):
    ds = dataset() if fixed is None else dataset(FIXED=fixed)
    assert price(ds) == pytest.approx(expected_payment(), rel=1e-14)


@pytest.mark.parametrize(
    "entry, message",
    [
        (["FORWARDS", FWD_KNOTS], "TypeError: 'list' object is not an instance of 'tuple'"),
        (("FORWARDS",), "IndexError: tuple index out of range"),
        ((1, FWD_KNOTS), "TypeError: 'int' object is not an instance of 'str'"),
        (("forwards", FWD_KNOTS), "Unknown asset type forwards"),
        (("FORWARDS", FWD_KNOTS.tolist()), "TypeError: the curve of asset 'S' must be a 2-dimensional float64 array, got a 'list' object"),
        (("FORWARDS", FWD_KNOTS[:, 1].copy()), "TypeError: the curve of asset 'S' must be a 2-dimensional float64 array, got a 1-dimensional float64 array"),
        (("FORWARDS", FWD_KNOTS.astype(np.float32)), "TypeError: the curve of asset 'S' must be a 2-dimensional float64 array, got a 2-dimensional float32 array"),
        # A bad array is reported before an unknown type.
        (("forwards", np.arange(4).reshape(2, 2)), "TypeError: the curve of asset 'S' must be a 2-dimensional float64 array, got a 2-dimensional int64 array"),
        (("FORWARDS", np.array([[0.5, 100.0], [0.5, 101.0]])), NOT_RISING),
        (("FORWARDS", np.array([[1.0, 100.0], [0.5, 101.0]])), NOT_RISING),
        (("FORWARDS", np.array([[0.5, 100.0], [np.nan, 101.0], [2.0, 102.0]])), NOT_RISING),
        (("ZERO_RATES", np.array([[np.nan, 0.01], [1.0, 0.01]])), NOT_RISING),
        # NaN or infinite knots (and forwards that are not positive) are refused, naming the knot.
        (("FORWARDS", np.array([[0.5, 100.0], [1.0, np.nan], [2.0, 102.0]])), NON_FINITE.format(1, "1", "NaN", FWD_SUFFIX)),
        (("FORWARDS", np.array([[0.5, 0.0], [1.0, 101.0]])), NON_FINITE.format(0, "0.5", "0", FWD_SUFFIX)),
        (("FORWARDS", np.array([[np.nan, 100.0]])), NON_FINITE.format(0, "NaN", "100", FWD_SUFFIX)),
        (("ZERO_RATES", np.array([[0.0, 0.01], [1.0, np.inf]])), NON_FINITE.format(1, "1", "inf", "")),
        (("ZERO_RATES", np.array([[0.0, 0.01], [np.inf, 0.01]])), NON_FINITE.format(1, "inf", "0.01", "")),
        (("FORWARDS", np.empty((0, 2))), "Error while parsing Asset, caused by \nBuilderError The curve of asset 'S' needs at least one row of time and value, got an array of shape (0, 2)"),
        (("FORWARDS", np.array([[0.5], [1.0]])), "Error while parsing Asset, caused by \nBuilderError The curve of asset 'S' needs at least one row of time and value, got an array of shape (2, 1)"),
    ],
)
def test_asset_entries(entry, message):
    ds = dataset()
    ds["ASSETS"]["S"] = entry
    assert dataset_error(ds) == message


def test_asset_key_must_be_text():
    ds = dataset()
    ds["ASSETS"][3] = ("FORWARDS", FWD_KNOTS)
    assert dataset_error(ds) == "TypeError: 'int' object is not an instance of 'str'"


def layouts():
    """The reference knots in the memory layouts a caller may hand over."""
    wide = np.zeros((3, 5))
    wide[:, 0], wide[:, 2] = FWD_KNOTS[:, 0], FWD_KNOTS[:, 1]
    reversed_rows = np.ascontiguousarray(FWD_KNOTS[::-1])
    unaligned = np.frombuffer(b"\0" + FWD_KNOTS.tobytes(), dtype=np.float64, offset=1).reshape(3, 2)
    return {
        "fortran": np.asfortranarray(FWD_KNOTS),
        "column_slice": wide[:, ::2],
        "negative_strides": reversed_rows[::-1],
        "big_endian": FWD_KNOTS.astype(">f8"),
        "unaligned": unaligned,
        "read_only": np.frombuffer(FWD_KNOTS.tobytes(), dtype=np.float64).reshape(3, 2),
        "extra_columns": np.column_stack([FWD_KNOTS, np.full(3, np.nan)]),
        "subclass": FWD_KNOTS.view(type("CurveArray", (np.ndarray,), {})),
    }


@pytest.mark.parametrize("name", list(layouts()))
def test_any_array_layout_gives_the_same_price(name):
    ds = dataset()
    ds["ASSETS"]["S"] = ("FORWARDS", layouts()[name], "ignored third item")
    assert price(ds) == pytest.approx(expected_payment(), rel=1e-14)


def test_mapping_and_tuple_subclasses():
    Curve = collections.namedtuple("Curve", "kind knots")

    class Dict(dict):
        pass

    ds = Dict(dataset())
    ds["ASSETS"] = Dict(ds["ASSETS"])
    ds["ASSETS"]["S"] = Curve("FORWARDS", FWD_KNOTS)
    ds["FIXED"] = Dict(FLAGS=1)
    recorder = Recorder()
    assert _morvik.fixed_price(PAYMENT, recorder, ds, {}) == pytest.approx(expected_payment(), rel=1e-14)


def test_pricing_leaves_the_dataset_untouched():
    ds = dataset(FIXED={"FLAGS": 0})
    knots = ds["ASSETS"]["S"][1]
    before = knots.copy()
    keys = list(ds)
    price(ds)
    price(ds)
    np.testing.assert_array_equal(knots, before)
    assert list(ds) == keys and ds["FIXED"] == {"FLAGS": 0}


def test_single_point_curve_keeps_only_its_point():
    ds = dataset()
    ds["ASSETS"]["S"] = forward_curve([2.0], [110.0])
    # 1.5 lies on the origin segment of the only point.
    expected = math.exp(-0.03 * 1.5) * math.exp(1.5 * math.log(110.0) / 2.0)
    assert price(ds) == pytest.approx(expected, rel=1e-14)


def test_empty_assets_fail_at_the_first_look_up():
    with pytest.raises(RuntimeError) as info:
        price(dataset(ASSETS={}))
    # The discount factor is asked first; its failure is not event-wrapped.
    assert str(info.value) == (
        "Error during model evaluation, caused by\n"
        "Asset 'USD' not found in snaps, expressions, or in dataset[ASSETS]"
    )
