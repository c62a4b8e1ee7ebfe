/*
 * Parses URL text into one serialised string plus a set of offsets that mark where each component
 * starts and ends, and reads the components back out of that string. parse trims and cleans the
 * input, then Parser::run chooses between a scheme-led and a base-relative path through the state
 * methods. Each state appends its component to the end of the buffer and records its offset in the
 * Url, so states must run in serialisation order. finish patches host-less paths and enforces the
 * 32-bit offset limit. The getters only slice the buffer by those offsets, so they depend on the
 * parser keeping them consistent.
 */
#include "url/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "url/charsets.hpp"
#include "url/host.hpp"

namespace mirevane::url {

using namespace detail;  // NOLINT(google-build-using-namespace): the parser's own helpers

// Maps each error to a fixed message; the fallback after the switch is reached only for a value
// outside the listed enumerators.
std::string_view reason(ParseError error) noexcept {
  switch (error) {
    case ParseError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case ParseError::RelativeUrlWithCannotBeABaseBase:
      return "relative URL with a cannot-be-a-base base";
    case ParseError::EmptyHost:
      return "empty host";
    case ParseError::InvalidInternationalDomainName:
      return "invalid international domain name";
    case ParseError::InvalidPortNumber:
      return "invalid port number";
    case ParseError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter:
      return "invalid domain character";
    case ParseError::Overflow:
      return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

namespace {

enum class Scheme : std::uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };

// Switches on length first, so each input is compared with at most two literals. The comparison is
// case-sensitive: "HTTP" gives NotSpecial, so callers pass an already lowercased scheme.
Scheme classify_scheme(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "ws" ? Scheme::Ws : Scheme::NotSpecial;
    case 3:
      return s == "wss" ? Scheme::Wss : s == "ftp" ? Scheme::Ftp : Scheme::NotSpecial;
    case 4:
      return s == "http" ? Scheme::Http : s == "file" ? Scheme::File : Scheme::NotSpecial;
    case 5:
      return s == "https" ? Scheme::Https : Scheme::NotSpecial;
    default:
      return Scheme::NotSpecial;
  }
}

// A result of -1 means no default, and port_state compares the parsed port (never negative)
// against it, so file and non-special URLs keep any explicit port.
int default_port(Scheme scheme) {
  switch (scheme) {
    case Scheme::Http:
    case Scheme::Ws:
      return 80;
    case Scheme::Https:
    case Scheme::Wss:
      return 443;
    case Scheme::Ftp:
      return 21;
    case Scheme::NotSpecial:
    case Scheme::File:
      return -1;
  }
  return -1;
}

// The unsigned cast keeps non-ASCII bytes, which are negative as char, from matching.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Only `a` is folded, so `lower` must already be lowercase for a match; that is why "%2E" and
// "%2e" both match "%2e".
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || equals_ignoring_case(s, "%2e");
}

// Four spellings count, e.g. ".%2E" and "%2e%2E" both name the parent segment.
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// Accepts '|' as well as ':'; path_state rewrites '|' to ':' when the letter is a file path's
// first segment.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// "C:" and "C:/x" qualify, but "C:x" does not, because the third character must end the segment.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// A path whose first segment is "X:" (letter and colon), as pathname text.
bool path_starts_with_normalized_drive_letter(std::string_view path) {
  // Works on serialised text, where '|' is already ':'; "/C:" and "/C:/x" match, "/C:x" does not.
  return path.size() >= 3 && path[0] == '/' && is_ascii_alpha(path[1]) && path[2] == ':' &&
         (path.size() == 3 || path[3] == '/');
}

// Drops leading and trailing C0 controls and spaces and removes every tab and
// newline; also replaces ill-formed UTF-8. Returns the view to parse, backed
// by `storage` only when something had to be removed or replaced.
std::string_view clean_input(std::string_view input, std::string& storage) {
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  // One pass ORs each byte's class bits, so a single test per condition decides whether a copy is
  // needed at all.
  std::uint16_t seen = 0;
  for (const char c : input) seen |= kCharClasses[static_cast<unsigned char>(c)];
  const bool has_tab_or_newline = (seen & kTabOrNewline) != 0;
  const bool has_non_ascii = (seen & kNonAscii) != 0;
  // UTF-8 validation runs only when some byte is non-ASCII.
  const bool ill_formed = has_non_ascii && !is_valid_utf8(input);
  // Fast path: the result is a subview of `input` with no allocation.
  if (!has_tab_or_newline && !ill_formed) return input;
  std::string stripped;
  stripped.reserve(input.size());
  for (const char c : input) {
    if (!is_tab_or_newline(c)) stripped.push_back(c);
  }
  // Tabs and newlines are removed before the lossy decode, so they never sit inside a replaced
  // sequence.
  if (!ill_formed) {
    storage = std::move(stripped);
  } else {
    storage.reserve(stripped.size() + 8);
    append_utf8_lossy(storage, stripped);
  }
  // The view points into `storage`, which must outlive every use of it; parse keeps it alive for
  // the whole run.
  return storage;
}

}  // namespace

