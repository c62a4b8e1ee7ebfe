"""The program on a desktop with no notification area, and one running
instance per user and data directory.

Xvfb with openbox and a private session bus, but neither a StatusNotifierItem
watcher nor an XEmbed tray: the program says once on standard error why it has
no tray icon, the main window keeps its taskbar entry (the taskbar guard does
not take it away), and closing it minimizes it instead of hiding it.

A second start on the same data directory brings up the running instance's
window and ends with 0, leaving the data directory as it was; this holds over
the session bus, without one (the lock and the local socket), and across the
two. A first instance killed with SIGKILL leaves a stale lock that does not
block the next start.

At a scale factor of 2 the main window's inner size is 1200 x 800 logical
pixels (2400 x 1600 on the screen), its minimum likewise, and its icon list
carries the 256-pixel image.
"""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import ALREADY_RUNNING, HIDDEN, NO_TRAY_LINE, SKIP_TASKBAR  # noqa: E402


class NoNotificationArea(harness.ProgramRuns):
    workdir_name = "no-tray"
    extra_tools = ("gdbus",)

    @classmethod
    def make_desktop(cls):
        # Room for the window at a scale factor of 2.
        return harness.Desktop(cls.stack, cls.workdir, screen="3840x2160x24")

    def no_bus(self):
        return {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.workdir, "no-bus")}

    def start_second_and_see_window_up(self, name, window, extra_env=None):
        self.start_second(name, extra_env)
        self.desktop.wait_shown_and_focused(window, "the second start")

    def minimize_by_closing(self, program, window):
        desktop = self.desktop
        desktop.activate(window)
        desktop.key("alt+F4")
        harness.wait_for("closing to minimize the main window",
                         lambda: HIDDEN in desktop.net_wm_state(window))
        self.assertTrue(program.alive(), "closing the main window ended the program")
        self.assertIn(window, desktop.client_list(), "the minimized window left the taskbar")

    def kill(self, program):
        program.proc.kill()
        program.wait_exit()
        harness.wait_for("the killed instance's window to go",
                         lambda: not self.desktop.visible_windows())

    # ------------------------------------------------------------ runs

    def test_1_fallback_and_second_start_over_the_bus(self):
        desktop = self.desktop
        program, window = self.start("first")
        self.check_no_tray_line(program, "no StatusNotifierWatcher on the session bus",
                                "no XEmbed system tray on the display")

        with self.subTest("the main window keeps its taskbar entry"):
            # Three periods of the taskbar guard.
            time.sleep(1.5)
            self.assertNotIn(SKIP_TASKBAR, desktop.net_wm_state(window))

        with self.subTest("closing minimizes"):
            self.minimize_by_closing(program, window)

        with self.subTest("a second start shows and focuses the running window"):
            self.start_second_and_see_window_up("second-over-bus", window)
            self.assertEqual(desktop.visible_windows(), [window])

        with self.subTest("a second start without a session bus finds it by the lock"):
            self.minimize_by_closing(program, window)
            self.start_second_and_see_window_up("second-no-bus", window, self.no_bus())

        self.assert_printed_once(program, NO_TRAY_LINE, "the reason is printed once",
                                 stream="stderr")
        self.assertNotIn(SKIP_TASKBAR, desktop.net_wm_state(window))
        self.end_with_signal(program, signal.SIGTERM)

    def test_2_killed_instance_and_starts_without_a_bus(self):
        killed, _ = self.start("to-be-killed")
        self.kill(killed)

        with self.subTest("a start after SIGKILL runs, without a session bus"):
            program, window = self.start("after-kill-no-bus", self.no_bus())
            self.check_no_tray_line(program, "no session bus")
            self.assertEqual(program.find_lines(ALREADY_RUNNING), [])

        with self.subTest("second starts without and with a bus reach it"):
            for name, env in (("second-no-bus", self.no_bus()), ("second-with-bus", None)):
                self.minimize_by_closing(program, window)
                self.start_second_and_see_window_up(name, window, env)

        self.kill(program)
        with self.subTest("the stale lock of a killed bus-less instance does not block"):
            again, _ = self.start("after-second-kill", self.no_bus())
            self.assertEqual(again.find_lines(ALREADY_RUNNING), [])
            self.end_with_signal(again, signal.SIGTERM)

    def test_3_scale_factor_two(self):
        desktop = self.desktop
        program, window = self.start("scale-2", {"GDK_SCALE": "2"})
        self.assertEqual(desktop.size(window), (2400, 1600))
        self.assertEqual(desktop.min_size_hint(window), (1600, 1200))
        self.assertIsNone(desktop.app_icon_problem(window))
        self.end_with_signal(program, signal.SIGTERM)


if __name__ == "__main__":
    harness.main()
