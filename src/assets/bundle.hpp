// The asset bundle: the page files, Brotli-compressed at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirevane::assets {

struct BundleEntry {
  std::string_view path;  // "/index.html", "/js/api.js", ...
  std::span<const unsigned char> stored;
  std::size_t plain_size;
};

// Every entry, sorted by path (generated at build time).
std::span<const BundleEntry> bundle_entries();

// Looking up one entry: its plain content, or why there is none.
struct Lookup {
  enum class Outcome { Found, Missing, Corrupt };
  Outcome outcome = Outcome::Missing;
  std::string content;  // the plain bytes when found
};

// The entry at `path` in `entries` (sorted by path), decompressed into a new
// buffer. An entry whose data does not decompress to its plain size is
// corrupt.
Lookup lookup_in(std::span<const BundleEntry> entries, std::string_view path);

// The plain content of the bundle's entry at `path`, or nothing when there
// is no such entry or it is corrupt.
std::optional<std::string> lookup(std::string_view path);

}  // namespace mirevane::assets
