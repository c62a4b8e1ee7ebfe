// The shipped program (mirevane.exe, copied beside the WebView2 double) run
// as a user runs it, under Wine: its start, its close to the tray and its
// end through the tray, and how it ends when a creation step of the runtime
// fails. The double is configured through its environment variable and
// writes its record to a file.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "control.hpp"
#include "harness.hpp"
#include "scripts/scripts.hpp"

namespace mirevane {
namespace {

using namespace std::chrono_literals;
using namespace webview2_double::harness;

std::filesystem::path here() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path();
}

json read_record(const std::filesystem::path& file) {
  json entries = json::array();
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto entry = json::parse(line, nullptr, false);
    if (entry.is_object()) entries.push_back(std::move(entry));
  }
  return entries;
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One run of the program with the double configured by `config`.
class ProgramRun {
 public:
  explicit ProgramRun(json config) {
    static int runs = 0;
    const auto id = std::to_wstring(GetCurrentProcessId()) + L"-" +
                    std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++runs);
    log_ = std::filesystem::temp_directory_path() / (L"webview2-double-" + id + L".log");
    err_ = std::filesystem::temp_directory_path() / (L"webview2-double-" + id + L".err");
    config["log"] = log_.string();
    SetEnvironmentVariableW(L"WEBVIEW2_DOUBLE_CONFIG",
                            std::filesystem::path(config.dump()).wstring().c_str());
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE err = CreateFileW(err_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = err;
    startup.hStdOutput = err;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring command = L"\"" + (here() / L"mirevane.exe").wstring() + L"\"";
    started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                              here().c_str(), &startup, &process_) != FALSE;
    CloseHandle(err);
    SetEnvironmentVariableW(L"WEBVIEW2_DOUBLE_CONFIG", nullptr);
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ~ProgramRun() {
    if (!started_) return;
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.hProcess, 99);
      WaitForSingleObject(process_.hProcess, 10000);
    }
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
    std::error_code ignored;
    std::filesystem::remove(log_, ignored);
    std::filesystem::remove(err_, ignored);
  }

  bool started() const { return started_; }
  // Ends the program as a crash would: nothing of it runs to its end.
  void kill() const {
    TerminateProcess(process_.hProcess, 3);
    WaitForSingleObject(process_.hProcess, 10000);
  }
  json record() const { return read_record(log_); }
  std::string diagnostics() const { return read_text(err_); }

  // Waits (at most 20 s) for the first record entry that matches.
  std::optional<json> wait_for(const Match& match) const {
    for (int round = 0; round < 1000; ++round) {
      if (auto found = first(record(), match)) return found;
      if (WaitForSingleObject(process_.hProcess, 20) == WAIT_OBJECT_0) break;
    }
    return first(record(), match);
  }
  // The exit status, or nullopt when the program has not ended within 30 s.
  std::optional<DWORD> wait_for_exit() const {
    if (WaitForSingleObject(process_.hProcess, 30000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

 private:
  std::filesystem::path log_;
  std::filesystem::path err_;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

const std::string kManager =
    scripts::floating_window_manager(MIREVANE_TEST_SERVICE_ORIGIN, "http://mirevane.localhost");

HWND main_hwnd() { return FindWindowW(L"MirevaneWindow", L"Mirevane"); }
HWND tray_owner() { return FindWindowW(L"MirevaneTrayOwner", nullptr); }
constexpr UINT kQuitItem = 2;

TEST(Program, RunsClosesToTheTrayAndQuitsThroughIt) {
  const ProgramRun run(json::object());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for(event("navigation_completed", "view", 0)));
  ASSERT_TRUE(run.wait_for(event("script_ran", "text", kManager)));
  RECT client{};
  GetClientRect(main_hwnd(), &client);
  EXPECT_EQ(client.right - client.left, 1200);
  EXPECT_EQ(client.bottom - client.top, 800);
  // The close button: a real WM_CLOSE from outside hides the window.
  SendMessageW(main_hwnd(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(main_hwnd()));
  EXPECT_FALSE(IsWindowVisible(main_hwnd()));
  // Wine's notification area took the icon, whose owner takes the menu's
  // quit item.
  ASSERT_NE(tray_owner(), nullptr);
  PostMessageW(tray_owner(), WM_COMMAND, kQuitItem, 0);
  EXPECT_EQ(run.wait_for_exit(), std::optional<DWORD>(0)) << run.diagnostics();

  const json entries = run.record();
  const auto navigation = first(entries, event("navigate", "view", 0));
  ASSERT_TRUE(navigation);
  EXPECT_EQ((*navigation)["uri"], "http://mirevane.localhost/index.html");
  const auto page =
      first(entries, event("document", "uri", "http://mirevane.localhost/index.html"));
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["response"]["status"], 200);
  EXPECT_EQ(
      all(entries, event("script_ran", "text", std::string(scripts::kNewWindowBootstrap))).size(),
      1U);
  EXPECT_EQ(all(entries, event("script_ran", "text", kManager)).size(), 1U);
  EXPECT_TRUE(all(entries, event("wrong_thread")).empty());
  const auto unloaded = first(entries, event("unloaded"));
  ASSERT_TRUE(unloaded) << "the program ended without letting the runtime go";
  EXPECT_EQ((*unloaded)["live_objects"], 0);
}

// A command to the double inside the running program, as the runtime would
// raise the event there.
void tell_double(const json& what) {
  HWND control = nullptr;
  for (int round = 0; round < 500 && control == nullptr; ++round) {
    control = FindWindowExW(HWND_MESSAGE, nullptr, kControlWindowClass, nullptr);
    if (control == nullptr) Sleep(20);
  }
  ASSERT_NE(control, nullptr);
  const std::string text = what.dump();
  COPYDATASTRUCT data{0, static_cast<DWORD>(text.size()), const_cast<char*>(text.data())};
  SendMessageW(control, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

// A second start finds the running program, brings its main window up from
// wherever the user left it, and ends with 0 without starting the runtime.
TEST(Program, ASecondStartShowsTheRunningOneAndEnds) {
  const ProgramRun running(json::object());
  ASSERT_TRUE(running.started());
  ASSERT_TRUE(running.wait_for(event("navigation_completed", "view", 0)));
  const HWND main = main_hwnd();
  for (const char* left : {"minimized", "hidden in the tray"}) {
    SCOPED_TRACE(left);
    if (std::string(left) == "minimized") {
      ShowWindow(main, SW_MINIMIZE);
    } else {
      SendMessageW(main, WM_CLOSE, 0, 0);
    }
    ASSERT_FALSE(IsWindowVisible(main) != FALSE && IsIconic(main) == FALSE);
    const ProgramRun second(json::object());
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait_for_exit(), std::optional<DWORD>(0)) << second.diagnostics();
    EXPECT_FALSE(first(second.record(), event("create_environment")));
    EXPECT_FALSE(first(second.record(), event("version_asked")));
    for (int round = 0; round < 500 && (IsWindowVisible(main) == FALSE || IsIconic(main));
         ++round) {
      Sleep(10);
    }
    EXPECT_TRUE(IsWindowVisible(main) != FALSE && IsIconic(main) == FALSE);
  }
  PostMessageW(tray_owner(), WM_COMMAND, kQuitItem, 0);
  EXPECT_EQ(running.wait_for_exit(), std::optional<DWORD>(0)) << running.diagnostics();
}

TEST(Program, StartsOverAnInstanceThatCrashed) {
  {
    const ProgramRun crashed(json::object());
    ASSERT_TRUE(crashed.started());
    ASSERT_TRUE(crashed.wait_for(event("navigation_completed", "view", 0)));
    crashed.kill();
  }
  const ProgramRun next(json::object());
  ASSERT_TRUE(next.started());
  ASSERT_TRUE(next.wait_for(event("navigation_completed", "view", 0))) << next.diagnostics();
  for (int round = 0; round < 500 && tray_owner() == nullptr; ++round) Sleep(20);
  PostMessageW(tray_owner(), WM_COMMAND, kQuitItem, 0);
  EXPECT_EQ(next.wait_for_exit(), std::optional<DWORD>(0)) << next.diagnostics();
}

// The runtime's browser process ends: the program makes the runtime anew,
// and tells the user (then ends) only when that fails twice in a row.
struct RestartCase {
  const char* name;
  json config;
  bool recovers;
};

class RuntimeRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RuntimeRestart, TriesTwiceBeforeTellingTheUser) {
  const RestartCase& restart = GetParam();
  const DialogWatcher watcher;
  const ProgramRun run(restart.config);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for(event("navigation_completed", "view", 0)));
  tell_double({{"do", "process_failed"}, {"view", 0}, {"kind", 0}});
  if (restart.recovers) {
    ASSERT_TRUE(run.wait_for(event("navigation_completed")) && run.wait_for([](const json& entry) {
      return entry.value("event", "") == "navigation_completed" && entry["view"].get<int>() > 0;
    })) << run.diagnostics();
    PostMessageW(tray_owner(), WM_COMMAND, kQuitItem, 0);
    EXPECT_EQ(run.wait_for_exit(), std::optional<DWORD>(0)) << run.diagnostics();
    EXPECT_FALSE(watcher.shown());
    return;
  }
  const auto code = run.wait_for_exit();
  ASSERT_TRUE(code) << "the program did not end";
  EXPECT_NE(*code, 0U);
  for (int round = 0; round < 100 && !watcher.shown(); ++round) Sleep(20);
  EXPECT_TRUE(watcher.shown());
  EXPECT_NE(watcher.text().find(L"无法启动 Microsoft Edge WebView2"), std::wstring::npos);
  // The first environment and two more tries, no third.
  EXPECT_EQ(all(run.record(), event("create_environment")).size(), 3U);
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, RuntimeRestart,
    ::testing::Values(
        RestartCase{"environment_fails_once",
                    json{{"fail", "environment_completion"}, {"fail_from", 2}, {"fail_times", 1}},
                    true},
        RestartCase{"environment_fails_twice",
                    json{{"fail", "environment_completion"}, {"fail_from", 2}}, false},
        RestartCase{"web_view_fails_twice",
                    json{{"fail", "controller_completion"}, {"fail_from", 2}}, false}),
    [](const auto& test) { return std::string(test.param.name); });

// A creation step of the runtime fails: what the user sees, and how the
// program ends.
struct CreationFailure {
  const char* step;
  bool ends;               // the program ends by itself, with a failure status
  const char* diagnostic;  // on standard error
  const wchar_t* message;  // in the message box; nullptr: none
};

class ProgramFailure : public ::testing::TestWithParam<CreationFailure> {};

TEST_P(ProgramFailure, EndsAsItShould) {
  const CreationFailure& failure = GetParam();
  const DialogWatcher watcher;
  const ProgramRun run(json{{"fail", failure.step}});
  ASSERT_TRUE(run.started());
  if (!failure.ends) {
    // The program goes on; the tray ends it.
    ASSERT_TRUE(run.wait_for(event("navigation_completed", "view", 0)));
    for (int round = 0; round < 500 && tray_owner() == nullptr; ++round) Sleep(20);
    PostMessageW(tray_owner(), WM_COMMAND, kQuitItem, 0);
  }
  const auto code = run.wait_for_exit();
  ASSERT_TRUE(code) << "the program did not end";
  const std::string diagnostics = run.diagnostics();
  if (failure.ends) {
    EXPECT_NE(*code, 0U);
  } else {
    EXPECT_EQ(*code, 0U);
  }
  EXPECT_NE(diagnostics.find(failure.diagnostic), std::string::npos) << diagnostics;
  if (failure.message != nullptr) {
    for (int round = 0; round < 100 && !watcher.shown(); ++round) Sleep(20);
    EXPECT_TRUE(watcher.shown());
    EXPECT_NE(watcher.text().find(failure.message), std::wstring::npos);
  }
  const json entries = run.record();
  // Nothing else is tried: one environment at most, no second attempt.
  EXPECT_LE(all(entries, event("create_environment")).size(), 1U);
  EXPECT_TRUE(all(entries, event("wrong_thread")).empty());
}

INSTANTIATE_TEST_SUITE_P(
    CreationFailures, ProgramFailure,
    ::testing::Values(
        CreationFailure{"runtime_missing", true, "the WebView2 runtime is not installed",
                        L"WebView2 运行时"},
        CreationFailure{"environment_completion", true, "creating the WebView2 environment failed",
                        L"无法启动 Microsoft Edge WebView2"},
        CreationFailure{"controller_call", true, "creating the web view of `main` failed",
                        L"无法启动 Microsoft Edge WebView2"},
        CreationFailure{"controller_completion", true, "creating the web view of `main` failed",
                        L"无法启动 Microsoft Edge WebView2"},
        CreationFailure{"script_registration", false, "the script bridge", nullptr}),
    [](const auto& test) { return std::string(test.param.step); });

}  // namespace
}  // namespace mirevane
