// A plain top-level Win32 window with the settings of a window entry: inner
// size and minimum inner size in logical pixels, resizable or not, the
// application icon. It reports close requests, activation, size changes, the
// machine's resumption and its destruction; what fills it (a web view) is attached by the owner.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "config/context.hpp"

namespace mirevane::shell::win32 {

class TopLevelWindow {
 public:
  struct Options {
    std::wstring title;
    config::LogicalSize inner_size;
    std::optional<config::LogicalSize> min_inner_size;
    bool resizable = true;
    HICON icon = nullptr;  // not owned; must outlive the window
  };
  struct Callbacks {
    // Returns true to keep the window open.
    std::function<bool()> close_requested;
    std::function<void(bool active)> activated;
    std::function<void(const RECT& client)> resized;
    std::function<void()> destroyed;
    // The machine woke from sleep.
    std::function<void()> resumed;
  };

  TopLevelWindow(Options options, Callbacks callbacks);
  TopLevelWindow(const TopLevelWindow&) = delete;
  TopLevelWindow& operator=(const TopLevelWindow&) = delete;
  ~TopLevelWindow();

  HWND hwnd() const { return window_; }
  bool alive() const { return window_ != nullptr; }
  // Shows the window; a minimized one is restored.
  void show() const;
  void hide() const;
  // Shown and not minimized.
  bool visible() const;
  bool minimized() const;
  // Brings the window to the front, restored if it was minimized, and gives
  // it the keyboard focus.
  void focus() const;
  // Asks to close, as the title bar's close button does.
  void request_close() const;
  void set_title(const std::wstring& title) const;
  void destroy();
  RECT client_rect() const;

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  SIZE outer_size_for(const config::LogicalSize& inner) const;

  Options options_;
  Callbacks callbacks_;
  HWND window_ = nullptr;
};

}  // namespace mirevane::shell::win32
