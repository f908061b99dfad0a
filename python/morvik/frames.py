"""Results as tables: DataFrames (pandas or polars) and HTML for notebooks.

pandas and polars are optional: each is imported only when a frame of its
kind is asked for, with an error naming the extra to install otherwise.
"""

from __future__ import annotations

import html
import math
from collections.abc import Mapping, Sequence
from typing import Any, Literal

__all__ = ["Library", "html_table", "to_frame"]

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
    raise ValueError(f"library must be 'pandas' or 'polars', not {library!r}")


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
