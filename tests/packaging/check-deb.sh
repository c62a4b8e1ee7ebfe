#!/usr/bin/env bash
# Builds the Debian package with CPack into a scratch directory and checks it
# without installing it: file name, control fields, that every dependency
# is satisfiable on this machine, and that the package holds exactly the
# program and its desktop integration.
#
# Environment (set by CTest): MIREVANE_BUILD_DIR, MIREVANE_PACKAGE_NAME,
# MIREVANE_VERSION, MIREVANE_IDENTIFIER, MIREVANE_EXECUTABLE,
# MIREVANE_DESCRIPTION.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

arch="$(dpkg --print-architecture)"
deb="${work}/${MIREVANE_PACKAGE_NAME}_${MIREVANE_VERSION}_${arch}.deb"

cpack -G DEB --config "${MIREVANE_BUILD_DIR}/CPackConfig.cmake" -B "$work" >"${work}/cpack.log" 2>&1 \
  || { cat "${work}/cpack.log" >&2; fail "cpack failed"; }
[ -f "$deb" ] || { ls "$work" >&2; fail "expected package ${deb##*/}"; }

field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {  # field expected
  local actual
  actual="$(field "$1")"
  [ "$actual" = "$2" ] || fail "control field $1 is '$actual', expected '$2'"
}
expect_field Package "$MIREVANE_PACKAGE_NAME"
expect_field Version "$MIREVANE_VERSION"
expect_field Architecture "$arch"
expect_field Section net
[ "$(field Description | head -n1)" = "$MIREVANE_DESCRIPTION" ] \
  || fail "description synopsis is '$(field Description | head -n1)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer field"

# --- dependencies ----------------------------------------------------------
depends="$(field Depends)"
echo "Depends: $depends"
# The program links GTK 3 and WebKitGTK 4.1; their runtime packages must be named.
for needed in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libdbusmenu-glib4; do
  grep -qE "(^|, )${needed}( |,|$)" <<<"$depends" || fail "Depends lacks ${needed}"
done

# Every relation must be met by what this machine has installed, or
# `dpkg -i` would refuse the package.
satisfied() {  # "name (op version)" -> installed and new enough
  local name op version installed
  read -r name op version <<<"$(sed -E 's/^ *([^ (]+) *(\(([<>=]+) *([^)]+)\))? *$/\1 \3 \4/' <<<"$1")"
  name="${name%%:*}"
  installed="$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$name" 2>/dev/null)" || return 1
  [[ "$installed" == installed\ * ]] || return 1
  [ -z "$op" ] && return 0
  case "$op" in
    '>=') op=ge ;; '<=') op=le ;; '>>') op=gt ;; '<<') op=lt ;; '=') op=eq ;;
  esac
  dpkg --compare-versions "${installed#installed }" "$op" "$version"
}
IFS=',' read -ra relations <<<"$depends"
for relation in "${relations[@]}"; do
  met=false
  IFS='|' read -ra alternatives <<<"$relation"
  for alternative in "${alternatives[@]}"; do
    satisfied "$alternative" && { met=true; break; }
  done
  $met || fail "dependency not met on this machine: ${relation# }"
done

# --- contents --------------------------------------------------------------
id="$MIREVANE_IDENTIFIER"
expected_files="$(sort <<EOF_FILES
./usr/bin/${MIREVANE_EXECUTABLE}
./usr/share/applications/${id}.desktop
./usr/share/icons/hicolor/128x128/apps/${id}.png
./usr/share/icons/hicolor/256x256/apps/${id}.png
./usr/share/icons/hicolor/32x32/apps/${id}.png
./usr/share/icons/hicolor/scalable/apps/${id}.svg
./usr/share/metainfo/${id}.metainfo.xml
EOF_FILES
)"
actual_files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)"
if [ "$actual_files" != "$expected_files" ]; then
  diff <(echo "$expected_files") <(echo "$actual_files") >&2 || true
  fail "package contents differ from the expected files (- expected, + packaged)"
fi

# Permissions as dpkg expects them: the program executable, data read-only.
dpkg-deb -c "$deb" | awk -v program="./usr/bin/${MIREVANE_EXECUTABLE}" '
  $1 !~ /^d/ && $NF == program && $1 != "-rwxr-xr-x" { print "bad mode " $1 " " $NF; bad = 1 }
  $1 !~ /^d/ && $NF != program && $1 != "-rw-r--r--" { print "bad mode " $1 " " $NF; bad = 1 }
  $2 != "root/root" { print "bad owner " $2 " " $NF; bad = 1 }
  END { exit bad }' >&2 || fail "package file modes or owners are wrong"

echo "package ${deb##*/} is well formed"
