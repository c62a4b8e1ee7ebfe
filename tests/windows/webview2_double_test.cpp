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
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_shell.hpp"
#include "assets/serve.hpp"
#include "bridge_cases.hpp"
#include "config/app_context.hpp"
#include "control.hpp"
#include "harness.hpp"
#include "scripts/scripts.hpp"
#include "shell/backend.hpp"
#include "shell/win32/download_names.hpp"
#include "shell/win32/text.hpp"
#include "shell/win32/webview2_runtime.hpp"
#include "shell/win32/win32_backend.hpp"

namespace mirevane {
namespace {

using namespace std::chrono_literals;
using namespace webview2_double::harness;

const app::Timings kQuick{
    .manager_delay = 100ms, .taskbar_guard_period = 20ms, .taskbar_guard_wait = {}};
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
  EXPECT_EQ(setting("IsStatusBarEnabled"), std::optional<bool>(false));
  EXPECT_EQ(setting("IsPinchZoomEnabled"), std::optional<bool>(false));
  EXPECT_NE(setting("AreBrowserAcceleratorKeysEnabled"), std::optional<bool>(false));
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
  // The page has the keys from the start, without a click into it.
  const auto focused = first(entries, event("focus", "view", 0));
  ASSERT_TRUE(focused);
  EXPECT_EQ((*focused)["reason"], COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  EXPECT_LT((*focused)["seq"], navigations[0]["seq"]);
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

// The bootstrap goes into the first page at once, the manager 1.5 s into
// whatever document the window holds by then, each once; the bridge is a
// document-creation script, in place before the first navigation.
TEST(WebView2Double, InjectsTheScriptsIntoTheRightDocuments) {
  const std::string dashboard = kService + "/admin/user_dashboard.php";
  std::string bridge;
  const int code = run_shell(
      [&](const shell::App&) {
        bridge = running_backend->bridge_script();
        wait_for(event("navigation_completed", "view", 0));
        // The stored sign-in sends the page on to the service's dashboard
        // before the manager is due.
        command({{"do", "navigate"}, {"uri", dashboard}});
        wait_for(event("script_ran", "text", kManager));
        std::this_thread::sleep_for(500ms);  // room for a wrong second evaluation
      },
      app::Timings{});
  EXPECT_EQ(code, 0);
  const json entries = record();
  const auto setup = first(entries, event("mark", "name", "setup"));
  ASSERT_TRUE(setup);

  // The bridge, and the console's own copies of both scripts (which check
  // the document's origin themselves), are document scripts from before the
  // first navigation on.
  const auto registered = all(entries, event("document_script_added", "view", 0));
  const auto navigation = first(entries, event("navigate", "view", 0));
  ASSERT_TRUE(navigation);
  json ids = json::array();
  bool has_bridge = false, has_bootstrap = false, has_manager = false;
  for (const auto& script : registered) {
    const std::string text = script["text"];
    if (script["seq"] > (*navigation)["seq"]) {
      // Only the manager for the program's later pages comes after, once its
      // start-up evaluation is done.
      EXPECT_NE(text.find(kManager), std::string::npos) << "the first page would lack it";
      EXPECT_NE(text.find(kApp), std::string::npos);
      continue;
    }
    has_bridge = has_bridge || text == bridge;
    has_bootstrap = has_bootstrap || text.find(scripts::kNewWindowBootstrap) != std::string::npos;
    has_manager = has_manager || text.find(kManager) != std::string::npos;
    ids.push_back(script["id"]);
  }
  EXPECT_TRUE(has_bridge);
  EXPECT_TRUE(has_bootstrap);
  EXPECT_TRUE(has_manager);

  const auto first_page = first(entries, event("document", "uri", kApp + "/index.html"));
  const auto second_page = first(entries, event("document", "uri", dashboard));
  ASSERT_TRUE(first_page && second_page);
  for (const auto& page : {*first_page, *second_page}) {
    EXPECT_EQ(page["document_scripts"], ids) << page["uri"];
  }

  const auto bootstrap =
      all(entries, event("script_ran", "text", std::string(scripts::kNewWindowBootstrap)));
  ASSERT_EQ(bootstrap.size(), 1U);
  EXPECT_EQ(bootstrap[0]["document"], (*first_page)["document"]) << "not in the first page";
  const auto manager = all(entries, event("script_ran", "text", kManager));
  ASSERT_EQ(manager.size(), 1U);
  EXPECT_EQ(manager[0]["document"], (*second_page)["document"]) << "not in the page held then";
  EXPECT_GE(manager[0]["ms"].get<long long>() - (*setup)["ms"].get<long long>(), 1500);
  expect_clean_end();
}

// The answer the bridge posted back for message `id`, if any.
std::optional<json> answer_to(const json& entries, int id) {
  for (const auto& posted : all(entries, event("posted_json"))) {
    const json answer = json::parse(posted["text"].get<std::string>(), nullptr, false);
    if (answer.is_object() && answer.value("id", json()) == id) return answer;
  }
  return std::nullopt;
}

struct Sender {
  std::string source;   // the document the engine names
  bool frame;           // sent from a frame of that document
  const char* refusal;  // in the answer when refused; nullptr: the command runs
};

TEST(WebView2Double, AnswersBridgeMessagesByOrigin) {
  const std::string opened = kService + "/admin/user_register.php";
  const std::vector<Sender> senders = {
      {kApp + "/index.html", false, nullptr},
      {kService + "/admin/user_dashboard.php", false, nullptr},
      {"https://evil.example/page.html", false, "not allowed from origin https://evil.example"},
      {"http://mirevane.localhost.evil.example/", false,
       "not allowed from origin http://mirevane.localhost.evil.example"},
      {"http://127.0.0.1:1/", false, "not allowed from origin http://127.0.0.1:1"},
      {"about:blank", false, "not taken from documents with an opaque origin"},
      {"data:text/html,<script>1</script>", false,
       "not taken from documents with an opaque origin"},
      {kApp + "/index.html", true, nullptr},
  };
  const auto message = [](int id, const std::string& url) {
    return json{{"id", id}, {"cmd", "open_new_window"}, {"args", {{"url", url}}}}.dump();
  };
  const int code = run_shell([&](const shell::App&) {
    wait_for(event("navigation_completed", "view", 0));
    int id = 100;
    for (const auto& sender : senders) {
      // Only the app origin's call opens a window (one a second: labels
      // carry the second); the others name an address that does not parse,
      // which the command refuses once the origin has passed.
      const std::string url = id == 100 ? opened : "::";
      command({{"do", "web_message"},
               {"source", sender.source},
               {"frame", sender.frame},
               {"string", message(id++, url)}});
    }
    // A message of a page that is not text reaches the shell as its JSON.
    command(
        {{"do", "web_message"}, {"source", kApp + "/index.html"}, {"json", message(200, "::")}});
    command({{"do", "web_message"}, {"source", kApp + "/index.html"}, {"json", "{\"id\":201}"}});
    wait_for([](const json& entry) {
      return entry.value("event", "") == "posted_json" &&
             entry["text"].get<std::string>().find("\"id\":201") != std::string::npos;
    });
    std::this_thread::sleep_for(300ms);
  });
  EXPECT_EQ(code, 0);
  const json entries = record();
  int id = 100;
  for (const auto& sender : senders) {
    SCOPED_TRACE(sender.source + (sender.frame ? " (frame)" : ""));
    const auto answer = answer_to(entries, id++);
    if (sender.frame) {
      // The web view's own event never carries a frame's message.
      EXPECT_FALSE(answer);
      continue;
    }
    ASSERT_TRUE(answer);
    const std::string said = answer->value("value", json()).dump();
    if (sender.refusal != nullptr) {
      EXPECT_EQ((*answer)["ok"], false);
      EXPECT_NE(said.find(sender.refusal), std::string::npos) << said;
    } else if (id - 1 == 100) {
      EXPECT_EQ((*answer)["ok"], true) << said;
    } else {
      EXPECT_EQ((*answer)["ok"], false);
      EXPECT_NE(said.find("Invalid URL"), std::string::npos) << said;
    }
  }
  const auto as_json = answer_to(entries, 200);
  ASSERT_TRUE(as_json);
  EXPECT_NE(as_json->dump().find("Invalid URL"), std::string::npos) << as_json->dump();
  EXPECT_TRUE(answer_to(entries, 201));
  // Only the app origin's call opened a window.
  EXPECT_EQ(all(entries, event("web_view_created")).size(), 2U);
  const auto opened_at = all(entries, event("navigate", "view", 1));
  ASSERT_EQ(opened_at.size(), 1U);
  EXPECT_EQ(opened_at[0]["uri"], opened);
  expect_clean_end();
}

// The bridge's own table of hostile messages, posted by the app page
// through the engine: each gets its error answer, with its id where it had
// a usable one, and the program goes on.
TEST(WebView2Double, RefusesMalformedBridgeMessages) {
  // Web messages are UTF-16 text: no page can send bytes that are not
  // UTF-8 once converted, so that case has no counterpart here.
  auto cases = testing::malformed_messages();
  std::erase_if(cases, [](const auto& c) { return c.name == "invalid UTF-8"; });
  std::vector<std::optional<json>> answers;
  const int code = run_shell([&](const shell::App&) {
    wait_for(event("navigation_completed", "view", 0));
    for (const auto& c : cases) {
      const std::size_t before = all(record(), event("posted_json")).size();
      command({{"do", "web_message"}, {"source", kApp + "/index.html"}, {"string", c.text}});
      std::optional<json> answer;
      for (int round = 0; round < 500 && !answer; ++round) {
        const auto posted = all(record(), event("posted_json"));
        if (posted.size() > before)
          answer = json::parse(posted.back()["text"].get<std::string>());
        else
          std::this_thread::sleep_for(10ms);
      }
      answers.push_back(answer);
    }
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(answers[i]) << "no answer";
    const json& answer = *answers[i];
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["id"], cases[i].id);
    EXPECT_NE(answer["value"].dump().find(cases[i].says), std::string::npos) << answer.dump();
  }
  expect_clean_end();
}

// The main window's close button hides it; the tray's items bring it back
// and end the program; open_new_window opens a window of its own that
// closes for good.
TEST(WebView2Double, ClosesToTheTrayAndOpensCommandWindows) {
  const std::string address = kService + "/admin/user_register.php";
  struct {
    bool hidden_and_alive = false;
    bool shown_by_tray = false;
    std::size_t windows_with_command_window = 0;
    std::wstring command_window_title;
    bool command_window_gone = false;
  } seen;
  const int code = run_shell([&](const shell::App&) {
    wait_for(event("navigation_completed", "view", 0));
    const HWND main = main_hwnd();  // before another window takes the same title
    SendMessageW(main, WM_CLOSE, 0, 0);
    seen.hidden_and_alive = IsWindow(main) != FALSE && IsWindowVisible(main) == FALSE;
    SendMessageW(tray_owner(), WM_COMMAND, kShowItem, 0);
    seen.shown_by_tray = IsWindowVisible(main) != FALSE;

    command({{"do", "web_message"},
             {"source", kApp + "/index.html"},
             {"string",
              json{{"id", 7}, {"cmd", "open_new_window"}, {"args", {{"url", address}}}}.dump()}});
    wait_for(event("navigation_completed", "view", 1));
    wait_for(event("posted_json", "view", 0));
    const auto windows = shell_windows();
    seen.windows_with_command_window = windows.size();
    for (HWND window : windows) {
      if (window == main) continue;
      wchar_t title[128] = {};
      GetWindowTextW(window, title, 128);
      seen.command_window_title = title;
      SendMessageW(window, WM_CLOSE, 0, 0);
      seen.command_window_gone = IsWindow(window) == FALSE;
    }
    wait_for(event("controller_closed", "view", 1));
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(seen.hidden_and_alive);
  EXPECT_TRUE(seen.shown_by_tray);
  EXPECT_EQ(seen.windows_with_command_window, 2U);
  EXPECT_EQ(seen.command_window_title, L"Mirevane");
  EXPECT_TRUE(seen.command_window_gone);

  const json entries = record();
  const auto reply = first(entries, event("posted_json", "view", 0));
  ASSERT_TRUE(reply);
  const json answer = json::parse((*reply)["text"].get<std::string>());
  EXPECT_EQ(answer["id"], 7);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  const auto opened = all(entries, event("navigate", "view", 1));
  ASSERT_EQ(opened.size(), 1U);
  EXPECT_EQ(opened[0]["uri"], address);
  // The main window's web view was never closed by the close button; all go
  // when the program ends.
  const auto closed_main = all(entries, event("controller_closed", "view", 0));
  ASSERT_EQ(closed_main.size(), 1U);
  const auto quit_closed = first(entries, event("controller_closed", "view", 1));
  EXPECT_LT((*quit_closed)["seq"], closed_main[0]["seq"]);
  expect_clean_end();
}

// open_new_window answers the page once the new window's web view exists;
// a web view that cannot be made is the command's failure, and no empty
// window stays behind.
TEST(WebView2Double, AnswersOpenNewWindowOnceItsWebViewExists) {
  const std::string address = kService + "/admin/user_register.php";
  const auto answer_to = [](int id) -> Match {
    return [id](const json& entry) {
      return entry.value("event", "") == "posted_json" && entry["view"] == 0 &&
             json::parse(entry["text"].get<std::string>()).value("id", -1) == id;
    };
  };
  const auto open = [&](int id) {
    command({{"do", "web_message"},
             {"source", kApp + "/index.html"},
             {"string",
              json{{"id", id}, {"cmd", "open_new_window"}, {"args", {{"url", address}}}}.dump()}});
  };
  std::size_t windows_left = 0;
  const int code = run_shell([&](const shell::App&) {
    wait_for(event("navigation_completed", "view", 0));
    open(7);
    wait_for(answer_to(7));
    webview2_double_configure(R"({"fail":"controller_completion"})");
    open(8);
    wait_for(answer_to(8));
    for (int round = 0; round < 500 && shell_windows().size() > 2; ++round) Sleep(10);
    windows_left = shell_windows().size();
  });
  EXPECT_EQ(code, 0);
  const json entries = record();
  const auto opened = first(entries, answer_to(7));
  const auto refused = first(entries, answer_to(8));
  const auto made = first(entries, event("web_view_created", "view", 1));
  ASSERT_TRUE(opened && refused && made);
  EXPECT_EQ(json::parse((*opened)["text"].get<std::string>())["ok"], true);
  EXPECT_GT((*opened)["seq"], (*made)["seq"]) << "answered before the web view existed";
  const json failure = json::parse((*refused)["text"].get<std::string>());
  EXPECT_EQ(failure["ok"], false);
  EXPECT_NE(failure["value"].get<std::string>().find("Failed to create window"), std::string::npos)
      << failure.dump();
  EXPECT_EQ(windows_left, 2U) << "the main window and the first command window only";
  expect_clean_end();
}

// A script the program runs while the window loads a page goes into that
// page once it is there, not into the page being left.
TEST(WebView2Double, RunsScriptsAskedForDuringALoadInTheNewPage) {
  const std::string dashboard = kService + "/admin/user_dashboard.php";
  const std::string probe = "window.__probe = 1;";
  const int code = run_shell([&](const shell::App& app) {
    wait_for(event("navigation_completed", "view", 0));
    webview2_double_configure(R"({"navigation_ms":400})");
    command({{"do", "navigate"}, {"uri", dashboard}});
    wait_for(event("navigation_starting", "uri", dashboard));
    EXPECT_TRUE(app.get_window("main")->eval(probe));
    wait_for(event("script_ran", "text", probe));
  });
  EXPECT_EQ(code, 0);
  const json entries = record();
  const auto page = first(entries, event("document", "uri", dashboard));
  const auto ran = first(entries, event("script_ran", "text", probe));
  ASSERT_TRUE(page && ran);
  EXPECT_EQ((*ran)["document"], (*page)["document"]);
  expect_clean_end();
}

// The machine woke up: the main window's page hears of it as on Linux.
TEST(WebView2Double, TellsTheMainPageTheMachineWokeUp) {
  const std::string woke = "window.dispatchEvent(new Event('mirevane-resumed'));";
  std::size_t before_waking = 0;
  const int code = run_shell([&](const shell::App&) {
    wait_for(event("navigation_completed", "view", 0));
    SendMessageW(main_hwnd(), WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    webview2_double_mark("sleeping");
    before_waking = all(record(), event("script_ran", "text", woke)).size();
    SendMessageW(main_hwnd(), WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    wait_for(event("script_ran", "text", woke));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(before_waking, 0U);
  const auto ran = all(record(), event("script_ran", "text", woke));
  ASSERT_EQ(ran.size(), 1U);
  EXPECT_EQ(ran[0]["view"], 0);
  expect_clean_end();
}

// ProcessFailed as the runtime raises it for each kind of process, and what
// the window does about it.
struct ProcessFailureCase {
  const char* name;
  int kind;             // COREWEBVIEW2_PROCESS_FAILED_KIND
  int reports;          // how often the runtime reports it
  const char* outcome;  // "new_web_view", "reload" or "nothing"
};

class ProcessFailure : public ::testing::TestWithParam<ProcessFailureCase> {};

TEST_P(ProcessFailure, RecoversAsTheRuntimeDocuments) {
  const ProcessFailureCase& failure = GetParam();
  const std::string dashboard = kService + "/admin/user_dashboard.php";
  const std::string outcome = failure.outcome;
  const int code = run_shell([&](const shell::App&) {
    wait_for(event("navigation_completed", "view", 0));
    command({{"do", "navigate"}, {"uri", dashboard}});
    const auto page = wait_for(event("document", "uri", dashboard));
    if (!page) return;
    wait_for(event("navigation_completed", "document", (*page)["document"]));
    for (int i = 0; i < failure.reports; ++i) {
      command({{"do", "process_failed"}, {"kind", failure.kind}});
    }
    if (outcome == "new_web_view") {
      wait_for(event("navigation_completed", "view", 1));
      // The new web view answers the bridge as the old one did.
      command({{"do", "web_message"},
               {"view", 1},
               {"source", dashboard},
               {"string", json{{"id", 9}, {"cmd", "no_such_command"}}.dump()}});
      wait_for(event("posted_json", "view", 1));
    } else {
      // Work the loop had queued by then has run once a later command has.
      command({{"do", "title"}, {"title", "after"}});
      wait_for(event("title_changed", "title", "after"));
      if (outcome == "reload") wait_for(event("navigation_completed", "view", 0));
    }
  });
  EXPECT_EQ(code, 0);
  const json entries = record();
  const auto reloads = all(entries, event("reload", "view", 0));
  const auto environments = all(entries, event("create_environment"));
  if (outcome == "new_web_view") {
    EXPECT_EQ(environments.size(), 2U);
    const auto navigations = all(entries, event("navigate", "view", 1));
    ASSERT_EQ(navigations.size(), 1U);
    EXPECT_EQ(navigations[0]["uri"], dashboard) << "not the page the window held";
    EXPECT_EQ(all(entries, event("document_script_added", "view", 1)).size(),
              all(entries, event("document_script_added", "view", 0)).size());
    EXPECT_TRUE(reloads.empty());
  } else if (outcome == "reload") {
    EXPECT_EQ(environments.size(), 1U);
    ASSERT_EQ(reloads.size(), 1U);
    EXPECT_EQ(reloads[0]["uri"], dashboard);
  } else {
    EXPECT_EQ(environments.size(), 1U);
    EXPECT_TRUE(reloads.empty());
  }
  EXPECT_FALSE(first(entries, event("web_view_created", "view", 2)));
  expect_clean_end();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ProcessFailure,
    ::testing::Values(ProcessFailureCase{"browser_exited", 0, 1, "new_web_view"},
                      ProcessFailureCase{"render_exited", 1, 1, "reload"},
                      ProcessFailureCase{"render_unresponsive", 2, 3, "reload"},
                      ProcessFailureCase{"frame_render_exited", 3, 1, "nothing"},
                      ProcessFailureCase{"gpu_exited", 6, 1, "nothing"}),
    [](const auto& test) { return std::string(test.param.name); });

// How the main window answers a page load that ends, as the runtime reports
// it: with nothing (empty), or by going to one of the program's pages.
struct LoadCase {
  const char* what;
  json load;              // the page's navigation, as the double's command
  std::string until;      // the record's event that ends the load ...
  std::string until_uri;  // ... for this address
  std::string goes_to;    // the program's page the window is sent to, or ""
};

// Entries recorded after `seq`.
std::vector<json> since(long long seq, const Match& match) {
  std::vector<json> found;
  for (const auto& entry : all(record(), match)) {
    if (entry["seq"].get<long long>() > seq) found.push_back(entry);
  }
  return found;
}

std::optional<json> wait_since(long long seq, const Match& match) {
  for (int round = 0; round < 1000; ++round) {
    if (auto found = since(seq, match); !found.empty()) return found.front();
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the double never recorded what the test waited for";
  return std::nullopt;
}

long long mark_now(const std::string& name) {
  webview2_double_mark(name.c_str());
  const auto marks = all(record(), event("mark", "name", name));
  return marks.empty() ? 0 : marks.back()["seq"].get<long long>();
}

// A console page that the server or the network fails sends the main window
// to the maintenance notice; one the service redirects to its sign-in page
// sends it to the sign-in form. Loads the runtime ends as failures that are
// none (cancelled, turned into a download, retried until they load) and
// failures of other origins leave the page alone.
TEST(WebView2Double, AnswersFailedLoadsAsTheRuntimeReportsThem) {
  const std::string dashboard = kService + "/admin/user_dashboard.php";
  const std::string sign_in = kService + std::string(app::kServiceSignInPath);
  const std::string elsewhere = "https://elsewhere.example/";
  const std::string notice = kApp + std::string(app::kServiceUnreachablePage);
  const std::string signed_out = kApp + std::string(app::kSessionEndedPage);
  const auto failing = [](const std::string& uri, int status) {
    return json{{"uri", uri}, {"web_error", status}};
  };
  const std::vector<LoadCase> cases = {
      {"another origin unresolved",
       failing(elsewhere, COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED),
       "navigation_failed", elsewhere, ""},
      {"cancelled",
       failing(dashboard + "?cancelled", COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED),
       "navigation_failed", dashboard + "?cancelled", ""},
      {"a link that downloads",
       {{"uri", dashboard + "?export"}, {"download", true}},
       "download_started",
       dashboard + "?export",
       ""},
      {"retried by the runtime",
       {{"uri", dashboard + "?retried"}, {"retried", true}},
       "document",
       dashboard + "?retried",
       ""},
      {"aborted", failing(dashboard + "?aborted", COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED),
       "navigation_failed", dashboard + "?aborted", ""},
      {"not found",
       {{"uri", dashboard + "?missing"}, {"http_status", 404}},
       "document",
       dashboard + "?missing",
       ""},
      {"another origin failing",
       {{"uri", elsewhere + "?broken"}, {"http_status", 500}},
       "document",
       elsewhere + "?broken",
       ""},
      {"redirected within the service",
       {{"uri", dashboard + "?moved"}, {"redirect_to", dashboard}},
       "document",
       dashboard,
       ""},
      {"another origin redirected to the sign-in page",
       {{"uri", elsewhere + "?login"}, {"redirect_to", sign_in}},
       "document",
       sign_in,
       ""},
      {"unresolved",
       failing(dashboard + "?dns", COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED),
       "document", notice, notice},
      {"refused", failing(dashboard + "?refused", COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT),
       "document", notice, notice},
      {"timed out", failing(dashboard + "?slow", COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT), "document",
       notice, notice},
      {"certificate expired",
       failing(dashboard + "?tls", COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED), "document",
       notice, notice},
      {"disconnected", failing(dashboard + "?offline", COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED),
       "document", notice, notice},
      {"server error",
       {{"uri", dashboard + "?down"}, {"http_status", 503}},
       "document",
       notice,
       notice},
      {"redirected to a failing page",
       {{"uri", dashboard + "?via"}, {"redirect_to", kService + "/busy.php"}, {"http_status", 502}},
       "document",
       notice,
       notice},
      {"session ended",
       {{"uri", dashboard + "?expired"}, {"redirect_to", sign_in}},
       "document",
       signed_out,
       signed_out},
  };
  const int code = run_shell([&](const shell::App&) {
    wait_for(event("navigation_completed", "view", 0));
    for (const auto& test : cases) {
      SCOPED_TRACE(test.what);
      const long long mark = mark_now(test.what);
      json load = test.load;
      load["do"] = "navigate";
      command(load);
      wait_since(mark, event(test.until, "uri", test.until_uri));
      // Every reaction has happened once a later command has run.
      command({{"do", "title"}, {"title", test.what}});
      wait_since(mark, event("title_changed", "title", test.what));
      const auto navigations = since(mark, event("navigate", "view", 0));
      if (test.goes_to.empty()) {
        EXPECT_TRUE(navigations.empty()) << navigations.front().dump();
      } else {
        ASSERT_EQ(navigations.size(), 1U);
        EXPECT_EQ(navigations[0]["uri"], test.goes_to);
      }
    }
  });
  EXPECT_EQ(code, 0);
  expect_clean_end();
}

// What the main window goes through, and whether the page then has the
// keyboard focus (the double gives it only through MoveFocus) with the
// window restored and shown.
struct FocusCase {
  const char* what;
  std::function<void(HWND)> act;
  bool page_focused;
};

TEST(WebView2Double, FocusesThePageWheneverTheMainWindowComesBack) {
  const auto from_tray = [](HWND) { PostMessageW(tray_owner(), WM_COMMAND, kShowItem, 0); };
  const std::vector<FocusCase> cases = {
      {"activated", [](HWND main) { SendMessageW(main, WM_ACTIVATE, WA_ACTIVE, 0); }, true},
      {"deactivated", [](HWND main) { SendMessageW(main, WM_ACTIVATE, WA_INACTIVE, 0); }, false},
      {"hidden, then shown from the tray",
       [&](HWND main) {
         ShowWindow(main, SW_HIDE);
         from_tray(main);
       },
       true},
      {"minimized, then shown from the tray",
       [&](HWND main) {
         ShowWindow(main, SW_MINIMIZE);
         from_tray(main);
       },
       true},
  };
  const int code = run_shell([&](const shell::App&) {
    wait_for(event("navigation_completed", "view", 0));
    for (const auto& test : cases) {
      SCOPED_TRACE(test.what);
      const long long mark = mark_now(test.what);
      test.act(main_hwnd());
      if (test.page_focused) {
        const auto focused = wait_since(mark, event("focus", "view", 0));
        ASSERT_TRUE(focused);
        EXPECT_EQ((*focused)["host_minimized"], false);
        EXPECT_EQ((*focused)["host_visible"], true);
        EXPECT_FALSE(IsIconic(main_hwnd()));
        EXPECT_TRUE(IsWindowVisible(main_hwnd()));
      } else {
        command({{"do", "title"}, {"title", test.what}});
        wait_since(mark, event("title_changed", "title", test.what));
        EXPECT_TRUE(since(mark, event("focus", "view", 0)).empty());
      }
    }
  });
  EXPECT_EQ(code, 0);
  expect_clean_end();
}

// ---- what pages may do beyond their documents ----------------------------------------

std::filesystem::path permissions_file() {
  const auto folder = shell::win32::user_data_folder(config::build_context().identity.identifier);
  return std::filesystem::path(folder.value()) / "permissions.json";
}

// Waits for the permission prompt, reads its texts and presses the button
// labelled `button` (nothing: closes it unanswered). Returns its texts.
std::optional<std::wstring> answer_prompt(const std::optional<std::wstring>& button) {
  for (int round = 0; round < 500; ++round) {
    const HWND dialog = FindWindowW(L"#32770", L"权限请求");
    if (dialog == nullptr || IsWindowVisible(dialog) == FALSE) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    struct Found {
      std::wstring texts;
      std::wstring wanted;
      HWND button = nullptr;
    } found{.texts = {}, .wanted = button.value_or(L""), .button = nullptr};
    EnumChildWindows(
        dialog,
        [](HWND child, LPARAM out) {
          auto& into = *reinterpret_cast<Found*>(out);
          wchar_t text[1024] = {};
          GetWindowTextW(child, text, 1024);
          into.texts += std::wstring(text) + L"\n";
          if (!into.wanted.empty() && into.wanted == text) into.button = child;
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (button && found.button == nullptr) {
      ADD_FAILURE() << "the prompt has no button " << std::filesystem::path(*button).string();
      PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    } else if (button) {
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(found.button), BN_CLICKED),
                   reinterpret_cast<LPARAM>(found.button));
    } else {
      PostMessageW(dialog, WM_CLOSE, 0, 0);  // the title bar's close button
    }
    for (int gone = 0; gone < 500 && IsWindow(dialog) != FALSE; ++gone)
      std::this_thread::sleep_for(10ms);
    return found.texts;
  }
  return std::nullopt;
}

struct PermissionCase {
  const char* what;
  COREWEBVIEW2_PERMISSION_KIND kind;
  std::string uri;                     // the requesting document
  std::optional<std::wstring> prompt;  // the question shown; nothing: no prompt
  std::optional<std::wstring> button;  // what the user presses; nothing: closes it
  const char* outcome;
};

// Every request is answered by the program (the runtime never prompts); only
// the program's own documents are asked about, the prompt from the loop
// under a deferral, and the user's answer is remembered in permissions.json.
TEST(WebView2Double, AnswersPermissionRequestsByThePolicy) {
  std::filesystem::remove(permissions_file());
  const std::wstring service = shell::win32::widen(kService);
  const std::wstring app = shell::win32::widen(kApp);
  const std::vector<PermissionCase> cases = {
      {"asked, allowed", COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, kService + "/admin/a.php",
       L"“" + service + L"”想要显示通知", L"允许", "allowed"},
      {"asked, refused", COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, kApp + "/index.html",
       L"“" + app + L"”想要获取您的位置信息", L"拒绝", "denied"},
      {"allowed before", COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, kService + "/other.php",
       std::nullopt, std::nullopt, "allowed"},
      {"refused before", COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, kApp + "/dashboard",
       std::nullopt, std::nullopt, "denied"},
      {"other origin", COREWEBVIEW2_PERMISSION_KIND_CAMERA, "https://evil.example/", std::nullopt,
       std::nullopt, "denied"},
      {"look-alike host", COREWEBVIEW2_PERMISSION_KIND_CAMERA,
       "http://mirevane.localhost.evil.example/", std::nullopt, std::nullopt, "denied"},
      {"kind never granted", COREWEBVIEW2_PERMISSION_KIND_OTHER_SENSORS, kService + "/",
       std::nullopt, std::nullopt, "denied"},
      {"opaque document", COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ, "data:text/html,hi",
       std::nullopt, std::nullopt, "denied"},
      {"closed unanswered", COREWEBVIEW2_PERMISSION_KIND_CAMERA, kService + "/",
       L"“" + service + L"”想要使用您的摄像头", std::nullopt, "denied"},
      {"asked again after closing", COREWEBVIEW2_PERMISSION_KIND_CAMERA, kService + "/",
       L"“" + service + L"”想要使用您的摄像头", L"允许", "allowed"},
  };
  std::vector<std::optional<std::wstring>> shown;
  bool one_prompt_for_both = false;
  const int code = run_shell([&](const shell::App&) {
    wait_for(event("navigation_completed", "view", 0));
    int id = 1;
    for (const auto& c : cases) {
      command({{"do", "permission"}, {"uri", c.uri}, {"kind", c.kind}, {"id", id}});
      shown.push_back(c.prompt ? answer_prompt(c.button) : std::nullopt);
      wait_for(event("permission_requested", "id", id++));
    }
    // The same question twice while the prompt is open: one prompt answers both.
    command({{"do", "permission"}, {"uri", kService + "/"}, {"kind", 1}, {"id", 100}});
    command({{"do", "permission"}, {"uri", kService + "/b"}, {"kind", 1}, {"id", 101}});
    std::this_thread::sleep_for(300ms);
    one_prompt_for_both = answer_prompt(L"允许").has_value();
    wait_for(event("permission_requested", "id", 101));
    wait_for(event("permission_requested", "id", 100));
    std::this_thread::sleep_for(300ms);
    one_prompt_for_both = one_prompt_for_both && FindWindowW(L"#32770", L"权限请求") == nullptr;
  });
  EXPECT_EQ(code, 0);
  const json entries = record();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto answered = first(entries, event("permission_requested", "id", i + 1));
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["outcome"], c.outcome);
    EXPECT_EQ((*answered)["handled"], true);
    EXPECT_EQ((*answered)["deferred"], c.prompt.has_value()) << "a prompt needs a deferral";
    EXPECT_EQ(shown[i].has_value(), c.prompt.has_value());
    if (c.prompt && shown[i]) {
      EXPECT_NE(shown[i]->find(*c.prompt), std::wstring::npos);
      EXPECT_NE(shown[i]->find(L"您的选择会被记住。"), std::wstring::npos);
    }
  }
  EXPECT_TRUE(one_prompt_for_both);
  for (const int id : {100, 101}) {
    const auto answered = first(entries, event("permission_requested", "id", id));
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["outcome"], "allowed");
  }
  std::ifstream file(permissions_file());
  const json kept = json::parse(file, nullptr, false);
  ASSERT_TRUE(kept.is_object());
  EXPECT_EQ(
      kept["origins"],
      json({{kService, {{"notifications", "allow"}, {"camera", "allow"}, {"microphone", "allow"}}},
            {kApp, {{"geolocation", "deny"}}}}));
  file.close();
  std::filesystem::remove(permissions_file());
  expect_clean_end();
}

// Downloads from the program's documents are saved in the Downloads folder
// under a safe name no file has, with the runtime's own download bar, within
// the limits; others are cancelled.
TEST(WebView2Double, SavesDownloadsOnlyFromTheProgramsDocuments) {
  const auto folder = shell::win32::downloads_folder();
  ASSERT_TRUE(folder) << folder.error();
  const std::string base = "mirevane-test-" + std::to_string(GetCurrentProcessId());
  const auto existing = *folder / (base + ".csv");
  std::ofstream(existing) << "already here";
  std::vector<json> started;
  const int code = run_shell([&](const shell::App&) {
    wait_for(event("navigation_completed", "view", 0));
    const std::string dashboard = kService + "/admin/user_dashboard.php";
    command({{"do", "navigate"}, {"uri", dashboard}});
    wait_for(event("document", "uri", dashboard));
    const auto download = [&](const std::string& name) {
      const std::string uri = kService + "/files/" + std::to_string(started.size());
      command({{"do", "download"}, {"uri", uri}, {"name", name}});
      started.push_back(wait_for(event("download_started", "uri", uri)).value_or(json()));
      return started.back().value("download", 0);
    };
    const int first_id = download(base + ".csv");
    const int second_id = download("..\\..\\evil:" + base + ".exe");
    download(base + ".csv");  // while the first is under way
    download("fourth.bin");   // past three at once
    command({{"do", "download_finish"}, {"download", first_id}});
    download("fifth.bin");
    command({{"do", "download_progress"}, {"download", second_id}, {"bytes", 1LL << 31}});
    wait_for(event("download_cancelled", "download", second_id));
    const std::string other = "https://evil.example/page.html";
    command({{"do", "navigate"}, {"uri", other}});
    wait_for(event("document", "uri", other));
    download("evil.bin");
  });
  EXPECT_EQ(code, 0);
  std::filesystem::remove(existing);
  const auto saved_as = [&](const std::string& name) { return (*folder / name).string(); };
  const struct {
    const char* what;
    const char* outcome;
    std::string path;  // for a saved download
  } expected[] = {
      {"name taken by a file", "runtime_download_ui", saved_as(base + " (1).csv")},
      {"folders and a colon in the name", "runtime_download_ui", saved_as("evil_" + base + ".exe")},
      {"name handed to a download under way", "runtime_download_ui", saved_as(base + " (2).csv")},
      {"a fourth at once", "cancelled", ""},
      {"after one finished", "runtime_download_ui", saved_as("fifth.bin")},
      {"from another origin", "cancelled", ""},
  };
  ASSERT_EQ(started.size(), std::size(expected));
  for (std::size_t i = 0; i < started.size(); ++i) {
    SCOPED_TRACE(expected[i].what);
    EXPECT_EQ(started[i]["outcome"], expected[i].outcome);
    if (expected[i].path.empty()) continue;
    EXPECT_EQ(std::filesystem::path(started[i]["result_path"].get<std::string>()),
              std::filesystem::path(expected[i].path));
    EXPECT_GT(started[i]["watchers"], 0) << "the limits need to see it end";
  }
  const json entries = record();
  EXPECT_EQ(all(entries, event("download_cancelled")).size(), 1U) << "only the one too large";
  expect_clean_end();
}

struct ClientSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const ClientSize&, const ClientSize&) = default;
};

ClientSize client_size(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  return {client.right - client.left, client.bottom - client.top};
}

std::wstring title_of(HWND window) {
  wchar_t title[256] = {};
  GetWindowTextW(window, title, 256);
  return title;
}

// Pop-ups of the program's pages open as windows of ours, sized as asked
// within the screen and titled by their origin first; other requests open
// nothing. A page's window.close() hides the main window for the program's
// pages only and closes a pop-up.
TEST(WebView2Double, OpensPopupsAndClosesWindowsByThePolicy) {
  const std::string target = kService + "/admin/user_register.php";
  struct {
    std::vector<std::size_t> windows_after;  // after each new-window request
    ClientSize asked_size;
    ClientSize huge_size;
    ClientSize work_area;
    std::wstring title_before;
    std::wstring title_after;
    bool popup_closed = false;
    bool main_hidden = false;
    bool main_kept_for_other_page = false;
  } seen;
  const int code = run_shell([&](const shell::App&) {
    wait_for(event("navigation_completed", "view", 0));
    const HWND main = main_hwnd();
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(main, MONITOR_DEFAULTTONEAREST), &monitor);
    seen.work_area = {monitor.rcWork.right - monitor.rcWork.left,
                      monitor.rcWork.bottom - monitor.rcWork.top};
    int request = 0;
    const auto open = [&](json what) {
      what["do"] = "new_window";
      what["uri"] = target + "?" + std::to_string(++request);
      command(what);
      wait_for(event("new_window_requested", "uri", what["uri"]));
      std::this_thread::sleep_for(100ms);
      seen.windows_after.push_back(shell_windows().size());
    };
    open({{"width", 640}, {"height", 480}});
    const auto opened = wait_for(event("new_window_requested", "outcome", "into_given_web_view"));
    const int view = opened ? (*opened)["opened_view"].get<int>() : -1;
    wait_for(event("document", "view", view));
    HWND popup = nullptr;
    for (HWND window : shell_windows()) {
      if (window != main) popup = window;
    }
    seen.asked_size = client_size(popup);
    seen.title_before = title_of(popup);
    command({{"do", "title"}, {"view", view}, {"title", "Mirevane"}});
    wait_for(event("title_changed", "view", view));
    seen.title_after = title_of(popup);
    open({{"user", false}});
    open({{"width", 100000}, {"height", 100000}});
    for (HWND window : shell_windows()) {
      if (window != main && window != popup) seen.huge_size = client_size(window);
    }
    open({});
    open({});
    open({});  // the fifth pop-up
    open({});  // a sixth
    command({{"do", "close_request"}, {"view", view}});
    wait_for(event("controller_closed", "view", view));
    seen.popup_closed = IsWindow(popup) == FALSE;
    command({{"do", "close_request"}});
    wait_for(event("close_requested", "view", 0));
    std::this_thread::sleep_for(100ms);
    seen.main_hidden = IsWindow(main) != FALSE && IsWindowVisible(main) == FALSE;
    SendMessageW(tray_owner(), WM_COMMAND, kShowItem, 0);
    const std::string other = "https://evil.example/page.html";
    command({{"do", "navigate"}, {"uri", other}});
    wait_for(event("document", "uri", other));
    command({{"do", "close_request"}});
    std::this_thread::sleep_for(200ms);
    seen.main_kept_for_other_page = IsWindowVisible(main) != FALSE;
    open({});
  });
  EXPECT_EQ(code, 0);
  // Opened: the first, the huge one and three more; refused: without a user
  // gesture, a sixth at once, and from another origin.
  EXPECT_EQ(seen.windows_after, (std::vector<std::size_t>{2, 2, 3, 4, 5, 6, 6, 5}));
  EXPECT_EQ(seen.asked_size, (ClientSize{640, 480}));
  EXPECT_LE(seen.huge_size.width, seen.work_area.width);
  EXPECT_LE(seen.huge_size.height, seen.work_area.height);
  EXPECT_GT(seen.huge_size.width, 1200);
  EXPECT_EQ(seen.title_before, shell::win32::widen(kService));
  EXPECT_EQ(seen.title_after, shell::win32::widen(kService + " - Mirevane"));
  EXPECT_TRUE(seen.popup_closed);
  EXPECT_TRUE(seen.main_hidden);
  EXPECT_TRUE(seen.main_kept_for_other_page);
  const json entries = record();
  const auto outcomes = all(entries, event("new_window_requested"));
  ASSERT_EQ(outcomes.size(), 8U);
  for (const auto& outcome : outcomes) {
    EXPECT_NE(outcome["outcome"], "runtime_popup") << outcome.dump();
  }
  // The runtime loaded the target into the pop-up's own web view.
  const auto opened =
      first(entries, event("new_window_requested", "outcome", "into_given_web_view"));
  ASSERT_TRUE(opened);
  const auto loaded = first(entries, event("document", "view", (*opened)["opened_view"]));
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["uri"], (*opened)["uri"]);
  // No web view takes files dropped from outside.
  const auto drops = all(entries, event("external_drop"));
  EXPECT_EQ(drops.size(), all(entries, event("web_view_created")).size());
  for (const auto& drop : drops) EXPECT_EQ(drop["value"], false);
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
