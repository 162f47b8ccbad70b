#!/usr/bin/env bash
# Runs every test from scratch, phase by phase. Every phase runs even when an
# earlier one failed; at the end one line per phase gives its result and time,
# and the exit status is non-zero if any failed.
#  setup     system packages, one virtual environment per interpreter (3.9 to
#            3.13 from the pinned requirements; 3.14 and 3.15 from Debian's
#            unstable archive, see tools/unstable-python.sh), npm peers,
#            tiktoken encodings;
#  package   the manylinux wheel and the sdist (tools/package.sh), the wheel
#            installed into every environment;
#  main      CTest: the C++ tests (one runtime test program per interpreter)
#            and the pytest suites (stub checks included) against the
#            installed copies on 3.9 to 3.13;
#  sdist     the sdist installed into a fresh environment on 3.9, which builds
#            the modules from it, and the pytest suites against that copy;
#  newest    the pytest suites against the installed wheel on 3.14 and 3.15,
#            with the newest tiktoken (requirements-newest.txt); skipped when
#            Debian's unstable archive could not be reached;
#  asan      the pytest suites on a build with AddressSanitizer and UBSan, on
#            3.9 and 3.13;
#  valgrind  a short suite under valgrind memcheck.
# Suites of different interpreters run side by side where there are cores and
# memory to spare (ZEM_TEST_JOBS overrides). Extra arguments go to the main CTest run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
pythons=(3.9 3.10 3.11 3.12 3.13)
newest=(3.14 3.15)

# Side by side on 4 cores or more, and with 2 GiB free for each ASan suite.
mem_gib=$(awk '/^MemAvailable:/ {print int($2 / 1048576)}' /proc/meminfo)
side_by_side=${ZEM_TEST_JOBS:-$(( $(nproc) >= 4 && mem_gib >= 4 ? 2 : 1 ))}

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
  ZEM_PYTHONS="${pythons[*]}" ZEM_NEWEST_PYTHONS="${newest[*]}" bash tools/setup.sh
}

phase_package() {
  rm -rf build build-asan
  bash tools/package.sh
  local wheel ver
  wheel=$(ls build/dist/*-cp39-abi3-manylinux*.whl)
  for ver in "${pythons[@]}" "${newest[@]}"; do
    [ -x .venv/$ver/bin/python ] || continue  # a newest one left out by the set-up
    .venv/$ver/bin/python -m pip install -q --disable-pip-version-check --force-reinstall \
      --no-deps "$wheel"
    # The wheel's requirements hold in the pinned set.
    .venv/$ver/bin/python -m pip check >/dev/null || { .venv/$ver/bin/python -m pip check; return 1; }
  done
}

phase_main() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEM_TEST_INSTALLED=ON \
    -DZEM_TEST_PYTHONS="$(IFS=';'; echo "${pythons[*]}")"
  cmake --build build
  ctest --test-dir build --output-on-failure -j 3 "${ctest_args[@]}"
}

phase_sdist() {
  local fresh=build/sdist-env sdist
  sdist=$(ls build/dist/*.tar.gz)
  rm -rf "$fresh"
  "$(tools/find-python.sh 3.9)" -m venv "$fresh"
  "$fresh/bin/pip" install -q --disable-pip-version-check --only-binary=:all: -r requirements.txt
  # As a user's pip does it: an isolated build from the sdist, its build
  # requirements held to the pinned set.
  PIP_CONSTRAINT="$root/requirements.txt" \
    "$fresh/bin/pip" install -q --disable-pip-version-check "$sdist"
  "$fresh/bin/pip" check
  (cd build && ZEM_TREE="" PYTHONDONTWRITEBYTECODE=1 "$root/$fresh/bin/python" -m pytest -q \
    -p no:cacheprovider "$root/tests/python")
}

phase_newest() {
  local ver have=() status=0
  for ver in "${newest[@]}"; do
    if [ ! -x .venv/unstable/usr/bin/python$ver ]; then
      echo "newest: no Python $ver (Debian's unstable archive was not reachable at set-up)"
    elif [ ! -x .venv/$ver/bin/python ]; then
      echo "newest: Python $ver has no environment (see the set-up)"
      status=1
    else
      have+=("$ver")
    fi
  done
  [ ${#have[@]} -gt 0 ] || return $((status ? status : 3))
  # The suites as CTest runs them, $side_by_side at a time, each with its own log.
  local batch=() pids=() i j
  for i in "${!have[@]}"; do
    batch+=("${have[$i]}")
    [ ${#batch[@]} -lt "$side_by_side" ] && [ $((i + 1)) -lt ${#have[@]} ] && continue
    pids=()
    for ver in "${batch[@]}"; do
      (cd build && ZEM_TREE="" PYTHONDONTWRITEBYTECODE=1 timeout 1500 \
        "$root/.venv/$ver/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python") \
        >"build/pytest-$ver.log" 2>&1 &
      pids+=($!)
    done
    for j in "${!batch[@]}"; do
      ver=${batch[$j]}
      if wait "${pids[$j]}"; then
        echo "Python $ver: $(tail -n 1 "build/pytest-$ver.log")"
      else
        status=1
        echo "Python $ver failed:"
        cat "build/pytest-$ver.log"
      fi
    done
    batch=()
  done
  return $status
}

phase_asan() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEM_SANITIZE=ON \
    -DZEM_TEST_PYTHONS="3.9;3.13"
  cmake --build build-asan
  ctest --test-dir build-asan --output-on-failure -j "$side_by_side" -R pytest
}

phase_valgrind() {
  bash tools/valgrind.sh
}

ctest_args=("$@")
for name in setup package main sdist newest asan valgrind; do
  phase $name
done
echo "== summary"
printf '%s\n' "${summary[@]}"
count() { printf '%s\n' "${summary[@]}" | grep -c " $1 " || true; }
echo "phases: $(count passed) passed, $(count failed) failed, $(count skipped) skipped"
exit $failed
