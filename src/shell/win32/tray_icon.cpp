/*
 * Puts an icon in the notification area through a hidden owner window and keeps it there. create
 * converts the image, makes the owner window, builds the menu from the options and offers the
 * icon. A refused offer arms a timer whose delay doubles up to a minute, and the shell's
 * TaskbarCreated broadcast starts a new offer. The owner's window procedure passes the icon's
 * mouse messages to on_tray_event and, on a button release, opens the menu. The chosen command
 * comes back as WM_COMMAND and is mapped to the item's id.
 */
#include "shell/win32/tray_icon.hpp"

#include <shellapi.h>

#include <algorithm>
#include <cwchar>

#include "shell/win32/text.hpp"

namespace mirevane::shell::win32 {
namespace {

constexpr const wchar_t* kClassName = L"MirevaneTrayOwner";
constexpr UINT kIconId = 1;
// Timer identifier on the owner window; offer_icon kills it before each try, so at most one retry
// is pending.
constexpr UINT_PTR kRetryTimer = 1;
// Bounds for retry_delay_ms: the first refusal waits one second, and later ones double the wait
// until the cap.
constexpr UINT kFirstRetryMs = 1000;
constexpr UINT kLongestRetryMs = 60000;

ATOM register_class(WNDPROC proc) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kClassName;
  return RegisterClassExW(&window_class);
}

struct MouseMessage {
  TrayEvent::Kind kind;
  MouseButton button;
  ButtonState state;
};

// Maps a mouse message the shell forwards for the icon to a tray event. Double clicks report Down,
// a move reports the fixed Left and Up values, and any other message is dropped.
std::optional<MouseMessage> tray_event_for(UINT message) {
  using Kind = TrayEvent::Kind;
  switch (message) {
    case WM_LBUTTONDOWN:
      return MouseMessage{Kind::Click, MouseButton::Left, ButtonState::Down};
    case WM_LBUTTONUP:
      return MouseMessage{Kind::Click, MouseButton::Left, ButtonState::Up};
    case WM_RBUTTONDOWN:
      return MouseMessage{Kind::Click, MouseButton::Right, ButtonState::Down};
    case WM_RBUTTONUP:
      return MouseMessage{Kind::Click, MouseButton::Right, ButtonState::Up};
    case WM_MBUTTONDOWN:
      return MouseMessage{Kind::Click, MouseButton::Middle, ButtonState::Down};
    case WM_MBUTTONUP:
      return MouseMessage{Kind::Click, MouseButton::Middle, ButtonState::Up};
    case WM_LBUTTONDBLCLK:
      return MouseMessage{Kind::DoubleClick, MouseButton::Left, ButtonState::Down};
    case WM_RBUTTONDBLCLK:
      return MouseMessage{Kind::DoubleClick, MouseButton::Right, ButtonState::Down};
    case WM_MBUTTONDBLCLK:
      return MouseMessage{Kind::DoubleClick, MouseButton::Middle, ButtonState::Down};
    case WM_MOUSEMOVE:
      return MouseMessage{Kind::Move, MouseButton::Left, ButtonState::Up};
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(Options options, Callbacks callbacks) {
  auto icon = icon_from_rgba(options.image);
  // A bad image fails creation before any window or shell state exists.
  if (!icon) return error("the tray icon's image: " + icon.error());
  std::unique_ptr<TrayIcon> tray(
      new TrayIcon(std::move(options), std::move(callbacks), std::move(*icon)));
  if (auto made = tray->create_owner_window(); !made) return error(made.error());
  tray->build_menu();
  // A shell that is not ready yet (the program started with the session)
  // is no reason to go without the tray: the icon is offered again.
  tray->offer_icon();
  return tray;
}

TrayIcon::TrayIcon(Options options, Callbacks callbacks, IconHandle icon)
    : options_(std::move(options)), callbacks_(std::move(callbacks)), icon_(std::move(icon)) {}

// The shell is told to drop the icon only if it was added. Clearing GWLP_USERDATA before
// DestroyWindow sends the destruction messages to the default procedure instead of this object
// being torn down.
TrayIcon::~TrayIcon() {
  if (added_) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner_;
    data.uID = kIconId;
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  if (menu_ != nullptr) DestroyMenu(menu_);
  if (owner_ != nullptr) {
    SetWindowLongPtrW(owner_, GWLP_USERDATA, 0);
    DestroyWindow(owner_);
  }
}

Status TrayIcon::create_owner_window() {
  // The static registers the class once per process. A failed registration stays 0, so every later
  // tray fails here too.
  static const ATOM registered = register_class(window_proc);
  if (registered == 0) return error("registering the tray window class failed");
  // A hidden top-level window rather than a message-only one: the menu needs
  // an owner that can become the foreground window.
  owner_ = CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                           nullptr, GetModuleHandleW(nullptr), this);
  if (owner_ == nullptr)
    return error("creating the tray window failed: " + hex_code(static_cast<long>(GetLastError())));
  // TaskbarCreated is broadcast when the shell starts; handle compares incoming messages against
  // this id, and 0 means it could not be registered.
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // The shell's restart news reaches an elevated program too.
  if (taskbar_created_ != 0)
    ChangeWindowMessageFilterEx(owner_, taskbar_created_, MSGFLT_ALLOW, nullptr);
  return {};
}

void TrayIcon::build_menu() {
  if (!options_.menu) return;
  menu_ = CreatePopupMenu();
  for (const auto& item : options_.menu->items) {
    item_ids_.push_back(item.id);
    const UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
    // The command id is the vector's size after the push, so the first item gets 1 and item i gets
    // i + 1. 0 stays unused, which handle relies on.
    AppendMenuW(menu_, flags, item_ids_.size(), widen(item.text).c_str());
  }
}

std::optional<UINT> TrayIcon::command_of(std::string_view id) const {
  for (std::size_t i = 0; i < item_ids_.size(); ++i) {
    if (item_ids_[i] == id) return static_cast<UINT>(i + 1);
  }
  return std::nullopt;
}

Status TrayIcon::add_to_notification_area() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner_;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kCallbackMessage;
  data.hIcon = icon_.get();
  // szTip is zero-filled and at most its length minus one characters are copied, so the tip stays
  // terminated; a longer tooltip is cut.
  wcsncpy(data.szTip, options_.tooltip.c_str(), std::size(data.szTip) - 1);
  if (Shell_NotifyIconW(NIM_ADD, &data) == FALSE) {
    return error("adding the notification-area icon failed");
  }
  added_ = true;
  return {};
}

void TrayIcon::offer_icon() {
  // Cancels a pending retry, so a success or a new failure that re-arms the timer leaves no stale
  // one.
  KillTimer(owner_, kRetryTimer);
  if (add_to_notification_area()) {
    refusals_ = 0;
    return;
  }
  // The shell may still have the icon (a TaskbarCreated that was no restart).
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner_;
  data.uID = kIconId;
  data.uFlags = NIF_ICON;
  data.hIcon = icon_.get();
  if (Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE) {
    added_ = true;
    refusals_ = 0;
    return;
  }
  retry_later();
}

void TrayIcon::retry_later() {
  // The refusal is counted first, so the first retry waits retry_delay_ms(1), one second.
  SetTimer(owner_, kRetryTimer, retry_delay_ms(++refusals_), nullptr);
}

// Example: failures 3 doubles twice to 4000 ms; failures 7 reaches 64000, stops doubling and is
// capped to 60000. Zero or one give 1000, and the loop stops once the cap is reached, so huge
// counts cannot overflow.
UINT TrayIcon::retry_delay_ms(unsigned failures) {
  UINT delay = kFirstRetryMs;
  for (unsigned i = 1; i < failures && delay < kLongestRetryMs; ++i) delay *= 2;
  return std::min(delay, kLongestRetryMs);
}

void TrayIcon::show_menu() {
  if (menu_ == nullptr) return;
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground switch the menu would not close when the user
  // clicks elsewhere; the null message afterwards is the documented fix for
  // the menu's second opening.
  SetForegroundWindow(owner_);
  // TPM_BOTTOMALIGN puts the menu's bottom edge at the cursor, above the icon. The chosen item
  // arrives as WM_COMMAND on the owner.
  TrackPopupMenu(menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, owner_, nullptr);
  PostMessageW(owner_, WM_NULL, 0, 0);
}

void TrayIcon::on_icon_message(UINT mouse_message) {
  const auto event = tray_event_for(mouse_message);
  if (!event) return;
  if (callbacks_.on_tray_event) {
    callbacks_.on_tray_event(TrayEvent{event->kind, event->button, event->state});
  }
  // The event goes to the callback first. The menu opens only on a release: always for the right
  // button, and for the left one when menu_on_left_click is set.
  const bool release = event->kind == TrayEvent::Kind::Click && event->state == ButtonState::Up;
  const bool opens_menu =
      release && (event->button == MouseButton::Right ||
                  (event->button == MouseButton::Left && options_.menu_on_left_click));
  if (opens_menu) show_menu();
}

LRESULT CALLBACK TrayIcon::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_NCCREATE carries the this pointer given to CreateWindowExW, and it is stored so later
  // messages find the object. Messages before it, or after the destructor clears the slot, take
  // the default path.
  if (message == WM_NCCREATE) {
    SetWindowLongPtrW(
        window, GWLP_USERDATA,
        reinterpret_cast<LONG_PTR>(reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams));
  }
  if (auto* self = reinterpret_cast<TrayIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
    // Nothing thrown by a handler may unwind through the system's code.
    try {
      return self->handle(window, message, wparam, lparam);
    } catch (...) {
      return DefWindowProcW(window, message, wparam, lparam);
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT TrayIcon::handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kCallbackMessage) {
    // The low word of lparam holds the mouse message for the icon.
    on_icon_message(static_cast<UINT>(LOWORD(lparam)));
    return 0;
  }
  // A high word of 0 marks a menu command rather than an accelerator. Ids outside 1 to size are
  // ignored but still consumed.
  if (message == WM_COMMAND && HIWORD(wparam) == 0) {
    const std::size_t command = LOWORD(wparam);
    if (command >= 1 && command <= item_ids_.size() && callbacks_.on_menu_item) {
      callbacks_.on_menu_item(item_ids_[command - 1]);
    }
    return 0;
  }
  if (taskbar_created_ != 0 && message == taskbar_created_) {
    // The shell restarted and forgot the icon.
    added_ = false;
    offer_icon();
    return 0;
  }
  // The retry timer calls offer_icon, which kills the timer first, so it does not repeat on its
  // own.
  if (message == WM_TIMER && wparam == kRetryTimer) {
    offer_icon();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace mirevane::shell::win32
