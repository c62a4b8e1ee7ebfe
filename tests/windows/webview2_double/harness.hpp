// What the tests against the WebView2 double share: reading its record and
// answering the message boxes the program shows.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace webview2_double::harness {

using json = nlohmann::json;
using Match = std::function<bool(const json&)>;

inline Match event(const std::string& name) {
  return [name](const json& entry) { return entry.value("event", "") == name; };
}
inline Match event(const std::string& name, const std::string& key, const json& value) {
  return [=](const json& entry) {
    return entry.value("event", "") == name && entry.contains(key) && entry[key] == value;
  };
}

inline std::vector<json> all(const json& entries, const Match& match) {
  std::vector<json> found;
  for (const auto& entry : entries) {
    if (match(entry)) found.push_back(entry);
  }
  return found;
}

inline std::optional<json> first(const json& entries, const Match& match) {
  auto found = all(entries, match);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// A message box titled "Mirevane" that some thread or process shows: its
// texts are read and it is answered with OK, as nobody sits in front of it.
class DialogWatcher {
 public:
  DialogWatcher()
      : thread_([this] {
          using namespace std::chrono_literals;
          while (!stop_) {
            if (HWND dialog = FindWindowW(L"#32770", L"Mirevane")) {
              std::wstring text;
              EnumChildWindows(
                  dialog,
                  [](HWND child, LPARAM out) {
                    wchar_t part[2048] = {};
                    GetWindowTextW(child, part, 2048);
                    *reinterpret_cast<std::wstring*>(out) += part;
                    return TRUE;
                  },
                  reinterpret_cast<LPARAM>(&text));
              text_ = text;
              shown_ = true;
              PostMessageW(dialog, WM_COMMAND, IDOK, 0);
              return;
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  DialogWatcher(const DialogWatcher&) = delete;
  DialogWatcher& operator=(const DialogWatcher&) = delete;
  ~DialogWatcher() {
    stop_ = true;
    thread_.join();
  }
  // Read once the watched code has returned.
  bool shown() const { return shown_; }
  std::wstring text() const { return shown_ ? text_ : std::wstring(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> shown_{false};
  std::wstring text_;
  std::thread thread_;
};

}  // namespace webview2_double::harness
