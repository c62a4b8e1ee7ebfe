#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR with `cmake --install` and checks
# the desktop integration as a Debian desktop reads it: the program, the
# desktop entry, the themed icons and the AppStream metainfo, each in its
# standard place, valid by desktop-file-validate and appstreamcli.
#
# Environment (set by CTest): MIREVANE_BUILD_DIR, MIREVANE_IDENTIFIER,
# MIREVANE_EXECUTABLE, MIREVANE_PRODUCT_NAME, MIREVANE_DESCRIPTION,
# MIREVANE_VERSION, MIREVANE_AUTHORS.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix=/usr
root="${work}/root"

DESTDIR="$root" cmake --install "$MIREVANE_BUILD_DIR" --prefix "$prefix" >"${work}/install.log" \
  || { cat "${work}/install.log" >&2; fail "cmake --install failed"; }

id="$MIREVANE_IDENTIFIER"
program="${root}${prefix}/bin/${MIREVANE_EXECUTABLE}"
desktop="${root}${prefix}/share/applications/${id}.desktop"
metainfo="${root}${prefix}/share/metainfo/${id}.metainfo.xml"
hicolor="${root}${prefix}/share/icons/hicolor"

[ -x "$program" ] || fail "program not installed at ${program#"$root"}"
[ -f "$desktop" ] || fail "desktop entry not installed at ${desktop#"$root"}"
[ -f "$metainfo" ] || fail "metainfo not installed at ${metainfo#"$root"}"

# --- desktop entry ---------------------------------------------------------
desktop-file-validate "$desktop" || fail "desktop-file-validate rejected ${desktop#"$root"}"

entry_value() {  # key -> value in the [Desktop Entry] group
  awk -F= -v key="$1" '
    /^\[/ { in_entry = ($0 == "[Desktop Entry]") }
    in_entry && $1 == key { sub(/^[^=]*=/, ""); print; exit }' "$desktop"
}
expect_entry() {  # key expected
  local actual
  actual="$(entry_value "$1")"
  [ "$actual" = "$2" ] || fail "desktop entry $1 is '$actual', expected '$2'"
}
expect_entry Type Application
expect_entry Name "$MIREVANE_PRODUCT_NAME"
expect_entry Comment "$MIREVANE_DESCRIPTION"
expect_entry Icon "$id"
expect_entry Categories "Network;Chat;"
expect_entry Terminal false
# GTK names the window class after the program, which is how desktops tie the
# running window to this entry.
expect_entry StartupWMClass "$MIREVANE_EXECUTABLE"

# Exec must start the installed program.
exec_program="$(entry_value Exec | awk '{print $1}')"
[ -x "${root}${prefix}/bin/${exec_program##*/}" ] \
  || fail "desktop entry Exec '${exec_program}' is not the installed program"

png_form() {  # file -> "WxH depth D colour C interlace I" from the PNG header
  od -An -tu1 -j16 -N13 -v "$1" | tr -s ' \n' ' ' | awk '{
    printf "%dx%d depth %d colour %d interlace %d\n",
      (($1 * 256 + $2) * 256 + $3) * 256 + $4, (($5 * 256 + $6) * 256 + $7) * 256 + $8, $9, $10, $13 }'
}

# --- themed icons ----------------------------------------------------------
# The entry names the icon by the identifier; the hicolor theme must hold it
# at the usual sizes and as a scalable image.
for size in 32 128 256; do
  icon="${hicolor}/${size}x${size}/apps/${id}.png"
  [ -f "$icon" ] || fail "icon missing: ${icon#"$root"}"
  actual="$(png_form "$icon")"
  [ "$actual" = "${size}x${size} depth 8 colour 6 interlace 0" ] \
    || fail "${icon#"$root"} is ${actual}, expected ${size}x${size} 8-bit RGBA, not interlaced"
done
[ -f "${hicolor}/scalable/apps/${id}.svg" ] || fail "scalable icon missing"

# --- AppStream metainfo ----------------------------------------------------
appstreamcli validate --no-net --no-color "$metainfo" \
  || fail "appstreamcli validate rejected ${metainfo#"$root"}"

expect_xml() {  # fixed text that must appear in the metainfo
  grep -qF -- "$1" "$metainfo" || fail "metainfo lacks: $1"
}
expect_xml "<id>${id}</id>"
expect_xml "<name>${MIREVANE_PRODUCT_NAME}</name>"
expect_xml "<summary>${MIREVANE_DESCRIPTION}</summary>"
expect_xml "<developer_name>${MIREVANE_AUTHORS}</developer_name>"
expect_xml "<release version=\"${MIREVANE_VERSION}\""
expect_xml "<launchable type=\"desktop-id\">${id}.desktop</launchable>"
expect_xml "<binary>${MIREVANE_EXECUTABLE}</binary>"

echo "install layout, desktop entry and metainfo are valid"
