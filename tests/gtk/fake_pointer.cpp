/*
 * Moves the pointer to absolute coordinates on its current screen and presses or releases button 1
 * through XTEST, flushing each event to the X server at once.
 */
#include "fake_pointer.hpp"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace mirevane::testing {

void fake_pointer_move(int x, int y) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XFlush(display);
}

void fake_pointer_button(bool pressed) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeButtonEvent(display, 1, pressed ? True : False, CurrentTime);
  XFlush(display);
}

}  // namespace mirevane::testing
