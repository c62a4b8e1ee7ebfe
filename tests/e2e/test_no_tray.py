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
from harness import START_DEADLINE, STEP_DEADLINE  # noqa: E402

NO_TRAY_LINE = r"^no notification area \((.+)\): the main window keeps its taskbar entry " \
               r"and closing it minimizes it$"
ALREADY_RUNNING = r"already running"
SKIP = "_NET_WM_STATE_SKIP_TASKBAR"
HIDDEN = "_NET_WM_STATE_HIDDEN"
IDENTIFIER = "com.mirevane.app"


class NoNotificationArea(harness.ProgramRuns):
    workdir_name = "no-tray"
    extra_tools = ("gdbus",)

    @classmethod
    def make_desktop(cls):
        # Room for the window at a scale factor of 2.
        return harness.Desktop(cls.stack, cls.workdir, screen="3840x2160x24")

    def no_bus(self):
        return {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.workdir, "no-bus")}

    def data_dirs_snapshot(self):
        """Every entry under the program's data and cache directories with its
        size and modification time."""
        entries = {}
        for kind in ("data", "cache"):
            top = os.path.join(self.profile, kind, IDENTIFIER)
            for folder, dirs, files in os.walk(top):
                for name in dirs + files:
                    path = os.path.join(folder, name)
                    info = os.lstat(path)
                    entries[os.path.relpath(path, self.profile)] = (info.st_size,
                                                                    info.st_mtime_ns)
        return entries

    def start_second(self, name, extra_env=None):
        """Starts the program again; returns its exit status and run time."""
        before = self.data_dirs_snapshot()
        second = self.launch(name, extra_env)
        status = second.wait_exit(STEP_DEADLINE)
        took = time.monotonic() - second.started
        print("%s ended with %s after %.2f s" % (name, status, took), file=sys.stderr)
        second.close()
        with self.subTest("the second start leaves the data directory alone", run=name):
            self.assertEqual(self.data_dirs_snapshot(), before)
        self.assertEqual(status, 0, "exit status of the second start;\n" + second.output_tail())
        self.assertTrue(second.find_lines(ALREADY_RUNNING, stream="stderr"), second.output_tail())
        self.assertEqual(second.glib_faults(), [])
        return status

    def wait_shown_and_focused(self, window):
        desktop = self.desktop
        harness.wait_for("the main window to be shown",
                         lambda: desktop.is_viewable(window) and
                         HIDDEN not in desktop.net_wm_state(window))
        harness.wait_for("the main window to get the focus",
                         lambda: desktop.active_window() == window)

    def minimize_by_closing(self, program, window):
        desktop = self.desktop
        desktop.activate(window)
        desktop.key("alt+F4")
        harness.wait_for("closing to minimize the main window",
                         lambda: HIDDEN in desktop.net_wm_state(window))
        self.assertTrue(program.alive(), "closing the main window ended the program")
        self.assertIn(window, desktop.client_list(), "the minimized window left the taskbar")

    # ------------------------------------------------------------ runs

    def test_1_fallback_and_second_start_over_the_bus(self):
        desktop = self.desktop
        program = self.launch("first")
        [window] = program.main_window()
        program.wait_line(harness.GATE_OK, START_DEADLINE)
        _, line = program.wait_line(NO_TRAY_LINE, stream="stderr")
        self.assertIn("no StatusNotifierWatcher on the session bus", line)
        self.assertIn("no XEmbed system tray on the display", line)

        with self.subTest("the main window keeps its taskbar entry"):
            # Three periods of the taskbar guard.
            time.sleep(1.5)
            self.assertNotIn(SKIP, desktop.net_wm_state(window))

        with self.subTest("closing minimizes"):
            self.minimize_by_closing(program, window)

        with self.subTest("a second start shows and focuses the running window"):
            self.start_second("second-over-bus")
            self.wait_shown_and_focused(window)
            self.assertEqual(desktop.visible_windows(), [window])

        with self.subTest("a second start without a session bus finds it by the lock"):
            self.minimize_by_closing(program, window)
            self.start_second("second-no-bus", self.no_bus())
            self.wait_shown_and_focused(window)

        self.assertEqual(len(program.find_lines(NO_TRAY_LINE, stream="stderr")), 1,
                         "the reason is printed once")
        self.assertNotIn(SKIP, desktop.net_wm_state(window))
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0)
        self.check_no_glib_faults(program)

    def test_2_killed_instance_and_starts_without_a_bus(self):
        desktop = self.desktop
        killed = self.launch("to-be-killed")
        killed.main_window()
        killed.wait_line(harness.GATE_OK, START_DEADLINE)
        killed.proc.kill()
        killed.wait_exit()
        harness.wait_for("the killed instance's window to go", lambda: not desktop.visible_windows())

        with self.subTest("a start after SIGKILL runs, without a session bus"):
            program = self.launch("after-kill-no-bus", self.no_bus())
            [window] = program.main_window()
            _, line = program.wait_line(NO_TRAY_LINE, stream="stderr")
            self.assertIn("no session bus", line)
            self.assertEqual(program.find_lines(ALREADY_RUNNING), [])
            program.wait_line(harness.GATE_OK, START_DEADLINE)

        with self.subTest("second starts without and with a bus reach it"):
            for name, env in (("second-no-bus", self.no_bus()), ("second-with-bus", None)):
                self.minimize_by_closing(program, window)
                self.start_second(name, env)
                self.wait_shown_and_focused(window)

        program.proc.kill()
        program.wait_exit()
        harness.wait_for("the killed instance's window to go", lambda: not desktop.visible_windows())
        with self.subTest("the stale lock of a killed bus-less instance does not block"):
            again = self.launch("after-second-kill", self.no_bus())
            again.main_window()
            again.wait_line(harness.GATE_OK, START_DEADLINE)
            self.assertEqual(again.find_lines(ALREADY_RUNNING), [])
            again.signal(signal.SIGTERM)
            self.assertEqual(again.wait_exit(), 0)
            self.check_no_glib_faults(again)

    def test_3_scale_factor_two(self):
        desktop = self.desktop
        program = self.launch("scale-2", {"GDK_SCALE": "2"})
        [window] = program.main_window()
        program.wait_line(harness.GATE_OK, START_DEADLINE)
        self.assertEqual(desktop.size(window), (2400, 1600))
        self.assertEqual(desktop.min_size_hint(window), (1600, 1200))
        self.assertIsNone(desktop.app_icon_problem(window))
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0)
        self.check_no_glib_faults(program)


if __name__ == "__main__":
    unittest.main(verbosity=2)
