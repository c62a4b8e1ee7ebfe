/*
 * Answers X11-only questions through GDK and Xlib: whether a display or window is X11, whether a
 * window's _NET_WM_STATE lists skip-taskbar, and whether an XEmbed tray owns the screen's tray
 * selection. Each returns false before any Xlib call when the display or window is not X11.
 */
#include "shell/gtk/x11.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <span>
#include <string>

namespace mirevane::shell::gtk {

bool is_x11(GdkDisplay* display) { return display != nullptr && GDK_IS_X11_DISPLAY(display); }

bool is_x11_window(GdkWindow* window) { return window != nullptr && GDK_IS_X11_WINDOW(window); }

bool x11_skips_taskbar(GdkWindow* window) {
  if (!is_x11_window(window)) return false;
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  // Stays false when the property is absent or cannot be read as ATOM.
  bool skipping = false;
  // GDK hands an ATOM property over as an array of GdkAtom.
  if (gdk_property_get(window, gdk_atom_intern_static_string("_NET_WM_STATE"),
                       gdk_atom_intern_static_string("ATOM"), 0, 1024, FALSE, &type, &format,
                       &length, &data) == TRUE &&
      data != nullptr) {
    const GdkAtom wanted = gdk_atom_intern_static_string("_NET_WM_STATE_SKIP_TASKBAR");
    // length is in bytes, so it is divided into a count; three atoms of 8 bytes give 24, hence 3.
    const std::span atoms(reinterpret_cast<const GdkAtom*>(data),
                          static_cast<std::size_t>(length) / sizeof(GdkAtom));
    skipping = std::find(atoms.begin(), atoms.end(), wanted) != atoms.end();
  }
  // Runs on every path; data is still null when the read failed.
  g_free(data);
  return skipping;
}

// The tray is whoever owns the _NET_SYSTEM_TRAY_S<screen> selection.
bool has_xembed_tray(GdkDisplay* display) {
  if (!is_x11(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  // Screen 0 gives "_NET_SYSTEM_TRAY_S0".
  std::string selection = "_NET_SYSTEM_TRAY_S";
  selection += std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  // False lets Xlib create the atom if missing, so the owner check always has one.
  const Atom atom = XInternAtom(xdisplay, selection.c_str(), False);
  return XGetSelectionOwner(xdisplay, atom) != None;
}

}  // namespace mirevane::shell::gtk
