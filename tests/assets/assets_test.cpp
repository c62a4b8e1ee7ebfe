// The app-origin handler: which bundle entry a request address gets, with
// which content type and headers, and that the bundle holds the page files
// byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "assets/bundle.hpp"
#include "assets/serve.hpp"

namespace mirevane::assets {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWindowOrigin = "mirevane://localhost";

std::string source_of(const std::string& bundle_path) {
  std::ifstream in(fs::path(MIREVANE_DIST_DIR).string() + bundle_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  const std::string placeholder = "__MIREVANE_SERVICE_ORIGIN__";
  const std::string origin = MIREVANE_TEST_SERVICE_ORIGIN;
  for (auto at = content.find(placeholder); at != std::string::npos;
       at = content.find(placeholder, at + origin.size())) {
    content.replace(at, placeholder.size(), origin);
  }
  return content;
}

std::string header(const config::AssetResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<missing>";
}

struct Case {
  const char* url;
  const char* served;  // bundle path whose content comes back
  const char* type;
  friend void PrintTo(const Case& c, std::ostream* out) { *out << '"' << c.url << '"'; }
};

class ServeTest : public ::testing::TestWithParam<Case> {};

TEST_P(ServeTest, MapsTheAddressToABundleEntry) {
  const Case& c = GetParam();
  const auto response = serve(c.url, kWindowOrigin);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, source_of(c.served)) << c.url;
  EXPECT_EQ(header(response, "Content-Type"), c.type) << c.url;
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), kWindowOrigin);
  EXPECT_EQ(response.headers.size(), 2U) << "no other header, no content security policy";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ServeTest,
    ::testing::Values(
        // the bare origin and the root
        Case{"mirevane://localhost", "/index.html", "text/html"},
        Case{"mirevane://localhost/", "/index.html", "text/html"},
        Case{"mirevane://localhost/index.html", "/index.html", "text/html"},
        // the ".html" fallback
        Case{"mirevane://localhost/dashboard", "/dashboard.html", "text/html"},
        Case{"mirevane://localhost/index-redirect", "/index-redirect.html", "text/html"},
        // one trailing slash goes; what is left still falls back
        Case{"mirevane://localhost/dashboard/", "/dashboard.html", "text/html"},
        Case{"mirevane://localhost/js/", "/index.html", "text/html"},
        Case{"mirevane://localhost/css", "/index.html", "text/html"},
        Case{"mirevane://localhost/no/such/file.png", "/index.html", "text/html"},
        Case{"mirevane://localhost/no/such/script.js", "/index.html", "text/html"},
        // query and fragment play no part
        Case{"mirevane://localhost/css/login.css?v=2#top", "/css/login.css", "text/css"},
        Case{"mirevane://localhost/js/api.js#x?y", "/js/api.js", "text/javascript"},
        Case{"mirevane://localhost/?next=/js/api.js", "/index.html", "text/html"},
        // the path is decoded before the lookup
        Case{"mirevane://localhost/js%2Fapi.js", "/js/api.js", "text/javascript"},
        Case{"mirevane://localhost/%6As/login.js", "/js/login.js", "text/javascript"},
        Case{"mirevane://localhost/css/dashboard%2ecss", "/css/dashboard.css", "text/css"},
        // "." segments are dropped; ".." names nothing, so it cannot leave the table
        Case{"mirevane://localhost/./js/./app-init.js", "/js/app-init.js", "text/javascript"},
        Case{"mirevane://localhost/js/../css/login.css", "/index.html", "text/html"},
        Case{"mirevane://localhost/..%2F..%2Fetc%2Fpasswd", "/index.html", "text/html"},
        Case{"mirevane://localhost/%2e%2e/index.html", "/index.html", "text/html"},
        // no page refers to it, yet it is served
        Case{"mirevane://localhost/js/network-check.js", "/js/network-check.js", "text/javascript"},
        Case{"mirevane://localhost/dashboard-direct.html", "/dashboard-direct.html", "text/html"},
        // a bare path, as a test server hands it over
        Case{"/css/dashboard.css", "/css/dashboard.css", "text/css"},
        Case{"", "/index.html", "text/html"}));

