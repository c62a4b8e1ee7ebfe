#include "shell/win32/win32_window.hpp"

#include <shellapi.h>
#include <shlwapi.h>

#include <iostream>

#include "shell/bridge.hpp"
#include "shell/win32/menu_items.hpp"
#include "shell/win32/text.hpp"
#include "shell/win32/win32_backend.hpp"

namespace mirevane::shell::win32 {
namespace {

Error closed_window(const std::string& label) {
  return error("the window `" + label + "` has been closed");
}

std::wstring reason_phrase(int status) {
  switch (status) {
    case 200:
      return L"OK";
    case 404:
      return L"Not Found";
    case 500:
      return L"Internal Server Error";
    default:
      return L"";
  }
}

}  // namespace

std::shared_ptr<Win32WindowImpl> Win32WindowImpl::create(Win32Backend& backend, Options options) {
  std::shared_ptr<Win32WindowImpl> window(new Win32WindowImpl(backend, std::move(options)));
  const std::weak_ptr<Win32WindowImpl> weak = window;
  TopLevelWindow::Callbacks callbacks{
      .close_requested =
          [weak] {
            const auto self = weak.lock();
            return self && self->emit(WindowEvent::Kind::CloseRequested);
          },
      .activated =
          [weak](bool active) {
            if (const auto self = weak.lock()) {
              if (active) self->focus_page();
              self->emit(active ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused);
            }
          },
      .resized =
          [weak](const RECT& client) {
            const auto self = weak.lock();
            if (self && self->controller_) self->controller_->put_Bounds(client);
          },
      .destroyed =
          [weak] {
            if (const auto self = weak.lock()) {
              self->emit(WindowEvent::Kind::Destroyed);
              self->let_go();
              // Forgotten from the loop, not from inside this window's own
              // window procedure, which must not destroy its owner.
              Win32Backend* owner = &self->backend_;
              owner->post([owner, label = self->options_.label] { owner->forget_window(label); });
            }
          },
      .resumed =
          [weak] {
            const auto self = weak.lock();
            if (self && self->options_.role == WindowRole::Main) {
              self->dispatch_page_event("mirevane-resumed");
            }
          },
  };
  window->window_ = std::make_unique<TopLevelWindow>(
      TopLevelWindow::Options{.title = widen(window->options_.title),
                              .inner_size = window->options_.inner_size,
                              .min_inner_size = window->options_.min_inner_size,
                              .resizable = window->options_.resizable,
                              .icon = backend.window_icon()},
      std::move(callbacks));
  // The runtime waits for the pop-up's web view until the deferral completes.
  if (const auto& request = window->options_.opened_for) {
    request->GetDeferral(window->opener_deferral_.put());
  }
  backend.with_environment([weak](ICoreWebView2Environment* environment) {
    if (const auto self = weak.lock()) self->attach_web_view(environment);
  });
  return window;
}

Win32WindowImpl::Win32WindowImpl(Win32Backend& backend, Options options)
    : backend_(backend),
      options_(std::move(options)),
      first_origin_(document_origin(options_.first_uri, kAppOrigin)) {}

Win32WindowImpl::~Win32WindowImpl() {
  if (controller_) controller_->Close();
}

// The window is gone: its web view goes, and so do the listeners, whose
// handles would otherwise keep this window (and the backend) alive.
void Win32WindowImpl::let_go() {
  answer_opener(nullptr);
  settle_web_view(closed_window(options_.label));
  if (controller_) controller_->Close();
  controller_.reset();
  web_view_.reset();
  environment_.reset();
  pending_scripts_.clear();
  document_scripts_.clear();
  listeners_.clear();
  load_failure_listeners_.clear();
}

void Win32WindowImpl::destroy() {
  if (window_) window_->destroy();
}

void Win32WindowImpl::attach_web_view(ICoreWebView2Environment* environment) {
  if (!window_->alive()) return;
  environment_ = ComPtr<ICoreWebView2Environment>::retain(environment);
  const std::weak_ptr<Win32WindowImpl> weak = weak_from_this();
  const HRESULT started = environment->CreateCoreWebView2Controller(
      window_->hwnd(), make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                           [weak](HRESULT result, ICoreWebView2Controller* controller) {
                             if (const auto self = weak.lock())
                               return self->controller_ready(result, controller);
                             if (controller != nullptr) controller->Close();
                             return S_OK;
                           })
                           .get());
  if (FAILED(started)) web_view_failed(started);
}

