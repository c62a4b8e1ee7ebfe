// Questions only an X11 display can answer. Kept apart from the rest of the
// backend because Xlib's headers define macros (None, Status, Bool, ...) that
// clash with our names.
#pragma once

#include <gdk/gdk.h>

namespace mirevane::shell::gtk {

// Whether the display, or the window, lives on an X server (not Wayland or
// another backend). Null is neither.
bool is_x11(GdkDisplay* display);
bool is_x11_window(GdkWindow* window);

// Whether the window's _NET_WM_STATE holds _NET_WM_STATE_SKIP_TASKBAR: one
// read of the property, which the window manager owns while it manages the
// window. False for a window that is not an X window.
bool x11_skips_taskbar(GdkWindow* window);

// Whether an XEmbed system tray manages the display's default screen.
bool has_xembed_tray(GdkDisplay* display);

}  // namespace mirevane::shell::gtk
