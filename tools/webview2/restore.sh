#!/usr/bin/env bash
# restore.sh <destination folder>
# Restores the Microsoft.Web.WebView2 NuGet package into
# <destination>/packages with the machine's .NET SDK and prints the package's
# folder on standard output. The package is build output: never commit it.
# Exits 1 when dotnet is missing or the restore fails (its output goes to
# standard error).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dest=${1:?usage: restore.sh <destination folder>}
version=$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\[\([^]]*\)\]".*/\1/p' "$here/webview2-sdk.csproj")
package_dir="$dest/packages/microsoft.web.webview2/$version"

if [ -f "$package_dir/build/native/include/WebView2.h" ]; then
  echo "$package_dir"
  exit 0
fi
if ! command -v dotnet >/dev/null; then
  echo "restore.sh: dotnet is not installed" >&2
  exit 1
fi

mkdir -p "$dest/project"
cp "$here/webview2-sdk.csproj" "$dest/project/"
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
if ! dotnet restore "$dest/project/webview2-sdk.csproj" --packages "$dest/packages" >&2; then
  echo "restore.sh: dotnet restore of Microsoft.Web.WebView2 $version failed" >&2
  exit 1
fi
if [ ! -f "$package_dir/build/native/include/WebView2.h" ]; then
  echo "restore.sh: the restore left no $package_dir/build/native/include/WebView2.h" >&2
  exit 1
fi
echo "$package_dir"
