#!/usr/bin/env bash
# Runs every test of the project on a fresh Debian 12 machine: installs what
# the build and the tests need, builds what scripts/run.sh builds (through
# that script), runs the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then builds the test build (page console on
# standard output) and runs the whole suite under CTest. Compiler warnings
# are errors in every build made here. A skipped test fails the run, with the
# output CTest kept of it, which says why it skipped.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

"$root/scripts/install-deps.sh"
(cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)

echo "== the build that scripts/run.sh runs"
MIREVANE_WERROR=ON "$root/scripts/run.sh" --build-only

# Runs ctest on a build folder; fails when a test failed or skipped.
run_ctest() {
  local dir=$1 log
  local -a skipped
  log=$(mktemp)
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" 2>&1 | tee "$log" || status=$?
  mapfile -t skipped < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
  rm -f "$log"
  [ "$status" -eq 0 ] || return "$status"
  if ((${#skipped[@]})); then
    local name
    for name in "${skipped[@]}"; do
      echo "== output of the skipped test $name"
      awk -v name="$name" '$0 ~ "^[0-9]+/[0-9]+ Testing: " && substr($0, index($0, ": ") + 2) == name {on = 1}
                           on {print} on && index($0, "\"" name "\" end time:") == 1 {on = 0}' \
        "$dir/Testing/Temporary/LastTest.log"
    done
    echo "FAILED: ${#skipped[@]} test(s) skipped: ${skipped[*]}" >&2
    return 1
  fi
}

echo "== unit tests under ASan + UBSan"
cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DMIREVANE_UNIT_TESTS_ONLY=ON -DMIREVANE_SANITIZE=ON -DMIREVANE_WERROR=ON
cmake --build "$root/build/asan" -j "$jobs"
run_ctest "$root/build/asan"

echo "== the whole suite"
cmake -S "$root" -B "$root/build/test" -G Ninja -DMIREVANE_CONSOLE_TO_STDOUT=ON -DMIREVANE_WERROR=ON
cmake --build "$root/build/test" -j "$jobs"
run_ctest "$root/build/test"
