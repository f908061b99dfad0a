#!/usr/bin/env bash
# Refreshes constraints.txt, the lock of every version that `make demo`,
# `make test` and CI install: the newest versions the registry serves today,
# resolved together in a fresh environment (the extension is built in it, so
# a lock that cannot build the package is never written). The package's own
# requirements in pyproject.toml stay ranges.
#
#   make lock        (or: bash scripts/lock.sh)
#
# Then run `make test` on the new lock before committing it.
set -euo pipefail
cd "$(dirname "$0")/.."

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
MORVIK_UNLOCKED=1 bash scripts/venv.sh "$tmp/venv" "${PYTHON:-python3}" -- -Cbuild-dir="$tmp/build/{wheel_tag}"
py_version=$("$tmp/venv/bin/python" -c 'import platform; print(platform.python_version())')
{
  echo "# The lock: every version that \`make demo\`, \`make test\` and CI install"
  echo "# (pip -c constraints.txt, through scripts/venv.sh). Written by \`make lock\`"
  echo "# on $(date -u +%Y-%m-%d) with Python $py_version; do not edit by hand."
  "$tmp/venv/bin/python" -m pip freeze --all --exclude-editable --disable-pip-version-check | LC_ALL=C sort -f
} > constraints.txt.new
mv constraints.txt.new constraints.txt
echo "constraints.txt: $(grep -vc '^#' constraints.txt) pins"
