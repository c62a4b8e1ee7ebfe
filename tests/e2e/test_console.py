"""Floating windows on the console pages, in the real program.

Run 1 (empty profile): the user signs in through the form with clicks and
typing. On the console page, a link with target "_blank" and a button whose
onclick calls `window.open` each open a floating window inside the page and
no native window; again after a navigation to another console page, back on
the dashboard, and after a reload. Then the main window goes to a page of
another origin (the demo service under "localhost"), which reports that it
got neither injected script, and from there to the same page under the
service origin, which reports both.

Run 2 (the stored sign-in, the service stopped): the start-up routing sends
the window to the console, whose load fails; the window comes back to the
sign-in page with the maintenance notice instead of an error page, and stays
there. Once the service is back, the retry button leads to the console.

Every run ends with a check that the program printed no GLib criticals or
warnings.
"""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (GATE_OK, MANAGER_READY, MANAGER_START, SIGNED_IN,  # noqa: E402
                     SIGNED_IN_ON_START, START_DEADLINE, STEP_DEADLINE)

LINK_CLICKED = r'\[FloatingWindow\] Link with target="_blank" clicked: '
UNREACHABLE_NOTICE = r"远程管理后台无法打开，显示维护提示"

# Tab stops from the top of the console pages. Both start with a link, a link
# with target "_blank" and a button whose onclick calls window.open.
TABS_TO_BLANK_LINK = 2
TABS_TO_OPEN_BUTTON = 3
# The dashboard goes on: radio group, preview, native window, then the room
# page link, the reload button and the link to another origin.
TABS_TO_ROOMS_LINK = 7
TABS_TO_RELOAD_BUTTON = 8
TABS_TO_OTHER_ORIGIN_LINK = 9
# On the room page the first stop leads back to the dashboard; on the probe
# page the first stop opens it under the other origin.
TABS_TO_FIRST_LINK = 1

# Where the sign-in card puts its parts, from the middle of the 1200 x 800 page.
PASSWORD_FIELD_FROM_CENTRE = (0, 43)
SIGN_IN_BUTTON_FROM_CENTRE = (0, 101)

REGISTER_PATH = "/admin/user_register.php"
ROOM_PREVIEW_PATH = "/roomuseradmin/user_launcher_preview.php?preview_style=rooms"


