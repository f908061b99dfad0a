#!/usr/bin/env bash
# Builds the extension and runs the whole suite on every CPython 3.11+ that
# the machine offers: the pyenv versions, the system interpreters and, when
# present, free-threaded builds (python3.13t and the like). Each interpreter
# gets its own virtual environment (.venv-matrix/<version>) with its build
# directory inside, so the runs disturb neither the main .venv nor build/
# (where the native test harnesses look for the core library).
#
#   scripts/python_matrix.sh                  # every interpreter found
#   scripts/python_matrix.sh ~/.pyenv/versions/3.12.1/bin/python3   # just these
#
# Prints one line per interpreter and exits non-zero if any run failed. The
# versions are the lock's (made on 3.11); MORVIK_UNLOCKED=1 takes the newest,
# for an interpreter that the lock's wheels do not serve.
set -uo pipefail
cd "$(dirname "$0")/.."

interpreters=("$@")
if [ ${#interpreters[@]} -eq 0 ]; then
  for p in "$HOME"/.pyenv/versions/3.*/bin/python3 /usr/bin/python3.1[1-9] /usr/bin/python3.1[3-9]t \
           /usr/local/bin/python3.1[1-9] /usr/local/bin/python3.1[3-9]t; do
    [ -x "$p" ] && interpreters+=("$p")
  done
fi

summary=()
status=0
seen=""
for py in "${interpreters[@]}"; do
  tag=$("$py" -c 'import sys, sysconfig; v = sys.version_info
if v < (3, 11): raise SystemExit(1)
print(f"{v.major}.{v.minor}.{v.micro}" + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))' 2>/dev/null) || continue
  case " $seen " in *" $tag "*) continue ;; esac
  seen="$seen $tag"
  venv=".venv-matrix/$tag"
  log="$venv.log"
  mkdir -p .venv-matrix
  echo "== $tag ($py)"
  {
    bash scripts/venv.sh "$venv" "$py" -- -Cbuild-dir="$venv/build/{wheel_tag}" &&
    "$venv/bin/python" -m pytest -q -p no:cacheprovider tests
  } >"$log" 2>&1
  rc=$?
  result=$(grep -E '^[0-9]+ (passed|failed)|(passed|failed|error).* in [0-9.]+s' "$log" | tail -1)
  [ $rc -eq 0 ] || status=1
  summary+=("$tag: $([ $rc -eq 0 ] && echo ok || echo FAILED) ${result:-see $log}")
done

echo
printf '%s\n' "${summary[@]}"
exit $status
