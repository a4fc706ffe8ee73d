#!/usr/bin/env bash
# Prints "VERSION INTERPRETER" for each Python quarn supports (3.11 and later) found here, oldest
# first: the newest patch release pyenv holds for each minor version, else python3.MINOR on PATH.
# An interpreter that cannot make a virtual environment is skipped with a warning.
set -euo pipefail

usable() {  # INTERPRETER MINOR: runs, is that version, and has venv with pip
  "$1" -c "import sys, venv, ensurepip; sys.exit(sys.version_info[:2] != (3, $2))" 2>/dev/null
}

declare -A found=()
root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
# Plain CPython releases only: no free-threaded "t" builds, no dev or other implementations.
for dir in $(ls -d "$root"/versions/3.* 2>/dev/null | sort -V); do
  [[ ${dir##*/} =~ ^3\.([0-9]+)\.[0-9]+$ ]] || continue
  minor=${BASH_REMATCH[1]}
  [ "$minor" -ge 11 ] && [ -x "$dir/bin/python3" ] && found[$minor]=$dir/bin/python3
done
for minor in $(seq 11 30); do
  if [ -z "${found[$minor]:-}" ] && command -v "python3.$minor" >/dev/null 2>&1; then
    found[$minor]=$(command -v "python3.$minor")
  fi
done
for minor in $(printf '%s\n' "${!found[@]}" | sort -n); do
  if usable "${found[$minor]}" "$minor"; then
    echo "3.$minor ${found[$minor]}"
  else
    echo "pythons.sh: skipping ${found[$minor]}: not Python 3.$minor with venv and ensurepip" >&2
  fi
done
