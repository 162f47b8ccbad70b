#!/usr/bin/env bash
# Usage: tools/platforms/zig.sh
# Prints the path of the pinned zig (the ziglang package), installing it into a
# private environment under build-zig on first use, with a CMake new enough for
# every target (Windows needs 3.26) beside it as build-zig/venv/bin/cmake.
# Exits 3, having said why in one line, when they cannot be had.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
pin=ziglang==0.15.2
cmake_pin=cmake==3.31.6
venv=$root/build-zig/venv
if [ ! -x "$venv/bin/cmake" ] ||
  [ "$("$venv/bin/python" -m ziglang version 2>/dev/null)" != "${pin##*==}" ]; then
  rm -rf "$venv"
  log=$(mktemp)
  if ! { python3 -m venv "$venv" && "$venv/bin/pip" install -q --disable-pip-version-check \
    --timeout 30 --retries 1 "$pin" "$cmake_pin"; } >"$log" 2>&1; then
    echo "zig ($pin, $cmake_pin) cannot be had: $(grep -m1 '^ERROR:' "$log" || tail -1 "$log")"
    rm -rf "$venv" "$log"
    exit 3
  fi
  rm -f "$log"
fi
"$venv/bin/python" -c 'import ziglang, os; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))'
