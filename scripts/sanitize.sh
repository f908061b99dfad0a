#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer in
# its own virtual environment and build directory, then runs the whole pytest
# suite under it. Any report ends the run with a non-zero status.
#
#   scripts/sanitize.sh                 # whole suite
#   scripts/sanitize.sh tests/test_x.py # arguments go to pytest
#
# The interpreter itself is not instrumented, so libasan is preloaded ahead of
# it. Leak detection is off: the interpreter keeps many allocations alive at
# exit by design, and every stack through an extension also runs through the
# interpreter, so no suppression list can tell its leaks from ours.
# tests/test_leaks.py covers leaks instead (refcounts, tracemalloc, RSS).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv-asan}
PY="$VENV/bin/python"

# RelWithDebInfo keeps -O2 (as the release build) and adds line numbers to
# reports. The build lives inside the venv, apart from the plain build/.
bash scripts/venv.sh "$VENV" "$PYTHON" -- \
  -Ccmake.define.MORVIK_SANITIZE=ON \
  -Ccmake.build-type=RelWithDebInfo \
  -Cbuild-dir="$VENV/build/{wheel_tag}"

LIBASAN=$(${CXX:-g++} -print-file-name=libasan.so)
LIBUBSAN=$(${CXX:-g++} -print-file-name=libubsan.so)

export LD_PRELOAD="$LIBASAN:$LIBUBSAN"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:check_initialization_order=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Python objects come from malloc, so ASan also sees a use after free or an
# overrun of an object that the extension releases too early.
export PYTHONMALLOC=malloc
# The fuzz tests keep their default example counts here; raise them with
# MORVIK_FUZZ_EXAMPLES for a longer run.
exec "$PY" -m pytest -q -p no:cacheprovider "${@:-tests}"
