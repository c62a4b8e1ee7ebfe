// What a page may do beyond its own document, decided for every engine: each
// table names the requesting document (real origin, address, frame or
// top-level, user activation) and what the policy answers.
#include "shell/page_policy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace mirevane::shell {
namespace {

constexpr const char* kApp = "mirevane://localhost";
constexpr const char* kService = "https://chat.example.com";
constexpr const char* kOther = "https://evil.example";

Requester doc(std::string address, std::string origin, bool top_level = true,
              std::optional<bool> activation = true, WindowRole window = WindowRole::Main) {
  return {.address = std::move(address),
          .origin = std::move(origin),
          .top_level = top_level,
          .user_activation = activation,
          .window = window};
}

// The requesting documents every table below is judged on.
Requester app_page() { return doc("mirevane://localhost/index.html", kApp); }
Requester console() { return doc("https://chat.example.com/admin/user_dashboard.php", kService); }
Requester console_frame() {
  return doc("https://chat.example.com/admin/part.php", kService, false);
}
Requester other_frame() { return doc("https://evil.example/frame.html", kOther, false); }
Requester other_page() { return doc("https://evil.example/", kOther); }
// Served by the service with `Content-Security-Policy: sandbox`.
Requester sandboxed_console() {
  return doc("https://chat.example.com/admin/user_dashboard.php", "null");
}
// A page that claims the service's origin from another address.
Requester lying_page() { return doc("https://evil.example/", kService); }
Requester service_blob() {
  return doc("blob:https://chat.example.com/0b6a4c1e-0000-4000-8000-000000000000", kService);
}
Requester service_data() { return doc("data:text/html,hi", "null"); }

class Clock {
 public:
  PagePolicy::Now now() {
    return [this] { return start_ + elapsed_; };
  }
  void pass(std::chrono::milliseconds time) { elapsed_ += time; }

 private:
  PagePolicy::Clock::time_point start_{};
  std::chrono::milliseconds elapsed_{0};
};

class PagePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<PermissionStore>(folder_.path() / "permissions.json");
  }

  PagePolicy policy(DownloadLimits limits = {}) {
    return PagePolicy(kApp, kService, *store_, limits, clock_.now());
  }

  testing::TempFolder folder_{"mirevane-policy-"};
  std::unique_ptr<PermissionStore> store_;
  Clock clock_;
};

TEST_F(PagePolicyTest, TrustsOnlyTheProgramsDocumentsByTheirRealOrigin) {
  const struct {
    const char* name;
    Requester who;
    bool trusted;
  } cases[] = {
      {"app page", app_page(), true},
      {"console", console(), true},
      {"console's own frame", console_frame(), true},
      {"frame of another origin", other_frame(), false},
      {"page of another origin", other_page(), false},
      {"sandboxed console page", sandboxed_console(), false},
      {"origin that disagrees with the address", lying_page(), false},
      {"data: document", service_data(), false},
      {"empty origin", doc("https://chat.example.com/", ""), false},
      {"service host on another port",
       doc("https://chat.example.com:444/", "https://chat.example.com:444"), false},
  };
  const PagePolicy judge = policy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge.trusted(c.who), c.trusted);
  }
}

TEST_F(PagePolicyTest, PermissionsAskOnlyTheProgramsDocumentsAndRememberTheAnswer) {
  PagePolicy judge = policy();
  const std::vector<std::string> notify{"notifications"};
  for (const auto& who : {other_frame(), other_page(), sandboxed_console(), lying_page()}) {
    SCOPED_TRACE(who.address + " as " + who.origin);
    EXPECT_EQ(judge.permission(who, notify).verdict, Verdict::Deny);
  }
  const auto asked = judge.permission(console(), notify);
  ASSERT_EQ(asked.verdict, Verdict::Ask);
  EXPECT_EQ(asked.question, "“https://chat.example.com”想要显示通知");
  judge.remember(asked, true);
  EXPECT_EQ(judge.permission(console(), notify).verdict, Verdict::Allow);
  // The answer is the origin's, not the address's: a sandboxed page of the
  // same address still gets nothing.
  EXPECT_EQ(judge.permission(sandboxed_console(), notify).verdict, Verdict::Deny);
  EXPECT_EQ(judge.permission(app_page(), notify).verdict, Verdict::Ask);
  // And it is kept in the file, in the format of earlier versions.
  EXPECT_EQ(
      PermissionStore(folder_.path() / "permissions.json").decision(kService, "notifications"),
      true);
}

