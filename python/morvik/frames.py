"""Tables for people: DataFrames and HTML tables of results.

The public face of `morvik._base.frames`."""

from __future__ import annotations

from ._base.frames import (
    DatasetSummary,
    Library,
    describe_dataset,
    html_table,
    to_frame,
)

__all__ = [
    "DatasetSummary",
    "Library",
    "describe_dataset",
    "html_table",
    "to_frame",
]
