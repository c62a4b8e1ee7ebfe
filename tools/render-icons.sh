#!/usr/bin/env bash
# Renders the application icon set in icons/ from icons/mirevane.svg.
#
# The rendered files are committed, so a build needs none of these tools; run
# this after changing the SVG and commit the results. Needs rsvg-convert
# (librsvg2-bin), ImageMagick and png2icns (icnsutils).
set -euo pipefail

icons_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../icons" && pwd)"
source_svg="${icons_dir}/mirevane.svg"

for tool in rsvg-convert png2icns; do
  command -v "$tool" >/dev/null || { echo "render-icons: $tool is missing" >&2; exit 1; }
done
if command -v magick >/dev/null; then
  imagemagick=(magick)
elif command -v convert >/dev/null; then
  imagemagick=(convert)
else
  echo "render-icons: ImageMagick is missing" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# rsvg-convert writes 8-bit RGBA (colour type 6), non-interlaced PNG, which is
# exactly what the build's icon decoder accepts.
render() {  # size output
  rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio --output "$2" "$source_svg"
}

for size in 16 24 32 48 64 128 256 512; do
  render "$size" "${work}/${size}.png"
done

cp "${work}/32.png" "${icons_dir}/32x32.png"
cp "${work}/128.png" "${icons_dir}/128x128.png"
cp "${work}/256.png" "${icons_dir}/128x128@2x.png"
# The application icon proper: 256 x 256, decoded into the program at build time.
cp "${work}/256.png" "${icons_dir}/256x256.png"

# Windows icon: the small sizes as bitmaps, 256 x 256 stored as PNG. Dates and
# other metadata are left out so that re-rendering gives the same bytes.
"${imagemagick[@]}" "${work}"/{16,24,32,48,64,256}.png \
  -strip -define png:exclude-chunks=date,time "${icons_dir}/icon.ico"

# macOS icon.
png2icns "${icons_dir}/icon.icns" "${work}"/{16,32,128,256,512}.png >/dev/null

echo "render-icons: wrote $(cd "$icons_dir" && ls -- *.png icon.ico icon.icns | tr '\n' ' ')"
