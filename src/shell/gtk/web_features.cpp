#include "shell/gtk/web_features.hpp"

#include <memory>

#include "shell/gtk/browser_keys.hpp"
#include "shell/gtk/file_drops.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/guard.hpp"

namespace mirevane::shell::gtk {
namespace {

struct ViewRef {
  WebFeatures* features;
  std::string label;
};

struct NotificationRef {
  std::weak_ptr<DesktopNotifier> notifier;
  std::uint64_t handle;
};

template <class T>
void free_ref(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

}  // namespace

WebFeatures::WebFeatures(GtkBackend& backend)
    : backend_(backend),
      notifier_(std::make_shared<DesktopNotifier>(backend.context().identity.product_name,
                                                  backend.context().identity.identifier)),
      permissions_(backend.page_policy()),
      downloads_(backend.page_policy(), *notifier_) {
  permissions_.watch_context(backend.web_context());
  downloads_.watch_context(backend.web_context());
}

// The web context may outlive this object.
WebFeatures::~WebFeatures() {
  g_signal_handlers_disconnect_by_data(backend_.web_context(), &permissions_);
  g_signal_handlers_disconnect_by_data(backend_.web_context(), &downloads_);
}

GtkWidget* WebFeatures::attach(GtkWindow* window, WebKitWebView* view, const std::string& label) {
  GtkWidget* content =
      add_browser_keys(window, view, [this, view, window] { print(view, window, true); });
  g_signal_connect_data(
      view, "print",
      G_CALLBACK(+[](WebKitWebView* web_view, WebKitPrintOperation*, gpointer data) -> gboolean {
        const auto* ref = static_cast<ViewRef*>(data);
        guarded("a page's print request", [&] {
          GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web_view));
          ref->features->print(web_view, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, false);
        });
        return TRUE;  // the engine's own dialog never opens
      }),
      std::make_unique<ViewRef>(ViewRef{this, label}).release(), free_ref<ViewRef>,
      G_CONNECT_DEFAULT);
  take_file_drops(view, {});
  permissions_.watch_view(view, window);
  g_signal_connect_data(
      view, "show-notification",
      G_CALLBACK(+[](WebKitWebView*, WebKitNotification* notification, gpointer data) {
        const auto* ref = static_cast<ViewRef*>(data);
        return ref->features->show_page_notification(notification, ref->label) ? TRUE : FALSE;
      }),
      std::make_unique<ViewRef>(ViewRef{this, label}).release(), free_ref<ViewRef>,
      G_CONNECT_DEFAULT);
  return content;
}

// One dialog at a time, and only when the page policy lets the request
// through. The dialog runs its own loop until the user closes it; printing
// itself goes on afterwards, with the engine holding the operation until it
// ends.
void WebFeatures::print(WebKitWebView* view, GtkWindow* window, bool by_user_key) {
  const GtkWindowImpl* owner = GtkWindowImpl::of(view);
  if (owner == nullptr) return;
  PagePolicy& policy = backend_.page_policy();
  const Requester who = owner->requester_by_activation(true);
  if (!policy.print(who, by_user_key)) return;
  const auto operation = adopt(webkit_print_operation_new(view));
  webkit_print_operation_run_dialog(operation.get(), window);
  policy.print_closed();
}

// A click on the notification brings its window up (out of the tray, if it
// was hidden there) and then raises the page's click event; a user's
// dismissal raises its close event. The page closing it takes it off the
// screen.
bool WebFeatures::show_page_notification(WebKitNotification* notification,
                                         const std::string& label) {
  const std::shared_ptr<WebKitNotification> shared(retain(notification).release(), GObjectUnref{});
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  const auto handle =
      notifier_->show({.title = title != nullptr ? title : "",
                       .body = body != nullptr ? body : "",
                       .activatable = true,
                       .actions = {},
                       .progress = std::nullopt},
                      {.activated =
                           [this, shared, label] {
                             bring_up_window(label);
                             webkit_notification_clicked(shared.get());
                           },
                       .dismissed = [shared] { webkit_notification_close(shared.get()); },
                       .chosen = nullptr});
  g_signal_connect_data(
      notification, "closed", G_CALLBACK(+[](WebKitNotification*, gpointer data) {
        const auto* ref = static_cast<NotificationRef*>(data);
        if (const auto notifier = ref->notifier.lock()) notifier->close(ref->handle);
      }),
      std::make_unique<NotificationRef>(NotificationRef{notifier_, handle}).release(),
      free_ref<NotificationRef>, G_CONNECT_DEFAULT);
  return true;
}

// The window the notification came from, or the main window when that one
// has been closed since.
void WebFeatures::bring_up_window(const std::string& label) {
  auto window = backend_.find_window(label);
  if (!window && !backend_.context().windows.empty()) {
    window = backend_.find_window(backend_.context().windows.front().label);
  }
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace mirevane::shell::gtk
