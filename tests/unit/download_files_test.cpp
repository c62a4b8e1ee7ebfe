// Where a download is taken to come from, and the names it is saved under.
#include "shell/download_files.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace mirevane::shell {
namespace {

constexpr const char* kApp = "mirevane://localhost";

// Four rules show in these cases. A referrer that is present becomes the address, and its scheme,
// host and port become the origin. With no referrer, the download URL is the address and the
// origin is "null". A blob keeps its own URL, and its origin is the one inside it, unless a
// referrer of another origin is given. A referrer that does not parse is still kept as the
// address, but its origin is "null".
TEST(DownloadSource, ComesFromTheReferrerOrTheBlobsMaker) {
  struct Case {
    const char* what;
    const char* url;
    const char* referrer;
    DownloadSource expected;
  };
  const std::vector<Case> cases{
      {"a link in the top document",
       "http://127.0.0.1:8787/admin/export.csv",
       "http://127.0.0.1:8787/admin/desktop_features.php",
       {"http://127.0.0.1:8787/admin/desktop_features.php", "http://127.0.0.1:8787"}},
      {"a frame of another origin fetching the service's file",
       "http://127.0.0.1:8787/admin/export.csv",
       "http://localhost:8787/frame.html",
       {"http://localhost:8787/frame.html", "http://localhost:8787"}},
      {"a referrer cut to its origin",
       "https://files.example/report.pdf",
       "https://chat.example.com/",
       {"https://chat.example.com/", "https://chat.example.com"}},
      {"no referrer",
       "http://127.0.0.1:8787/admin/export.csv",
       "",
       {"http://127.0.0.1:8787/admin/export.csv", "null"}},
      {"a blob without headers",
       "blob:http://127.0.0.1:8787/6f1e2a4c",
       "",
       {"blob:http://127.0.0.1:8787/6f1e2a4c", "http://127.0.0.1:8787"}},
      {"a blob and a referrer of its own origin",
       "blob:http://127.0.0.1:8787/6f1e2a4c",
       "http://127.0.0.1:8787/a.php",
       {"blob:http://127.0.0.1:8787/6f1e2a4c", "http://127.0.0.1:8787"}},
      {"a blob and a referrer of another origin",
       "blob:http://127.0.0.1:8787/6f1e2a4c",
       "http://localhost:8787/a.php",
       {"blob:http://127.0.0.1:8787/6f1e2a4c", "null"}},
      {"a blob of an opaque origin", "blob:null/6f1e2a4c", "", {"blob:null/6f1e2a4c", "null"}},
      {"a data: address", "data:text/plain,hi", "", {"data:text/plain,hi", "null"}},
      {"a referrer that does not parse",
       "http://127.0.0.1:8787/x",
       "not a url",
       {"not a url", "null"}},
  };
  // Both fields are checked for each case, and the case's label tags any failure.
  for (const auto& c : cases) {
    const auto source = download_source(c.url, c.referrer, kApp);
    EXPECT_EQ(source.address, c.expected.address) << c.what;
    EXPECT_EQ(source.origin, c.expected.origin) << c.what;
  }
}

// Slashes and backslashes become underscores, and control bytes are dropped. Leading dots and
// trailing dots and spaces are trimmed, and a name left empty becomes "download". The byte limit
// keeps the extension when it can.
TEST(DownloadNames, SuggestedNamesBecomeOneVisibleFileName) {
  const std::string long_stem(300, 'a');
  const std::string long_chinese = [] {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "报";  // 3 bytes each
    return text;
  }();
  struct Case {
    std::string suggested;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"report.pdf", "report.pdf"},
      {"../../.bashrc", "_.._.bashrc"},
      {"..", "download"},
      {"", "download"},
      {"  . ", "download"},
      {".hidden", "hidden"},
      {"a/b\\c.txt", "a_b_c.txt"},
      {std::string("ta\x01"
                   "b\x7f"
                   "\n.txt"),
       "tab.txt"},
      {"name. . ", "name"},
      {long_stem + ".pdf", std::string(196, 'a') + ".pdf"},
      {long_chinese + ".pdf", [&] { return long_chinese.substr(0, 195) + ".pdf"; }()},
      {long_stem, std::string(200, 'a')},
      {"a." + long_stem, ("a." + long_stem).substr(0, 200)},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.suggested), c.expected) << c.suggested;
}

// The " (n)" goes in before the last extension only, and number 0 leaves the name as it is.
TEST(DownloadNames, NumberedNamesKeepTheExtensionAndTheLengthLimit) {
  const std::string long_name = std::string(196, 'r') + ".csv";
  struct Case {
    std::string name;
    int number;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"report.pdf", 0, "report.pdf"},
      {"report.pdf", 1, "report (1).pdf"},
      {"report.tar.gz", 12, "report.tar (12).gz"},
      {"README", 3, "README (3)"},
      {long_name, 0, long_name},
      {long_name, 999, std::string(190, 'r') + " (999).csv"},
  };
  for (const auto& c : cases) {
    const auto name = numbered_name(c.name, c.number);
    EXPECT_EQ(name, c.expected) << c.name << " " << c.number;
    EXPECT_LE(name.size(), kMaxFileNameBytes);
  }
}

// Candidates are tried in order, the plain name first, and the search stops at the first Claimed.
// The result is empty when nothing is claimed.
TEST(DownloadNames, TheSearchForAFreeNameIsBounded) {
  std::vector<std::string> tried;
  const std::set<std::string> taken{"a.txt", "a (1).txt", "a (3).txt"};
  const auto free_one = claim_free_name("a.txt", 1000, [&](const std::string& name) {
    tried.push_back(name);
    return taken.contains(name) ? Claim::Taken : Claim::Claimed;
  });
  EXPECT_EQ(free_one, "a (2).txt");
  // "a (3).txt" is never tried, because "a (2).txt" is claimed first.
  EXPECT_EQ(tried, (std::vector<std::string>{"a.txt", "a (1).txt", "a (2).txt"}));

  int attempts = 0;
  const auto none = claim_free_name("a.txt", 1000, [&](const std::string&) {
    ++attempts;
    return Claim::Taken;
  });
  EXPECT_FALSE(none);
  // The limit counts every attempt: "a.txt" plus numbers 1 to 999.
  EXPECT_EQ(attempts, 1000);

  attempts = 0;
  const auto failed = claim_free_name("a.txt", 1000, [&](const std::string&) {
    ++attempts;
    return Claim::Failed;
  });
  EXPECT_FALSE(failed);
  // Failed stops the search at once, while Taken moves on to the next number.
  EXPECT_EQ(attempts, 1) << "a folder that cannot be written is not tried 1000 times";
}

}  // namespace
}  // namespace mirevane::shell
