"""The core's folders depend on each other in one direction: no folder of
src/core includes a folder that includes it back (scripts/include_cycles.py)."""

from __future__ import annotations

import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("include_cycles", ROOT / "scripts" / "include_cycles.py")
assert _spec is not None and _spec.loader is not None
include_cycles = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(include_cycles)


def write(root: pathlib.Path, files: dict[str, str]) -> pathlib.Path:
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def test_the_core_has_no_include_cycle(capsys) -> None:  # type: ignore[no-untyped-def]
    assert include_cycles.main([str(ROOT / "src" / "core")]) == 0
    assert "no include cycles" in capsys.readouterr().out


def test_a_cycle_is_named_with_the_include_of_each_edge(tmp_path, capsys) -> None:  # type: ignore[no-untyped-def]
    root = write(tmp_path, {
        "a/x.hpp": '#include "core/b/y.hpp"\n',
        "b/y.hpp": '#include <vector>\n#include "core/error.hpp"\n',
        # Only a test closes the loop: it couples the folders all the same.
        "b/y_test.cpp": '#include "core/b/y.hpp"\n  #include "core/a/x.hpp"\n',
        "c/z.cpp": '#include "core/a/x.hpp"\n',
        "error.hpp": "",
    })
    assert include_cycles.main([str(root)]) == 1
    out = capsys.readouterr().out
    assert "cycle: a/ -> b/ -> a/" in out
    assert 'a/x.hpp:1: #include "core/b/y.hpp"' in out
    assert 'b/y_test.cpp:2: #include "core/a/x.hpp"' in out
    assert out.count("cycle:") == 1  # c/ only depends on the cycle
    assert "1 include cycle(s)" in out


def test_top_level_files_are_units_of_their_own(tmp_path) -> None:  # type: ignore[no-untyped-def]
    # The top level holds the lowest layer (error) and the highest (api):
    # api -> engine -> error is a chain, not a cycle.
    acyclic = write(tmp_path / "ok", {
        "api.cpp": '#include "core/engine/driver.hpp"\n',
        "engine/driver.hpp": '#include "core/error.hpp"\n',
        "error.hpp": "",
        "error_test.cpp": '#include "core/error.hpp"\n',
    })
    assert include_cycles.main([str(acyclic)]) == 0
    cyclic = write(tmp_path / "bad", {
        "error.hpp": '#include "core/engine/driver.hpp"\n',
        "engine/driver.hpp": '#include "core/error.hpp"\n',
    })
    assert include_cycles.main([str(cyclic)]) == 1
