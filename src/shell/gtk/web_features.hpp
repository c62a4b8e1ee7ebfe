// What a browser gives its pages beyond showing them: answers to permission
// requests, desktop notifications, downloads, file drops and browser keys.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/desktop_notifier.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/page_policy.hpp"

namespace mirevane::shell::gtk {

class GtkBackend;

// Asks the user, on behalf of a page, whether it may use a feature, as the
// page policy decides, and remembers the answer there.
class PagePermissions {
 public:
  explicit PagePermissions(PagePolicy& policy);
  PagePermissions(const PagePermissions&) = delete;
  PagePermissions& operator=(const PagePermissions&) = delete;
  ~PagePermissions();

  void watch_context(WebKitWebContext* context);
  void watch_view(WebKitWebView* view, GtkWindow* window);

  // What the handlers below call.
  void decide(WebKitWebView* view, GtkWindow* window, WebKitPermissionRequest* request);
  bool answer_query(WebKitPermissionStateQuery* query);
  void initialize_notifications(WebKitWebContext* context);
  void answered(const std::string& key, int response);

 private:
  struct Prompt;
  void ask(GtkWindow* window, const PermissionAnswer& asked, WebKitPermissionRequest* request);

  PagePolicy& policy_;
  std::map<std::string, std::unique_ptr<Prompt>> prompts_;
};

// Saves the downloads the page policy allows into the user's download
// folder, under the name the response suggests and never over an existing
// file; shows each one's progress in one notification that ends saying
// where the file went, or why it did not.
class DownloadSaver {
 public:
  DownloadSaver(PagePolicy& policy, DesktopNotifier& notifier);
  DownloadSaver(const DownloadSaver&) = delete;
  DownloadSaver& operator=(const DownloadSaver&) = delete;
  ~DownloadSaver();

  void watch_context(WebKitWebContext* context);

  // What the handlers below call.
  void started(WebKitDownload* download);
  void decide_destination(WebKitDownload* download, const char* suggested_name);
  void received(WebKitDownload* download);
  void failed(WebKitDownload* download, const GError* error);
  void finished(WebKitDownload* download);

  struct Reservation;
  void reserved(std::uint64_t id, std::unique_ptr<Reservation> reservation);

 private:
  // Why this program stopped a download itself.
  enum class Stop { None, ByUser, TooLarge, NoFile };
  struct Transfer;
  Requester requester_of(WebKitDownload* download) const;
  Transfer* find(WebKitDownload* download);
  Transfer* find(std::uint64_t id);
  void refuse(WebKitDownload* download, const DownloadAnswer& answer, const Requester& who);
  void stop(Transfer& transfer, Stop why);
  void show_progress(Transfer& transfer, bool force);
  void tell(Transfer& transfer, const DesktopNotifier::Message& message);
  void end(Transfer& transfer);

  PagePolicy& policy_;
  DesktopNotifier& notifier_;
  GObjectPtr<GCancellable> cancellable_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
};

// The features together, one per backend, set up before the first window.
class WebFeatures {
 public:
  explicit WebFeatures(GtkBackend& backend);
  WebFeatures(const WebFeatures&) = delete;
  WebFeatures& operator=(const WebFeatures&) = delete;
  ~WebFeatures();

  // Hooks one window's web view up to every feature; returns the widget
  // (web view and find bar) for the window to hold.
  GtkWidget* attach(GtkWindow* window, WebKitWebView* view, const std::string& label);

  bool show_page_notification(WebKitNotification* notification, const std::string& label);
  // Prints the view's page if the page policy lets the request through.
  void print(WebKitWebView* view, GtkWindow* window, bool by_user_key);

 private:
  void bring_up_window(const std::string& label);

  GtkBackend& backend_;
  // Shared so that a page's notification, which the engine may keep longer
  // than this object, can tell whether the notifier is still there.
  std::shared_ptr<DesktopNotifier> notifier_;
  PagePermissions permissions_;
  DownloadSaver downloads_;
};

}  // namespace mirevane::shell::gtk