// The basic URL parser's state machine, writing the serialisation straight
// into the URL's buffer. Components always arrive in serialisation order, so
// the buffer only grows at its end, except where a path segment is dropped.
class Parser {
 public:
  // `input` must outlive the parser; `base` may be null.
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {}

  // A scheme is an ASCII letter followed by scheme characters and then ':'. "a:b" takes the scheme
  // path, while "abc" or ":x" fall back to base-relative parsing.
  Result run() {
    out().reserve(in_.size() + (base_ != nullptr ? base_->buffer_.size() : 0) + 8);
    std::size_t end = 0;
    if (!in_.empty() && is_ascii_alpha(in_[0])) {
      end = 1;
      while (end < in_.size() && in_class(in_[end], kSchemeChar)) ++end;
    }
    const bool ok =
        (end > 0 && end < in_.size() && in_[end] == ':') ? with_scheme(end) : without_scheme();
    // error_ was set by whichever state called fail.
    if (!ok) return error_;
    return finish();
  }

 private:
  static constexpr std::size_t kEnd = std::string_view::npos;

  std::string& out() { return url_.buffer_; }
  bool special() const { return scheme_ != Scheme::NotSpecial; }
  // Yields '\0' past the end, so lookahead such as at(p + 1) needs no bounds check.
  char at(std::size_t p) const { return p < in_.size() ? in_[p] : '\0'; }
  bool is_end(std::size_t p) const { return p >= in_.size(); }
  bool is_slash(std::size_t p) const {
    // A backslash counts as a separator only for special schemes.
    return !is_end(p) && (in_[p] == '/' || (special() && in_[p] == '\\'));
  }
  // Treats both slash kinds as separators regardless of scheme, for the states that accept either.
  bool is_any_slash(std::size_t p) const { return at(p) == '/' || at(p) == '\\'; }

  // Instead of failing at once, it flags a size that no longer fits beside the npos sentinel;
  // finish checks the flag and returns Overflow.
  std::uint32_t offset() {
    const std::size_t size = out().size();
    if (size >= Url::npos) too_long_ = true;
    return static_cast<std::uint32_t>(size);
  }

  // Returns false so a state can write `return fail(...)` and unwind through the chain of state
  // calls.
  bool fail(ParseError error) {
    error_ = error;
    return false;
  }

  // Must run right after the ':' is in the buffer: for "http:" the size is 5, so scheme_end_
  // becomes 4 and scheme() is "http".
  void set_scheme(Scheme scheme) {
    scheme_ = scheme;
    url_.special_ = special();
    url_.scheme_end_ = offset() - 1;
  }

  // Marks "no authority here": every authority offset sits at the path.
  void mark_no_authority() {
    // All four offsets are equal, so username, hostname and port read as empty.
    url_.username_end_ = url_.host_begin_ = url_.host_end_ = url_.path_begin_ = offset();
  }

