"""The C++ programs of the native build (build/native, `make native`) that the
Python tests drive."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NATIVE = ROOT / "build" / "native"


def native_program(name: str) -> Path:
    """Builds the target `name` of the native build if needed (configuring it
    the way `make native` does) and returns its path."""
    bin_dir = Path(sys.executable).parent
    cmake = bin_dir / "cmake"
    if not (NATIVE / "CMakeCache.txt").exists():
        subprocess.run(
            [str(cmake), "-S", str(ROOT), "-B", str(NATIVE), "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={bin_dir / 'ninja'}",
             "-DMORVIK_NATIVE_TESTS=ON"],
            check=True, capture_output=True,
        )
    subprocess.run([str(cmake), "--build", str(NATIVE), "--target", name], check=True, capture_output=True)
    return NATIVE / name
