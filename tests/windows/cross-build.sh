#!/usr/bin/env bash
# Cross-builds the Windows program, its tests and the installer into
# $MIREVANE_WINDOWS_BUILD_DIR with the mingw-w64 toolchain and runs the
# Windows build's tests there (PE check, unit tests and native backend tests
# under Wine on an Xvfb display, installer install/uninstall under Wine).
# Exits 77 (skipped) when the WebView2 SDK cannot be restored from NuGet or
# Debian's brotli source package cannot be fetched; a missing build tool is
# a failure (scripts/install-deps.sh installs them all).
set -euo pipefail

src=${MIREVANE_SOURCE_DIR:?MIREVANE_SOURCE_DIR is not set}
build=${MIREVANE_WINDOWS_BUILD_DIR:?MIREVANE_WINDOWS_BUILD_DIR is not set}
origin=${MIREVANE_SERVICE_ORIGIN:-http://127.0.0.1:8787}
jobs=2

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres makensis xvfb-run cmake ninja; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x /usr/lib/wine/wine64 ] || { echo "FAILED: wine64 is not installed" >&2; exit 1; }
/usr/bin/python3 -c 'import pefile' || { echo "FAILED: python3-pefile is not installed" >&2; exit 1; }

mkdir -p "$build"
if ! restore_log=$("$src/tools/webview2/restore.sh" "$build/webview2" 2>&1); then
  echo "SKIP: the WebView2 SDK could not be restored from NuGet:"
  echo "$restore_log"
  exit 77
fi
if ! fetch_log=$("$src/src/shell/win32/deps/fetch-brotli-source.sh" "$build/windows-deps" 2>&1); then
  echo "SKIP: Debian's brotli source package could not be fetched:"
  echo "$fetch_log"
  exit 77
fi

# One Wine prefix for the whole run, made once; no Mono or Gecko prompts.
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
  /usr/lib/wine/wineserver -w
fi

# Optimised as the release is, without debug information (it triples the
# link time and the size of every test executable).
cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw64.cmake" \
  -DMIREVANE_SERVICE_ORIGIN="$origin" -DMIREVANE_WERROR="${MIREVANE_WERROR:-OFF}" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
cmake --build "$build" -j "$jobs"

# Under Wine a death test's child process now and then dies with the
# emulator before it reports (seen once in about thirty runs, never on
# Linux, where the same tests run under ASan). A test gets a second run; one
# that fails twice fails the build.
status=0
xvfb-run -a -s "-screen 0 1600x1200x24" \
  ctest --test-dir "$build" --output-on-failure -j 1 --repeat until-pass:2 || status=$?
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
exit "$status"
