"""The engine as a good citizen of the Python process: the interpreter lock
released while it computes, Ctrl-C honoured inside long loops, exceptions
that are not `Exception`s passed through unchanged, absurd grids and runs
that cannot fit refused up front, deep recursion ending in RecursionError.

Whatever could crash or hang the interpreter runs in a child process."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import _morvik
from events_util import YEAR_MS, make_events
from fuzz_util import State, call, contract, dataset, expressions
from long_runs import ENTRIES

TESTS = Path(__file__).resolve().parent
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def ignore_sigint() -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def run_child(code: str, timeout: float = 120, sigint_ignored: bool = False) -> list[str]:
    """Runs `code` in a fresh interpreter; with `sigint_ignored` the child
    starts with SIGINT ignored, as under a shell started in the background."""
    out = subprocess.run(
        [sys.executable, "-c", f"import sys; sys.path.insert(0, {str(TESTS)!r})\n" + textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, preexec_fn=ignore_sigint if sigint_ignored else None,
    )
    assert out.returncode == 0, f"child died with status {out.returncode}: {out.stderr[-3000:]}"
    return out.stdout.strip().splitlines()


# -- the lock --------------------------------------------------------------


def test_a_python_thread_runs_while_the_grid_computes():
    ds = dataset()
    # About 4e7 node-steps: several tenths of a second even on an idle, fast machine.
    ds["FD"] = {"N_X": 400, "MAX_X": 1.0, "TIMESTEP": 1e-5}
    events = make_events([YEAR_MS], ["price"], ["+"], [1.0], ["S"])
    ticks: list[float] = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.05)
    start = time.perf_counter()
    _morvik.fd_blackscholes_price(events, State(), ds, {})
    end = time.perf_counter()
    done.set()
    thread.join()
    during = [t for t in ticks if start <= t <= end]
    # With the lock held for the whole call the ticker would stop for all of it.
    assert end - start > 0.2, "the call is too short to show anything"
    gaps = np.diff([start, *during, end])
    assert gaps.max() < 0.5 * (end - start), (gaps.max(), end - start)


# -- Ctrl-C ----------------------------------------------------------------


# Every entry from a launcher that ignores SIGINT (a background shell: the
# harder case), and one from an ordinary launcher.
@pytest.mark.parametrize(("fn", "sigint_ignored"), [(fn, True) for fn in ENTRIES] + [("mc_price", False)])
def test_ctrl_c_ends_a_long_call_promptly_and_leaks_nothing(fn, sigint_ignored):
    lines = run_child(
        f"""
        from long_runs import long_call, interrupt_latency
        run = long_call({fn!r})
        refs = [sys.getrefcount(x) for x in run.__closure__ or ()]
        latency = interrupt_latency(run)
        print("FINISHED" if latency is None else f"INTERRUPTED {{latency}}")
        print("REFS", refs == [sys.getrefcount(x) for x in run.__closure__ or ()])
        """,
        sigint_ignored=sigint_ignored,
    )
    assert lines[0].startswith("INTERRUPTED"), lines
    # 0.1 s on an idle machine (bench/bench_interrupts.py); generous here for
    # a machine loaded many times over. Before, the call went on to its end,
    # seconds to minutes later.
    assert float(lines[0].split()[1]) < 3.0, lines
    assert lines[1] == "REFS True"


# -- exceptions that are not Exceptions -------------------------------------


def raising(exc: BaseException):
    def fn(*args):
        raise exc

    return fn


class Raising(State):
    def __init__(self, method: str, exc: BaseException):
        super().__init__()
        setattr(self, method, raising(exc))


def case(kind: str, exc: BaseException):
    """(entry function, state, dataset, expressions) with `exc` raised by one callback."""
    exprs, ds = expressions(), dataset()
    if kind == "phrase":
        return "fixed_price", State(), ds, expressions(phrase_fn=raising(exc))
    if kind == "snapper":
        return "mc_price", State(), ds, expressions(snap_fn=raising(exc))
    if kind in ("advance", "get_value"):
        return "mc_price", Raising(kind, exc), ds, exprs
    if kind == "observed get_value":
        return "backtest_py", Raising("get_value", exc), ds, exprs
    if kind == "set_stat":
        ds["FD"]["FLAGS"] = 1
        return "fd_hullwhite_price", Raising("set_stat", exc), ds, {}
    assert kind == "backtest set_stat"
    return "backtest_csv", Raising("set_stat", exc), ds, exprs


KINDS = ["phrase", "snapper", "advance", "get_value", "observed get_value", "set_stat", "backtest set_stat"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("make", [KeyboardInterrupt, lambda: SystemExit(3), GeneratorExit], ids=["ctrl_c", "exit", "genexit"])
def test_non_exception_exceptions_from_every_callback_pass_through_unchanged(kind, make):
    exc = make()
    fn, state, ds, exprs = case(kind, exc)
    events = contract() if fn != "fd_hullwhite_price" else make_events([YEAR_MS], ["price"], ["+"], [1.0], ["USD"])
    with pytest.raises(type(exc)) as raised:
        call(fn, events, state, ds, exprs)
    assert raised.value is exc
    assert not isinstance(raised.value.__context__, RuntimeError)


def test_ctrl_c_inside_a_nested_call_ends_both_and_an_ordinary_error_keeps_its_chain():
    inner_events = make_events([YEAR_MS], ["price"], ["+"], [1.0], ["boom"])

    def nested(exc):
        def phrase(xs):
            return [_morvik.fixed_price(inner_events, State(), dataset(), {"boom": {"type": "phrase", "fn": raising(exc), "inp": []}})]

        return {"outer": {"type": "phrase", "fn": phrase, "inp": []}}

    outer_events = make_events([YEAR_MS], ["price"], ["+"], [1.0], ["outer"])
    ki = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as raised:
        _morvik.fixed_price(outer_events, State(), dataset(), nested(ki))
    assert raised.value is ki
    with pytest.raises(RuntimeError) as chained:
        _morvik.fixed_price(outer_events, State(), dataset(), nested(ValueError("bad")))
    text = str(chained.value)
    assert text.count("Error during model evaluation, caused by\n") == 2
    assert text.endswith("Error in Phrase Evaluation, caused by \nValueError: bad")


def test_an_ordinary_exception_in_set_stat_is_still_ignored():
    ds = dataset()
    ds["FIXED"]["FLAGS"] = 9
    state = Raising("set_stat", ValueError("ignored"))
    assert isinstance(_morvik.fixed_price(contract(), state, ds, expressions()), float)


# -- bounded grid work ------------------------------------------------------

INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


@pytest.mark.parametrize(
    "times, pricing_ts, timestep",
    [
        ([INT64_MIN, YEAR_MS], 0, 0.01),  # a first row at the smallest time
        ([YEAR_MS, INT64_MAX], 0, 0.01),  # a last row at the largest
        ([YEAR_MS], -(2**62), 0.01),  # a pricing time far in the past
        ([YEAR_MS], 0, 1 / 31_536_000_000),  # a step of one millisecond
    ],
    ids=["first_row_min", "last_row_max", "pricing_ts", "timestep_1ms"],
)
@pytest.mark.parametrize("fn", ["fd_hullwhite_price", "fd_blackscholes_price"])
def test_absurd_ladders_are_refused_at_once(fn, times, pricing_ts, timestep):
    ds = dataset(PRICING_TS=pricing_ts)
    ds["FD"]["TIMESTEP"] = timestep
    events = make_events(times, ["price"] * len(times), ["+"] * len(times), [1.0] * len(times), ["USD"] * len(times))
    start = time.perf_counter()
    with pytest.raises(RuntimeError) as refused:
        getattr(_morvik, fn)(events, State(), ds, {})
    assert time.perf_counter() - start < 0.5
    text = str(refused.value)
    assert text.startswith("Error while parsing Dataset, caused by\nThe grid would take "), text
    assert "raise the limit with the key 'MAX_NODE_STEPS' of the FD block" in text


def test_the_step_count_and_the_limit_setting():
    # one year on steps of 0.01: 99 ladder points between the last row and
    # the pricing time, a stop at each of the two rows and one at the pricing
    # time; 17 nodes. "other" is rolled from one year to the price's row, which
    # reads it, and the price from there on: 101 track-steps, not 2 x 102.
    events = make_events([YEAR_MS // 2, YEAR_MS], ["price", "other"], ["+", "+"], [1.0, 1.0], ["other", "USD"])
    ds = dataset()
    ds["FD"]["TIMESTEP"] = 0.01
    ds["FD"]["MAX_NODE_STEPS"] = 1716
    with pytest.raises(
        RuntimeError,
        match=r"take 102 time steps x 17 nodes, rolling its 2 tracks for 101 track-steps: 1717 node-steps, "
        r"more than the limit of 1716",
    ):
        _morvik.fd_hullwhite_price(events, State(), ds, {})
    ds["FD"]["MAX_NODE_STEPS"] = 1717
    assert _morvik.fd_hullwhite_price(events, State(), ds, {}) > 0
    ds["FD"]["MAX_NODE_STEPS"] = -1
    with pytest.raises(RuntimeError, match="MAX_NODE_STEPS"):
        _morvik.fd_hullwhite_price(events, State(), ds, {})



FAR_SPANS = """
    import json, time
    import numpy as np, _morvik
    from events_util import make_events, YEAR_MS
    from fuzz_util import State, dataset
    INT64_MIN = -(2**63)
    long_curves = {"USD": ("ZERO_RATES", np.array([[0.0, 0.02], [1e9, 0.03]])),
                   "S": ("FORWARDS", np.array([[0.0, 100.0], [1e9, 120.0]]))}
    cases = {
        # few nodes and long steps: 1.2e9 steps, 2e10 node-steps, under the raw limit
        "first_row_min": (INT64_MIN, [INT64_MIN, YEAR_MS]),
        "row_2000_years_out": (0, [2000 * YEAR_MS]),
    }
    out = {}
    for name, (pricing_ts, times) in cases.items():
        for fn in ("fd_hullwhite_price", "fd_blackscholes_price"):
            ds = dataset(PRICING_TS=pricing_ts, ASSETS=long_curves)
            ds["FD"]["TIMESTEP"] = 0.25
            events = make_events(times, ["price"] * len(times), ["+"] * len(times), [1.0] * len(times),
                                 ["USD"] * len(times))
            start = time.perf_counter()
            try:
                text = "priced %r" % getattr(_morvik, fn)(events, State(), ds, {})
            except RuntimeError as exc:
                text = str(exc)
            out[name + " " + fn] = [time.perf_counter() - start, text]
    print(json.dumps(out))
