/*
 * Probes whether the default screen's XEmbed tray selection has an owner; non-X11 or null displays
 * answer false.
 */
#include "shell/gtk/xembed_probe.hpp"

#include <gdk/gdkx.h>

#include <string>

namespace mirevane::shell::gtk {

bool is_x11(GdkDisplay* display) { return display != nullptr && GDK_IS_X11_DISPLAY(display); }

// The tray is whoever owns the _NET_SYSTEM_TRAY_S<screen> selection.
bool has_xembed_tray(GdkDisplay* display) {
  if (!is_x11(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  // Screen 1 gives "_NET_SYSTEM_TRAY_S1".
  const std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  const Atom atom = XInternAtom(xdisplay, selection.c_str(), False);
  return XGetSelectionOwner(xdisplay, atom) != None;
}

}  // namespace mirevane::shell::gtk
