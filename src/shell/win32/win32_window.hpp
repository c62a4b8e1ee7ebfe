// One top-level window of the Windows backend: a Win32 window holding a
// WebView2 controller. The controller is created asynchronously; scripts
// asked for before the first document exists run once it has loaded.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.hpp"
#include "shell/win32/com.hpp"
#include "shell/win32/top_level_window.hpp"
#include "shell/win32/webview2.hpp"

namespace mirevane::shell::win32 {

class Win32Backend;

class Win32WindowImpl final : public WindowImpl,
                              public std::enable_shared_from_this<Win32WindowImpl> {
 public:
  struct Options {
    std::string label;
    std::string title;
    config::LogicalSize inner_size;
    std::optional<config::LogicalSize> min_inner_size;
    bool resizable = true;
    bool zoom_hotkeys = false;
    bool devtools = false;
    std::string first_uri;
    // A window the program starts with: it cannot do without its web view.
    bool required = false;
    WindowRole role = WindowRole::Command;
    // For a pop-up: the runtime's request that its web view answers, instead
    // of a first navigation (the runtime loads the page into it).
    ComPtr<ICoreWebView2NewWindowRequestedEventArgs> opened_for;
  };

  static std::shared_ptr<Win32WindowImpl> create(Win32Backend& backend, Options options);
  ~Win32WindowImpl() override;

  const std::string& label() const override { return options_.label; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Result<bool> is_visible() override;
  Status set_skip_taskbar(bool skip) override;
  Status eval(std::string script) override;
  void add_listener(WindowEventListener listener) override;
  Status add_document_script(const DocumentScript& script) override;
  Status navigate(const std::string& uri) override;
  void add_load_failure_listener(LoadFailureListener listener) override;
  void when_web_view_ready(std::function<void(Status)> done) override;

  void destroy();
  // The runtime's browser process has gone with this window's web view: the
  // window waits for the new environment, gets a new web view and loads the
  // page it held.
  void lose_web_view();
  // Runs a script in the page now, as if the page had run it (events the
  // program raises in the page).
  void dispatch_page_event(const std::string& name);
  WindowRole role() const { return options_.role; }
  HWND hwnd() const { return window_->hwnd(); }

 private:
  Win32WindowImpl(Win32Backend& backend, Options options);
  void attach_web_view(ICoreWebView2Environment* environment);
  HRESULT controller_ready(HRESULT result, ICoreWebView2Controller* controller);
  void web_view_failed(HRESULT result);
  void settle_web_view(const Status& status);
  void process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  void reload_page();
  void remove_new_window_menu_items(ICoreWebView2ContextMenuRequestedEventArgs* args) const;
  HRESULT external_scheme(ICoreWebView2LaunchingExternalUriSchemeEventArgs* args);
  void hand_to_desktop(const std::string& address, bool user);
  void run_or_queue(std::string script);
  void document_has_html(UINT64 navigation);
  void let_go();
  void configure(ICoreWebView2Settings* settings) const;
  void focus_page() const;
  void start_first_page();
  void navigation_ended(UINT64 navigation);
  HRESULT answer_app_request(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT answer_bridge_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void reply(const std::string& answer);
  bool emit(WindowEvent::Kind kind);
  void attach_page_hooks();
  HRESULT navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
  // Tells the listeners; true when one of them dealt with the failure.
  bool report(const LoadFailure& failure);
  void attach_policy_hooks();
  Requester top_document(std::optional<bool> user_activation) const;
  HRESULT new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args);
  void close_requested_by_page();
  void answer_opener(ICoreWebView2* web_view);
  void follow_page_title();

  Win32Backend& backend_;
  Options options_;
  std::string first_origin_;
  std::unique_ptr<TopLevelWindow> window_;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> web_view_;
  std::vector<std::string> pending_scripts_;
  std::vector<WindowEventListener> listeners_;
  // Every document script the window was given: a new web view gets them all.
  std::vector<std::string> document_scripts_;
  // The page the window holds, for a new web view after a runtime failure.
  std::optional<std::string> page_uri_;
  // The top-level navigation under way, if any: scripts wait for its document.
  std::optional<UINT64> loading_;
  std::vector<std::function<void(Status)>> waiting_for_web_view_;
  std::optional<Status> web_view_outcome_;
  bool reload_pending_ = false;
  // Set while a new web view replaces one the runtime lost.
  bool restoring_ = false;
  std::optional<std::string> pending_navigation_;
  std::vector<LoadFailureListener> load_failure_listeners_;
  struct Navigation {
    std::string requested;  // the address the navigation started with
    std::string uri;        // where redirects took it
    bool failed = false;
  };
  std::map<UINT64, Navigation> navigations_;  // top-level navigations by id
  ComPtr<ICoreWebView2Deferral> opener_deferral_;
  bool page_started_ = false;
  bool document_ready_ = false;
  bool skip_taskbar_ = false;
};

}  // namespace mirevane::shell::win32
