"""The program under a Wayland compositor (sway, headless), natively through
GTK's Wayland backend, with waybar's tray as the notification area.

Run 1: the icon is registered with waybar's StatusNotifierWatcher and drawn
on the bar, with the full-size image among its pixmaps; a left click on it
(through a virtual pointer of the compositor) hides the main window and the
next shows it again, one toggle per click; the menu's "显示窗口" (chosen over
dbusmenu, as the bar does) shows and focuses it; a second start brings the
window up and ends with 0; after the bar restarts the icon is back on the new
one; "退出" ends the program with 0. Nothing is printed over and over (the
taskbar guard runs, but Wayland has no skip-taskbar and nothing is sent).

Run 2, with the bar stopped: no watcher and no X11, so the program says why
it has no tray icon, and a close request leaves the window reachable.

Run 3: a sign-in typed on the sign-in page (virtual keyboard) reaches the
remote dashboard with the service's cookie, and after a restart the stored
sign-in and the cookie skip the form, as on X11.
"""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktops  # noqa: E402
import harness  # noqa: E402
from harness import NO_TRAY_LINE, SIGNED_IN, SIGNED_IN_ON_START, STEP_DEADLINE  # noqa: E402

ITEM_PATH = "/StatusNotifierItem"
MENU_PATH = "/MenuBar"


