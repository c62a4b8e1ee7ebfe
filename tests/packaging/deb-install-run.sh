#!/usr/bin/env bash
# SYSTEM TEST: changes this machine. Builds the .deb with CPack, installs it
# with `dpkg -i`, starts the installed /usr/bin program on a private Xvfb
# display against the demo service and checks that it shows the sign-in page
# with the application icon on its window; then removes the package again.
#
# Needs root, the full build (program and demo service) and a port free at the
# build's service origin, which must be http://127.0.0.1:<port>. It refuses to
# run when the package is already installed, so it never replaces or removes
# an installation it did not make. Registered with CTest only when configured
# with -DMIREVANE_SYSTEM_TESTS=ON (label "system").
#
# Environment (set by CTest): MIREVANE_BUILD_DIR, MIREVANE_SOURCE_DIR,
# MIREVANE_PACKAGE_NAME, MIREVANE_VERSION, MIREVANE_IDENTIFIER,
# MIREVANE_EXECUTABLE.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "deb-install-run: $*"; }

[ "$(id -u)" -eq 0 ] || fail "must run as root (dpkg -i)"
for tool in dpkg cpack Xvfb openbox xdotool xprop convert; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
if dpkg-query -W -f='${db:Status-Status}' "$MIREVANE_PACKAGE_NAME" 2>/dev/null | grep -q installed; then
  fail "$MIREVANE_PACKAGE_NAME is already installed; remove it first"
fi

service="${MIREVANE_BUILD_DIR}/tools/demo-service/mirevane-demo-service"
[ -x "$service" ] || fail "no demo service at $service"
origin="$(sed -n 's/^MIREVANE_SERVICE_ORIGIN:[A-Z]*=//p' "${MIREVANE_BUILD_DIR}/CMakeCache.txt")"
[[ "$origin" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]] || fail "service origin '$origin' is not on loopback"
port="${BASH_REMATCH[1]}"

work="$(mktemp -d)"
pids=()
installed=false
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if $installed; then
    dpkg --purge "$MIREVANE_PACKAGE_NAME" >"${work}/purge.log" 2>&1 \
      || { cat "${work}/purge.log" >&2; echo "FAIL: could not remove the package" >&2; }
  fi
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # seconds command...
  local limit=$(($1 * 5)) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}
log_has() { grep -qF -- "$2" "$1" 2>/dev/null; }

# The demo service takes the build's port first: other runs on this machine
# may want it too, and packaging takes a while.
"$service" --port "$port" --parent-pid $$ >"${work}/service.log" 2>&1 &
pids+=($!)
wait_for 15 log_has "${work}/service.log" "listening on" \
  || { cat "${work}/service.log" >&2; fail "demo service did not start on port $port"; }

# --- build and install -----------------------------------------------------
cpack -G DEB --config "${MIREVANE_BUILD_DIR}/CPackConfig.cmake" -B "${work}/deb" >"${work}/cpack.log" 2>&1 \
  || { cat "${work}/cpack.log" >&2; fail "cpack failed"; }
deb="$(ls "${work}"/deb/*.deb)"
note "installing ${deb##*/}"
dpkg -i "$deb" >"${work}/dpkg.log" 2>&1 || { cat "${work}/dpkg.log" >&2; installed=true; fail "dpkg -i failed"; }
installed=true

[ "$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$MIREVANE_PACKAGE_NAME")" = "installed ${MIREVANE_VERSION}" ] \
  || fail "dpkg does not list ${MIREVANE_PACKAGE_NAME} ${MIREVANE_VERSION} as installed"
program="/usr/bin/${MIREVANE_EXECUTABLE}"
[ -x "$program" ] || fail "$program not installed"
desktop-file-validate "/usr/share/applications/${MIREVANE_IDENTIFIER}.desktop" || fail "installed desktop entry invalid"

# --- run the installed program ---------------------------------------------
Xvfb -displayfd 3 -screen 0 1440x960x24 -nolisten tcp 3>"${work}/display" >"${work}/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 test -s "${work}/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "${work}/display")"
openbox >"${work}/openbox.log" 2>&1 &
pids+=($!)


profile="${work}/profile"
mkdir -p "$profile"
HOME="$profile" XDG_DATA_HOME="${profile}/data" XDG_CACHE_HOME="${profile}/cache" \
  XDG_CONFIG_HOME="${profile}/config" "$program" >"${work}/program.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")

main_window=""
find_main_window() {
  main_window="$(xdotool search --onlyvisible --name '^Mirevane$' 2>/dev/null | head -n1)"
  [ -n "$main_window" ]
}
wait_for 120 find_main_window || { cat "${work}/program.log" >&2; fail "the installed program showed no window"; }
note "main window ${main_window} is up"

# The window's icon is the application icon: width, height, then one ARGB
# value per pixel, equal to the icon file's pixels. (-len: xprop stops at
# 250 000 bytes by default, short of the 256 x 256 icon.)
xprop -len 1000000 -id "$main_window" -notype -f _NET_WM_ICON 32c '=$0+\n' _NET_WM_ICON \
  | sed 's/^_NET_WM_ICON=//' | tr -d ' ' | tr ',' '\n' >"${work}/window-icon.txt"
convert "${MIREVANE_SOURCE_DIR}/icons/256x256.png" -depth 8 rgba:- | od -An -v -tu1 -w4 \
  | awk 'BEGIN { print 256; print 256 } { printf "%.0f\n", $4 * 16777216 + $1 * 65536 + $2 * 256 + $3 }' \
    >"${work}/file-icon.txt"
cmp -s <(head -n 65538 "${work}/window-icon.txt") "${work}/file-icon.txt" \
  || fail "the window's _NET_WM_ICON is not the application icon ($(head -n2 "${work}/window-icon.txt" | tr '\n' ' '))"

# Desktops match the window to the installed entry by its WM_CLASS instance.
wm_class="$(xprop -id "$main_window" -notype WM_CLASS)"
startup_class="$(sed -n 's/^StartupWMClass=//p' "/usr/share/applications/${MIREVANE_IDENTIFIER}.desktop")"
[[ "$wm_class" == *"= \"${startup_class}\","* ]] \
  || fail "window ${wm_class} does not match the entry's StartupWMClass '${startup_class}'"

# The sign-in page asked the service for its status and showed the form.
wait_for 120 log_has "${work}/service.log" "GET /admin/api_check.php 200" \
  || fail "the sign-in page never asked the service for its status"
if grep -q '^MIREVANE_CONSOLE_TO_STDOUT:BOOL=ON' "${MIREVANE_BUILD_DIR}/CMakeCache.txt"; then
  wait_for 60 log_has "${work}/program.log" "显示登录表单" \
    || { cat "${work}/program.log" >&2; fail "the sign-in form was not shown"; }
fi
note "the installed program shows the sign-in page"

kill -TERM "$program_pid"
wait_for 30 bash -c "! kill -0 $program_pid 2>/dev/null" || fail "the program did not end on SIGTERM"
status=0
wait "$program_pid" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"
note "passed"
