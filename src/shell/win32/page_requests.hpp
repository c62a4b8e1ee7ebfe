// WebView2's requests that reach beyond a page's document (permissions and
// downloads), put to the page policy and answered as it decides. One of
// each lives in the backend, shared by every window.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/page_policy.hpp"
#include "shell/win32/com.hpp"
#include "shell/win32/webview2.hpp"

namespace mirevane::shell::win32 {

// The names of the Permissions API the policy knows a WebView2 kind by;
// nothing for kinds the program never grants.
std::vector<std::string> permission_kinds(COREWEBVIEW2_PERMISSION_KIND kind);

// The prompt for a permission the policy leaves to the user: true for
// "允许", false for "拒绝", nothing when it was closed unanswered.
std::optional<bool> ask_permission(HWND owner, const std::string& question);

class PermissionRequests {
 public:
  // `post` queues work for the message loop; `policy` outlives this.
  PermissionRequests(PagePolicy& policy, std::function<void(std::function<void()>)> post);
  PermissionRequests(const PermissionRequests&) = delete;
  PermissionRequests& operator=(const PermissionRequests&) = delete;
  // Requests still waiting for an answer are refused.
  ~PermissionRequests();

  // From the web view's PermissionRequested handler, on the loop thread.
  void request(ICoreWebView2PermissionRequestedEventArgs* args, HWND owner);

 private:
  struct Waiting {
    ComPtr<ICoreWebView2PermissionRequestedEventArgs> args;
    ComPtr<ICoreWebView2Deferral> deferral;
  };
  struct Prompt {
    PermissionAnswer asked;
    HWND owner = nullptr;
    std::vector<Waiting> waiting;
  };
  void show(const std::string& key);
  static void settle(std::vector<Waiting>& waiting, bool allow);

  PagePolicy& policy_;
  std::function<void(std::function<void()>)> post_;
  std::map<std::string, Prompt> prompts_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class DownloadRequests {
 public:
  explicit DownloadRequests(PagePolicy& policy);
  DownloadRequests(const DownloadRequests&) = delete;
  DownloadRequests& operator=(const DownloadRequests&) = delete;
  // Stops watching the downloads under way; they go on without limits.
  ~DownloadRequests();

  // From the web view's DownloadStarting handler, on the loop thread;
  // `who` is the document that the download comes from.
  void starting(ICoreWebView2DownloadStartingEventArgs* args, const Requester& who);

 private:
  struct Watched {
    ComPtr<ICoreWebView2DownloadOperation> operation;
    EventRegistrationToken state{};
    EventRegistrationToken bytes{};
  };
  void watch(ComPtr<ICoreWebView2DownloadOperation> operation);
  void state_changed(ICoreWebView2DownloadOperation* operation);
  void bytes_changed(ICoreWebView2DownloadOperation* operation) const;
  std::optional<std::wstring> destination(ICoreWebView2DownloadStartingEventArgs* args);

  PagePolicy& policy_;
  std::vector<Watched> watched_;
  // Paths handed to downloads in this run: the file appears only once the
  // runtime writes it, and no two downloads may share one.
  std::set<std::wstring> handed_out_;
};

}  // namespace mirevane::shell::win32