  // Assumes an empty buffer, which it overwrites with the lowercased scheme and ':'.
  bool with_scheme(std::size_t colon) {
    out().resize(colon + 1);
    for (std::size_t i = 0; i < colon; ++i) out()[i] = to_ascii_lower(in_[i]);
    out()[colon] = ':';
    set_scheme(classify_scheme(std::string_view(out()).substr(0, colon)));
    const std::size_t p = colon + 1;
    if (scheme_ == Scheme::File) return file_state(p);
    if (special()) {
      const bool same_as_base = base_ != nullptr && base_->scheme() == url_.scheme();
      if (same_as_base && !(at(p) == '/' && at(p + 1) == '/')) return relative_state(p);
      return authority_state(skip_slashes(p));
    }
    // Non-special: "//" starts an authority, a single '/' starts a hierarchical path with no
    // authority, and anything else (e.g. "mailto:x") is an opaque path.
    if (at(p) == '/') {
      if (at(p + 1) == '/') return authority_state(p + 2);
      mark_no_authority();
      return path_state(p + 1);
    }
    return opaque_path_state(p);
  }

  bool without_scheme() {
    if (base_ == nullptr) return fail(ParseError::RelativeUrlWithoutBase);
    // An opaque-path base accepts only a fragment. Base "mailto:x#a" with input "#b" gives
    // "mailto:x#b".
    if (base_->opaque_path_) {
      if (at(0) != '#') return fail(ParseError::RelativeUrlWithCannotBeABaseBase);
      url_ = *base_;
      if (url_.fragment_begin_ != Url::npos) out().resize(url_.fragment_begin_);
      url_.fragment_begin_ = Url::npos;
      // Scheme offsets come with the copied base, so only scheme_ is refreshed rather than calling
      // set_scheme.
      scheme_ = classify_scheme(url_.scheme());
      return fragment_state(1);
    }
    // Copies the base's scheme and ':' so set_scheme can derive scheme_end_ from the buffer size.
    out().append(base_->buffer_, 0, base_->scheme_end_ + 1);
    set_scheme(classify_scheme(base_->scheme()));
    return scheme_ == Scheme::File ? file_state(0) : relative_state(0);
  }

  std::size_t skip_slashes(std::size_t p) const {
    while (is_any_slash(p)) ++p;
    return p;
  }

  // --- copying parts of the base URL -------------------------------------

  void copy_base_authority() {
    if (base_->host_kind_ == HostKind::None) {
      mark_no_authority();
      return;
    }
    // Copies the base's "//userinfo@host:port" bytes unchanged and moves each offset by the
    // distance between where they started in the base and where they start here.
    const std::size_t from = base_->scheme_end_ + 1;
    const std::uint32_t shift = offset() - static_cast<std::uint32_t>(from);
    out().append(base_->buffer_, from, base_->path_begin_ - from);
    url_.username_end_ = base_->username_end_ + shift;
    url_.host_begin_ = base_->host_begin_ + shift;
    url_.host_end_ = base_->host_end_ + shift;
    url_.path_begin_ = offset();
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }

  // pathname() omits any "/." prefix; finish adds it back if the new path still needs it.
  void copy_base_path() { out().append(base_->pathname()); }

  void copy_base_query() {
    if (!base_->has_query()) return;
    // query_begin_ points at the '?', which is copied along with the query but not the fragment.
    url_.query_begin_ = offset();
    const std::size_t end = base_->has_fragment() ? base_->fragment_begin_ : base_->buffer_.size();
    out().append(base_->buffer_, base_->query_begin_, end - base_->query_begin_);
  }

  // Writes "//" and the base's host (file URLs have no credentials or port).
  void copy_base_file_host() {
    // Only the hostname is copied, dropping any port.
    out().append("//");
    url_.username_end_ = url_.host_begin_ = offset();
    out().append(base_->hostname());
    url_.host_end_ = url_.path_begin_ = offset();
    url_.host_kind_ = base_->host_kind_;
  }

  void write_empty_file_host() {
    out().append("//");
    url_.username_end_ = url_.host_begin_ = url_.host_end_ = url_.path_begin_ = offset();
    url_.host_kind_ = HostKind::Empty;
  }

  // --- states ---------------------------------------------------------------

