// Host parsing: IPv6, IPv4, opaque hosts and domains (through UTS #46).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace mirevane::url::detail {

struct HostOutcome {
  HostKind kind = HostKind::None;
  std::optional<ParseError> error;
};

// Parses `input` as the host of a special (`special` true) or non-special URL
// and appends its serialisation to `out`. On failure `out` may hold a partial
// host; the caller discards the whole buffer then.
[[nodiscard]] HostOutcome append_host(std::string_view input, bool special, std::string& out);

// True when the UTF-8 text is well formed.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Appends `text` with every ill-formed UTF-8 sequence replaced by U+FFFD, the
// way the Encoding Standard's UTF-8 decoder does it.
void append_utf8_lossy(std::string& out, std::string_view text);

}  // namespace mirevane::url::detail
