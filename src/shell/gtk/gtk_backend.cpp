#include "shell/gtk/gtk_backend.hpp"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "config/app_context.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/gtk/web_features.hpp"

namespace mirevane::shell::gtk {

namespace {

std::string data_folder(const char* base, const std::string& identifier) {
  return (std::filesystem::path(base) / identifier).string();
}

std::string uri_for(const config::WebAddress& address) {
  if (address.kind == config::WebAddress::Kind::External) return address.value;
  std::string uri(kAppOrigin);
  if (!address.value.starts_with('/')) uri += '/';
  uri += address.value;
  return uri;
}

// A posted task with the flag that says whether the loop still takes work.
struct Task {
  std::shared_ptr<const std::atomic<bool>> exiting;
  std::function<void()> run;
};

gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  if (!task->exiting->load()) guarded("a task on the event loop", task->run);
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<Task*>(data); }

// The session bus, or null where there is none. Losing it later must not end
// the program: the window and its data outlive a restarted bus.
GObjectPtr<GDBusConnection> connect_session_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return adopt(bus);
}

}  // namespace

GtkBackend::GtkBackend() = default;
GtkBackend::~GtkBackend() {
  if (system_bus_ && sleep_subscription_ != 0) {
    g_dbus_connection_signal_unsubscribe(system_bus_.get(), sleep_subscription_);
  }
}

Status GtkBackend::init(const config::Context& context) {
  loop_thread_ = std::this_thread::get_id();
  session_bus_ = connect_session_bus();
  if (auto claimed = claim_instance(context); !claimed) return claimed;
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return error("cannot open a display: GTK could not be initialised");
  }
  choose_tray_kind();
  set_default_icon(context.icon);
  install_signal_handlers();
  if (auto created = create_web_context(context); !created) return created;
  set_up_page_policy(
      std::filesystem::path(data_folder(g_get_user_data_dir(), context.identity.identifier)) /
      "permissions.json");
  web_features_ = std::make_unique<WebFeatures>(*this);
  watch_sleep();
  return {};
}

// logind says when the machine goes to sleep and when it has woken: pages
// that wait for the network (the maintenance notice) hear of the wake-up as
// a `mirevane-resumed` event. Without a system bus or logind nothing is
// heard, and the pages' own timers still run.
void GtkBackend::watch_sleep() {
  system_bus_ = adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (!system_bus_) return;
  g_dbus_connection_set_exit_on_close(system_bus_.get(), FALSE);
  sleep_subscription_ = g_dbus_connection_signal_subscribe(
      system_bus_.get(), "org.freedesktop.login1", "org.freedesktop.login1.Manager",
      "PrepareForSleep", "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
          GVariant* parameters, gpointer self) {
        guarded("the machine's sleep", [parameters, self] {
          gboolean going_to_sleep = TRUE;
          if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
            g_variant_get(parameters, "(b)", &going_to_sleep);
          }
          if (going_to_sleep == FALSE)
            static_cast<GtkBackend*>(self)->tell_pages_the_machine_woke();
        });
      },
      this, nullptr);
}

void GtkBackend::tell_pages_the_machine_woke() {
  for (const auto& [label, window] : windows_) {
    (void)window->eval("window.dispatchEvent(new Event('mirevane-resumed'));");
  }
}

// A second start hands over to the running instance and ends here, before it
// opens a display or touches the data directory.
Status GtkBackend::claim_instance(const config::Context& context) {
  auto claimed = InstanceGuard::claim(
      session_bus_.get(), context.identity.identifier,
      data_folder(g_get_user_data_dir(), context.identity.identifier), [this] { reopen(); });
  if (!claimed) return error("checking for a running instance: " + claimed.error());
  if (!claimed.value()) {
    std::cerr << context.identity.product_name
              << " is already running; its window has been brought up" << std::endl;
    std::fflush(nullptr);
    std::exit(0);
  }
  instance_ = std::move(claimed.value());
  return {};
}

void GtkBackend::choose_tray_kind() {
  tray_ = choose_tray(session_bus_.get());
  if (without_tray()) {
    std::cerr << "no notification area (" << tray_.reason
              << "): the main window keeps its taskbar entry and closing it minimizes it"
              << std::endl;
  }
}