  bool relative_state(std::size_t p) {
    if (is_slash(p)) {  // relative slash state
      // Special schemes accept any mix of slashes and skip any extra ones, so "\\\\h" still
      // reaches the authority.
      if (special() && is_any_slash(p + 1)) return authority_state(skip_slashes(p + 2));
      if (!special() && at(p + 1) == '/') return authority_state(p + 2);
      copy_base_authority();
      return path_state(p + 1);
    }
    copy_base_authority();
    if (is_end(p)) {
      copy_base_path();
      copy_base_query();
      return true;
    }
    copy_base_path();
    if (in_[p] == '?') return query_state(p + 1);
    if (in_[p] == '#') {
      copy_base_query();
      return fragment_state(p + 1);
    }
    // Drops the base's last segment before the relative path replaces it.
    shorten_path();
    return path_state(p);
  }

  bool authority_state(std::size_t p) {
    std::size_t end = p;
    // The authority runs to the first '/', '?' or '#', or '\\' when special.
    while (!is_end(end) && in_[end] != '/' && in_[end] != '?' && in_[end] != '#' &&
           !(special() && in_[end] == '\\')) {
      ++end;
    }
    out().append("//");
    const std::string_view authority = in_.substr(p, end - p);
    // The last '@' splits, so "a@b@c" has userinfo "a@b" (encoded) and host "c"; a trailing '@'
    // with nothing after it fails with EmptyHost.
    const std::size_t at_sign = authority.rfind('@');
    std::size_t host_start = p;
    if (at_sign != std::string_view::npos) {
      if (at_sign + 1 == authority.size()) return fail(ParseError::EmptyHost);
      write_userinfo(authority.substr(0, at_sign));
      host_start = p + at_sign + 1;
    } else {
      // No credentials: username_end_ equals host_begin_, so username() is empty.
      url_.username_end_ = offset();
    }
    url_.host_begin_ = offset();
    return host_state(host_start, end);
  }

