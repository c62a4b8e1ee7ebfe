#include "shell/gtk/gtk_window.hpp"

#include "shell/bridge.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/web_features.hpp"
#include "shell/gtk/x11.hpp"

namespace mirevane::shell::gtk {

extern const std::string_view kBridgeScript;        // bridge.js, embedded at build time
extern const std::string_view kBridgeWorldScript;   // bridge-world.js, embedded at build time
extern const std::string_view kEngineGuardsScript;  // engine-guards.js, embedded at build time

namespace {

// The message handler lives in a script world of its own: the page's scripts
// and every frame's scripts cannot see it. Only the bridge's own script runs
// in that world, and only in top-level documents.
constexpr const char* kBridgeHandler = "mirevane";
constexpr const char* kBridgeWorld = "mirevane-bridge";
constexpr const char* kViewKey = "mirevane-window";

// The world script with the bridge's size limit written in.
std::string bridge_world_script() {
  std::string text(kBridgeWorldScript);
  const std::string_view mark = "@MAX_MESSAGE_BYTES@";
  if (const auto at = text.find(mark); at != std::string::npos) {
    text.replace(at, mark.size(), std::to_string(kMaxBridgeMessageBytes));
  }
  return text;
}

struct ReplyRef {
  explicit ReplyRef(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  ReplyRef(const ReplyRef&) = delete;
  ReplyRef& operator=(const ReplyRef&) = delete;
  ~ReplyRef() { webkit_script_message_reply_unref(reply); }
  WebKitScriptMessageReply* reply;
};

// A reply still owed to a page, with the script context it answers into.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(retain(c)) {}
  ReplyRef reply;
  GObjectPtr<JSCContext> context;
};

// Adds a script that runs at the start of every top-level document, in the
// page's own world or, when `world` is given, in that world.
void add_user_script(WebKitUserContentManager* manager, std::string_view source,
                     const char* world = nullptr) {
  const std::string text(source);
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

GtkWindowImpl::GtkWindowImpl(GtkBackend& backend, Options options, WebKitWebView* related)
    : backend_(backend),
      label_(options.label),
      role_(options.role),
      family_(related != nullptr && of(related) != nullptr ? of(related)->family_ : options.label) {
  content_manager_ = make_content_manager();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.devtools ? TRUE : FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, backend_.context().console_to_stdout ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The pages are plain 2D documents. Software rendering draws them on every
  // X server, including those without a usable GL stack (virtual machines,
  // remote displays), where the accelerated path shows an empty window, and it
  // keeps the web process smaller.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* view = nullptr;
  if (related != nullptr) {
    view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                "user-content-manager", content_manager_.get(), nullptr));
  } else {
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.web_context(),
                                   "settings", settings, "user-content-manager",
                                   content_manager_.get(), nullptr));
  }
  g_object_unref(settings);
  web_view_ = WEBKIT_WEB_VIEW(view);
  g_object_set_data(G_OBJECT(web_view_), kViewKey, this);

  window_ = retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(gtk_window(), options.title.c_str());
  gtk_window_set_role(gtk_window(), label_.c_str());
  apply_size(options);
  gtk_container_add(GTK_CONTAINER(window_.get()),
                    backend_.web_features().attach(gtk_window(), web_view_, label_));

  g_signal_connect(window_.get(), "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_.get(), "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_.get(), "window-state-event", G_CALLBACK(on_window_state), this);
  gtk_widget_add_events(window_.get(), GDK_PROPERTY_CHANGE_MASK | GDK_STRUCTURE_MASK);
  if (backend_.without_tray() || !is_x11(gtk_widget_get_display(window_.get()))) {
    hint_settled_.set(true);  // nothing is ever sent for the hint here
  }
  g_signal_connect(window_.get(), "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_.get(), "unmap-event", G_CALLBACK(on_unmap), this);
  g_signal_connect(window_.get(), "property-notify-event", G_CALLBACK(on_property), this);
  g_signal_connect(window_.get(), "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_.get(), "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(web_view_, "close", G_CALLBACK(on_close), this);
  if (options.title_follows_page) {
    g_signal_connect(web_view_, "notify::title", G_CALLBACK(on_title), this);
    g_signal_connect(web_view_, "notify::uri", G_CALLBACK(on_title), this);
  }
  g_signal_connect(content_manager_.get(), "script-message-with-reply-received::mirevane",
                   G_CALLBACK(on_bridge_message), this);
  g_signal_connect(web_view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(web_view_, "resource-load-started", G_CALLBACK(on_resource_load_started), this);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "load-failed-with-tls-errors",
                   G_CALLBACK(on_load_failed_with_tls_errors), this);
}

GtkWindowImpl::~GtkWindowImpl() {
  g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
  if (web_view_ != nullptr) g_signal_handlers_disconnect_by_data(web_view_, this);
  g_signal_handlers_disconnect_by_data(window_.get(), this);
  if (!destroyed_) gtk_widget_destroy(window_.get());
}

GObjectPtr<WebKitUserContentManager> GtkWindowImpl::make_content_manager() {
  auto manager = adopt(webkit_user_content_manager_new());
  // Ahead of every other script, so that no page script runs before it.
  add_user_script(manager.get(), kEngineGuardsScript);
  add_bridge(manager.get());
  return manager;
}

// The page's half of the bridge (the global object) talks by DOM events to
// the half in the bridge's world, which alone can reach the handler and
// which adds the address of the document it runs in.
void GtkWindowImpl::add_bridge(WebKitUserContentManager* manager) {
  add_user_script(manager, kBridgeScript);
  add_user_script(manager, bridge_world_script(), kBridgeWorld);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler,
                                                                         kBridgeWorld);
}