// A window without its web view would stay empty: the program cannot start
// without its first window's, and a window opened later closes again, its
// opener told why. After a runtime failure the backend decides whether to
// try once more.
void Win32WindowImpl::web_view_failed(HRESULT result) {
  const std::string where = "creating the web view of `" + options_.label + "` failed";
  if (restoring_) {
    backend_.restart_failed(where, result);
    return;
  }
  if (options_.required) backend_.runtime_failed(where, result);
  std::cerr << where << ": " << hex_code(result) << std::endl;
  settle_web_view(error(where + ": " + hex_code(result)));
  // Destroyed from the loop: this may run inside the runtime's completion.
  const std::weak_ptr<Win32WindowImpl> weak = weak_from_this();
  backend_.post([weak] {
    if (const auto self = weak.lock()) self->destroy();
  });
}

void Win32WindowImpl::settle_web_view(const Status& status) {
  if (web_view_outcome_) return;
  web_view_outcome_ = status;
  for (const auto& done : std::exchange(waiting_for_web_view_, {})) done(status);
}

void Win32WindowImpl::when_web_view_ready(std::function<void(Status)> done) {
  if (web_view_outcome_) {
    done(*web_view_outcome_);
  } else {
    waiting_for_web_view_.push_back(std::move(done));
  }
}

void Win32WindowImpl::lose_web_view() {
  if (!window_->alive()) return;
  if (controller_) controller_->Close();
  controller_.reset();
  web_view_.reset();
  environment_.reset();
  page_started_ = false;
  document_ready_ = false;
  loading_.reset();
  navigations_.clear();
  reload_pending_ = false;
  restoring_ = true;
  const std::weak_ptr<Win32WindowImpl> weak = weak_from_this();
  backend_.with_environment([weak](ICoreWebView2Environment* environment) {
    if (const auto self = weak.lock()) self->attach_web_view(environment);
  });
}