  void write_userinfo(std::string_view userinfo) {
    // Splits at the first ':'. The password is written only when non-empty, and '@' only when
    // something was written, so "@h" and ":@h" both serialise without '@'.
    const std::size_t colon = userinfo.find(':');
    const std::size_t start = out().size();
    append_encoded(out(), userinfo.substr(0, colon), kUserinfoSet);
    url_.username_end_ = offset();
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      out().push_back(':');
      append_encoded(out(), userinfo.substr(colon + 1), kUserinfoSet);
    }
    if (out().size() != start) out().push_back('@');
  }

  bool host_state(std::size_t p, std::size_t end) {
    std::size_t colon = kEnd;
    bool inside_brackets = false;
    // A ':' inside brackets belongs to an IPv6 literal, so "[::1]:8080" splits at the colon after
    // ']'.
    for (std::size_t i = p; i < end; ++i) {
      const char c = in_[i];
      if (c == ':' && !inside_brackets) {
        colon = i;
        break;
      }
      if (c == '[') inside_brackets = true;
      if (c == ']') inside_brackets = false;
    }
    const std::size_t host_end = colon == kEnd ? end : colon;
    if (host_end == p && (colon != kEnd || special())) return fail(ParseError::EmptyHost);
    const HostOutcome host = append_host(in_.substr(p, host_end - p), special(), out());
    // A partial host may be left in the buffer, but a failed run returns only error_, so url_ is
    // never exposed.
    if (host.error) return fail(*host.error);
    url_.host_kind_ = host.kind;
    url_.host_end_ = offset();
    // The port sits between host_end_ and path_begin_, so an empty or default port leaves them
    // equal.
    if (colon != kEnd && !port_state(in_.substr(colon + 1, end - colon - 1))) return false;
    url_.path_begin_ = offset();
    return path_start_state(end);
  }

  bool port_state(std::string_view digits) {
    // "h:" has no digits and so no port.
    if (digits.empty()) return true;
    std::uint32_t port = 0;
    for (const char c : digits) {
      if (!is_ascii_digit(c)) return fail(ParseError::InvalidPortNumber);
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after every digit keeps the value below 655360, so the uint32 cannot wrap even on
      // long inputs.
      if (port > 65535) return fail(ParseError::InvalidPortNumber);
    }
    if (static_cast<int>(port) == default_port(scheme_)) return true;
    url_.port_ = static_cast<std::int32_t>(port);
    out().push_back(':');
    // Eight bytes is enough for a port of at most five digits. to_chars drops leading zeros, so
    // ":0080" becomes ":80".
    std::array<char, 8> text{};
    const auto [last, ec] = std::to_chars(text.data(), text.data() + text.size(), port);
    out().append(text.data(), last);
    return true;
  }

  bool path_start_state(std::size_t p) {
    if (special()) return path_state(is_any_slash(p) ? p + 1 : p);
    if (is_end(p)) return true;
    if (in_[p] == '?') return query_state(p + 1);
    if (in_[p] == '#') return fragment_state(p + 1);
    return path_state(in_[p] == '/' ? p + 1 : p);
  }

  bool path_state(std::size_t p) {
    // Each pass writes '/' and then one segment. Remembering where that '/' went lets dot segments
    // be rolled back with a resize.
    const std::uint16_t stop = special() ? kSpecialPathStop : kPathStop;
    while (true) {
      const std::size_t slash = out().size();
      out().push_back('/');
      // Finds the segment's end and percent-encodes it in one pass.
      std::size_t end = p;
      std::size_t run = p;
      for (; end < in_.size(); ++end) {
        const std::uint16_t cls = kCharClasses[static_cast<unsigned char>(in_[end])];
        if ((cls & stop) != 0) break;
        if ((cls & kPathSet) != 0) {
          out().append(in_.data() + run, end - run);
          append_percent_byte(out(), static_cast<unsigned char>(in_[end]));
          run = end + 1;
        }
      }
      out().append(in_.data() + run, end - run);
      // A following slash means another segment comes.
      const bool more = is_slash(end);
      const std::string_view segment = std::string_view(out()).substr(slash + 1);
      // ".." drops itself and the previous segment, and "." drops itself. A trailing one keeps a
      // '/', so "/a/.." becomes "/" and "/a/b/." becomes "/a/b/".
      if (is_double_dot_segment(segment)) {
        out().resize(slash);
        shorten_path();
        if (!more) out().push_back('/');
      } else if (is_single_dot_segment(segment)) {
        out().resize(slash);
        if (!more) out().push_back('/');
      } else if (scheme_ == Scheme::File && slash == url_.path_begin_ &&
                 is_windows_drive_letter(segment)) {
        // The first file segment "C|" is at slash+1, so slash+2 is the '|' that becomes ':'.
        out()[slash + 2] = ':';
      }
      if (!more) {
        if (is_end(end)) return true;
        // Any stop that is not a slash is handled here: '?' starts a query and anything else is
        // treated as the start of a fragment.
        return in_[end] == '?' ? query_state(end + 1) : fragment_state(end + 1);
      }
      p = end + 1;
    }
  }

  // Removes the path's last segment; a file URL keeps a lone drive letter.
  void shorten_path() {
    // Works on serialised text: "/a/b" becomes "/a", and an empty path is left as is.
    const std::string_view path = std::string_view(out()).substr(url_.path_begin_);
    if (path.empty()) return;
    // A file path of exactly "/C:" keeps its drive letter.
    if (scheme_ == Scheme::File && path.size() == 3 &&
        path_starts_with_normalized_drive_letter(path)) {
      return;
    }
    // A non-empty path always starts with '/', so rfind finds a slash.
    out().resize(url_.path_begin_ + path.rfind('/'));
  }

  // The opaque text takes no segment or dot handling; it is only encoded with kC0ControlSet, up to
  // '?' or '#'.
  bool opaque_path_state(std::size_t p) {
    url_.opaque_path_ = true;
    mark_no_authority();
    std::size_t end = p;
    while (!is_end(end) && in_[end] != '?' && in_[end] != '#') ++end;
    // A space right before '?' or '#' is encoded so that it survives a
    // round trip through the serialisation.
    const bool encode_last_space = !is_end(end) && end > p && in_[end - 1] == ' ';
    // "a b ?x" writes "a b%20" before the query.
    append_encoded(out(), in_.substr(p, end - p - (encode_last_space ? 1 : 0)), kC0ControlSet);
    if (encode_last_space) out().append("%20");
    if (is_end(end)) return true;
    return in_[end] == '?' ? query_state(end + 1) : fragment_state(end + 1);
  }

  bool query_state(std::size_t p) {
    // query_begin_ points at '?', and the query ends at the first '#' after it.
    url_.query_begin_ = offset();
    out().push_back('?');
    std::size_t end = in_.find('#', p);
    if (end == kEnd) end = in_.size();
    append_encoded(out(), in_.substr(p, end - p), special() ? kSpecialQuerySet : kQuerySet);
    return is_end(end) || fragment_state(end + 1);
  }

  bool fragment_state(std::size_t p) {
    url_.fragment_begin_ = offset();
    out().push_back('#');
    // An empty "#" is still written, although hash() then returns empty.
    append_encoded(out(), in_.substr(std::min(p, in_.size())), kFragmentSet);
    return true;
  }

  bool file_state(std::size_t p) {
    if (is_any_slash(p)) {
      if (is_any_slash(p + 1)) return file_host_state(p + 2);
      // file slash state
      if (base_is_file()) {
        copy_base_file_host();
        const std::string_view rest = in_.substr(p + 1);
        const std::string_view base_path = base_->pathname();
        if (!starts_with_windows_drive_letter(rest) &&
            path_starts_with_normalized_drive_letter(base_path)) {
          out().append(base_path.substr(0, 3));
        }
      } else {
        write_empty_file_host();
      }
      return path_state(p + 1);
    }
    // Without a file base the input becomes the path under an empty host.
    if (!base_is_file()) {
      write_empty_file_host();
      return path_state(p);
    }
    copy_base_file_host();
    if (is_end(p)) {
      copy_base_path();
      copy_base_query();
      return true;
    }
    if (in_[p] == '?') {
      copy_base_path();
      return query_state(p + 1);
    }
    if (in_[p] == '#') {
      copy_base_path();
      copy_base_query();
      return fragment_state(p + 1);
    }
    // A drive-letter input replaces the base path entirely; otherwise the base path loses its last
    // segment.
    if (!starts_with_windows_drive_letter(in_.substr(p))) {
      copy_base_path();
      shorten_path();
    }
    return path_state(p);
  }

  bool file_host_state(std::size_t p) {
    std::size_t end = p;
    while (!is_end(end) && in_[end] != '/' && in_[end] != '\\' && in_[end] != '?' &&
           in_[end] != '#') {
      ++end;
    }
    const std::string_view buffer = in_.substr(p, end - p);
    if (is_windows_drive_letter(buffer)) {
      // "file://C|/x": the drive letter is the path's first segment.
      write_empty_file_host();
      return path_state(p);
    }
    write_empty_file_host();
    // An empty buffer keeps the empty host set above. Otherwise append_host writes after the "//",
    // and the host end and path offsets move past it.
    if (!buffer.empty()) {
      const HostOutcome host = append_host(buffer, true, out());
      if (host.error) return fail(*host.error);
      url_.host_kind_ = host.kind;
      // Compares the serialised host, and "localhost" collapses to an empty host.
      if (std::string_view(out()).substr(url_.host_begin_) == "localhost") {
        out().resize(url_.host_begin_);
        url_.host_kind_ = HostKind::Empty;
      }
      url_.host_end_ = url_.path_begin_ = offset();
    }
    return path_start_state(end);
  }

  bool base_is_file() const {
    return base_ != nullptr && classify_scheme(base_->scheme()) == Scheme::File;
  }

  // Example: "foo:/.//p" yields the path "//p" with no host, which would read back as an
  // authority. Inserting "/." restores "foo:/.//p", pathname() skips the two bytes, and later
  // offsets shift by two.
  Result finish() {
    // A host-less path that starts with an empty segment would read back as
    // an authority; "/." in front of it keeps the serialisation faithful.
    if (url_.host_kind_ == HostKind::None && !url_.opaque_path_ &&
        std::string_view(out()).substr(url_.path_begin_).starts_with("//")) {
      out().insert(url_.path_begin_, "/.");
      url_.path_dot_prefix_ = true;
      if (url_.query_begin_ != Url::npos) url_.query_begin_ += 2;
      if (url_.fragment_begin_ != Url::npos) url_.fragment_begin_ += 2;
    }
    // Checks the final size again, since the insert above can push it past the limit.
    offset();
    if (too_long_) return ParseError::Overflow;
    return std::move(url_);
  }

  // Points into the caller's input or parse's local storage, so it is valid only during run.
  std::string_view in_;
  const Url* base_;
  Url url_;
  Scheme scheme_ = Scheme::NotSpecial;
  // Meaningful only after fail; a successful run never reads it.
  ParseError error_ = ParseError::RelativeUrlWithoutBase;
  bool too_long_ = false;
};

