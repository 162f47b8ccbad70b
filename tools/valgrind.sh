#!/usr/bin/env bash
# A short suite under valgrind memcheck, against the build tree in build/;
# any memory error fails the run. (The host's own allocator hides errors
# from valgrind, so it is switched to malloc.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/build"
suite=("$root"/tests/python/test_actor_answer*.py "$root"/tests/python/test_drawsmith_extract*.py)
ZEM_TREE="$root/build/tree" PYTHONMALLOC=malloc \
  valgrind -q --error-exitcode=9 --leak-check=no --track-origins=no \
  "$root/.venv/3.9/bin/python" -m pytest -q -p no:cacheprovider "${suite[@]}"
