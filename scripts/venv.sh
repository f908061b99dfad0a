#!/usr/bin/env bash
# Creates (when missing) and fills one virtual environment of this checkout,
# every version taken from constraints.txt (the lock; `make lock` refreshes
# it). Every environment the project makes comes through here: `make`'s
# .venv, the sanitizer's, the Python matrix's, the drift check's.
#
#   scripts/venv.sh VENV [PYTHON] [--tools | --package] [-- ARGS...]
#
#   --tools   the build tools alone (pip, scikit-build-core, numpy, cmake,
#             ninja), not the package
#   --package the package alone, into an environment that has the tools
#   ARGS      passed on to the editable install (for example a build dir)
#
# MORVIK_UNLOCKED=1 ignores the lock and takes the newest versions the
# registry serves (eagerly upgraded): the drift check and `make lock` use it.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=$1
shift
python=python3
stages="tools package"
while [ $# -gt 0 ]; do
  case "$1" in
    --tools) stages=tools ;;
    --package) stages=package ;;
    --) shift; break ;;
    *) python=$1 ;;
  esac
  shift
done

if [ -n "${MORVIK_UNLOCKED:-}" ]; then
  pins=(--upgrade --upgrade-strategy eager)
else
  pins=(-c constraints.txt)
fi
# The build requirements of pyproject.toml plus the two build programs that
# `make native` runs from the environment.
build_tools=("scikit-build-core>=0.8" "numpy>=2.0" ninja cmake)

pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
if [[ $stages == *tools* ]]; then
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "${pip[@]}" "${pins[@]}" pip setuptools
  "${pip[@]}" "${pins[@]}" "${build_tools[@]}"
fi
if [[ $stages == *package* ]]; then
  "${pip[@]}" "${pins[@]}" --no-build-isolation -e ".[test]" "$@"
fi
