#!/usr/bin/env bash
# Runs `ask` from a fresh clone: sets the machine up and builds when needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ ! -x .venv/3.9/bin/python ] || [ ! -f build/tree/drawsmith.abi3.so ]; then
  bash tools/setup.sh >&2
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  cmake --build build >&2
fi
# tiktoken's cache lives in a temporary folder; put the encodings back if it was cleared.
.venv/3.9/bin/python tools/encodings/rebuild.py >&2
PYTHONPATH="$root/build/tree:$root/standins${PYTHONPATH:+:$PYTHONPATH}" \
  exec .venv/3.9/bin/python tools/ask.py "$@"
