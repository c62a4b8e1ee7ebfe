// The icon built into the program and the icon files shipped beside it.
//
// The program's copy is decoded at build time with libpng; these tests read
// the same files through gdk-pixbuf, so a fault in either decoder path (row
// order, premultiplied alpha, channel order, stride) shows up as a mismatch.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "config/app_context.hpp"

namespace {

// Folder of the shipped icon files, given by the build as a macro; every file read below is taken
// relative to it.
const std::filesystem::path kIconsDir = MIREVANE_ICONS_DIR;
// Side of the largest icon; it picks the 256 px entry out of the Windows icon and turns a byte
// index back into pixel coordinates.
constexpr int kIconSize = 256;

// Deleter that drops the pixbuf's reference, so a `Pixbuf` is released on every exit, including an
// early return from a failed ASSERT.
struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// Frees the GError that the GLib loaders allocate when they fail.
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

// A `size` above zero asks the loader for a `size` by `size` rendering, which is how the SVG is
// rasterised; otherwise the file is read at its own size. A failure is recorded as a non-fatal
// failure with the loader's message and yields a null pointer, so callers must still ASSERT on it.
Pixbuf load_pixbuf(const std::filesystem::path& path, int size = -1) {
  GError* raw_error = nullptr;
  Pixbuf pixbuf(size > 0 ? gdk_pixbuf_new_from_file_at_size(path.c_str(), size, size, &raw_error)
                         : gdk_pixbuf_new_from_file(path.c_str(), &raw_error));
  // Owning the error right after the call frees it on both the success and the failure path.
  const std::unique_ptr<GError, ErrorFree> error(raw_error);
  EXPECT_TRUE(pixbuf) << path << ": " << (error ? error->message : "no image");
  return pixbuf;
}

// Decodes an image held in memory, such as an entry cut out of the Windows icon, by wrapping the
// bytes in a memory input stream; `g_bytes_new` copies them, so the span need only live through
// this call.
Pixbuf load_pixbuf_from_bytes(std::span<const std::uint8_t> bytes) {
  GError* raw_error = nullptr;
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  Pixbuf pixbuf(gdk_pixbuf_new_from_stream(stream, nullptr, &raw_error));
  // The pixbuf holds its own decoded pixels, so the stream and the bytes can be released at once.
  g_object_unref(stream);
  g_bytes_unref(data);
  const std::unique_ptr<GError, ErrorFree> error(raw_error);
  EXPECT_TRUE(pixbuf) << (error ? error->message : "no image");
  return pixbuf;
}

// The pixbuf's pixels as tightly packed 8-bit RGBA, row by row from the top.
std::vector<std::uint8_t> packed_rgba(GdkPixbuf* pixbuf) {
  // These checks come first because the copy below assumes 4 bytes of 8 bits per pixel; a pixbuf
  // without alpha has 3 channels and the copy would read the wrong bytes.
  EXPECT_EQ(gdk_pixbuf_get_colorspace(pixbuf), GDK_COLORSPACE_RGB);
  EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf), 8);
  EXPECT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const auto width = static_cast<std::size_t>(gdk_pixbuf_get_width(pixbuf));
  const auto height = static_cast<std::size_t>(gdk_pixbuf_get_height(pixbuf));
  // Rows may be padded past `width * 4`, so each row starts at `y * stride` and only its first
  // `width * 4` bytes are kept; a 32 px image keeps 128 bytes per row.
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<std::uint8_t> packed;
  packed.reserve(width * height * 4);
  for (std::size_t y = 0; y < height; ++y) {
    const guint8* row = pixels + y * stride;
    packed.insert(packed.end(), row, row + width * 4);
  }
  return packed;
}

// On a file that cannot be opened, the failure is recorded and the result is empty, which the
// callers' size ASSERTs then stop on.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Most significant byte first, as PNG and icns store their numbers: bytes 00 00 01 00 give 256.
std::uint32_t big_endian_32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

// Least significant byte first, as the Windows icon format stores its numbers: bytes 00 01 00 00
// give 256.
std::uint32_t little_endian_32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at + 3]} << 24 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at]};
}

std::uint16_t little_endian_16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at + 1] << 8 | bytes[at]);
}

// Index of the first differing byte, or -1.
std::ptrdiff_t first_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const auto [in_a, in_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return in_a == a.end() && in_b == b.end() ? -1 : in_a - a.begin();
}

