"""The program under xfce4-panel's status tray on X11 (Xvfb, openbox).

The panel's tray is a StatusNotifierItem host and owns the watcher (it is an
XEmbed tray as well): the program chooses the StatusNotifierItem, which the
panel draws. A left click on the icon (xdotool) hides the main window and the
next shows it, one toggle per click; a right click opens the panel's menu of
the item, whose "显示窗口" shows and focuses the window and whose "退出" ends
the program with 0. The main window stays off the taskbar throughout.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktops  # noqa: E402
import harness  # noqa: E402

# Clicks closer together than GTK's double-click time make a double click.
CLICK_SPACING = 0.6


class XfcePanelTray(harness.ProgramRuns):
    workdir_name = "xfce-tray"
    extra_tools = ("xfce4-panel", "gdbus", "convert", "import")

    @classmethod
    def make_desktop(cls):
        return desktops.XfceDesktop(cls.stack, cls.workdir)

    def click(self, x, y, button):
        time.sleep(CLICK_SPACING)
        # Straight onto the icon where the pointer already rests, xdotool's
        # synchronous move took many seconds over the panel: come from beside it.
        self.desktop.xdotool("mousemove", x + 4, y)
        self.desktop.click_at(x, y, button)

    def menu_open(self):
        """The panel's mapped pop-up menus (the tray runs in a plugin wrapper)."""
        return self.desktop.popup_menus("--class", "^(xfce4-panel|wrapper)")

    def choose(self, icon, position):
        self.click(*icon, 3)
        harness.wait_for("the panel's menu of the icon to open", self.menu_open)
        self.desktop.key(*["Down"] * position, "Return")
        harness.wait_for("the menu to close", lambda: not self.menu_open())

    def test_tray_in_the_panel(self):
        desktop = self.desktop
        program, window = self.start("panel-run")
        harness.wait_for("the item to be registered with the panel's watcher", lambda: [
            item for item in desktop.registered_items()
            if item.startswith("org.kde.StatusNotifierItem-%d-" % program.proc.pid)])
        icon = harness.wait_for("the icon to be drawn on the panel", desktop.panel_icon)
        self.assertTrue(desktop.skips_taskbar(window))

        with self.subTest("a left click hides, the next shows, one toggle each"):
            self.click(*icon, 1)
            harness.wait_for("a left click to hide the main window",
                             lambda: not desktop.is_viewable(window))
            time.sleep(1.0)
            self.assertFalse(desktop.is_viewable(window), "one click toggled more than once")
            self.click(*icon, 1)
            harness.wait_for("a second left click to show the main window",
                             lambda: desktop.is_viewable(window))
            time.sleep(1.0)
            self.assertTrue(desktop.is_viewable(window), "one click toggled more than once")
            self.assertTrue(desktop.skips_taskbar(window))

        with self.subTest("显示窗口 shows and focuses the hidden window"):
            self.click(*icon, 1)
            harness.wait_for("a left click to hide the main window",
                             lambda: not desktop.is_viewable(window))
            self.choose(icon, 1)
            desktop.wait_shown_and_focused(window, "显示窗口")

        self.choose(icon, 2)
        self.check_clean_exit(program, "退出")


if __name__ == "__main__":
    harness.main()