HRESULT Win32WindowImpl::controller_ready(HRESULT result, ICoreWebView2Controller* controller) {
  if (!window_->alive()) {  // closed while the web view was being made
    if (controller != nullptr) controller->Close();
    return S_OK;
  }
  if (FAILED(result) || controller == nullptr) {
    web_view_failed(FAILED(result) ? result : E_POINTER);
    return S_OK;
  }
  controller_ = ComPtr<ICoreWebView2Controller>::retain(controller);
  if (const HRESULT got = controller_->get_CoreWebView2(web_view_.put());
      FAILED(got) || !web_view_) {
    controller_->Close();
    controller_.reset();
    web_view_failed(FAILED(got) ? got : E_POINTER);
    return S_OK;
  }
  ComPtr<ICoreWebView2Settings> settings;
  web_view_->get_Settings(settings.put());
  if (settings) configure(settings.get());
  controller_->put_Bounds(window_->client_rect());
  controller_->put_IsVisible(TRUE);
  focus_page();
  // A file dropped from outside would replace the page with the file.
  if (const auto drops = controller_.query<ICoreWebView2Controller4>()) {
    drops->put_AllowExternalDrop(PagePolicy::take_file_drop() ? TRUE : FALSE);
  }
  attach_policy_hooks();

  const std::weak_ptr<Win32WindowImpl> weak = weak_from_this();
  EventRegistrationToken token{};
  web_view_->AddWebResourceRequestedFilter((widen(kAppOrigin) + L"/*").c_str(),
                                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  web_view_->add_WebResourceRequested(
      make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            const auto self = weak.lock();
            return self ? self->answer_app_request(args) : S_OK;
          })
          .get(),
      &token);
  web_view_->add_NavigationCompleted(
      make_handler<ICoreWebView2NavigationCompletedEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            UINT64 id = 0;
            args->get_NavigationId(&id);
            if (const auto self = weak.lock()) self->navigation_ended(id);
            return S_OK;
          })
          .get(),
      &token);
  web_view_->add_ProcessFailed(
      make_handler<ICoreWebView2ProcessFailedEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            if (const auto self = weak.lock()) self->process_failed(args);
            return S_OK;
          })
          .get(),
      &token);
  if (const auto with_dom_event = web_view_.query<ICoreWebView2_2>()) {
    with_dom_event->add_DOMContentLoaded(
        make_handler<ICoreWebView2DOMContentLoadedEventHandler>(
            [weak](ICoreWebView2*, ICoreWebView2DOMContentLoadedEventArgs* args) {
              UINT64 id = 0;
              args->get_NavigationId(&id);
              if (const auto self = weak.lock()) self->document_has_html(id);
              return S_OK;
            })
            .get(),
        &token);
  }
  web_view_->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            const auto self = weak.lock();
            return self ? self->answer_bridge_message(args) : S_OK;
          })
          .get(),
      &token);
  // The first page is loaded only once the bridge script is registered, so
  // that it is in place for the first document too.
  // Without the bridge the pages still work, only their commands do not.
  const auto bridge_missing = [label = options_.label](HRESULT failure) {
    std::cerr << "registering the script bridge in `" << label << "` failed: " << hex_code(failure)
              << std::endl;
  };
  const HRESULT registering = web_view_->AddScriptToExecuteOnDocumentCreated(
      widen(backend_.bridge_script()).c_str(),
      make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          [weak, bridge_missing](HRESULT registered, LPCWSTR) {
            if (FAILED(registered)) bridge_missing(registered);
            if (const auto self = weak.lock()) self->start_first_page();
            return S_OK;
          })
          .get());
  if (FAILED(registering)) {
    bridge_missing(registering);
    start_first_page();
  }
  return S_OK;
}

