/*
 * Answers web pages' permission requests in the GTK backend: a view's permission-request signal
 * reaches decide, which maps the request to Permissions API kind names and asks the page policy
 * about the view's top-level document. Allow and Deny settle the request at once, while Ask opens
 * a modal dialog through ask. answered then settles every request gathered under that dialog and
 * records a definite choice with the policy. Open prompts live in prompts_, keyed by origin and
 * kinds, and each dialog's handlers find their prompt by that key rather than by pointer, so a
 * prompt already settled is simply not found. Permission-state queries and the engine's startup
 * notification lists are also filled from the policy.
 */
#include <algorithm>
#include <memory>
#include <optional>

#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/web_features.hpp"

namespace mirevane::shell::gtk {
namespace {

// The kinds a request is remembered under: the names of the web's
// Permissions API.
std::vector<std::string> kinds_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return {"notifications"};
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return {"geolocation"};
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return {"device-info"};
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media) == TRUE) {
      return {"display-capture"};
    }
    // A camera-and-microphone request yields camera and microphone, which the policy judges
    // together; a media request for neither device yields an empty list.
    std::vector<std::string> kinds;
    if (webkit_user_media_permission_is_for_video_device(media) == TRUE)
      kinds.emplace_back("camera");
    if (webkit_user_media_permission_is_for_audio_device(media) == TRUE) {
      kinds.emplace_back("microphone");
    }
    return kinds;
  }
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return {"clipboard-read"};
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return {"pointer-lock"};
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return {"protected-media"};
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) return {"storage-access"};
  return {};
}

// Carries what a dialog signal needs to find its prompt again: the owner and the key, not the
// prompt itself, which may already be gone.
struct PromptRef {
  PagePermissions* permissions;
  std::string key;
};

void free_origin_list(GList* origins) {
  g_list_free_full(origins, [](gpointer origin) {
    webkit_security_origin_unref(static_cast<WebKitSecurityOrigin*>(origin));
  });
}

// Each origin built here holds one reference, which free_origin_list releases.
GList* security_origins(const std::vector<std::string>& origins) {
  GList* list = nullptr;
  for (const auto& origin : origins) {
    list = g_list_prepend(list, webkit_security_origin_new_for_uri(origin.c_str()));
  }
  return list;
}

}  // namespace

// One open prompt and every request it answers: the same origin asking for
// the same thing again while the prompt is open waits for the same answer.
struct PagePermissions::Prompt {
  PermissionAnswer asked;
  std::vector<GObjectPtr<WebKitPermissionRequest>> requests;
  GtkWidget* dialog = nullptr;  // owned by GTK as a top-level window

  // Answers every request gathered under this prompt the same way and drops the references to
  // them, so a second settle does nothing.
  void settle(bool allow) {
    for (const auto& request : requests) {
      if (allow) {
        webkit_permission_request_allow(request.get());
      } else {
        webkit_permission_request_deny(request.get());
      }
    }
    requests.clear();
  }
};

PagePermissions::PagePermissions(PagePolicy& policy) : policy_(policy) {}

PagePermissions::~PagePermissions() {
  // Moving the map out first means the destroy handlers fired by gtk_widget_destroy below look up
  // an empty prompts_ and return; each pending request is refused.
  auto prompts = std::move(prompts_);
  for (auto& [key, prompt] : prompts) {
    prompt->settle(false);
    if (prompt->dialog != nullptr) gtk_widget_destroy(prompt->dialog);
  }
}

void PagePermissions::watch_context(WebKitWebContext* context) {
  g_signal_connect(context, "initialize-notification-permissions",
                   G_CALLBACK(+[](WebKitWebContext* web_context, gpointer self) {
                     static_cast<PagePermissions*>(self)->initialize_notifications(web_context);
                   }),
                   this);
}

// Pages that the user allowed to notify in an earlier run may do so at once,
// as `Notification.permission` tells them.
void PagePermissions::initialize_notifications(WebKitWebContext* context) {
  GList* allowed_list = security_origins(policy_.notification_origins(true));
  GList* denied_list = security_origins(policy_.notification_origins(false));
  webkit_web_context_initialize_notification_permissions(context, allowed_list, denied_list);
  free_origin_list(allowed_list);
  free_origin_list(denied_list);
}

void PagePermissions::watch_view(WebKitWebView* view, GtkWindow* window) {
  struct Handler {
    PagePermissions* permissions;
    GtkWindow* window;
  };
  // The pair is allocated per view and freed by the closure's destroy notifier when the handler
  // goes away.
  auto handler = std::make_unique<Handler>(Handler{this, window});
  g_signal_connect_data(
      view, "permission-request",
      G_CALLBACK(+[](WebKitWebView* web_view, WebKitPermissionRequest* request, gpointer data) {
        const auto* target = static_cast<Handler*>(data);
        guarded("answering a permission request",
                [&] { target->permissions->decide(web_view, target->window, request); });
        // TRUE claims the request so no default handler answers it; decide or a prompt settles it.
        return TRUE;
      }),
      handler.release(), [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); },
      G_CONNECT_DEFAULT);
  g_signal_connect(
      view, "query-permission-state",
      G_CALLBACK(+[](WebKitWebView*, WebKitPermissionStateQuery* query, gpointer self) -> gboolean {
        // FALSE leaves the query to the engine's own answer.
        return static_cast<PagePermissions*>(self)->answer_query(query) ? TRUE : FALSE;
      }),
      this);
}

