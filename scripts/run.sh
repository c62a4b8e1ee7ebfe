#!/usr/bin/env bash
# Builds Mirevane Desktop and the demo service, starts the service on
# loopback, then the program against it. Ending the program (tray menu
# "退出", or SIGTERM) ends the service too.
#
#   scripts/run.sh               build, start the demo service and the program
#   scripts/run.sh --build-only  build exactly that, and stop
#
# Page console lines are printed (on standard error), so that the page's own
# progress ("开始检测系统状态", ...) shows in the terminal. Compiler warnings
# stop the build only when MIREVANE_WERROR=ON is set, as the test command does.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/release"
port=8787

case "${1:-}" in
  "") mode=run ;;
  --build-only) mode=build ;;
  *) echo "usage: scripts/run.sh [--build-only]" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIREVANE_BUILD_TESTS=OFF \
  -DMIREVANE_SERVICE_ORIGIN="http://127.0.0.1:$port" -DMIREVANE_CONSOLE_TO_STDOUT=ON \
  -DMIREVANE_WERROR="${MIREVANE_WERROR:-OFF}"
cmake --build "$build" -j "$(nproc)" --target mirevane mirevane_demo_service
[ "$mode" = build ] && exit 0

"$build/tools/demo-service/mirevane-demo-service" --port "$port" --parent-pid $$ &
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT
# Give the service a moment to print the demo account and start listening.
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$service" 2>/dev/null || { echo "the demo service did not start" >&2; exit 1; }
  sleep 0.1
done
"$build/src/mirevane"