// As on Linux: no status bar, no pinch zoom, zoom keys and developer tools
// as the window entry says; the browser's other keys (reload, back and
// forward, find, print) stay, which the runtime offers only while its
// accelerator keys are on. WebView2 raises no event for window.print(), so printing cannot go
// through the page policy here: the runtime's own print preview answers it.
void Win32WindowImpl::configure(ICoreWebView2Settings* settings) const {
  settings->put_IsScriptEnabled(TRUE);
  settings->put_IsWebMessageEnabled(TRUE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_IsZoomControlEnabled(options_.zoom_hotkeys ? TRUE : FALSE);
  settings->put_AreDevToolsEnabled(options_.devtools ? TRUE : FALSE);
  const auto own = ComPtr<ICoreWebView2Settings>::retain(settings);
  if (const auto keys = own.query<ICoreWebView2Settings3>()) {
    keys->put_AreBrowserAcceleratorKeysEnabled(TRUE);
  }
  if (const auto pinch = own.query<ICoreWebView2Settings5>()) pinch->put_IsPinchZoomEnabled(FALSE);
}

// Activating the window focuses the window, not the web view inside it:
// keys would go nowhere until the user clicked into the page.
void Win32WindowImpl::focus_page() const {
  if (controller_ && window_->alive() && !window_->minimized()) {
    controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
}

void Win32WindowImpl::start_first_page() {
  if (page_started_ || !web_view_) return;
  page_started_ = true;
  attach_page_hooks();
  settle_web_view({});
  if (restoring_) {
    restoring_ = false;
    backend_.web_view_restored();
  }
  if (opener_deferral_) {
    answer_opener(web_view_.get());
    return;
  }
  const std::string first = page_uri_.value_or(options_.first_uri);
  if (const HRESULT navigated = web_view_->Navigate(widen(first).c_str()); FAILED(navigated)) {
    std::cerr << "loading " << first << " in `" << options_.label
              << "` failed: " << hex_code(navigated) << std::endl;
  }
  if (pending_navigation_)
    web_view_->Navigate(widen(*std::exchange(pending_navigation_, {})).c_str());
}

// Scripts asked for before the first document existed go into the first
// real one, not into the blank document a new web view starts with; those
// asked for while a page loads go into that page once it has its HTML, not
// into the page it replaces.
void Win32WindowImpl::document_has_html(UINT64 navigation) {
  if (!web_view_ || (loading_ && *loading_ != navigation)) return;
  loading_.reset();
  if (!page_started_) return;
  document_ready_ = true;
  for (auto& script : std::exchange(pending_scripts_, {})) {
    web_view_->ExecuteScript(widen(script).c_str(), nullptr);
  }
}

void Win32WindowImpl::navigation_ended(UINT64 navigation) {
  if (!web_view_) return;
  reload_pending_ = false;
  CoTaskString source;
  if (SUCCEEDED(web_view_->get_Source(source.put())) && source.get()[0] != L'\0' &&
      std::wstring_view(source.get()) != L"about:blank") {
    page_uri_ = narrow(source.get());
  }
  document_has_html(navigation);
}

void Win32WindowImpl::run_or_queue(std::string script) {
  if (document_ready_ && !loading_ && web_view_) {
    web_view_->ExecuteScript(widen(script).c_str(), nullptr);
  } else {
    pending_scripts_.push_back(std::move(script));
  }
}

void Win32WindowImpl::dispatch_page_event(const std::string& name) {
  if (!window_->alive()) return;
  run_or_queue("window.dispatchEvent(new Event('" + name + "'));");
}

// What the runtime documents for each kind (COREWEBVIEW2_PROCESS_FAILED_KIND):
// with the browser process every web view is closed and must be made anew;
// a page whose render process ended shows an error page and one that hangs
// stays hung, and a reload may bring either back (the runtime repeats the
// hang's report every few seconds, so one reload at a time); the runtime
// replaces the other processes itself, and a frame's failure is the page's.
void Win32WindowImpl::process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  const std::weak_ptr<Win32WindowImpl> weak = weak_from_this();
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: {
      std::cerr << "the WebView2 browser process of `" << options_.label << "` ended" << std::endl;
      Win32Backend* owner = &backend_;
      owner->post([owner, lost = environment_] { owner->browser_process_exited(lost.get()); });
      return;
    }
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      if (std::exchange(reload_pending_, true)) return;
      std::cerr << "the page of `" << options_.label << "` failed (" << kind << "); reloading"
                << std::endl;
      backend_.post([weak] {
        if (const auto self = weak.lock()) self->reload_page();
      });
      return;
    default:
      return;
  }
}

void Win32WindowImpl::reload_page() {
  if (!web_view_) return;
  if (const HRESULT reloaded = web_view_->Reload(); FAILED(reloaded)) {
    reload_pending_ = false;
    std::cerr << "reloading the page of `" << options_.label << "` failed: " << hex_code(reloaded)
              << std::endl;
  }
}

