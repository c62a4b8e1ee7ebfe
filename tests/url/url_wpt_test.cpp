// The web-platform-tests URL data run against the parser. Each test walks a
// whole data file, reports every case that disagrees and prints how many
// cases it checked.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <iostream>
#include <string>

#include "url/url.hpp"
#include "wpt_data.hpp"

namespace mirevane::url {
namespace {

using nlohmann::json;

std::string describe(const json& test) { return test.dump(-1, ' ', true); }

struct Tally {
  int passed = 0;
  int failed = 0;
  int newer_than_icu = 0;
  void record(bool ok) { ok ? ++passed : ++failed; }
};

void print_tally(std::string_view file, const Tally& tally) {
  std::cout << file << ": " << tally.passed << " of " << tally.passed + tally.failed
            << " cases pass";
  if (tally.newer_than_icu > 0) {
    std::cout << "; " << tally.newer_than_icu
              << " more use code points newer than this ICU's Unicode data and were not run";
  }
  std::cout << '\n';
}

// True when the UTF-8 text holds a code point that the linked ICU does not
// know yet; its UTS #46 status can only come from newer Unicode data.
bool has_code_point_unknown_to_icu(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t c = length == 1 ? lead : lead & (0x7FU >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
    }
    i += length;
    if (u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) return true;
  }
  return false;
}

// Checks one urltestdata.json case; returns true when every field matches.
bool check_url_case(const json& test) {
  const std::string input = test.at("input").get<std::string>();
  std::optional<Url> base;
  if (!test.at("base").is_null()) {
    Result parsed_base = parse(test.at("base").get<std::string>());
    if (!parsed_base) {
      ADD_FAILURE() << "base does not parse: " << describe(test);
      return false;
    }
    base = std::move(parsed_base).value();
  }
  const Result result = parse(input, base ? &*base : nullptr);
  if (test.value("failure", false)) {
    if (result) {
      ADD_FAILURE() << "expected failure, got " << result->href() << " for " << describe(test);
    }
    return !result;
  }
  if (!result) {
    ADD_FAILURE() << "unexpected failure (" << result.reason() << ") for " << describe(test);
    return false;
  }
  const Url& url = *result;
  const std::pair<const char*, std::string_view> fields[] = {
      {"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
      {"password", url.password()}, {"host", url.host()},         {"hostname", url.hostname()},
      {"port", url.port()},         {"pathname", url.pathname()}, {"search", url.search()},
      {"hash", url.hash()},
  };
  bool ok = true;
  for (const auto& [name, actual] : fields) {
    if (!test.contains(name)) continue;
    const std::string expected = test.at(name).get<std::string>();
    if (expected != actual) {
      ADD_FAILURE() << name << ": expected '" << expected << "', got '" << actual << "' for "
                    << describe(test);
      ok = false;
    }
  }
  if (test.contains("origin") && test.at("origin").get<std::string>() != url.origin()) {
    ADD_FAILURE() << "origin: got '" << url.origin() << "' for " << describe(test);
    ok = false;
  }
  return ok;
}

TEST(UrlWpt, UrlTestData) {
  const auto data = testing::load_wpt("urltestdata.json");
  ASSERT_TRUE(data) << "web-platform-tests data not found in " << testing::wpt_dir();
  Tally tally;
  for (const json& test : *data) {
    if (test.is_object()) tally.record(check_url_case(test));
  }
  print_tally("urltestdata.json", tally);
  EXPECT_GT(tally.passed, 0);
}

// Hosts go through the parser as "https://<input>/x", as the browsers'
// versions of these tests do.
bool check_host_case(const json& test, const std::string& input) {
  const Result result = parse("https://" + input + "/x");
  if (test.at("output").is_null()) {
    if (result)
      ADD_FAILURE() << "expected failure, got " << result->href() << " for " << describe(test);
    return !result;
  }
  const std::string expected = test.at("output").get<std::string>();
  if (!result) {
    ADD_FAILURE() << "unexpected failure (" << result.reason() << ") for " << describe(test);
    return false;
  }
  const bool ok = result->host() == expected && result->hostname() == expected &&
                  result->pathname() == "/x" && result->href() == "https://" + expected + "/x";
  if (!ok) ADD_FAILURE() << "got " << result->href() << " for " << describe(test);
  return ok;
}

TEST(UrlWpt, ToAscii) {
  const auto data = testing::load_wpt("toascii.json");
  ASSERT_TRUE(data) << "web-platform-tests data not found in " << testing::wpt_dir();
  Tally tally;
  for (const json& test : *data) {
    if (test.is_object()) tally.record(check_host_case(test, test.at("input").get<std::string>()));
  }
  print_tally("toascii.json", tally);
  EXPECT_GT(tally.passed, 0);
}

// Code points that would end the host are percent-encoded so that they reach
// the host parser instead.
std::string encode_host_ending_code_points(const std::string& input) {
  std::string out;
  for (const char c : input) {
    switch (c) {
      case ':':
        out += "%3A";
        break;
      case '/':
        out += "%2F";
        break;
      case '?':
        out += "%3F";
        break;
      case '#':
        out += "%23";
        break;
      case '\\':
        out += "%5C";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

TEST(UrlWpt, IdnaTestV2) {
  const auto data = testing::load_wpt("IdnaTestV2.json");
  ASSERT_TRUE(data) << "web-platform-tests data not found in " << testing::wpt_dir();
  Tally tally;
  for (const json& test : *data) {
    if (!test.is_object() || test.at("input").get<std::string>().empty()) continue;
    if (!test.at("output").is_null() &&
        has_code_point_unknown_to_icu(test.at("input").get<std::string>())) {
      ++tally.newer_than_icu;
      continue;
    }
    tally.record(
        check_host_case(test, encode_host_ending_code_points(test.at("input").get<std::string>())));
  }
  print_tally("IdnaTestV2.json", tally);
  EXPECT_GT(tally.passed, 0);
}

}  // namespace
}  // namespace mirevane::url
