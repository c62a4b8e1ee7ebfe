/*
 * Maps a request address to an asset response. file_name_for reduces the address to a decoded
 * relative file name, find_content tries it and its fallbacks in the bundle, and serve_from picks
 * the content type and builds a 200 or, for a corrupt entry, a 500. Percent escapes are decoded to
 * raw bytes first and ill-formed UTF-8 is replaced afterwards, so bundle lookups see UTF-8 text.
 */
#include "assets/serve.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "assets/bundle.hpp"

namespace mirevane::assets {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

std::string_view path_of(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    const auto path_start = url.find('/', scheme_end + 3);
    return path_start == std::string_view::npos ? std::string_view{} : url.substr(path_start);
  }
  return url;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs both hex digits inside the text, so a lone or malformed "%" such as "%zz" is copied
    // literally; "%2F" yields "/", which later splits segments.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return bytes;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or of the
// maximal ill-formed prefix (negated) that one U+FFFD replaces, as the
// Encoding Standard's decoder does.
int utf8_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  int needed = 0;
  // Allowed range of the next byte. The lead narrows it for the first continuation only, which
  // rejects overlong, surrogate and beyond-U+10FFFF forms.
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    // Continuation bytes, 0xC0, 0xC1 and leads above 0xF4 stand alone: one replacement for one
    // byte.
    return -1;
  }
  for (int seen = 1; seen <= needed; ++seen) {
    // Truncated or broken after `seen` bytes: the lead and the seen-1 valid continuations become
    // one replacement, so bytes E2 82 at the end give -2.
    if (static_cast<std::size_t>(seen) >= s.size()) return -seen;
    const std::uint8_t next = byte(static_cast<std::size_t>(seen));
    if (next < lower || next > upper) return -seen;
    lower = 0x80;
    upper = 0xBF;
  }
  return needed + 1;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const int length = utf8_sequence(bytes);
    if (length > 0) {
      text.append(bytes.substr(0, static_cast<std::size_t>(length)));
    } else {
      text.append(kReplacementCharacter);
    }
    // Each call returns a magnitude of at least 1, so the loop always advances.
    bytes.remove_prefix(static_cast<std::size_t>(length > 0 ? length : -length));
  }
  return text;
}

// "/" in front, segments joined by "/", "." segments dropped. ".." stays a
// literal segment: the bundle is a flat table, so it names no entry.
std::string to_bundle_path(std::string_view file_name) {
  std::string path;
  std::size_t start = 0;
  for (;;) {
    const auto end = file_name.find('/', start);
    // Empty segments are kept, so "a//b" gives "/a//b".
    const auto segment = file_name.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment != ".") {
      path += '/';
      path += segment;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return path;
}

bool looks_like_html(std::string_view content) {
  constexpr std::string_view kDoctype = "<!doctype html";
  if (content.size() < kDoctype.size()) return false;
  // Only an exact prefix counts, so leading whitespace makes the check fail.
  return std::equal(kDoctype.begin(), kDoctype.end(), content.begin(), [](char a, char b) {
    return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
  });
}

std::string_view type_for_extension(std::string_view file_name) {
  // rfind's npos plus one wraps to 0, so a name without "/" is taken whole.
  const auto last_segment = file_name.substr(file_name.rfind('/') + 1);
  const auto dot = last_segment.rfind('.');
  const auto extension =
      dot == std::string_view::npos ? std::string_view{} : last_segment.substr(dot);
  if (extension == ".css") return "text/css";
  if (extension == ".js") return "text/javascript";
  // Anything else, including no extension or an upper-case one, is served as HTML.
  return "text/html";
}

// The first candidate with an entry; a corrupt entry ends the search, so
// that the page never gets a fallback in its place.
Lookup find_content(std::span<const BundleEntry> entries, const std::string& file_name) {
  // For "docs" the candidates are "/docs", "/docs.html", "/docs/index.html" and then
  // "/index.html".
  const std::array candidates = {file_name, file_name + ".html", file_name + "/index.html",
                                 std::string("index.html")};
  for (const auto& candidate : candidates) {
    auto entry = lookup_in(entries, to_bundle_path(candidate));
    if (entry.outcome != Lookup::Outcome::Missing) return entry;
  }
  return {};  // only when the bundle lacks index.html, which the build guarantees
}

}  // namespace

std::string file_name_for(std::string_view url) {
  std::string_view path = path_of(url);
  // Only one trailing "/" is dropped, so "/docs/" and "/docs" map alike.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = replace_invalid_utf8(percent_decode(path));
  // An empty path, as for "/" or a bare host, means the start page.
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

config::AssetResponse serve(std::string_view url, std::string_view window_origin) {
  return serve_from(bundle_entries(), url, window_origin);
}

config::AssetResponse serve_from(std::span<const BundleEntry> entries, std::string_view url,
                                 std::string_view window_origin) {
  const std::string file_name = file_name_for(url);
  Lookup entry = find_content(entries, file_name);
  if (entry.outcome == Lookup::Outcome::Corrupt) {
    return config::AssetResponse{
        .status = 500,
        .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                    {"Access-Control-Allow-Origin", std::string(window_origin)}},
        .body = "The page file for this address is damaged and cannot be shown.\n",
    };
  }
  // A doctype at the start overrides the extension, so the HTML fallback served for "/x.js" is
  // still typed text/html.
  const std::string_view type =
      looks_like_html(entry.content) ? "text/html" : type_for_extension(file_name);
  return config::AssetResponse{
      .status = 200,
      .headers = {{"Content-Type", std::string(type)},
                  {"Access-Control-Allow-Origin", std::string(window_origin)}},
      .body = std::move(entry.content),
  };
}

}  // namespace mirevane::assets