HRESULT Win32WindowImpl::answer_app_request(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  CoTaskString uri;
  request->get_Uri(uri.put());
  const std::string address = narrow(uri.get());
  if (!address.starts_with(std::string(kAppOrigin) + "/")) return S_OK;  // not the app origin

  const auto& assets = backend_.context().assets;
  const config::AssetResponse answer =
      assets ? assets(address, first_origin_)
             : config::AssetResponse{.status = 404, .headers = {}, .body = {}};
  std::wstring headers;
  for (const auto& [name, value] : answer.headers)
    headers += widen(name) + L": " + widen(value) + L"\r\n";
  // The stream copies the body.
  ComPtr<IStream> body = ComPtr<IStream>::adopt(SHCreateMemStream(
      reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
  ComPtr<ICoreWebView2WebResourceResponse> response;
  const HRESULT made = environment_->CreateWebResourceResponse(body.get(), answer.status,
                                                               reason_phrase(answer.status).c_str(),
                                                               headers.c_str(), response.put());
  if (SUCCEEDED(made)) args->put_Response(response.get());
  return S_OK;
}

// Web messages of the web view itself come from its top-level document only
// (frames post to frame objects of their own), and the engine names the
// document that sent each one. WebView2 has no isolated world from which a
// document's real origin could be read (a sandboxed document keeps its
// address), so the shell derives the origin from the address.
HRESULT Win32WindowImpl::answer_bridge_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoTaskString source;
  args->get_Source(source.put());
  CoTaskString text;
  if (FAILED(args->TryGetWebMessageAsString(text.put()))) {
    // Not a string: the page posted a value, which arrives as its JSON text.
    args->get_WebMessageAsJson(text.put());
  }
  const std::weak_ptr<Win32WindowImpl> weak = weak_from_this();
  backend_.receive_bridge_message(narrow(text.get()), narrow(source.get()), options_.label,
                                  [weak](const std::string& answer) {
                                    if (const auto self = weak.lock()) self->reply(answer);
                                  });
  return S_OK;
}

void Win32WindowImpl::reply(const std::string& answer) {
  if (!web_view_) return;
  web_view_->PostWebMessageAsJson(widen(answer).c_str());
}

Status Win32WindowImpl::show() {
  if (!window_->alive()) return closed_window(options_.label);
  window_->show();
  focus_page();
  // Showing a window gives it a taskbar button again.
  if (skip_taskbar_) return backend_.remove_taskbar_button(window_->hwnd());
  return {};
}

Status Win32WindowImpl::hide() {
  if (!window_->alive()) return closed_window(options_.label);
  window_->hide();
  return {};
}

Status Win32WindowImpl::set_focus() {
  if (!window_->alive()) return closed_window(options_.label);
  window_->focus();
  focus_page();
  return {};
}

Result<bool> Win32WindowImpl::is_visible() {
  if (!window_->alive()) return closed_window(options_.label);
  return window_->visible();
}

Status Win32WindowImpl::set_skip_taskbar(bool skip) {
  if (!window_->alive()) return closed_window(options_.label);
  skip_taskbar_ = skip;
  if (skip) return backend_.remove_taskbar_button(window_->hwnd());
  return backend_.restore_taskbar_button(window_->hwnd());
}

Status Win32WindowImpl::eval(std::string script) {
  if (!window_->alive()) return closed_window(options_.label);
  run_or_queue(std::move(script));
  return {};
}

void Win32WindowImpl::add_listener(WindowEventListener listener) {
  listeners_.push_back(std::move(listener));
}

bool Win32WindowImpl::emit(WindowEvent::Kind kind) {
  WindowEvent event(kind);
  const auto listeners = listeners_;  // a listener may add another
  for (const auto& listener : listeners) listener(event);
  return event.close_prevented();
}

// ---- document scripts, navigation and failed loads -----------------------------

namespace {

// A failed navigation the user should hear about: the server or the network
// failed it. The runtime also ends with a failure what is no failure of the
// page: a cancelled or replaced navigation, one that turned into a download
// (CONNECTION_ABORTED, the page staying where it was), one it retries by
// itself (CONNECTION_ABORTED, then success under the same id).
bool is_unreachable(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
    case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
    case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
      return true;
    default:
      return false;
  }
}

int http_status_of(ICoreWebView2NavigationCompletedEventArgs* args) {
  int status = 0;
  const auto with_status = ComPtr<ICoreWebView2NavigationCompletedEventArgs>::retain(args)
                               .query<ICoreWebView2NavigationCompletedEventArgs2>();
  if (with_status) with_status->get_HttpStatusCode(&status);
  return status;
}

}  // namespace

// WebView2 runs a document-created script in frames too and knows no
// origins: the script text checks both itself (document_script_text).
Status Win32WindowImpl::add_document_script(const DocumentScript& script) {
  if (!window_->alive()) return closed_window(options_.label);
  document_scripts_.push_back(script.source);
  if (page_started_ && web_view_) {
    web_view_->AddScriptToExecuteOnDocumentCreated(widen(script.source).c_str(), nullptr);
  }
  return {};
}

