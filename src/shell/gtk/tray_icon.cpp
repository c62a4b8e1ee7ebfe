/*
 * Decides once which notification-area icon the desktop gets, builds it, and carries its events to
 * the program's handlers. choose_tray prefers a StatusNotifierWatcher on the session bus, then an
 * XEmbed tray on the default display, and otherwise returns Absent with a reason naming why each
 * failed. make_tray_icon turns that kind into an icon object, and TrayEvents runs each handler
 * inside guarded so no exception reaches GLib's dispatch.
 */
#include "shell/gtk/tray_icon.hpp"

#include <gdk/gdk.h>

#include <exception>
#include <string>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/gtk_tray.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/sni_tray.hpp"
#include "shell/gtk/x11.hpp"

namespace mirevane::shell::gtk {
namespace {

bool has_status_notifier_watcher(GDBusConnection* bus) {
  if (bus == nullptr) return false;
  // A blocking bus call with a 2000 ms timeout; an error or timeout yields null and counts as no
  // watcher.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kStatusNotifierWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

class NoTrayIcon final : public TrayIcon {};

}  // namespace

TrayChoice choose_tray(GDBusConnection* bus) {
  // A bus-based host wins over XEmbed even on X11. Null bus already fails inside the probe.
  if (has_status_notifier_watcher(bus)) return {TrayKind::StatusNotifier, {}};
  GdkDisplay* display = gdk_display_get_default();
  if (has_xembed_tray(display)) return {TrayKind::XEmbed, {}};
  // With no bus on Wayland, the reason reads "no session bus and no XEmbed tray outside X11".
  const std::string bus_part =
      bus == nullptr ? "no session bus" : "no StatusNotifierWatcher on the session bus";
  const std::string display_part =
      is_x11(display) ? "no XEmbed system tray on the display" : "no XEmbed tray outside X11";
  return {TrayKind::Absent, bus_part + " and " + display_part};
}

// Both are called from GLib's dispatch: nothing may unwind through it.
void TrayEvents::tray_event(TrayEvent event) const {
  // An unset handler drops the event silently.
  if (!builder_.on_tray_event) return;
  guarded("the tray event handler", [&] { builder_.on_tray_event(Tray(backend_, id_), event); });
}

void TrayEvents::menu_event(const std::string& item_id) const {
  if (!builder_.on_menu_event) return;
  guarded("the menu event handler",
          [&] { builder_.on_menu_event(App(backend_), MenuEvent{item_id}); });
}

void TrayEvents::click(MouseButton button) const {
  tray_event({TrayEvent::Kind::Click, button, ButtonState::Down});
  tray_event({TrayEvent::Kind::Click, button, ButtonState::Up});
}

std::unique_ptr<TrayIcon> make_tray_icon(TrayKind kind, GDBusConnection* bus, TrayEvents events) {
  switch (kind) {
    case TrayKind::StatusNotifier:
      // The StatusNotifier kind from choose_tray implies a non-null bus.
      return std::make_unique<SniTray>(retain(bus), std::move(events));
    case TrayKind::XEmbed:
      return std::make_unique<GtkTray>(std::move(events));
    case TrayKind::Absent:
      break;
  }
  // Absent, and any value outside the enum, ends here.
  return std::make_unique<NoTrayIcon>();
}

}  // namespace mirevane::shell::gtk
