// GtkStatusIcon is deprecated in GTK 3 but is the one tray facility that
// reports a left click; the deprecation is a compile-time notice only.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "shell/gtk/gtk_tray.hpp"

#include "shell/gtk/guard.hpp"

namespace mirevane::shell::gtk {
namespace {

constexpr const char* kItemIdKey = "mirevane-menu-item-id";

std::optional<MouseButton> mouse_button(guint button) {
  switch (button) {
    case 1:
      return MouseButton::Left;
    case 2:
      return MouseButton::Middle;
    case 3:
      return MouseButton::Right;
    default:
      return std::nullopt;
  }
}

GObjectPtr<GdkPixbuf> pixbuf_from(const Image& image) {
  GBytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return adopt(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4)));
}

}  // namespace

GtkTray::GtkTray(TrayEvents events) : events_(std::move(events)) {
  const TrayBuilder& builder = events_.builder();
  const auto pixbuf = pixbuf_from(builder.icon);
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf.get());
  status_icon_ = adopt(G_OBJECT(icon));
  gtk_status_icon_set_tooltip_text(icon, builder.tooltip.c_str());
  gtk_status_icon_set_title(icon, builder.tooltip.c_str());
  // No gtk_status_icon_set_name: on X11 it re-creates the icon's window
  // once a tray holds it (GDK then reports a critical on every start), and
  // the window already carries the program's own class for the tray to
  // tell it by.
  if (builder.menu) build_menu(*builder.menu);
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_release), this);
  gtk_status_icon_set_visible(icon, TRUE);
}

GtkTray::~GtkTray() {
  g_signal_handlers_disconnect_by_data(status_icon_.get(), this);
  if (menu_) gtk_widget_destroy(menu_.get());
}

void GtkTray::build_menu(const Menu& menu) {
  menu_ = retain(gtk_menu_new());
  for (const auto& item : menu.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled ? TRUE : FALSE);
    g_object_set_data_full(G_OBJECT(entry), kItemIdKey, g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), entry);
  }
  gtk_widget_show_all(menu_.get());
}

void GtkTray::pop_up_menu(GdkEventButton* event) {
  if (!menu_) return;
  gtk_menu_popup_at_pointer(GTK_MENU(menu_.get()), reinterpret_cast<GdkEvent*>(event));
}

// One press and one release make one click; a double click reports its second
// press as a double click.
gboolean GtkTray::on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  const auto button = mouse_button(event->button);
  if (!button) return FALSE;
  if (event->type == GDK_2BUTTON_PRESS) {
    tray->events_.tray_event({TrayEvent::Kind::DoubleClick, *button, ButtonState::Down});
  } else if (event->type == GDK_BUTTON_PRESS) {
    tray->events_.tray_event({TrayEvent::Kind::Click, *button, ButtonState::Down});
  }
  return TRUE;
}

gboolean GtkTray::on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  const auto button = mouse_button(event->button);
  if (!button) return FALSE;
  tray->events_.tray_event({TrayEvent::Kind::Click, *button, ButtonState::Up});
  const bool opens_menu =
      *button == MouseButton::Right ||
      (*button == MouseButton::Left && tray->events_.builder().menu_on_left_click);
  if (opens_menu) tray->pop_up_menu(event);
  return TRUE;
}

void GtkTray::on_item(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id != nullptr) tray->events_.menu_event(id);
}

}  // namespace mirevane::shell::gtk
