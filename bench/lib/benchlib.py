"""Shared pieces of the benchmarks and reliability scripts.

Each script runs the real program (and, for comparisons, Debian's Chromium
and the bare WebKitGTK window) in a desktop of its own, the end-to-end
tests' one: Xvfb, openbox, trayer when installed, a private session bus.
Every process started here belongs to an ExitStack and is ended by its id
when the script ends, also on failure.
Network traffic stays on 127.0.0.1; every wait has a deadline.
"""

import contextlib
import json
import os
import re
import shutil
import signal
import stat
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

# The desktop is the end-to-end tests' own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "e2e"))
import harness  # noqa: E402

GATE_OK = "✓ 系统可访问，显示登录表单"
DEMO_EMAIL = harness.DEMO_EMAIL
DEMO_PASSWORD = harness.DEMO_PASSWORD
PROGRAM_TITLE = harness.TITLE
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class BenchError(RuntimeError):
    pass


def wait_for(what, probe, deadline=60.0, interval=0.05):
    end = time.monotonic() + deadline
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= end:
            raise BenchError("timed out after %.0f s waiting for %s" % (deadline, what))
        time.sleep(interval)


def unmangle(text):
    """WebKit's console output reads UTF-8 bytes as Windows-1252 and encodes
    them again; this undoes it (text that was not mangled is returned as is)."""
    out = bytearray()
    for ch in text:
        code = ord(ch)
        if code < 0x80:
            out.append(code)
            continue
        try:
            out += ch.encode("cp1252")
        except UnicodeEncodeError:
            if code < 0x100:
                out.append(code)
            else:
                return text
    try:
        return out.decode("utf-8")
    except UnicodeDecodeError:
        return text


def median(values):
    return statistics.median(values) if values else float("nan")


def rotate(names, round_index):
    """Interleaved order: each round starts with the next one, so none always
    runs first on a warm or a cold machine."""
    k = round_index % len(names)
    return list(names[k:]) + list(names[:k])


# ------------------------------------------------------------ process trees


def _children_map():
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    return children


def tree_pids(root):
    """root and every descendant of it that is alive now."""
    children = _children_map()
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        if os.path.exists("/proc/%d" % pid):
            pids.append(pid)
            todo.extend(children.get(pid, []))
    return pids


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


# /proc's comm keeps 15 characters.
PROCESS_KINDS = (("web", "WebKitWebProces"), ("network", "WebKitNetworkPr"))


def process_kind(pid, root):
    """ui (the root), web, network or other (sandbox helpers, Chromium's
    renderers, zygotes and utilities)."""
    if pid == root:
        return "ui"
    try:
        with open("/proc/%d/comm" % pid) as f:
            comm = f.read().strip()
    except OSError:
        return "other"
    for kind, prefix in PROCESS_KINDS:
        if comm.startswith(prefix):
            return kind
    return "other"


def pss_by_process(root):
    """MiB of PSS per kind of process in the tree."""
    kinds = {}
    for pid in tree_pids(root):
        kind = process_kind(pid, root)
        kinds[kind] = kinds.get(kind, 0.0) + pss_kib(pid) / 1024.0
    return kinds


def tree_pss_mib(root):
    return sum(pss_kib(pid) for pid in tree_pids(root)) / 1024.0


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime


def tree_cpu_share(root, seconds):
    """Share of one core the tree used over `seconds` (processes that start
    meanwhile count from zero)."""
    before = {pid: cpu_seconds(pid) for pid in tree_pids(root)}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    used = 0.0
    for pid in tree_pids(root):
        now = cpu_seconds(pid)
        if now is not None:
            used += now - (before.get(pid) or 0.0)
    return used / elapsed


