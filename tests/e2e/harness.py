"""Shared pieces of the end-to-end tests.

Every test drives the real program in a desktop of its own: an Xvfb server,
openbox as the window manager, trayer as the notification area when the test
needs the tray, a private session bus, and the real demo service on the
build's service port. Everything started here is stopped again by the owner's
ExitStack, also when a check fails. Waits are poll loops with deadlines.
"""

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

PROGRAM = os.environ.get("MIREVANE_PROGRAM", "")
DEMO_SERVICE = os.environ.get("MIREVANE_DEMO_SERVICE", "")
SERVICE_ORIGIN = os.environ.get("MIREVANE_SERVICE_ORIGIN", "http://127.0.0.1:8787")
KEEP_ARTIFACTS = os.environ.get("MIREVANE_E2E_KEEP") == "1"

TITLE = "Mirevane"
APP_IDENTIFIER = "com.mirevane.app"
DEMO_EMAIL = "demo@mirevane.example"
DEMO_PASSWORD = "mirevane-demo"
TRAYER_ARGS = ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
               "--width", "160", "--height", "32", "--heighttype", "pixel",
               "--SetDockType", "true", "--expand", "false", "--transparent", "false"]

# The web processes run in WebKit's sandbox, which does not mount the folder
# of stdbuf's preload library (the harness starts the program under stdbuf):
# each web process says so once. Not the program's output; left out.
SANDBOXED_STDBUF_LINE = re.compile(
    r"^ERROR: ld\.so: object '[^']*libstdbuf\.so' from LD_PRELOAD cannot be preloaded")
# GTK in a sandboxed web process asks the desktop portal for its settings; the
# test desktops run no portal (a real desktop does), and GDK warns of it.
KNOWN_NO_PORTAL_WARNING = ("Failed to read portal settings: GDBus.Error:"
                           "org.freedesktop.DBus.Error.ServiceUnknown")

# The machine is shared and slow at times: deadlines are generous, and no check
# depends on how fast something happens.
START_DEADLINE = 90.0
STEP_DEADLINE = 30.0
POLL = 0.05

REQUIRED_TOOLS = ("Xvfb", "openbox", "trayer", "xdotool", "xprop", "xwininfo",
                  "wmctrl", "dbus-daemon", "stdbuf")


# Lines the program prints, as patterns.
GATE_OK = r"✓ 系统可访问，显示登录表单"
SIGNED_IN = r"登录成功"
SIGNED_IN_ON_START = r"(应用启动|登录页)：检测到已登录用户"
MANAGER_START = r"Setting up floating window interceptor\.\.\."
MANAGER_READY = r"Floating window interceptor setup complete"
NO_TRAY_LINE = r"^no notification area \((.+)\): the main window keeps its taskbar entry " \
               r"and closing it minimizes it$"
ALREADY_RUNNING = r"already running"

SKIP_TASKBAR = "_NET_WM_STATE_SKIP_TASKBAR"
HIDDEN = "_NET_WM_STATE_HIDDEN"


class E2EError(AssertionError):
    pass


def service_port():
    parsed = urllib.parse.urlsplit(SERVICE_ORIGIN)
    if parsed.scheme != "http" or parsed.hostname != "127.0.0.1" or parsed.port is None:
        return None
    return parsed.port


def missing_prerequisites():
    """Why these tests cannot run here, or None."""
    problems = []
    if not PROGRAM or not os.access(PROGRAM, os.X_OK):
        problems.append("MIREVANE_PROGRAM is not an executable: %r" % PROGRAM)
    if not DEMO_SERVICE or not os.access(DEMO_SERVICE, os.X_OK):
        problems.append("MIREVANE_DEMO_SERVICE is not an executable: %r" % DEMO_SERVICE)
    if service_port() is None:
        problems.append("the service origin %s is not the loopback demo service" % SERVICE_ORIGIN)
    for tool in REQUIRED_TOOLS:
        if shutil.which(tool) is None:
            problems.append("%s is not installed (scripts/install-deps.sh)" % tool)
    return problems


def wait_for(what, probe, deadline=STEP_DEADLINE, interval=POLL):
    """Polls probe() until it returns something truthy; returns that value."""
    end = time.monotonic() + deadline
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= end:
            raise E2EError("timed out after %.0f s waiting for %s" % (deadline, what))
        time.sleep(interval)


def stop_process(proc, sig=signal.SIGTERM, deadline=15.0):
    """Ends a process we started: the signal, then SIGKILL after the deadline."""
    if proc.poll() is not None:
        return proc.returncode
    with contextlib.suppress(ProcessLookupError):
        proc.send_signal(sig)
    try:
        return proc.wait(deadline)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            proc.kill()
        return proc.wait(10)


