/*
 * Turns the host part of a URL into its serialized form, appending the result to the caller's
 * string and returning a HostOutcome with either a HostKind or a ParseError. append_host chooses
 * the route. Bracketed input goes through the IPv6 parser and serializer. A non-special URL's host
 * is checked for forbidden bytes and C0-encoded as an opaque host. A special URL's host is handled
 * as a domain: plain ASCII is lowercased directly, anything else is percent-decoded and run
 * through ICU's UTS #46, and the ASCII result is checked for forbidden characters and, when its
 * last label is numeric, reparsed and rewritten as IPv4. The UTF-8 helpers validate input and
 * replace bad bytes, and domain_to_ascii exposes the domain step on its own.
 */
#include "url/host.hpp"

#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>

#include "url/charsets.hpp"

namespace mirevane::url::detail {
namespace {

// ---------------------------------------------------------------- UTF-8

// Length of the well-formed sequence starting at text[i], or 0 if ill-formed.
// When ill-formed, *consumed is the length of its maximal subpart (at least 1).
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t* consumed) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t needed = 0;
  // lower and upper bound only the second byte and are reset to 80..BF after it. E0 needs A0..BF
  // to exclude overlong forms, ED stops at 9F to exclude surrogates, F0 starts at 90, and F4 stops
  // at 8F to cap the value at U+10FFFF.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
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
    *consumed = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t seen = 0; seen < needed; ++seen, ++j) {
    // On a bad or missing continuation byte, consumed covers the lead plus the valid bytes before
    // the bad one. For E2 82 41, consumed is 2, so the 41 is examined on its own next.
    if (j >= text.size() || byte(j) < lower || byte(j) > upper) {
      *consumed = j - i;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  *consumed = j - i;
  return j - i;
}

// ---------------------------------------------------------------- IPv4

constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 40;

// The IPv4 number parser: decimal, 0x-hex or 0-octal. Values are capped above
// 2^32, which is enough to reject them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" alone leaves empty text and yields 0, and so does "0" alone, which takes the decimal
  // branch. "08" fails because 8 is not an octal digit.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kIpv4NumberCap) value = kIpv4NumberCap;
  }
  return value;
}

// One trailing dot is ignored, so "1.2.3." tests "3". An empty last label, as in "a..", gives
// false.
bool ends_in_a_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
    if (host.empty()) return false;
  }
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (const char c : last) all_digits = all_digits && is_ascii_digit(c);
  if (all_digits) return true;
  // Otherwise only "0x" followed by hex digits parses as a number.
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    // A fifth part fails here, before it is parsed. An empty part, as in "1..2", fails in the
    // number parser.
    if (count == numbers.size()) return std::nullopt;
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // All parts but the last must fit in a byte, and the last fills the remaining bytes. For
  // "192.168.257": count is 3, the limit is 2^16 and 257 passes, giving 257 + (192 << 24) + (168
  // << 16) = 0xC0A80101, which is 192.168.1.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

void append_ipv4(std::string& out, std::uint32_t address) {
  // Writes each byte from the most significant, in decimal. At most three digits, which fit the
  // buffer.
  for (int shift = 24; shift >= 0; shift -= 8) {
    std::array<char, 4> digits{};
    const auto [end, ec] =
        std::to_chars(digits.data(), digits.data() + digits.size(), (address >> shift) & 0xFFU);
    out.append(digits.data(), end);
    if (shift != 0) out.push_back('.');
  }
}