// The engine asks for the top-level document (it refuses frames of other
// origins itself); its real origin, not its address, is whom the answer is
// for, so a sandboxed page at the service's address gets nothing.
void PagePermissions::decide(WebKitWebView* view, GtkWindow* window,
                             WebKitPermissionRequest* request) {
  // A view whose window is already gone gets a refusal.
  const GtkWindowImpl* owner = GtkWindowImpl::of(view);
  if (owner == nullptr) {
    webkit_permission_request_deny(request);
    return;
  }
  const PermissionAnswer answer =
      policy_.permission(owner->top_document(std::nullopt), kinds_of(request));
  switch (answer.verdict) {
    case Verdict::Allow:
      webkit_permission_request_allow(request);
      return;
    case Verdict::Deny:
      webkit_permission_request_deny(request);
      return;
    case Verdict::Ask:
      ask(window, answer, request);
      return;
  }
}

void PagePermissions::ask(GtkWindow* window, const PermissionAnswer& asked,
                          WebKitPermissionRequest* request) {
  std::string key = asked.origin;
  for (const auto& kind : asked.kinds) key += " " + kind;
  if (const auto open = prompts_.find(key); open != prompts_.end()) {
    // The request is retained so that it outlives the signal that delivered it, until the dialog
    // is answered.
    open->second->requests.push_back(retain(request));
    return;
  }
  auto prompt = std::make_unique<Prompt>();
  prompt->asked = asked;
  prompt->requests.push_back(retain(request));

  // The dialog is modal over the page's window and is destroyed with it, which reaches the destroy
  // handler below.
  GtkWidget* dialog = gtk_message_dialog_new(
      window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", asked.question.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", "您的选择会被记住。");
  gtk_window_set_title(GTK_WINDOW(dialog), "权限请求");
  GtkWidget* deny = gtk_dialog_add_button(GTK_DIALOG(dialog), "拒绝", GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "允许", GTK_RESPONSE_ACCEPT);
  // Return on a fresh prompt refuses: allowing takes a deliberate choice.
  gtk_window_set_focus(GTK_WINDOW(dialog), deny);
  prompt->dialog = dialog;
  prompts_.emplace(key, std::move(prompt));

  // Each handler gets its own PromptRef, freed by its own destroy notifier, so neither depends on
  // the other's lifetime.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
        const auto* ref = static_cast<PromptRef*>(data);
        ref->permissions->answered(ref->key, response);
      }),
      std::make_unique<PromptRef>(PromptRef{this, key}).release(),
      [](gpointer data, GClosure*) { delete static_cast<PromptRef*>(data); }, G_CONNECT_DEFAULT);
  // A prompt that goes away with its window answers no.
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        const auto* ref = static_cast<PromptRef*>(data);
        ref->permissions->answered(ref->key, GTK_RESPONSE_NONE);
      }),
      std::make_unique<PromptRef>(PromptRef{this, key}).release(),
      [](gpointer data, GClosure*) { delete static_cast<PromptRef*>(data); }, G_CONNECT_DEFAULT);
  gtk_window_present(GTK_WINDOW(dialog));
}

// Allow and deny are remembered; a prompt closed without an answer refuses
// this once and asks again next time.
void PagePermissions::answered(const std::string& key, int response) {
  const auto found = prompts_.find(key);
  if (found == prompts_.end()) return;
  // Removing the prompt before destroying the dialog makes the destroy signal that follows find no
  // key and return, so the requests are settled only once.
  const std::unique_ptr<Prompt> prompt = std::move(found->second);
  prompts_.erase(found);
  const bool allow = response == GTK_RESPONSE_ACCEPT;
  // Closing the dialog through the window manager, or its destruction, gives neither accept nor
  // reject, so the requests are refused without recording anything.
  if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) {
    policy_.remember(prompt->asked, allow);
  }
  prompt->settle(allow);
  GtkWidget* dialog = std::exchange(prompt->dialog, nullptr);
  // On GTK_RESPONSE_NONE the dialog is already being destroyed, so it is not destroyed again.
  if (dialog != nullptr && response != GTK_RESPONSE_NONE) gtk_widget_destroy(dialog);
}

// What `navigator.permissions.query` reports for the kinds this program asks
// about; other names keep the engine's answer.
bool PagePermissions::answer_query(WebKitPermissionStateQuery* query) {
  const std::string kind = webkit_permission_state_query_get_name(query);
  // Returning false before finishing hands the query back to the engine.
  if (!is_known_permission(kind)) return false;
  WebKitSecurityOrigin* security_origin = webkit_permission_state_query_get_security_origin(query);
  const GCharPtr text(security_origin ? webkit_security_origin_to_string(security_origin)
                                      : nullptr);
  // A query without an origin is judged as the origin "null".
  const std::string origin = text ? text.get() : "null";
  // Anything the switch below does not map stays denied.
  WebKitPermissionState state = WEBKIT_PERMISSION_STATE_DENIED;
  switch (policy_.query(origin, kind)) {
    case PermissionState::Granted:
      state = WEBKIT_PERMISSION_STATE_GRANTED;
      break;
    case PermissionState::Prompt:
      state = WEBKIT_PERMISSION_STATE_PROMPT;
      break;
    case PermissionState::Denied:
      break;
  }
  webkit_permission_state_query_finish(query, state);
  return true;
}

}  // namespace mirevane::shell::gtk