Status Win32WindowImpl::navigate(const std::string& uri) {
  if (!window_->alive()) return closed_window(options_.label);
  if (page_started_ && web_view_) {
    web_view_->Navigate(widen(uri).c_str());
  } else {
    pending_navigation_ = uri;
  }
  return {};
}

void Win32WindowImpl::add_load_failure_listener(LoadFailureListener listener) {
  load_failure_listeners_.push_back(std::move(listener));
}

// Runs once per web view, just before its first page is loaded: scripts added
// before the web view existed go in first, so that the first page gets them too.
void Win32WindowImpl::attach_page_hooks() {
  for (const auto& source : document_scripts_) {
    web_view_->AddScriptToExecuteOnDocumentCreated(widen(source).c_str(), nullptr);
  }
  const std::weak_ptr<Win32WindowImpl> weak = weak_from_this();
  EventRegistrationToken token{};
  web_view_->add_NavigationStarting(
      make_handler<ICoreWebView2NavigationStartingEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            const auto self = weak.lock();
            return self ? self->navigation_starting(args) : S_OK;
          })
          .get(),
      &token);
  web_view_->add_NavigationCompleted(
      make_handler<ICoreWebView2NavigationCompletedEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            const auto self = weak.lock();
            return self ? self->navigation_completed(args) : S_OK;
          })
          .get(),
      &token);
}

// By the time a navigation completes, Source may name another document (the
// one a later navigation started), so each navigation's addresses are kept
// by its id. A redirect raises NavigationStarting again under the same id.
HRESULT Win32WindowImpl::navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  UINT64 id = 0;
  BOOL redirected = FALSE;
  CoTaskString uri;
  if (FAILED(args->get_NavigationId(&id)) || FAILED(args->get_Uri(uri.put()))) return S_OK;
  args->get_IsRedirected(&redirected);
  const std::string address = narrow(uri.get());
  // An address no web view shows never becomes a page of this window.
  if (PagePolicy::is_external_address(address)) {
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    args->put_Cancel(TRUE);
    hand_to_desktop(address, user != FALSE);
    return S_OK;
  }
  const auto known = navigations_.find(id);
  if (redirected == FALSE || known == navigations_.end()) {
    loading_ = id;
    std::erase_if(navigations_, [](const auto& entry) { return entry.second.failed; });
    navigations_[id] = Navigation{.requested = address, .uri = address};
    return S_OK;
  }
  known->second.uri = address;
  const LoadFailure failure{.uri = address,
                            .reason = "redirected",
                            .kind = LoadFailure::Kind::Redirected,
                            .status = 0,
                            .requested = known->second.requested};
  // A listener that took the window elsewhere does not want the target.
  if (report(failure)) args->put_Cancel(TRUE);
  return S_OK;
}

HRESULT Win32WindowImpl::navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
  UINT64 id = 0;
  if (FAILED(args->get_NavigationId(&id))) return S_OK;
  const auto known = navigations_.find(id);
  if (known == navigations_.end()) return S_OK;
  const Navigation navigation = known->second;
  BOOL succeeded = TRUE;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  args->get_IsSuccess(&succeeded);
  args->get_WebErrorStatus(&status);
  // A failure is kept until the next navigation: the runtime may still
  // finish the same one after retrying it.
  if (succeeded != FALSE) {
    navigations_.erase(known);
  } else {
    known->second.failed = true;
  }
  // The server's error page is a document like any other to the runtime;
  // only its status tells.
  if (const int http_status = http_status_of(args); http_status >= 500) {
    (void)report(LoadFailure{.uri = navigation.uri,
                             .reason = "HTTP status " + std::to_string(http_status),
                             .kind = LoadFailure::Kind::ServerError,
                             .status = http_status,
                             .requested = navigation.requested});
    return S_OK;
  }
  if (succeeded != FALSE || !is_unreachable(status)) return S_OK;
  (void)report(LoadFailure{.uri = navigation.uri,
                           .reason = "web error status " + std::to_string(status),
                           .kind = LoadFailure::Kind::Unreachable,
                           .status = 0,
                           .requested = navigation.requested});
  return S_OK;
}

