#!/usr/bin/env bash
# The bundle generator on page folders that a hostile or careless commit could
# make: file names with quotes, backslashes, line breaks and bytes that are not
# UTF-8 come out of the generated C++ byte for byte; a folder without
# index.html fails the build and leaves the previous table in place.
#
#   bundle_gen_test.sh <mirevane_bundle_gen> <c++ compiler> <source dir>
set -euo pipefail
gen=$1 cxx=$2 src=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

pages="$work/pages"
mkdir -p "$pages/js"
printf '<!DOCTYPE html><p>__MIREVANE_SERVICE_ORIGIN__</p>' >"$pages/index.html"
first_page='<!DOCTYPE html><p>https://chat.example.com</p>'
names=('js/q"uote.js' 'js/back\slash.js' $'js/line\nbreak.js' $'js/\xff\xfe.js' 'js/??=.js' 'js/end\')
for name in "${names[@]}"; do printf 'x' >"$pages/$name"; done

"$gen" "$pages" "https://chat.example.com" "$work/table.cpp"
"$cxx" -std=c++20 -Wall -Werror -I"$src/src" "$work/table.cpp" "$src/tests/assets/bundle_gen_driver.cpp" \
  -o "$work/driver"
"$work/driver" >"$work/listing"

expected=$( {
  printf '%s %s\n' "$(hex /index.html)" "${#first_page}"
  for name in "${names[@]}"; do printf '%s 1\n' "$(hex "/$name")"; done
} | LC_ALL=C sort)
actual=$(LC_ALL=C sort "$work/listing")
[ "$expected" = "$actual" ] || fail "generated paths differ:"$'\n'"expected:"$'\n'"$expected"$'\n'"actual:"$'\n'"$actual"
ls "$work" | grep -q partial && fail "a partial output was left behind"

# Without the first page the generator fails and the last good table stays.
cp "$work/table.cpp" "$work/good.cpp"
rm "$pages/index.html"
if "$gen" "$pages" "https://chat.example.com" "$work/table.cpp" 2>"$work/err"; then
  fail "a page folder without index.html was accepted"
fi
grep -q "index.html" "$work/err" || fail "the error does not name index.html: $(cat "$work/err")"
cmp -s "$work/table.cpp" "$work/good.cpp" || fail "the previous table was changed"
echo "bundle generator: ${#names[@]} odd file names kept intact; missing index.html refused"