Result parse(std::string_view input, const Url* base) {
  // The raw size is checked up front; anything cleaned away only shrinks it.
  if (input.size() >= std::numeric_limits<std::uint32_t>::max()) return ParseError::Overflow;
  std::string storage;
  const std::string_view cleaned = clean_input(input, storage);
  return Parser(cleaned, base).run();
}

// --- getters -------------------------------------------------------------------

std::string_view Url::scheme() const noexcept {
  // Excludes the ':', which protocol() includes.
  return std::string_view(buffer_).substr(0, scheme_end_);
}

std::string_view Url::protocol() const noexcept {
  return std::string_view(buffer_).substr(0, scheme_end_ + 1);
}

std::string_view Url::username() const noexcept {
  if (host_kind_ == HostKind::None) return {};
  return std::string_view(buffer_).substr(scheme_end_ + 3, username_end_ - scheme_end_ - 3);
}

std::string_view Url::password() const noexcept {
  // A password exists only if ':' follows the username. The length drops that ':' and the trailing
  // '@': 11 - 8 - 2 = 1 gives "p".
  if (username_end_ >= host_begin_ || buffer_[username_end_] != ':') return {};
  return std::string_view(buffer_).substr(username_end_ + 1, host_begin_ - username_end_ - 2);
}

std::string_view Url::host() const noexcept {
  // Includes ":port" when one was written.
  return std::string_view(buffer_).substr(host_begin_, path_begin_ - host_begin_);
}

