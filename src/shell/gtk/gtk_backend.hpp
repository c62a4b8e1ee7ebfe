// The GTK 3 + WebKitGTK 4.1 backend of the window shell.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/tray_icon.hpp"

namespace mirevane::shell::gtk {

class GtkWindowImpl;
class InstanceGuard;
class WebFeatures;

// The app origin on this platform: WebKitGTK refuses handlers for http, so
// the bundle is served under a custom scheme of its own.
inline constexpr std::string_view kAppScheme = "mirevane";
inline constexpr std::string_view kAppOrigin = "mirevane://localhost";

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Status init(const config::Context& context) override;
  bool on_loop_thread() const override;
  void post(std::function<void()> task) override;
  int run(const std::function<void()>& ready) override;
  void request_exit(int code) override;

  std::shared_ptr<WindowImpl> find_window(std::string_view label) override;
  Result<std::shared_ptr<WindowImpl>> create_window(const config::WindowEntry& entry) override;
  std::optional<Image> default_window_icon() override;
  Result<std::string> create_tray(TrayBuilder builder) override;
  std::string app_origin() const override { return std::string(kAppOrigin); }

  // Used by the windows.
  WebKitWebContext* web_context() const { return web_context_.get(); }
  WebFeatures& web_features() { return *web_features_; }
  void forget_window(const std::string& label);
  // Opens a page's new-window request in a window of its own.
  WebKitWebView* open_related_window(WebKitWebView* parent, WebKitNavigationAction* action);
  // The window of `receiver`'s family that sent a bridge message: a press
  // happens in the window that has the focus; a document's report and call
  // come from the window that shows its address. `receiver` when none does.
  GtkWindowImpl& message_sender(GtkWindowImpl& receiver, std::string_view kind,
                                std::string_view address);
  int open_popups() const;
  std::shared_ptr<GtkWindowImpl> adopt_window(std::shared_ptr<GtkWindowImpl> window);
  // With no notification area to bring a window back from, windows keep
  // their taskbar entries and are minimized where they would be hidden.
  bool without_tray() const { return tray_.kind == TrayKind::Absent; }

 private:
  Status create_web_context(const config::Context& context);
  Status claim_instance(const config::Context& context);
  void choose_tray_kind();
  void watch_sleep();
  void tell_pages_the_machine_woke();
  void install_signal_handlers();
  void set_default_icon(const config::Icon& icon);
  void close_all_windows();
  static void answer_app_request(WebKitURISchemeRequest* request, gpointer self);
  static void finish_app_request(WebKitURISchemeRequest* request, config::AssetResponse answer);

  std::thread::id loop_thread_;
  int exit_code_ = 0;
  GObjectPtr<WebKitWebContext> web_context_;
  std::unique_ptr<WebFeatures> web_features_;  // outlives every window, not the context
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows_;
  GObjectPtr<GDBusConnection> session_bus_;  // null without a session bus
  GObjectPtr<GDBusConnection> system_bus_;   // null without a system bus
  guint sleep_subscription_ = 0;
  std::unique_ptr<InstanceGuard> instance_;
  TrayChoice tray_;
  std::vector<std::unique_ptr<TrayIcon>> trays_;
  // Set once exit is requested; shared with the tasks still queued.
  std::shared_ptr<std::atomic<bool>> exiting_ = std::make_shared<std::atomic<bool>>(false);
  unsigned popup_count_ = 0;
  bool has_icon_ = false;
  Image icon_;
};

}  // namespace mirevane::shell::gtk
