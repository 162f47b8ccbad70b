#!/usr/bin/env bash
# Runs every test from scratch, phase by phase. Every phase runs even when an
# earlier one failed; at the end one line per phase gives its result and time,
# and the exit status is non-zero if any failed.
#  setup     system packages, the virtual environments (3.9 to 3.13 from the
#            pinned requirements, the current openai line on 3.9 and 3.13, and
#            3.14 and 3.15 from Debian's unstable archive, see
#            tools/unstable-python.sh), npm peers, tiktoken encodings;
#  package   the sdist, the manylinux wheel built from it (tools/package.sh),
#            the wheel installed into every environment;
#  main      CTest on one build: the C++ tests (one runtime test program per
#            interpreter), the pytest cells against the installed wheel (on 3.14
#            and 3.15 with the newest tiktoken, requirements-newest.txt; left out,
#            with a line that says so, when Debian's unstable archive could not
#            be reached), and a short suite under valgrind memcheck;
#  asan      a build with AddressSanitizer and UBSan against 3.13's headers:
#            the abi3 check of its modules (and of a build against 3.15's
#            headers), then the C++ tests and the native cases of the pytest
#            suites on 3.9 (0.x line) and 3.13 (current line).
# What each cell runs, and why, is in tests/CMakeLists.txt and README.md.
# CTest runs one test more than there are cores (ZEM_TEST_JOBS overrides).
# Extra arguments go to the main CTest run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/lib.sh
pythons=(3.9 3.10 3.11 3.12 3.13)
current=(3.9 3.13)
newest=(3.14 3.15)
jobs=${ZEM_TEST_JOBS:-$(( $(nproc) + 1 ))}
# The pytest cells, ENVIRONMENT=SCOPE (tests/python/conftest.py says what a scope runs).
# The longest cells are shared out over two CTest tests, so that they take two cores where
# there are more than two.
cells="3.9=all;3.9-current=client/2;3.13-current=client/2;3.10=native;3.11=native;3.12=native"
cells+=";3.13=native;3.14=host;3.15=host"
asan_cells="3.9=native/2;3.13-current=native/2"

summary=()
failed=0
# phase NAME: runs phase_NAME, notes its result and time. One that returns 3
# has been skipped and has said why.
phase() {
  local name=$1 start=$SECONDS status result
  echo "== $name"
  ( set -euo pipefail; "phase_$name" )
  status=$?
  case $status in
    0) result=passed ;;
    3) result=skipped ;;
    *) result=failed; failed=1 ;;
  esac
  summary+=("$(printf '%-9s %-8s %5d s' "$name" "$result" $((SECONDS - start)))")
}

phase_setup() {
  ZEM_PYTHONS="${pythons[*]}" ZEM_CURRENT_PYTHONS="${current[*]}" \
    ZEM_NEWEST_PYTHONS="${newest[*]}" bash tools/setup.sh
}

phase_package() {
  rm -rf build build-asan build-abi
  bash tools/package.sh
  local wheel venv
  wheel=$(ls build/dist/*-cp39-abi3-manylinux*.whl)
  for venv in "${pythons[@]}" "${current[@]/%/-current}" "${newest[@]}"; do
    [ -x .venv/$venv/bin/python ] || continue  # a newest one left out by the set-up
    zem_pip .venv/$venv install -q --force-reinstall --no-deps "$wheel"
    # The wheel's requirements hold in the pinned set.
    zem_pip .venv/$venv check >/dev/null || { zem_pip .venv/$venv check; return 1; }
  done
}

phase_main() {
  local ver
  for ver in "${newest[@]}"; do
    if [ ! -x .venv/$ver/bin/python ]; then
      echo "main: no Python $ver (Debian's unstable archive was not reachable at set-up): its cell is left out"
    fi
  done
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEM_TEST_INSTALLED=ON \
    -DZEM_TEST_PYTHONS="$(IFS=';'; echo "${pythons[*]}")" -DZEM_TEST_VALGRIND=ON \
    -DZEM_PYTEST_CELLS="$cells"
  cmake --build build
  ctest --test-dir build --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

phase_asan() {
  # Built against 3.13's headers, which make functions of some of 3.9's macros: the modules
  # must still import nothing beyond 3.9's stable ABI, and the 3.9 cell loads them.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEM_SANITIZE=ON \
    -DPython3_EXECUTABLE="$(tools/find-python.sh 3.13)" \
    -DZEM_TEST_PYTHONS="3.9;3.13" -DZEM_PYTEST_CELLS="$asan_cells"
  cmake --build build-asan
  bash tools/abi3-check.sh build-asan/tree/drawsmith.abi3.so \
    build-asan/tree/zem_actor_openai/actor.abi3.so build-asan/tests/native/hostpy_testmod.abi3.so
  abi_check_newest
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
}

# The modules built against the newest headers there are (3.15's, from Debian's unstable
# archive), held to 3.9's stable ABI too.
abi_check_newest() {
  local ver=${newest[-1]} unstable=$root/.venv/unstable
  if [ ! -f "$unstable/usr/include/python$ver/Python.h" ]; then
    echo "asan: no headers of Python $ver (Debian's unstable archive was not reachable at set-up)"
    return 0
  fi
  # Debian's pyconfig.h includes its multiarch twin from the include root.
  cmake -S . -B build-abi -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_TESTS=OFF \
    -DPython3_EXECUTABLE="$unstable/usr/bin/python$ver" -DCMAKE_CXX_FLAGS="-isystem $unstable/usr/include"
  cmake --build build-abi
  bash tools/abi3-check.sh build-abi/tree/drawsmith.abi3.so build-abi/tree/zem_actor_openai/actor.abi3.so
}

ctest_args=("$@")
for name in setup package main asan; do
  phase $name
done
echo "== summary"
printf '%s\n' "${summary[@]}"
count() { printf '%s\n' "${summary[@]}" | grep -c " $1 " || true; }
echo "phases: $(count passed) passed, $(count failed) failed, $(count skipped) skipped"
exit $failed