TEST(ApplicationIcon, IsTheStraightRgbaOfThePng) {
  // Compares the program's built-in icon byte for byte with the same PNG as decoded by gdk-pixbuf.
  const mirevane::config::Icon icon = mirevane::config::application_icon();
  ASSERT_EQ(icon.width, 256u);
  ASSERT_EQ(icon.height, 256u);
  // 256 × 256 pixels × 4 channels = 262144 bytes.
  ASSERT_EQ(icon.rgba.size(), 262144u);

  const Pixbuf png = load_pixbuf(kIconsDir / "256x256.png");
  ASSERT_TRUE(png);
  ASSERT_EQ(gdk_pixbuf_get_width(png.get()), kIconSize);
  ASSERT_EQ(gdk_pixbuf_get_height(png.get()), kIconSize);
  const std::vector<std::uint8_t> expected = packed_rgba(png.get());

  const std::ptrdiff_t at = first_difference(icon.rgba, expected);
  // `at / 4` is the pixel number; modulo 256 it gives the column and divided by 256 the row, and
  // `at % 4` is the channel. For `at` = 1030: pixel 257, so (1, 1), channel 2.
  EXPECT_EQ(at, -1) << "first difference at pixel (" << at / 4 % kIconSize << ", "
                    << at / 4 / kIconSize << ") channel " << at % 4;
}

TEST(ApplicationIcon, HasTransparentCornersAndPartlyTransparentEdges) {
  // Guards the straight-alpha reading: a rounded tile has fully transparent
  // corners, an opaque middle and anti-aliased edge pixels whose colour must
  // not have been darkened by premultiplication.
  const mirevane::config::Icon icon = mirevane::config::application_icon();
  ASSERT_EQ(icon.rgba.size(), 262144u);
  // The pixels are row-major at 256 per row, and alpha is the fourth byte of each.
  const auto alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * 256 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(255, 255), 0);
  EXPECT_EQ(alpha(128, 30), 255);

  bool saw_bright_edge = false;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    const std::uint8_t a = icon.rgba[i + 3];
    // In premultiplied data no colour channel exceeds its alpha, so a faint pixel (alpha 1 to 63)
    // with a channel above its alpha, such as alpha 40 with red 200, can only be straight alpha.
    if (a > 0 && a < 64 && std::max({icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2]}) > a) {
      saw_bright_edge = true;
      break;
    }
  }
  EXPECT_TRUE(saw_bright_edge) << "edge colours look premultiplied";
}

// A file of the set and the side its header must declare.
struct PngCase {
  const char* file;
  int size;
};

// Used by GoogleTest to show the parameter by its file name in failure messages.
void PrintTo(const PngCase& png_case, std::ostream* out) { *out << png_case.file; }

class RenderedPng : public testing::TestWithParam<PngCase> {};

// Every PNG of the set has its advertised size and the form the program's
// decoder accepts: 8-bit RGBA (colour type 6), not interlaced.
TEST_P(RenderedPng, HasItsSizeAsNonInterlacedRgba8) {
  const auto [file, size] = GetParam();
  const std::vector<std::uint8_t> bytes = read_file(kIconsDir / file);
  constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // A PNG signature (8 bytes) followed by a whole IHDR chunk (4 length, 4 type, 13 data, 4 CRC)
  // takes 33 bytes.
  ASSERT_GE(bytes.size(), 33u);
  ASSERT_TRUE(std::equal(kSignature.begin(), kSignature.end(), bytes.begin()));
  // IHDR follows the signature and its 4-byte length. Within the file, width sits at 16, height at
  // 20, bit depth at 24, colour type at 25 and interlace method at 28.
  ASSERT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "IHDR");
  EXPECT_EQ(big_endian_32(bytes, 16), static_cast<std::uint32_t>(size));
  EXPECT_EQ(big_endian_32(bytes, 20), static_cast<std::uint32_t>(size));
  EXPECT_EQ(bytes[24], 8) << "bit depth";
  EXPECT_EQ(bytes[25], 6) << "colour type";
  EXPECT_EQ(bytes[28], 0) << "interlace method";
}

INSTANTIATE_TEST_SUITE_P(IconSet, RenderedPng,
                         testing::Values(PngCase{"32x32.png", 32}, PngCase{"128x128.png", 128},
                                         PngCase{"128x128@2x.png", 256},
                                         PngCase{"256x256.png", 256}),
                         [](const testing::TestParamInfo<PngCase>& param_info) {
                           std::string name = param_info.param.file;
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return name;
                         });