def unmangle(text):
    """Undoes WebKit's console encoding: it reads the UTF-8 bytes of a message
    as Windows-1252 and encodes the result as UTF-8 again."""
    out = bytearray()
    for ch in text:
        code = ord(ch)
        if code < 0x80:
            out.append(code)
            continue
        try:
            out += ch.encode("cp1252")
        except UnicodeEncodeError:
            if code < 0x100:  # the five bytes cp1252 leaves undefined pass through
                out.append(code)
            else:
                return text
    try:
        return out.decode("utf-8")
    except UnicodeDecodeError:
        return text


# ---------------------------------------------------------------- X helpers


def run(args, env, deadline=20.0, check=True, **options):
    result = subprocess.run(args, env=env, capture_output=True, text=True, timeout=deadline,
                            **options)
    if check and result.returncode != 0:
        raise E2EError("%s failed (%d): %s" % (" ".join(args), result.returncode,
                                                 result.stderr.strip()))
    return result


def spawn_logged(desktop, name, args, **kwargs):
    """Starts a process of the desktop's session (as its user, if it has
    one), logging into the work folder; the desktop's stack stops it."""
    log = open(os.path.join(desktop.workdir, name + ".log"), "wb")
    desktop._stack.callback(log.close)
    proc = subprocess.Popen(args, env=desktop.env, stdout=kwargs.pop("stdout", log), stderr=log,
                            stdin=kwargs.pop("stdin", subprocess.DEVNULL),
                            **getattr(desktop, "spawn_options", {}), **kwargs)
    desktop._stack.callback(stop_process, proc)
    return proc