"""


def test_a_ladder_over_an_absurd_span_is_refused_at_once_with_the_limit():
    import json

    # In a child: without the check the first case rolls for minutes.
    results = json.loads(run_child(FAR_SPANS, timeout=60)[-1])
    for case, (seconds, text) in results.items():
        assert seconds < 0.5, case
        assert text.startswith("Error while parsing Dataset, caused by\nThe grid would roll back over "), (case, text)
        assert "more than the limit of 1000 years a grid spans: check the event times" in text, case
    assert "292471209 years, from the latest row at 31536000000 to row 0 at -9223372036854775808" in \
        results["first_row_min fd_hullwhite_price"][1]
    assert "2000 years, from the latest row at 63072000000000 to PRICING_TS 0" in \
        results["row_2000_years_out fd_blackscholes_price"][1]


PACKAGE_LIMIT = """
    import json, time, warnings
    warnings.simplefilter("ignore")
    from morvik import FdBlock, FlatMarket, price
    from morvik import products as P
    m = FlatMarket()
    call = P.european_option(m.asset, m.time(1.0), 100.0, currency=m.base)
    out = {}
    # 2e6 steps x 10,001 nodes = 2e10 node-steps: under the engine's own 1e11 (minutes of work)
    big = m.dataset("fd_bs")
    big["FD"] = FdBlock(5000, 5.0, 5e-7).to_dict()
    start = time.perf_counter()
    try:
        out["big"] = ["priced", price(call, big, "fd_bs")]
    except Exception as exc:
        out["big"] = [type(exc).__name__, str(exc)]
    out["big"].append(time.perf_counter() - start)
    # a small grid under a limit of its own, then exactly the work it needs
    small = m.dataset("fd_bs")
    small["FD"] = FdBlock(50, 5.0, 0.01, max_node_steps=100).to_dict()
    try:
        price(call, small, "fd_bs")
    except Exception as exc:
        out["small"] = str(exc)
    needed = int(out["small"].split("set it to at least ")[1].split()[0])
    small["FD"] = FdBlock(50, 5.0, 0.01, max_node_steps=needed).to_dict()
    out["needed"] = [needed, price(call, small, "fd_bs")]
    print(json.dumps(out))
