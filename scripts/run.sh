#!/usr/bin/env bash
# Builds Mirevane Desktop and the demo service, starts the service on
# loopback, then the program against it. Ending the program (tray menu
# "退出") ends the service too.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/release"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIREVANE_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target mirevane mirevane_demo_service

"$build/tools/demo-service/mirevane-demo-service" --port 8787 --parent-pid $$ &
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT
# Give the service a moment to print the demo account and start listening.
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/8787) 2>/dev/null && break
  kill -0 "$service" 2>/dev/null || { echo "the demo service did not start" >&2; exit 1; }
  sleep 0.1
done
"$build/src/mirevane"