// ---------------------------------------------------------------- IPv6

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  // compress holds the piece index just past "::". For "1::2": piece 0 becomes 1, the second colon
  // sets compress to 2, and 2 lands in piece 2. The move at the end then gives 1:0:0:0:0:0:0:2.
  std::size_t p = 0;
  const auto at = [&](std::size_t k) { return k < in.size() ? in[k] : '\0'; };
  const auto done = [&] { return p >= in.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (!done()) {
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece. A fifth digit stays unread and then fails the ':' test
    // below.
    while (length < 4 && !done() && is_ascii_hex_digit(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    // A '.' after digits means an embedded IPv4 address. p steps back so those digits are read
    // again as decimal. The address fills two pieces, so piece must be 6 or less.
    if (!done() && in[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!done()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (done() || !is_ascii_digit(in[p])) return std::nullopt;
        while (!done() && is_ascii_digit(in[p])) {
          const int number = in[p] - '0';
          // A number that starts with zero and has more digits fails, so "01" is rejected.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Each pair of dotted numbers fills one piece: 192 then 168 gives 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!done() && in[p] == ':') {
      ++p;
      // A single trailing ':' fails.
      if (done()) return std::nullopt;
    } else if (!done()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // swaps counts the pieces written after "::". They are moved to the end, last first, and the
    // zeros they leave behind form the gap.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void append_ipv6(std::string& out, const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8;
  // best_length starts at 1, so a lone zero piece is never compressed. Only a strictly longer run
  // replaces the best one, so ties keep the first. 1:0:0:2:0:0:3:4 is written as [1::2:0:0:3:4].
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    // Jumps past a whole zero run, or steps past one non-zero piece.
    i = j == i ? i + 1 : j;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out.append(i == 0 ? "::" : ":");
      i += best_length - 1;
      continue;
    }
    std::array<char, 4> digits{};
    // Base-16 to_chars gives lower-case hex without leading zeros.
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(),
                                         static_cast<unsigned>(address[i]), 16);
    out.append(digits.data(), end);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// ---------------------------------------------------------------- domains

struct IdnaCloser {
  void operator()(UIDNA* idna) const noexcept { uidna_close(idna); }
};

// ICU's UTS #46 processor with the URL options: non-transitional, CheckBidi
// and CheckJoiners on, UseSTD3ASCIIRules off. Immutable once made, so one
// instance serves every thread.
const UIDNA* url_idna() {
  // Built on the first call; the language runs a function-local static initializer once, even with
  // concurrent callers. If ICU fails to open, nullptr is kept and every non-ASCII domain is then
  // rejected.
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IdnaCloser> made(uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  return idna.get();
}

// Errors that the URL options switch off: CheckHyphens and VerifyDnsLength
// are false, so hyphen placement and label or name length do not matter.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// UTS #46 mapping changes made after Unicode 15.0, the version of the ICU
// this builds against (Debian 12 ships ICU 72). Only code points that ICU 72
// knows are listed; applying them first gives the newer table's result.
constexpr char32_t kUnchanged = 0xFFFFFFFF;
// Zero marks a code point to drop, which is safe because no entry in the table maps to U+0000.
constexpr char32_t kIgnored = 0;

char32_t newer_uts46_mapping(char32_t c) {
  // Example: U+10A0 becomes U+2D00, and U+10C5 becomes U+2D25.
  if (c >= 0x10A0 && c <= 0x10C5) return c - 0x10A0 + 0x2D00;  // Georgian capitals
  if ((c >= 0x206A && c <= 0x206F) || (c >= 0x1D173 && c <= 0x1D17A)) return kIgnored;
  switch (c) {
    case 0x04C0:
      return 0x04CF;
    case 0x1E9E:
      return 0x00DF;
    case 0x2132:
      return 0x214E;
    case 0x2183:
      return 0x2184;
    case 0x2F868:
      return 0x36FC;
    case 0x2F874:
      return 0x5F53;
    case 0x2F91F:
      return 0x243AB;
    case 0x2F95F:
      return 0x7AEE;
    case 0x2F9BF:
      return 0x45D7;
    case 0x115F:
    case 0x1160:
    case 0x17B4:
    case 0x17B5:
    case 0x180E:
    case 0x2061:
    case 0x2062:
    case 0x2063:
    case 0x3164:
    case 0xFFA0:
      return kIgnored;
    default:
      return kUnchanged;
  }
}

// Decodes the code point at text[i] of well-formed UTF-8; advances i.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[k]));
  };
  const char32_t lead = byte(i);
  if (lead < 0x80) return static_cast<char32_t>(byte(i++));
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // The lead keeps 7 - length low bits: 5 for two-byte sequences, 4 for three, 3 for four. C3 A9
  // gives (0x03 << 6) | 0x29 = U+00E9. Continuation bytes are not checked, so the input must be
  // valid.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
  i += length;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string apply_newer_uts46_mappings(std::string_view domain) {
  std::string mapped;
  mapped.reserve(domain.size());
  // Unchanged code points copy their original bytes, replaced ones are re-encoded, and ignored
  // ones are dropped. U+1E9E therefore reaches ICU as U+00DF.
  for (std::size_t i = 0; i < domain.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(domain, i);
    const char32_t replacement = newer_uts46_mapping(c);
    if (replacement == kUnchanged) {
      mapped.append(domain.substr(start, i - start));
    } else if (replacement != kIgnored) {
      append_utf8(mapped, replacement);
    }
  }
  return mapped;
}

bool uts46_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* idna = url_idna();
  // The size limit keeps domain.size() * 4 + 64 and the int32_t casts within the lengths ICU
  // takes.
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return false;
  const std::string mapped = apply_newer_uts46_mappings(domain);
  domain = mapped;
  // Four output bytes per input byte plus 64 is a first guess. If the buffer overflows, ICU
  // reports the needed length; the buffer is resized to that plus one and the call is made once
  // more.
  std::string result(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               result.data(), static_cast<int32_t>(result.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      result.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    // Errors from the switched-off checks are masked away. Any other error, such as a disallowed
    // code point, rejects the domain.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
    out.append(result.data(), static_cast<std::size_t>(length));
    return true;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Domain to ASCII for an already percent-decoded, well-formed UTF-8 domain.
// An ASCII domain is only lowercased, "xn--" labels included: their Punycode
// is not checked, so hosts that name such labels keep working.
bool append_domain_to_ascii(std::string_view domain, std::string& out) {
  const std::size_t start = out.size();
  if (is_ascii(domain)) {
    for (const char c : domain) out.push_back(to_ascii_lower(c));
  } else if (!uts46_to_ascii(domain, out)) {
    return false;
  }
  // An empty result counts as failure, so an empty domain, or one that maps to nothing, is
  // rejected.
  return out.size() != start;
}

std::string percent_decode(std::string_view in) {
  std::string decoded;
  decoded.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' not followed by two hex digits is kept as a literal byte, so "%zz" stays as it is.
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex_digit(in[i + 1]) &&
        is_ascii_hex_digit(in[i + 2])) {
      decoded.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      decoded.push_back(in[i]);
    }
  }
  return decoded;
}

HostOutcome fail(ParseError error) { return HostOutcome{HostKind::None, error}; }

HostOutcome append_opaque_host(std::string_view input, std::string& out) {
  // '%' is not a forbidden host byte, so existing escapes pass through unchanged. Only C0 controls
  // and bytes above '~' are encoded. Empty input yields HostKind::Empty.
  for (const char c : input) {
    if (in_class(c, kForbiddenHost)) return fail(ParseError::InvalidDomainCharacter);
  }
  append_encoded(out, input, kC0ControlSet);
  return HostOutcome{input.empty() ? HostKind::Empty : HostKind::Opaque, std::nullopt};
}

// The common case: no percent sign and only ASCII. Lowercases straight into
// `out`; false when the domain needs the general route.
bool append_plain_ascii_domain(std::string_view input, std::string& out) {
  if (input.find('%') != std::string_view::npos) return false;
  const std::size_t start = out.size();
  out.resize(start + input.size());
  // seen ORs together the classes of every byte, so a single test after the loop finds any
  // non-ASCII byte. If one is found, the lowercased copy is removed and out is as it was.
  std::uint16_t seen = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    seen |= kCharClasses[static_cast<unsigned char>(input[i])];
    out[start + i] = to_ascii_lower(input[i]);
  }
  if ((seen & kNonAscii) == 0) return true;
  out.resize(start);
  return false;
}

HostOutcome append_domain(std::string_view input, std::string& out) {
  const std::size_t start = out.size();
  if (!append_plain_ascii_domain(input, out)) {
    // Percent-decoding happens only on this route. "ex%41mple.com" decodes to "exAmple.com", which
    // is then lowercased to "example.com".
    const std::string decoded = percent_decode(input);
    // Ill-formed UTF-8 decodes to U+FFFD, which UTS #46 disallows.
    if (!is_valid_utf8(decoded) || !append_domain_to_ascii(decoded, out)) {
      return fail(ParseError::InvalidInternationalDomainName);
    }
  }
  // The forbidden-character check runs on the ASCII result, so an encoded byte such as "%2F" is
  // caught after decoding.
  const std::string_view ascii = std::string_view(out).substr(start);
  for (const char c : ascii) {
    if (in_class(c, kForbiddenDomain)) return fail(ParseError::InvalidDomainCharacter);
  }
  if (!ends_in_a_number(ascii)) return HostOutcome{HostKind::Domain, std::nullopt};
  const auto address = parse_ipv4(ascii);
  if (!address) return fail(ParseError::InvalidIpv4Address);
  // The domain text already written is replaced by the dotted-decimal form.
  out.resize(start);
  append_ipv4(out, *address);
  return HostOutcome{HostKind::Ipv4, std::nullopt};
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  // ASCII bytes are stepped over one at a time. The first ill-formed sequence makes the whole text
  // invalid.
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t consumed = 0;
    if (utf8_sequence(text, i, &consumed) == 0) return false;
    i += consumed;
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::string_view text) {
  // Each maximal ill-formed subpart becomes one U+FFFD. E2 82 41 gives U+FFFD followed by 'A'.
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t consumed = 0;
    if (utf8_sequence(text, i, &consumed) == 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(i, consumed));
    }
    i += consumed;
  }
}

HostOutcome append_host(std::string_view input, bool special, std::string& out) {
  // Brackets mean IPv6 for special and non-special URLs alike. A lone "[" or a missing "]" fails.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(ParseError::InvalidIpv6Address);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(ParseError::InvalidIpv6Address);
    append_ipv6(out, *address);
    return HostOutcome{HostKind::Ipv6, std::nullopt};
  }
  if (!special) return append_opaque_host(input, out);
  return append_domain(input, out);
}

}  // namespace mirevane::url::detail

namespace mirevane::url {

// The domain step alone: no percent-decoding and no IPv4 rewriting, but the same UTF-8, UTS #46
// and forbidden-character checks.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  if (!detail::is_valid_utf8(domain) || !detail::append_domain_to_ascii(domain, out)) {
    return std::nullopt;
  }
  for (const char c : out) {
    if (detail::in_class(c, detail::kForbiddenDomain)) return std::nullopt;
  }
  return out;
}

}  // namespace mirevane::url
