// Desktop notifications through the freedesktop notification service on the
// session bus.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/gobject_ptr.hpp"

namespace mirevane::shell::gtk {

class DesktopNotifier {
 public:
  struct Message {
    std::string title;
    std::string body;
    // Whether clicking the notification means something (its default action).
    bool activatable = false;
    // Buttons: a key the callback gets, and the label the user reads.
    std::vector<std::pair<std::string, std::string>> actions;
    // How far something has got, 0 to 100, for the service's progress bar.
    std::optional<int> progress;
  };
  struct Callbacks {
    std::function<void()> activated;                 // the user clicked it
    std::function<void()> dismissed;                 // the user closed it
    std::function<void(const std::string&)> chosen;  // the user chose an action (its key)
  };

  DesktopNotifier(std::string app_name, std::string icon_name);
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;
  ~DesktopNotifier();

  // Sends the notification and returns a handle for close(). Without a
  // session bus or a notification service the message is dropped.
  std::uint64_t show(const Message& message, Callbacks callbacks = {});
  // Puts `message` in place of the notification `handle` on the screen and
  // returns its handle; one the user has closed since comes back as a new
  // notification, under a new handle.
  std::uint64_t replace(std::uint64_t handle, const Message& message, Callbacks callbacks = {});
  // Takes a notification off the screen; no callback runs for it any more.
  void close(std::uint64_t handle);

 private:
  // One notification; its latest message goes out once the service's
  // capabilities are known and no call for it is under way, so that the
  // service always names the notification before it is replaced.
  struct Entry {
    std::uint32_t server_id = 0;  // 0 until the service has answered
    bool closed = false;
    bool in_flight = false;
    bool unsent = true;  // `message` has changed since the last call
    Message message;
    Callbacks callbacks;
  };

  bool connect();
  void ask_capabilities();
  void capabilities_known(bool body_markup);
  void send(std::uint64_t handle);
  void shown(std::uint64_t handle, std::uint32_t server_id);
  void failed(std::uint64_t handle);
  void on_signal(const char* name, GVariant* parameters);
  void close_on_server(std::uint32_t server_id);

  std::string app_name_;
  std::string icon_name_;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<GCancellable> cancellable_;
  guint subscription_ = 0;
  bool tried_ = false;
  // Whether the service reads bodies as markup; unknown until it says.
  std::optional<bool> body_markup_;
  std::uint64_t last_handle_ = 0;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace mirevane::shell::gtk
