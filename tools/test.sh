#!/usr/bin/env bash
# Runs every test from scratch:
#  1. sets the machine up (system packages, one virtual environment per
#     interpreter from the pinned requirements, npm peers, tiktoken encodings);
#  2. builds the manylinux wheel and the sdist (tools/package.sh), and installs
#     the wheel into every interpreter's environment;
#  3. builds the C++ tests and lets CTest run them (one runtime test program per
#     interpreter) and the pytest suites (stub checks included) against the
#     installed copies on 3.9 to 3.13;
#  4. installs the sdist into a fresh environment on 3.9, which builds the
#     modules from it, and runs the pytest suites against that copy;
#  5. runs the pytest suites on a build with AddressSanitizer and UBSan, on 3.9
#     and 3.13;
#  6. runs a short suite under valgrind memcheck.
# Extra arguments go to the main CTest run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
pythons=(3.9 3.10 3.11 3.12 3.13)

ZEM_PYTHONS="${pythons[*]}" bash tools/setup.sh
rm -rf build build-asan

bash tools/package.sh
wheel=$(ls build/dist/*-cp39-abi3-manylinux*.whl)
sdist=$(ls build/dist/*.tar.gz)
for ver in "${pythons[@]}"; do
  .venv/$ver/bin/pip install -q --disable-pip-version-check --force-reinstall --no-deps "$wheel"
  # The wheel's requirements hold in the pinned set.
  problems=$(.venv/$ver/bin/pip check) || { echo "$problems" >&2; exit 1; }
done

echo "== C++ tests, and the Python suites against the installed wheel"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEM_TEST_INSTALLED=ON \
  -DZEM_TEST_PYTHONS="$(IFS=';'; echo "${pythons[*]}")"
cmake --build build
ctest --test-dir build --output-on-failure -j 3 "$@"

echo "== the sdist installed in a fresh environment, and the Python suites against it"
fresh=build/sdist-env
"$(tools/find-python.sh 3.9)" -m venv "$fresh"
"$fresh/bin/pip" install -q --disable-pip-version-check --only-binary=:all: -r requirements.txt
# As a user's pip does it: an isolated build from the sdist, its build
# requirements held to the pinned set.
PIP_CONSTRAINT="$root/requirements.txt" \
  "$fresh/bin/pip" install -q --disable-pip-version-check "$sdist"
"$fresh/bin/pip" check
(cd build && ZEM_TREE="" PYTHONDONTWRITEBYTECODE=1 "$root/$fresh/bin/python" -m pytest -q \
  -p no:cacheprovider "$root/tests/python")

echo "== Python suites under AddressSanitizer and UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEM_SANITIZE=ON \
  -DZEM_TEST_PYTHONS="3.9;3.13"
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -R pytest

echo "== short suite under valgrind memcheck"
bash tools/valgrind.sh
