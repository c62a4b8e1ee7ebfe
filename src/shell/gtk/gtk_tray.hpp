// A notification-area icon (XEmbed status icon) with its menu.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "shell/backend.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace mirevane::shell::gtk {

class GtkTray {
 public:
  GtkTray(std::shared_ptr<Backend> backend, std::string id, TrayBuilder builder);
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;
  ~GtkTray();

 private:
  void build_menu(const Menu& menu);
  void deliver(TrayEvent event);
  void pop_up_menu(GdkEventButton* event);

  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static void on_item(GtkMenuItem* item, gpointer self);

  std::shared_ptr<Backend> backend_;
  std::string id_;
  TrayBuilder builder_;
  GObjectPtr<GObject> status_icon_;
  GObjectPtr<GtkWidget> menu_;
};

}  // namespace mirevane::shell::gtk
