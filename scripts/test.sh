#!/usr/bin/env bash
# Runs every test of the project on a fresh Debian 12 machine: installs what
# the build and the tests need, runs the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then builds the test build (page console on
# standard output) and runs the whole suite under CTest.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

"$root/scripts/install-deps.sh"
(cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)

echo "== unit tests under ASan + UBSan"
cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DMIREVANE_UNIT_TESTS_ONLY=ON -DMIREVANE_SANITIZE=ON
cmake --build "$root/build/asan" -j "$jobs"
ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs"

echo "== the whole suite"
cmake -S "$root" -B "$root/build/test" -G Ninja -DMIREVANE_CONSOLE_TO_STDOUT=ON
cmake --build "$root/build/test" -j "$jobs"
ctest --test-dir "$root/build/test" --output-on-failure -j "$jobs"