TEST_F(PagePolicyTest, OneRefusalRefusesACombinedRequestAndDeviceNamesFollowMedia) {
  PagePolicy judge = policy();
  const auto both = judge.permission(console(), {"camera", "microphone"});
  ASSERT_EQ(both.verdict, Verdict::Ask);
  EXPECT_EQ(both.question, "“https://chat.example.com”想要使用您的摄像头和麦克风");
  EXPECT_EQ(judge.permission(console(), {"device-info"}).verdict, Verdict::Deny);
  judge.remember(judge.permission(console(), {"microphone"}), false);
  EXPECT_EQ(judge.permission(console(), {"camera", "microphone"}).verdict, Verdict::Deny);
  judge.remember(judge.permission(console(), {"camera"}), true);
  EXPECT_EQ(judge.permission(console(), {"device-info"}).verdict, Verdict::Allow);
  EXPECT_EQ(judge.permission(other_page(), {"device-info"}).verdict, Verdict::Deny);
  EXPECT_EQ(judge.permission(console(), {"midi-sysex"}).verdict, Verdict::Deny);
  EXPECT_EQ(judge.permission(console(), {}).verdict, Verdict::Deny);
}

TEST_F(PagePolicyTest, QueriesAndStoredNotificationAnswersAreTheProgramOriginsOnly) {
  store_->remember(kService, "geolocation", true);
  store_->remember(kOther, "notifications", true);  // written by hand, or by an old version
  store_->remember(kApp, "notifications", false);
  const PagePolicy judge = policy();
  EXPECT_EQ(judge.query(kService, "geolocation"), PermissionState::Granted);
  EXPECT_EQ(judge.query(kService, "camera"), PermissionState::Prompt);
  EXPECT_EQ(judge.query(kApp, "notifications"), PermissionState::Denied);
  EXPECT_EQ(judge.query(kOther, "notifications"), PermissionState::Denied);
  EXPECT_EQ(judge.query("null", "notifications"), PermissionState::Denied);
  EXPECT_EQ(judge.notification_origins(true), std::vector<std::string>{});
  EXPECT_EQ(judge.notification_origins(false), std::vector<std::string>{kApp});
}