"""


def test_the_package_passes_a_lower_work_limit_and_says_how_to_raise_it():
    import json

    out = json.loads(run_child(PACKAGE_LIMIT, timeout=60)[-1])
    kind, text, seconds = out["big"]
    assert kind == "EngineError" and seconds < 5, out["big"]
    import re

    needed = re.search(r"track-steps: (\d+) node-steps, more than the limit of 10000000000:", text)
    assert needed is not None and 1e10 < int(needed[1]) < 1e11, text
    assert "FD.MAX_NODE_STEPS is 10,000,000,000 (the package's default when the FD block sets none), " \
           "about 70-120 s of one core" in text
    assert f"set it to at least {needed[1]} (dataset['FD']['MAX_NODE_STEPS'] = {needed[1]}, " \
           f"or FdBlock(..., max_node_steps={needed[1]}))" in text
    # a limit of the caller's own is named as theirs, and the figure it gives is enough
    assert "FD.MAX_NODE_STEPS is 100; to run this grid anyway set it to at least 10302" in out["small"]
    assert out["needed"][0] == 10302 and 10.0 < out["needed"][1] < 11.0  # the call is worth 10.45

# -- memory -----------------------------------------------------------------

MEMORY_CHILD = """
    import resource, time
    import numpy as np, _morvik
    from events_util import make_events, YEAR_MS
    from fuzz_util import State, dataset
    resource.setrlimit(resource.RLIMIT_AS, (4 * 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    ds = dataset()
    {setup}
    start = time.perf_counter()
    try:
        _morvik.{fn}(events, State(), ds, {{}})
        print("PRICED")
    except Exception as e:
        print(type(e).__name__)
        print(repr(str(e)))
    print(time.perf_counter() - start)
"""


@pytest.mark.parametrize(
    "fn, setup, says",
    [
        # 40 tracks on 20 million nodes: 7.5 GB (one track would fit)
        ("fd_hullwhite_price",
         "ds['FD'] = {'N_X': 10_000_000, 'MAX_X': 0.1, 'TIMESTEP': 1.0}\n    "
         "events = make_events([YEAR_MS] * 40, [f't{k}' for k in range(40)], ['+'] * 40, [1.0] * 40, ['USD'] * 40)",
         "N_X = 10000000 with 40 rows, 40 tracks needs about "),
        # 300 rows of 2e6 paths, their values and their CASHFLOW records: 9.6 GB
        ("mc_price",
         "ds['MC'] = {'PATHS': 2_000_000, 'SEED': 1, 'FLAGS': 8}\n    "
         "events = make_events([YEAR_MS * k // 300 for k in range(300)], ['price'] * 300, ['+'] * 300, [1.0] * 300, ['USD'] * 300)",
         "PATHS = 2000000 with 300 rows, 1 track, the CASHFLOW records needs about "),
        # 50 choice rows of 4e6 paths decided by regression: their captures
        # double the 1.8 GB the rows alone need
        ("mc_price",
         "ds['MC'] = {'PATHS': 4_000_000, 'SEED': 1, 'REGRESSION': {'DEGREE': 2}}\n    "
         "events = make_events([YEAR_MS * (k + 1) // 50 for k in range(50)], ['t'] * 50, ['>'] * 50, [1.0] * 50, ['USD'] * 50)",
         "PATHS = 4000000 with 50 rows, 1 track, the REGRESSION captures needs about "),
    ],
    ids=["fd_40_tracks", "mc_cashflows", "mc_regression"],
)
def test_runs_that_cannot_fit_are_refused_up_front(fn, setup, says):
    if UNDER_ASAN:
        pytest.skip("AddressSanitizer's shadow memory needs an address space no limit can leave")
    kind, text, seconds = run_child(MEMORY_CHILD.format(fn=fn, setup=setup))
    assert kind == "RuntimeError", (kind, text)
    assert text.startswith("'Error while parsing Dataset, caused by\\n" + says), text
    assert "bytes this process can have" in text
    assert float(seconds) < 1.0


# -- recursion --------------------------------------------------------------

RECURSION_CHILD = """
    import threading
    import _morvik
    from events_util import make_events, YEAR_MS
    from fuzz_util import State, dataset

    events = make_events([YEAR_MS], ["price"], ["+"], [1.0], ["again"])
    depth = [0]
    def again(xs):
        depth[0] += 1
        return [_morvik.fixed_price(events, State(), dataset(), exprs)]
    exprs = {{"again": {{"type": "phrase", "fn": again, "inp": []}}}}

    def run():
        try:
            _morvik.fixed_price(events, State(), dataset(), exprs)
        except RuntimeError as e:
            text = str(e)
            print(type(e).__name__, depth[0], len(text), "RecursionError" in text.splitlines()[-1],
                  "lines of nested error chains cut ...]" in text)

    {how}
"""


@pytest.mark.parametrize(
    "how",
    [
        "sys.setrecursionlimit(3000); run()",
        "threading.stack_size(4 * 2**20); t = threading.Thread(target=run); t.start(); t.join()",
        "sys.setrecursionlimit(100_000); threading.stack_size(4 * 2**20); t = threading.Thread(target=run); t.start(); t.join()",
    ],
    ids=["main_thread_limit_3000", "thread_4MiB", "thread_4MiB_limit_100000"],
)
def test_deep_recursion_ends_in_recursion_error_with_a_readable_chain(how):
    (line,) = run_child(RECURSION_CHILD.format(how=how))
    kind, depth, length, root_is_recursion, cut = line.split()
    assert kind == "RuntimeError" and root_is_recursion == "True" and cut == "True", line
    assert int(depth) > 50
    assert int(length) < 6000  # 37 lines at most
