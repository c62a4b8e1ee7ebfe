// Native pieces of the Windows backend that need no web engine: icons made
// from RGBA pixels and the taskbar-list interface.
#pragma once

#include <shobjidl.h>
#include <windows.h>

#include <memory>
#include <type_traits>

#include "shell/result.hpp"
#include "shell/shell.hpp"
#include "shell/win32/com.hpp"

namespace mirevane::shell::win32 {

struct IconDeleter {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
using IconHandle = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

// An icon of the image's size made with the system's icon-creation call
// (CreateIcon) from straight 8-bit RGBA pixels, alpha kept.
Result<IconHandle> icon_from_rgba(const Image& image);

// The shell's taskbar-list interface; made on the event loop's thread (COM
// must be initialised there).
class TaskbarList {
 public:
  static Result<TaskbarList> create();
  // Removes the window's taskbar button. Repeating it is not an error.
  Status delete_tab(HWND window) const;
  Status add_tab(HWND window) const;

 private:
  explicit TaskbarList(ComPtr<ITaskbarList> list) : list_(std::move(list)) {}
  ComPtr<ITaskbarList> list_;
};

// Initialises COM (single-threaded apartment) on the calling thread for the
// object's life.
class ComApartment {
 public:
  ComApartment();
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment();
  HRESULT status() const { return status_; }

 private:
  HRESULT status_;
};

}  // namespace mirevane::shell::win32
