#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libicu-dev libpng-dev
  nlohmann-json3-dev libcpp-httplib-dev libgtest-dev libgmock-dev libdbusmenu-glib-dev libxtst-dev
  # desktop session for end-to-end tests, with a notification daemon
  xvfb xauth openbox trayer xdotool wmctrl x11-utils imagemagick dbus-x11 at-spi2-core dbus python3
  # each test run in a network namespace of its own
  iproute2 util-linux
  dunst
  # notification areas of other desktops: a Wayland compositor with its bar
  # (StatusNotifierItem host), and an X11 panel whose status tray speaks both protocols
  sway waybar xfce4-panel grim wtype python3-gi
  # browser tests
  chromium
  # icons and desktop integration
  librsvg2-bin icnsutils desktop-file-utils appstream
  # fonts so pages render Chinese text
  fonts-noto-cjk fonts-noto-color-emoji
  # Windows cross build, its tests under Wine and the installer
  g++-mingw-w64-x86-64-posix googletest wine64 nsis python3-pefile dpkg-dev
)

# The machine may bring its own Node.js with npm inside; Debian's npm conflicts with that.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
