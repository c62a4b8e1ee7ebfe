#!/usr/bin/env bash
# fetch-brotli-source.sh <destination folder>
# Unpacks Debian's brotli source package into <destination>/brotli and prints
# that folder. Debian has no mingw build of the Brotli library, so the Windows
# build compiles the decoder from the same source that Debian's libbrotli is
# built from. The deb-src entries are derived from this machine's own Debian
# sources and kept in a private apt state folder: the system's apt
# configuration is not changed. apt checks the downloaded files against the
# signed source index.
set -euo pipefail

dest=${1:?usage: fetch-brotli-source.sh <destination folder>}
src_dir="$dest/brotli"
if [ -f "$src_dir/c/include/brotli/decode.h" ]; then
  echo "$src_dir"
  exit 0
fi

state="$dest/apt"
rm -rf "$state" && mkdir -p "$state/lists/partial" "$state/sources.list.d" "$state/download"

# deb822 stanzas of Debian's own archives (signed by the Debian archive key),
# turned into deb-src stanzas.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  awk -v RS= -v ORS='\n\n' '/debian-archive-keyring/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
done >"$state/sources.list.d/debian-src.sources"
# One-line entries of the classic sources.list.
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' /etc/apt/sources.list >"$state/sources.list"
else
  : >"$state/sources.list"
fi

apt_opts=(-o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/sources.list.d"
          -o "Dir::State::Lists=$state/lists" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update >&2
# The source of the installed libbrotli-dev first, so the decoder matches the
# build machine's encoder; any served version after that.
wanted=brotli
installed=$(dpkg-query -W -f='${source:Version}' libbrotli-dev 2>/dev/null || true)
[ -z "$installed" ] || wanted="brotli=$installed"
(cd "$state/download" && { apt-get "${apt_opts[@]}" source --download-only "$wanted" >&2 ||
                           apt-get "${apt_opts[@]}" source --download-only brotli >&2; })

rm -rf "$src_dir.tmp"
dsc=$(ls "$state/download"/brotli_*.dsc | head -n 1)
dpkg-source --no-check -x "$dsc" "$src_dir.tmp" >&2
test -f "$src_dir.tmp/c/include/brotli/decode.h"
mv "$src_dir.tmp" "$src_dir"
rm -rf "$state" "$dest"/brotli_*.orig.tar.* "$dest"/brotli_*.debian.tar.*
echo "$src_dir"
