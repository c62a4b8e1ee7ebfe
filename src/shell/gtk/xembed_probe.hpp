// Questions about the X11 display, kept apart from the rest of the backend:
// Xlib's headers define macros (None, Status, Bool) that clash with our names.
#pragma once

#include <gdk/gdk.h>

namespace mirevane::shell::gtk {

bool is_x11(GdkDisplay* display);
// Whether an XEmbed system tray manages the display's default screen.
bool has_xembed_tray(GdkDisplay* display);

}  // namespace mirevane::shell::gtk
