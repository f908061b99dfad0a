"""Small builders shared by the market-data, fixed and Monte Carlo tests."""

from __future__ import annotations

import math

import numpy as np
import pyarrow as pa

YEAR_MS = 31_536_000_000


def text_column(values):
    encoded = pa.array(values, pa.string()).dictionary_encode()
    return pa.DictionaryArray.from_arrays(encoded.indices.cast(pa.int64()), encoded.dictionary)


def events(rows, tracks=None):
    """rows: (time_ms, track, op, quantity, unit). `tracks` fixes the order of
    the track dictionary (track 0 first) when the rows alone would not."""
    times, track, op, qty, unit = (list(c) for c in zip(*rows))
    if tracks is None:
        track_col = text_column(track)
    else:
        track_col = pa.DictionaryArray.from_arrays(
            pa.array([tracks.index(t) for t in track], pa.int64()), pa.array(tracks, pa.string())
        )
    return pa.RecordBatch.from_pydict(
        {
            "time": pa.array(times, pa.timestamp("ms")),
            "track": track_col,
            "op": text_column(op),
            "quantity": pa.array(qty, pa.float64()),
            "unit": text_column(unit),
        }
    )


def zero_curve(times, rates):
    return ("ZERO_RATES", np.column_stack([np.asarray(times, float), np.asarray(rates, float)]))


def forward_curve(times, forwards):
    return ("FORWARDS", np.column_stack([np.asarray(times, float), np.asarray(forwards, float)]))


def log_value(knots_t, knots_l, t):
    """The curve's log-value at year fraction t: the origin segment up to a
    first point at a positive time, linear between knots, nothing outside."""
    t0, l0 = knots_t[0], knots_l[0]
    if t0 > 0 and t <= t0:
        return t * l0 / t0
    if len(knots_t) >= 2 and knots_t[0] <= t <= knots_t[-1]:
        i = max(j for j in range(len(knots_t) - 1) if knots_t[j] <= t) if t < knots_t[-1] else len(knots_t) - 2
        x0, x1, y0, y1 = knots_t[i], knots_t[i + 1], knots_l[i], knots_l[i + 1]
        return y0 + (y1 - y0) * (t - x0) / (x1 - x0)
    raise ValueError(f"{t} outside the curve")


def zero_rate_df(knots_t, rates, t):
    return math.exp(-log_value(knots_t, [a * r for a, r in zip(knots_t, rates)], t))


def forward_at(knots_t, forwards, t):
    return math.exp(log_value(knots_t, [math.log(f) for f in forwards], t))


def out_of_range_text(t):
    return (
        f"Error: Interpolation out of range at time {t}.\n"
        " Perhaps the time range in forwards/discount data is too short."
    )


class Recorder:
    """py_state that only collects statistics."""

    def __init__(self):
        self.stats = {}

    def set_stat(self, key, value):
        self.stats[key] = value