class WaylandDesktopRuns(harness.ProgramRuns):
    workdir_name = "wayland"
    extra_tools = desktops.WAYLAND_TOOLS

    @classmethod
    def make_desktop(cls):
        return desktops.WaylandDesktop(cls.stack, cls.workdir, bar=True)

    # ------------------------------------------------------------ helpers

    def wait_hidden(self, what):
        harness.wait_for(what, lambda: self.desktop.windows() == [])

    def wait_shown_and_focused(self, what):
        harness.wait_for(what, lambda: [w for w in self.desktop.windows()
                                        if w.get("visible") and w.get("focused")])

    def item_name(self, program):
        return "org.kde.StatusNotifierItem-%d-tray_1" % program.proc.pid

    def menu_ids(self, program):
        """{label: dbusmenu id} of the item's menu, as the host reads it."""
        out = self.desktop.bus_call(self.item_name(program), MENU_PATH,
                                    "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
        return {label: int(item) for item, label in
                re.findall(r"\((\d+), \{[^{}]*?'label': <'([^']*)'>", out)}

    def choose(self, program, label):
        ids = self.menu_ids(program)
        self.assertIn(label, ids, "menu labels: %s" % sorted(ids))
        self.desktop.bus_call(self.item_name(program), MENU_PATH, "com.canonical.dbusmenu.Event",
                              str(ids[label]), "clicked", "<0>", "0")

    def repeated_lines(self, program):
        """Lines of the program's own (not the pages') that came more than once."""
        lines = [text for _, text in program.find_lines(r".", stream="stderr")
                 if "CONSOLE" not in text]
        return sorted({line for line in lines if lines.count(line) > 1})

    # ------------------------------------------------------------ runs

    def test_1_waybar_tray(self):
        desktop = self.desktop
        program, _ = self.start("waybar-run")
        item = self.item_name(program)
        harness.wait_for("the icon to be registered with the watcher",
                         lambda: item + ITEM_PATH in desktop.registered_items())
        x, y = harness.wait_for("the icon to be drawn on the bar", desktop.bar_icon)
        self.assertEqual(program.find_lines(NO_TRAY_LINE), [])
        # The application icon is a blue tile: the pixmap's bytes reached the
        # bar in the order the protocol names (alpha, red, green, blue).
        red, green, blue = desktop.bar_icon_colour()
        self.assertGreater(blue, red + 40, "the icon on the bar is not the blue application "
                           "icon: mean colour %s" % ((red, green, blue),))

        with self.subTest("the item's properties"):
            get = "org.freedesktop.DBus.Properties.Get"
            interface = "org.kde.StatusNotifierItem"
            self.assertIn("false", desktop.bus_call(item, ITEM_PATH, get, interface, "ItemIsMenu"))
            self.assertIn("'Mirevane'", desktop.bus_call(item, ITEM_PATH, get, interface,
                                                         "ToolTip"))
            pixmaps = desktop.bus_call(item, ITEM_PATH, get, interface, "IconPixmap")
            sizes = {(int(w), int(h)) for w, h in re.findall(r"\((\d+), (\d+), \[", pixmaps)}
            self.assertIn((256, 256), sizes)
            self.assertIn((16, 16), sizes)

        with self.subTest("a left click hides, the next shows, one toggle each"):
            desktop.click(x, y, 1)
            self.wait_hidden("a left click on the icon to hide the main window")
            time.sleep(1.0)
            self.assertEqual(desktop.windows(), [], "one click toggled more than once")
            desktop.click(x, y, 1)
            self.wait_shown_and_focused("a second left click to show the main window")
            time.sleep(1.0)
            self.assertTrue([w for w in desktop.windows() if w.get("visible")])

        with self.subTest("显示窗口 shows and focuses the hidden window"):
            desktop.click(x, y, 1)
            self.wait_hidden("a left click to hide the main window")
            self.choose(program, "显示窗口")
            self.wait_shown_and_focused("显示窗口 to show the main window")

        with self.subTest("a second start shows the running window"):
            desktop.click(x, y, 1)
            self.wait_hidden("a left click to hide the main window")
            self.start_second("second-start")
            self.wait_shown_and_focused("the second start to show the main window")

        with self.subTest("the icon comes back when the bar restarts"):
            desktop.stop_bar()
            desktop.start_bar()
            harness.wait_for("the icon to be registered with the new watcher",
                             lambda: item + ITEM_PATH in desktop.registered_items())
            x, y = harness.wait_for("the icon to be drawn on the new bar", desktop.bar_icon)
            desktop.click(x, y, 1)
            self.wait_hidden("a left click on the new bar's icon to hide the main window")

        self.assertEqual(self.repeated_lines(program), [])
        self.choose(program, "退出")
        self.check_clean_exit(program, "退出")

    def test_2_without_a_bar(self):
        desktop = self.desktop
        desktop.stop_bar()
        program, _ = self.start("no-bar-run")
        self.check_no_tray_line(program, "no StatusNotifierWatcher on the session bus",
                                "no XEmbed tray outside X11")
        # sway has no minimized state: the close leaves the window where it is.
        desktop.run(["swaymsg", "[app_id=mirevane] kill"])
        time.sleep(1.5)
        self.assertTrue(program.alive(), "a close request ended the program")
        self.assertTrue([w for w in desktop.windows() if w.get("visible")],
                        "a close request lost the window")
        self.assert_printed_once(program, NO_TRAY_LINE, "the reason is printed once")
        self.assertEqual(self.repeated_lines(program), [])
        self.end_with_signal(program, signal.SIGTERM)

    def test_3_sign_in_and_restart(self):
        desktop = self.desktop
        if not desktop.has_watcher():
            desktop.start_bar()
        state_before = self.service.state()
        program, window = self.start("sign-in-run")
        rect = window["rect"]
        dx, dy = harness.EMAIL_FIELD_FROM_CENTRE
        desktop.click(rect["x"] + rect["width"] // 2 + dx, rect["y"] + rect["height"] // 2 + dy)
        desktop.type_keys(harness.DEMO_EMAIL, ("key", "Tab"), harness.DEMO_PASSWORD,
                          ("key", "Return"))
        program.wait_line(SIGNED_IN, STEP_DEADLINE)
        self.wait_dashboard_with_cookie(state_before)
        self.end_with_signal(program, signal.SIGTERM)

        state_before = self.service.state()
        restarted, _ = self.start("restart-run", until=SIGNED_IN_ON_START)
        self.wait_dashboard_with_cookie(state_before,
                                        "the dashboard to be fetched with the stored cookie")
        self.assertEqual(restarted.find_lines(SIGNED_IN), [])
        self.end_with_signal(restarted, signal.SIGINT)


if __name__ == "__main__":
    harness.main()
