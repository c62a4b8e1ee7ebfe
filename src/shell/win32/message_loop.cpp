#include "shell/win32/message_loop.hpp"

#include <stdexcept>

namespace mirevane::shell::win32 {
namespace {

constexpr UINT kRunTasks = WM_APP + 1;
constexpr const wchar_t* kClassName = L"MirevaneMessageLoop";

ATOM register_class(WNDPROC proc) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kClassName;
  return RegisterClassExW(&window_class);
}

}  // namespace

MessageLoop::MessageLoop() : thread_id_(GetCurrentThreadId()) {
  static const ATOM registered = register_class(window_proc);
  if (registered == 0) throw std::runtime_error("registering the message-loop window class failed");
  window_ = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), this);
  if (window_ == nullptr) throw std::runtime_error("creating the message-loop window failed");
}

MessageLoop::~MessageLoop() {
  drop_queued_tasks();
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  DestroyWindow(window_);
}

LRESULT CALLBACK MessageLoop::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (message == kRunTasks) {
    if (auto* loop = reinterpret_cast<MessageLoop*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
      loop->run_queued_tasks();
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void MessageLoop::post(std::function<void()> task) {
  {
    const std::lock_guard lock(mutex_);
    if (!ended_) {
      queue_.push_back(std::move(task));
      // One wake-up per task keeps this simple; the queue is drained whole.
      PostMessageW(window_, kRunTasks, 0, 0);
      return;
    }
  }
  // The loop has ended: `task` is destroyed here, outside the lock.
}

void MessageLoop::run_queued_tasks() {
  std::deque<std::function<void()>> tasks;
  {
    const std::lock_guard lock(mutex_);
    tasks.swap(queue_);
  }
  while (!tasks.empty()) {
    if (ended()) return;  // the rest is dropped with `tasks`
    auto task = std::move(tasks.front());
    tasks.pop_front();
    try {
      task();
    } catch (...) {  // a failed task must not unwind through the window procedure
    }
  }
}

int MessageLoop::run() {
  MSG message{};
  BOOL got = FALSE;
  while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
  }
  drop_queued_tasks();
  return got == 0 ? static_cast<int>(message.wParam) : 1;
}

// Tasks queued behind the quit request, or posted after it, never run: the
// loop is over for them even while the current message finishes.
void MessageLoop::quit(int code) {
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
  }
  PostQuitMessage(code);
}

bool MessageLoop::ended() const {
  const std::lock_guard lock(mutex_);
  return ended_;
}

void MessageLoop::drop_queued_tasks() {
  std::deque<std::function<void()>> dropped;
  const std::lock_guard lock(mutex_);
  dropped.swap(queue_);
  // `dropped` is destroyed after the lock is released (declared first).
}

}  // namespace mirevane::shell::win32
