// A notification-area icon (XEmbed status icon) with its menu.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "shell/backend.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/tray_icon.hpp"

namespace mirevane::shell::gtk {

// Wraps a GtkStatusIcon and forwards its clicks and menu picks to TrayEvents.
class GtkTray final : public TrayIcon {
 public:
  explicit GtkTray(TrayEvents events);
  ~GtkTray() override;

 private:
  void build_menu(const Menu& menu);
  void pop_up_menu(GdkEventButton* event);

  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  // Reports the release, then opens the menu on a right click, or on a left one when the builder
  // asks.
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static void on_item(GtkMenuItem* item, gpointer self);

  TrayEvents events_;
  GObjectPtr<GObject> status_icon_;
  // Null when the builder gave no menu; pop_up_menu then does nothing.
  GObjectPtr<GtkWidget> menu_;
};

}  // namespace mirevane::shell::gtk