def start_session_bus(desktop, log_name):
    """Starts a private session bus with the desktop's _spawn and puts its
    address into the desktop's environment."""
    proc = desktop._spawn(log_name, ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--print-address=1"], stdout=subprocess.PIPE)
    desktop._stack.callback(proc.stdout.close)
    address = proc.stdout.readline().decode().strip()
    if not address:
        raise E2EError("dbus-daemon did not report its address")
    desktop.env["DBUS_SESSION_BUS_ADDRESS"] = address


class Desktop:
    """An X display with openbox, optionally trayer, and a private session bus."""

    def __init__(self, stack, workdir, tray=False, screen="1920x1080x24"):
        self.workdir = workdir
        self._stack = stack
        self.env = self._base_env()
        self._start_xvfb(screen)
        self._start_bus()
        self._start_openbox()
        self.trayer = None
        if tray:
            self._start_trayer()

    def _base_env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("DISPLAY", "WAYLAND", "XDG_", "DBUS_"))}
        home = os.path.join(self.workdir, "desktop-home")
        os.makedirs(home, exist_ok=True)
        runtime = os.path.join(self.workdir, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                   LANG="C.UTF-8", LC_ALL="C.UTF-8")
        return env

    def _spawn(self, name, args, **kwargs):
        return spawn_logged(self, name, args, **kwargs)

    def _start_xvfb(self, screen):
        read_fd, write_fd = os.pipe()
        try:
            self._spawn("xvfb", ["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                 screen, "-nolisten", "tcp", "-noreset"],
                        pass_fds=(write_fd,))
        finally:
            os.close(write_fd)
        with os.fdopen(read_fd, "rb") as pipe:
            number = pipe.readline().strip()
        if not number:
            raise E2EError("Xvfb did not report a display number")
        self.env["DISPLAY"] = ":" + number.decode()

    def _start_bus(self):
        start_session_bus(self, "dbus")

    def _start_openbox(self):
        self._spawn("openbox", ["openbox", "--sm-disable"])
        wait_for("openbox to manage the screen",
                 lambda: "window id" in run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                            self.env, check=False).stdout)

    def _start_trayer(self, attempts=3):
        # Now and then openbox leaves trayer's panel unmapped for good (seen
        # under load, with openbox fully started); a fresh trayer gets it.
        for attempt in range(1, attempts + 1):
            proc = self._spawn("trayer" if attempt == 1 else "trayer-%d" % attempt, TRAYER_ARGS)
            try:
                self.trayer = wait_for("the trayer panel", lambda: self.search(
                    ["--onlyvisible", "--class", "trayer"]), deadline=10)[0]
                return
            except E2EError:
                if attempt == attempts:
                    raise
                print("trayer's panel did not show; starting trayer again", file=sys.stderr)
                stop_process(proc)

    # -- queries

    def search(self, criteria):
        result = run(["xdotool", "search"] + criteria, self.env, check=False)
        return [int(w) for w in result.stdout.split()]

    def visible_windows(self, title=TITLE):
        """Mapped top-level windows with that title. The tray icon's embedded
        window carries the tooltip as its name, so only windows the window
        manager lists as clients count."""
        found = self.search(["--onlyvisible", "--name", "^%s$" % re.escape(title)])
        clients = set(self.client_list()) if found else set()
        return [w for w in found if w in clients]

    def client_list(self):
        out = run(["xprop", "-root", "_NET_CLIENT_LIST"], self.env).stdout
        return [int(w, 16) for w in re.findall(r"0x[0-9a-fA-F]+", out)]

    def window_info(self, win):
        out = run(["xwininfo", "-id", str(win)], self.env).stdout
        info = {}
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            match = re.search(r"%s:\s+(-?\d+)" % re.escape(key), out)
            info[key] = int(match.group(1)) if match else None
        match = re.search(r"Map State:\s+(\w+)", out)
        info["map_state"] = match.group(1) if match else None
        return info

    def size(self, win):
        info = self.window_info(win)
        return info["Width"], info["Height"]

    def is_viewable(self, win):
        return self.window_info(win)["map_state"] == "IsViewable"

    def net_wm_state(self, win):
        out = run(["xprop", "-id", str(win), "_NET_WM_STATE"], self.env).stdout
        return set(re.findall(r"_NET_WM_STATE_\w+", out))

    def skips_taskbar(self, win):
        return SKIP_TASKBAR in self.net_wm_state(win)

    def is_unmapped(self, win):
        return self.window_info(win)["map_state"] == "IsUnMapped"

    def icons(self, win):
        """The images of _NET_WM_ICON as {(width, height): pixels (ARGB ints)}.
        xprop draws icons as text art only up to a size, so read the numbers."""
        out = run(["xprop", "-len", "67108864", "-id", str(win), "-notype", "32c", "_NET_WM_ICON"],
                  self.env,
                  deadline=60).stdout
        values = [int(v) for v in re.findall(r"\d+", out.partition("=")[2])]
        images = {}
        while len(values) >= 2:
            width, height = values[0], values[1]
            pixels = values[2:2 + width * height]
            if width == 0 or height == 0 or len(pixels) != width * height:
                raise E2EError("malformed _NET_WM_ICON on 0x%x" % win)
            images[(width, height)] = pixels
            values = values[2 + width * height:]
        return images

    def app_icon_problem(self, win):
        """None when _NET_WM_ICON carries a 256 x 256 image with visible
        content (the application icon), else what is wrong."""
        images = self.icons(win)
        pixels = images.get((256, 256))
        if pixels is None:
            return "no 256 x 256 entry in _NET_WM_ICON (sizes: %s)" % sorted(images)
        opaque = sum(1 for argb in pixels if argb >> 24 == 0xFF)
        colours = len(set(pixels))
        if opaque < 256 * 256 // 4 or colours < 16:
            return "the 256 x 256 icon looks empty: %d opaque pixels, %d colours" % (opaque,
                                                                                      colours)
        return None

    def min_size_hint(self, win):
        out = run(["xprop", "-id", str(win), "WM_NORMAL_HINTS"], self.env).stdout
        match = re.search(r"program specified minimum size:\s*(\d+) by (\d+)", out)
        return (int(match.group(1)), int(match.group(2))) if match else None

    def spy_wm_state(self, win):
        """Follows _NET_WM_STATE of win: a StateSpy yielding each new value."""
        return StateSpy(self, win)

    def active_window(self):
        out = run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], self.env).stdout
        match = re.search(r"0x[0-9a-fA-F]+", out)
        return int(match.group(0), 16) if match else None

    def popup_menus(self, *criteria):
        """The mapped pop-up menus among the windows xdotool finds by criteria."""
        return [w for w in self.search(["--onlyvisible", *criteria])
                if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in run(
                    ["xprop", "-id", str(w), "_NET_WM_WINDOW_TYPE"], self.env,
                    check=False).stdout]

    def program_menus(self):
        """The program's own mapped pop-up menus (its tray menu)."""
        return self.popup_menus("--classname", "^mirevane$")

    def wait_shown_and_focused(self, window, by):
        """Waits until `by` has shown the window (mapped, not minimized) and
        given it the focus."""
        wait_for("%s to show the main window" % by,
                 lambda: self.is_viewable(window) and HIDDEN not in self.net_wm_state(window))
        wait_for("%s to focus the main window" % by, lambda: self.active_window() == window)

    # -- actions

    def run(self, args, deadline=20.0, check=True):
        return run(args, self.env, deadline, check)

    def xdotool(self, *args):
        run(["xdotool"] + [str(a) for a in args], self.env)

    def activate(self, win):
        self.xdotool("windowactivate", "--sync", win)

    def key(self, *keys):
        self.xdotool("key", "--delay", "60", *keys)

    def type_text(self, text):
        self.xdotool("type", "--delay", "40", text)

    def point_at(self, win, x, y):
        """Moves the pointer to (x, y) in the window. xdotool's --sync waits
        out its whole timeout (15 s) when the pointer is there already, so
        a pointer in place is left alone."""
        info = self.window_info(win)
        target = (info["Absolute upper-left X"] + int(x), info["Absolute upper-left Y"] + int(y))
        out = run(["xdotool", "getmouselocation", "--shell"], self.env).stdout
        here = tuple(int(re.search(r"^%s=(-?\d+)" % axis, out, re.M).group(1)) for axis in "XY")
        if here != target:
            self.xdotool("mousemove", "--sync", *target)

    def find_colour(self, win, colour):
        """The middle of the window's area of that colour (an RGB triple),
        or None while fewer than 50 sampled pixels have it."""
        shot = subprocess.run(["import", "-window", str(win), "-depth", "8", "ppm:-"],
                              env=self.env, capture_output=True, timeout=30, check=False).stdout
        match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", shot)
        if not match:
            return None
        width, height = int(match.group(1)), int(match.group(2))
        pixels = shot[match.end():]
        wanted = bytes(colour)
        xs, ys = [], []
        for y in range(0, height, 4):
            row = pixels[y * width * 3:(y + 1) * width * 3]
            at = row.find(wanted)
            while at != -1:
                if at % 3 == 0:
                    xs.append(at // 3)
                    ys.append(y)
                at = row.find(wanted, at + 3)
        if len(xs) < 50:
            return None
        return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2

    def click_in(self, win, x, y, button=1):
        self.point_at(win, x, y)
        self.xdotool("click", button)

    def click_at(self, x, y, button=1):
        self.xdotool("mousemove", "--sync", x, y)
        self.xdotool("click", button)

    def screenshot(self, name):
        """Saves the screen into the work folder (for diagnosing failures)."""
        if shutil.which("import") is None:
            return None
        path = os.path.join(self.workdir, name + ".png")
        run(["import", "-window", "root", path], self.env, deadline=30, check=False)
        return path

    # -- tray

    def choose_tray_menu_item(self, icon, position):
        """Opens the tray icon's menu with a right click and chooses its
        position-th item (from 1) with the keyboard."""
        _, x, y = icon
        self.click_at(x, y, 3)
        wait_for("the tray menu to open", self.program_menus)
        self.key(*["Down"] * position, "Return")
        # The menu holds the keyboard until it has closed.
        wait_for("the tray menu to close", lambda: not self.program_menus())

    def tray_icon(self):
        """The embedded icon's window inside trayer and its centre, or None."""
        if self.trayer is None:
            raise E2EError("this desktop has no tray")
        out = run(["xwininfo", "-tree", "-id", str(self.trayer)], self.env, check=False).stdout
        # Children of trayer's socket: the plug GTK embeds, at least 8 pixels wide.
        for match in re.finditer(r"(0x[0-9a-f]+) (?:\"[^\"]*\"|\(has no name\)).*?"
                                 r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", out):
            win = int(match.group(1), 16)
            width, height = int(match.group(2)), int(match.group(3))
            x, y = int(match.group(4)), int(match.group(5))
            if win == self.trayer or width < 8 or height < 8 or width > 64 or height > 64:
                continue
            if self.window_info(win)["map_state"] != "IsViewable":
                continue
            return win, x + width // 2, y + height // 2
        return None


class StateSpy:
    """`xprop -spy` on one window's _NET_WM_STATE: every change as it happens,
    so a state that lasts only a moment is not missed between two polls."""

    def __init__(self, desktop, win):
        self._proc = subprocess.Popen(["xprop", "-spy", "-id", str(win), "_NET_WM_STATE"],
                                      env=desktop.env, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True)
        self._values = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self._proc.stdout:
            with self._cond:
                self._values.append((time.monotonic(), set(re.findall(r"_NET_WM_STATE_\w+", line))))
                self._cond.notify_all()

    def wait(self, what, predicate, since, deadline=STEP_DEADLINE):
        """The time of the first value after `since` (monotonic) that satisfies predicate."""
        end = time.monotonic() + deadline
        with self._cond:
            while True:
                for at, value in self._values:
                    if at >= since and predicate(value):
                        return at
                left = end - time.monotonic()
                if left <= 0:
                    raise E2EError("timed out after %.0f s waiting for %s; states seen: %s" % (
                        deadline, what, [sorted(v) for _, v in self._values]))
                self._cond.wait(min(left, 0.5))

    def close(self):
        stop_process(self._proc)
        self._reader.join(5)
        self._proc.stdout.close()


# ---------------------------------------------------------------- demo service


class DemoService:
    def __init__(self, stack, workdir, *extra_args):
        self.port = service_port()
        self.base = "http://127.0.0.1:%d" % self.port
        self._log_path = os.path.join(workdir, "demo-service.log")
        log = open(self._log_path, "wb")
        stack.callback(log.close)
        self.proc = subprocess.Popen([DEMO_SERVICE, "--port", str(self.port), *extra_args],
                                     stdout=log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        stack.callback(self.stop)
        wait_for("the demo service to listen", self._listening)

    def _listening(self):
        if self.proc.poll() is not None:
            raise E2EError("the demo service ended with %s:\n%s" % (self.proc.returncode,
                                                                    self.log()))
        return "listening on" in self.log()

    def log(self):
        with open(self._log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def state(self):
        with urllib.request.urlopen(self.base + "/__demo/state", timeout=10) as answer:
            return json.load(answer)

    def stop(self):
        return stop_process(self.proc)


class StandInService:
    """Stands in for the service on its port, with pages that exercise the
    script bridge. The status check answers "up" to the app origin, so a
    signed-in main window goes on to the remote dashboard; there the stand-in
    serves a page of the service origin that calls commands through the
    bridge, reports the answers to /report and then moves on to a probe page
    of another origin (a second server on another loopback port), which calls
    `open_new_window` as well and reports to its own server."""

    SERVICE_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>service probe</title></head><body>
<p id="out">service probe</p>
<script>
const bridge = window.__MIREVANE__;
async function call(name, args) {
  try {
    return {outcome: 'resolved', value: await bridge.invoke(name, args)};
  } catch (error) {
    return {outcome: 'rejected', error: String(error)};
  }
}
function startOfSecond() {
  return new Promise((resolve) => setTimeout(resolve, 1000 - Date.now() % 1000 + 20));
}
(async function () {
  const out = {origin: location.origin, bridge: typeof bridge};
  if (bridge) {
    out.unknown = await call('no_such_command', {url: location.origin + '/opened.html'});
    out.no_url = await call('open_new_window', {});
    out.number_url = await call('open_new_window', {url: 5});
    out.relative = await call('open_new_window', {url: '/admin/page.php'});
    // Two calls at the start of one second: the labels collide.
    await startOfSecond();
    const pair = await Promise.all([
      call('open_new_window', {url: location.origin + '/opened.html?first'}),
      call('open_new_window', {url: location.origin + '/opened.html?second'})]);
    out.pair = pair;
  }
  await fetch('/report?page=service', {method: 'POST', body: JSON.stringify(out)});
  location.href = '@PROBE_ORIGIN@/probe.html';
})();
</script></body></html>
"""

    PROBE_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>probe</title></head><body>
<p id="out">probe</p>
<script>
(async function () {
  const out = {origin: location.origin, bridge: typeof window.__MIREVANE__};
  if (window.__MIREVANE__) {
    for (const [name, args] of [['open_new_window', {url: location.origin + '/opened.html'}],
                                ['window.set_title', {title: 'x'}]]) {
      try {
        out[name] = {outcome: 'resolved', value: await window.__MIREVANE__.invoke(name, args)};
      } catch (error) {
        out[name] = {outcome: 'rejected', error: String(error)};
      }
    }
  }
  await fetch('/report?page=other', {method: 'POST', body: JSON.stringify(out)});
})();
</script></body></html>
"""

    OPENED_PAGE = b"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>opened</title></head><body>opened</body></html>
"""

    def __init__(self, stack):
        import http.server

        stand_in = self
        self.reports = {}
        self.requests = []
        self._cond = threading.Condition()
        self.app_origin = "mirevane://localhost"

        class Handler(http.server.BaseHTTPRequestHandler):
            role = ""

            def log_message(self, *args):
                pass

            def _send(self, status, body=b"", content_type="text/html; charset=utf-8",
                      headers=()):
                self.send_response(status)
                origin = self.headers.get("Origin")
                if self.role == "service" and origin == stand_in.app_origin:
                    self.send_header("Access-Control-Allow-Origin", origin)
                    self.send_header("Access-Control-Allow-Credentials", "true")
                    self.send_header("Vary", "Origin")
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_OPTIONS(self):
                self._send(204, headers=(("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
                                         ("Access-Control-Allow-Headers",
                                          "Content-Type, Authorization")))

            def do_GET(self):
                stand_in._note("%s %s" % (self.role, self.path))
                path = urllib.parse.urlsplit(self.path).path
                if self.role == "service" and path == "/admin/api_check.php":
                    self._send(200, b'{"ok":true}', "application/json")
                elif self.role == "service" and path == "/admin/user_dashboard.php":
                    page = stand_in.SERVICE_PAGE.replace("@PROBE_ORIGIN@", stand_in.probe_origin)
                    self._send(200, page.encode())
                elif self.role == "other" and path == "/probe.html":
                    self._send(200, stand_in.PROBE_PAGE.encode())
                elif path == "/opened.html":
                    self._send(200, stand_in.OPENED_PAGE)
                else:
                    self._send(404, b"not found", "text/plain")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(length)
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                if self.path.startswith("/report"):
                    with stand_in._cond:
                        stand_in.reports[query.get("page", ["?"])[0]] = json.loads(data)
                        stand_in._cond.notify_all()
                self._send(204)

        self._servers = []
        for port, role in ((service_port(), "service"), (0, "other")):
            handler = type("%sHandler" % role.capitalize(), (Handler,), {"role": role})
            server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
            server.daemon_threads = True
            thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                      daemon=True)
            thread.start()
            stack.callback(thread.join, 10)
            stack.callback(server.server_close)
            stack.callback(server.shutdown)
            self._servers.append(server)
        self.service_origin = "http://127.0.0.1:%d" % self._servers[0].server_address[1]
        self.probe_origin = "http://127.0.0.1:%d" % self._servers[1].server_address[1]

    def _note(self, what):
        with self._cond:
            self.requests.append(what)

    def wait_report(self, page, deadline):
        end = time.monotonic() + deadline
        with self._cond:
            while page not in self.reports:
                left = end - time.monotonic()
                if left <= 0:
                    raise E2EError("the %s page reported nothing within %.0f s; requests: %s"
                                   % (page, deadline, self.requests))
                self._cond.wait(min(left, 0.5))
            return self.reports[page]


# ---------------------------------------------------------------- the program


class Program:
    """The real program. Its standard output (the program's own lines) and
    standard error (where WebKit writes page console messages) are read line
    by line as they come, each line kept with its stream and arrival time."""

    def __init__(self, desktop, profile, name="program", extra_env=None, command=None):
        self.desktop = desktop
        self.name = name
        env = dict(desktop.env)
        env.update(HOME=profile, XDG_DATA_HOME=os.path.join(profile, "data"),
                   XDG_CACHE_HOME=os.path.join(profile, "cache"),
                   XDG_CONFIG_HOME=os.path.join(profile, "config"))
        env.update(extra_env or {})
        # A desktop whose session runs as another user hands the profile to it.
        own = getattr(desktop, "own", lambda path: None)
        os.makedirs(profile, exist_ok=True)
        own(profile)
        for folder in ("data", "cache", "config"):
            os.makedirs(os.path.join(profile, folder), exist_ok=True)
            own(os.path.join(profile, folder))
        self._log = open(os.path.join(desktop.workdir, name + ".output.log"), "w",
                         encoding="utf-8")
        self.lines = []  # (seconds since start, stream, text)
        self._cond = threading.Condition()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(["stdbuf", "-oL", "-eL", *(command or [PROGRAM])], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL,
                                     **getattr(desktop, "spawn_options", {}))
        self._readers = [threading.Thread(target=self._read, args=(pipe, stream), daemon=True)
                         for pipe, stream in ((self.proc.stdout, "stdout"),
                                              (self.proc.stderr, "stderr"))]
        for reader in self._readers:
            reader.start()

    def _read(self, pipe, stream):
        with pipe:
            for raw in pipe:
                text = unmangle(raw.decode("utf-8", "replace").rstrip("\n"))
                if SANDBOXED_STDBUF_LINE.match(text):
                    continue
                with self._cond:
                    at = time.monotonic() - self.started
                    self.lines.append((at, stream, text))
                    self._log.write("%7.2f %s %s\n" % (at, stream, text))
                    self._log.flush()
                    self._cond.notify_all()

    def close(self):
        """Stops the program if it still runs; for the cleanup stack."""
        stop_process(self.proc)
        for reader in self._readers:
            reader.join(10)
        self._log.close()

    # -- output

    def find_lines(self, pattern, stream=None, after=0):
        """Every (time, text) so far, from the `after`-th line on, that matches
        pattern, from one stream or both."""
        regex = re.compile(pattern)
        with self._cond:
            return [(t, text) for t, s, text in self.lines[after:]
                    if (stream is None or s == stream) and regex.search(text)]

    def wait_line(self, pattern, deadline=STEP_DEADLINE, after=0, stream=None):
        """(time, text) of the first line from the `after`-th on that matches."""
        regex = re.compile(pattern)
        end = time.monotonic() + deadline
        with self._cond:
            while True:
                for t, s, text in self.lines[after:]:
                    if (stream is None or s == stream) and regex.search(text):
                        return t, text
                if not any(reader.is_alive() for reader in self._readers):
                    raise E2EError("%s ended (%s) before printing /%s/;\n%s" % (
                        self.name, self.proc.poll(), pattern, self.output_tail()))
                left = end - time.monotonic()
                if left <= 0:
                    raise E2EError("no line /%s/ within %.0f s;\n%s" % (
                        pattern, deadline, self.output_tail()))
                self._cond.wait(min(left, 0.5))

    def glib_faults(self):
        """GLib/GTK criticals and warnings the program printed: each one is a
        programming error (a wrong call, a freed object), even when nothing
        visible goes wrong. Only the sandboxed web process's warning that the
        test desktop has no portal is left out."""
        return [text for _, text in self.find_lines(
            r"^\([\w.-]+:\d+\): [\w-]+-(CRITICAL|WARNING) \*\*", stream="stderr")
            if KNOWN_NO_PORTAL_WARNING not in text]

    def mark(self):
        with self._cond:
            return len(self.lines)

    def output_tail(self, count=40):
        with self._cond:
            tail = ["%7.2f %s %s" % line for line in self.lines[-count:]]
        return "program output (last %d lines):\n  %s" % (len(tail), "\n  ".join(tail))

    # -- life

    def alive(self):
        return self.proc.poll() is None

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, deadline=STEP_DEADLINE):
        try:
            return self.proc.wait(deadline)
        except subprocess.TimeoutExpired:
            raise E2EError("%s still runs %.0f s after it was asked to end" % (self.name, deadline))

    def main_window(self, deadline=START_DEADLINE):
        """The one visible top-level window titled "Mirevane"."""
        windows = wait_for("a visible window titled %r" % TITLE,
                           lambda: self._windows_or_fail(), deadline=deadline)
        return windows

    def _windows_or_fail(self):
        if not self.alive():
            raise E2EError("%s ended (%s) before showing a window;\n%s" % (
                self.name, self.proc.returncode, self.output_tail()))
        return self.desktop.visible_windows()


# ---------------------------------------------------------------- the sign-in page


def has_failed(testcase):
    """Whether the running test (or one of its subtests) has failed so far."""
    result = getattr(getattr(testcase, "_outcome", None), "result", None)
    if result is None:
        return False
    return any(test is testcase or getattr(test, "test_case", None) is testcase
               for test, _ in list(result.failures) + list(result.errors))


def screenshot_if_failed(testcase, desktop):
    """For addCleanup: a screenshot of the desktop when the test has failed."""
    if has_failed(testcase):
        path = desktop.screenshot(testcase.id().rsplit(".", 1)[-1])
        if path:
            print("screenshot of the failure: %s" % path, file=sys.stderr)


def focus_page_start(desktop, window):
    """Activates the window and clicks the page's empty top-left corner, so the
    next Tab goes to the page's first focusable element, whatever had the
    focus before."""
    desktop.activate(window)
    desktop.point_at(window, 3, 3)
    desktop.xdotool("click", 1)


def activate_tab_stop(desktop, window, tabs):
    """Presses Return on the page's tabs-th tab stop, counted from the page's start."""
    focus_page_start(desktop, window)
    desktop.key(*["Tab"] * tabs)
    desktop.key("Return")


# Where the sign-in card puts the e-mail field: the card sits in the middle of
# the 1200 x 800 page, the field a little above the middle.
EMAIL_FIELD_FROM_CENTRE = (0, -31)


def sign_in_by_keyboard(desktop, window, email=DEMO_EMAIL, password=DEMO_PASSWORD):
    """Signs in as a user would: a click into the e-mail field, the account
    typed, Tab to the password, Return. (Tab counting from the page's start
    is not reliable here: after the window was hidden and shown again, the
    first Tab may only bring the keyboard focus into the web view.)"""
    width, height = desktop.size(window)
    desktop.activate(window)
    desktop.point_at(window, width // 2 + EMAIL_FIELD_FROM_CENTRE[0],
                     height // 2 + EMAIL_FIELD_FROM_CENTRE[1])
    desktop.xdotool("click", 1)
    desktop.type_text(email)
    desktop.key("Tab")
    desktop.type_text(password)
    desktop.key("Return")


def temp_workdir(stack, name):
    """The test's work folder: logs, screenshots, the program's profile. Under
    MIREVANE_E2E_ARTIFACTS (set by CTest) it is kept until the next run, for
    looking into failures; otherwise it is a temporary folder."""
    base = os.environ.get("MIREVANE_E2E_ARTIFACTS")
    if base:
        path = os.path.join(base, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        print("logs of %s in %s" % (name, path), file=sys.stderr)
        return path
    path = tempfile.mkdtemp(prefix="mirevane-e2e-%s-" % name)
    if KEEP_ARTIFACTS:
        print("logs of %s kept in %s" % (name, path), file=sys.stderr)
    else:
        stack.callback(shutil.rmtree, path, True)
    return path


class ProgramRuns(unittest.TestCase):
    """Runs of the program that share one desktop, one demo service and one
    profile, in the order of their test names: a later run finds what an
    earlier one left (say a stored sign-in, noted in `signed_in`)."""

    workdir_name = "e2e"
    with_tray = False
    extra_tools = ()  # what the class's own desktop needs beyond REQUIRED_TOOLS

    @classmethod
    def setUpClass(cls):
        problems = missing_prerequisites() + [
            "%s is not installed (scripts/install-deps.sh)" % tool for tool in cls.extra_tools
            if shutil.which(tool) is None]
        if problems:
            raise E2EError("cannot run: " + "; ".join(problems))
        cls.stack = contextlib.ExitStack()
        cls.addClassCleanup(cls.stack.close)
        cls.workdir = temp_workdir(cls.stack, cls.workdir_name)
        cls.desktop = cls.make_desktop()
        cls.service = DemoService(cls.stack, cls.workdir, *cls.demo_service_args())
        cls.profile = os.path.join(cls.workdir, "profile")
        cls.signed_in = False

    @classmethod
    def make_desktop(cls):
        return Desktop(cls.stack, cls.workdir, tray=cls.with_tray)

    @classmethod
    def demo_service_args(cls):
        """Extra command-line arguments of the class's demo service."""
        return ()

    def needs_stored_sign_in(self):
        """Skips a run that builds on the sign-in an earlier run stored."""
        if not self.signed_in:
            self.skipTest("needs the stored sign-in of the first run")

    def launch(self, name, extra_env=None):
        program = Program(self.desktop, self.profile, name, extra_env)
        # Runs after the program is closed: a critical at any time of the run
        # fails the test, also when the test ended the program another way.
        self.addCleanup(self.fail_on_unchecked_glib_faults, program)
        self.addCleanup(program.close)
        self.addCleanup(screenshot_if_failed, self, self.desktop)
        return program

    def check_no_glib_faults(self, program):
        program.glib_faults_checked = True
        with self.subTest("no GLib criticals or warnings"):
            self.assertEqual(program.glib_faults(), [])

    @staticmethod
    def fail_on_unchecked_glib_faults(program):
        if getattr(program, "glib_faults_checked", False):
            return
        faults = program.glib_faults()
        if faults:
            raise AssertionError("GLib criticals or warnings of %s: %s" % (program.name, faults))

    # -- start and end

    def main_window(self, program, deadline=START_DEADLINE):
        """The program's one visible main window, once it is shown."""
        windows = program.main_window(deadline)
        self.assertEqual(len(windows), 1, "visible windows titled %s: %s" % (TITLE, windows))
        return windows[0]

    def start(self, name, extra_env=None, until=GATE_OK):
        """Launches the program and waits for its main window and then for
        the line `until` (the sign-in page's by default, None for no line);
        returns the program and the window."""
        program = self.launch(name, extra_env)
        window = self.main_window(program)
        if until:
            program.wait_line(until, START_DEADLINE)
        return program, window

    def check_clean_exit(self, program, after):
        """The program ends (after what `after` says) with 0 and printed no
        GLib criticals or warnings."""
        self.assertEqual(program.wait_exit(), 0,
                         "exit status after %s;\n%s" % (after, program.output_tail()))
        self.check_no_glib_faults(program)

    def end_with_signal(self, program, sig=signal.SIGTERM):
        program.signal(sig)
        self.check_clean_exit(program, sig.name)

    def data_dirs_snapshot(self):
        """Every entry under the program's data and cache directories with its
        size and modification time."""
        entries = {}
        for kind in ("data", "cache"):
            top = os.path.join(self.profile, kind, APP_IDENTIFIER)
            for folder, dirs, files in os.walk(top):
                for name in dirs + files:
                    path = os.path.join(folder, name)
                    info = os.lstat(path)
                    entries[os.path.relpath(path, self.profile)] = (info.st_size,
                                                                    info.st_mtime_ns)
        return entries

    def start_second(self, name, extra_env=None):
        """Starts the program again while an instance runs on the profile:
        the second start hands over to the running instance, says so and
        ends with 0, leaving the data directory as it was."""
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

    # -- what the program printed

    def check_no_tray_line(self, program, *reasons):
        """Waits for the line that says why there is no tray icon and checks
        that it names each of the reasons."""
        _, line = program.wait_line(NO_TRAY_LINE, stream="stderr")
        for reason in reasons:
            self.assertIn(reason, line)

    def assert_printed_once(self, program, pattern, why, stream=None):
        self.assertEqual(len(program.find_lines(pattern, stream=stream)), 1,
                         "%s;\n%s" % (why, program.output_tail()))

    # -- the demo service

    def dashboard_hit_since(self, before):
        """The service's state once it has served the dashboard with a session
        cookie since the state `before`, else None."""
        state = self.service.state()
        if state["dashboard_hits_with_session"] > before["dashboard_hits_with_session"]:
            return state
        return None

    def wait_dashboard_with_cookie(self, before,
                                   what="the dashboard to be fetched with the session cookie",
                                   deadline=STEP_DEADLINE):
        """Waits for a dashboard request with the session cookie since the
        state `before`; returns the service's state then."""
        return wait_for(what, lambda: self.dashboard_hit_since(before), deadline=deadline)


def main():
    """Runs the file's tests; a test that skipped itself fails the run, as a
    skipped CTest test fails the suite: nothing here may go untested."""
    result = unittest.main(verbosity=2, exit=False).result
    if result.skipped:
        for test, reason in result.skipped:
            print("SKIPPED, which counts as a failure: %s: %s" % (test, reason), file=sys.stderr)
        sys.exit(1)
    sys.exit(0 if result.wasSuccessful() else 1)
