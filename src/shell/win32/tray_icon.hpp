// A notification-area icon with its pop-up menu. A hidden window owns the
// icon: the shell sends it the icon's mouse messages, and the menu's commands
// come back to it.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/result.hpp"
#include "shell/shell.hpp"
#include "shell/win32/native.hpp"

namespace mirevane::shell::win32 {

class TrayIcon {
 public:
  // The message the shell sends for mouse events on the icon.
  static constexpr UINT kCallbackMessage = WM_APP + 2;

  struct Options {
    Image image;
    std::wstring tooltip;
    std::optional<Menu> menu;
    bool menu_on_left_click = true;
  };
  struct Callbacks {
    std::function<void(const TrayEvent&)> on_tray_event;
    std::function<void(const std::string& item_id)> on_menu_item;
  };

  static Result<std::unique_ptr<TrayIcon>> create(Options options, Callbacks callbacks);
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  ~TrayIcon();

  // The hidden window that receives the icon's and the menu's messages.
  HWND owner() const { return owner_; }
  // The menu command identifier of the item with `id`, if there is one.
  std::optional<UINT> command_of(std::string_view id) const;
  // Whether the notification area holds the icon. Until it does (no shell
  // yet at log-on, a shell that restarted and refused it) the icon is offered
  // again, less and less often.
  bool shown() const { return added_; }
  // The wait before the next offer after `failures` refusals in a row.
  static UINT retry_delay_ms(unsigned failures);

 private:
  TrayIcon(Options options, Callbacks callbacks, IconHandle icon);
  Status create_owner_window();
  Status add_to_notification_area();
  // Adds the icon, or takes it as there when the shell still has it.
  void offer_icon();
  void retry_later();
  void build_menu();
  void show_menu();
  void on_icon_message(UINT mouse_message);
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  Options options_;
  Callbacks callbacks_;
  IconHandle icon_;
  HWND owner_ = nullptr;
  HMENU menu_ = nullptr;
  std::vector<std::string> item_ids_;  // command identifier i + 1 is item_ids_[i]
  UINT taskbar_created_ = 0;
  bool added_ = false;
  unsigned refusals_ = 0;
};

}  // namespace mirevane::shell::win32
