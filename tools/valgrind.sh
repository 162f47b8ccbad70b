#!/usr/bin/env bash
# Usage: tools/valgrind.sh [BUILD_DIR]
# A short suite under valgrind memcheck against a build (default build/): the C++
# runtime tests, the runtime's native twins (tests/native) and the module
# suites on fake services, on the native modules only (a twin case runs no
# native code). Any memory error fails the run. (The host's own allocator hides
# errors from valgrind, so it is switched to malloc.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
cd "$build"
python39=$(readlink -f "$root/.venv/3.9/bin/python")
memcheck=(valgrind -q --error-exitcode=9 --leak-check=no)
export PYTHONMALLOC=malloc
PYTHONHOME=$(cd "$(dirname "$python39")/.." && pwd) "${memcheck[@]}" tests/hostpy_tests-3.9
# hypothesis's pytest plugin is left out: importing it sorts strings with
# glibc's vectorised wmemcmp, whose reads past a block (within its page)
# memcheck reports.
zem_pytest_under=("${memcheck[@]}")
ZEM_SCOPE=native zem_pytest "$build/tree" "$build/tests/native" "$root/.venv/3.9/bin/python" \
  -p no:hypothesispytest "$root"/tests/python/test_actor_answer.py \
  "$root"/tests/python/test_drawsmith_{pollination,dalle}.py \
  "$root"/tests/python/test_runtime_native_{functions,coroutines,ops,classes}.py
