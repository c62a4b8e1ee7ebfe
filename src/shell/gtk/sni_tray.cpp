/*
 * Publishes a tray icon over the StatusNotifierItem bus protocol, with an optional menu served by
 * libdbusmenu. The constructor renders the builder's RGBA icon once into several ARGB pixmaps,
 * exports the item object, builds the menu, owns a name made from the process id and the events'
 * id, and watches for the watcher service. Each time the watcher appears, the item registers under
 * that name. Hosts read properties through on_get_property, which draws values from property.
 * Clicks and menu picks flow back to the TrayEvents object through on_method_call and on_item.
 */
#include "shell/gtk/sni_tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libdbusmenu-glib/menuitem.h>
#include <unistd.h>

#include <array>
#include <iostream>

namespace mirevane::shell::gtk {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// Data key under which each menu item keeps a g_strdup copy of its entry id, freed together with
// the item.
constexpr const char* kItemIdKey = "mirevane-menu-item-id";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Hosts pick the entry nearest to the size they draw at, times their scale
// factor; the full-size image keeps the icon sharp on any of them.
constexpr std::array kPixmapSizes{16, 22, 24, 32, 48, 64, 96, 128};

// Wraps RGBA bytes as 8-bit samples with alpha and a row stride of width times 4, for example 128
// bytes for a 32-pixel-wide icon; the pixbuf keeps its own ref on the bytes.
GObjectPtr<GdkPixbuf> pixbuf_from(const Image& image) {
  GBytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return adopt(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4)));
}

// One (width, height, ARGB32 in network byte order) entry.
GVariant* pixmap_entry(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  // Rows can be longer than width times channels, so each row is addressed through the stride.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<guint8> argb;
  argb.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guint8* pixel = row + static_cast<std::ptrdiff_t>(x) * channels;
      // Reorders RGBA into A, R, G, B bytes, so (10, 20, 30, 200) becomes 200, 10, 20, 30; a
      // three-channel pixbuf gets opaque alpha.
      argb.insert(argb.end(),
                  {channels == 4 ? pixel[3] : guint8{0xff}, pixel[0], pixel[1], pixel[2]});
    }
  }
  GVariant* data =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guint8));
  // Both the byte array and the tuple are floating, so the builder that adds this entry takes them
  // over.
  return g_variant_new("(ii@ay)", width, height, data);
}

GVariantPtr pixmaps_of(const Image& image) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  const auto full = pixbuf_from(image);
  // Sizes ascend, and the loop stops at the first one not smaller than the image width. A 48-pixel
  // icon yields 16, 22, 24 and 32, then the full 48 below.
  for (const int size : kPixmapSizes) {
    if (size >= static_cast<int>(image.width)) break;
    const auto scaled = adopt(gdk_pixbuf_scale_simple(full.get(), size, size, GDK_INTERP_HYPER));
    // A scale that fails is skipped rather than aborting the set.
    if (scaled) g_variant_builder_add_value(&builder, pixmap_entry(scaled.get()));
  }
  g_variant_builder_add_value(&builder, pixmap_entry(full.get()));
  // Sinking turns the floating result into a fixed ref held in pixmaps_, so property can hand out
  // the same value on every read.
  return GVariantPtr(g_variant_ref_sink(g_variant_builder_end(&builder)));
}

// Returns a new floating empty array on each call, so each property reply gets its own.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GDBusInterfaceInfo* item_interface() {
  // Parsed once; GLib keeps the node for the life of the process.
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

}  // namespace

SniTray::SniTray(GObjectPtr<GDBusConnection> bus, TrayEvents events)
    : bus_(std::move(bus)), events_(std::move(events)) {
  // Rendered once here and reused for every IconPixmap read.
  pixmaps_ = pixmaps_of(events_.builder().icon);
  // For process 1234 and id "main", this yields "org.kde.StatusNotifierItem-1234-main".
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + events_.id();

  static const GDBusInterfaceVTable vtable{on_method_call, on_get_property, nullptr, {}};
  GError* failure = nullptr;
  object_id_ = g_dbus_connection_register_object(bus_.get(), kItemPath, item_interface(), &vtable,
                                                 this, nullptr, &failure);
  // On failure the tray goes on with object_id_ 0, and the destructor then skips unregistering.
  if (object_id_ == 0) {
    std::cerr << "tray icon: cannot export " << kItemPath << ": " << failure->message << std::endl;
    g_error_free(failure);
  }
  if (events_.builder().menu) build_menu(*events_.builder().menu);
  // No callbacks are given, so whether the name was won is not observed here.
  name_id_ = g_bus_own_name_on_connection(bus_.get(), bus_name_.c_str(),
                                          G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr, nullptr,
                                          nullptr, nullptr);
  // The watcher is part of the host: when the panel restarts, the item must
  // be announced to the new one.
  watch_id_ = g_bus_watch_name_on_connection(bus_.get(), kStatusNotifierWatcher,
                                             G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                             nullptr, this, nullptr);
}

