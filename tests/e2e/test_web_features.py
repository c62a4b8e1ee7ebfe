"""What the program gives pages besides showing them, in a desktop with
openbox, a notification service (dunst) on the private session bus and the
demo service's desktop-features page.

Run 1 (empty profile, signed in by keyboard, then the dashboard's link to the
features page): F5 reloads (the service sees the page again); Ctrl+F opens the
find bar (the page gets less height) and finds text in the page; Ctrl+P opens
the print dialog; the notification permission prompt is answered "允许" and
the page's notification reaches the notification service; a location prompt
is answered "拒绝"; the same page under another origin is refused both
without a prompt, and Alt+Left and Alt+Right go back and forth; two downloads of one name give two
files with the service's bytes, a download from a frame a third, a broken
download leaves nothing behind; every download ends in a notification saying
where it went (or that it failed), in place of its progress notification.
Only the service's documents save files, and only after the user's press: a
table of sources and triggers (the service's page with and without a key
press, a frame of another origin by its own script and by the user's click)
says what is saved, and files named like the engine's temporary file or an
editor's backup are never replaced; a burst of 20 is capped, with one notice. Notifications sent while the window is
hidden in the tray arrive once each, and a click on one shows and focuses the
main window and raises the page's click event.

Run 2 (restart on the same profile): both answers were remembered: the page
starts with notification permission granted, and neither request prompts.
"""

import json
import os
import re
import signal
import subprocess
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import MANAGER_READY, SIGNED_IN_ON_START, START_DEADLINE, STEP_DEADLINE  # noqa: E402

PROMPT_TITLE = "权限请求"
# What the program prints for each download it refuses.
REFUSED = r"^download refused: "
# Tab stops of the dashboard from the page's start: the sign-out link, the
# "_blank" register link, the window.open button, the style radio group, the
# preview button, the native-window button, the rooms link, the reload
# button, the other-origin link, the desktop-features link.
TABS_TO_FEATURES_LINK = 10
FEATURES_PATH = "/admin/desktop_features.php"
DUNST_CONFIG = """
[global]
    notification_limit = 0
    idle_threshold = 0
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
"""


def desktop_line(text):
    return r"\[desktop\] " + text


