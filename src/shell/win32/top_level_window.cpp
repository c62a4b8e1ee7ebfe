#include "shell/win32/top_level_window.hpp"

#include <cmath>
#include <stdexcept>

namespace mirevane::shell::win32 {
namespace {

constexpr const wchar_t* kClassName = L"MirevaneWindow";

ATOM register_class(WNDPROC proc) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
  window_class.lpszClassName = kClassName;
  return RegisterClassExW(&window_class);
}

DWORD style_for(bool resizable) {
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  return style;
}

int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

}  // namespace

TopLevelWindow::TopLevelWindow(Options options, Callbacks callbacks)
    : options_(std::move(options)), callbacks_(std::move(callbacks)) {
  static const ATOM registered = register_class(window_proc);
  if (registered == 0) throw std::runtime_error("registering the window class failed");
  // The process declares no DPI awareness, so one logical pixel is one
  // pixel here and the system scales the window on high-DPI monitors.
  const SIZE outer = outer_size_for(options_.inner_size);
  window_ = CreateWindowExW(0, kClassName, options_.title.c_str(), style_for(options_.resizable),
                            CW_USEDEFAULT, CW_USEDEFAULT, outer.cx, outer.cy, nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
  if (window_ == nullptr) throw std::runtime_error("creating the window failed");
  if (options_.icon != nullptr) {
    SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(options_.icon));
    SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(options_.icon));
  }
}

TopLevelWindow::~TopLevelWindow() { destroy(); }

void TopLevelWindow::destroy() {
  if (window_ != nullptr) DestroyWindow(window_);  // WM_DESTROY clears window_
}

SIZE TopLevelWindow::outer_size_for(const config::LogicalSize& inner) const {
  RECT rect{0, 0, pixels(inner.width), pixels(inner.height)};
  AdjustWindowRectEx(&rect, style_for(options_.resizable), FALSE, 0);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

LRESULT CALLBACK TopLevelWindow::window_proc(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<TopLevelWindow*>(
        reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  if (auto* self = reinterpret_cast<TopLevelWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
    // Nothing thrown by a handler may unwind through the system's code.
    try {
      return self->handle(message, wparam, lparam);
    } catch (...) {
      return DefWindowProcW(window, message, wparam, lparam);
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT TopLevelWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  const HWND window = window_;
  switch (message) {
    case WM_CLOSE:
      if (callbacks_.close_requested && callbacks_.close_requested()) return 0;
      DestroyWindow(window);
      return 0;
    case WM_GETMINMAXINFO:
      if (options_.min_inner_size) {
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        const SIZE outer = outer_size_for(*options_.min_inner_size);
        limits->ptMinTrackSize = POINT{outer.cx, outer.cy};
      }
      return 0;
    case WM_SIZE:
      if (callbacks_.resized) callbacks_.resized(client_rect());
      return 0;
    case WM_ACTIVATE:
      if (callbacks_.activated) callbacks_.activated(LOWORD(wparam) != WA_INACTIVE);
      break;
    // The system resumes automatically, and again once the user is back;
    // either may be the only one a machine sends.
    case WM_POWERBROADCAST:
      if ((wparam == PBT_APMRESUMEAUTOMATIC || wparam == PBT_APMRESUMESUSPEND) &&
          callbacks_.resumed) {
        callbacks_.resumed();
      }
      return TRUE;
    case WM_DESTROY:
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      window_ = nullptr;
      if (callbacks_.destroyed) callbacks_.destroyed();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// SW_SHOW would leave a minimized window on the taskbar only, and the tray's
// "show" has to bring it back where the user can see it.
void TopLevelWindow::show() const {
  if (window_ != nullptr) ShowWindow(window_, minimized() ? SW_RESTORE : SW_SHOW);
}

void TopLevelWindow::hide() const {
  if (window_ != nullptr) ShowWindow(window_, SW_HIDE);
}

// A minimized window shows nothing of itself, so it is not visible: the
// tray's toggle then restores it instead of hiding it.
bool TopLevelWindow::visible() const {
  return window_ != nullptr && IsWindowVisible(window_) != FALSE && !minimized();
}

bool TopLevelWindow::minimized() const { return window_ != nullptr && IsIconic(window_) != FALSE; }

void TopLevelWindow::focus() const {
  if (window_ == nullptr) return;
  if (minimized()) ShowWindow(window_, SW_RESTORE);
  SetForegroundWindow(window_);
  SetFocus(window_);
}

void TopLevelWindow::request_close() const {
  if (window_ != nullptr) SendMessageW(window_, WM_CLOSE, 0, 0);
}

void TopLevelWindow::set_title(const std::wstring& title) const {
  if (window_ != nullptr) SetWindowTextW(window_, title.c_str());
}

RECT TopLevelWindow::client_rect() const {
  RECT rect{};
  if (window_ != nullptr) GetClientRect(window_, &rect);
  return rect;
}

}  // namespace mirevane::shell::win32
