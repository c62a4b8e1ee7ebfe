// Where a download comes from and what it is saved as, for every engine: the
// parts of saving a file that need neither the engine nor the file system.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirevane::shell {

// The document a download is taken to come from.
struct DownloadSource {
  std::string address;  // the document's address, as far as the request names it
  std::string origin;   // its origin; "null" when the request names no document
};

// `referrer` is the request's Referer header (empty when it has none). The
// referrer names the document that asked; a blob: address names the origin
// that made the blob. A request naming neither, or naming two origins, has
// no known source.
DownloadSource download_source(std::string_view url, std::string_view referrer,
                               std::string_view app_origin);

// Longest file name saved, in bytes: the engine's temporary name adds a
// suffix, and the whole must stay under the file systems' 255.
inline constexpr std::size_t kMaxFileNameBytes = 200;

// One visible file name out of what a server suggests (valid UTF-8): no
// separators, control characters, leading dots or trailing dots and spaces;
// at most kMaxFileNameBytes, cut in the name and not in its extension.
std::string safe_file_name(std::string_view suggested);

// "report.pdf" for 0, then "report (1).pdf", "report (2).pdf", ...; never
// longer than kMaxFileNameBytes, the extension kept.
std::string numbered_name(std::string_view name, int number);

enum class Claim {
  Claimed,  // the name is this caller's now
  Taken,    // something else has it; the next number is tried
  Failed,   // no name will do (the folder cannot be written)
};

// Tries `name`, then its numbered names, up to `attempts` in all; returns the
// name that was claimed.
std::optional<std::string> claim_free_name(std::string_view name, int attempts,
                                           const std::function<Claim(const std::string&)>& claim);

}  // namespace mirevane::shell