TEST_F(PagePolicyTest, DownloadsComeOnlyFromTheProgramsDocumentsWithAUserActivation) {
  const struct {
    const char* name;
    Requester who;
    bool saved;
  } cases[] = {
      {"console with a click", console(), true},
      {"console's frame with a click", console_frame(), true},
      {"app page, engine does not say", doc("mirevane://localhost/x", kApp, true, std::nullopt),
       true},
      {"console without a click", doc("https://chat.example.com/a", kService, true, false), false},
      {"frame of another origin with a click", other_frame(), false},
      {"page of another origin with a click", other_page(), false},
      {"sandboxed console page", sandboxed_console(), false},
      {"data: document", service_data(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PagePolicy judge = policy();
    const auto answer = judge.download(c.who);
    EXPECT_EQ(answer.save, c.saved);
    EXPECT_FALSE(answer.notice) << "a refused page is not heard of";
  }
}

TEST_F(PagePolicyTest, ABurstOfDownloadsIsCappedAndToldOnce) {
  PagePolicy judge = policy({.concurrent = 2, .per_minute = 4, .max_bytes = 100});
  EXPECT_TRUE(judge.download(console()).save);
  EXPECT_TRUE(judge.download(console()).save);
  const auto third = judge.download(console());
  EXPECT_FALSE(third.save);
  ASSERT_TRUE(third.notice);
  EXPECT_FALSE(judge.download(console()).notice) << "one notice for the burst";
  judge.download_ended();
  judge.download_ended();
  EXPECT_TRUE(judge.download(console()).save);
  judge.download_ended();
  EXPECT_TRUE(judge.download(console()).save);
  judge.download_ended();
  // Four started within the minute: the fifth waits for the minute to pass.
  EXPECT_FALSE(judge.download(console()).save);
  clock_.pass(std::chrono::seconds(61));
  const auto later = judge.download(console());
  EXPECT_TRUE(later.save);
  judge.download_ended();
  EXPECT_FALSE(judge.download_too_large(100));
  EXPECT_TRUE(judge.download_too_large(101));
}

TEST_F(PagePolicyTest, PopupsOpenOnlyForTheProgramsDocumentsUpToACap) {
  const struct {
    const char* name;
    Requester who;
    bool opens;
  } cases[] = {
      {"console", console(), true},
      {"console's own frame", console_frame(), true},
      {"frame of another origin", other_frame(), false},
      {"page of another origin", other_page(), false},
      {"sandboxed console page", sandboxed_console(), false},
      {"console without a click", doc("https://chat.example.com/a", kService, true, false), false},
  };
  const PagePolicy judge = policy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge.popup(c.who, 0).open, c.opens);
  }
  EXPECT_TRUE(judge.popup(console(), PagePolicy::kMaxPopups - 1).open);
  EXPECT_FALSE(judge.popup(console(), PagePolicy::kMaxPopups).open);
}

TEST(PopupWindow, TakesTheSizeThePageAsksForWithinTheScreenAndShowsItsOrigin) {
  const Size screen{1920, 1080};
  const struct {
    std::optional<int> width, height;
    Size size;
  } cases[] = {
      {std::nullopt, std::nullopt, {1200, 800}},
      {600, 400, {600, 400}},
      {5000, 3000, {1920, 1080}},
      {10, -4, {200, 800}},
      {0, 150, {1200, 150}},
  };
  for (const auto& c : cases) {
    const Size size = PagePolicy::popup_size(c.width, c.height, screen);
    EXPECT_EQ(size.width, c.size.width);
    EXPECT_EQ(size.height, c.size.height);
  }
  const Size tiny = PagePolicy::popup_size(900, 900, {100, 100});
  EXPECT_EQ(tiny.width, 200);
  EXPECT_EQ(tiny.height, 150);
  EXPECT_EQ(PagePolicy::popup_title(kService, "Mirevane"), "https://chat.example.com - Mirevane");
  EXPECT_EQ(PagePolicy::popup_title(kService, ""), "https://chat.example.com");
}

