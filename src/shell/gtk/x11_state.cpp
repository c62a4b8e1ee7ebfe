/*
 * Reads an X window's _NET_WM_STATE through GDK to tell whether it lists skip-taskbar; a null or
 * non-X11 window is answered false without reading.
 */
#include "shell/gtk/x11_state.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <span>

namespace mirevane::shell::gtk {

bool is_x11_window(GdkWindow* window) { return window != nullptr && GDK_IS_X11_WINDOW(window); }

bool x11_skips_taskbar(GdkWindow* window) {
  if (!is_x11_window(window)) return false;
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  bool skipping = false;
  // GDK hands an ATOM property over as an array of GdkAtom.
  if (gdk_property_get(window, gdk_atom_intern_static_string("_NET_WM_STATE"),
                       gdk_atom_intern_static_string("ATOM"), 0, 1024, FALSE, &type, &format,
                       &length, &data) == TRUE &&
      data != nullptr) {
    const GdkAtom wanted = gdk_atom_intern_static_string("_NET_WM_STATE_SKIP_TASKBAR");
    // length counts bytes, so it is divided into atoms; 16 bytes of 8-byte atoms give 2.
    const std::span atoms(reinterpret_cast<const GdkAtom*>(data),
                          static_cast<std::size_t>(length) / sizeof(GdkAtom));
    skipping = std::find(atoms.begin(), atoms.end(), wanted) != atoms.end();
  }
  g_free(data);
  return skipping;
}

}  // namespace mirevane::shell::gtk
