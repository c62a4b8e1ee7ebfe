// The parser's API: failure reasons, component getters, bases, and input that
// is not well-formed UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "url/url.hpp"

namespace mirevane::url {
namespace {

struct FailureCase {
  std::string_view input;
  std::string_view reason;
};

TEST(UrlParse, FailuresCarryTheirReason) {
  const FailureCase cases[] = {
      {"/admin/page.php", "relative URL without a base"},
      {"admin/page.php", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1http://example.com/", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://#frag", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"foo://:8080/", "empty host"},
      {"http://xn--a.\u00E9/", "invalid international domain name"},
      {"http://a\u200Db.com/", "invalid international domain name"},
      {"http://%C2%AD/", "invalid international domain name"},
      {"http://%FF.com/", "invalid international domain name"},
      {"http://example.com:65536/", "invalid port number"},
      {"http://example.com:8a/", "invalid port number"},
      {"foo://host:-1/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"foo://[::1.2.3.256]/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://exa%25mple.com/", "invalid domain character"},
      {"foo://a<b/", "invalid domain character"},
      {"http://a|b/", "invalid domain character"},
  };
  for (const auto& [input, expected] : cases) {
    const Result result = parse(input);
    ASSERT_FALSE(result) << input << " parsed as " << result->href();
    EXPECT_EQ(result.reason(), expected) << input;
  }
}

TEST(UrlParse, EveryReasonHasItsText) {
  EXPECT_EQ(reason(ParseError::Overflow), "URLs more than 4 GB are not supported");
  EXPECT_EQ(reason(ParseError::RelativeUrlWithCannotBeABaseBase),
            "relative URL with a cannot-be-a-base base");
  const Result base = parse("mailto:someone@example.com");
  ASSERT_TRUE(base);
  EXPECT_EQ(parse("other", &*base).reason(), "relative URL with a cannot-be-a-base base");
}

TEST(UrlParse, GettersOfAFullUrl) {
  const Result result =
      parse("  HTTPS://User:P%61ss@EXAMPLE.com:8443/a/./b/../c?q=1 2#frag ment\n");
  ASSERT_TRUE(result) << result.reason();
  const Url& url = *result;
  EXPECT_EQ(url.href(), "https://User:P%61ss@example.com:8443/a/c?q=1%202#frag%20ment");
  EXPECT_EQ(url.protocol(), "https:");
  EXPECT_EQ(url.username(), "User");
  EXPECT_EQ(url.password(), "P%61ss");
  EXPECT_EQ(url.host(), "example.com:8443");
  EXPECT_EQ(url.hostname(), "example.com");
  EXPECT_EQ(url.port(), "8443");
  EXPECT_EQ(url.port_number(), 8443);
  EXPECT_EQ(url.pathname(), "/a/c");
  EXPECT_EQ(url.search(), "?q=1%202");
  EXPECT_EQ(url.hash(), "#frag%20ment");
  EXPECT_EQ(url.origin(), "https://example.com:8443");
  EXPECT_EQ(url.host_kind(), HostKind::Domain);
}

struct HrefCase {
  std::string_view input;
  std::string_view href;
};

TEST(UrlParse, NormalisesHostsPathsAndPorts) {
  const HrefCase cases[] = {
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://b\u00FCcher.de/", "http://xn--bcher-kva.de/"},
      {"http://fa\u00DF.de/", "http://xn--fa-hia.de/"},
      {"http://example.com:0080", "http://example.com/"},
      {"file:///C|/dir/../..", "file:///C:/"},
      {"file://localhost/etc", "file:///etc"},
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      {"data:text/plain, x ?y", "data:text/plain, x%20?y"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"http://h/^{}`", "http://h/%5E%7B%7D%60"},
  };
  for (const auto& [input, href] : cases) {
    const Result result = parse(input);
    ASSERT_TRUE(result) << input << ": " << result.reason();
    EXPECT_EQ(result->href(), href) << input;
  }
}

TEST(UrlParse, ResolvesAgainstABase) {
  const Result base = parse("http://user@example.org/dir/page?x#y");
  ASSERT_TRUE(base);
  const HrefCase cases[] = {
      {"other", "http://user@example.org/dir/other"},
      {"../up", "http://user@example.org/up"},
      {"?q", "http://user@example.org/dir/page?q"},
      {"#f", "http://user@example.org/dir/page?x#f"},
      {"", "http://user@example.org/dir/page?x"},
      {"//other.test/p", "http://other.test/p"},
      {"\\\\other.test\\p", "http://other.test/p"},
      {"https:rel", "https://rel/"},
  };
  for (const auto& [input, href] : cases) {
    const Result result = parse(input, &*base);
    ASSERT_TRUE(result) << input << ": " << result.reason();
    EXPECT_EQ(result->href(), href) << input;
  }
}

TEST(UrlParse, IllFormedUtf8ReadsAsReplacementCharacter) {
  const Result in_path = parse("http://h/\xC3(\xFF");
  ASSERT_TRUE(in_path);
  EXPECT_EQ(in_path->href(), "http://h/%EF%BF%BD(%EF%BF%BD");
  const Result in_host = parse("http://a\xFF.com/");
  ASSERT_FALSE(in_host);
  EXPECT_EQ(in_host.reason(), "invalid international domain name");
}

TEST(UrlParse, OriginsByScheme) {
  const HrefCase cases[] = {
      {"blob:https://a.example:443/uuid", "https://a.example"},
      {"blob:ftp://a.example/", "null"},
      {"file:///tmp/x", "null"},
      {"foo://host/", "null"},
      {"ws://h:81/", "ws://h:81"},
  };
  for (const auto& [input, origin] : cases) {
    const Result result = parse(input);
    ASSERT_TRUE(result) << input;
    EXPECT_EQ(result->origin(), origin) << input;
  }
}

TEST(UrlParse, DomainToAscii) {
  EXPECT_EQ(domain_to_ascii("M\u00FCnchen.DE"), "xn--mnchen-3ya.de");
  EXPECT_EQ(domain_to_ascii("a--b.-c-"), "a--b.-c-");                        // CheckHyphens is off
  EXPECT_EQ(domain_to_ascii(std::string(300, 'a')), std::string(300, 'a'));  // no length check
  EXPECT_EQ(domain_to_ascii("a b"), std::nullopt);
  EXPECT_EQ(domain_to_ascii("\u05D0a"), std::nullopt);  // CheckBidi
}

}  // namespace
}  // namespace mirevane::url
