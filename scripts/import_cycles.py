#!/usr/bin/env python3
"""Import structure of the package: cycles between modules and imports
that reach up a layer.

    python scripts/import_cycles.py            # python/morvik
    python scripts/import_cycles.py --verbose  # also every module's layer
    python scripts/import_cycles.py --root DIR # another checkout's package folder

Reads the source (nothing is imported): every ``import`` and ``from ...
import`` of the package, at module level or inside a function, except those
under ``if TYPE_CHECKING:``. Exits 1 when a cycle or an upward import is
found. The layers, lowest first, are listed in LAYERS; a module may import
its own layer's modules and the layers below.
"""

from __future__ import annotations

import ast
import sys
from pathlib import Path

from include_cycles import strongly_connected  # one Tarjan for both checks (scripts/ is on the path)

ROOT = Path(__file__).resolve().parents[1] / "python" / "morvik"

LAYERS: list[tuple[str, ...]] = [
    ("_base", "_rules"),
    ("market",),
    ("models",),
    ("contract",),
    ("products",),
    ("pricing",),
    ("risk", "portfolio", "observed"),
    ("files", "cli", "plots"),
]
"""Top-level names of each layer, lowest first. Anything else at the top
(the package's ``__init__``, ``__main__``, the public faces of the base layer
and the old module paths kept for one release) stands above them all."""


def module_name(path: Path) -> str:
    parts = path.relative_to(ROOT).with_suffix("").parts
    if parts[-1] == "__init__":
        parts = parts[:-1]
    return ".".join(("morvik", *parts))


def layer_of(module: str) -> int:
    parts = module.split(".")
    top = parts[1] if len(parts) > 1 else ""
    for i, names in enumerate(LAYERS):
        if top in names:
            return i
    return len(LAYERS)


def _type_checking_lines(tree: ast.AST) -> set[int]:
    lines: set[int] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test):
            for child in node.body:
                lines.update(range(child.lineno, (child.end_lineno or child.lineno) + 1))
    return lines


def imports(path: Path, modules: set[str]) -> set[str]:
    """The package's modules that `path` imports."""
    tree = ast.parse(path.read_text())
    skip = _type_checking_lines(tree)
    name = module_name(path)
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found: set[str] = set()
    for node in ast.walk(tree):
        if getattr(node, "lineno", 0) in skip:
            continue
        targets: list[str] = []
        if isinstance(node, ast.Import):
            targets = [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")[: len(package.split(".")) - (node.level - 1)]
                stem = ".".join([*base, node.module] if node.module else base)
            else:
                stem = node.module or ""
            # `from pkg import mod` imports the module; `from mod import name` the module itself
            targets = [f"{stem}.{a.name}" if f"{stem}.{a.name}" in modules else stem for a in node.names]
        for target in targets:
            # the deepest module of the package that the name reaches
            while target and target not in modules:
                target = target.rpartition(".")[0]
            if target and target != name:
                found.add(target)
    return found


def main(argv: list[str]) -> int:
    global ROOT
    if "--root" in argv:
        ROOT = Path(argv[argv.index("--root") + 1]).resolve()
    paths = sorted(ROOT.rglob("*.py"))
    # compiled modules of the package count as modules (their stubs name them)
    modules = {module_name(p) for p in paths} | {module_name(p) for p in ROOT.rglob("*.pyi")}
    graph = {module_name(p): imports(p, modules) for p in paths}
    # A package's __init__ re-exports its modules; a module importing its
    # own package's __init__ would be a cycle through it, and is one here.
    found = strongly_connected(graph)
    upward = sorted(
        (m, t) for m, targets in graph.items() for t in targets
        if layer_of(t) > layer_of(m) and layer_of(m) < len(LAYERS)
    )
    if "--verbose" in argv:
        for m in sorted(graph, key=lambda m: (layer_of(m), m)):
            print(f"layer {layer_of(m)}  {m}")
    for component in found:
        print("cycle:", " <-> ".join(component))
    for m, t in upward:
        print(f"upward import: {m} (layer {layer_of(m)}) imports {t} (layer {layer_of(t)})")
    print(f"{len(graph)} modules, {sum(map(len, graph.values()))} imports: "
          f"{len(found)} cycles, {len(upward)} upward imports")
    return 1 if found or upward else 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
