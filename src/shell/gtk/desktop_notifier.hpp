// Desktop notifications through the freedesktop notification service on the
// session bus.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "shell/gtk/gobject_ptr.hpp"

namespace mirevane::shell::gtk {

class DesktopNotifier {
 public:
  struct Message {
    std::string title;
    std::string body;
    // Whether clicking the notification means something (its default action).
    bool activatable = false;
  };
  struct Callbacks {
    std::function<void()> activated;  // the user clicked it
    std::function<void()> dismissed;  // the user closed it
  };

  DesktopNotifier(std::string app_name, std::string icon_name);
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;
  ~DesktopNotifier();

  // Sends the notification and returns a handle for close(). Without a
  // session bus or a notification service the message is dropped.
  std::uint64_t show(const Message& message, Callbacks callbacks = {});
  // Takes a notification off the screen; no callback runs for it any more.
  void close(std::uint64_t handle);

 private:
  struct Entry {
    std::uint32_t server_id = 0;  // 0 until the service has answered
    bool closed = false;
    Callbacks callbacks;
  };

  bool connect();
  void shown(std::uint64_t handle, std::uint32_t server_id);
  void on_signal(const char* name, GVariant* parameters);
  void close_on_server(std::uint32_t server_id);

  std::string app_name_;
  std::string icon_name_;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<GCancellable> cancellable_;
  guint subscription_ = 0;
  bool tried_ = false;
  std::uint64_t last_handle_ = 0;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace mirevane::shell::gtk
