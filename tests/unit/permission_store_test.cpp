// The remembered permission answers: kept across runs, and a decisions file
// that cannot be read or makes no sense never stops the program.
#include "shell/permission_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "temp_folder.hpp"

namespace mirevane::shell {
namespace {

class PermissionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { file_ = folder_.path() / "app" / "permissions.json"; }

  void write(const std::string& text) {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << text;
  }
  nlohmann::json read() const {
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
  }

  testing::TempFolder folder_{"mirevane-store-"};
  std::filesystem::path file_;
};

TEST_F(PermissionStoreTest, AnswersOutliveTheStore) {
  {
    PermissionStore store(file_);
    EXPECT_EQ(store.decision("http://a.example", "notifications"), std::nullopt);
    EXPECT_TRUE(store.remember("http://a.example", "notifications", true));
    EXPECT_TRUE(store.remember("http://a.example", "geolocation", false));
    EXPECT_TRUE(store.remember("mirevane://localhost", "notifications", false));
  }
  const PermissionStore again(file_);
  EXPECT_EQ(again.decision("http://a.example", "notifications"), true);
  EXPECT_EQ(again.decision("http://a.example", "geolocation"), false);
  EXPECT_EQ(again.decision("http://a.example", "camera"), std::nullopt);
  EXPECT_EQ(again.decision("http://b.example", "notifications"), std::nullopt);
  EXPECT_EQ(again.origins("notifications", true), std::vector<std::string>{"http://a.example"});
  EXPECT_EQ(again.origins("notifications", false),
            std::vector<std::string>{"mirevane://localhost"});
#ifndef _WIN32
  // Windows has no mode bits: the file is the user's through the profile
  // folder's access list.
  EXPECT_EQ(std::filesystem::status(file_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST_F(PermissionStoreTest, LaterAnswerReplacesEarlierOne) {
  PermissionStore store(file_);
  store.remember("http://a.example", "camera", true);
  store.remember("http://a.example", "camera", false);
  EXPECT_EQ(PermissionStore(file_).decision("http://a.example", "camera"), false);
}

// Each of these counts as an empty store, and the next answer replaces the
// file with a good one.
TEST_F(PermissionStoreTest, UnusableFileCountsAsEmptyAndIsReplaced) {
  const struct {
    const char* name;
    std::string contents;
  } cases[] = {
      {"empty", ""},
      {"truncated", R"({"format":1,"origins":{"http://a.example":{"notifications":"al)"},
      {"not JSON", "permissions: all of them"},
      {"binary", std::string("\x00\xff\xfe\x01", 4)},
      {"array", "[1,2,3]"},
      {"origins not an object", R"({"format":1,"origins":5})"},
      {"invalid UTF-8", "{\"format\":1,\"origins\":{\"\xc3\x28\":{\"camera\":\"allow\"}}}"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    write(bad.contents);
    PermissionStore store(file_);
    EXPECT_EQ(store.origins("notifications", true), std::vector<std::string>{});
    EXPECT_EQ(store.decision("http://a.example", "notifications"), std::nullopt);
    ASSERT_TRUE(store.remember("http://b.example", "notifications", true));
    EXPECT_EQ(read()["origins"],
              nlohmann::json({{"http://b.example", {{"notifications", "allow"}}}}));
  }
}

TEST_F(PermissionStoreTest, OddEntriesAreSkippedOneByOne) {
  write(R"({"format":1,"origins":{
    "http://a.example": {"notifications": "allow", "camera": true, "geolocation": "maybe"},
    "http://b.example": "allow",
    "http://c.example": {"microphone": "deny"}}})");
  const PermissionStore store(file_);
  EXPECT_EQ(store.decision("http://a.example", "notifications"), true);
  EXPECT_EQ(store.decision("http://a.example", "camera"), std::nullopt);
  EXPECT_EQ(store.decision("http://a.example", "geolocation"), std::nullopt);
  EXPECT_EQ(store.decision("http://b.example", "notifications"), std::nullopt);
  EXPECT_EQ(store.decision("http://c.example", "microphone"), false);
}

// A folder where the file should be cannot be read or replaced: the store
// starts empty, and an answer still holds for the run.
TEST_F(PermissionStoreTest, FolderInPlaceOfTheFile) {
  std::filesystem::create_directories(file_);
  PermissionStore store(file_);
  EXPECT_EQ(store.decision("http://a.example", "notifications"), std::nullopt);
  EXPECT_FALSE(store.remember("http://a.example", "notifications", true));
  EXPECT_EQ(store.decision("http://a.example", "notifications"), true);
}

}  // namespace
}  // namespace mirevane::shell