// Local storage and cookies live in fixed per-user folders named after the
// identifier, so the app origin's sign-in state survives a restart.
Status GtkBackend::create_web_context(const config::Context& context) {
  const std::string data_dir = data_folder(g_get_user_data_dir(), context.identity.identifier);
  const std::string cache_dir = data_folder(g_get_user_cache_dir(), context.identity.identifier);
  auto data_manager = adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  webkit_website_data_manager_set_tls_errors_policy(data_manager.get(),
                                                    WEBKIT_TLS_ERRORS_POLICY_FAIL);
  web_context_ = adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));

  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data_manager.get());
  const std::string cookie_file = (std::filesystem::path(data_dir) / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);

  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context_.get(), scheme.c_str(), answer_app_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The windows show third-party pages: their web processes run in
  // WebKit's sandbox (bubblewrap, with D-Bus filtered by xdg-dbus-proxy).
  webkit_web_context_set_sandbox_enabled(web_context_.get(), TRUE);
  return {};
}

// Ctrl+C in a terminal and a session logout end the program as the tray's
// quit item does.
void GtkBackend::install_signal_handlers() {
  const auto quit = [](gpointer self) -> gboolean {
    guarded("ending on a signal", [self] { static_cast<GtkBackend*>(self)->request_exit(0); });
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, quit, this);
  g_unix_signal_add(SIGTERM, quit, this);
}

void GtkBackend::set_default_icon(const config::Icon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return;
  }
  icon_ = Image{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  has_icon_ = true;
  GBytesPtr bytes(g_bytes_new(icon_.rgba.data(), icon_.rgba.size()));
  const auto pixbuf = adopt(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  gtk_window_set_default_icon(pixbuf.get());
}

void GtkBackend::answer_app_request(WebKitURISchemeRequest* request, gpointer self) {
  const bool answered = guarded("answering an app-origin request", false, [request, self] {
    const auto* backend = static_cast<GtkBackend*>(self);
    const auto& assets = backend->context().assets;
    finish_app_request(request,
                       assets ? assets(webkit_uri_scheme_request_get_uri(request), kAppOrigin)
                              : config::AssetResponse{.status = 404, .headers = {}, .body = {}});
    return true;
  });
  if (!answered) {
    // The page's load fails instead of waiting for an answer forever.
    GError* failure = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                          "the app origin could not answer this request");
    webkit_uri_scheme_request_finish_error(request, failure);
    g_error_free(failure);
  }
}