SniTray::~SniTray() {
  // Unwatching first keeps on_watcher_appeared from firing while the rest is torn down.
  g_bus_unwatch_name(watch_id_);
  g_bus_unown_name(name_id_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(bus_.get(), object_id_);
  // The server may still hold these items, so their handlers are cut off before `this` goes away.
  for (const auto& item : items_) g_signal_handlers_disconnect_by_data(item.get(), this);
}

void SniTray::build_menu(const Menu& menu) {
  // Serves the item tree at kMenuPath, the path the Menu property reports.
  menu_server_ = adopt(dbusmenu_server_new(kMenuPath));
  auto root = adopt(dbusmenu_menuitem_new());
  for (const auto& entry : menu.items) {
    auto item = adopt(dbusmenu_menuitem_new());
    dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
    dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED,
                                        entry.enabled ? TRUE : FALSE);
    // on_item reads this id back to tell the events which entry was picked.
    g_object_set_data_full(G_OBJECT(item.get()), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item),
                     this);
    dbusmenu_menuitem_child_append(root.get(), item.get());
    // Kept so the destructor can disconnect every item's handler.
    items_.push_back(std::move(item));
  }
  dbusmenu_server_set_root(menu_server_.get(), root.get());
}

void SniTray::register_with_watcher() {
  // Asynchronous and fire-and-forget: a refusal is only logged, and the call repeats whenever the
  // watcher reappears.
  g_dbus_connection_call(
      bus_.get(), kStatusNotifierWatcher, "/StatusNotifierWatcher", kStatusNotifierWatcher,
      "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* failure = nullptr;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
        if (reply != nullptr) {
          g_variant_unref(reply);
        } else {
          std::cerr << "tray icon: the notification area refused the icon: " << failure->message
                    << std::endl;
          g_error_free(failure);
        }
      },
      nullptr);
}

// Returns a new floating value for every name except IconPixmap, which is the shared fixed value;
// on_get_property handles both kinds.
GVariant* SniTray::property(const char* name) const {
  const std::string key = name;
  const TrayBuilder& builder = events_.builder();
  if (key == "Category") return g_variant_new_string("ApplicationStatus");
  // The program name, or an empty string when none is set.
  if (key == "Id") return g_variant_new_string(g_get_prgname() != nullptr ? g_get_prgname() : "");
  if (key == "Title") return g_variant_new_string(builder.tooltip.c_str());
  if (key == "Status") return g_variant_new_string("Active");
  if (key == "WindowId") return g_variant_new_int32(0);
  if (key == "IconPixmap") return pixmaps_.get();
  if (key == "OverlayIconPixmap" || key == "AttentionIconPixmap") return no_pixmaps();
  if (key == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), builder.tooltip.c_str(), "");
  }
  if (key == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // Without a menu server the object path "/" is reported.
  if (key == "Menu") return g_variant_new_object_path(menu_server_ ? kMenuPath : "/");
  // IconName, IconThemePath, OverlayIconName, AttentionIconName, AttentionMovieName and any
  // unknown name land here.
  return g_variant_new_string("");  // the icon names and the movie: none
}

void SniTray::on_method_call(GDBusConnection*, const char*, const char*, const char*,
                             const char* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer self) {
  const auto* tray = static_cast<SniTray*>(self);
  // Answer first: a handler may take a while, and the host waits for the reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The coordinates are ignored, and so are Scroll and any other method.
  const std::string name = method;
  if (name == "Activate") {
    tray->events_.click(MouseButton::Left);
  } else if (name == "SecondaryActivate") {
    tray->events_.click(MouseButton::Middle);
  } else if (name == "ContextMenu") {
    tray->events_.click(MouseButton::Right);
  }
}

GVariant* SniTray::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* name, GError**, gpointer self) {
  GVariant* value = static_cast<SniTray*>(self)->property(name);
  // GLib takes ownership of a floating value and refs a fixed one.
  return g_variant_is_floating(value) ? value : g_variant_ref(value);
}

void SniTray::on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self) {
  // Called on each appearance of the watcher, including when a restarted panel brings up a new
  // one.
  static_cast<SniTray*>(self)->register_with_watcher();
}

void SniTray::on_item(DbusmenuMenuitem* item, guint, gpointer self) {
  // Null for an item that carries no id, such as the root; such items are ignored.
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id != nullptr) static_cast<SniTray*>(self)->events_.menu_event(id);
}

}  // namespace mirevane::shell::gtk
