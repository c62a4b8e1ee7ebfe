// The notification-area icons of the GTK backend, behind one face: which
// kind a desktop gets is decided once, when the program starts.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "shell/backend.hpp"

namespace mirevane::shell::gtk {

enum class TrayKind {
  StatusNotifier,  // org.kde.StatusNotifierItem over the session bus
  XEmbed,          // GtkStatusIcon in an X11 system tray
  Absent,          // no notification area: windows must stay reachable without one
};

struct TrayChoice {
  TrayKind kind = TrayKind::Absent;
  std::string reason;  // for TrayKind::Absent: why no notification area was found
};

// Looks for a notification area on the session bus (may be null) and the display.
TrayChoice choose_tray(GDBusConnection* bus);

class TrayIcon {
 public:
  TrayIcon() = default;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  virtual ~TrayIcon() = default;
};

// Routes a tray's clicks and menu choices to the program's handlers.
class TrayEvents {
 public:
  TrayEvents(std::shared_ptr<Backend> backend, std::string id, TrayBuilder builder)
      : backend_(std::move(backend)), id_(std::move(id)), builder_(std::move(builder)) {}

  const std::string& id() const { return id_; }
  const TrayBuilder& builder() const { return builder_; }
  void tray_event(TrayEvent event) const;
  void menu_event(const std::string& item_id) const;
  // A click as a host reports it in one call: the press, then the release.
  void click(MouseButton button) const;

 private:
  std::shared_ptr<Backend> backend_;
  std::string id_;
  TrayBuilder builder_;
};

// The icon of the kind chosen at start; for TrayKind::Absent an icon that shows nothing.
std::unique_ptr<TrayIcon> make_tray_icon(TrayKind kind, GDBusConnection* bus, TrayEvents events);

}  // namespace mirevane::shell::gtk