def stop_tree(proc, deadline=10.0):
    """Ends a process we started and whatever it started, each by its id."""
    pids = tree_pids(proc.pid) if proc.poll() is None else []
    with contextlib.suppress(ProcessLookupError):
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(deadline)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            proc.kill()
        proc.wait(10)
    end = time.monotonic() + 5
    for pid in pids:
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < end and _not_zombie(pid):
            time.sleep(0.05)
        if os.path.exists("/proc/%d" % pid) and _not_zombie(pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


def _not_zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


# ------------------------------------------------------------ the desktop


class Desktop(harness.Desktop):
    """The end-to-end tests' desktop (Xvfb, openbox, a private session bus and
    trayer when installed), with what the benchmarks ask of it."""

    def __init__(self, stack, workdir, tray=True):
        super().__init__(stack, workdir, tray=tray and shutil.which("trayer") is not None)
        self.stack = stack

    def windows_of(self, pid, title=None):
        """Visible top-level windows of a process, without the program's tray
        icon (a visible window of its own, at most 64 pixels wide)."""
        del title
        wins = self.search(["--all", "--onlyvisible", "--pid", str(pid)])
        return [w for w in wins if self._width(w) > 100]

    def _width(self, win):
        """0 for a window that is gone by the time it is asked."""
        out = self.run(["xwininfo", "-id", str(win)], check=False).stdout
        match = re.search(r"Width:\s+(\d+)", out)
        return int(match.group(1)) if match else 0

    def close_window(self, win):
        """Alt+F4 as a user presses it (openbox ignores synthetic key events
        sent to a window, so the window is activated first)."""
        self.activate(win)
        self.key("alt+F4")

    def sign_in_by_keyboard(self, win):
        harness.sign_in_by_keyboard(self, win)


# ------------------------------------------------------------ watched processes


class Watched:
    """A process whose output lines are read as they come, each with its time
    since the process was started."""

    def __init__(self, desktop, name, args, env=None, watch="stdout"):
        self.name = name
        self.lines = []
        self._cond = threading.Condition()
        self._log = open(os.path.join(desktop.workdir, name + ".log"), "w", encoding="utf-8")
        desktop.stack.callback(self._log.close)
        # Both streams, merged: WebKit writes page console lines to standard
        # error, the program its own lines to standard output.
        del watch
        self.started = time.monotonic()
        self.proc = subprocess.Popen(args, env=env or desktop.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        desktop.stack.callback(self.stop)
        self._reader = threading.Thread(target=self._read, args=(self.proc.stdout,), daemon=True)
        self._reader.start()

    def _read(self, stream):
        for raw in stream:
            text = unmangle(raw.decode("utf-8", "replace").rstrip("\n"))
            with self._cond:
                self.lines.append((time.monotonic() - self.started, text))
                with contextlib.suppress(ValueError):
                    self._log.write(text + "\n")
                    self._log.flush()
                self._cond.notify_all()

    def wait_line(self, needle, deadline=60.0, after=0, regex=False):
        """Seconds since start of the first line after the `after`-th that holds needle."""
        pattern = re.compile(needle if regex else re.escape(needle))
        end = time.monotonic() + deadline
        with self._cond:
            while True:
                for index, (at, line) in enumerate(self.lines):
                    if index >= after and pattern.search(line):
                        return at
                if self.proc.poll() is not None and not self._reader.is_alive():
                    raise BenchError("%s ended (%s) before /%s/" % (self.name, self.proc.returncode, needle))
                left = end - time.monotonic()
                if left <= 0:
                    raise BenchError("%s: no /%s/ within %.0f s" % (self.name, needle, deadline))
                self._cond.wait(min(left, 0.5))

    def count(self, needle):
        with self._cond:
            return sum(1 for _, line in self.lines if needle in line)

    def mark(self):
        with self._cond:
            return len(self.lines)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        stop_tree(self.proc)
        self._reader.join(10)


def fresh_profile_env(desktop, root):
    """Environment with web data, cache and config in a new directory."""
    profile = tempfile.mkdtemp(prefix="profile-", dir=root)
    env = dict(desktop.env)
    env.update(HOME=profile, XDG_DATA_HOME=os.path.join(profile, "data"),
               XDG_CACHE_HOME=os.path.join(profile, "cache"),
               XDG_CONFIG_HOME=os.path.join(profile, "config"))
    return profile, env


def sign_in_once(desktop, build, env, console_shown, deadline=60.0):
    """Signs in through the program's form (typed, as a user does), waits
    until console_shown() holds, and ends the program: the profile of env
    then holds a stored sign-in, and the program's next start goes straight
    on to the console."""
    first = Watched(desktop, "program-sign-in", program_args(build), env=env)
    first.wait_line(GATE_OK, deadline=90)
    win = wait_for("the main window",
                   lambda: desktop.windows_of(first.proc.pid, PROGRAM_TITLE), 60)[0]
    desktop.sign_in_by_keyboard(win)
    wait_for("the console page after signing in", console_shown, deadline, 0.1)
    time.sleep(2)  # the engine writes local storage and cookies shortly after
    first.proc.send_signal(signal.SIGINT)
    first.proc.wait(30)
    first.stop()


def copied_profile_env(desktop, root, template):
    """Like fresh_profile_env, with the profile a copy of `template` (a
    profile a contender has already used, e.g. with a stored sign-in)."""
    profile, env = fresh_profile_env(desktop, root)
    shutil.copytree(template, profile, dirs_exist_ok=True, symlinks=True, ignore=_sockets)
    return profile, env


def _sockets(folder, names):
    """A running program's sockets are not part of its profile."""
    return [n for n in names if stat.S_ISSOCK(os.lstat(os.path.join(folder, n)).st_mode)]


# ------------------------------------------------------------ loopback servers


class Server:
    """A server binary of the build that prints "listening on" when ready."""

    def __init__(self, stack, workdir, name, args):
        self._log_path = os.path.join(workdir, name + ".log")
        log = open(self._log_path, "wb")
        stack.callback(log.close)
        self.proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.name = name
        stack.callback(stop_tree, self.proc)
        self.port = int(wait_for(name + " to listen", self._port, deadline=30))

    def _port(self):
        if self.proc.poll() is not None:
            raise BenchError("%s ended with %s:\n%s" % (self.name, self.proc.returncode, self.log()))
        match = re.search(r"listening on http://127\.0\.0\.1:(\d+)", self.log())
        return match.group(1) if match else None

    def log(self):
        with open(self._log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        stop_tree(self.proc)


def demo_state(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/__demo/state" % port, timeout=10) as answer:
        return json.load(answer)


def service_port(origin):
    parsed = urllib.parse.urlsplit(origin)
    if parsed.scheme != "http" or parsed.hostname != "127.0.0.1" or parsed.port is None:
        raise BenchError("the build's service origin %s is not a loopback demo service" % origin)
    return parsed.port


class Build:
    """Paths of the build's binaries and its service origin (from CMakeCache)."""

    def __init__(self, build_dir):
        self.dir = os.path.abspath(build_dir)
        cache = open(os.path.join(self.dir, "CMakeCache.txt"), encoding="utf-8").read()
        match = re.search(r"^MIREVANE_SERVICE_ORIGIN:STRING=(.*)$", cache, re.M)
        self.service_origin = match.group(1).strip() if match else "http://127.0.0.1:8787"
        if not re.search(r"^MIREVANE_CONSOLE_TO_STDOUT:BOOL=ON$", cache, re.M):
            raise BenchError("the build must have MIREVANE_CONSOLE_TO_STDOUT=ON")
        self.service_port = service_port(self.service_origin)
        self.program = os.path.join(self.dir, "src", "mirevane")
        self.demo_service = os.path.join(self.dir, "tools", "demo-service", "mirevane-demo-service")
        self.asset_server = os.path.join(self.dir, "tools", "mirevane_asset_server")
        self.bare_window = os.path.join(self.dir, "bench", "bare-window", "mirevane_bare_window")
        self.assets_bench = os.path.join(self.dir, "bench", "assets", "mirevane_assets_bench")
        for path in (self.program, self.demo_service, self.asset_server):
            if not os.access(path, os.X_OK):
                raise BenchError("not built: %s" % path)


def start_demo_service(stack, workdir, build, *extra, name="demo-service"):
    return Server(stack, workdir, name, [build.demo_service, "--port", str(build.service_port),
                                         "--quiet", *extra])


def program_args(build):
    return ["stdbuf", "-oL", "-eL", build.program]


def workdir(stack, name, keep=False):
    path = tempfile.mkdtemp(prefix="mirevane-%s-" % name)
    if not keep and os.environ.get("MIREVANE_BENCH_KEEP") != "1":
        stack.callback(shutil.rmtree, path, True)
    else:
        print("work files kept in %s" % path)
    return path


class SignInStand:
    """What the sign-in page benchmarks share: a work folder with a profiles
    folder, a desktop with trayer, and the asset server, which serves the
    program's own pages over HTTP (through its app-origin handler) to the
    contenders that have no such handler. start_service() adds the demo
    service, answering that origin."""

    def __init__(self, stack, build, name):
        self.stack = stack
        self.build = build
        self.workdir = workdir(stack, name)
        self.profiles = os.path.join(self.workdir, "profiles")
        os.makedirs(self.profiles)
        self.desktop = Desktop(stack, self.workdir, tray=True)
        self.assets = Server(stack, self.workdir, "asset-server", [build.asset_server])
        self.app_origin = "http://mirevane.localhost:%d" % self.assets.port
        self.page_url = self.app_origin + "/index.html"

    def start_service(self):
        return start_demo_service(self.stack, self.workdir, self.build, "--allow-origin",
                                  self.app_origin)
