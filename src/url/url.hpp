// A WHATWG URL parser: input text (and an optional base URL) to a URL record
// or a failure with a short reason text.
//
// A parsed URL keeps its serialisation in one owned buffer; every component
// getter returns a view into that buffer, so a parse allocates about once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace mirevane::url {

enum class HostKind : std::uint8_t {
  None,    // no host at all (opaque paths, "foo:/path")
  Empty,   // present but empty ("file:///x", "foo:///x")
  Domain,  // an ASCII domain after IDNA processing
  Opaque,  // a non-special URL's percent-encoded host
  Ipv4,
  Ipv6,
};

enum class ParseError : std::uint8_t {
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  EmptyHost,
  InvalidInternationalDomainName,
  InvalidPortNumber,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  Overflow,
};

// The fixed English text for a failure, e.g. "invalid port number".
[[nodiscard]] std::string_view reason(ParseError error) noexcept;

class Url {
 public:
  static constexpr std::uint32_t npos = UINT32_MAX;

  [[nodiscard]] std::string_view href() const noexcept { return buffer_; }
  // The scheme without its colon, in lower case.
  [[nodiscard]] std::string_view scheme() const noexcept;
  [[nodiscard]] std::string_view protocol() const noexcept;
  [[nodiscard]] std::string_view username() const noexcept;
  [[nodiscard]] std::string_view password() const noexcept;
  [[nodiscard]] std::string_view host() const noexcept;
  [[nodiscard]] std::string_view hostname() const noexcept;
  [[nodiscard]] std::string_view port() const noexcept;
  [[nodiscard]] std::string_view pathname() const noexcept;
  [[nodiscard]] std::string_view search() const noexcept;
  [[nodiscard]] std::string_view hash() const noexcept;
  [[nodiscard]] std::string origin() const;

  [[nodiscard]] HostKind host_kind() const noexcept { return host_kind_; }
  [[nodiscard]] bool is_special() const noexcept { return special_; }
  [[nodiscard]] bool has_opaque_path() const noexcept { return opaque_path_; }
  [[nodiscard]] bool has_query() const noexcept { return query_begin_ != npos; }
  [[nodiscard]] bool has_fragment() const noexcept { return fragment_begin_ != npos; }
  [[nodiscard]] std::optional<std::uint16_t> port_number() const noexcept;

 private:
  friend class Parser;

  // Layout of buffer_:
  //   scheme ":" ["//" [username [":" password] "@"] host [":" port]]
  //   ["/."] path ["?" query] ["#" fragment]
  std::string buffer_;
  std::uint32_t scheme_end_ = 0;    // index of the scheme's ':'
  std::uint32_t username_end_ = 0;  // username is [scheme_end_ + 3, username_end_)
  std::uint32_t host_begin_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_begin_ = 0;         // end of the authority; "/." starts here when present
  std::uint32_t query_begin_ = npos;     // index of '?'
  std::uint32_t fragment_begin_ = npos;  // index of '#'
  std::int32_t port_ = -1;
  HostKind host_kind_ = HostKind::None;
  bool special_ = false;
  bool opaque_path_ = false;
  bool path_dot_prefix_ = false;  // "/." keeps a host-less "//path" from reading as a host
};

// The outcome of a parse: a URL or the reason it failed.
class Result {
 public:
  Result(Url url) : value_(std::move(url)) {}  // NOLINT(google-explicit-constructor)
  Result(ParseError error) : value_(error) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool has_value() const noexcept { return value_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  [[nodiscard]] const Url& value() const& { return std::get<Url>(value_); }
  [[nodiscard]] Url&& value() && { return std::get<Url>(std::move(value_)); }
  const Url& operator*() const& { return value(); }
  const Url* operator->() const { return &value(); }
  [[nodiscard]] ParseError error() const { return std::get<ParseError>(value_); }
  [[nodiscard]] std::string_view reason() const { return url::reason(error()); }

 private:
  std::variant<Url, ParseError> value_;
};

// The basic URL parser of the WHATWG URL Standard, with UTF-8 as the query
// encoding. Input that is not valid UTF-8 is read as if every ill-formed
// sequence were U+FFFD.
[[nodiscard]] Result parse(std::string_view input, const Url* base = nullptr);

// The standard's "domain to ASCII" (beStrict false): UTS #46 ToASCII with the
// URL options, then the URL rules on top. std::nullopt on failure.
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace mirevane::url
