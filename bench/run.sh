#!/usr/bin/env bash
# Runs every benchmark on 3.9 and 3.13 against the build tree, each comparing
# the native modules with the plain-Python way of doing the same on the same host;
# the answer loop also through the current openai client (.venv/<ver>-current).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ -f build/tree/drawsmith.abi3.so ] || { cmake -S . -B build -G Ninja >/dev/null && cmake --build build; }
for ver in ${ZEM_BENCH_PYTHONS:-3.9 3.13}; do
  for bench in bench_answer bench_instructions bench_extract bench_full_path; do
    [ -f "bench/$bench.py" ] || continue
    ZEM_TREE="$root/build/tree" ".venv/$ver/bin/python" "bench/$bench.py"
    echo
  done
  # The answer loop through the current openai client's stream, where its environment is.
  if [ -x ".venv/$ver-current/bin/python" ]; then
    ZEM_TREE="$root/build/tree" ".venv/$ver-current/bin/python" bench/bench_instructions.py \
      --kinds "openai current"
    echo
  fi
done