TEST_F(PagePolicyTest, PrintComesFromTheUsersKeyOrATopLevelProgramPageWithAClick) {
  const struct {
    const char* name;
    Requester who;
    bool by_key;
    bool prints;
  } cases[] = {
      {"console with a click", console(), false, true},
      {"Ctrl+P over any page", other_page(), true, true},
      {"console without a click", doc("https://chat.example.com/a", kService, true, false), false,
       false},
      {"console, engine does not say",
       doc("https://chat.example.com/a", kService, true, std::nullopt), false, false},
      {"console's frame", console_frame(), false, false},
      {"frame of another origin", other_frame(), false, false},
      {"page of another origin", other_page(), false, false},
      {"sandboxed console page", sandboxed_console(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PagePolicy judge = policy();
    EXPECT_EQ(judge.print(c.who, c.by_key), c.prints);
  }
}

TEST_F(PagePolicyTest, OnePrintDialogAtATimeAndAPauseAfterItCloses) {
  PagePolicy judge = policy();
  ASSERT_TRUE(judge.print(console(), false));
  EXPECT_FALSE(judge.print(console(), false));
  EXPECT_FALSE(judge.print(console(), true)) << "not even by key while one is open";
  judge.print_closed();
  EXPECT_FALSE(judge.print(console(), false)) << "a page cannot reopen it at once";
  clock_.pass(PagePolicy::kPrintPause - std::chrono::milliseconds(1));
  EXPECT_FALSE(judge.print(console(), false));
  clock_.pass(std::chrono::milliseconds(1));
  EXPECT_TRUE(judge.print(console(), false));
  judge.print_closed();
  EXPECT_TRUE(judge.print(console(), true)) << "the user's key needs no pause";
}

TEST_F(PagePolicyTest, AddressesNoWebViewShowsGoToTheDesktopOnlyForTheProgramsClicks) {
  const struct {
    const char* address;
    bool external;
  } addresses[] = {
      {"mailto:a@b.test", true},
      {"tel:+8610", true},
      {"MAILTO:a@b.test", true},
      {"steam://run/1", true},
      {"https://chat.example.com/", false},
      {"HTTP://x.test/", false},
      {"blob:https://chat.example.com/1", false},
      {"data:text/plain,x", false},
      {"about:blank", false},
      {"mirevane://localhost/index.html", false},
      {"relative/path", false},
      {":nothing", false},
  };
  for (const auto& a : addresses) {
    SCOPED_TRACE(a.address);
    EXPECT_EQ(PagePolicy::is_external_address(a.address), a.external);
  }
  const PagePolicy judge = policy();
  EXPECT_TRUE(judge.hand_to_desktop(console()));
  EXPECT_TRUE(judge.hand_to_desktop(console_frame()));
  EXPECT_FALSE(judge.hand_to_desktop(doc("https://chat.example.com/a", kService, true, false)));
  EXPECT_FALSE(
      judge.hand_to_desktop(doc("https://chat.example.com/a", kService, true, std::nullopt)));
  EXPECT_FALSE(judge.hand_to_desktop(other_frame()));
  EXPECT_FALSE(judge.hand_to_desktop(sandboxed_console()));
}

TEST_F(PagePolicyTest, CloseRequestsHideTheMainWindowOnlyForTheProgramsPages) {
  const struct {
    const char* name;
    Requester who;
    CloseAnswer answer;
  } cases[] = {
      {"console in the main window", console(), CloseAnswer::Request},
      {"page of another origin in the main window", other_page(), CloseAnswer::Ignore},
      {"sandboxed console page", sandboxed_console(), CloseAnswer::Ignore},
      {"frame", console_frame(), CloseAnswer::Ignore},
      {"any page in a command window",
       doc("https://evil.example/", kOther, true, false, WindowRole::Command), CloseAnswer::Close},
      {"any page in a pop-up", doc("https://evil.example/", kOther, true, false, WindowRole::Popup),
       CloseAnswer::Close},
  };
  const PagePolicy judge = policy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge.close_request(c.who), c.answer);
  }
  EXPECT_FALSE(PagePolicy::take_file_drop());
}

TEST_F(PagePolicyTest, CommandsComeFromTopLevelDocumentsWhoseOriginIsTheirAddresss) {
  const struct {
    const char* name;
    Requester who;
    bool refused;
  } cases[] = {
      {"app page", app_page(), false},
      {"console", console(), false},
      // The command table decides about other origins; the policy only
      // makes sure the origin it is given is the document's own.
      {"page of another origin", other_page(), false},
      {"frame", console_frame(), true},
      {"sandboxed console page", sandboxed_console(), true},
      {"origin that disagrees with the address", lying_page(), true},
      {"blob: document of the service", service_blob(), true},
      {"data: document", service_data(), true},
  };
  const PagePolicy judge = policy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge.refuse_command(c.who).has_value(), c.refused);
  }
}

}  // namespace
}  // namespace mirevane::shell
