"""Desktops with notification areas other than trayer, for the end-to-end tests.

WaylandDesktop: sway with its headless backend and waybar as the bar, whose
tray module is a StatusNotifierItem host and owns the watcher; or sway alone.
sway refuses to run as root, so under root the whole session (bus, compositor,
bar, the program) runs as an unprivileged user made for the purpose. Input
comes from virtual devices of the compositor: a small pointer client of our
own (wayland_pointer.py) and wtype for the keyboard.

XfceDesktop: Xvfb with openbox and xfce4-panel holding only its status tray,
which is a StatusNotifierItem host (and an XEmbed tray) on X11.
"""

import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time

import harness
from harness import E2EError, wait_for

SESSION_USER = "mirevane-e2e"
STATUS_NOTIFIER_WATCHER = "org.kde.StatusNotifierWatcher"
HERE = os.path.dirname(os.path.abspath(__file__))
WAYLAND_TOOLS = ("sway", "swaymsg", "waybar", "grim", "wtype", "gdbus", "dbus-daemon",
                 "convert")


def session_user():
    """(uid, gid) of the user the Wayland session runs as, or None to run as ourselves.
    Root makes the user once, without a home or a login shell."""
    if os.geteuid() != 0:
        return None
    try:
        entry = pwd.getpwnam(SESSION_USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", SESSION_USER], check=True,
                       capture_output=True)
        entry = pwd.getpwnam(SESSION_USER)
    return entry.pw_uid, entry.pw_gid


def icon_box(png, env, edge=0):
    """(x, y, width, height) of what differs from the background in a
    screenshot of a bar: the icons drawn on it, or None. `edge` rows at the
    top and the bottom (a border line) are left out."""
    out = harness.run(["convert", png, "-shave", "0x%d" % edge, "+repage", "-fuzz", "12%",
                       "-trim", "info:-"], env).stdout
    match = re.search(r" (\d+)x(\d+) \d+x\d+\+(\d+)\+(\d+) ", out)
    if not match:
        return None
    width, height, x, y = (int(v) for v in match.groups())
    # -trim leaves one pixel of an unchanged image.
    return (x, y + edge, width, height) if width > 4 and height > 4 else None


def mean_colour(png, box, env):
    """The mean (red, green, blue) of a region of a screenshot, 0-255 each."""
    x, y, width, height = box
    out = harness.run(["convert", png, "-crop", "%dx%d+%d+%d" % (width, height, x, y),
                       "+repage", "-resize", "1x1!", "-depth", "8", "txt:-"], env).stdout
    match = re.search(r"\((\d+(?:\.\d+)?),(\d+(?:\.\d+)?),(\d+(?:\.\d+)?)", out)
    if not match:
        raise E2EError("no colour in %r" % out)
    return tuple(round(float(v)) for v in match.groups())


def gvariant_strings(text):
    return re.findall(r"'([^']*)'", text)


class WatcherQueries:
    """Questions to the session bus about the StatusNotifierWatcher, through
    the desktop's run(), which reaches its bus."""

    def bus_call(self, destination, path, method, *args, check=True):
        return self.run(["gdbus", "call", "--session", "--dest", destination,
                         "--object-path", path, "--method", method, "--", *args],
                        check=check).stdout

    def has_watcher(self):
        # The watcher's host may still be starting: a failed call is a no.
        out = self.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", STATUS_NOTIFIER_WATCHER,
                            check=False)
        return "true" in out

    def registered_items(self):
        out = self.bus_call(STATUS_NOTIFIER_WATCHER, "/StatusNotifierWatcher",
                            "org.freedesktop.DBus.Properties.Get", STATUS_NOTIFIER_WATCHER,
                            "RegisteredStatusNotifierItems")
        return gvariant_strings(out)


