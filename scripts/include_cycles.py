"""Folder-level include cycles of the C++ core.

    python3 scripts/include_cycles.py [ROOT]

Reads every `#include "core/..."` line of the .hpp/.cpp files under ROOT
(default src/core of this repository, tests included: a test that reaches
back into a folder that depends on its own couples the two just as well) and
prints each cycle between units, with one include line that makes each edge
of it. A unit is a folder directly under ROOT; a file at ROOT's top level
(error.hpp, api.cpp, ...) is a unit of its own, named by its stem, since the
top level holds both the lowest layer (errors, text) and the highest (api).
Exits 1 when there is a cycle, 0 otherwise.
"""

from __future__ import annotations

import pathlib
from collections.abc import Iterable, Mapping
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent / "src" / "core"
INCLUDE = re.compile(r'^\s*#\s*include\s+"core/([^"]+)"')


def unit_of(relative: pathlib.PurePath) -> str:
    """The unit of a path relative to the core root: its folder, or its stem at the top."""
    if len(relative.parts) > 1:
        return relative.parts[0] + "/"
    return relative.name.split(".")[0].removesuffix("_test")


def include_edges(root: pathlib.Path) -> dict[str, dict[str, str]]:
    """unit -> {included unit: "file:line: include"}, the first include found for each edge."""
    edges: dict[str, dict[str, str]] = {}
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h") or not path.is_file():
            continue
        source = unit_of(path.relative_to(root))
        edges.setdefault(source, {})
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = unit_of(pathlib.PurePosixPath(match.group(1)))
            if target != source:
                edges[source].setdefault(target, f"{path.relative_to(root)}:{number}: {line.strip()}")
    return edges


def strongly_connected(edges: Mapping[str, Iterable[str]]) -> list[list[str]]:
    """Tarjan's components with more than one unit, each sorted, in sorted
    order (`edges`: each unit's targets; the Python import check uses it too)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    components: list[list[str]] = []

    def visit(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in edges.get(v, {}):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                components.append(sorted(component))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return sorted(components)


def cycle_in(component: list[str], edges: dict[str, dict[str, str]]) -> list[str]:
    """One shortest cycle through the component's first unit, as a list of units (first repeated last)."""
    start = component[0]
    members = set(component)
    paths = {start: [start]}
    frontier = [start]
    while frontier:
        following = []
        for v in frontier:
            for w in sorted(edges.get(v, {})):
                if w == start:
                    return paths[v] + [start]
                if w in members and w not in paths:
                    paths[w] = paths[v] + [w]
                    following.append(w)
        frontier = following
    return [start]


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    root = pathlib.Path(argv[0]) if argv else ROOT
    edges = include_edges(root)
    components = strongly_connected(edges)
    if not components:
        print(f"no include cycles between the {len(edges)} units of {root}")
        return 0
    for component in components:
        cycle = cycle_in(component, edges)
        print(f"cycle: {' -> '.join(cycle)}")
        for a, b in zip(cycle, cycle[1:]):
            print(f"  {edges[a][b]}")
    print(f"{len(components)} include cycle(s) between the units of {root}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