class ConsoleFloatingWindows(harness.ProgramRuns):
    workdir_name = "console"

    # ------------------------------------------------------------ run 1

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Sessions outlive a restart of the service (run 2 restarts it).
        cls.service.stop()
        cls.service = cls.start_service()

    @classmethod
    def start_service(cls):
        return harness.DemoService(cls.stack, cls.workdir, "--sessions-file",
                                   os.path.join(cls.workdir, "sessions.json"))

    def test_1_floating_windows_on_every_console_page(self):
        program, window = self.start("console-run")
        # The start-up evaluation of the manager has gone into the sign-in page.
        program.wait_line(MANAGER_READY, START_DEADLINE)

        with self.subTest("the sign-in page keeps the scripts after a reload"):
            mark = program.mark()
            self.desktop.activate(window)
            self.desktop.key("F5")
            program.wait_line(r"开始检测系统状态:", STEP_DEADLINE, after=mark)
            program.wait_line(MANAGER_READY, STEP_DEADLINE, after=mark)
            program.wait_line(harness.GATE_OK, STEP_DEADLINE, after=mark)

        mark = program.mark()
        state_before = self.service.state()
        self.sign_in_by_clicks(window)
        program.wait_line(SIGNED_IN, STEP_DEADLINE, after=mark)
        self.wait_dashboard_with_cookie(state_before)
        program.wait_line(MANAGER_READY, STEP_DEADLINE, after=mark)
        type(self).signed_in = True

        with self.subTest("the dashboard after a sign-in through the form"):
            self.check_floating_windows(program, window, REGISTER_PATH, REGISTER_PATH)

        with self.subTest("another console page, reached by a link"):
            self.follow(program, window, TABS_TO_ROOMS_LINK, "/admin/room_list.php")
            self.check_floating_windows(program, window, REGISTER_PATH, ROOM_PREVIEW_PATH)

        with self.subTest("the dashboard again, reached by a link"):
            self.follow(program, window, TABS_TO_FIRST_LINK, "/admin/user_dashboard.php")
            self.check_floating_windows(program, window, REGISTER_PATH, REGISTER_PATH)

        with self.subTest("the dashboard after a reload"):
            self.follow(program, window, TABS_TO_RELOAD_BUTTON, "/admin/user_dashboard.php")
            self.check_floating_windows(program, window, REGISTER_PATH, REGISTER_PATH)

        with self.subTest("a page of another origin gets neither script"):
            other = self.service.base.replace("127.0.0.1", "localhost")
            mark = program.mark()
            self.press_tab_stop(window, TABS_TO_OTHER_ORIGIN_LINK)
            report = self.wait_probe_report(other)
            self.assertEqual(report, {"origin": other, "bootstrap": False, "manager": False,
                                      "open_locked": False, "panel_styles": False})
            self.assertEqual(program.find_lines(r"\[FloatingWindow\]|" + MANAGER_START,
                                                after=mark), [])

            # The same page under the service origin has both: the probe sees them.
            self.press_tab_stop(window, TABS_TO_FIRST_LINK)
            report = self.wait_probe_report(self.service.base)
            self.assertEqual(report, {"origin": self.service.base, "bootstrap": True,
                                      "manager": True, "open_locked": True,
                                      "panel_styles": True})

        self.end_with_signal(program, signal.SIGTERM)

    # ------------------------------------------------------------ run 2

    def test_2_unreachable_console_comes_back_to_the_maintenance_notice(self):
        self.needs_stored_sign_in()
        desktop = self.desktop
        self.service.stop()
        # The routing leaves for the console, whose load fails: the window is
        # back on the sign-in page, showing the notice, and stays there.
        program, window = self.start("unreachable-run", until=SIGNED_IN_ON_START)
        program.wait_line(UNREACHABLE_NOTICE, START_DEADLINE)
        time.sleep(3)
        self.assert_printed_once(program, UNREACHABLE_NOTICE, "the window went back and forth")
        self.assert_printed_once(program, r"检测到已登录用户",
                                 "the routing left the notice on a timer")
        self.assertEqual(desktop.visible_windows(), [window])

        # The service returns, with the sessions it had; the notice's own
        # next check finds it, and the window goes on to the console.
        type(self).service = self.start_service()
        mark = program.mark()
        program.wait_line(r"自动重新检测（定时）", STEP_DEADLINE, after=mark)
        program.wait_line(GATE_OK, STEP_DEADLINE, after=mark)
        harness.wait_for("the console to be fetched with the session cookie",
                         lambda: self.service.state()["dashboard_hits_with_session"] >= 1)
        program.wait_line(MANAGER_READY, STEP_DEADLINE, after=mark)

        self.end_with_signal(program, signal.SIGTERM)

    # ------------------------------------------------------------ run 3

    def test_3_a_failing_console_and_an_ended_session_leave_the_console(self):
        self.needs_stored_sign_in()
        desktop = self.desktop
        sessions = os.path.join(self.workdir, "sessions.json")

        with self.subTest("a proxy's 502 for the console: the maintenance notice"):
            self.service.stop()
            type(self).service = harness.DemoService(self.stack, self.workdir, "--sessions-file",
                                                     sessions, "--fault", "console-502")
            program, window = self.start("bad-gateway-run", until=SIGNED_IN_ON_START)
            program.wait_line(UNREACHABLE_NOTICE, START_DEADLINE)
            time.sleep(2)
            self.assert_printed_once(program, UNREACHABLE_NOTICE, "the window went back and forth")
            self.assertEqual(desktop.visible_windows(), [window])
            self.end_with_signal(program, signal.SIGTERM)

        with self.subTest("the service ended the session: the sign-in form, record cleared"):
            self.service.stop()
            # A service that has forgotten every session redirects the console
            # to its own sign-in page.
            type(self).service = harness.DemoService(self.stack, self.workdir, "--sessions-file",
                                                     os.path.join(self.workdir, "no-sessions.json"))
            program, window = self.start("ended-session-run", until=SIGNED_IN_ON_START)
            program.wait_line(r"服务端登录已失效，已清除本地登录信息", START_DEADLINE)
            mark = program.mark()
            program.wait_line(GATE_OK, STEP_DEADLINE)
            time.sleep(2)
            self.assertEqual(program.find_lines(r"检测到已登录用户", after=mark), [],
                             "the stored sign-in was forgotten")
            self.end_with_signal(program, signal.SIGTERM)

            # The next start stays on the form too.
            program, window = self.start("after-ended-session-run")
            time.sleep(1)
            self.assertEqual(program.find_lines(r"检测到已登录用户"), [])
            self.end_with_signal(program, signal.SIGTERM)
        type(self).signed_in = False

    # ------------------------------------------------------------ helpers

    def sign_in_by_clicks(self, window):
        """Clicks into each field, types, and clicks the sign-in button."""
        desktop = self.desktop
        width, height = desktop.size(window)
        desktop.activate(window)

        def click(offset):
            desktop.point_at(window, width // 2 + offset[0], height // 2 + offset[1])
            desktop.xdotool("click", 1)

        click(harness.EMAIL_FIELD_FROM_CENTRE)
        desktop.type_text(harness.DEMO_EMAIL)
        click(PASSWORD_FIELD_FROM_CENTRE)
        desktop.type_text(harness.DEMO_PASSWORD)
        click(SIGN_IN_BUTTON_FROM_CENTRE)

    def press_tab_stop(self, window, tabs):
        """Clicks the page's empty top-left corner, so that counting Tab
        starts at the page's top, then presses Return on the tab stop.
        (The window is active already; activating it again with --sync, as
        focus_page_start does, costs seconds each time.)"""
        self.desktop.xdotool("mousemove", "--window", window, 3, 3)
        self.desktop.xdotool("click", 1)
        self.desktop.key(*["Tab"] * tabs)
        self.desktop.key("Return")

    def follow(self, program, window, tabs, path):
        """Activates a tab stop that loads another console page (or this one
        again) and waits until the manager has started in it."""
        mark = program.mark()
        hits = self.service.log().count("GET %s " % path)
        self.press_tab_stop(window, tabs)
        harness.wait_for("%s to be loaded" % path,
                         lambda: self.service.log().count("GET %s " % path) > hits)
        program.wait_line(MANAGER_READY, STEP_DEADLINE, after=mark)

    def check_floating_windows(self, program, window, link_path, button_path):
        """The page's "_blank" link and its window.open button each open a
        floating window at their address, and no window of the shell."""
        desktop = self.desktop
        origin = re.escape(harness.SERVICE_ORIGIN)
        for tabs, path, how in ((TABS_TO_BLANK_LINK, link_path, LINK_CLICKED),
                                (TABS_TO_OPEN_BUTTON, button_path, r"Element with onclick found: ")):
            clients = set(desktop.client_list())
            mark = program.mark()
            frame_loads = self.service.log().count("GET %s " % path.split("?")[0])
            self.press_tab_stop(window, tabs)
            program.wait_line(how, STEP_DEADLINE, after=mark)
            program.wait_line(r"Creating floating window: %s%s$" % (origin, re.escape(path)),
                              STEP_DEADLINE, after=mark)
            # The panel's frame loads the page inside the console.
            harness.wait_for("the floating window's frame to load %s" % path,
                             lambda: self.service.log().count("GET %s " % path.split("?")[0])
                             > frame_loads)
            time.sleep(0.5)
            self.assertEqual(set(desktop.client_list()), clients,
                             "a floating window is a panel inside the page, not a window")
            self.assertEqual(desktop.visible_windows(), [window])
            desktop.key("Escape")
            time.sleep(0.3)  # the panel fades out

    def wait_probe_report(self, origin):
        def report():
            reports = [r for r in self.service.state()["probe_reports"] if r.get("origin") == origin]
            return reports[-1] if reports else None
        return harness.wait_for("the probe page at %s to report" % origin, report)


if __name__ == "__main__":
    harness.main()
