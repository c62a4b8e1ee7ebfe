#!/usr/bin/env bash
# Runs every benchmark and prints the comparison table: start-up, memory and
# idle cost of the program beside Chromium's app window and the bare
# WebKitGTK window, the app-origin handler's requests per second, the console
# (start with a stored sign-in, memory, idle), then what WebKitGTK settings
# and the sandbox cost. About 35 minutes on a quiet two-core machine.
#
#   bench/run-all.sh [BUILD_DIR] [extra arguments for compare.py]
#
# BUILD_DIR (default build/bench) must be configured with
# -DMIREVANE_CONSOLE_TO_STDOUT=ON and a loopback service origin; it is built
# here. Set MIREVANE_BENCH_QUICK=1 for a short run (3 rounds, 15 s idle),
# MIREVANE_BENCH_DAY=1 to add the hour of console use (bench/day.py).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/bench}
shift || true

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMIREVANE_CONSOLE_TO_STDOUT=ON -DMIREVANE_SERVICE_ORIGIN=http://127.0.0.1:18887
fi
cmake --build "$build" --target mirevane mirevane_demo_service mirevane_asset_server \
  mirevane_bare_window mirevane_assets_bench -j "${MIREVANE_BENCH_JOBS:-2}"

quick=()
settings_runs=3
if [[ ${MIREVANE_BENCH_QUICK:-0} == 1 ]]; then
  quick=(--runs 3 --dashboard-runs 1 --idle-seconds 15)
  settings_runs=1
fi

echo "== start-up, memory, idle cost, asset handler"
python3 "$root/bench/compare.py" --build "$build" "${quick[@]}" "$@"
echo
echo "== idle cost per process and thread"
idle_rounds=(--rounds 8 --seconds 30)
[[ ${MIREVANE_BENCH_QUICK:-0} == 1 ]] && idle_rounds=(--rounds 2 --seconds 10)
python3 "$root/bench/idle.py" --build "$build" "${idle_rounds[@]}"
echo
echo "== the console: start with a stored sign-in, memory with pop-ups, idle"
console_rounds=(--rounds 6 --idle-rounds 3 --idle-seconds 30)
[[ ${MIREVANE_BENCH_QUICK:-0} == 1 ]] && console_rounds=(--rounds 2 --idle-rounds 1 --idle-seconds 10)
python3 "$root/bench/console.py" --build "$build" "${console_rounds[@]}"
echo
echo "== what a JavaScript exchange costs the UI process"
context_runs=3
[[ ${MIREVANE_BENCH_QUICK:-0} == 1 ]] && context_runs=1
python3 "$root/bench/ui-context.py" --build "$build" --runs "$context_runs"
echo
echo "== WebKitGTK settings and memory"
python3 "$root/bench/webkit-settings.py" --build "$build" --runs "$settings_runs"
echo
echo "== the web-process sandbox"
sandbox_runs=5
[[ ${MIREVANE_BENCH_QUICK:-0} == 1 ]] && sandbox_runs=2
python3 "$root/bench/sandbox.py" --build "$build" --runs "$sandbox_runs"
if [[ ${MIREVANE_BENCH_DAY:-0} == 1 ]]; then
  echo
  echo "== an hour of console use"
  python3 "$root/bench/day.py" --build "$build"
fi