TEST(IconSet, PngFilesAreUpToDateWithTheSvg) {
  // Re-rendering happens by hand (tools/render-icons.sh); this catches an
  // edited SVG whose renderings were not refreshed. librsvg renders both
  // ways, so only rounding may differ.
  for (const int size : {32, 128, 256}) {
    const Pixbuf svg = load_pixbuf(kIconsDir / "mirevane.svg", size);
    const Pixbuf png =
        load_pixbuf(kIconsDir / (std::to_string(size) + "x" + std::to_string(size) + ".png"));
    ASSERT_TRUE(svg && png);
    ASSERT_EQ(gdk_pixbuf_get_width(svg.get()), size);
    const std::vector<std::uint8_t> from_svg = packed_rgba(svg.get());
    const std::vector<std::uint8_t> from_png = packed_rgba(png.get());
    ASSERT_EQ(from_svg.size(), from_png.size());
    int largest = 0;
    // Keeps the largest absolute difference of any channel over the whole image and checks it
    // against a rounding tolerance of 2.
    for (std::size_t i = 0; i < from_svg.size(); ++i) {
      largest = std::max(largest, std::abs(int{from_svg[i]} - int{from_png[i]}));
    }
    EXPECT_LE(largest, 2) << size
                          << " px rendering differs from the SVG; run tools/render-icons.sh";
  }
}

TEST(IconSet, WindowsIconHoldsThe256PixelImageAsPng) {
  const std::vector<std::uint8_t> ico = read_file(kIconsDir / "icon.ico");
  // The ICO header is 6 bytes: reserved, type and image count, each 16-bit little-endian. A
  // 16-byte directory entry per image follows, holding the width at 0, bits per pixel at 6, data
  // length at 8 and data offset at 12.
  ASSERT_GE(ico.size(), 6u);
  ASSERT_EQ(little_endian_16(ico, 0), 0);  // reserved
  ASSERT_EQ(little_endian_16(ico, 2), 1);  // type: icon
  const std::size_t count = little_endian_16(ico, 4);
  // All directory entries must fit in the file before any of them is read.
  ASSERT_GE(ico.size(), 6 + count * 16);

  std::vector<int> sizes;
  for (std::size_t entry = 0; entry < count; ++entry) {
    const std::size_t at = 6 + entry * 16;
    const int width = ico[at] == 0 ? 256 : ico[at];  // 0 stands for 256
    sizes.push_back(width);
    EXPECT_EQ(little_endian_16(ico, at + 6), 32)
        << "bits per pixel of the " << width << " px image";
    const std::size_t length = little_endian_32(ico, at + 8);
    const std::size_t offset = little_endian_32(ico, at + 12);
    // The image data must lie inside the file before it is cut out with `subspan`.
    ASSERT_LE(offset + length, ico.size());
    if (width != kIconSize) continue;

    // The 256 px entry is decoded from its bytes and must match 256x256.png exactly.
    const Pixbuf image = load_pixbuf_from_bytes(std::span(ico).subspan(offset, length));
    ASSERT_TRUE(image);
    const Pixbuf png = load_pixbuf(kIconsDir / "256x256.png");
    ASSERT_TRUE(png);
    EXPECT_EQ(first_difference(packed_rgba(image.get()), packed_rgba(png.get())), -1);
  }
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), kIconSize), sizes.end());
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), 32), sizes.end());
}

TEST(IconSet, MacIconIsWellFormedAndHoldsLargeImages) {
  const std::vector<std::uint8_t> icns = read_file(kIconsDir / "icon.icns");
  // An icns file begins with the "icns" tag and its own big-endian total length. Chunks follow,
  // each with a 4-byte type and a big-endian length that counts its own 8-byte header.
  ASSERT_GE(icns.size(), 8u);
  ASSERT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  ASSERT_EQ(big_endian_32(icns, 4), icns.size());
  std::vector<std::string> types;
  for (std::size_t at = 8; at + 8 <= icns.size();) {
    const std::size_t length = big_endian_32(icns, at + 4);
    // A chunk length under 8 would not move `at` past the chunk header; a length of 0 would never
    // move it at all.
    ASSERT_GE(length, 8u);
    ASSERT_LE(at + length, icns.size());
    types.emplace_back(icns.begin() + static_cast<std::ptrdiff_t>(at),
                       icns.begin() + static_cast<std::ptrdiff_t>(at + 4));
    at += length;
  }
  for (const char* type : {"ic08", "ic09"}) {  // 256 and 512 px
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
  }
}

}  // namespace
