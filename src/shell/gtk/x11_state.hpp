// What the X window manager shows of a window's state. Kept apart because
// the X headers define names (Status, Bool, ...) that clash with ours.
#pragma once

#include <gdk/gdk.h>

namespace mirevane::shell::gtk {

// Whether the window lives on an X server (not Wayland or another backend).
bool is_x11_window(GdkWindow* window);

// Whether the window's _NET_WM_STATE holds _NET_WM_STATE_SKIP_TASKBAR: one
// read of the property, which the window manager owns while it manages the
// window. False for a window that is not an X window.
bool x11_skips_taskbar(GdkWindow* window);

}  // namespace mirevane::shell::gtk
