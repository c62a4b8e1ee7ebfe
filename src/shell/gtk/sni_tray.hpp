// A StatusNotifierItem on the session bus, with its menu exported over
// com.canonical.dbusmenu. The notification area (the host) draws the icon
// and the menu in its own process and calls back over the bus.
#pragma once

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/tray_icon.hpp"

namespace mirevane::shell::gtk {

inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

class SniTray final : public TrayIcon {
 public:
  SniTray(GObjectPtr<GDBusConnection> bus, TrayEvents events);
  ~SniTray() override;

 private:
  void build_menu(const Menu& menu);
  void register_with_watcher();
  GVariant* property(const char* name) const;

  static void on_method_call(GDBusConnection*, const char* sender, const char* path,
                             const char* interface, const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char* sender, const char* path,
                                   const char* interface, const char* name, GError** error,
                                   gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const char* name, const char* owner,
                                  gpointer self);
  static void on_item(DbusmenuMenuitem* item, guint timestamp, gpointer self);

  GObjectPtr<GDBusConnection> bus_;
  TrayEvents events_;
  std::string bus_name_;
  GVariantPtr pixmaps_;  // a(iiay): the icon at the sizes hosts ask for
  guint object_id_ = 0;
  guint name_id_ = 0;
  guint watch_id_ = 0;
  GObjectPtr<DbusmenuServer> menu_server_;
  std::vector<GObjectPtr<DbusmenuMenuitem>> items_;
};

}  // namespace mirevane::shell::gtk
