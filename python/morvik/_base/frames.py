"""Results as tables: DataFrames (pandas or polars) and HTML for notebooks.

pandas and polars are optional: each is imported only when a frame of its
kind is asked for, with an error naming the extra to install otherwise.
"""

from __future__ import annotations

import html
import math
from collections.abc import Mapping, Sequence
from typing import Any, Literal

from .errors import ArgumentError

__all__ = ["DatasetSummary", "Library", "describe_dataset", "html_table", "to_frame"]

Library = Literal["pandas", "polars"]


def to_frame(rows: Sequence[Mapping[str, Any]], library: Library = "pandas", columns: Sequence[str] | None = None) -> Any:
    """A pandas (default) or polars DataFrame of `rows`, one dict per row."""
    names = list(columns) if columns is not None else list(dict.fromkeys(k for r in rows for k in r))
    data = {c: [r.get(c) for r in rows] for c in names}
    if library == "pandas":
        try:
            import pandas as pd
        except ImportError:
            raise ImportError("DataFrames need pandas: pip install 'morvik[pandas]'") from None
        return pd.DataFrame(data, columns=names)
    if library == "polars":
        try:
            import polars as pl
        except ImportError:
            raise ImportError("polars DataFrames need polars: pip install 'morvik[polars]'") from None
        return pl.DataFrame(data, strict=False)
    raise ArgumentError(f"library must be 'pandas' or 'polars', not {library!r}")


def _cell(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, float):
        return "nan" if math.isnan(value) else f"{value:.6g}"
    return html.escape(str(value))


def html_table(title: str, headers: Sequence[str], rows: Sequence[Sequence[Any]], *, note: str = "") -> str:
    """A small HTML table with a caption, numbers right-aligned (for ``_repr_html_``)."""
    head = "".join(f"<th>{html.escape(h)}</th>" for h in headers)
    body = "".join(
        "<tr>" + "".join(
            f'<td style="text-align:right">{_cell(c)}</td>' if isinstance(c, (int, float)) else f"<td>{_cell(c)}</td>"
            for c in row
        ) + "</tr>"
        for row in rows
    )
    foot = f"<p>{html.escape(note)}</p>" if note else ""
    return (f"<div><strong>{html.escape(title)}</strong><table><thead><tr>{head}</tr></thead>"
            f"<tbody>{body}</tbody></table>{foot}</div>")


class DatasetSummary:
    """A readable view of a dataset dictionary: its base, pricing time,
    curves (kind, span, first and last values) and model blocks."""

    def __init__(self, data: Mapping[str, Any]) -> None:
        self.data = data

    def _curves(self) -> list[list[Any]]:
        rows = []
        for name, entry in dict(self.data.get("ASSETS", {})).items():
            kind, points = entry[0], entry[1]
            rows.append([name, kind, len(points), float(points[0][0]), float(points[-1][0]),
                         float(points[0][1]), float(points[-1][1])])
        return rows

    def _blocks(self) -> list[tuple[str, Any]]:
        return [(k, v) for k, v in self.data.items() if k not in ("BASE", "PRICING_TS", "ASSETS")]

    def _when(self) -> str:
        from .times import to_datetime

        ts = self.data.get("PRICING_TS")
        return to_datetime(int(ts)).isoformat() if isinstance(ts, int) else repr(ts)

    def __repr__(self) -> str:
        lines = [f"Dataset(base {self.data.get('BASE')!r}, pricing time {self._when()})"]
        for name, kind, n, t0, t1, v0, v1 in self._curves():
            lines.append(f"  {name}: {kind}, {n} points over [{t0:g}, {t1:g}] years, {v0:.6g} .. {v1:.6g}")
        for key, block in self._blocks():
            lines.append(f"  {key}: {block}")
        return "\n".join(lines)

    def _repr_html_(self) -> str:
        curves = html_table(f"Dataset: base {self.data.get('BASE')}, pricing time {self._when()}",
                            ["asset", "kind", "points", "from (y)", "to (y)", "first value", "last value"],
                            self._curves())
        blocks = html_table("Blocks", ["block", "settings"], [[k, str(v)] for k, v in self._blocks()])
        return curves + blocks


def describe_dataset(data: Mapping[str, Any]) -> DatasetSummary:
    """The dataset with a readable ``repr`` and an HTML table for notebooks."""
    return DatasetSummary(data)
