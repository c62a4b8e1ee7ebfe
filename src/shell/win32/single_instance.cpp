#include "shell/win32/single_instance.hpp"

#include <lmcons.h>

#include <array>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <iostream>

#include "shell/win32/text.hpp"

namespace mirevane::shell::win32 {
namespace {

// Sent by a later start to the running instance's window; answered with
// kShownAnswer once the request is queued.
constexpr UINT kActivateMessage = WM_APP + 7;
constexpr LRESULT kShownAnswer = 0x5348;
// The running instance may hold the mutex a moment before its window exists,
// and may be busy starting for a while.
constexpr int kFindRounds = 250;
constexpr DWORD kFindPauseMs = 20;
constexpr UINT kAnswerTimeoutMs = 5000;

// Paths differ in case only on the surface: the same folder is one instance.
std::wstring folded(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  while (!text.empty() && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  return text;
}

std::wstring token_of(const std::wstring& text) {
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a over the UTF-16 units
  for (const wchar_t unit : text) {
    hash = (hash ^ static_cast<std::uint16_t>(unit)) * 1099511628211ULL;
  }
  std::array<wchar_t, 17> digits{};
  std::swprintf(digits.data(), digits.size(), L"%016llx", static_cast<unsigned long long>(hash));
  return digits.data();
}

std::wstring signed_in_user() {
  std::array<wchar_t, UNLEN + 1> name{};
  DWORD size = name.size();
  if (GetUserNameW(name.data(), &size) == FALSE) return L"";
  return name.data();
}

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr) CloseHandle(handle);
  }
};
using OwnedHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// True once this thread owns the mutex: nobody held it, or its owner died
// holding it (abandoned).
bool take(HANDLE mutex) {
  const DWORD waited = WaitForSingleObject(mutex, 0);
  return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

// Asks the running instance to show its window. It may only take the
// foreground if this process, which the user just started, lets it.
bool ask_to_show(HWND running) {
  DWORD process = 0;
  GetWindowThreadProcessId(running, &process);
  if (process != 0) AllowSetForegroundWindow(process);
  DWORD_PTR answer = 0;
  const LRESULT sent = SendMessageTimeoutW(
      running, kActivateMessage, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, kAnswerTimeoutMs, &answer);
  return sent != 0 && static_cast<LRESULT>(answer) == kShownAnswer;
}

}  // namespace

InstanceNames instance_names(const std::wstring& user, const std::wstring& data_folder) {
  const std::wstring token = token_of(folded(user) + L"|" + folded(data_folder));
  // "Local\": the session's namespace; another user's session has its own.
  return {.mutex = L"Local\\Mirevane-" + token, .window_class = L"MirevaneInstance-" + token};
}

Result<std::unique_ptr<InstanceGuard>> InstanceGuard::claim(const InstanceNames& names,
                                                            Activate on_activate) {
  OwnedHandle mutex(CreateMutexW(nullptr, FALSE, names.mutex.c_str()));
  if (!mutex) {
    return error("creating the instance mutex failed: " +
                 hex_code(static_cast<long>(GetLastError())));
  }
  for (int round = 0; round < kFindRounds; ++round) {
    if (take(mutex.get())) {
      std::unique_ptr<InstanceGuard> guard(
          new InstanceGuard(mutex.release(), std::move(on_activate)));
      if (auto opened = guard->open_window(names.window_class); !opened) {
        return error(opened.error());
      }
      return guard;
    }
    if (HWND running = FindWindowExW(HWND_MESSAGE, nullptr, names.window_class.c_str(), nullptr)) {
      if (ask_to_show(running)) return std::unique_ptr<InstanceGuard>();
      return error("the running instance does not answer");
    }
    Sleep(kFindPauseMs);
  }
  return error("another instance holds the data folder but cannot be found");
}

InstanceGuard::InstanceGuard(HANDLE mutex, Activate on_activate)
    : mutex_(mutex), on_activate_(std::move(on_activate)) {}

InstanceGuard::~InstanceGuard() {
  if (window_ != nullptr) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}

Status InstanceGuard::open_window(const std::wstring& window_class) {
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = window_proc;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = window_class.c_str();
  // A second guard in the same process (one after another) finds the class
  // registered already.
  if (RegisterClassExW(&type) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return error("registering the instance window class failed: " +
                 hex_code(static_cast<long>(GetLastError())));
  }
  window_ = CreateWindowExW(0, window_class.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  if (window_ == nullptr) {
    return error("creating the instance window failed: " +
                 hex_code(static_cast<long>(GetLastError())));
  }
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return {};
}

// The later start waits for the answer: the showing itself is left to the
// loop, so that no window of ours changes inside another process's call.
LRESULT CALLBACK InstanceGuard::window_proc(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam) {
  if (message != kActivateMessage) return DefWindowProcW(window, message, wparam, lparam);
  const auto* self =
      reinterpret_cast<const InstanceGuard*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr || !self->on_activate_) return 0;
  try {
    self->on_activate_();
  } catch (...) {
    return 0;
  }
  return kShownAnswer;
}

Result<std::unique_ptr<InstanceGuard>> claim_instance(const std::wstring& data_folder,
                                                      InstanceGuard::Activate on_activate) {
  return InstanceGuard::claim(instance_names(signed_in_user(), data_folder),
                              std::move(on_activate));
}

}  // namespace mirevane::shell::win32
