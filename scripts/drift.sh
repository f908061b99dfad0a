#!/usr/bin/env bash
# The drift check: the whole suite (native and Python) and the strict type
# check against the newest versions the registry serves, the lock ignored,
# in an environment of its own (.venv-drift, build dirs inside it). A
# release that breaks the project shows up here as a report, never as a red
# CI; when it is mended, `make lock` moves the lock forward.
#
#   make drift       (or: bash scripts/drift.sh)
#
# Prints the versions that differ from the lock, then one line per check,
# and exits non-zero when any check failed.
set -uo pipefail
cd "$(dirname "$0")/.."

venv=${VENV:-.venv-drift}
log="$venv.log"
mkdir -p "$(dirname "$venv")"
: >"$log"
status=0
summary=()

if ! MORVIK_UNLOCKED=1 bash scripts/venv.sh "$venv" "${PYTHON:-python3}" -- -Cbuild-dir="$venv/build/{wheel_tag}" >>"$log" 2>&1; then
  echo "drift: the newest versions do not install or build (see $log)"
  tail -20 "$log"
  exit 1
fi

echo "== versions that differ from constraints.txt (lock -> newest)"
"$venv/bin/python" - <<'PY'
import re, subprocess, sys
def pins(text):
    out = {}
    for line in text.splitlines():
        m = re.match(r"^([A-Za-z0-9_.-]+)==(\S+)", line)
        if m:
            out[re.sub(r"[-_.]+", "-", m[1]).lower()] = m[2]
    return out
lock = pins(open("constraints.txt").read())
now = pins(subprocess.run([sys.executable, "-m", "pip", "freeze", "--all", "--exclude-editable",
                           "--disable-pip-version-check"], capture_output=True, text=True, check=True).stdout)
rows = [(k, lock.get(k, "-"), now.get(k, "-")) for k in sorted(lock.keys() | now.keys()) if lock.get(k) != now.get(k)]
for name, old, new in rows:
    print(f"   {name:24} {old:>14} -> {new}")
if not rows:
    print("   none: the lock is the newest")
PY

check() {
  local name=$1
  shift
  if "$@" >>"$log" 2>&1; then
    summary+=("$name: ok")
  else
    summary+=("$name: FAILED")
    status=1
  fi
}
native="$venv/build/native"
check "native tests" bash -c "'$venv/bin/cmake' -S . -B '$native' -G Ninja -DCMAKE_MAKE_PROGRAM='$PWD/$venv/bin/ninja' \
  -DMORVIK_NATIVE_TESTS=ON >/dev/null && '$venv/bin/cmake' --build '$native' && '$venv/bin/ctest' --test-dir '$native' --output-on-failure"
check "mypy --strict" "$venv/bin/python" -m mypy --strict --no-incremental -p morvik
check "mypy --strict examples" "$venv/bin/python" -m mypy --strict --no-incremental examples
check "pytest" "$venv/bin/python" -m pytest -q -p no:cacheprovider tests

echo "== checks (log: $log)"
printf '   %s\n' "${summary[@]}"
grep -E '^(FAILED|ERROR) |^[0-9]+ (passed|failed)|error:' "$log" | sed 's/^/   /' | tail -25
exit $status
