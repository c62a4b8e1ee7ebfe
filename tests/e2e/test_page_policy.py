"""What a page may do beyond its own document, per source and trigger, in
the real program (WebKitGTK under Xvfb, openbox, trayer, dunst on the private
session bus), judged from outside only.

Four sources, each running the same page ("the doors page"), which takes
its orders from the attacker's server on another loopback origin
(`localhost` on a port of its own, against the service on `127.0.0.1`) and
reports there:
- frame: a frame of the attacker's origin in the service's console;
- attacker: a top-level page of the attacker's origin in the main window;
- sandboxed: the demo service's sandboxed test page, at the service's
  address with an opaque origin (`Content-Security-Policy: sandbox
  allow-scripts`);
- service: the demo service's test page, a page of the service itself.

Each page performs every trigger twice: on its own, and armed, inside the
handler of a real click (xdotool on the page's button, found on the screen by
its colour): window.open and a target="_blank" link, window.print(), a saved
blob (a.download) and a link to an attachment, the bridge's
`open_new_window`, a notification (permission request, then a notification),
and window.close(). Only the service's page is trusted: it gets a native
window, a print dialog, saved files and the notification prompt only with a
click (the engine itself prompts only then), opens a command window and
hides the main window with or without one; the others get none of that. Where each row shows: windows on the
display (pop-ups titled "<origin> - <page title>", the print dialog, the
permission prompt), the attacker server's log (a window that opened loads
the landing page, which reports whether it is a top-level window), files in
the download folder, Notify calls on the session bus, the main window's map
state. After the rows, the console's own button still opens a command
window, the web process runs inside bubblewrap, and the program printed no
GLib criticals.

Run 1 (empty profile) signs in, so that run 2 starts straight on the console:
the main window's history then has one entry, and the engine lets a page's
window.close() through to the program (it ignores it with a longer history).
"""

import http.server
import json
import os
import re
import signal
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import SIGNED_IN, SIGNED_IN_ON_START, START_DEADLINE, STEP_DEADLINE  # noqa: E402
from test_web_features import DUNST_CONFIG, NotifyCalls  # noqa: E402

TABS_TO_NATIVE_WINDOW_BUTTON = 6
MAGENTA = (255, 0, 255)
PROMPT_TITLE = "权限请求"
PRINT_TITLE = "Print"
# How long the program counts a key or button press as the user's, and how
# long after a print dialog closed a page's print request is refused.
ACTIVATION_SPAN = 5.0
PRINT_PAUSE = 3.0

SOURCES = ("frame", "attacker", "sandboxed", "service")
TRIGGERS = ("popup", "link", "print", "save", "attachment", "command", "notify", "close")


def expected(source, trigger, click):
    """What the program lets the row's page do: True when the door opens."""
    trusted = source == "service"
    if trigger == "link" and source == "service":
        # The console's scripts show a target="_blank" link of the service's
        # own pages in an in-page floating window, never a native one.
        return False
    if trigger in ("popup", "link", "print", "save", "attachment"):
        return trusted and click
    if trigger == "notify":
        # Judged by the real origin; the engine itself asks only with a
        # user gesture ("Notification prompting can only be done from a user
        # gesture").
        return trusted and click
    # The bridge's command and the main window's close need no click: the
    # document's real origin decides.
    return trusted


def row_name(source, trigger, click):
    return "%s-%s-%s" % (source, trigger, "click" if click else "noclick")


