// One running program per user and data folder. The running instance owns a
// named mutex and a message-only window, both named after the user and the
// data folder; a later start finds the window, asks the running instance to
// show its main window and ends without touching the data folder. The system
// lets go of the mutex when its owner dies, so a crashed instance never keeps
// a later start out.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/result.hpp"

namespace mirevane::shell::win32 {

// The names the running instance is found by, derived from the user and the
// data folder.
struct InstanceNames {
  std::wstring mutex;
  std::wstring window_class;
};
InstanceNames instance_names(const std::wstring& user, const std::wstring& data_folder);

class InstanceGuard {
 public:
  using Activate = std::function<void()>;

  // The guard when this process is now the running instance; null when
  // another instance runs and has been asked to show its window; an error
  // when the running instance could not be reached. `on_activate` runs on
  // the calling thread's message loop when a later start asks.
  static Result<std::unique_ptr<InstanceGuard>> claim(const InstanceNames& names,
                                                      Activate on_activate);

  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  ~InstanceGuard();

 private:
  InstanceGuard(HANDLE mutex, Activate on_activate);
  Status open_window(const std::wstring& window_class);
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  HANDLE mutex_;
  Activate on_activate_;
  HWND window_ = nullptr;
};

// The user data folder's guard for this process, named after the signed-in user.
Result<std::unique_ptr<InstanceGuard>> claim_instance(const std::wstring& data_folder,
                                                      InstanceGuard::Activate on_activate);

}  // namespace mirevane::shell::win32