TEST(FileName, DecodesUtf8AndReplacesInvalidBytes) {
  struct Decoding {
    const char* url;
    std::string file_name;
  };
  const Decoding cases[] = {
      {"mirevane://localhost/%E4%B8%AD.html", "\xE4\xB8\xAD.html"},
      {"mirevane://localhost/a%FFb",
       "a\xEF\xBF\xBD"
       "b"},
      {"mirevane://localhost/a%C3", "a\xEF\xBF\xBD"},
      // an overlong form and a surrogate are ill-formed
      {"mirevane://localhost/%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"mirevane://localhost/%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // a truncated sequence is one replacement, then the next byte stands
      {"mirevane://localhost/%E4%B8x", "\xEF\xBF\xBDx"},
      // malformed escapes stay as they are
      {"mirevane://localhost/%zz%4", "%zz%4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name_for(c.url), c.file_name) << c.url;
  }
}

TEST(Bundle, EveryEntryDecompressesToItsSourceFile) {
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(MIREVANE_DIST_DIR)) {
    if (!item.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + fs::relative(item.path(), MIREVANE_DIST_DIR).generic_string();
    const auto plain = lookup(path);
    ASSERT_TRUE(plain.has_value()) << path;
    EXPECT_EQ(*plain, source_of(path)) << path;
  }
  EXPECT_EQ(bundle_entries().size(), files) << "one entry per page file";
  for (const auto& entry : bundle_entries()) {
    EXPECT_EQ(lookup(entry.path)->size(), entry.plain_size) << entry.path;
    EXPECT_LT(entry.stored.size(), entry.plain_size) << entry.path;
  }
}

TEST(Bundle, LookupIsByExactPath) {
  EXPECT_FALSE(lookup("index.html").has_value());
  EXPECT_FALSE(lookup("/INDEX.HTML").has_value());
  EXPECT_FALSE(lookup("/js").has_value());
  EXPECT_TRUE(lookup("/index.html").has_value());
}

TEST(Bundle, TheServiceOriginIsWrittenIntoThePages) {
  const auto api = lookup("/js/api.js");
  ASSERT_TRUE(api.has_value());
  EXPECT_NE(api->find(MIREVANE_TEST_SERVICE_ORIGIN), std::string::npos);
  for (const auto& entry : bundle_entries()) {
    EXPECT_EQ(lookup(entry.path)->find("__MIREVANE_SERVICE_ORIGIN__"), std::string::npos)
        << entry.path;
  }
}

// A table like the bundle's, with entries whose data is damaged: cut short,
// replaced by bytes that are not Brotli, or decompressing to another size
// than the entry states.
class DamagedBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto real = [](std::string_view path) {
      for (const auto& entry : bundle_entries()) {
        if (entry.path == path) return entry;
      }
      ADD_FAILURE() << "no bundle entry " << path;
      return BundleEntry{};
    };
    const BundleEntry api = real("/js/api.js");
    const BundleEntry index = real("/index.html");
    const BundleEntry login = real("/js/login.js");
    entries_ = {
        {"/css/login.css", std::span(garbage_), 100},
        {"/index.html", index.stored.first(index.stored.size() / 2), index.plain_size},
        {"/js/api.js", api.stored, api.plain_size + 1},
        {"/js/login.js", login.stored, login.plain_size},
    };
  }

  std::vector<BundleEntry> entries_;
  std::vector<unsigned char> garbage_ = {0xff, 0x00, 0x13, 0x37, 0xde, 0xad, 0xbe, 0xef};
};

TEST_F(DamagedBundle, ADamagedEntryIsAPlainServerErrorNeverAnotherFile) {
  for (const std::string url :
       {"mirevane://localhost/css/login.css", "mirevane://localhost/index.html",
        "mirevane://localhost/js/api.js", "mirevane://localhost/js/api",
        // No entry of its own: the index.html fallback is damaged too.
        "mirevane://localhost/missing.html", "mirevane://localhost/"}) {
    SCOPED_TRACE(url);
    const auto answer = serve_from(entries_, url, kWindowOrigin);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(header(answer, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body.find("<"), std::string::npos) << "a plain message, not a page";
    EXPECT_FALSE(answer.body.empty());
  }
  const auto intact = serve_from(entries_, "mirevane://localhost/js/login.js", kWindowOrigin);
  EXPECT_EQ(intact.status, 200);
  EXPECT_EQ(intact.body, source_of("/js/login.js"));
  EXPECT_EQ(lookup_in(entries_, "/js/api.js").outcome, Lookup::Outcome::Corrupt);
  EXPECT_EQ(lookup_in(entries_, "/js/none.js").outcome, Lookup::Outcome::Missing);
}

}  // namespace
}  // namespace mirevane::assets
