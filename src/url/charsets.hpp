// Byte classes and percent-encoding helpers shared by the URL parser's parts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirevane::url::detail {

// One bit per byte class; a byte may be in several.
enum CharClass : std::uint16_t {
  // Each percent-encode set is built from the one before it. The C0 set is inside the fragment and
  // query sets. The query set is inside the special-query and path sets, and the path set is
  // inside the userinfo set. So '"' carries the query, special-query, path and userinfo bits, but
  // '\'' carries only the special-query bit.
  kC0ControlSet = 1U << 0,  // C0 controls and everything above '~'
  kFragmentSet = 1U << 1,
  kQuerySet = 1U << 2,
  kSpecialQuerySet = 1U << 3,
  kPathSet = 1U << 4,
  kUserinfoSet = 1U << 5,
  kForbiddenHost = 1U << 6,
  kForbiddenDomain = 1U << 7,
  kSchemeChar = 1U << 8,  // ASCII alphanumeric, '+', '-', '.'
  kNonAscii = 1U << 9,
  kTabOrNewline = 1U << 10,
  kPathStop = 1U << 11,         // ends a path segment: '/', '?', '#'
  kSpecialPathStop = 1U << 12,  // the same plus '\\' for special URLs
};

constexpr std::array<std::uint16_t, 256> make_char_classes() {
  std::array<std::uint16_t, 256> table{};
  constexpr std::string_view fragment_extra = " \"<>`";
  constexpr std::string_view query_extra = " \"#<>";
  constexpr std::string_view path_extra = "?^`{}";
  constexpr std::string_view userinfo_extra = "/:;=@[\\]|";
  // The explicit length of 17 keeps the leading NUL byte in the view. A view built from the bare
  // literal would end at that NUL.
  constexpr std::string_view forbidden_host = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
  const auto has = [](std::string_view set, int c) {
    return set.find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (int c = 0; c < 256; ++c) {
    std::uint16_t bits = 0;
    const bool c0 = c < 0x20 || c > 0x7E;
    if (c0) bits |= kC0ControlSet;
    if (c0 || has(fragment_extra, c)) bits |= kFragmentSet;
    const bool query = c0 || has(query_extra, c);
    if (query) bits |= kQuerySet;
    if (query || c == '\'') bits |= kSpecialQuerySet;
    const bool path = query || has(path_extra, c);
    if (path) bits |= kPathSet;
    if (path || has(userinfo_extra, c)) bits |= kUserinfoSet;
    const bool host = has(forbidden_host, c);
    if (host) bits |= kForbiddenHost;
    // The forbidden-domain bytes are the forbidden-host bytes plus C0 controls, '%' and 0x7F.
    // Bytes above 0x7F get no bit here, so only a separate non-ASCII test catches them.
    if (host || c <= 0x1F || c == '%' || c == 0x7F) bits |= kForbiddenDomain;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
        c == '-' || c == '.') {
      bits |= kSchemeChar;
    }
    if (c >= 0x80) bits |= kNonAscii;
    if (c == '\t' || c == '\n' || c == '\r') bits |= kTabOrNewline;
    if (c == '/' || c == '?' || c == '#') bits |= kPathStop | kSpecialPathStop;
    if (c == '\\') bits |= kSpecialPathStop;
    table[static_cast<std::size_t>(c)] = bits;
  }
  return table;
}

inline constexpr std::array<std::uint16_t, 256> kCharClasses = make_char_classes();

// Tests for any bit of cls, so a caller may pass several classes ORed together. The unsigned char
// cast turns a negative char such as 0xE9 into index 233.
constexpr bool in_class(char c, std::uint16_t cls) {
  return (kCharClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char to_ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Meaningful only for hex digits: 'F' is lowered to 'f' and gives 15. Any other byte yields an
// arbitrary number.
constexpr int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return to_ascii_lower(c) - 'a' + 10;
}

inline void append_percent_byte(std::string& out, unsigned char byte) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  // Upper-case hex, high nibble first: byte 0x2F becomes "%2F".
  const char encoded[3] = {'%', digits[byte >> 4], digits[byte & 0xF]};
  out.append(encoded, 3);
}

// Appends `in` with every byte of class `set` written as %XX. Runs of bytes
// that need no encoding are copied in one go.
inline void append_encoded(std::string& out, std::string_view in, std::uint16_t set) {
  // run marks the first byte not yet copied. For "a b" with the space in the set, the output is
  // "a", then "%20", then "b" from the final append.
  std::size_t run = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in_class(in[i], set)) {
      out.append(in.data() + run, i - run);
      append_percent_byte(out, static_cast<unsigned char>(in[i]));
      run = i + 1;
    }
  }
  out.append(in.data() + run, in.size() - run);
}

}  // namespace mirevane::url::detail