void GtkBackend::finish_app_request(WebKitURISchemeRequest* request, config::AssetResponse answer) {
  std::string content_type = "text/html";
  // The body buffer is handed to GLib and freed with the bytes object.
  auto body = std::make_unique<std::string>(std::move(answer.body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
      body.get()));
  body.release();
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = adopt(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  SoupMessageHeaders* response_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (name == "Content-Type") content_type = value;
    soup_message_headers_append(response_headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), response_headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

bool GtkBackend::on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

// An idle source always waits for the loop to dispatch it, on the loop's
// thread; invoking the context directly would run the task at once on the
// calling thread whenever no thread owns the context (before the loop
// starts, while it drains at exit).
void GtkBackend::post(std::function<void()> task) {
  if (exiting_->load()) return;  // `task` is destroyed unrun
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new Task{exiting_, std::move(task)}, delete_task);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

int GtkBackend::run(const std::function<void()>& ready) {
  for (const auto& entry : context().windows) {
    if (!entry.create_at_start) continue;
    if (auto created = create_window(entry); !created) {
      fatal("creating the window `" + entry.label + "` failed", created.error());
    }
  }
  ready();
  if (!exiting_->load()) gtk_main();
  close_all_windows();
  return exit_code_;
}

void GtkBackend::request_exit(int code) {
  exit_code_ = code;
  exiting_->store(true);
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkBackend::close_all_windows() {
  trays_.clear();
  auto windows = std::move(windows_);
  for (auto& [label, window] : windows) window->destroy();
  // Let the web processes see their views go before the process ends.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

std::shared_ptr<WindowImpl> GtkBackend::find_window(std::string_view label) {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

void GtkBackend::forget_window(const std::string& label) { windows_.erase(label); }

std::shared_ptr<GtkWindowImpl> GtkBackend::adopt_window(std::shared_ptr<GtkWindowImpl> window) {
  windows_.emplace(window->label(), window);
  return window;
}

Result<std::shared_ptr<WindowImpl>> GtkBackend::create_window(const config::WindowEntry& entry) {
  if (windows_.contains(entry.label)) {
    return error("a window with label `" + entry.label + "` already exists");
  }
  auto window = adopt_window(std::make_shared<GtkWindowImpl>(
      *this, GtkWindowImpl::Options{.label = entry.label,
                                    .title = entry.title,
                                    .inner_size = entry.inner_size,
                                    .min_inner_size = entry.min_inner_size,
                                    .resizable = entry.resizable,
                                    .title_follows_page = false,
                                    .devtools = entry.devtools,
                                    .role = entry.label == config::kMainWindowLabel
                                                ? WindowRole::Main
                                                : WindowRole::Command}));
  if (entry.skip_taskbar) (void)window->set_skip_taskbar(true);
  window->load(uri_for(entry.address));
  if (entry.visible) {
    (void)window->show();
    if (entry.focus) (void)window->set_focus();
  }
  return std::shared_ptr<WindowImpl>(window);
}

int GtkBackend::open_popups() const {
  return static_cast<int>(std::ranges::count_if(
      windows_, [](const auto& entry) { return entry.second->role() == WindowRole::Popup; }));
}

// A page's request for a new browsing context (window.open, a target="_blank"
// link) that the injected scripts did not take. The page policy decides
// whether it gets a window at all; one that does is related to the page, so
// that the opener and the returned window object work, is titled by its
// origin and page, and is shown, at the size the page asked for, when the
// engine says it is ready.
WebKitWebView* GtkBackend::open_related_window(WebKitWebView* parent,
                                               WebKitNavigationAction* action) {
  const GtkWindowImpl* opener = GtkWindowImpl::of(parent);
  if (opener == nullptr) return nullptr;
  const bool gesture = action != nullptr && webkit_navigation_action_is_user_gesture(action);
  const Requester who = opener->requester_by_activation(gesture);
  if (!page_policy().popup(who, open_popups()).open) return nullptr;

  const std::string label = "popup_" + std::to_string(++popup_count_);
  auto window = adopt_window(std::make_shared<GtkWindowImpl>(
      *this,
      GtkWindowImpl::Options{
          .label = label,
          .title = context().identity.product_name,
          .inner_size = {PagePolicy::kDefaultPopupSize.width, PagePolicy::kDefaultPopupSize.height},
          .min_inner_size = std::nullopt,
          .resizable = true,
          .title_follows_page = true,
          .devtools = false,
          .role = WindowRole::Popup},
      parent));
  g_signal_connect(window->web_view(), "ready-to-show",
                   G_CALLBACK(+[](WebKitWebView* view, gpointer) {
                     guarded("showing a page's new window", [view] {
                       if (GtkWindowImpl* shown = GtkWindowImpl::of(view)) shown->show_as_popup();
                     });
                   }),
                   nullptr);
  return window->web_view();
}

GtkWindowImpl& GtkBackend::message_sender(GtkWindowImpl& receiver, std::string_view kind,
                                          std::string_view address) {
  GtkWindowImpl* showing = nullptr;
  for (const auto& [label, window] : windows_) {
    if (window->family() != receiver.family()) continue;
    if (kind == "activation" && window->is_active()) return *window;
    if (window->shows(address) && (showing == nullptr || window->is_active())) {
      showing = window.get();
    }
  }
  return showing != nullptr ? *showing : receiver;
}

std::optional<Image> GtkBackend::default_window_icon() {
  if (!has_icon_) return std::nullopt;
  return icon_;
}

Result<std::string> GtkBackend::create_tray(TrayBuilder builder) {
  if (builder.icon.rgba.size() != std::size_t{builder.icon.width} * builder.icon.height * 4 ||
      builder.icon.width == 0) {
    return error("the tray icon needs an RGBA image");
  }
  std::string id = "tray_" + std::to_string(trays_.size() + 1);
  trays_.push_back(make_tray_icon(tray_.kind, session_bus_.get(),
                                  TrayEvents(shared_from_this(), id, std::move(builder))));
  return id;
}

}  // namespace mirevane::shell::gtk

namespace mirevane::shell {
std::shared_ptr<Backend> make_default_backend() { return std::make_shared<gtk::GtkBackend>(); }
}  // namespace mirevane::shell
