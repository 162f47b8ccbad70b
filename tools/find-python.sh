#!/usr/bin/env bash
# Prints the path of a CPython interpreter of the given minor version (e.g. 3.9).
set -euo pipefail
ver=$1
for cand in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$ver".*/bin/python"$ver" "$(command -v "python$ver" || true)"; do
  [ -x "$cand" ] && { echo "$cand"; exit 0; }
done
echo "no Python $ver found (install it with pyenv)" >&2
exit 1
