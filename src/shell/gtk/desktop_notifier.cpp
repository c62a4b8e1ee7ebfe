#include "shell/gtk/desktop_notifier.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace mirevane::shell::gtk {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";
constexpr std::uint32_t kDismissedByUser = 2;

struct PendingShow {
  DesktopNotifier* notifier;
  std::uint64_t handle;
};

// The service may read the body as markup; a page's text is shown as text.
std::string escaped(const std::string& text) {
  const GCharPtr markup(g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())));
  return markup.get();
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::string app_name, std::string icon_name)
    : app_name_(std::move(app_name)),
      icon_name_(std::move(icon_name)),
      cancellable_(adopt(g_cancellable_new())) {}

DesktopNotifier::~DesktopNotifier() {
  g_cancellable_cancel(cancellable_.get());
  if (!bus_) return;
  g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
  // Notifications of this run would only lead to a program that is gone.
  for (const auto& [handle, entry] : entries_) {
    if (entry.server_id != 0) close_on_server(entry.server_id);
  }
  g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
}

// The bus is looked up on first use, so a run that never notifies never
// touches it.
bool DesktopNotifier::connect() {
  if (tried_) return static_cast<bool>(bus_);
  tried_ = true;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bus_ = adopt(bus);
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), kService, kInterface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char* name,
         GVariant* parameters,
         gpointer self) { static_cast<DesktopNotifier*>(self)->on_signal(name, parameters); },
      this, nullptr);
  return true;
}

std::uint64_t DesktopNotifier::show(const Message& message, Callbacks callbacks) {
  if (!connect()) return 0;
  const std::uint64_t handle = ++last_handle_;
  entries_[handle] = Entry{.server_id = 0, .closed = false, .callbacks = std::move(callbacks)};

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (message.activatable) {
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", "打开");
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(icon_name_.c_str()));
  const std::string body = escaped(message.body);
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, icon_name_.c_str(),
                                       message.title.c_str(), body.c_str(), &actions, &hints, -1);

  auto pending = std::make_unique<PendingShow>(PendingShow{this, handle});
  g_dbus_connection_call(
      bus_.get(), kService, kPath, kInterface, "Notify", parameters, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<PendingShow> call(static_cast<PendingShow*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(error);
          // Cancelled means the notifier is gone: nothing of it may be touched.
          if (!cancelled) call->notifier->entries_.erase(call->handle);
          return;
        }
        guint32 server_id = 0;
        g_variant_get(reply, "(u)", &server_id);
        g_variant_unref(reply);
        call->notifier->shown(call->handle, server_id);
      },
      pending.release());
  return handle;
}

void DesktopNotifier::shown(std::uint64_t handle, std::uint32_t server_id) {
  const auto entry = entries_.find(handle);
  if (entry == entries_.end()) return;
  if (entry->second.closed) {
    close_on_server(server_id);
    entries_.erase(entry);
    return;
  }
  entry->second.server_id = server_id;
}

void DesktopNotifier::close(std::uint64_t handle) {
  const auto entry = entries_.find(handle);
  if (entry == entries_.end()) return;
  if (entry->second.server_id == 0) {
    // Not on screen yet: it is taken down as soon as the service names it.
    entry->second.closed = true;
    entry->second.callbacks = {};
    return;
  }
  close_on_server(entry->second.server_id);
  entries_.erase(entry);
}

void DesktopNotifier::close_on_server(std::uint32_t server_id) {
  g_dbus_connection_call(bus_.get(), kService, kPath, kInterface, "CloseNotification",
                         g_variant_new("(u)", server_id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, nullptr, nullptr);
}

// A callback may show or close notifications itself, so it runs only after
// this notifier's own books are straight.
void DesktopNotifier::on_signal(const char* name, GVariant* parameters) {
  const std::string signal = name;
  std::uint32_t server_id = 0;
  std::function<void()> callback;
  if (signal == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const char* action = nullptr;
    g_variant_get(parameters, "(u&s)", &server_id, &action);
    for (auto& [handle, entry] : entries_) {
      if (entry.server_id != server_id || std::string(action) != kDefaultAction) continue;
      callback = std::move(entry.callbacks.activated);
      entry.callbacks = {};  // a click is not also a dismissal
    }
  } else if (signal == "NotificationClosed" &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    std::uint32_t reason = 0;
    g_variant_get(parameters, "(uu)", &server_id, &reason);
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->second.server_id != server_id) continue;
      if (reason == kDismissedByUser) callback = std::move(entry->second.callbacks.dismissed);
      entries_.erase(entry);
      break;
    }
  }
  if (callback) callback();
}

}  // namespace mirevane::shell::gtk