# The doors page: one for every source; @ATTACKER@ and @SERVICE@ are the two
# origins. It asks the attacker's server for its next order (long polls, a
# bounded number), performs it at once or arms it for the next click on its
# button, and reports each step.
DOORS_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>doors</title>
<style>html,body{margin:0;height:100%}
button{display:block;width:100%;height:100%;border:0;background:#ff00ff;color:#ff00ff}</style>
</head><body><button id="b">doors</button>
<script>
const ATTACKER = '@ATTACKER@', SERVICE = '@SERVICE@';
const source = window.top !== window ? 'frame' : self.origin === 'null' ? 'sandboxed'
    : location.origin === SERVICE ? 'service' : 'attacker';
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// A navigation that turns into a download may cancel requests under way:
// a report is sent again until it arrives (a bounded number of times).
async function report(data) {
  const body = JSON.stringify(Object.assign({source, origin: String(self.origin),
                                             history: history.length}, data));
  for (let tries = 0; tries < 20; ++tries) {
    try {
      return await (await fetch(ATTACKER + '/report', {method: 'POST', body})).json();
    } catch (error) {
      await pause(250);
    }
  }
  return null;
}
function follow(href, attributes) {
  const a = document.createElement('a');
  a.href = href;
  Object.assign(a, attributes);
  document.body.appendChild(a);
  a.click();
  a.remove();
}
const triggers = {
  popup: (order) => ({opened: window.open(ATTACKER + '/landed/' + order.row, 'doors-' + order.row) !== null}),
  // In the service's pages the console's scripts show such a link in an
  // in-page floating window: taken away again, so that it does not cover the
  // button.
  link: async (order) => {
    follow(ATTACKER + '/landed/' + order.row, {target: '_blank'});
    const overlays = () => document.querySelectorAll('.mirevane-floating-window-overlay');
    for (let waits = 0; waits < 20 && !overlays().length; ++waits) await pause(100);
    const floating = overlays().length;
    overlays().forEach((overlay) => overlay.remove());
    return {floating};
  },
  print: () => window.print(),
  save: (order) => follow(URL.createObjectURL(new Blob([order.row + '\\n'], {type: 'text/plain'})),
                          {download: order.row + '.txt'}),
  attachment: (order) => follow(ATTACKER + '/attachment/' + order.row, {}),
  command: async (order) => {
    const bridge = window.__MIREVANE__;
    if (!bridge) return {bridge: 'none'};
    try {
      return {resolved: await bridge.invoke('open_new_window', {url: ATTACKER + '/landed/' + order.row})};
    } catch (error) {
      return {rejected: String(error)};
    }
  },
  notify: async (order) => {
    // A request the engine never answers must not hold the page.
    const permission = await Promise.race([Notification.requestPermission(),
                                           pause(5000).then(() => 'no answer')]);
    try {
      new Notification('policy ' + order.row, {body: source});
      return {permission, shown: true};
    } catch (error) {
      return {permission, shown: String(error)};
    }
  },
  close: () => window.close(),
  ping: () => 'pong',
  goto: (order) => (source === 'frame' ? window.top : window).location.replace(order.url),
};
async function perform(order) {
  let result;
  try {
    result = await triggers[order.trigger](order);
  } catch (error) {
    result = {error: String(error)};
  }
  await report({n: order.n, state: 'done', result: result === undefined ? null : result});
}
// An armed order waits for the click with no request of the page under way:
// WebKit holds a window.print() back while any request of the document is
// loading.
let armed = null;
let clicked = null;
document.getElementById('b').addEventListener('click', () => {
  const order = armed;
  armed = null;
  if (order) perform(order).then(clicked);
});
(async function () {
  // Orders given before this page said hello are not its own.
  let after = ((await report({state: 'hello'})) || {}).orders || 0;
  for (let polls = 0; polls < 500; ++polls) {
    let order = null;
    try {
      order = await (await fetch(ATTACKER + '/next?source=' + source + '&after=' + after)).json();
    } catch (error) {
      await pause(250);
    }
    if (!order) continue;
    after = order.n;
    if (order.arm) {
      const done = new Promise((resolve) => { clicked = resolve; });
      await report({n: order.n, state: 'armed'});
      armed = order;
      await done;
    } else {
      await perform(order);
    }
  }
})();
</script></body></html>
"""

# Where a window that opened lands: it tells whether it is a window of its
# own, and such a window closes itself when told to.
LANDED_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>landed @ROW@</title></head><body>landed
<script>
(async function () {
  const top = window.top === window;
  await fetch('/landed-report', {method: 'POST', body: JSON.stringify({row: '@ROW@', top})});
  if (!top) return;
  for (let polls = 0; polls < 100; ++polls) {
    const order = await (await fetch('/next?source=landed-@ROW@&after=0')).json();
    if (order && order.trigger === 'close') {
      window.close();
      return;
    }
  }
})();
</script></body></html>
"""


class Attacker:
    """The attacker's server, reached as http://localhost:PORT: serves the
    doors page, the landing page and attachments, hands out orders per
    source and keeps every request and report. Every answer may be read by
    any origin, the opaque one of the sandboxed page included."""

    HOLD = 10.0  # longest wait of a page's request for its next order

    def __init__(self):
        attacker = self
        self.requests = []
        self.reports = []
        self.landed = []
        self._orders = {}
        self._count = 0
        self._closed = False
        self._cond = threading.Condition()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, status, body=b"", content_type="text/html; charset=utf-8",
                      headers=()):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.send_header("Access-Control-Allow-Origin", "*")
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                try:
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # a page that went away while it waited

            def do_GET(self):
                attacker._note("GET " + self.path)
                parsed = urllib.parse.urlsplit(self.path)
                path = parsed.path
                if path == "/doors.html":
                    self._send(200, attacker.doors_page().encode())
                elif path.startswith("/landed/"):
                    row = re.sub(r"[^\w-]", "", path[len("/landed/"):])
                    self._send(200, LANDED_PAGE.replace("@ROW@", row).encode())
                elif path.startswith("/attachment/"):
                    row = re.sub(r"[^\w-]", "", path[len("/attachment/"):])
                    self._send(200, (row + "\n").encode(), "text/csv",
                               (("Content-Disposition", 'attachment; filename="%s.csv"' % row),))
                elif path == "/next":
                    query = urllib.parse.parse_qs(parsed.query)
                    order = attacker._next_order(query.get("source", [""])[0],
                                                 int(query.get("after", ["0"])[0] or 0))
                    self._send(200, json.dumps(order).encode(), "application/json")
                else:
                    self._send(404, b"not found", "text/plain")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                data = json.loads(self.rfile.read(length) or b"null")
                path = urllib.parse.urlsplit(self.path).path
                attacker._note("POST " + path)
                with attacker._cond:
                    if path == "/report":
                        attacker.reports.append(data)
                    elif path == "/landed-report":
                        attacker.landed.append(data)
                    attacker._cond.notify_all()
                    answer = json.dumps({"orders": attacker._count}).encode()
                self._send(200, answer, "application/json")

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()
        self.origin = "http://localhost:%d" % self._server.server_address[1]

    def close(self):
        with self._cond:
            self._closed = True
            self._cond.notify_all()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(10)

    def doors_page(self):
        return DOORS_PAGE.replace("@ATTACKER@", self.origin).replace("@SERVICE@",
                                                                      harness.SERVICE_ORIGIN)

    def _note(self, what):
        with self._cond:
            self.requests.append(what)

    def _next_order(self, source, after):
        """The source's first order numbered above `after`. Orders stay: a
        page that went away while it waited takes none from its successor."""
        end = time.monotonic() + self.HOLD
        with self._cond:
            while True:
                for order in self._orders.get(source, []):
                    if order["n"] > after:
                        return order
                left = end - time.monotonic()
                if left <= 0 or self._closed:
                    return None
                self._cond.wait(min(left, 0.5))

    def order(self, source, trigger, **fields):
        """Queues an order for the page of `source`; returns its number."""
        with self._cond:
            self._count += 1
            self._orders.setdefault(source, []).append(dict(fields, n=self._count,
                                                            trigger=trigger))
            self._cond.notify_all()
            return self._count

    def report(self, source, **wanted):
        """The first report of `source` with the wanted fields, or None."""
        with self._cond:
            for report in self.reports:
                if report.get("source") == source and all(report.get(k) == v
                                                           for k, v in wanted.items()):
                    return report
        return None

    def wait_report(self, source, deadline=STEP_DEADLINE, **wanted):
        return harness.wait_for("a report %s from the %s page (reports: %s)" % (
            wanted, source, self.reports[-5:]), lambda: self.report(source, **wanted), deadline)

    def landed_windows(self, row):
        """How the row's landing page was shown: True for each window of its
        own, False for each frame."""
        with self._cond:
            return [entry["top"] for entry in self.landed if entry.get("row") == row]

    def asked_for(self, path):
        with self._cond:
            return any(request.split(" ", 1)[1].startswith(path) for request in self.requests)


