// The desktop shell on the real Win32 backend under Wine, with a stand-in
// WebView2 loader beside the test (no runtime exists there): the start
// window, skip-taskbar, close-to-tray, the tray's left-click toggle with its
// menu, queries and setters from other threads, and quit ending the loop
// with status 0; the event loop's posting rules; malformed web messages.
#include "shell/backend.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/desktop_shell.hpp"
#include "bridge_cases.hpp"
#include "loop_rules.hpp"
#include "assets/serve.hpp"
#include "config/app_context.hpp"
#include "config/build_settings.hpp"
#include "shell/win32/tray_icon.hpp"

namespace mirevane {
namespace {

using namespace std::chrono_literals;

const app::Timings kQuick{
    .manager_delay = 100ms, .taskbar_guard_period = 20ms, .taskbar_guard_wait = {}};

HWND main_hwnd() { return FindWindowW(L"MirevaneWindow", L"Mirevane"); }
HWND tray_owner() { return FindWindowW(L"MirevaneTrayOwner", nullptr); }

// A left click on the tray icon: press and release. The release opens the
// menu (menu on left click), whose modal loop a timer ends again.
void left_click_tray() {
  SendMessageW(tray_owner(), shell::win32::TrayIcon::kCallbackMessage, 1, WM_LBUTTONDOWN);
  const UINT_PTR timer = SetTimer(nullptr, 0, 100, [](HWND, UINT, UINT_PTR, DWORD) { EndMenu(); });
  SendMessageW(tray_owner(), shell::win32::TrayIcon::kCallbackMessage, 1, WM_LBUTTONUP);
  KillTimer(nullptr, timer);
}

struct Observed {
  bool main_created_visible = false;
  bool hidden_after_close = false;
  bool alive_after_close = false;
  bool shown_after_first_click = false;
  bool hidden_after_second_click = false;
  std::optional<bool> visible_seen_from_thread;
  bool hidden_from_thread = false;
};

TEST(Win32Backend, RunsTheDesktopShellNatively) {
  auto backend = shell::make_default_backend();
  auto context = config::build_context();
  context.assets = assets::serve;
  backend->set_context(std::move(context));
  backend->set_command_handler(app::command_handler);
  const auto started = backend->init(backend->context());
  ASSERT_TRUE(started) << started.error();

  Observed seen;
  const shell::App app(backend);
  const int code = backend->run([&] {
    ASSERT_TRUE(app::setup_with(app, kQuick));
    seen.main_created_visible = main_hwnd() != nullptr && IsWindowVisible(main_hwnd()) != FALSE;
    // The user closes the main window: it is hidden, not destroyed.
    SendMessageW(main_hwnd(), WM_CLOSE, 0, 0);
    seen.alive_after_close = IsWindow(main_hwnd()) != FALSE;
    seen.hidden_after_close = IsWindowVisible(main_hwnd()) == FALSE;
    // One left click shows it, the next hides it.
    left_click_tray();
    seen.shown_after_first_click = IsWindowVisible(main_hwnd()) != FALSE;
    left_click_tray();
    seen.hidden_after_second_click = IsWindowVisible(main_hwnd()) == FALSE;

    // From another thread: a query waits for the loop, a setter is queued;
    // then "退出" from the tray menu.
    std::thread([app, &seen] {
      const auto main = app.get_window("main");
      if (!main) return;
      (void)main->show();
      const auto visible = main->is_visible();
      if (visible.ok()) seen.visible_seen_from_thread = visible.value();
      (void)main->hide();
      const auto hidden = main->is_visible();
      seen.hidden_from_thread = hidden.ok() && !hidden.value();
      const UINT quit = 2;  // the menu's second item
      PostMessageW(tray_owner(), WM_COMMAND, quit, 0);
    }).detach();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(seen.main_created_visible);
  EXPECT_TRUE(seen.alive_after_close);
  EXPECT_TRUE(seen.hidden_after_close);
  EXPECT_TRUE(seen.shown_after_first_click);
  EXPECT_TRUE(seen.hidden_after_second_click);
  EXPECT_EQ(seen.visible_seen_from_thread, std::optional<bool>(true));
  EXPECT_TRUE(seen.hidden_from_thread);
  // Every window is closed when the loop ends.
  EXPECT_EQ(main_hwnd(), nullptr);
  EXPECT_EQ(tray_owner(), nullptr);
}

TEST(Win32EventLoop, KeepsThePostingRules) {
  testing::check_loop_rules(shell::make_default_backend());
}

// Web messages as the web view hands them over, on the backend's own loop:
// every malformed one gets one error answer there, and nothing runs.
TEST(Win32Backend, AnswersEveryMalformedWebMessage) {
  auto backend = shell::make_default_backend();
  auto context = config::build_context();
  context.windows.clear();
  backend->set_context(std::move(context));
  auto ran = std::make_shared<std::atomic<int>>(0);
  backend->set_command_handler(
      [ran](const shell::App&, shell::CommandCall, shell::Responder reply) {
        ++*ran;
        reply.resolve(nullptr);
        return true;
      });
  const auto started = backend->init(backend->context());
  ASSERT_TRUE(started) << started.error();

  const auto cases = testing::malformed_messages();
  std::vector<std::vector<std::string>> answers(cases.size());
  std::vector<bool> on_loop(cases.size(), true);
  const int code = backend->run([&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      backend->receive_bridge_message(cases[i].text,
                                      std::string(config::build::kServiceOrigin) + "/admin/x.php",
                                      "main", [&, i](const std::string& answer) {
                                        answers[i].push_back(answer);
                                        on_loop[i] = on_loop[i] && backend->on_loop_thread();
                                      });
    }
    backend->post([&] { backend->request_exit(0); });
  });
  EXPECT_EQ(code, 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(answers[i].size(), 1U);
    const auto answer = nlohmann::json::parse(answers[i][0]);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["id"], cases[i].id);
    EXPECT_NE(answer["value"].get<std::string>().find(cases[i].says), std::string::npos)
        << answer.dump();
    EXPECT_TRUE(on_loop[i]);
  }
  EXPECT_EQ(ran->load(), 0);
}

}  // namespace
}  // namespace mirevane
