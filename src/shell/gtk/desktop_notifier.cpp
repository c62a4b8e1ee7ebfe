/*
 * Shows desktop notifications through the freedesktop Notifications service on the session bus and
 * routes their clicks and closings back to callbacks. Each notification is an Entry under a local
 * handle. The service's id arrives only when the Notify call answers, so an entry has at most one
 * Notify in flight, and later changes wait in unsent until shown calls send again. Nothing is sent
 * before GetCapabilities answers, because the body is escaped only for a service with body-markup;
 * capabilities_known then sends every waiting entry. on_signal matches the service's signals to
 * entries by server id.
 */
#include "shell/gtk/desktop_notifier.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "shell/gtk/guard.hpp"

namespace mirevane::shell::gtk {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";
// The NotificationClosed reason for a dismissal by the user; other reasons run no callback.
constexpr std::uint32_t kDismissedByUser = 2;

// Heap data for one Notify call. It carries the handle rather than the entry, because the entry
// may be erased before the answer comes.
struct PendingCall {
  DesktopNotifier* notifier;
  std::uint64_t handle;
};

// A service that reads bodies as markup would show a page's "<i>" as
// italics, and one that does not would show "&lt;i&gt;": the text is escaped
// for the first kind only.
std::string body_text(const std::string& text, bool markup) {
  if (!markup) return text;
  // With markup, "<i>" goes out as "&lt;i&gt;" and shows as the literal text.
  const GCharPtr escaped(g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())));
  return escaped.get();
}

GVariant* notify_parameters(const std::string& app_name, const std::string& icon_name,
                            std::uint32_t replaces, const DesktopNotifier::Message& message,
                            bool markup) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The default key is what ActionInvoked reports for a click on the notification itself;
  // on_signal routes it to activated.
  if (message.activatable) {
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", "打开");
  }
  for (const auto& [key, label] : message.actions) {
    g_variant_builder_add(&actions, "s", key.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(icon_name.c_str()));
  if (message.progress) {
    g_variant_builder_add(&hints, "{sv}", "value",
                          g_variant_new_int32(std::clamp(*message.progress, 0, 100)));
  }
  const std::string body = body_text(message.body, markup);
  // Notify's arguments: app name, id to replace (0 for a new one), icon, summary, body, actions,
  // hints, and a timeout of -1 for the service's default.
  return g_variant_new("(susssasa{sv}i)", app_name.c_str(), replaces, icon_name.c_str(),
                       message.title.c_str(), body.c_str(), &actions, &hints, -1);
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::string app_name, std::string icon_name)
    : app_name_(std::move(app_name)),
      icon_name_(std::move(icon_name)),
      cancellable_(adopt(g_cancellable_new())) {}

DesktopNotifier::~DesktopNotifier() {
  // Cancelling first makes every pending reply see G_IO_ERROR_CANCELLED and leave the destroyed
  // notifier alone.
  g_cancellable_cancel(cancellable_.get());
  if (!bus_) return;
  g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
  // Notifications of this run would only lead to a program that is gone.
  for (const auto& [handle, entry] : entries_) {
    if (entry.server_id != 0) close_on_server(entry.server_id);
  }
  // Flushing pushes out the queued CloseNotification calls before the program goes on to exit.
  g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
}

// The bus is looked up on first use, so a run that never notifies never
// touches it.
bool DesktopNotifier::connect() {
  // One attempt per notifier: a failed lookup is not retried, and every later show returns 0.
  if (tried_) return static_cast<bool>(bus_);
  tried_ = true;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bus_ = adopt(bus);
  // Subscribed before any Notify, so no signal about a new notification is missed. Every signal of
  // the interface from that path reaches on_signal.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), kService, kInterface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char* name,
         GVariant* parameters, gpointer self) {
        guarded("a notification signal",
                [&] { static_cast<DesktopNotifier*>(self)->on_signal(name, parameters); });
      },
      this, nullptr);
  ask_capabilities();
  return true;
}

void DesktopNotifier::ask_capabilities() {
  g_dbus_connection_call(
      bus_.get(), kService, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(error);
          // Cancelled means the notifier is gone: nothing of it may be touched.
          if (!cancelled) {
            guarded("the notification service's capabilities",
                    [&] { static_cast<DesktopNotifier*>(self)->capabilities_known(false); });
          }
          return;
        }
        bool markup = false;
        GVariantIter* capabilities = nullptr;
        g_variant_get(reply, "(as)", &capabilities);
        const char* capability = nullptr;
        while (g_variant_iter_loop(capabilities, "&s", &capability)) {
          // The service's capability list is scanned for body-markup; any other entries do not
          // matter here.
          markup = markup || std::string_view(capability) == "body-markup";
        }
        g_variant_iter_free(capabilities);
        g_variant_unref(reply);
        guarded("the notification service's capabilities",
                [&] { static_cast<DesktopNotifier*>(self)->capabilities_known(markup); });
      },
      this);
}

void DesktopNotifier::capabilities_known(bool body_markup) {
  body_markup_ = body_markup;
  // Entries shown before this answer are all waiting with unsent set; each is sent now.
  std::vector<std::uint64_t> waiting;
  for (const auto& [handle, entry] : entries_) waiting.push_back(handle);
  for (const auto handle : waiting) send(handle);
}

