/*
 * Sends fake XTEST pointer and key events through the X display behind GDK's default display,
 * which must therefore be an X11 one. Each call flushes at once, so the server handles the events
 * without waiting for another request.
 */
#include "fake_input.hpp"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace mirevane::testing {
namespace {

Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

}  // namespace

void fake_pointer_move(int x, int y) {
  // A screen of -1 means the pointer's current screen; x and y are absolute.
  XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
  XFlush(x_display());
}

void fake_pointer_button(bool pressed) {
  XTestFakeButtonEvent(x_display(), 1, pressed ? True : False, CurrentTime);
  XFlush(x_display());
}

void fake_keys(std::initializer_list<KeyStep> steps) {
  Display* display = x_display();
  for (const KeyStep& step : steps) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, step.keysym), step.pressed ? True : False,
                      CurrentTime);
  }
  XFlush(display);
}

}  // namespace mirevane::testing
