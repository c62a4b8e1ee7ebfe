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

// The plain content of the entry at `path`, decompressed into a new buffer,
// or nothing when the bundle has no such entry.
std::optional<std::string> lookup(std::string_view path);

}  // namespace mirevane::assets
