// One top-level window of the GTK backend: a GtkWindow holding a web view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/settled_flag.hpp"

namespace mirevane::shell::gtk {

class GtkBackend;

class GtkWindowImpl final : public WindowImpl, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  struct Options {
    std::string label;
    std::string title;
    config::LogicalSize inner_size;
    std::optional<config::LogicalSize> min_inner_size;
    bool resizable = true;
    bool title_follows_page = false;
    bool devtools = false;
    WindowRole role = WindowRole::Command;
  };

  // The user's latest key or button press in one of the window's documents,
  // as the bridge's world reported it.
  struct Activation {
    std::chrono::steady_clock::time_point time;
    std::string origin;
    std::string address;
    bool top_level = true;
  };

  // `related` is the web view of the page that asked for this window, if any.
  GtkWindowImpl(GtkBackend& backend, Options options, WebKitWebView* related = nullptr);
  ~GtkWindowImpl() override;

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Result<bool> is_visible() override;
  Status set_skip_taskbar(bool skip) override;
  bool skip_taskbar_settled(bool skip) const override;
  bool wait_while_skip_taskbar_settled() const override;
  Status eval(std::string script) override;
  void add_listener(WindowEventListener listener) override;
  Status add_document_script(const DocumentScript& script) override;
  Status navigate(const std::string& uri) override;
  void add_load_failure_listener(LoadFailureListener listener) override;

  void load(const std::string& uri);
  // The window that holds `view`, or null once it is gone.
  static GtkWindowImpl* of(WebKitWebView* view);
  WindowRole role() const { return role_; }
  // The window whose content manager carries this window's bridge messages:
  // WebKit gives a window that a page opened the content manager of its
  // opener, whatever the new view was made with, so the messages of a whole
  // family of pop-ups reach the handler of the window that started it.
  const std::string& family() const { return family_; }
  bool is_active() const;
  bool shows(std::string_view address) const;
  // The top-level document as a requester: its address now, and its real
  // origin as its own world reported it; "null" until the document shown has
  // reported one.
  Requester top_document(std::optional<bool> user_activation) const;
  // How long a key or button press lets a page act for the user.
  static constexpr std::chrono::seconds kActivationSpan{5};
  // The maker of a page's request: with the engine's word that it came with
  // a user gesture, the document of the latest activation; else the
  // top-level document without one.
  Requester requester_by_activation(bool gesture) const;
  // Shows a window opened for a page, at the size it asked for.
  void show_as_popup();
  // The latest activation, when it came within `within`.
  std::optional<Activation> recent_activation(std::chrono::milliseconds within) const;
  WebKitWebView* web_view() const { return web_view_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_.get()); }
  void destroy();

 private:
  GObjectPtr<WebKitUserContentManager> make_content_manager();
  static void add_bridge(WebKitUserContentManager* manager);
  void apply_size(const Options& options);
  bool alive() const { return !destroyed_; }
  bool emit(WindowEvent::Kind kind);
  void read_taskbar_hint();
  void note_taskbar_hint(bool mapped, bool hint_on_screen);
  void answer_bridge_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void update_popup_title();
  void answer_bridge_call(const Requester& who, std::string_view text,
                          WebKitScriptMessageReply* reply, JSCContext* context);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_property(GtkWidget*, GdkEventProperty* event, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction*, gpointer self);
  static void on_close(WebKitWebView*, gpointer self);
  static void on_title(GObject*, GParamSpec*, gpointer self);
  bool report_load_failure(const char* uri, const GError* error);
  bool report(const LoadFailure& failure);
  bool take_external_navigation(WebKitPolicyDecision* decision);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                       WebKitURIRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer self);
  static gboolean on_load_failed_with_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                                 GTlsCertificateFlags, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static void answer_nothing(JSCValue* message, WebKitScriptMessageReply* reply);

  GtkBackend& backend_;
  std::string label_;
  WindowRole role_;
  std::string family_;
  // The top-level document's real origin and the address it had when it
  // reported it.
  std::string document_origin_ = "null";
  std::string document_address_;
  std::optional<Activation> activation_;
  std::string requested_uri_;          // where the current top-level load started
  GObjectPtr<GtkWidget> window_;       // our own reference; destroyed explicitly
  WebKitWebView* web_view_ = nullptr;  // owned by window_
  GObjectPtr<WebKitUserContentManager> content_manager_;
  std::vector<WindowEventListener> listeners_;
  std::vector<LoadFailureListener> load_failure_listeners_;
  bool destroyed_ = false;
  bool iconified_ = false;
  // What the window manager shows of the skip-taskbar hint, learnt from its
  // own notifications (map, unmap, _NET_WM_STATE changes) on the loop thread.
  bool hint_on_screen_ = false;
  // Read and waited on by other threads: the hint needs no request now.
  SettledFlag hint_settled_;
};

}  // namespace mirevane::shell::gtk
