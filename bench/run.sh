#!/usr/bin/env bash
# Runs every benchmark on 3.9 and 3.13 against the build tree, each comparing
# the native modules with the plain-Python way of doing the same on the same host;
# the answer loop also through the current openai client (.venv/<ver>-current).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# What the benchmarks import, in this order: the build tree, the framework stand-ins, the
# plain-Python twin (zem_twin), the tests' fakes and the bundled server (README.md).
tree="${ZEM_TREE:-$root/build/tree}"
export ZEM_TREE="$tree"
export PYTHONPATH="$tree:$root/standins:$root/twin:$root/tests/python:$root/tools"
[ -f "$tree/drawsmith.abi3.so" ] || { cmake -S . -B build -G Ninja >/dev/null && cmake --build build; }
for ver in ${ZEM_BENCH_PYTHONS:-3.9 3.13}; do
  for bench in bench_instructions bench_extract bench_full_path bench_sse_json; do
    ".venv/$ver/bin/python" "bench/$bench.py"
    echo
  done
  # Through the current openai client, where its environment is: the whole answer over a real
  # loopback socket (the headline figures), the answer loop over its stream, and the mock
  # transport's breakdown of the answer without a socket.
  if [ -x ".venv/$ver-current/bin/python" ]; then
    ".venv/$ver-current/bin/python" bench/bench_socket_stream.py
    echo
    ".venv/$ver-current/bin/python" bench/bench_instructions.py \
      --kinds "openai current"
    echo
    ".venv/$ver-current/bin/python" bench/bench_raw_stream.py
    echo
  fi
done
