// The Win32 + WebView2 backend of the window shell.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.hpp"
#include "shell/win32/com.hpp"
#include "shell/win32/message_loop.hpp"
#include "shell/win32/native.hpp"
#include "shell/win32/network_watch.hpp"
#include "shell/win32/page_requests.hpp"
#include "shell/win32/single_instance.hpp"
#include "shell/win32/tray_icon.hpp"
#include "shell/win32/webview2.hpp"
#include "shell/win32/webview2_runtime.hpp"

namespace mirevane::shell::win32 {

class Win32WindowImpl;

// The app origin on this platform: a host under "localhost" that the web
// views' resource filter answers from the bundle; no request for it leaves
// the process.
inline constexpr std::string_view kAppOrigin = "http://mirevane.localhost";

class Win32Backend final : public Backend {
 public:
  Win32Backend();
  ~Win32Backend() override;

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
  const std::string& bridge_script() const { return bridge_script_; }
  HICON window_icon() const { return window_icon_.get(); }
  Status remove_taskbar_button(HWND window);
  Status restore_taskbar_button(HWND window);
  void forget_window(const std::string& label);
  // The runtime failed where the program cannot go on: tells the user and
  // ends the process.
  [[noreturn]] void runtime_failed(const std::string& where, HRESULT result);
  // The runtime's browser process has gone, and every web view with it:
  // from the loop, a new environment and new web views that load the pages
  // the windows held. `lost` is the environment that failed; news of one
  // already replaced is old.
  void browser_process_exited(ICoreWebView2Environment* lost);
  // Making the environment or a web view anew failed: one more try, then the
  // user is told (from the loop) and the program ends.
  void restart_failed(const std::string& where, HRESULT result);
  // A web view replaced one the runtime lost.
  void web_view_restored() { failed_restarts_ = 0; }
  // Runs `use` with the environment once it exists (at once if it does).
  void with_environment(std::function<void(ICoreWebView2Environment*)> use);
  PermissionRequests& permission_requests() { return *permission_requests_; }
  DownloadRequests& download_requests() { return *download_requests_; }
  int open_popups() const;
  // Opens a pop-up window of ours for the runtime's request, sized as the
  // page asked within the work area of `opener`'s screen; false when none
  // could be made.
  bool open_popup(ICoreWebView2NewWindowRequestedEventArgs* request, HWND opener);

 private:
  Status start_environment();
  void environment_ready(HRESULT result, ICoreWebView2Environment* environment);
  void close_all_windows();
  Status claim_instance_or_end(const std::wstring& data_folder);
  void restart_runtime();
  HRESULT create_environment();
  void watch_the_network();
  void tell_main_page(const std::string& script);

  std::optional<ComApartment> apartment_;
  std::unique_ptr<MessageLoop> loop_;
  std::unique_ptr<InstanceGuard> instance_;
  std::unique_ptr<NetworkWatch> network_;
  std::wstring data_folder_;
  int failed_restarts_ = 0;
  bool restarting_ = false;
  bool restart_attempt_failed_ = false;
  std::optional<WebView2Loader> loader_;
  ComPtr<ICoreWebView2Environment> environment_;
  std::vector<std::function<void(ICoreWebView2Environment*)>> waiting_for_environment_;
  std::optional<TaskbarList> taskbar_;
  std::map<std::string, std::shared_ptr<Win32WindowImpl>, std::less<>> windows_;
  std::vector<std::unique_ptr<TrayIcon>> trays_;
  std::unique_ptr<PermissionRequests> permission_requests_;
  std::unique_ptr<DownloadRequests> download_requests_;
  unsigned popups_made_ = 0;
  std::string bridge_script_;
  std::optional<Image> icon_;
  IconHandle window_icon_;
  int exit_code_ = 0;
};

}  // namespace mirevane::shell::win32
