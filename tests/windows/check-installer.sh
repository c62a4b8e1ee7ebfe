#!/usr/bin/env bash
# check-installer.sh <setup.exe>
# Installs silently under Wine as an ordinary user would (per-user, no
# elevation), checks the installed files, Start-menu shortcut and uninstall
# entry, then uninstalls silently and checks that all of it is gone.
set -euo pipefail
setup=${1:?usage: check-installer.sh <setup.exe>}
wine=${MIREVANE_WINE:?MIREVANE_WINE is not set}
product=${MIREVANE_PRODUCT_NAME:?}
identifier=${MIREVANE_IDENTIFIER:?}
version=${MIREVANE_VERSION:?}
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver=wineserver
prefix=${WINEPREFIX:-$HOME/.wine}
user_dir=$(ls -d "$prefix/drive_c/users/"*/ | grep -v '/Public/$' | head -n 1)
install_dir="$user_dir/AppData/Local/Programs/$product"
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/$product.lnk"
key="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$identifier"
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

"$wine" "$setup" /S
"$wineserver" -w
for file in mirevane.exe WebView2Loader.dll uninstall.exe; do
  [ -f "$install_dir/$file" ] || fail "$file is not installed in $install_dir"
done
[ -f "$shortcut" ] || fail "no Start-menu shortcut at $shortcut"
entry=$("$wine" reg query "$key" 2>/dev/null | tr -d '\r' || true)
for expected in "DisplayName    REG_SZ    $product" "DisplayVersion    REG_SZ    $version" \
                "UninstallString    REG_SZ    \"C:\\users\\" "InstallLocation    REG_SZ    C:\\users\\"; do
  grep -qF "$expected" <<<"$entry" || fail "uninstall entry lacks '$expected'"
done
# Per-user: nothing under the machine-wide program folders or keys.
[ ! -e "$prefix/drive_c/Program Files/$product" ] || fail "installed under Program Files"

"$wine" "$install_dir/uninstall.exe" /S
"$wineserver" -w
[ ! -e "$install_dir" ] || fail "the install folder is still there after uninstalling: $(ls "$install_dir")"
[ ! -e "$shortcut" ] || fail "the shortcut is still there after uninstalling"
if "$wine" reg query "$key" >/dev/null 2>&1; then fail "the uninstall entry is still there"; fi

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "installed, checked and uninstalled"