class NotifyCalls:
    """Every Notify call on the session bus, as dbus-monitor prints them."""

    def __init__(self, desktop):
        self.path = os.path.join(desktop.workdir, "notify-calls.log")
        log = open(self.path, "wb")
        desktop._stack.callback(log.close)
        self.proc = subprocess.Popen(
            ["dbus-monitor", "--session",
             "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
            env=desktop.env, stdout=log, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        desktop._stack.callback(harness.stop_process, self.proc)

    def detailed_calls(self):
        """(app name, summary, body, replaces id, value hint or None) of each
        call so far."""
        with open(self.path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        found = []
        for block in re.split(r"\n(?=method call )", text):
            if "member=Notify" not in block:
                continue
            strings = re.findall(r'^\s+string "(.*)"$', block, re.M)
            replaces = re.search(r"^\s+uint32 (\d+)$", block, re.M)
            value = re.search(r'string "value"\s+variant\s+int32 (-?\d+)', block)
            if len(strings) >= 5 and replaces:
                found.append((strings[0], strings[2], strings[3], int(replaces.group(1)),
                              int(value.group(1)) if value else None))
        return found

    def calls(self):
        """(app name, summary, body) of each call so far."""
        return [call[:3] for call in self.detailed_calls()]

    def with_summary(self, summary):
        return [call for call in self.calls() if call[1] == summary]


class WebFeatures(harness.ProgramRuns):
    workdir_name = "web-features"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        desktop = cls.desktop
        config = os.path.join(cls.workdir, "dunstrc")
        with open(config, "w") as f:
            f.write(DUNST_CONFIG)
        desktop._spawn("dunst", ["dunst", "-config", config])
        harness.wait_for("dunst to own the notification service", cls.notification_service,
                         deadline=START_DEADLINE)
        cls.notify = NotifyCalls(desktop)
        cls.downloads = os.path.join(cls.workdir, "downloads")
        config_home = os.path.join(cls.profile, "config")
        os.makedirs(config_home, exist_ok=True)
        with open(os.path.join(config_home, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="%s"\n' % cls.downloads)
        cls.features_ready = False

    @classmethod
    def notification_service(cls):
        """Whether the service's name has an owner; asking the service itself
        would start another dunst through D-Bus activation."""
        result = harness.run(["dbus-send", "--session", "--print-reply",
                              "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.Notifications"], cls.desktop.env)
        return "boolean true" in result.stdout

    # ------------------------------------------------------------ run 1

    def test_1_keys_prompts_notifications_and_downloads(self):
        desktop = self.desktop
        state_before = self.service.state()
        program, window = self.start("first-run")
        self.program = program
        # The sign-in page has settled (its start-up routing has run) by the
        # time the floating window manager comes in.
        program.wait_line(MANAGER_READY, START_DEADLINE)
        harness.sign_in_by_keyboard(desktop, window)
        program.wait_line(r"跳转到远程管理后台\.\.\.", STEP_DEADLINE)
        type(self).signed_in = True
        height = self.open_features_page(program, window, "default", state_before)

        with self.subTest("F5 reloads the page"):
            requests = self.features_requests()
            mark = program.mark()
            desktop.key("F5")
            program.wait_line(desktop_line("loaded "), STEP_DEADLINE, after=mark)
            self.assertEqual(self.features_requests(), requests + 1)

        with self.subTest("Ctrl+F opens the find bar, which finds text in the page"):
            mark = program.mark()
            desktop.key("ctrl+f")
            _, line = program.wait_line(desktop_line(r"height \d+"), STEP_DEADLINE, after=mark)
            self.assertLess(int(line.rsplit(" ", 1)[1]), height, "the find bar takes room")
            desktop.type_text("findme-needle")
            desktop.key("Return")
            program.wait_line(desktop_line("selection findme-needle"), STEP_DEADLINE, after=mark)
            mark = program.mark()
            desktop.key("Escape")
            program.wait_line(desktop_line("height %d" % height), STEP_DEADLINE, after=mark)

        with self.subTest("Ctrl+P opens the print dialog"):
            desktop.key("ctrl+p")
            [dialog] = harness.wait_for("the print dialog", lambda: desktop.search(
                ["--onlyvisible", "--name", "^Print$"]))
            desktop.activate(dialog)
            desktop.key("Escape")
            harness.wait_for("the print dialog to close", lambda: not desktop.search(
                ["--onlyvisible", "--name", "^Print$"]))
            desktop.activate(window)

        with self.subTest("allowed notifications reach the notification service"):
            mark = program.mark()
            self.page_key(window, "n")
            self.answer_prompt(allow=True)
            program.wait_line(desktop_line("notification permission granted"), STEP_DEADLINE,
                              after=mark)
            program.wait_line(desktop_line("notification shown single"), STEP_DEADLINE,
                              after=mark)
            harness.wait_for("the Notify call", lambda: self.notify.with_summary("演示通知"))
            self.assertEqual(self.notify.with_summary("演示通知"),
                             [("Mirevane", "演示通知", "来自桌面功能演示页的通知")])

        with self.subTest("a refused location request"):
            mark = program.mark()
            self.page_key(window, "g")
            self.answer_prompt(allow=False)
            program.wait_line(desktop_line("geolocation error 1"), STEP_DEADLINE, after=mark)

        with self.subTest("another origin is refused without a prompt; Alt+Left/Right"):
            other = harness.SERVICE_ORIGIN.replace("127.0.0.1", "localhost")
            mark = program.mark()
            self.page_key(window, "o")
            program.wait_line(desktop_line("loaded %s " % re.escape(other)), START_DEADLINE,
                              after=mark)
            for key, outcome in (("n", "notification permission denied"),
                                 ("g", "geolocation error 1")):
                self.page_key(window, key)
                program.wait_line(desktop_line(outcome), STEP_DEADLINE, after=mark)
            self.assertEqual(self.prompts(), [], "no prompt for another origin")
            for key, origin in (("alt+Left", harness.SERVICE_ORIGIN), ("alt+Right", other),
                                ("alt+Left", harness.SERVICE_ORIGIN)):
                mark = program.mark()
                desktop.key(key)
                program.wait_line(desktop_line("loaded %s permission" % re.escape(origin)),
                                  STEP_DEADLINE, after=mark)

        with self.subTest("downloads"):
            self.check_downloads(program, window)

        with self.subTest("who may download"):
            self.check_download_sources(program, window)

        with self.subTest("a burst of downloads"):
            self.check_download_burst(program, window)

        with self.subTest("notifications while hidden in the tray, and a click on one"):
            self.check_hidden_notifications(program, window)

        self.end_with_signal(program, signal.SIGTERM)
        type(self).features_ready = True

    # ------------------------------------------------------------ run 2

    def test_2_answers_are_remembered_across_a_restart(self):
        if not self.features_ready:
            self.skipTest("needs the answers of the first run")
        stored = os.path.join(self.profile, "data", harness.APP_IDENTIFIER, "permissions.json")
        with open(stored, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["origins"],
                             {harness.SERVICE_ORIGIN: {"notifications": "allow",
                                                       "geolocation": "deny"}})
        state_before = self.service.state()
        program, window = self.start("restart", until=SIGNED_IN_ON_START)
        self.program = program
        self.open_features_page(program, window, "granted", state_before)
        mark = program.mark()
        self.page_key(window, "n")
        program.wait_line(desktop_line("notification shown single"), STEP_DEADLINE, after=mark)
        self.page_key(window, "g")
        program.wait_line(desktop_line("geolocation error 1"), STEP_DEADLINE, after=mark)
        self.assertEqual(self.prompts(), [], "remembered answers ask nothing")
        self.assertEqual(len(self.notify.with_summary("演示通知")), 2)
        self.end_with_signal(program, signal.SIGTERM)

    # ------------------------------------------------------------ helpers

    def features_requests(self):
        return self.service.log().count("GET %s " % FEATURES_PATH)

    def open_features_page(self, program, window, permission, state_before):
        """Follows the dashboard's link to the features page; returns the
        page's height."""
        self.wait_dashboard_with_cookie(state_before, "the dashboard to be shown",
                                        deadline=START_DEADLINE)
        loaded = desktop_line("loaded %s permission %s height" % (
            re.escape(harness.SERVICE_ORIGIN), permission))
        # The dashboard may still be loading when its request is seen: while
        # the service has not been asked for the features page, the link was
        # not reached, and the keys are tried again.
        requests = self.features_requests()
        mark = program.mark()
        for _ in range(5):
            harness.activate_tab_stop(self.desktop, window, TABS_TO_FEATURES_LINK)
            try:
                harness.wait_for("the features page to be asked for",
                                 lambda: self.features_requests() > requests, deadline=5)
                break
            except harness.E2EError:
                continue
        _, line = program.wait_line(loaded, STEP_DEADLINE, after=mark)
        return int(line.rsplit(" ", 1)[1])

    def page_key(self, window, key):
        """Presses one of the page's shortcut keys; again if the page did not
        get it (the keyboard focus may still be on its way back from a
        dialog)."""
        for attempt in range(3):
            mark = self.program.mark()
            self.desktop.activate(window)
            self.desktop.key(key)
            try:
                self.program.wait_line(desktop_line("key %s$" % key), 5, after=mark)
                return
            except harness.E2EError:
                if attempt == 2:
                    raise

    def prompts(self):
        return self.desktop.search(["--onlyvisible", "--name", "^%s$" % PROMPT_TITLE])

    def answer_prompt(self, allow):
        """Clicks a button of the prompt: its two buttons share the bottom row,
        "拒绝" on the left and "允许" on the right."""
        [prompt] = harness.wait_for("the permission prompt", self.prompts)
        self.desktop.activate(prompt)
        info = self.desktop.window_info(prompt)
        width, height = info["Width"], info["Height"]
        x = width * 3 // 4 if allow else width // 4
        self.desktop.point_at(prompt, x, height - 12)
        self.desktop.xdotool("click", 1)
        harness.wait_for("the prompt to close", lambda: not self.prompts())

    def service_bytes(self, path):
        with urllib.request.urlopen(harness.SERVICE_ORIGIN + path, timeout=10) as answer:
            return answer.read()

    def check_downloads(self, program, window):
        expected = self.service_bytes("/admin/export.csv")
        names = ["mirevane-export.csv", "mirevane-export (1).csv", "mirevane-export (2).csv"]
        for key, name in (("d", names[0]), ("d", names[1]), ("i", names[2])):
            self.page_key(window, key)
            path = os.path.join(self.downloads, name)
            harness.wait_for("the notification about " + name,
                             lambda: [c for c in self.notify.with_summary("下载完成")
                                      if c[2] == "已保存到 " + path])
            with open(path, "rb") as f:
                self.assertEqual(f.read(), expected, name)
        self.page_key(window, "x")
        harness.wait_for("the notification about the broken download",
                         lambda: self.notify.with_summary("下载失败"))
        self.assertEqual(self.notify.with_summary("下载失败"),
                         [("Mirevane", "下载失败", "mirevane-broken.csv 未能下载完成")])
        self.assertEqual(sorted(os.listdir(self.downloads)), sorted(names),
                         "the broken download leaves nothing behind")

    def check_download_sources(self, program, window):
        """Who may save a file, judged from outside: the download folder, the
        Notify calls on the bus and the program still running."""
        expected = self.service_bytes("/admin/export.csv")
        # Another program's temporary download and an editor's backup beside
        # the names the next download would take.
        planted = {"mirevane-export (4).csv.wkdownload": b"half a file",
                   "mirevane-export (5).csv~": b"a backup"}
        cases = (
            # what, files put in the folder first, how the download starts,
            # the file it saves (None: refused)
            ("the service's page, a key press", {}, lambda: self.page_key(window, "d"),
             "mirevane-export (3).csv"),
            ("the service's page by itself, no key press for 6 s", {},
             lambda: self.start_then(window, "t", "scheduled download started"), None),
            ("a frame of another origin, by its own script", {},
             lambda: self.start_then(window, "f", "other frame loaded"), None),
            ("a frame of another origin, a click in it", {},
             lambda: self.click_in_frame(window), None),
            ("the service's page beside files named like the engine's and an editor's",
             planted, lambda: self.page_key(window, "d"), "mirevane-export (6).csv"),
        )
        for what, files, start, saved in cases:
            with self.subTest(what):
                for name, content in files.items():
                    with open(os.path.join(self.downloads, name), "wb") as f:
                        f.write(content)
                before = set(os.listdir(self.downloads))
                calls = len(self.notify.calls())
                mark = program.mark()
                start()
                if saved is None:
                    program.wait_line(REFUSED, stream="stderr", after=mark)
                    self.assertEqual(set(os.listdir(self.downloads)), before, "nothing saved")
                    self.assertEqual(len(self.notify.calls()), calls, "nothing shown")
                else:
                    path = os.path.join(self.downloads, saved)
                    done = harness.wait_for("the notification about " + saved, lambda: [
                        c for c in self.notify.detailed_calls()[calls:]
                        if c[1] == "下载完成" and c[2] == "已保存到 " + path])
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), expected)
                    self.assertEqual(set(os.listdir(self.downloads)) - before, {saved})
                    shown = self.notify.detailed_calls()[calls:]
                    self.assertEqual([c[1] for c in shown], ["正在下载", "下载完成"],
                                     "one notification, progress then where it went")
                    self.assertEqual(shown[0][3], 0, "the first is a new notification")
                    self.assertNotEqual(done[0][3], 0, "the outcome replaces it in place")
                    self.assertEqual(shown[0][4], 0, "the service sent a length")
                self.assertTrue(program.alive())
        for name, content in planted.items():
            with open(os.path.join(self.downloads, name), "rb") as f:
                self.assertEqual(f.read(), content, name + " is never replaced")

    def check_download_burst(self, program, window):
        """20 downloads after one key press: at most 10 start in a minute,
        the rest are refused, and the user hears of it once."""
        before = set(os.listdir(self.downloads))
        done_before = len(self.notify.with_summary("下载完成"))
        mark = program.mark()
        self.page_key(window, "r")
        program.wait_line(desktop_line("burst of 20"), STEP_DEADLINE, after=mark)

        def outcomes():
            refused = len(program.find_lines(REFUSED, stream="stderr", after=mark))
            saved = len(self.notify.with_summary("下载完成")) - done_before
            return (refused, saved) if refused + saved >= 20 else None

        refused, saved = harness.wait_for("an outcome for each of the 20", outcomes)
        self.assertGreaterEqual(refused, 10, "capped")
        self.assertGreaterEqual(saved, 1)
        self.assertEqual(len(set(os.listdir(self.downloads)) - before), saved)
        self.assertEqual(self.notify.with_summary("下载已阻止"),
                         [("Mirevane", "下载已阻止", "短时间内请求的下载过多，其余下载已被阻止")],
                         "one notice for the burst")
        self.assertTrue(program.alive())

    def start_then(self, window, key, line):
        mark = self.program.mark()
        self.page_key(window, key)
        self.program.wait_line(desktop_line(line), STEP_DEADLINE, after=mark)

    def click_in_frame(self, window):
        """A click in the middle of the window, which the other origin's frame
        covers from edge to edge."""
        self.start_then(window, "c", "click frame loaded")
        mark = self.program.mark()
        info = self.desktop.window_info(window)
        self.desktop.point_at(window, info["Width"] // 2, info["Height"] // 2)
        self.desktop.xdotool("click", 1)
        self.program.wait_line(desktop_line("click frame hidden"), STEP_DEADLINE, after=mark)

    def check_hidden_notifications(self, program, window):
        desktop = self.desktop
        # Only the batch on screen: the click below goes to the first one shown.
        harness.run(["dunstctl", "close-all"], desktop.env)
        mark = program.mark()
        self.page_key(window, "b")
        program.wait_line(desktop_line("batch scheduled"), STEP_DEADLINE, after=mark)
        desktop.activate(window)
        desktop.key("alt+F4")
        harness.wait_for("the main window to hide", lambda: desktop.is_unmapped(window))
        program.wait_line(desktop_line("batch sent"), STEP_DEADLINE, after=mark)
        for number in (1, 2, 3):
            program.wait_line(desktop_line("notification shown batch-%d" % number),
                              STEP_DEADLINE, after=mark)
        harness.wait_for("three Notify calls", lambda: len(
            [c for c in self.notify.calls() if c[1].startswith("批量通知")]) >= 3)
        batch = sorted(c for c in self.notify.calls() if c[1].startswith("批量通知"))
        self.assertEqual(batch, [("Mirevane", "批量通知 %d" % n, "第 %d 条批量通知" % n)
                                 for n in (1, 2, 3)], "each one once")
        self.assertFalse(desktop.is_viewable(window), "the window stays hidden meanwhile")

        harness.run(["dunstctl", "action", "0"], desktop.env)
        _, clicked = program.wait_line(desktop_line(r"notification clicked batch-\d"),
                                       STEP_DEADLINE, after=mark)
        desktop.wait_shown_and_focused(window, "the click")
        clicks = [text for _, text in program.find_lines(desktop_line("notification clicked"))]
        self.assertEqual(clicks, [clicked], "one click, one click event")

if __name__ == "__main__":
    harness.main()
