"""The desktop shell in a desktop with openbox and the trayer notification area.

Run 1 (empty profile): the main window stays out of the taskbar and the guard
puts it back out after wmctrl lets it in; the floating window manager starts
1.5 s after start; Alt+F4 hides the window to the tray and the program lives
on; left clicks on the tray icon show and hide it; the menu's "显示窗口"
shows and focuses it. The run ends with a keyboard sign-in, which leaves a
stored sign-in for the next runs.

Run 2 (stored sign-in, so the app goes straight to the remote dashboard): the
page's native-window button calls `open_new_window`, which prints its progress
and opens a second window with a taskbar entry; a target "_blank" link opens a
floating window (the dashboard gets the manager as it loads, whenever the
start-up evaluation 1.5 s after start happens); the tray menu's "退出" ends
everything with 0 while the second window is open.

Run 3 (stored sign-in, a stand-in service): a page of the service origin gets
the bridge's answers (unknown command, missing or non-string `url`, relative
address, two calls in one second); then a page of another origin gets its
`open_new_window` call refused, and nothing of the command runs.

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
from harness import (MANAGER_READY, MANAGER_START, SIGNED_IN, SIGNED_IN_ON_START,  # noqa: E402
                     SKIP_TASKBAR, START_DEADLINE, STEP_DEADLINE)

COMMAND_LINES = r"^(open_new_window called with URL: |Creating window with ID: |" \
                r"Webview URL created, building window\.\.\.|Window created successfully: |Error: )"

# Tab stops of the service's console page, from the top: the sign-out link,
# the "_blank" register link, the window.open button, the style radio group,
# the preview button, the native-window button.
TABS_TO_REGISTER_LINK = 2
TABS_TO_NATIVE_WINDOW_BUTTON = 6


class DesktopShell(harness.ProgramRuns):
    workdir_name = "shell"
    with_tray = True

    # ------------------------------------------------------------ run 1

    def test_1_taskbar_guard_tray_and_close_to_tray(self):
        desktop = self.desktop
        program, window = self.start("tray-run", until=None)
        harness.wait_for("skip-taskbar on the main window", lambda: desktop.skips_taskbar(window))

        manager_at, _ = program.wait_line(MANAGER_START, START_DEADLINE)
        self.assertGreaterEqual(manager_at, 1.5, "the manager is evaluated 1.5 s after start, "
                                "not before (seen %.2f s after the program started)" % manager_at)
        program.wait_line(harness.GATE_OK, START_DEADLINE)

        with self.subTest("the taskbar guard"):
            self.check_taskbar_guard(window)

        with self.subTest("Alt+F4 hides to the tray"):
            desktop.activate(window)
            desktop.key("alt+F4")
            harness.wait_for("the main window to be unmapped",
                             lambda: desktop.is_unmapped(window))
            self.assertNotIn(window, desktop.client_list())
            self.assertTrue(program.alive(), "the program ends on Alt+F4")
            self.assertEqual(desktop.visible_windows(), [])

        icon = harness.wait_for("the tray icon to be embedded in trayer", desktop.tray_icon,
                                deadline=START_DEADLINE)
        _, icon_x, icon_y = icon
        self.assertEqual(program.find_lines(r"^no notification area", stream="stderr"), [],
                         "trayer is an XEmbed tray")

        with self.subTest("left click shows"):
            desktop.click_at(icon_x, icon_y, 1)
            harness.wait_for("a left click to show the main window",
                             lambda: desktop.is_viewable(window))
            self.close_menu()
            self.assertTrue(desktop.skips_taskbar(window), "skip-taskbar after the tray shows it")

        with self.subTest("another left click hides"):
            desktop.click_at(icon_x, icon_y, 1)
            harness.wait_for("a second left click to hide the main window",
                             lambda: not desktop.is_viewable(window))
            self.close_menu()
            self.assertTrue(program.alive())

        with self.subTest("right click opens the menu only"):
            desktop.click_at(icon_x, icon_y, 3)
            self.wait_menu_open()
            self.assertFalse(desktop.is_viewable(window), "a right click leaves the window hidden")
            # "显示窗口" is the menu's first item.
            desktop.key("Down", "Return")
            harness.wait_for("the tray menu to close", lambda: not desktop.program_menus())
            desktop.wait_shown_and_focused(window, "显示窗口")

        with self.subTest("显示窗口 on a shown window keeps it shown and focused"):
            desktop.choose_tray_menu_item(icon, 1)
            harness.wait_for("the main window to keep the focus",
                             lambda: desktop.active_window() == window)
            self.assertTrue(desktop.is_viewable(window))

        with self.subTest("显示窗口 and a left click restore a minimized window"):
            for how in ("显示窗口", "left click"):
                desktop.xdotool("windowminimize", "--sync", window)
                harness.wait_for("the main window to be minimized (%s)" % how,
                                 lambda: harness.HIDDEN in desktop.net_wm_state(window))
                if how == "显示窗口":
                    desktop.choose_tray_menu_item(icon, 1)
                else:
                    desktop.click_at(icon_x, icon_y, 1)
                    self.close_menu()
                desktop.wait_shown_and_focused(window, how)
                self.assertNotIn(harness.HIDDEN, desktop.net_wm_state(window), how)

        self.assert_printed_once(program, MANAGER_START, "the manager is evaluated once")

        # Leaves a stored sign-in (and the service's cookie) for the next runs.
        state_before = self.service.state()
        harness.sign_in_by_keyboard(desktop, window)
        program.wait_line(SIGNED_IN, STEP_DEADLINE)
        self.wait_dashboard_with_cookie(state_before)
        self.end_with_signal(program, signal.SIGINT)
        type(self).signed_in = True

    # ------------------------------------------------------------ run 2

    def test_2_dashboard_command_window_floating_window_and_quit(self):
        self.needs_stored_sign_in()
        desktop = self.desktop
        state_before = self.service.state()
        program, window = self.start("dashboard-run", until=SIGNED_IN_ON_START)
        self.wait_dashboard_with_cookie(state_before, deadline=START_DEADLINE)
        program.wait_line(MANAGER_READY, STEP_DEADLINE)
        # WebKit prefixes a console line with the page's address and position,
        # or "user-script" for a script the web view injects into each page.
        # The start-up evaluation, if it found a page without the manager,
        # came 1.5 s after start.
        time.sleep(2)
        for at, line in program.find_lines(MANAGER_START):
            if not line.startswith("user-script:"):
                self.assertGreaterEqual(at, 1.5, line)

        with self.subTest("the page's button opens a command window"):
            mark = program.mark()
            harness.activate_tab_stop(desktop, window, TABS_TO_NATIVE_WINDOW_BUTTON)
            self.check_command_window_lines(program, mark)
            windows = harness.wait_for("a second visible window titled Mirevane",
                                       lambda: (lambda ws: ws if len(ws) == 2 else None)(
                                           desktop.visible_windows()))
            [second] = [w for w in windows if w != window]
            self.assertEqual(desktop.size(second), (1200, 800))
            self.assertNotIn(SKIP_TASKBAR, desktop.net_wm_state(second),
                             "the command window has its own taskbar entry")
            self.assertIsNone(desktop.app_icon_problem(second))
            self.assertTrue(desktop.skips_taskbar(window), "the main window stays off the taskbar")
            harness.wait_for("the command window to load its page",
                             lambda: self.service.log().count("GET /admin/user_register.php") >= 1)

        with self.subTest("a target=_blank link on the dashboard"):
            clients_before = set(desktop.client_list())
            mark = program.mark()
            harness.activate_tab_stop(desktop, window, TABS_TO_REGISTER_LINK)
            _, clicked = program.wait_line(r'\[FloatingWindow\] Link with target="_blank" clicked:',
                                           STEP_DEADLINE, after=mark)
            # A floating window: a panel inside the page, no new window.
            self.assertIn("/admin/user_register.php", clicked)
            program.wait_line(r"Creating floating window: .*/admin/user_register\.php",
                              STEP_DEADLINE, after=mark)
            self.assertEqual(set(desktop.client_list()), clients_before,
                             "the floating window is a panel inside the page, not a window")

        with self.subTest("退出 ends the program with 0 while a command window is open"):
            icon = harness.wait_for("the tray icon", desktop.tray_icon, deadline=START_DEADLINE)
            desktop.choose_tray_menu_item(icon, 2)
            self.check_clean_exit(program, "退出")
            harness.wait_for("every window of the program to be gone",
                             lambda: desktop.visible_windows() == [])

    # ------------------------------------------------------------ run 3

    def test_3_script_bridge_answers_and_origin_check(self):
        self.needs_stored_sign_in()
        self.service.stop()  # the stand-in takes over the service port
        stand_in = harness.StandInService(self.stack)
        desktop = self.desktop
        program, _ = self.start("bridge-run", until=None)
        service = stand_in.wait_report("service", START_DEADLINE)
        self.assertEqual(service["origin"], harness.SERVICE_ORIGIN, service)
        self.assertEqual(service["bridge"], "object", service)

        with self.subTest("declined calls run nothing"):
            self.assertEqual(service["unknown"]["outcome"], "rejected", service)
            self.assertIn("no_such_command", service["unknown"]["error"])
            for case in ("no_url", "number_url"):
                answer = service[case]
                self.assertEqual(answer["outcome"], "rejected", (case, service))
                self.assertIn("url", answer["error"], case)
                self.assertIn("open_new_window", answer["error"], case)
            self.assertNotIn("service /opened.html", stand_in.requests)

        with self.subTest("a relative address is refused by the command"):
            relative = service["relative"]
            self.assertEqual(relative, {
                "outcome": "rejected",
                "error": "Invalid URL '/admin/page.php': relative URL without a base"})
            lines = [text for _, text in program.find_lines(COMMAND_LINES, stream="stdout")]
            self.assertEqual(lines[:3], [
                "open_new_window called with URL: /admin/page.php", lines[1],
                "Error: Invalid URL '/admin/page.php': relative URL without a base"])
            self.assertRegex(lines[1], r"^Creating window with ID: window_\d+$")

        with self.subTest("two calls in one second open one window"):
            first, second = service["pair"]
            outcomes = sorted([first["outcome"], second["outcome"]])
            labels = {text.rsplit(" ", 1)[1] for _, text in
                      program.find_lines(r"^Creating window with ID: ", stream="stdout")[1:]}
            # The page sends both at the start of a second.
            self.assertEqual(len(labels), 1, "the two calls fell into different seconds")
            self.assertEqual(outcomes, ["rejected", "resolved"], service["pair"])
            resolved = first if first["outcome"] == "resolved" else second
            rejected = second if resolved is first else first
            self.assertIsNone(resolved["value"])
            self.assertTrue(rejected["error"].startswith("Failed to create window: "), rejected)
            self.assertIn(labels.pop(), rejected["error"], "the failure names the label")
            harness.wait_for("the one command window",
                             lambda: len(desktop.visible_windows()) == 2)

        other = stand_in.wait_report("other", START_DEADLINE)
        with self.subTest("a page of another origin is refused"):
            self.assertEqual(other["origin"], stand_in.probe_origin, other)
            self.assertEqual(other["bridge"], "object",
                             "the script bridge is in every top-level page: %s" % other)
            call = other["open_new_window"]
            self.assertEqual(call["outcome"], "rejected", other)
            self.assertIn("open_new_window", call["error"])
            self.assertIn(stand_in.probe_origin, call["error"])
            self.assertEqual(other["window.set_title"]["outcome"], "rejected", other)
            # The page has its answer; an accepted call prints before answering.
            printed = program.find_lines(r"open_new_window called with URL: " +
                                         re.escape(stand_in.probe_origin), stream="stdout")
            self.assertEqual(printed, [], program.output_tail())
            self.assertNotIn("other /opened.html", stand_in.requests)

        self.end_with_signal(program, signal.SIGTERM)

    # ------------------------------------------------------------ helpers

    def check_taskbar_guard(self, window):
        spy = self.desktop.spy_wm_state(window)
        self.addCleanup(spy.close)
        asked = time.monotonic()
        harness.run(["wmctrl", "-i", "-r", str(window), "-b", "remove,skip_taskbar"],
                    self.desktop.env)
        removed = spy.wait("wmctrl to remove skip-taskbar", lambda s: SKIP_TASKBAR not in s,
                           asked)
        back = spy.wait("the guard to restore skip-taskbar", lambda s: SKIP_TASKBAR in s, removed,
                        deadline=10)
        print("skip-taskbar came back %.2f s after wmctrl removed it" % (back - removed),
              file=sys.stderr)

    def wait_menu_open(self):
        harness.wait_for("the tray menu to open", self.desktop.program_menus)

    def close_menu(self):
        self.wait_menu_open()
        self.desktop.key("Escape")
        harness.wait_for("the tray menu to close", lambda: not self.desktop.program_menus())

    def check_command_window_lines(self, program, mark):
        register = re.escape(harness.SERVICE_ORIGIN + "/admin/user_register.php")
        _, called = program.wait_line(r"^open_new_window called with URL: " + register + "$",
                                      STEP_DEADLINE, after=mark)
        _, creating = program.wait_line(r"^Creating window with ID: window_\d+$", STEP_DEADLINE,
                                        after=mark)
        label = creating.rsplit(" ", 1)[1]
        program.wait_line(r"^Window created successfully: " + re.escape(label) + "$",
                          STEP_DEADLINE, after=mark)
        lines = [line for _, line in program.find_lines(COMMAND_LINES)]
        self.assertEqual(lines, [called, creating, "Webview URL created, building window...",
                                 "Window created successfully: " + label])
        seconds = int(label.split("_", 1)[1])
        self.assertLess(abs(seconds - time.time()), 120, "the label carries Unix seconds")


if __name__ == "__main__":
    harness.main()