bool Win32WindowImpl::report(const LoadFailure& failure) {
  const auto keep = shared_from_this();
  const auto listeners = load_failure_listeners_;  // a listener may add another
  bool dealt_with = false;
  try {
    for (const auto& listener : listeners) dealt_with = listener(failure) || dealt_with;
  } catch (...) {
    // Nothing may unwind into WebView2.
  }
  return dealt_with;
}

// ---- what pages may do beyond their documents ------------------------------------

// The web view's current top-level document. WebView2 names its address
// only; its origin is derived from that (no isolated world tells the real one).
Requester Win32WindowImpl::top_document(std::optional<bool> user_activation) const {
  CoTaskString source;
  if (web_view_) web_view_->get_Source(source.put());
  std::string address = narrow(source.get());
  std::string origin = document_origin(address, kAppOrigin);
  return {.address = std::move(address),
          .origin = std::move(origin),
          .top_level = true,
          .user_activation = user_activation,
          .window = options_.role};
}

void Win32WindowImpl::attach_policy_hooks() {
  const std::weak_ptr<Win32WindowImpl> weak = weak_from_this();
  EventRegistrationToken token{};
  web_view_->add_PermissionRequested(
      make_handler<ICoreWebView2PermissionRequestedEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            if (const auto self = weak.lock()) {
              self->backend_.permission_requests().request(args, self->window_->hwnd());
            } else {
              args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
            }
            return S_OK;
          })
          .get(),
      &token);
  web_view_->add_NewWindowRequested(
      make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            if (const auto self = weak.lock()) return self->new_window_requested(args);
            return args->put_Handled(TRUE);
          })
          .get(),
      &token);
  web_view_->add_WindowCloseRequested(
      make_handler<ICoreWebView2WindowCloseRequestedEventHandler>([weak](ICoreWebView2*,
                                                                         IUnknown*) {
        if (const auto self = weak.lock()) self->close_requested_by_page();
        return S_OK;
      }).get(),
      &token);
  // Downloads (ICoreWebView2_4): the initiating document is not named by
  // the event, so it is taken to be the web view's current document (Source);
  // nor is a user activation, which stays unknown.
  if (const auto downloads = web_view_.query<ICoreWebView2_4>()) {
    downloads->add_DownloadStarting(
        make_handler<ICoreWebView2DownloadStartingEventHandler>(
            [weak](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
              if (const auto self = weak.lock()) {
                self->backend_.download_requests().starting(args, self->top_document(std::nullopt));
              } else {
                args->put_Cancel(TRUE);
              }
              return S_OK;
            })
            .get(),
        &token);
  }
  if (const auto menus = web_view_.query<ICoreWebView2_11>()) {
    menus->add_ContextMenuRequested(
        make_handler<ICoreWebView2ContextMenuRequestedEventHandler>(
            [weak](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
              if (const auto self = weak.lock()) self->remove_new_window_menu_items(args);
              return S_OK;
            })
            .get(),
        &token);
  }
  if (const auto schemes = web_view_.query<ICoreWebView2_18>()) {
    schemes->add_LaunchingExternalUriScheme(
        make_handler<ICoreWebView2LaunchingExternalUriSchemeEventHandler>(
            [weak](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
              if (const auto self = weak.lock()) return self->external_scheme(args);
              return args->put_Cancel(TRUE);
            })
            .get(),
        &token);
  }
  if (options_.role != WindowRole::Popup) return;
  web_view_->add_DocumentTitleChanged(
      make_handler<ICoreWebView2DocumentTitleChangedEventHandler>([weak](ICoreWebView2*,
                                                                         IUnknown*) {
        if (const auto self = weak.lock()) self->follow_page_title();
        return S_OK;
      }).get(),
      &token);
  web_view_->add_SourceChanged(make_handler<ICoreWebView2SourceChangedEventHandler>(
                                   [weak](ICoreWebView2*, ICoreWebView2SourceChangedEventArgs*) {
                                     if (const auto self = weak.lock()) self->follow_page_title();
                                     return S_OK;
                                   })
                                   .get(),
                               &token);
}

