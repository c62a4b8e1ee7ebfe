// The real Win32 backend and desktop shell under Wine against the WebView2
// double (WebView2Loader.dll beside this test): what the backend asks of the
// runtime, in which order and on which thread, and what it answers when the
// runtime raises events. Each scenario runs in a process of its own (one
// CTest test each), since the double's state lives as long as the process.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_shell.hpp"
#include "assets/serve.hpp"
#include "config/app_context.hpp"
#include "control.hpp"
#include "harness.hpp"
#include "scripts/scripts.hpp"
#include "shell/backend.hpp"
#include "shell/win32/win32_backend.hpp"

namespace mirevane {
namespace {

using namespace std::chrono_literals;
using namespace webview2_double::harness;

constexpr app::Timings kQuick{.manager_delay = 100ms, .taskbar_guard_period = 20ms};
const std::string kApp = "http://mirevane.localhost";
const std::string kService = MIREVANE_TEST_SERVICE_ORIGIN;
const std::string kManager = scripts::floating_window_manager(kService, kApp);
constexpr UINT kShowItem = 1;  // the tray menu's items, in order
constexpr UINT kQuitItem = 2;

// ---- the double's record ------------------------------------------------------------------

nlohmann::json record() {
  for (;;) {
    const std::size_t size = webview2_double_record(nullptr, 0);
    std::string text(size + 4096, '\0');
    const std::size_t got = webview2_double_record(text.data(), text.size());
    if (got <= text.size()) {
      text.resize(got);
      return nlohmann::json::parse(text);
    }
  }
}

// Waits, off the loop thread, for the first entry that matches (at most 10 s).
std::optional<json> wait_for(const Match& match) {
  for (int round = 0; round < 1000; ++round) {
    if (auto found = first(record(), match)) return found;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the double never recorded what the test waited for";
  return std::nullopt;
}

// A page's text may hold what is not UTF-8 by the time it is JSON; the
// engine would hand on replacement characters too.
void command(const json& what) {
  webview2_double_command(what.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
}

// ---- windows ---------------------------------------------------------------------------------

HWND main_hwnd() { return FindWindowW(L"MirevaneWindow", L"Mirevane"); }
HWND tray_owner() { return FindWindowW(L"MirevaneTrayOwner", nullptr); }

std::vector<HWND> shell_windows() {
  std::vector<HWND> found;
  EnumWindows(
      [](HWND window, LPARAM out) {
        wchar_t type[64] = {};
        GetClassNameW(window, type, 64);
        if (std::wstring(type) == L"MirevaneWindow") {
          reinterpret_cast<std::vector<HWND>*>(out)->push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// ---- running the shell
// ---------------------------------------------------------------------------

std::shared_ptr<shell::Backend> make_backend() {
  auto backend = shell::make_default_backend();
  auto context = config::build_context();
  context.assets = assets::serve;
  backend->set_context(std::move(context));
  backend->set_command_handler(app::command_handler);
  return backend;
}

// The backend of the scenario that runs, for what only it knows.
shell::win32::Win32Backend* running_backend = nullptr;

// Runs the desktop shell until `drive`, on a thread of its own, has chosen
// the tray's quit item; then lets the backend go and every object of the
// double with it.
int run_shell(const std::function<void(const shell::App&)>& drive,
              const app::Timings& timings = kQuick) {
  auto backend = make_backend();
  const auto started = backend->init(backend->context());
  EXPECT_TRUE(started) << started.error();
  if (!started) return -1;
  running_backend = static_cast<shell::win32::Win32Backend*>(backend.get());
  std::thread driver;
  const int code = backend->run([&] {
    const shell::App app(backend);
    webview2_double_mark("setup");
    EXPECT_TRUE(app::setup_with(app, timings));
    driver = std::thread([app, &drive] {
      drive(app);
      PostMessageW(tray_owner(), WM_COMMAND, kQuitItem, 0);
    });
  });
  if (driver.joinable()) driver.join();
  running_backend = nullptr;
  backend.reset();
  // Work the double still has queued on this thread (completions for web
  // views that have closed) runs and lets its objects go.
  for (int round = 0; round < 20; ++round) {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) DispatchMessageW(&message);
    Sleep(10);
  }
  return code;
}

// What every scenario must leave behind.
void expect_clean_end() {
  const json entries = record();
  EXPECT_EQ(webview2_double_live_objects(), 0) << "the backend keeps runtime objects alive";
  for (const auto& wrong : all(entries, event("wrong_thread"))) {
    ADD_FAILURE() << "called off the creating thread: " << wrong.dump();
  }
}

std::string body_of(const json& response) {
  std::string bytes;
  const std::string hex = response.value("body_hex", "");
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string header_of(const json& response, const std::string& name) {
  for (const auto& field : response["headers"]) {
    if (field[0] == name) return field[1];
  }
  return "<missing>";
}

// ---- scenarios ---------------------------------------------------------------------------------

TEST(WebView2Double, StartsTheMainWindowAndLoadsTheFirstPage) {
  struct {
    RECT client{};
    MINMAXINFO limits{};
    RECT smallest{};
  } seen;
  const int code = run_shell([&](const shell::App&) {
    wait_for(event("navigation_completed", "view", 0));
    GetClientRect(main_hwnd(), &seen.client);
    SendMessageW(main_hwnd(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&seen.limits));
    seen.smallest = RECT{0, 0, 800, 600};
    AdjustWindowRectEx(&seen.smallest, WS_OVERLAPPEDWINDOW, FALSE, 0);
  });
  EXPECT_EQ(code, 0);
  const json entries = record();

  // The window and the web view filling it.
  EXPECT_EQ(seen.client.right - seen.client.left, 1200);
  EXPECT_EQ(seen.client.bottom - seen.client.top, 800);
  EXPECT_EQ(seen.limits.ptMinTrackSize.x, seen.smallest.right - seen.smallest.left);
  EXPECT_EQ(seen.limits.ptMinTrackSize.y, seen.smallest.bottom - seen.smallest.top);
  const auto bounds = first(entries, event("bounds", "view", 0));
  ASSERT_TRUE(bounds);
  EXPECT_EQ((*bounds)["width"], 1200);
  EXPECT_EQ((*bounds)["height"], 800);
  EXPECT_TRUE(first(entries, event("visible", "value", true)));

  // The settings the window entry asks for.
  const auto setting = [&](const char* name) -> std::optional<bool> {
    const auto found = all(entries, event("setting", "name", name));
    if (found.empty()) return std::nullopt;
    return found.back()["value"].get<bool>();
  };
  EXPECT_EQ(setting("IsZoomControlEnabled"), std::optional<bool>(false));
  EXPECT_EQ(setting("AreDevToolsEnabled"), std::optional<bool>(false));
  EXPECT_NE(setting("IsScriptEnabled"), std::optional<bool>(false));
  EXPECT_NE(setting("IsWebMessageEnabled"), std::optional<bool>(false));

  // One environment, in the per-user data folder; one navigation, to the
  // first page under the app origin, only the app origin being filtered.
  const auto environment = first(entries, event("create_environment"));
  ASSERT_TRUE(environment);
  EXPECT_TRUE((*environment)["user_data_folder"].get<std::string>().ends_with("com.mirevane.app"));
  const auto navigations = all(entries, event("navigate", "view", 0));
  ASSERT_EQ(navigations.size(), 1U);
  EXPECT_EQ(navigations[0]["uri"], kApp + "/index.html");
  const auto filters = all(entries, event("resource_filter_added"));
  ASSERT_EQ(filters.size(), 1U);
  EXPECT_EQ(filters[0]["uri"], kApp + "/*");

  // The first document is the bundle's index.html, served by the backend.
  const auto document = first(entries, event("document", "view", 0));
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["uri"], kApp + "/index.html");
  const json& response = (*document)["response"];
  const auto expected = assets::serve(kApp + "/index.html", kApp);
  EXPECT_EQ(response["status"], 200);
  EXPECT_EQ(response["reason"], "OK");
  EXPECT_EQ(body_of(response), expected.body);
  EXPECT_EQ(header_of(response, "Content-Type"), "text/html");
  const auto completed = first(entries, event("navigation_completed", "view", 0));
  ASSERT_TRUE(completed);
  EXPECT_EQ((*completed)["success"], true);
  expect_clean_end();
}

struct BundleCase {
  const char* path;    // after the app origin
  const char* served;  // the bundle entry whose bytes come back
  const char* type;
};

TEST(WebView2Double, ServesEveryBundlePath) {
  // The address table of the bundle's own test, under this backend's origin.
  const std::vector<BundleCase> cases = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/dashboard", "/dashboard.html", "text/html"},
      {"/index-redirect", "/index-redirect.html", "text/html"},
      {"/dashboard/", "/dashboard.html", "text/html"},
      {"/js/", "/index.html", "text/html"},
      {"/css", "/index.html", "text/html"},
      {"/no/such/file.png", "/index.html", "text/html"},
      {"/no/such/script.js", "/index.html", "text/html"},
      {"/css/login.css?v=2#top", "/css/login.css", "text/css"},
      {"/js/api.js#x?y", "/js/api.js", "text/javascript"},
      {"/?next=/js/api.js", "/index.html", "text/html"},
      {"/js%2Fapi.js", "/js/api.js", "text/javascript"},
      {"/%6As/login.js", "/js/login.js", "text/javascript"},
      {"/css/dashboard%2ecss", "/css/dashboard.css", "text/css"},
      {"/./js/./app-init.js", "/js/app-init.js", "text/javascript"},
      {"/js/../css/login.css", "/index.html", "text/html"},
      {"/..%2F..%2Fetc%2Fpasswd", "/index.html", "text/html"},
      {"/%2e%2e/index.html", "/index.html", "text/html"},
      {"/js/network-check.js", "/js/network-check.js", "text/javascript"},
      {"/dashboard-direct.html", "/dashboard-direct.html", "text/html"},
      {"/css/dashboard.css", "/css/dashboard.css", "text/css"},
  };
  // Look-alike hosts are no part of the app origin: the runtime would fetch
  // them from the network, and the backend is never asked.
  const std::vector<std::string> foreign = {"http://mirevane.localhost.example/index.html",
                                            "http://mirevane.localhost:8080/index.html",
                                            "https://mirevane.localhost/index.html"};
  const int code = run_shell([&](const shell::App&) {
    wait_for(event("navigation_completed", "view", 0));
    for (const auto& c : cases) command({{"do", "fetch"}, {"uri", kApp + c.path}});
    for (const auto& address : foreign) command({{"do", "fetch"}, {"uri", address}});
    wait_for(event("fetched", "uri", foreign.back()));
  });
  EXPECT_EQ(code, 0);
  const json entries = record();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto fetched = first(entries, event("fetched", "uri", kApp + c.path));
    ASSERT_TRUE(fetched);
    const json& response = (*fetched)["response"];
    EXPECT_EQ(response["answered"], true);
    EXPECT_EQ(response["status"], 200);
    EXPECT_EQ(body_of(response), assets::serve(kApp + c.served, kApp).body);
    EXPECT_EQ(header_of(response, "Content-Type"), c.type);
    EXPECT_EQ(header_of(response, "Access-Control-Allow-Origin"), kApp);
    EXPECT_EQ(response["headers"].size(), 2U);
  }
  for (const auto& address : foreign) {
    SCOPED_TRACE(address);
    const auto fetched = first(entries, event("fetched", "uri", address));
    ASSERT_TRUE(fetched);
    EXPECT_EQ((*fetched)["response"]["answered"], false);
  }
  expect_clean_end();
}

// A console page that cannot be reached sends the main window back to the
// maintenance notice; a failure elsewhere, or a cancelled load, does not.
TEST(WebView2Double, SendsTheMainWindowToTheNoticeWhenTheConsoleIsUnreachable) {
  const std::string dashboard = kService + "/admin/user_dashboard.php";
  const std::string notice = kApp + std::string(app::kServiceUnreachablePage);
  const int code = run_shell([&](const shell::App&) {
    wait_for(event("navigation_completed", "view", 0));
    command({{"do", "navigate"},
             {"uri", "https://elsewhere.example/"},
             {"web_error", COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED}});
    command({{"do", "navigate"},
             {"uri", dashboard + "?aborted"},
             {"web_error", COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED}});
    wait_for(event("navigation_failed", "uri", dashboard + "?aborted"));
    command({{"do", "navigate"},
             {"uri", dashboard},
             {"web_error", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT}});
    wait_for(event("document", "uri", notice));
  });
  EXPECT_EQ(code, 0);
  const json entries = record();
  const auto navigations = all(entries, event("navigate", "view", 0));
  ASSERT_EQ(navigations.size(), 2U) << "the first page, then the notice once";
  EXPECT_EQ(navigations[1]["uri"], notice);
  const auto failed = first(entries, event("navigation_failed", "uri", dashboard));
  ASSERT_TRUE(failed);
  EXPECT_GT(navigations[1]["seq"], (*failed)["seq"]);
  expect_clean_end();
}

// Events the program leaves to the runtime: they change nothing of the
// program's windows, and nothing of them crashes it.
TEST(WebView2Double, LeavesRuntimeEventsToTheRuntime) {
  bool main_still_there = false;
  const int code = run_shell([&](const shell::App&) {
    wait_for(event("navigation_completed", "view", 0));
    command({{"do", "new_window"}, {"uri", kService + "/admin/user_register.php"}});
    command({{"do", "close_request"}});
    command({{"do", "permission"}, {"uri", kService + "/"}, {"kind", 2}});
    command({{"do", "download"}, {"uri", kService + "/file.zip"}});
    wait_for(event("download_started"));
    main_still_there = IsWindow(main_hwnd()) != FALSE;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(main_still_there);
  const json entries = record();
  for (const char* name :
       {"new_window_requested", "close_requested", "permission_requested", "download_started"}) {
    const auto raised = first(entries, event(name));
    ASSERT_TRUE(raised) << name;
    std::cout << "  " << name << ": " << raised->dump() << std::endl;
  }
  expect_clean_end();
}

// Failures before any window exists end start-up with the message for the
// user; nothing is downloaded or installed, and no window is made.
struct InitFailure {
  const char* step;
  const char* diagnostic;      // in the error start-up ends with
  const wchar_t* message;      // in the message box
  bool environment_requested;  // whether the runtime was asked for one
};

class StartFailure : public ::testing::TestWithParam<InitFailure> {};

TEST_P(StartFailure, EndsStartUpWithTheMessage) {
  const InitFailure& failure = GetParam();
  webview2_double_configure(json{{"fail", failure.step}}.dump().c_str());
  auto backend = make_backend();
  shell::Status started;
  bool message_shown = false;
  std::wstring message;
  {
    const DialogWatcher watcher;
    started = backend->init(backend->context());
    message_shown = watcher.shown();
    message = watcher.text();
  }
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find(failure.diagnostic), std::string::npos) << started.error();
  EXPECT_TRUE(message_shown);
  EXPECT_NE(message.find(failure.message), std::wstring::npos);
  EXPECT_NE(message.find(L"https://developer.microsoft.com/microsoft-edge/webview2/"),
            std::wstring::npos);
  EXPECT_TRUE(shell_windows().empty());
  const json entries = record();
  EXPECT_EQ(first(entries, event("create_environment")).has_value(), failure.environment_requested);
  backend.reset();
  expect_clean_end();
}

INSTANTIATE_TEST_SUITE_P(
    CreationFailures, StartFailure,
    ::testing::Values(InitFailure{"runtime_missing", "the WebView2 runtime is not installed",
                                  L"WebView2 运行时", false},
                      InitFailure{"environment_call", "starting the WebView2 environment failed",
                                  L"无法启动 Microsoft Edge WebView2", true}),
    [](const auto& test) { return std::string(test.param.step); });

}  // namespace
}  // namespace mirevane
