#!/usr/bin/env bash
# Runs every test: sets the machine up, builds from scratch into build/, then
# lets CTest run the C++ tests and the pytest suites on each interpreter.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh
rm -rf build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
ctest --test-dir build --output-on-failure "$@"