void GtkWindowImpl::apply_size(const Options& options) {
  gtk_window_set_default_size(gtk_window(), static_cast<int>(options.inner_size.width),
                              static_cast<int>(options.inner_size.height));
  if (options.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(options.min_inner_size->width);
    geometry.min_height = static_cast<int>(options.min_inner_size->height);
    gtk_window_set_geometry_hints(gtk_window(), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(gtk_window(), options.resizable ? TRUE : FALSE);
}

void GtkWindowImpl::load(const std::string& uri) {
  webkit_web_view_load_uri(web_view_, uri.c_str());
}

void GtkWindowImpl::destroy() {
  if (!destroyed_) gtk_widget_destroy(window_.get());
}

namespace {
Error closed_window(const std::string& label) {
  return error("the window `" + label + "` has been closed");
}
}  // namespace

// Without a notification area, hiding would lose the window: it is minimized
// instead, and showing brings it back from there. A minimized window is
// restored too: without a taskbar button nothing else would bring it back.
Status GtkWindowImpl::show() {
  if (!alive()) return closed_window(label_);
  gtk_widget_show_all(window_.get());
  if (iconified_ || backend_.without_tray()) {
    gtk_window_deiconify(gtk_window());
    iconified_ = false;
  }
  return {};
}

Status GtkWindowImpl::hide() {
  if (!alive()) return closed_window(label_);
  if (backend_.without_tray()) {
    gtk_window_iconify(gtk_window());
  } else {
    gtk_widget_hide(window_.get());
  }
  return {};
}

// Presenting restores a minimized window and raises it.
Status GtkWindowImpl::set_focus() {
  if (!alive()) return closed_window(label_);
  gtk_window_present_with_time(gtk_window(), gtk_get_current_event_time());
  gtk_widget_grab_focus(GTK_WIDGET(web_view_));
  return {};
}

// A minimized window is not on the screen: a left click on the tray icon
// brings it back rather than hiding it.
Result<bool> GtkWindowImpl::is_visible() {
  if (!alive()) return closed_window(label_);
  return gtk_widget_get_visible(window_.get()) == TRUE && !iconified_;
}

// GTK skips a request for the value it already holds, so the hint is also
// sent to the X window directly: a repeated request then restores a hint that
// something outside cleared. It is sent only when the window manager does not
// show it already (we follow its _NET_WM_STATE), so a guard that repeats the
// request costs the X server nothing while nothing changes. An unmapped
// window has no taskbar button, and GTK states the hint again when it maps
// the window. Without a notification area the taskbar entry is the way back
// to the window, and Wayland has no protocol for the hint: there nothing is
// sent, and a repeated request does not even reach the event loop.
Status GtkWindowImpl::set_skip_taskbar(bool skip) {
  if (!alive()) return closed_window(label_);
  if (backend_.without_tray() || !is_x11(gtk_widget_get_display(window_.get()))) return {};
  gtk_window_set_skip_taskbar_hint(gtk_window(), skip ? TRUE : FALSE);
  GdkWindow* native = gtk_widget_get_window(window_.get());
  const bool mapped = gtk_widget_get_mapped(window_.get()) == TRUE;
  if (mapped && is_x11_window(native) && hint_on_screen_ != skip) {
    gdk_window_set_skip_taskbar_hint(native, skip ? TRUE : FALSE);
  }
  return {};
}

bool GtkWindowImpl::skip_taskbar_settled(bool skip) const {
  return skip && hint_settled_.settled();
}

bool GtkWindowImpl::wait_while_skip_taskbar_settled() const {
  return hint_settled_.wait_while_settled();
}

void GtkWindowImpl::note_taskbar_hint(bool mapped, bool hint_on_screen) {
  hint_on_screen_ = hint_on_screen;
  GdkWindow* native = gtk_widget_get_window(window_.get());
  const bool sent_nothing = backend_.without_tray() || !is_x11_window(native);
  hint_settled_.set(sent_nothing || !mapped || hint_on_screen);
}

// Called when the window manager changed _NET_WM_STATE, mapped or unmapped
// the window: the only times the answer can change.
void GtkWindowImpl::read_taskbar_hint() {
  GdkWindow* native = gtk_widget_get_window(window_.get());
  note_taskbar_hint(gtk_widget_get_mapped(window_.get()) == TRUE, x11_skips_taskbar(native));
}

Status GtkWindowImpl::eval(std::string script) {
  if (!alive()) return closed_window(label_);
  webkit_web_view_evaluate_javascript(web_view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

void GtkWindowImpl::add_listener(WindowEventListener listener) {
  listeners_.push_back(std::move(listener));
}

bool GtkWindowImpl::emit(WindowEvent::Kind kind) {
  WindowEvent event(kind);
  const auto listeners = listeners_;  // a listener may add another
  for (const auto& listener : listeners) listener(event);
  return event.close_prevented();
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  return guarded("the close request", FALSE, [self] {
    auto* window = static_cast<GtkWindowImpl*>(self);
    const auto keep = window->shared_from_this();
    return window->emit(WindowEvent::Kind::CloseRequested) ? TRUE : FALSE;
  });
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkWindowImpl*>(self);
  const auto keep = window->shared_from_this();
  window->destroyed_ = true;
  window->hint_settled_.end();
  // The web view goes with its window; nothing may reach it after this.
  g_object_set_data(G_OBJECT(window->web_view_), kViewKey, nullptr);
  g_signal_handlers_disconnect_by_data(window->web_view_, window);
  window->web_view_ = nullptr;
  guarded("the window's destroyed event", [window] { window->emit(WindowEvent::Kind::Destroyed); });
  window->backend_.forget_window(window->label_);
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->iconified_ =
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean GtkWindowImpl::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->read_taskbar_hint();
  return FALSE;
}

// Hidden by us, the window is unmapped for GTK too and has no taskbar entry;
// minimized, it is unmapped on the X server only and keeps its entry, so the
// hint is still watched.
gboolean GtkWindowImpl::on_unmap(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->read_taskbar_hint();
  return FALSE;
}

gboolean GtkWindowImpl::on_property(GtkWidget*, GdkEventProperty* event, gpointer self) {
  if (event->atom == gdk_atom_intern_static_string("_NET_WM_STATE")) {
    static_cast<GtkWindowImpl*>(self)->read_taskbar_hint();
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  guarded("the focus event",
          [self] { static_cast<GtkWindowImpl*>(self)->emit(WindowEvent::Kind::Focused); });
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  guarded("the focus event",
          [self] { static_cast<GtkWindowImpl*>(self)->emit(WindowEvent::Kind::Unfocused); });
  return FALSE;
}

GtkWidget* GtkWindowImpl::on_create(WebKitWebView* view, WebKitNavigationAction* action,
                                    gpointer self) {
  return guarded("opening a page's new window", static_cast<GtkWidget*>(nullptr),
                 [view, action, self]() -> GtkWidget* {
                   WebKitWebView* opened =
                       static_cast<GtkWindowImpl*>(self)->backend_.open_related_window(view,
                                                                                       action);
                   return opened != nullptr ? GTK_WIDGET(opened) : nullptr;
                 });
}

// The size the page asked for (window.open's width and height), within the
// work area of the monitor the opener is on.
void GtkWindowImpl::show_as_popup() {
  if (!alive()) return;
  WebKitWindowProperties* properties = webkit_web_view_get_window_properties(web_view_);
  GdkRectangle asked{};
  webkit_window_properties_get_geometry(properties, &asked);
  GdkRectangle area{0, 0, PagePolicy::kDefaultPopupSize.width,
                    PagePolicy::kDefaultPopupSize.height};
  GdkDisplay* display = gtk_widget_get_display(window_.get());
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  const Size size =
      PagePolicy::popup_size(asked.width > 0 ? std::optional<int>(asked.width) : std::nullopt,
                             asked.height > 0 ? std::optional<int>(asked.height) : std::nullopt,
                             {area.width, area.height});
  gtk_window_set_default_size(gtk_window(), size.width, size.height);
  update_popup_title();
  gtk_widget_show_all(window_.get());
}

// A pop-up's title names its origin first, whatever its page calls itself.
void GtkWindowImpl::update_popup_title() {
  const char* uri = webkit_web_view_get_uri(web_view_);
  const char* title = webkit_web_view_get_title(web_view_);
  const std::string origin = document_origin(uri != nullptr ? uri : "", backend_.app_origin());
  const std::string text = PagePolicy::popup_title(origin, title != nullptr ? title : "");
  gtk_window_set_title(gtk_window(), text.c_str());
}

// What a page's request carries of its maker: the document the user last
// pressed a key or button in, when the engine says the request came with a
// user gesture; otherwise the top-level document, without an activation.
Requester GtkWindowImpl::requester_by_activation(bool gesture) const {
  if (gesture) {
    if (const auto activation = recent_activation(kActivationSpan)) {
      return Requester{.address = activation->address,
                       .origin = activation->origin,
                       .top_level = activation->top_level,
                       .user_activation = true,
                       .window = role_};
    }
  }
  return top_document(false);
}

// A page's window.close(), as the page policy answers it: the program's
// own pages ask as the user does (the main window hides to the tray), other
// pages cannot take the main window away, and windows opened for a page
// close.
void GtkWindowImpl::on_close(WebKitWebView*, gpointer self) {
  guarded("a page's close request", [self] {
    auto* window = static_cast<GtkWindowImpl*>(self);
    const auto keep = window->shared_from_this();
    switch (window->backend_.page_policy().close_request(window->top_document(std::nullopt))) {
      case CloseAnswer::Request:
        if (!window->emit(WindowEvent::Kind::CloseRequested)) window->destroy();
        return;
      case CloseAnswer::Close:
        window->destroy();
        return;
      case CloseAnswer::Ignore:
        return;
    }
  });
}

void GtkWindowImpl::on_title(GObject*, GParamSpec*, gpointer self) {
  guarded("a page's title", [self] { static_cast<GtkWindowImpl*>(self)->update_popup_title(); });
}

gboolean GtkWindowImpl::on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                                          WebKitScriptMessageReply* reply, gpointer self) {
  guarded("answering a bridge message",
          [&] { static_cast<GtkWindowImpl*>(self)->answer_bridge_message(message, reply); });
  return TRUE;
}

// The bridge's world sends "<kind>\n<real origin>\n<address>\n<rest>": both
// are read there, where page script cannot change what it reads, and
// neither a serialized origin nor a serialized URL holds a line break. Every
// message is answered, the reports with nothing.
void GtkWindowImpl::answer_bridge_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  std::string envelope;
  if (jsc_value_is_string(message)) {
    const GCharPtr text(jsc_value_to_string(message));
    envelope = text.get();
  }
  std::string_view rest(envelope);
  const auto field = [&rest]() -> std::optional<std::string_view> {
    const auto line_break = rest.find('\n');
    if (line_break == std::string_view::npos) return std::nullopt;
    const auto value = rest.substr(0, line_break);
    rest.remove_prefix(line_break + 1);
    return value;
  };
  const auto kind = field();
  const auto origin = field();
  const auto address = field();
  if (!kind || !origin || !address) {
    answer_nothing(message, reply);
    return;
  }
  GtkWindowImpl& sender = backend_.message_sender(*this, *kind, *address);
  if (kind == "call") {
    const Requester who{.address = std::string(*address),
                        .origin = std::string(*origin),
                        .top_level = true,
                        .user_activation = std::nullopt,
                        .window = sender.role_};
    sender.answer_bridge_call(who, rest, reply, jsc_value_get_context(message));
    return;
  }
  if (kind == "document") {
    sender.document_origin_ = std::string(*origin);
    sender.document_address_ = std::string(*address);
  } else if (kind == "activation") {
    sender.activation_ = Activation{.time = std::chrono::steady_clock::now(),
                                    .origin = std::string(*origin),
                                    .address = std::string(*address),
                                    .top_level = rest == "top"};
  }
  answer_nothing(message, reply);
}

void GtkWindowImpl::answer_nothing(JSCValue* message, WebKitScriptMessageReply* reply) {
  const auto nothing = adopt(jsc_value_new_null(jsc_value_get_context(message)));
  webkit_script_message_reply_return_value(reply, nothing.get());
}

void GtkWindowImpl::answer_bridge_call(const Requester& who, std::string_view text,
                                       WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = std::make_shared<PendingReply>(reply, context);
  backend_.receive_bridge_message(text, who, label_, [pending](const std::string& answer) {
    const auto value = adopt(jsc_value_new_string(pending->context.get(), answer.c_str()));
    webkit_script_message_reply_return_value(pending->reply.reply, value.get());
  });
}

bool GtkWindowImpl::is_active() const {
  return !destroyed_ && gtk_window_is_active(gtk_window()) == TRUE;
}

bool GtkWindowImpl::shows(std::string_view address) const {
  const char* uri = web_view_ != nullptr ? webkit_web_view_get_uri(web_view_) : nullptr;
  return uri != nullptr && address == uri;
}

GtkWindowImpl* GtkWindowImpl::of(WebKitWebView* view) {
  if (view == nullptr) return nullptr;
  return static_cast<GtkWindowImpl*>(g_object_get_data(G_OBJECT(view), kViewKey));
}

// The report comes from the document's start; until the shown document has
// made its own, its origin is unknown, and unknown is opaque.
Requester GtkWindowImpl::top_document(std::optional<bool> user_activation) const {
  const char* uri = web_view_ != nullptr ? webkit_web_view_get_uri(web_view_) : nullptr;
  const std::string address = uri != nullptr ? uri : "";
  const std::string& app = backend_.app_origin();
  const bool same_document =
      !document_address_.empty() &&
      document_origin(document_address_, app) == document_origin(address, app);
  return Requester{.address = address,
                   .origin = same_document ? document_origin_ : std::string("null"),
                   .top_level = true,
                   .user_activation = user_activation,
                   .window = role_};
}

std::optional<GtkWindowImpl::Activation> GtkWindowImpl::recent_activation(
    std::chrono::milliseconds within) const {
  if (!activation_ || std::chrono::steady_clock::now() - activation_->time > within) {
    return std::nullopt;
  }
  return activation_;
}

// ---- document scripts, navigation and failed loads -----------------------------

namespace {

// WebKit's URL patterns match a host but not a port: the pattern narrows the
// script to the origin's scheme and host, the check inside the script text
// (document_script_text) to the exact origin.
Result<std::string> url_pattern_for(const std::string& origin) {
  GUri* parsed = g_uri_parse(origin.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return error("not an origin: " + origin);
  const char* host = g_uri_get_host(parsed);
  std::string pattern;
  if (host != nullptr && *host != '\0') {
    const std::string host_text = host;
    pattern = std::string(g_uri_get_scheme(parsed)) + "://" +
              (host_text.find(':') != std::string::npos ? "[" + host_text + "]" : host_text) + "/*";
  }
  g_uri_unref(parsed);
  if (pattern.empty()) return error("not an origin: " + origin);
  return pattern;
}

// A failed load the user should hear about: not one that was cancelled or
// replaced, interrupted by a download or by the engine's own policy.
bool is_unreachable(const GError* error) {
  if (error == nullptr) return false;
  if (error->domain == WEBKIT_NETWORK_ERROR) return error->code != WEBKIT_NETWORK_ERROR_CANCELLED;
  return error->domain != WEBKIT_POLICY_ERROR && error->domain != WEBKIT_PLUGIN_ERROR &&
         error->domain != WEBKIT_DOWNLOAD_ERROR;
}

}  // namespace

Status GtkWindowImpl::add_document_script(const DocumentScript& script) {
  if (!alive()) return closed_window(label_);
  const auto pattern = url_pattern_for(script.origin);
  if (!pattern) return error(pattern.error());
  const char* allow_list[] = {pattern.value().c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(
      script.source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      script.stage == DocumentScript::Stage::Start ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                                   : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
      allow_list, nullptr);
  webkit_user_content_manager_add_script(content_manager_.get(), user_script);
  webkit_user_script_unref(user_script);
  return {};
}

Status GtkWindowImpl::navigate(const std::string& uri) {
  if (!alive()) return closed_window(label_);
  load(uri);
  return {};
}

void GtkWindowImpl::add_load_failure_listener(LoadFailureListener listener) {
  load_failure_listeners_.push_back(std::move(listener));
}

// True when a listener has dealt with the failure: the engine then shows no
// error page of its own.
bool GtkWindowImpl::report_load_failure(const char* uri, const GError* error) {
  if (!is_unreachable(error)) return false;
  return report(LoadFailure{.uri = uri != nullptr ? uri : "",
                            .reason = error != nullptr ? error->message : "",
                            .kind = LoadFailure::Kind::Unreachable,
                            .status = 0,
                            .requested = {}});
}

bool GtkWindowImpl::report(const LoadFailure& failure) {
  if (!alive() || load_failure_listeners_.empty()) return false;
  const auto keep = shared_from_this();
  const auto listeners = load_failure_listeners_;  // a listener may add another
  bool handled = false;
  for (const auto& listener : listeners) handled = listener(failure) || handled;
  return handled;
}

// The address a top-level load asks for is its main resource's first
// request: while the load is provisional, the web view's address may still
// be the page that started it.
void GtkWindowImpl::on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                             WebKitURIRequest* request, gpointer self) {
  if (resource != webkit_web_view_get_main_resource(view)) return;
  const char* uri = webkit_uri_request_get_uri(request);
  static_cast<GtkWindowImpl*>(self)->requested_uri_ = uri != nullptr ? uri : "";
}

// An address that no web view shows (mailto:, tel:, another application's
// scheme) never becomes a page or a window: the desktop's handler gets it
// when the page policy lets the request through, and otherwise nobody does.
bool GtkWindowImpl::take_external_navigation(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr || !PagePolicy::is_external_address(uri)) return false;
  const bool gesture = webkit_navigation_action_is_user_gesture(action) == TRUE;
  if (backend_.page_policy().hand_to_desktop(requester_by_activation(gesture))) {
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return true;
}

// A server redirect of the top-level load, from the address asked for to
// the web view's address now.
void GtkWindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  guarded("a page load", [view, event, self] {
    auto* window = static_cast<GtkWindowImpl*>(self);
    const char* uri = webkit_web_view_get_uri(view);
    const std::string address = uri != nullptr ? uri : "";
    if (event == WEBKIT_LOAD_REDIRECTED) {
      const std::string requested = std::exchange(window->requested_uri_, address);
      (void)window->report(LoadFailure{.uri = address,
                                       .reason = "redirected",
                                       .kind = LoadFailure::Kind::Redirected,
                                       .status = 0,
                                       .requested = requested});
    }
  });
}

// A top-level document that the server answered with a 5xx status: a
// listener that takes it over keeps the engine from showing the server's
// page.
gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return guarded("a page's navigation", FALSE, [decision, self]() -> gboolean {
      return static_cast<GtkWindowImpl*>(self)->take_external_navigation(decision) ? TRUE : FALSE;
    });
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  return guarded("a page's response", FALSE, [decision, self]() -> gboolean {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision) == FALSE) {
      return FALSE;
    }
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    const guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
    if (status < 500 || status > 599) return FALSE;
    const char* uri = webkit_uri_response_get_uri(response);
    const bool handled = static_cast<GtkWindowImpl*>(self)->report(
        LoadFailure{.uri = uri != nullptr ? uri : "",
                    .reason = "HTTP status " + std::to_string(status),
                    .kind = LoadFailure::Kind::ServerError,
                    .status = static_cast<int>(status),
                    .requested = {}});
    if (!handled) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  });
}

gboolean GtkWindowImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                       gpointer self) {
  try {
    return static_cast<GtkWindowImpl*>(self)->report_load_failure(uri, error) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;  // nothing may unwind into WebKit
  }
}

gboolean GtkWindowImpl::on_load_failed_with_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                                       GTlsCertificateFlags, gpointer self) {
  const GError tls_failure{.domain = G_TLS_ERROR,
                           .code = G_TLS_ERROR_BAD_CERTIFICATE,
                           .message = const_cast<gchar*>("the server's certificate was refused")};
  try {
    return static_cast<GtkWindowImpl*>(self)->report_load_failure(uri, &tls_failure) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

}  // namespace mirevane::shell::gtk