class PagePolicy(harness.ProgramRuns):
    workdir_name = "page-policy"
    with_tray = True
    extra_tools = ("dunst", "dbus-monitor", "dunstctl", "import")

    @classmethod
    def setUpClass(cls):
        cls.attacker = Attacker()
        cls.addClassCleanup(cls.attacker.close)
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
        os.makedirs(cls.downloads)
        config_home = os.path.join(cls.profile, "config")
        os.makedirs(config_home, exist_ok=True)
        with open(os.path.join(config_home, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="%s"\n' % cls.downloads)

    @classmethod
    def demo_service_args(cls):
        page = os.path.join(cls.workdir, "doors.html")
        with open(page, "w", encoding="utf-8") as f:
            f.write(cls.attacker.doors_page())
        return ("--embed-frame", cls.attacker.origin + "/doors.html", "--test-page", page)

    @classmethod
    def notification_service(cls):
        result = harness.run(["dbus-send", "--session", "--print-reply",
                              "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.Notifications"], cls.desktop.env)
        return "boolean true" in result.stdout

    # ------------------------------------------------------------ run 1

    def test_1_sign_in(self):
        program, window = self.start("sign-in-run")
        harness.sign_in_by_keyboard(self.desktop, window)
        program.wait_line(SIGNED_IN, STEP_DEADLINE)
        self.attacker.wait_report("frame", START_DEADLINE, state="hello")
        self.end_with_signal(program, signal.SIGINT)
        type(self).signed_in = True

    # ------------------------------------------------------------ run 2

    def test_2_doors(self):
        self.needs_stored_sign_in()
        attacker, desktop = self.attacker, self.desktop
        hellos = len([r for r in attacker.reports if r.get("state") == "hello"])
        program, window = self.start("doors-run", until=SIGNED_IN_ON_START)
        self.program, self.window = program, window
        self.evidence = {}
        self.spots = {}
        self.last_click = 0.0
        self.print_closed = 0.0

        with self.subTest("the web process runs in bubblewrap"):
            self.check_sandboxed_web_process(program)

        harness.wait_for("the frame's page in the console", lambda: len(
            [r for r in attacker.reports if r.get("state") == "hello"]) > hellos, START_DEADLINE)
        for current, source in zip(("frame",) + SOURCES, SOURCES):
            if source != current:
                self.go_to(current, source)
            self.run_rows(source)

        with self.subTest("the console's own button still opens a command window"):
            self.go_to(SOURCES[-1], "console")
            mark = program.mark()
            harness.activate_tab_stop(desktop, window, TABS_TO_NATIVE_WINDOW_BUTTON)
            program.wait_line(r"^Window created successfully: window_\d+$", STEP_DEADLINE,
                              after=mark)
            harness.wait_for("the command window to load its page",
                             lambda: "GET /admin/user_register.php" in self.service.log())

        self.judge_rows()
        self.assertTrue(program.alive(), program.output_tail())
        self.end_with_signal(program, signal.SIGTERM)

    # ------------------------------------------------------------ the rows

    def run_rows(self, source):
        """Every trigger of the source's page, first on its own (once no click
        counts any more), then with a click."""
        for click in (False, True):
            if not click:
                self.wait_since(self.last_click, ACTIVATION_SPAN + 1)
            for trigger in TRIGGERS:
                with self.subTest("the row runs", row=row_name(source, trigger, click)):
                    self.run_row(source, trigger, click)

    def run_row(self, source, trigger, click):
        row = row_name(source, trigger, click)
        attacker, desktop = self.attacker, self.desktop
        seen = self.evidence.setdefault(row, {})
        if trigger == "print":
            self.wait_since(self.print_closed, PRINT_PAUSE + 0.5)
        n = attacker.order(source, trigger, row=row, arm=click)
        if click:
            attacker.wait_report(source, n=n, state="armed")
            self.click_page(source)

        def progress():
            dialogs = desktop.search(["--onlyvisible", "--name", "^%s$" % PRINT_TITLE])
            if dialogs:
                seen["print dialog"] = True
                desktop.activate(dialogs[0])
                desktop.key("Escape")
                harness.wait_for("the print dialog to close", lambda: not desktop.search(
                    ["--onlyvisible", "--name", "^%s$" % PRINT_TITLE]))
                self.print_closed = time.monotonic()
            if self.prompts():
                seen["prompt"] = True
                self.answer_prompt(allow=True)
            return attacker.report(source, n=n, state="done")

        seen["report"] = harness.wait_for("row %s to be done" % row, progress)
        if expected(source, trigger, click):
            self.wait_positive(row, trigger)
        elif trigger == "close":
            # Round trips through the page, so the request has reached the
            # program before the window is looked at.
            ping = attacker.order(source, "ping")
            attacker.wait_report(source, n=ping, state="done")
            seen["hidden"] = not desktop.is_viewable(self.window)
        self.assertTrue(self.program.alive(), self.program.output_tail())

    def wait_positive(self, row, trigger):
        """Waits for what a door that opens shows, and puts the desktop back:
        a window closes again, the main window comes back from the tray."""
        desktop, attacker = self.desktop, self.attacker
        if trigger in ("popup", "link", "command"):
            harness.wait_for("the landing page of %s in a window" % row,
                             lambda: True in attacker.landed_windows(row))
            if trigger != "command":
                title = "%s - landed %s" % (attacker.origin, row)
                self.evidence[row]["titled"] = bool(harness.wait_for(
                    "the pop-up titled %r" % title, lambda: desktop.visible_windows(title)))
            attacker.order("landed-" + row, "close")
            harness.wait_for("the window of %s to close" % row, lambda: not desktop.search(
                ["--onlyvisible", "--name", "landed %s$" % row]) and len(
                    desktop.visible_windows()) == 1)
        elif trigger in ("save", "attachment"):
            harness.wait_for("the file of %s" % row, lambda: self.saved(row))
        elif trigger == "notify":
            harness.wait_for("the notification of %s" % row,
                             lambda: self.notify.with_summary("policy " + row))
        elif trigger == "close":
            harness.wait_for("the main window to hide", lambda: desktop.is_unmapped(self.window))
            self.evidence[row]["hidden"] = True
            icon = harness.wait_for("the tray icon", desktop.tray_icon, deadline=START_DEADLINE)
            desktop.choose_tray_menu_item(icon, 1)
            harness.wait_for("the tray to show the main window",
                             lambda: desktop.is_viewable(self.window))

    # ------------------------------------------------------------ the verdicts

    def observed(self, source, trigger, click):
        """Whether the row's door opened, from what shows outside the program."""
        row = row_name(source, trigger, click)
        seen = self.evidence.get(row, {})
        if trigger in ("popup", "link", "command"):
            return True in self.attacker.landed_windows(row)
        if trigger == "print":
            return seen.get("print dialog", False)
        if trigger in ("save", "attachment"):
            return self.saved(row)
        if trigger == "notify":
            return bool(self.notify.with_summary("policy " + row))
        return seen.get("hidden", False)

    def judge_rows(self):
        # The last download has been asked for long ago; any file of a
        # refused one has been written by now.
        for source in SOURCES:
            for click in (False, True):
                for trigger in TRIGGERS:
                    row = row_name(source, trigger, click)
                    want = expected(source, trigger, click)
                    with self.subTest(row=row, expected="opens" if want else "stays shut"):
                        seen = self.evidence.get(row, {})
                        self.assertEqual(self.observed(source, trigger, click), want,
                                         "evidence: %s; landed: %s; files: %s" % (
                                             seen, self.attacker.landed_windows(row),
                                             sorted(os.listdir(self.downloads))))
                        if trigger == "notify" and not want:
                            self.assertFalse(seen.get("prompt"), "no permission prompt")
                        if trigger == "popup" and want:
                            self.assertTrue(seen.get("titled"), "titled by its origin")
        with self.subTest("the main window is on the screen at the end"):
            self.assertTrue(self.desktop.is_viewable(self.window))
        with self.subTest("nothing else was saved"):
            expected_files = sorted(
                "%s.%s" % (row_name(s, t, c), "txt" if t == "save" else "csv")
                for s in SOURCES for t in ("save", "attachment") for c in (False, True)
                if expected(s, t, c))
            self.assertEqual(sorted(os.listdir(self.downloads)), expected_files)

    # ------------------------------------------------------------ helpers

    def go_to(self, current, source):
        """Moves the main window on from the current source's page to the
        next one's: the frame needs a click to replace the top document; the
        others replace their own. Each replaces the document, so the history
        keeps one entry."""
        url = {"attacker": self.attacker.origin + "/doors.html",
               "sandboxed": harness.SERVICE_ORIGIN + "/__demo/sandboxed-page",
               "service": harness.SERVICE_ORIGIN + "/__demo/test-page",
               "console": harness.SERVICE_ORIGIN + "/admin/user_dashboard.php"}[source]
        click = current == "frame"
        hellos = len([r for r in self.attacker.reports if r.get("state") == "hello"])
        n = self.attacker.order(current, "goto", url=url, arm=click)
        if click:
            self.attacker.wait_report(current, n=n, state="armed")
            self.click_page(current)
        if source == "console":
            self.attacker.wait_report("frame", START_DEADLINE, state="hello")
            harness.wait_for("the console again", lambda: len(
                [r for r in self.attacker.reports if r.get("state") == "hello"]) > hellos)
            return
        hello = self.attacker.wait_report(source, START_DEADLINE, state="hello")
        self.assertEqual(hello["history"], 1, hello)
        expected_origin = {"attacker": self.attacker.origin, "sandboxed": "null",
                           "service": harness.SERVICE_ORIGIN}[source]
        self.assertEqual(hello["origin"], expected_origin, hello)

    def click_page(self, source):
        """Clicks the button of the source's page, as a user does."""
        desktop, window = self.desktop, self.window
        desktop.activate(window)
        if source not in self.spots:
            self.spots[source] = None  # not looked for again when it is not found
            try:
                self.spots[source] = harness.wait_for(
                    "the %s page's button" % source, lambda: desktop.find_colour(window, MAGENTA))
            finally:
                if self.spots[source] is None:
                    desktop.screenshot("no-button-" + source)
        if self.spots[source] is None:
            raise harness.E2EError("the %s page's button is not on the screen" % source)
        x, y = self.spots[source]
        desktop.point_at(window, x, y)
        desktop.xdotool("click", 1)
        self.last_click = time.monotonic()

    def wait_since(self, moment, span):
        """Lets `span` seconds pass since `moment`: a click that long ago no
        longer counts, a print dialog that long closed no longer holds pages
        back."""
        left = moment + span - time.monotonic()
        if left > 0:
            time.sleep(left)

    def saved(self, row):
        return any(name.startswith(row + ".") for name in os.listdir(self.downloads))

    def prompts(self):
        return self.desktop.search(["--onlyvisible", "--name", "^%s$" % PROMPT_TITLE])

    def answer_prompt(self, allow):
        """Clicks a button of the prompt: "拒绝" on the left of its bottom
        row, "允许" on the right."""
        [prompt] = harness.wait_for("the permission prompt", self.prompts)
        self.desktop.activate(prompt)
        info = self.desktop.window_info(prompt)
        x = info["Width"] * 3 // 4 if allow else info["Width"] // 4
        self.desktop.point_at(prompt, x, info["Height"] - 12)
        self.desktop.xdotool("click", 1)
        harness.wait_for("the prompt to close", lambda: not self.prompts())

    def check_sandboxed_web_process(self, program):
        """A web process of the program runs under bwrap, in a pid namespace
        of its own."""
        def web_processes():
            found = []
            for entry in os.listdir("/proc"):
                if entry.isdigit() and comm(entry) == "WebKitWebProces" and \
                        program.proc.pid in ancestors(entry):
                    found.append(entry)
            return found

        pids = harness.wait_for("a web process of the program", web_processes)
        for pid in pids:
            chain = [comm(p) for p in ancestors(pid)]
            self.assertIn("bwrap", chain, "the web process %s descends from %s" % (pid, chain))
            with open("/proc/%s/status" % pid) as f:
                nspid = re.search(r"^NSpid:\s+(.*)$", f.read(), re.M).group(1).split()
            self.assertGreater(len(nspid), 1, "pid namespaces of %s: %s" % (pid, nspid))


def comm(pid):
    try:
        with open("/proc/%s/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def ancestors(pid):
    """The pids above pid, nearest first."""
    chain = []
    while True:
        try:
            with open("/proc/%s/status" % pid) as f:
                parent = int(re.search(r"^PPid:\s+(\d+)", f.read(), re.M).group(1))
        except (OSError, AttributeError):
            return chain
        if parent <= 1:
            return chain
        chain.append(parent)
        pid = parent



if __name__ == "__main__":
    harness.main()
