"""The program's first run and a restart, in a desktop with openbox.

First run on an empty profile: one window titled "Mirevane", its inner size
and minimum size, its icon, the sign-in page (the status gate's success line),
then a sign-in typed with the keyboard that reaches the remote dashboard with
the service's session cookie. Restart on the same profile: the stored sign-in
record (local storage) and the cookie both survived, so the program skips the
form and the service sees the cookie again. SIGTERM and SIGINT end it with 0.
"""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import SIGNED_IN, SIGNED_IN_ON_START, STEP_DEADLINE  # noqa: E402


class FirstRunAndRestart(harness.ProgramRuns):
    workdir_name = "foundation"

    def test_1_first_run_shows_sign_in_and_signs_in(self):
        program, window = self.start("first-run")
        self.assertEqual(self.desktop.visible_windows(), [window],
                         "exactly one visible Mirevane window once the page is up")
        self.assertEqual(self.desktop.size(window), (1200, 800))
        self.assertEqual(self.desktop.min_size_hint(window), (800, 600))
        self.assertIsNone(self.desktop.app_icon_problem(window))

        self.check_cannot_shrink_below_minimum(window)

        state_before = self.service.state()
        harness.sign_in_by_keyboard(self.desktop, window)
        program.wait_line(SIGNED_IN, STEP_DEADLINE)
        program.wait_line(r"跳转到远程管理后台\.\.\.", STEP_DEADLINE)
        state = self.wait_dashboard_with_cookie(state_before)
        self.assertEqual(state["logins_succeeded"], state_before["logins_succeeded"] + 1)
        self.assertEqual(state["last_login"]["email"], harness.DEMO_EMAIL)
        self.assertEqual(state["dashboard_hits_without_session"],
                         state_before["dashboard_hits_without_session"],
                         "the first dashboard request already carried the cookie")

        self.end_with_signal(program, signal.SIGTERM)
        type(self).signed_in = True

    def test_2_restart_skips_the_form(self):
        self.needs_stored_sign_in()
        state_before = self.service.state()
        # The stored record in local storage sends the app to the dashboard...
        program, _ = self.start("restart", until=SIGNED_IN_ON_START)
        # ...and the persisted cookie gets it in without another sign-in.
        state = self.wait_dashboard_with_cookie(
            state_before, "the dashboard to be fetched with the session cookie after the restart")
        self.assertEqual(state["logins_succeeded"], state_before["logins_succeeded"])
        self.assertEqual(state["dashboard_hits_without_session"],
                         state_before["dashboard_hits_without_session"])
        self.assertEqual(program.find_lines(SIGNED_IN), [])
        self.end_with_signal(program, signal.SIGINT)

    # -- helpers

    def check_cannot_shrink_below_minimum(self, window):
        desktop = self.desktop
        # A size the window accepts first, so the shrink below is seen to land.
        desktop.xdotool("windowsize", window, 900, 700)
        harness.wait_for("the window to take 900 x 700",
                         lambda: desktop.size(window) == (900, 700))
        desktop.xdotool("windowsize", window, 500, 400)
        size = harness.wait_for("the window manager to answer the shrink to 500 x 400",
                                lambda: (lambda s: s if s != (900, 700) else None)(
                                    desktop.size(window)))
        self.assertGreaterEqual(size[0], 800, "width after asking for 500: %s" % (size,))
        self.assertGreaterEqual(size[1], 600, "height after asking for 400: %s" % (size,))
        desktop.xdotool("windowsize", window, 1200, 800)
        harness.wait_for("the window to take 1200 x 800 again",
                         lambda: desktop.size(window) == (1200, 800))


if __name__ == "__main__":
    harness.main()