std::string_view Url::hostname() const noexcept {
  return std::string_view(buffer_).substr(host_begin_, host_end_ - host_begin_);
}

std::string_view Url::port() const noexcept {
  // Equal offsets mean no port was written; otherwise the ':' is skipped.
  if (host_end_ == path_begin_) return {};
  return std::string_view(buffer_).substr(host_end_ + 1, path_begin_ - host_end_ - 1);
}

std::string_view Url::pathname() const noexcept {
  // Skips a "/." prefix added by finish; the path ends at the query, the fragment or the buffer
  // end.
  const std::uint32_t begin = path_begin_ + (path_dot_prefix_ ? 2 : 0);
  const std::uint32_t end = query_begin_ != npos      ? query_begin_
                            : fragment_begin_ != npos ? fragment_begin_
                                                      : static_cast<std::uint32_t>(buffer_.size());
  return std::string_view(buffer_).substr(begin, end - begin);
}

std::string_view Url::search() const noexcept {
  if (query_begin_ == npos) return {};
  const std::uint32_t end =
      fragment_begin_ != npos ? fragment_begin_ : static_cast<std::uint32_t>(buffer_.size());
  // A bare "?" reads as empty even though query_begin_ is set; a non-empty result keeps the '?'.
  if (end - query_begin_ <= 1) return {};
  return std::string_view(buffer_).substr(query_begin_, end - query_begin_);
}

std::string_view Url::hash() const noexcept {
  if (fragment_begin_ == npos || buffer_.size() - fragment_begin_ <= 1) return {};
  return std::string_view(buffer_).substr(fragment_begin_);
}

std::optional<std::uint16_t> Url::port_number() const noexcept {
  // Negative means no explicit port, including an omitted default.
  if (port_ < 0) return std::nullopt;
  return static_cast<std::uint16_t>(port_);
}

std::string Url::origin() const {
  const Scheme kind = classify_scheme(scheme());
  // A blob URL takes the origin of its path re-parsed as a URL, but only when that URL is http or
  // https; otherwise "null".
  if (kind == Scheme::NotSpecial && scheme() == "blob") {
    const Result inner = parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) {
      return inner->origin();
    }
    return "null";
  }
  // File and non-special URLs have an opaque "null" origin. Otherwise host() carries any
  // non-default port, and defaults are already omitted.
  if (kind == Scheme::NotSpecial || kind == Scheme::File) return "null";
  std::string result(protocol());
  result.append("//");
  result.append(host());
  return result;
}

}  // namespace mirevane::url