// As on Linux, a page's menu opens nothing beside its own window: the items
// are told apart by their unlocalised names (ICoreWebView2ContextMenuItem::
// get_Name, e.g. "openLinkInNewWindow").
void Win32WindowImpl::remove_new_window_menu_items(
    ICoreWebView2ContextMenuRequestedEventArgs* args) const {
  ComPtr<ICoreWebView2ContextMenuItemCollection> items;
  if (FAILED(args->get_MenuItems(items.put())) || !items) return;
  UINT32 count = 0;
  items->get_Count(&count);
  for (UINT32 index = count; index > 0; --index) {
    ComPtr<ICoreWebView2ContextMenuItem> item;
    if (FAILED(items->GetValueAtIndex(index - 1, item.put())) || !item) continue;
    CoTaskString name;
    item->get_Name(name.put());
    if (opens_another_window(narrow(name.get()))) items->RemoveValueAtIndex(index - 1);
  }
}

// The runtime would ask the user itself before starting another program;
// the page policy answers instead, and the desktop's handler gets the address.
HRESULT Win32WindowImpl::external_scheme(ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
  args->put_Cancel(TRUE);
  CoTaskString uri;
  BOOL user = FALSE;
  if (FAILED(args->get_Uri(uri.put()))) return S_OK;
  args->get_IsUserInitiated(&user);
  hand_to_desktop(narrow(uri.get()), user != FALSE);
  return S_OK;
}

void Win32WindowImpl::hand_to_desktop(const std::string& address, bool user) {
  if (!PagePolicy::is_external_address(address) ||
      !backend_.page_policy().hand_to_desktop(top_document(user))) {
    return;
  }
  // From the loop: the desktop's handler may take its time to start.
  backend_.post([target = widen(address)] {
    ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  });
}

// The target address is not the requester: the page asking is the web
// view's current document.
HRESULT Win32WindowImpl::new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args) {
  BOOL user = FALSE;
  args->get_IsUserInitiated(&user);
  const PopupAnswer answer =
      backend_.page_policy().popup(top_document(user != FALSE), backend_.open_popups());
  if (answer.open && backend_.open_popup(args, window_->hwnd())) return S_OK;
  // Handled without a new window: nothing opens, and the opener gets a
  // window object that is closed at once.
  return args->put_Handled(TRUE);
}

// Destroyed from the loop, not from inside the runtime's callback, whose
// web view goes with the window.
void Win32WindowImpl::close_requested_by_page() {
  const std::weak_ptr<Win32WindowImpl> weak = weak_from_this();
  const auto close_later = [this, weak] {
    backend_.post([weak] {
      if (const auto self = weak.lock()) self->destroy();
    });
  };
  switch (backend_.page_policy().close_request(top_document(std::nullopt))) {
    case CloseAnswer::Request:
      if (!emit(WindowEvent::Kind::CloseRequested)) close_later();
      return;
    case CloseAnswer::Close:
      close_later();
      return;
    case CloseAnswer::Ignore:
      return;
  }
}

// Hands the pop-up's web view to the runtime's request, or, with none (the
// window went first), answers that nothing opens.
void Win32WindowImpl::answer_opener(ICoreWebView2* web_view) {
  const auto& request = options_.opened_for;
  if (!request || !opener_deferral_) return;
  if (web_view != nullptr) request->put_NewWindow(web_view);
  request->put_Handled(TRUE);
  std::exchange(opener_deferral_, {})->Complete();
}

// A pop-up's title names its document's origin first, so that no page can
// make it read as one of the program's own windows.
void Win32WindowImpl::follow_page_title() {
  if (!web_view_ || !window_->alive()) return;
  CoTaskString title;
  web_view_->get_DocumentTitle(title.put());
  const Requester shown = top_document(std::nullopt);
  window_->set_title(widen(PagePolicy::popup_title(shown.origin, narrow(title.get()))));
}

}  // namespace mirevane::shell::win32
