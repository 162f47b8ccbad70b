#!/usr/bin/env bash
# Runs `ask` from a fresh clone: sets the machine up and builds when needed, and
# says nothing about it when nothing had to be done.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Set-up is silent when everything is in place; it also puts tiktoken's
# encodings back when their temporary folder was cleared.
ZEM_PYTHONS="${ZEM_PYTHONS:-3.9}" bash tools/setup.sh >&2
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
# Ninja's log is shown only when it had work to do or failed.
if ! log=$(cmake --build build 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
case $log in *"no work to do"*) ;; *) printf '%s\n' "$log" >&2 ;; esac
PYTHONPATH="$root/build/tree:$root/standins${PYTHONPATH:+:$PYTHONPATH}" \
  exec .venv/3.9/bin/python tools/ask.py "$@"