class WaylandDesktop(WatcherQueries):
    """A headless sway session of its own: private bus, compositor, maybe the bar."""

    OUTPUT = (1280, 800)
    BAR_HEIGHT = 30

    def __init__(self, stack, workdir, bar=True):
        self._stack = stack
        self.workdir = workdir
        self.user = session_user()
        os.chmod(workdir, 0o755)
        # Socket paths must fit in 108 bytes, whatever the build folder's path.
        self.runtime = tempfile.mkdtemp(prefix="mirevane-wl-")
        stack.callback(shutil.rmtree, self.runtime, True)
        self.own(self.runtime)
        self.home = self._own_dir("wayland-home", 0o755)
        self.shots = self._own_dir("wayland-shots", 0o755)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                    "XDG_RUNTIME_DIR": self.runtime, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
                    "NO_AT_BRIDGE": "1", "WLR_BACKENDS": "headless",
                    "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"}
        self._last_click = 0.0
        self._start_bus()
        self._start_sway()
        if bar:
            self._start_waybar()
        self._start_pointer()

    # -- the session's processes

    @property
    def spawn_options(self):
        """What runs a process in this session as the session's user."""
        if self.user is None:
            return {}
        return {"user": self.user[0], "group": self.user[1], "extra_groups": []}

    def own(self, path):
        if self.user is not None:
            os.chown(path, *self.user)

    def _own_dir(self, name, mode):
        path = os.path.join(self.workdir, name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        self.own(path)
        return path

    def _spawn(self, name, args, **kwargs):
        return harness.spawn_logged(self, name, args, **kwargs)

    def run(self, args, deadline=20.0, check=True):
        return harness.run(args, self.env, deadline, check, **self.spawn_options)

    def _start_bus(self):
        harness.start_session_bus(self, "wayland-dbus")

    def _start_sway(self):
        config = os.path.join(self.workdir, "sway.conf")
        with open(config, "w") as f:
            f.write("output HEADLESS-1 resolution %dx%d position 0 0\n" % self.OUTPUT)
            # New windows float, so they keep the size they ask for.
            f.write("for_window [app_id=\".*\"] floating enable\n")
            f.write("default_border none\nfocus_follows_mouse no\n")
        self.sway = self._spawn("sway", ["sway", "--config", config])

        def sockets():
            if self.sway.poll() is not None:
                raise E2EError("sway ended with %s; see sway.log" % self.sway.returncode)
            names = os.listdir(self.runtime)
            wayland = [n for n in names if re.fullmatch(r"wayland-\d+", n)]
            ipc = [n for n in names if n.startswith("sway-ipc.") and n.endswith(".sock")]
            return (wayland[0], ipc[0]) if wayland and ipc else None

        display, ipc = wait_for("sway's sockets", sockets, deadline=harness.START_DEADLINE)
        self.env["WAYLAND_DISPLAY"] = display
        self.env["SWAYSOCK"] = os.path.join(self.runtime, ipc)
        wait_for("sway to answer", lambda: self.run(["swaymsg", "-t", "get_version"],
                                                    check=False).returncode == 0)

    def stop_bar(self):
        harness.stop_process(self.waybar)
        wait_for("the watcher to leave the bus", lambda: not self.has_watcher())

    def start_bar(self):
        self._start_waybar()

    def _start_waybar(self):
        config = os.path.join(self.workdir, "waybar.json")
        with open(config, "w") as f:
            json.dump({"layer": "top", "position": "top", "height": self.BAR_HEIGHT,
                       "modules-left": ["tray"], "tray": {"icon-size": 20, "spacing": 4}}, f)
        style = os.path.join(self.workdir, "waybar.css")
        with open(style, "w") as f:
            f.write("* { font-size: 12px; }\n")
        self.waybar = self._spawn("waybar", ["waybar", "--config", config, "--style", style])
        wait_for("waybar to own the StatusNotifierWatcher", self.has_watcher,
                 deadline=harness.START_DEADLINE)

    def _start_pointer(self):
        self._pointer = self._spawn(
            "wayland-pointer", [sys.executable, os.path.join(HERE, "wayland_pointer.py"),
                                str(self.OUTPUT[0]), str(self.OUTPUT[1])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._stack.callback(self._pointer.stdin.close)
        self._stack.callback(self._pointer.stdout.close)
        if self._pointer.stdout.readline().strip() != b"ready":
            raise E2EError("the virtual pointer did not start; see wayland-pointer.log")

    # -- queries

    def tree(self):
        return json.loads(self.run(["swaymsg", "--raw", "-t", "get_tree"]).stdout)

    def windows(self, app_id="mirevane"):
        """The mapped windows of the program: {"name", "visible", "focused", "rect"} each."""
        found = []

        def walk(node):
            if node.get("app_id") == app_id:
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(self.tree())
        return found

    def visible_windows(self, title=harness.TITLE):
        """The program's visible windows with that title."""
        return [w for w in self.windows() if w.get("visible") and w.get("name") == title]

    def screenshot(self, name, geometry=None):
        path = os.path.join(self.shots, name + ".png")
        args = ["grim"] + (["-g", geometry] if geometry else []) + [path]
        return path if self.run(args, check=False).returncode == 0 else None

    def bar_icon(self):
        """Centre of the first icon drawn on the bar, or None."""
        box = self.bar_icon_box()
        if not box:
            return None
        x, y, width, height = box
        return x + width // 2, y + height // 2

    def bar_icon_box(self):
        # The compositor draws the pointer into its output: out of the way.
        self._pointer_command(b"move %d %d" % (self.OUTPUT[0] - 1, self.OUTPUT[1] - 1))
        shot = self.screenshot("bar", "0,0 %dx%d" % (self.OUTPUT[0], self.BAR_HEIGHT))
        return shot and icon_box(shot, self.env)

    def bar_icon_colour(self):
        """Mean colour of the icon drawn on the bar (see bar_icon_box)."""
        box = self.bar_icon_box()
        return mean_colour(os.path.join(self.shots, "bar.png"), box, self.env)

    # -- actions

    def type_keys(self, *steps):
        """Types into the focused window through a virtual keyboard: each step
        is a text, or ("key", name) for one named key. The new keyboard's
        first keys are lost while the client binds it: a pause comes first."""
        args = ["wtype", "-s", "400", "-d", "30"]
        for step in steps:
            args += ["-k", step[1]] if isinstance(step, tuple) else [step]
        self.run(args)

    # Two clicks closer than GTK's double-click time (400 ms) are a double
    # click to the bar, which then activates the icon twice.
    CLICK_SPACING = 0.6

    def click(self, x, y, button=1):
        wait = self._last_click + self.CLICK_SPACING - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        self._last_click = time.monotonic()
        self._pointer_command(b"click %d %d %d" % (x, y, button))

    def _pointer_command(self, command):
        self._pointer.stdin.write(command + b"\n")
        self._pointer.stdin.flush()
        if self._pointer.stdout.readline().strip() != b"done":
            raise E2EError("the virtual pointer stopped; see wayland-pointer.log")


class XfceDesktop(WatcherQueries, harness.Desktop):
    """Xvfb and openbox with xfce4-panel along the top, holding its status tray only."""

    PANEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""

    def __init__(self, stack, workdir):
        super().__init__(stack, workdir)
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "xfce4", "xfconf",
                              "xfce-perchannel-xml")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "xfce4-panel.xml"), "w") as f:
            f.write(self.PANEL)
        self._spawn("xfce4-panel", ["xfce4-panel", "--disable-wm-check"])
        self.panel = wait_for("the xfce4 panel", lambda: self.search(
            ["--onlyvisible", "--class", "xfce4-panel"]), deadline=harness.START_DEADLINE)[0]
        wait_for("the panel's tray to own the StatusNotifierWatcher", self.has_watcher,
                 deadline=harness.START_DEADLINE)

    def panel_icon(self):
        """Centre of the first icon drawn on the panel, in screen pixels, or None."""
        info = self.window_info(self.panel)
        path = os.path.join(self.workdir, "panel.png")
        harness.run(["import", "-window", str(self.panel), path], self.env, deadline=30)
        box = icon_box(path, self.env, edge=3)
        if not box:
            return None
        x, y, width, height = box
        return (info["Absolute upper-left X"] + x + width // 2,
                info["Absolute upper-left Y"] + y + height // 2)


