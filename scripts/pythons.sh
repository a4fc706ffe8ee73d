#!/usr/bin/env bash
# Prints "MINOR INTERPRETER" for each Python quarn supports (3.11 and later) found here, oldest
# first: the newest patch release pyenv holds for each minor version, else python3.MINOR on PATH.
set -euo pipefail

declare -A found=()
if command -v pyenv >/dev/null 2>&1; then
  root=$(pyenv root)
  # Plain CPython releases only (no free-threaded "t" builds, no dev or other implementations).
  while read -r v; do
    [[ $v =~ ^3\.([0-9]+)\.[0-9]+$ ]] || continue
    minor=${BASH_REMATCH[1]}
    [ "$minor" -ge 11 ] && [ -x "$root/versions/$v/bin/python3" ] \
      && found[$minor]=$root/versions/$v/bin/python3
  done < <(pyenv versions --bare --skip-aliases 2>/dev/null | sort -V)
fi
for minor in $(seq 11 20); do
  if [ -z "${found[$minor]:-}" ] && command -v "python3.$minor" >/dev/null 2>&1; then
    found[$minor]=$(command -v "python3.$minor")
  fi
done
for minor in $(printf '%s\n' "${!found[@]}" | sort -n); do
  echo "3.$minor ${found[$minor]}"
done
