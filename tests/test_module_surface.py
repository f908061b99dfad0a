"""The module's definition, the builtins' signatures and their argument matching."""

import inspect

import pytest

import _morvik
from events_util import make_events, one_event

SIGNATURES = {
    "mc_price": ["events_rb", "py_state", "dataset", "expressions"],
    "fixed_price": ["events_rb", "py_state", "dataset", "expressions"],
    "fd_hullwhite_price": ["events_rb", "py_state", "dataset", "expressions"],
    "fd_blackscholes_price": ["events_rb", "py_state", "dataset", "expressions"],
    "backtest_csv": ["events_rb", "py_state", "_filename", "base", "expressions"],
    "backtest_py": ["events_rb", "py_state", "expressions", "base"],
}

# A Timetable that fails to build: its error text tells the call got past argument matching.
BAD_EVENTS = one_event(time=None)
BAD_EVENTS_TEXT = "Error while parsing Timetable, caused by \nColumn 'time' not found"


# Beside the six: many fixed prices in one call, a batch's capsules made from its columns, buffers kept across
# calls, the native paths' type and its two factories.
BATCH = {"fixed_price_many": ["events_list", "dataset"]}
EXPORT = ["events_capsules"]
SCOPE = ["reusing_buffers"]
NATIVE = ["NativePaths", "gbm_paths", "hull_white_paths"]


def test_module_definition():
    assert _morvik.__doc__ == "basic"
    public = [name for name in vars(_morvik) if not name.startswith("__")]
    assert public == list(SIGNATURES) + list(BATCH) + EXPORT + SCOPE + NATIVE


def test_fixed_price_many_signature():
    fn = _morvik.fixed_price_many
    assert list(inspect.signature(fn).parameters) == BATCH["fixed_price_many"]
    assert fn.__text_signature__ == "(events_list, dataset)"
    assert fn.__doc__.startswith("fixed_price(events_rb, None, dataset, {}) of every batch")


@pytest.mark.parametrize("name, params", SIGNATURES.items())
def test_signature_and_docstring(name, params):
    fn = getattr(_morvik, name)
    sig = inspect.signature(fn)
    assert list(sig.parameters) == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in sig.parameters.values())
    assert fn.__text_signature__ == "(" + ", ".join(params) + ")"
    assert fn.__doc__.startswith("Takes the timetable as a pyarrow record batch")
    assert "Wraps the module's" in fn.__doc__


@pytest.mark.parametrize("name", ["mc_price", "fd_hullwhite_price", "fd_blackscholes_price"])
def test_quoted_descriptions(name):
    first = {
        "mc_price": "Takes the timetable as a pyarrow record batch and calculates price using monte carlo simulation.",
        "fd_hullwhite_price": "Takes the timetable as a pyarrow record batch and calculates price using finite difference grid.",
        "fd_blackscholes_price": "Takes the timetable as a pyarrow record batch and calculates price using finite difference grid.",
    }[name]
    assert getattr(_morvik, name).__doc__.startswith(first)


def _arguments(name):
    values = {"events_rb": BAD_EVENTS, "py_state": None, "dataset": {}, "expressions": {}, "_filename": "x", "base": "USD"}
    return [values[p] for p in SIGNATURES[name]], dict(zip(SIGNATURES[name], [values[p] for p in SIGNATURES[name]]))


@pytest.mark.parametrize("name", SIGNATURES)
def test_positional_and_keyword_calls_agree(name):
    fn = getattr(_morvik, name)
    args, kwargs = _arguments(name)
    variants = [
        lambda: fn(*args),
        lambda: fn(**kwargs),
        lambda: fn(*args[:2], **dict(list(kwargs.items())[2:])),
    ]
    for call in variants:
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == BAD_EVENTS_TEXT


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _morvik.fixed_price(), "missing required argument 'events_rb'"),
        (lambda: _morvik.fixed_price(one_event(), None, {}), "missing required argument 'expressions'"),
        (lambda: _morvik.fixed_price(one_event(), None, {}, {}, 5), "takes 4 positional arguments but 5 were given"),
        (lambda: _morvik.fixed_price(one_event(), None, {}, {}, extra=1), "unexpected keyword argument 'extra'"),
        (lambda: _morvik.fixed_price(one_event(), None, {}, {}, dataset={}), "multiple values for argument 'dataset'"),
        (lambda: _morvik.mc_price(one_event(), None, [], {}), "argument 'dataset'"),
        (lambda: _morvik.mc_price(one_event(), None, {}, ["x"]), "argument 'expressions'"),
        (lambda: _morvik.fixed_price(3, None, {}, {}), "argument 'events_rb'"),
        (lambda: _morvik.backtest_csv(one_event(), None, 7, "USD", {}), "argument '_filename'"),
        (lambda: _morvik.backtest_csv(one_event(), None, "f", b"USD", {}), "argument 'base'"),
        (lambda: _morvik.backtest_csv(one_event(), None, "f", "USD", None), "argument 'expressions'"),
        (lambda: _morvik.backtest_py(one_event(), None, (), "USD"), "argument 'expressions'"),
        (lambda: _morvik.backtest_py(one_event(), None, {}, 1), "argument 'base'"),
    ],
)
def test_argument_errors_are_type_errors_naming_the_parameter(call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()


def test_dataset_is_checked_before_expressions_and_both_before_the_timetable():
    with pytest.raises(TypeError, match="argument 'dataset'"):
        _morvik.fixed_price(BAD_EVENTS, None, [], [])
    with pytest.raises(TypeError, match="argument 'expressions'"):
        _morvik.fixed_price(BAD_EVENTS, None, {}, [])


def test_dict_subclasses_are_accepted():
    class Settings(dict):
        pass

    with pytest.raises(RuntimeError) as err:
        _morvik.fixed_price(BAD_EVENTS, None, Settings(), Settings())
    assert str(err.value) == BAD_EVENTS_TEXT


def test_any_filename_string_is_accepted():
    events = make_events([0], ["t"], ["+"], [1.0], ["USD"], unit=None)
    for name in ["", "/no/such/file.csv", "../../etc/passwd"]:
        with pytest.raises(RuntimeError, match="Column 'unit' not found"):
            _morvik.backtest_csv(events, None, name, "USD", {})
