#!/usr/bin/env bash
# Brings a fresh machine to the point where the project builds and its tests run:
# system packages, one virtual environment per interpreter from the pinned
# requirements (and one with the current openai line beside it), the pinned npm
# peers, and tiktoken's encodings rebuilt offline.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

need_apt=()
for cmd in cmake:cmake ninja:ninja-build g++:g++ valgrind:valgrind node:nodejs; do
  command -v "${cmd%%:*}" >/dev/null || need_apt+=("${cmd#*:}")
done
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "setup: installing ${need_apt[*]}"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}"
fi

# Interpreters: 3.9 is the target host; 3.13 the newest supported. More via ZEM_PYTHONS.
for ver in ${ZEM_PYTHONS:-3.9 3.13}; do
  venv=.venv/$ver
  if [ ! -x "$venv/bin/python" ] || ! cmp -s requirements.txt "$venv/requirements.txt"; then
    py=$(tools/find-python.sh "$ver")
    rm -rf "$venv"
    "$py" -m venv "$venv"
    "$venv/bin/pip" install -q --disable-pip-version-check --only-binary=:all: -r requirements.txt
    cp requirements.txt "$venv/requirements.txt"
  fi
done

# Beside each, the current openai line (.venv/<ver>-current): 2.x, the newest for 3.9, else 3.x.
for ver in ${ZEM_PYTHONS:-3.9 3.13}; do
  venv=.venv/$ver-current
  req=requirements-current-$([ "$ver" = 3.9 ] && echo 2 || echo 3).txt
  if [ ! -x "$venv/bin/python" ] || ! cmp -s "$req" "$venv/requirements.txt"; then
    py=$(tools/find-python.sh "$ver")
    rm -rf "$venv"
    "$py" -m venv "$venv"
    "$venv/bin/pip" install -q --disable-pip-version-check --only-binary=:all: -r "$req"
    cp "$req" "$venv/requirements.txt"
  fi
done

if [ ! -d tests/fixtures/node/node_modules ] || [ tests/fixtures/node/package-lock.json -nt tests/fixtures/node/node_modules ]; then
  (cd tests/fixtures/node && npm ci --ignore-scripts --no-audit --no-fund --silent)
fi

if [ -f tools/encodings/rebuild.py ]; then  # tiktoken reads one cache folder for every interpreter
  .venv/3.9/bin/python tools/encodings/rebuild.py --quiet
fi
