#!/usr/bin/env bash
# Runs every test from scratch:
#  1. sets the machine up (system packages, one virtual environment per
#     interpreter from the pinned requirements, npm peers, tiktoken encodings);
#  2. builds the wheel once and installs it into every interpreter's environment;
#  3. builds the C++ tests and lets CTest run them and the pytest suites against
#     the installed copies on 3.9 to 3.13;
#  4. runs the pytest suites on a build with AddressSanitizer and UBSan, on 3.9
#     and 3.13;
#  5. runs a short suite under valgrind memcheck.
# Extra arguments go to the main CTest run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
pythons=(3.9 3.10 3.11 3.12 3.13)

ZEM_PYTHONS="${pythons[*]}" bash tools/setup.sh
rm -rf build build-asan

echo "== wheel"
.venv/3.9/bin/pip wheel -q --disable-pip-version-check --no-deps -w build/wheel .
wheel=$(ls build/wheel/*-cp39-abi3-*.whl)
for ver in "${pythons[@]}"; do
  .venv/$ver/bin/pip install -q --disable-pip-version-check --force-reinstall --no-deps "$wheel"
done

echo "== C++ tests, and the Python suites against the installed wheel"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEM_TEST_INSTALLED=ON \
  -DZEM_TEST_PYTHONS="$(IFS=';'; echo "${pythons[*]}")"
cmake --build build
ctest --test-dir build --output-on-failure -j 3 "$@"

echo "== Python suites under AddressSanitizer and UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEM_SANITIZE=ON \
  -DZEM_TEST_PYTHONS="3.9;3.13"
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -R pytest

echo "== short suite under valgrind memcheck"
bash tools/valgrind.sh