std::uint64_t DesktopNotifier::show(const Message& message, Callbacks callbacks) {
  if (!connect()) return 0;
  // Handles start at 1, leaving 0 as show's failure value.
  const std::uint64_t handle = ++last_handle_;
  entries_[handle] = Entry{.server_id = 0,
                           .closed = false,
                           .in_flight = false,
                           .unsent = true,
                           .message = message,
                           .callbacks = std::move(callbacks)};
  send(handle);
  return handle;
}

std::uint64_t DesktopNotifier::replace(std::uint64_t handle, const Message& message,
                                       Callbacks callbacks) {
  const auto entry = entries_.find(handle);
  // An unknown or closed handle gets a fresh notification, and a new handle is returned.
  if (entry == entries_.end() || entry->second.closed) return show(message, std::move(callbacks));
  entry->second.message = message;
  entry->second.callbacks = std::move(callbacks);
  // If a Notify is in flight, send returns at once. shown then sends this version under the id it
  // learns.
  entry->second.unsent = true;
  send(handle);
  return handle;
}

void DesktopNotifier::send(std::uint64_t handle) {
  const auto entry = entries_.find(handle);
  // Until the capabilities are known, the entry stays unsent and capabilities_known sends it
  // later.
  if (entry == entries_.end() || !body_markup_) return;
  Entry& notification = entry->second;
  if (notification.in_flight || notification.closed || !notification.unsent) return;
  notification.in_flight = true;
  notification.unsent = false;
  // server_id 0 asks for a new notification; a known id replaces the one on screen.
  GVariant* parameters = notify_parameters(app_name_, icon_name_, notification.server_id,
                                           notification.message, *body_markup_);
  auto pending = std::make_unique<PendingCall>(PendingCall{this, handle});
  g_dbus_connection_call(
      bus_.get(), kService, kPath, kInterface, "Notify", parameters, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Owning the PendingCall first frees it on every return path.
        const std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(error);
          // Cancelled means the notifier is gone: nothing of it may be touched.
          if (!cancelled) {
            guarded("a failed notification", [&] { call->notifier->failed(call->handle); });
          }
          return;
        }
        guint32 server_id = 0;
        g_variant_get(reply, "(u)", &server_id);
        g_variant_unref(reply);
        guarded("a shown notification", [&] { call->notifier->shown(call->handle, server_id); });
      },
      pending.release());
}

// The entry never got an id, so it is dropped along with its callbacks.
void DesktopNotifier::failed(std::uint64_t handle) { entries_.erase(handle); }

// The service may give a replaced notification a new id (when the old one
// had gone meanwhile): the latest answer names it.
void DesktopNotifier::shown(std::uint64_t handle, std::uint32_t server_id) {
  const auto entry = entries_.find(handle);
  if (entry == entries_.end()) {
    // An answer for a handle no longer kept is taken down at once.
    close_on_server(server_id);
    return;
  }
  entry->second.in_flight = false;
  entry->second.server_id = server_id;
  if (entry->second.closed) {
    close_on_server(server_id);
    entries_.erase(entry);
    return;
  }
  // Sends a change made by replace while the call was in flight; with unsent false, send does
  // nothing.
  send(handle);
}

void DesktopNotifier::close(std::uint64_t handle) {
  const auto entry = entries_.find(handle);
  if (entry == entries_.end()) return;
  if (entry->second.in_flight) {
    // Not named by the service yet: it is taken down as soon as it is.
    entry->second.closed = true;
    entry->second.callbacks = {};
    return;
  }
  // An entry with no id that is not in flight was never sent, so nothing is on screen to close.
  if (entry->second.server_id != 0) close_on_server(entry->second.server_id);
  entries_.erase(entry);
}

void DesktopNotifier::close_on_server(std::uint32_t server_id) {
  // Fire and forget: no reply type, cancellable or callback.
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
    const char* action_key = nullptr;
    g_variant_get(parameters, "(u&s)", &server_id, &action_key);
    const std::string action = action_key;
    for (auto& [handle, entry] : entries_) {
      // Id 0 never names a shown notification, so it matches nothing.
      if (entry.server_id != server_id || server_id == 0) continue;
      if (action == kDefaultAction) {
        callback = std::move(entry.callbacks.activated);
      } else if (entry.callbacks.chosen) {
        callback = [chosen = std::move(entry.callbacks.chosen), action] { chosen(action); };
      }
      entry.callbacks = {};  // a click is not also a dismissal
    }
  } else if (signal == "NotificationClosed" &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    std::uint32_t reason = 0;
    g_variant_get(parameters, "(uu)", &server_id, &reason);
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->second.server_id != server_id || server_id == 0) continue;
      // Only reason 2 calls dismissed; a close for expiry or by the program still drops the entry,
      // but silently.
      if (reason == kDismissedByUser) callback = std::move(entry->second.callbacks.dismissed);
      if (entry->second.in_flight) {
        // A replacement is on its way: it comes down as soon as it is shown.
        entry->second.closed = true;
        entry->second.callbacks = {};
      } else {
        entries_.erase(entry);
      }
      break;
    }
  }
  // Runs after the map has been updated, so a callback that calls show or close sees current
  // state.
  if (callback) callback();
}

}  // namespace mirevane::shell::gtk
