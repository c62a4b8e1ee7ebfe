#!/usr/bin/env bash
# start-without-runtime.sh <mirevane.exe>
# Wine has no WebView2 runtime: the program must end with a failure status and
# say on standard error that the runtime is missing, without opening any
# window (there is no display for it here) and without trying to install
# anything.
set -uo pipefail
exe=${1:?usage: start-without-runtime.sh <mirevane.exe>}
wine=${MIREVANE_WINE:?MIREVANE_WINE is not set}
err=$(mktemp)
trap 'rm -f "$err"' EXIT

timeout 90 "$wine" "$exe" 2>"$err" >/dev/null
status=$?
# The Wine session started here has no display; the tests after this one
# show windows, so it ends with this test rather than serving them.
"$(dirname "$wine")/wineserver" -k >/dev/null 2>&1 || true
cat "$err"
if [ "$status" -eq 0 ] || [ "$status" -eq 124 ]; then
  echo "FAILED: expected a failure status without the runtime, got $status" >&2
  exit 1
fi
if ! grep -q "the WebView2 runtime is not installed" "$err"; then
  echo "FAILED: no diagnostic about the missing WebView2 runtime" >&2
  exit 1
fi
echo "the program ended with status $status and named the missing runtime"
