// The event loop of the Windows backend: the thread's message queue, plus a
// message-only window through which other threads hand tasks to the loop.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>

namespace mirevane::shell::win32 {

class MessageLoop {
 public:
  // Makes the calling thread the loop's thread.
  MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;
  ~MessageLoop();

  bool on_loop_thread() const { return GetCurrentThreadId() == thread_id_; }
  // Any thread. Tasks run on the loop's thread in the order they were posted.
  // A task posted after the loop has ended, or still queued when it ends, is
  // destroyed without running.
  void post(std::function<void()> task);
  // Loop thread: dispatches messages and tasks until quit() and returns its code.
  int run();
  // Loop thread: ends run() with `code` once the current message is handled;
  // from now on no queued or newly posted task runs.
  void quit(int code);
  bool ended() const;

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void run_queued_tasks();
  void drop_queued_tasks();

  DWORD thread_id_;
  HWND window_ = nullptr;  // message-only window, destroyed with the loop
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool ended_ = false;
};

}  // namespace mirevane::shell::win32
