"""The three things the benchmarks compare, each started with a fresh profile:
the program, Debian's Chromium as an app window, and the bare WebKitGTK window
(with WebKit's defaults, or configured like the program: its web process in
WebKit's sandbox). Chromium and the bare window load the pages from the asset
server, which answers through the program's own app-origin handler."""

import os
import shutil

from benchlib import Watched, copied_profile_env, fresh_profile_env, program_args

CHROMIUM_FLAGS = [
    "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--host-resolver-rules=MAP mirevane.localhost 127.0.0.1",
    "--no-default-browser-check", "--password-store=basic",
    "--window-size=1200,800", "--enable-logging=stderr", "--v=0",
]

NAMES = ("mirevane", "chromium", "bare-webkitgtk")
# The bare window set up as the program sets up its engine.
LIKE_THE_PROGRAM = ["--sandbox", "on"]


def chromium_binary():
    return shutil.which("chromium")


def launch(name, build, desktop, root, url, run_id, bare_extra=(), chromium_extra=(),
           template=None):
    """Starts `name` with a fresh profile under root (a copy of `template`
    when given); returns (Watched, profile). `url` is ignored for the
    program, which always opens its own first page."""
    if template:
        profile, env = copied_profile_env(desktop, root, template)
    else:
        profile, env = fresh_profile_env(desktop, root)
    label = "%s-%s" % (name, run_id)
    if name == "mirevane":
        watched = Watched(desktop, label, program_args(build), env=env, watch="stdout")
    elif name == "chromium":
        args = [chromium_binary(), "--app=" + url,
                "--user-data-dir=" + os.path.join(profile, "chromium")] + CHROMIUM_FLAGS + list(
                    chromium_extra)
        watched = Watched(desktop, label, args, env=env, watch="stderr")
    elif name in ("bare-webkitgtk", "bare-sandboxed"):
        extra = LIKE_THE_PROGRAM if name == "bare-sandboxed" else []
        args = ["stdbuf", "-oL", "-eL", build.bare_window, url, *extra, *bare_extra]
        watched = Watched(desktop, label, args, env=env, watch="stdout")
    else:
        raise ValueError(name)
    return watched, profile


def finish(watched, profile):
    watched.stop()
    shutil.rmtree(profile, ignore_errors=True)
