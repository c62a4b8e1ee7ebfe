#!/usr/bin/env bash
# Takes the README's screenshots of the real program: the sign-in form, the
# maintenance notice and the console with a floating window open. Each runs
# the built program on a private Xvfb display (openbox as window manager,
# trayer as notification area) against the demo service on loopback, with
# fresh per-user data, so nothing of the caller's session is used or changed.
#
#   tools/take-screenshots.sh [build-dir] [output-dir]
#
# build-dir defaults to $MIREVANE_BUILD_DIR or <repo>/build and must hold a
# built program and demo service; the demo service listens on the port of the
# build's service origin, which must be http://127.0.0.1:<port>. output-dir
# defaults to <repo>/docs/screenshots. Needs Xvfb, openbox, trayer, xdotool
# and ImageMagick's import. MIREVANE_SCREENSHOT_ATTEMPTS (default 3) bounds the
# tries of the console shot.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$(cd "${1:-${MIREVANE_BUILD_DIR:-${repo}/build}}" && pwd)"
out_dir="${2:-${repo}/docs/screenshots}"

program="${build_dir}/src/mirevane"
service="${build_dir}/tools/demo-service/mirevane-demo-service"
readonly startup_limit=120  # seconds; WebKit starts slowly on a busy machine

log() { echo "take-screenshots: $*" >&2; }
die() { log "$*"; exit 1; }

for tool in Xvfb openbox trayer xdotool import; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done
[ -x "$program" ] || die "no program at $program; build first"
[ -x "$service" ] || die "no demo service at $service; build first"

origin="$(sed -n 's/^MIREVANE_SERVICE_ORIGIN:[A-Z]*=//p' "${build_dir}/CMakeCache.txt")"
[[ "$origin" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]] \
  || die "the build's service origin is '$origin'; screenshots need http://127.0.0.1:<port>"
port="${BASH_REMATCH[1]}"

work="$(mktemp -d)"
pids=()  # every process this script started, stopped in reverse order
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for <seconds> <command...>: polls the command every 0.2 s.
wait_for() {
  local limit=$(($1 * 5)) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}
log_has() { grep -qF -- "$2" "$1" 2>/dev/null; }
log_count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
log_grew() { [ "$(log_count "$1" "$2")" -gt "$3" ]; }

# --- the private desktop ---------------------------------------------------
start_desktop() {
  local display_file="${work}/display"
  Xvfb -displayfd 3 -screen 0 1440x960x24 -nolisten tcp 3>"$display_file" \
    >"${work}/xvfb.log" 2>&1 &
  pids+=($!)
  wait_for 10 test -s "$display_file" || die "Xvfb did not start"
  export DISPLAY=":$(cat "$display_file")"
  openbox >"${work}/openbox.log" 2>&1 &
  pids+=($!)
  trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
    >"${work}/trayer.log" 2>&1 &
  pids+=($!)
}

# --- demo service ----------------------------------------------------------
service_log=""
service_pid=""
start_service() {  # extra demo-service options
  service_log="${work}/service-$((${#pids[@]})).log"
  "$service" --port "$port" --parent-pid $$ "$@" >"$service_log" 2>&1 &
  service_pid=$!
  pids+=("$service_pid")
  wait_for 15 log_has "$service_log" "listening on" \
    || { cat "$service_log" >&2; die "demo service did not start on port $port (in use?)"; }
}
stop_service() { kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; }

# --- the program -----------------------------------------------------------
program_log=""
program_pid=""
main_window=""
find_main_window() {
  main_window="$(xdotool search --onlyvisible --name '^Mirevane$' 2>/dev/null | head -n1)"
  [ -n "$main_window" ]
}
fresh_profile() {
  profile="${work}/profile-$RANDOM$RANDOM"
  mkdir -p "$profile"
}
start_program() {
  program_log="${work}/program-$((${#pids[@]})).log"
  HOME="$profile" XDG_DATA_HOME="${profile}/data" XDG_CACHE_HOME="${profile}/cache" \
    XDG_CONFIG_HOME="${profile}/config" "$program" >"$program_log" 2>&1 &
  program_pid=$!
  pids+=("$program_pid")
  wait_for "$startup_limit" find_main_window || die "the main window did not appear"
}
stop_program() {
  kill -TERM "$program_pid" 2>/dev/null || true
  wait_for 20 bash -c "! kill -0 $program_pid 2>/dev/null" || kill -KILL "$program_pid" 2>/dev/null || true
  wait "$program_pid" 2>/dev/null || true
}

shoot() {  # name
  sleep 1  # let the last frame paint
  import -frame -window "$main_window" "${out_dir}/$1.png"
  log "wrote ${out_dir}/$1.png"
}

# Waits for the status gate's outcome: the console line when the build writes
# page console messages to standard output, otherwise the status request.
wait_for_gate() {  # console text
  wait_for "$startup_limit" log_has "$service_log" "GET /admin/api_check.php" \
    || die "the sign-in page never asked the service for its status"
  if grep -q '^MIREVANE_CONSOLE_TO_STDOUT:BOOL=ON' "${build_dir}/CMakeCache.txt"; then
    wait_for 60 log_has "$program_log" "$1" || die "the page never logged '$1'"
  else
    sleep 3
  fi
}

sign_in_shot() {
  fresh_profile
  start_service
  start_program
  wait_for_gate "显示登录表单"
  shoot sign-in
  stop_program
  stop_service
}

maintenance_shot() {
  fresh_profile
  start_service --fault ok-false
  start_program
  wait_for_gate "显示维护提示"
  shoot maintenance
  stop_program
  stop_service
}

# Signs in through the form, restarts the program so that the stored sign-in
# sends it straight to the console, and opens the console's registration link,
# which the floating window manager shows as a floating window. The manager is
# evaluated 1.5 s after start in whatever page the window then holds; when the
# console loads later than that (a busy machine), the link opens a separate
# native window instead, and the run is retried.
console_shot() {
  fresh_profile
  start_service --login-delay-ms 0
  local email password
  email="$(sed -n 's/^demo account e-mail: //p' "$service_log")"
  password="$(sed -n 's/^demo account password: //p' "$service_log")"
  start_program
  wait_for_gate "显示登录表单"
  xdotool windowactivate --sync "$main_window"
  xdotool key Tab
  xdotool type --delay 30 "$email"
  xdotool key Tab
  xdotool type --delay 30 "$password"
  xdotool key Return
  wait_for 60 log_has "$service_log" "GET /admin/user_dashboard.php" || die "signing in failed"
  sleep 2  # local storage and cookies reach the disk
  stop_program

  local attempt seen
  for ((attempt = 1; attempt <= ${MIREVANE_SCREENSHOT_ATTEMPTS:-3}; attempt++)); do
    seen="$(log_count "$service_log" "GET /admin/user_dashboard.php")"
    start_program
    wait_for "$startup_limit" log_grew "$service_log" "GET /admin/user_dashboard.php" "$seen" \
      || die "the stored sign-in did not lead to the console"
    sleep 3
    xdotool windowactivate --sync "$main_window"
    xdotool key Tab Tab Return  # the second focusable element is the registration link
    sleep 3
    if xdotool search --onlyvisible --name '^Mirevane - ' >/dev/null 2>&1; then
      log "attempt $attempt: the console loaded after the floating window manager; retrying"
      stop_program
      continue
    fi
    shoot console-floating-window
    stop_program
    stop_service
    return 0
  done
  die "the floating window manager never reached the console"
}

mkdir -p "$out_dir"
start_desktop
sign_in_shot
maintenance_shot
console_shot
