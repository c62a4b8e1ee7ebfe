/*
 * Runs the Win32 side of the shell. init sets up COM, the message loop, the icon, the
 * single-instance claim and the data folder, then loads the WebView2 runtime and starts its
 * environment asynchronously. Windows and pop-ups are kept in windows_ by label. Work that needs
 * the environment before it exists waits in waiting_for_environment_ until environment_ready runs
 * it. When the browser process exits, every web view is dropped and the environment is created
 * again; after two failed attempts the program ends. Callbacks given to the runtime, the tray and
 * the instance claim hold only weak pointers, so they do nothing once the backend is gone.
 */
#include "shell/win32/win32_backend.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "config/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/win32/text.hpp"
#include "shell/win32/win32_window.hpp"

namespace mirevane::shell::win32 {

extern const std::string_view kBridgeScript;  // bridge.js, embedded at build time

namespace {

// A runtime that fails to come back twice in a row will not.
constexpr int kRestartAttempts = 2;

// External addresses pass through unchanged. Others are paths under kAppOrigin, with a slash added
// when missing, so "index.html" and "/index.html" give the same URI.
std::string uri_for(const config::WebAddress& address) {
  if (address.kind == config::WebAddress::Kind::External) return address.value;
  std::string uri(kAppOrigin);
  if (!address.value.starts_with('/')) uri += '/';
  uri += address.value;
  return uri;
}

// A null owner keeps the box apart from any window; MB_SETFOREGROUND brings it to the front even
// before a window is shown.
void tell_user(const std::wstring& text) {
  MessageBoxW(nullptr, text.c_str(), L"Mirevane", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace

Win32Backend::Win32Backend() = default;

// The network watch goes first, then trays, then windows.
Win32Backend::~Win32Backend() {
  network_.reset();
  trays_.clear();
  windows_.clear();
}

Status Win32Backend::init(const config::Context& context) {
  // COM is initialised before anything else here is created, and a failure ends init.
  apartment_.emplace();
  if (FAILED(apartment_->status())) {
    return error("initialising COM failed: " + hex_code(apartment_->status()));
  }
  try {
    loop_ = std::make_unique<MessageLoop>();
  } catch (const std::exception& failure) {
    return error(failure.what());
  }
  bridge_script_ = std::string(kBridgeScript);

  const auto& icon = context.icon;
  // The icon is used only when its pixel data is exactly width times height times four bytes, so
  // 32 by 32 needs 4096. The product is taken in size_t. A failed conversion still keeps icon_ for
  // default_window_icon but leaves window_icon_ empty.
  if (icon.width != 0 && icon.height != 0 &&
      icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    icon_ = Image{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
    if (auto made = icon_from_rgba(*icon_)) window_icon_ = std::move(*made);
  }
  // Without a taskbar list the backend goes on, and remove_taskbar_button and
  // restore_taskbar_button then return errors.
  if (auto list = TaskbarList::create()) taskbar_.emplace(std::move(*list));
  auto folder = user_data_folder(context.identity.identifier);
  if (!folder) return error(folder.error());
  if (auto claimed = claim_instance_or_end(*folder); !claimed) return claimed;
  data_folder_ = std::move(*folder);
  return start_environment();
}

// A second start hands over to the running instance and ends here, before it
// looks for the runtime or touches the data folder.
Status Win32Backend::claim_instance_or_end(const std::wstring& data_folder) {
  const std::weak_ptr<Backend> weak = weak_from_this();
  // The running instance's callback posts reopen onto the loop instead of calling it directly.
  // Both steps check the weak pointer, so a backend that is already gone ignores the hand-over.
  auto claimed = claim_instance(data_folder, [weak] {
    if (const auto self = weak.lock())
      self->post([weak] {
        if (const auto backend = weak.lock()) backend->reopen();
      });
  });
  if (!claimed) return error("checking for a running instance: " + claimed.error());
  // A check that succeeds without a claim means another instance holds the folder. This process
  // flushes its output and exits with 0.
  if (!claimed.value()) {
    std::cerr << "Mirevane is already running; its window has been brought up" << std::endl;
    std::fflush(nullptr);
    std::exit(0);
  }
  instance_ = std::move(claimed.value());
  return {};
}

// The runtime is looked for before anything is shown: without it the program
// says so and where to get it, and ends. It never installs anything itself.
Status Win32Backend::start_environment() {
  auto loader = WebView2Loader::load();
  if (!loader) {
    tell_user(broken_installation_message(loader.error()));
    return error(loader.error());
  }
  loader_.emplace(std::move(*loader));
  if (auto version = loader_->runtime_version(); !version) {
    tell_user(missing_runtime_message());
    return error("the WebView2 runtime is not installed (" + version.error() + ")");
  }
  // The page policy is read from permissions.json in the data folder before the permission and
  // download handlers that consult it are made. Permission tasks are posted back to the loop.
  set_up_page_policy(std::filesystem::path(data_folder_) / "permissions.json");
  permission_requests_ = std::make_unique<PermissionRequests>(
      page_policy(), [this](std::function<void()> task) { post(std::move(task)); });
  download_requests_ = std::make_unique<DownloadRequests>(page_policy());
  if (const HRESULT started = create_environment(); FAILED(started)) {
    tell_user(runtime_failure_message(hex_code(started)));
    return error("starting the WebView2 environment failed: " + hex_code(started));
  }
  watch_the_network();
  return {};
}

HRESULT Win32Backend::create_environment() {
  // The completion handler holds a weak pointer, so a backend destroyed before the runtime answers
  // is left alone. It always reports S_OK to the runtime.
  const std::weak_ptr<Backend> weak = weak_from_this();
  return loader_->create_environment(
      data_folder_,
      make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          [weak](HRESULT result, ICoreWebView2Environment* environment) {
            if (const auto self = std::static_pointer_cast<Win32Backend>(weak.lock())) {
              self->environment_ready(result, environment);
            }
            return S_OK;
          })
          .get());
}

void Win32Backend::environment_ready(HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || environment == nullptr) {
    // A success with a null environment is treated as E_POINTER. During a restart the failure goes
    // to restart_failed, which counts attempts instead of ending at once.
    const HRESULT failure = FAILED(result) ? result : E_POINTER;
    if (restarting_) {
      restart_failed("creating the WebView2 environment again failed", failure);
      return;
    }
    runtime_failed("creating the WebView2 environment failed", failure);
  }
  restarting_ = false;
  environment_ = ComPtr<ICoreWebView2Environment>::retain(environment);
  // std::exchange empties the queue before the uses run. A use that calls with_environment again
  // finds environment_ set and runs at once.
  for (auto& use : std::exchange(waiting_for_environment_, {})) use(environment_.get());
}

void Win32Backend::browser_process_exited(ICoreWebView2Environment* lost) {
  // Exits of an older environment, or any exit during a restart, are ignored; only the current
  // environment's browser process starts a restart.
  if (restarting_ || !environment_ || environment_.get() != lost) return;
  restart_runtime();
}

void Win32Backend::restart_runtime() {
  restarting_ = true;
  // Queued uses of the lost environment are dropped, and every window lets go of its web view
  // before the new environment is requested.
  restart_attempt_failed_ = false;
  environment_.reset();
  waiting_for_environment_.clear();
  for (const auto& [label, window] : windows_) window->lose_web_view();
  if (const HRESULT started = create_environment(); FAILED(started)) {
    restart_failed("starting the WebView2 environment again failed", started);
  }
}

// Every window of one attempt may fail alike: the attempt counts once.
void Win32Backend::restart_failed(const std::string& where, HRESULT result) {
  std::cerr << where << ": " << hex_code(result) << std::endl;
  // Only the first failure of an attempt counts. With kRestartAttempts at 2, the first failed
  // attempt posts one more restart and the second ends the program through runtime_failed.
  if (std::exchange(restart_attempt_failed_, true)) return;
  const std::weak_ptr<Backend> weak = weak_from_this();
  if (++failed_restarts_ < kRestartAttempts) {
    // The restart is posted rather than called, so the new attempt starts from the loop and not
    // from inside the failing call.
    post([weak] {
      if (const auto self = std::static_pointer_cast<Win32Backend>(weak.lock())) {
        self->restart_runtime();
      }
    });
    return;
  }
  // Never from inside the runtime's callback: the message box runs a loop
  // of its own.
  post([weak, where, result] {
    if (const auto self = std::static_pointer_cast<Win32Backend>(weak.lock())) {
      self->runtime_failed(where, result);
    }
  });
}

// Pages that wait for the network (the maintenance notice) hear when it may
// be back; the main window's page is the one that waits.
void Win32Backend::watch_the_network() {
  const std::weak_ptr<Backend> weak = weak_from_this();
  // The watch callback is posted to the loop before any window is touched. The page gets an online
  // event only when navigator.onLine already says so.
  auto watch = NetworkWatch::start([weak] {
    if (const auto self = weak.lock()) {
      self->post([weak] {
        if (const auto backend = std::static_pointer_cast<Win32Backend>(weak.lock())) {
          backend->tell_main_page(
              "if (navigator.onLine) window.dispatchEvent(new Event('online'));");
        }
      });
    }
  });
  // Without the watch the backend keeps running.
  if (!watch) {
    std::cerr << watch.error() << "; the page hears of the network from the runtime only"
              << std::endl;
    return;
  }
  network_ = std::move(*watch);
}

void Win32Backend::tell_main_page(const std::string& script) {
  // When there is no main window nothing happens, and the script's outcome is ignored.
  if (const auto main = windows_.find(config::kMainWindowLabel); main != windows_.end()) {
    (void)main->second->eval(script);
  }
}

void Win32Backend::runtime_failed(const std::string& where, HRESULT result) {
  tell_user(runtime_failure_message(hex_code(result)));
  fatal(where, hex_code(result));
}

void Win32Backend::with_environment(std::function<void(ICoreWebView2Environment*)> use) {
  // The use runs at once when the environment exists; otherwise it waits until environment_ready.
  if (environment_) {
    use(environment_.get());
  } else {
    waiting_for_environment_.push_back(std::move(use));
  }
}

bool Win32Backend::on_loop_thread() const { return loop_ && loop_->on_loop_thread(); }

void Win32Backend::post(std::function<void()> task) {
  // Tasks posted before init has made the loop are dropped.
  if (loop_) loop_->post(std::move(task));
}

int Win32Backend::run(const std::function<void()>& ready) {
  // Every window marked create_at_start is made before ready runs, and any failure is fatal.
  for (const auto& entry : context().windows) {
    if (!entry.create_at_start) continue;
    if (auto created = create_window(entry); !created) {
      fatal("creating the window `" + entry.label + "` failed", created.error());
    }
  }
  ready();
  loop_->run();
  // After the loop ends, the windows go first, then the network watch and the request handlers,
  // and the environment is released last.
  close_all_windows();
  // Requests still waiting for the user are refused; downloads go on
  // unwatched while the runtime lasts.
  network_.reset();
  permission_requests_.reset();
  download_requests_.reset();
  // The runtime's browser processes end with the last reference to the
  // environment.
  waiting_for_environment_.clear();
  environment_.reset();
  return exit_code_;
}

void Win32Backend::request_exit(int code) {
  // This needs the loop that init makes. The code is kept so run can return it.
  exit_code_ = code;
  loop_->quit(code);
}

void Win32Backend::close_all_windows() {
  trays_.clear();
  // The map is moved out before destroying, so windows_ is already empty and any erase during
  // destroy does not touch the map being walked.
  auto windows = std::move(windows_);
  for (auto& [label, window] : windows) window->destroy();
}

std::shared_ptr<WindowImpl> Win32Backend::find_window(std::string_view label) {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

void Win32Backend::forget_window(const std::string& label) { windows_.erase(label); }

Result<std::shared_ptr<WindowImpl>> Win32Backend::create_window(const config::WindowEntry& entry) {
  // Labels are unique: a second window with the same label is an error, not a replacement.
  if (windows_.contains(entry.label)) {
    return error("a window with label `" + entry.label + "` already exists");
  }
  std::shared_ptr<Win32WindowImpl> window;
  try {
    window = Win32WindowImpl::create(
        *this, Win32WindowImpl::Options{
                   .label = entry.label,
                   .title = entry.title,
                   .inner_size = entry.inner_size,
                   .min_inner_size = entry.min_inner_size,
                   .resizable = entry.resizable,
                   .zoom_hotkeys = entry.zoom_hotkeys,
                   .devtools = entry.devtools,
                   .first_uri = uri_for(entry.address),
                   .required = entry.create_at_start,
                   .role = entry.label == config::kMainWindowLabel ? WindowRole::Main
                                                                   : WindowRole::Command,
                   .opened_for = {},
               });
  } catch (const std::exception& failure) {
    return error(failure.what());
  }
  // The window is registered before it is shown. Focus is asked for only when the entry makes the
  // window visible.
  windows_.emplace(entry.label, window);
  if (entry.skip_taskbar) (void)window->set_skip_taskbar(true);
  if (entry.visible) {
    (void)window->show();
    if (entry.focus) (void)window->set_focus();
  }
  return std::shared_ptr<WindowImpl>(window);
}

int Win32Backend::open_popups() const {
  return static_cast<int>(std::ranges::count_if(
      windows_, [](const auto& entry) { return entry.second->role() == WindowRole::Popup; }));
}

namespace {

// The inner size a screen's work area leaves for a window with a frame.
Size work_area_for(HWND window) {
  // Example: a work area of 1920 by 1040 and a frame adding 16 by 39 leave 1904 by 1001. A
  // rectangle of zeros grown by the frame has a negative left and top, so its width and height are
  // the frame's total thickness. Without monitor information the default pop-up size is used.
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor) == FALSE) {
    return PagePolicy::kDefaultPopupSize;
  }
  RECT frame{0, 0, 0, 0};
  AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
  return {(monitor.rcWork.right - monitor.rcWork.left) - (frame.right - frame.left),
          (monitor.rcWork.bottom - monitor.rcWork.top) - (frame.bottom - frame.top)};
}

// The size window.open() asked for, where it asked for one.
std::pair<std::optional<int>, std::optional<int>> asked_size(
    ICoreWebView2NewWindowRequestedEventArgs* request) {
  ComPtr<ICoreWebView2WindowFeatures> features;
  BOOL has_size = FALSE;
  if (FAILED(request->get_WindowFeatures(features.put())) || !features ||
      FAILED(features->get_HasSize(&has_size)) || has_size == FALSE) {
    return {};
  }
  UINT32 width = 0;
  UINT32 height = 0;
  features->get_Width(&width);
  features->get_Height(&height);
  // Each dimension is checked on its own: zero or above 100000 counts as not asked, so a 0 by 500
  // request keeps only the height.
  const auto fitting = [](UINT32 value) -> std::optional<int> {
    if (value == 0 || value > 100000) return std::nullopt;
    return static_cast<int>(value);
  };
  return {fitting(width), fitting(height)};
}

}  // namespace

bool Win32Backend::open_popup(ICoreWebView2NewWindowRequestedEventArgs* request, HWND opener) {
  CoTaskString target;
  request->get_Uri(target.put());
  const std::string address = narrow(target.get());
  const auto [width, height] = asked_size(request);
  const Size size = PagePolicy::popup_size(width, height, work_area_for(opener));
  // The counter only grows, so pop-up labels never repeat even after earlier pop-ups close.
  const std::string label = "popup_" + std::to_string(++popups_made_);
  std::shared_ptr<Win32WindowImpl> window;
  try {
    // The new-window request is retained and handed to the window as opened_for. The title is
    // derived from the target address and kAppOrigin.
    window = Win32WindowImpl::create(
        *this,
        Win32WindowImpl::Options{
            .label = label,
            .title = PagePolicy::popup_title(document_origin(address, kAppOrigin), ""),
            .inner_size = {static_cast<double>(size.width), static_cast<double>(size.height)},
            .min_inner_size =
                config::LogicalSize{static_cast<double>(PagePolicy::kMinPopupSize.width),
                                    static_cast<double>(PagePolicy::kMinPopupSize.height)},
            .resizable = true,
            .zoom_hotkeys = false,
            .devtools = false,
            .first_uri = address,
            .required = false,
            .role = WindowRole::Popup,
            .opened_for = ComPtr<ICoreWebView2NewWindowRequestedEventArgs>::retain(request),
        });
  } catch (const std::exception& failure) {
    std::cerr << "opening a pop-up window failed: " << failure.what() << std::endl;
    // Returning false tells the caller that no window was made.
    return false;
  }
  windows_.emplace(label, window);
  (void)window->show();
  (void)window->set_focus();
  return true;
}

std::optional<Image> Win32Backend::default_window_icon() { return icon_; }

Status Win32Backend::remove_taskbar_button(HWND window) {
  if (!taskbar_) return error("the taskbar list is not available");
  return taskbar_->delete_tab(window);
}

Status Win32Backend::restore_taskbar_button(HWND window) {
  if (!taskbar_) return error("the taskbar list is not available");
  return taskbar_->add_tab(window);
}

Result<std::string> Win32Backend::create_tray(TrayBuilder builder) {
  // Tray ids count from 1 in creation order, so the first tray is tray_1.
  std::string id = "tray_" + std::to_string(trays_.size() + 1);
  const std::weak_ptr<Backend> weak = weak_from_this();
  auto on_tray_event = std::move(builder.on_tray_event);
  auto on_menu_event = std::move(builder.on_menu_event);
  auto tray = TrayIcon::create(TrayIcon::Options{.image = std::move(builder.icon),
                                                 .tooltip = widen(builder.tooltip),
                                                 .menu = std::move(builder.menu),
                                                 .menu_on_left_click = builder.menu_on_left_click},
                               TrayIcon::Callbacks{
                                   .on_tray_event =
                                       [weak, id, on_tray_event](const TrayEvent& event) {
                                         // Each event builds a Tray handle from the locked backend
                                         // and the id; once the backend is gone, events are
                                         // dropped.
                                         const auto backend = weak.lock();
                                         if (backend && on_tray_event)
                                           on_tray_event(Tray(backend, id), event);
                                       },
                                   .on_menu_item =
                                       [weak, on_menu_event](const std::string& item) {
                                         const auto backend = weak.lock();
                                         if (backend && on_menu_event)
                                           on_menu_event(App(backend), MenuEvent{item});
                                       },
                               });
  if (!tray) return error(tray.error());
  trays_.push_back(std::move(*tray));
  return id;
}

}  // namespace mirevane::shell::win32

namespace mirevane::shell {
// make_shared is needed because the backend hands out weak_from_this pointers.
std::shared_ptr<Backend> make_default_backend() { return std::make_shared<win32::Win32Backend>(); }
}  // namespace mirevane::shell
