#!/usr/bin/env python3
"""The console, where the user waits every morning and pays all day: the time
from start to the console page's load event with a stored sign-in, the PSS of
the process tree with the console shown and with five floating windows on it,
and the idle cost with the console shown and hidden; the program beside
Chromium's app window and the bare WebKitGTK window, in one interleaved run.

  bench/console.py --build BUILD_DIR [--rounds 6] [--idle-rounds 3] [--idle-seconds 30]
                   [--idle-popups N] [--skip start|idle ...] [--json FILE]

A stand-in takes the service's port (lib/stand_in.py) and serves the console
page. The program starts on a copy of a profile that has signed in once (its
stored user record and cookie), so it goes from its sign-in page through the
status check and the start-up routing to the console, as a user's morning
start does. Chromium (app window) and the bare window open the console
address directly. The bare window runs twice: with WebKit's defaults and
configured like the program (its web process in WebKit's sandbox); the pair
is also the sandbox's cost.

Times are from exec to the console page's own console line at its load
event. The program's time is split at its console lines and at the
stand-in's arrival times: sign-in page up (the status check starts), the
status check's round trip, the wait until a routing check leaves the page
(the form's 100 ms visibility poll, or the sign-in page's 200 + 150 ms
check, whichever comes first), and the console's load.

The console page opens its pop-ups when told (a held request answered by the
stand-in): five of them, which the program shows as floating windows inside
the page and Chromium (with --disable-popup-blocking, since nobody clicks)
as five windows. The bare window opens none: WebKit without a handler for
new windows drops them.
"""

import argparse
import contextlib
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "lib"))
sys.path.insert(0, here)
from benchlib import (GATE_OK, BenchError, Build, Desktop, fresh_profile_env,  # noqa: E402
                      median, pss_by_process, rotate, sign_in_once, tree_pids, tree_pss_mib,
                      wait_for, workdir)
from stand_in import StandInService  # noqa: E402
import idle  # noqa: E402
import targets  # noqa: E402

CONSOLE_PATH = "/admin/user_dashboard.php"
POPUP_PATH = "/bench/popup.html"
LOADED = "console-page-loaded"
# The page asks for this at its load event: the stand-in's arrival time is
# the same clock for every contender, whatever their output buffering.
LOADED_PATH = "/bench/loaded"
SETTLE_SECONDS = 5.0
POPUPS = 5
NAMES = ("mirevane", "chromium", "bare-webkitgtk", "bare-sandboxed")
IDLE_NAMES = ("mirevane", "bare-sandboxed")

GATE_START = "开始检测系统状态:"
ROUTED = "已登录，从登录页跳转到远程管理后台"
CHECKED = "登录页：检测到已登录用户:"

# A console of modest weight: a header, a menu, a table of rooms, a form.
# It says when its load event fires, then waits to be told to open pop-ups.
CONSOLE_PAGE = """<!DOCTYPE html><html lang="zh-CN"><head><meta charset="utf-8">
<title>控制台</title><style>
body { margin: 0; font: 14px sans-serif; color: #223; }
header { background: #2d4a6b; color: #fff; padding: 12px 20px; font-size: 18px; }
nav { float: left; width: 180px; background: #eef2f6; min-height: 700px; }
nav a { display: block; padding: 10px 20px; color: #2d4a6b; text-decoration: none; }
main { margin-left: 200px; padding: 16px; }
table { border-collapse: collapse; width: 100%%; }
th, td { border: 1px solid #ccd; padding: 6px 10px; text-align: left; }
tr:nth-child(even) { background: #f7f9fb; }
</style></head><body>
<header>控制台 · 演示用户</header>
<nav>%(menu)s</nav>
<main><h2>房间列表</h2><table><tr><th>编号</th><th>名称</th><th>人数</th><th>状态</th></tr>
%(rows)s</table>
<h2>新建房间</h2><form><input name="name" placeholder="名称"> <button type="button">创建</button></form>
</main>
<script>
addEventListener('load', function () {
  fetch('%(loaded_path)s', {cache: 'no-store'});
  console.log('%(loaded)s');
  function wait() {
    fetch('/bench/go', {cache: 'no-store'}).then(function (r) { return r.text(); }).then(function (n) {
      if (Number(n) === 0) return wait();
      for (var i = 0; i < Number(n); i++) window.open('%(popup)s?n=' + i, '_blank', 'popup,width=640,height=480');
    }, function () { setTimeout(wait, 1000); });
  }
  wait();
});
</script></body></html>
""" % {
    "menu": "".join('<a href="#">菜单 %d</a>' % i for i in range(1, 11)),
    "rows": "\n".join("<tr><td>%d</td><td>房间 %d</td><td>%d</td><td>%s</td></tr>" % (
        i, i, (i * 7) % 40, "开放" if i % 3 else "关闭") for i in range(1, 41)),
    "loaded": LOADED,
    "loaded_path": LOADED_PATH,
    "popup": POPUP_PATH,
}

POPUP_PAGE = """<!DOCTYPE html><html lang="zh-CN"><head><meta charset="utf-8"><title>预览</title>
<style>body { font: 14px sans-serif; margin: 16px; } li { padding: 4px; }</style></head>
<body><h3>房间预览</h3><ul>%s</ul></body></html>
""" % "".join("<li>用户 %d</li>" % i for i in range(1, 21))


def stored_sign_in(desktop, service, build, root):
    """A program profile that has signed in once: its copies start with a
    stored sign-in."""
    profile, env = fresh_profile_env(desktop, root)
    begin = time.monotonic()
    sign_in_once(desktop, build, env, lambda: service.hits(LOADED_PATH, begin))
    return profile


def launch(name, build, desktop, root, service, run_id, template):
    url = service.origin + CONSOLE_PATH
    return targets.launch(name, build, desktop, root, url, run_id,
                          chromium_extra=["--disable-popup-blocking"],
                          template=template if name == "mirevane" else None)


def first_hit(service, path, since):
    return min(service.hits(path, since), default=None)


def program_phases(watched, service, since):
    """The program's way to the console, in ms from exec, from the stand-in's
    arrival times (exact), with its console lines for the split of the middle
    (as exact as the engine's output is prompt)."""
    phases = {}
    status = first_hit(service, "/admin/api_check.php", since)
    console = first_hit(service, CONSOLE_PATH, since)
    loaded = first_hit(service, LOADED_PATH, since)
    if None in (status, console, loaded):
        return phases
    phases["status check asked (sign-in page up)"] = (status - watched.started) * 1000.0
    phases["status asked to console asked"] = (console - status) * 1000.0
    phases["console asked to its load event"] = (loaded - console) * 1000.0
    lines = {}
    for key, line in (("gate", GATE_OK), ("poll", ROUTED), ("check", CHECKED)):
        if watched.count(line):
            lines[key] = watched.wait_line(line, deadline=1) + watched.started
    left = min((lines[k], k) for k in ("poll", "check") if k in lines) if (
        "poll" in lines or "check" in lines) else None
    if left:
        phases["left by"] = "form poll" if left[1] == "poll" else "200 + 150 ms check"
        if "gate" in lines and lines["gate"] <= left[0]:
            phases["  status answer shown (line)"] = (lines["gate"] - status) * 1000.0
            phases["  then a routing check (line)"] = (left[0] - lines["gate"]) * 1000.0
        phases["  routing check to console asked"] = (console - left[0]) * 1000.0
    return phases


def start_round(name, build, desktop, root, service, r, template):
    """One contender: time to the console's load event, PSS with the console
    shown, then with the pop-ups open."""
    service.release(0)
    watched, profile = launch(name, build, desktop, root, service, "start%d" % r, template)
    since = watched.started
    result = {}
    try:
        loaded = wait_for("the console page's load event in %s" % name,
                          lambda: first_hit(service, LOADED_PATH, since), 90, 0.02)
        result["console_ms"] = (loaded - since) * 1000.0
        if name == "mirevane":
            watched.wait_line(LOADED, deadline=30)
            result["phases"] = program_phases(watched, service, since)
        time.sleep(SETTLE_SECONDS)
        result["pss_console"] = tree_pss_mib(watched.proc.pid)
        result["pss_by_process"] = pss_by_process(watched.proc.pid)
        if name.startswith("bare"):
            return result  # it opens no pop-ups
        popups_since = time.monotonic()
        service.release(POPUPS)
        wait_for("%d pop-ups of %s" % (POPUPS, name),
                 lambda: len(service.hits(POPUP_PATH, popups_since)) >= POPUPS, 30)
        time.sleep(SETTLE_SECONDS)
        if name == "chromium":
            windows = len(desktop.windows_of(watched.proc.pid))
            if windows != POPUPS + 1:
                raise BenchError("chromium shows %d windows, not %d" % (windows, POPUPS + 1))
        if not watched.alive():
            raise BenchError("%s ended with its pop-ups open" % name)
        result["pss_popups"] = tree_pss_mib(watched.proc.pid)
        result["processes_popups"] = len(tree_pids(watched.proc.pid))
    finally:
        targets.finish(watched, profile)
    return result


def idle_round(name, build, desktop, root, service, r, template, seconds, popups=0):
    service.release(popups)
    watched, profile = launch(name, build, desktop, root, service, "idle%d" % r, template)
    try:
        watched.wait_line(LOADED, deadline=90)
        if popups and not name.startswith("bare"):  # the bare window drops them
            wait_for("%d pop-ups of %s" % (popups, name),
                     lambda: len(service.hits(POPUP_PATH, watched.started)) >= popups, 30)
        return idle.shown_then_hidden(name, desktop, watched, seconds)
    finally:
        targets.finish(watched, profile)


def spread(values, fmt):
    values = [v for v in values if v == v]
    if not values:
        return "n/a"
    return (fmt + " (" + fmt + "–" + fmt + ")") % (median(values), min(values), max(values))


def report_start(results, names, rounds):
    print("\nconsole shown, median (min–max) of %d interleaved rounds" % rounds)
    print("| figure | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for key, label, fmt in (("console_ms", "start to the console's load event, ms", "%.0f"),
                            ("pss_console", "PSS, console shown, MiB", "%.1f"),
                            ("pss_popups", "PSS, %d pop-ups open, MiB" % POPUPS, "%.1f")):
        cells = [spread([r[key] for r in results[n] if key in r], fmt) for n in names]
        print("| %s | %s |" % (label, " | ".join(cells)))
    print("| PSS by process, console shown, MiB (ui / web / network / other) | %s |" % " | ".join(
        " / ".join("%.1f" % median([r["pss_by_process"].get(k, 0.0) for r in results[n]])
                   for k in ("ui", "web", "network", "other")) for n in names))
    med = {n: {k: median([r[k] for r in results[n] if k in r])
               for k in ("console_ms", "pss_console", "pss_popups")} for n in names}
    ours = med.get("mirevane", {})
    print()
    for other in names[1:]:
        parts = []
        for key, unit in (("console_ms", "ms"), ("pss_console", "MiB"), ("pss_popups", "MiB")):
            a, b = ours.get(key), med[other].get(key)
            if a == a and b == b and a and b:
                parts.append("%s %.2f× (%+.1f %s)" % (key, a / b, a - b, unit))
        print("mirevane / %s: %s" % (other, ", ".join(parts)))
    phases = [r["phases"] for r in results.get("mirevane", []) if "phases" in r]
    if phases:
        print("\nthe program's way to the console, ms from exec (median of %d):" % len(phases))
        keys = []
        for p in phases:
            keys += [k for k in p if k not in keys]
        for key in keys:
            values = [p[key] for p in phases if key in p]
            if isinstance(values[0], str):
                print("  %-40s %s" % (key, ", ".join("%s ×%d" % (v, values.count(v))
                                                    for v in sorted(set(values)))))
            else:
                print("  %-40s %s" % (key, spread(values, "%.0f")))


def report_idle(runs, rounds, seconds):
    medians, thread_means = idle.summarise(runs)
    print("\nidle CPU on the console page, %% of one core, median of %d rounds of %.0f s" % (
        rounds, seconds))
    columns = [(n, s) for n in IDLE_NAMES for s in ("shown", "hidden")]
    print("| process | " + " | ".join("%s %s" % c for c in columns) + " |")
    print("|---|" + "---|" * len(columns))
    for kind in ("ui", "web", "network", "other", "total"):
        print("| %s | %s |" % (kind, " | ".join("%.3f" % medians.get(c + (kind,), 0.0) for c in columns)))
    bare = medians.get(("bare-sandboxed", "shown", "total"))
    if bare:
        print("\nshown / bare shown: %.2f× (goal ≤ 1.1×)" % (
            medians.get(("mirevane", "shown", "total"), 0.0) / bare))
    for name in IDLE_NAMES:
        for state in ("shown", "hidden"):
            print("\n%s threads, %s: wake-ups/s and CPU ms/s (mean of rounds)" % (name, state))
            idle.print_threads(thread_means, name, state)
    return medians, thread_means


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--idle-rounds", type=int, default=3)
    parser.add_argument("--idle-seconds", type=float, default=30.0)
    parser.add_argument("--idle-popups", type=int, default=0,
                        help="pop-ups the console opens before the idle measurement")
    parser.add_argument("--skip", action="append", default=[], choices=["start", "idle"])
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    build = Build(args.build)
    names = [n for n in NAMES if n != "chromium" or targets.chromium_binary()]
    figures = {}
    with contextlib.ExitStack() as stack:
        wd = workdir(stack, "console")
        profiles = os.path.join(wd, "profiles")
        os.makedirs(profiles)
        desktop = Desktop(stack, wd, tray=True)
        service = StandInService(stack, build.service_port, CONSOLE_PAGE)
        service.pages[POPUP_PATH] = POPUP_PAGE
        service.pages[LOADED_PATH] = "loaded"
        template = stored_sign_in(desktop, service, build, profiles)
        if "start" not in args.skip:
            results = {n: [] for n in names}
            for r in range(args.rounds):
                for name in rotate(names, r):
                    results[name].append(start_round(name, build, desktop, profiles, service, r,
                                                     template))
                print("  round %d/%d: %s" % (r + 1, args.rounds, ", ".join(
                    "%s %.0f ms %.0f MiB" % (n, results[n][-1]["console_ms"], results[n][-1]["pss_console"])
                    for n in names)), flush=True)
            report_start(results, names, args.rounds)
            figures["start"] = results
        if "idle" not in args.skip:
            runs = []
            for r in range(args.idle_rounds):
                for name in rotate(IDLE_NAMES, r):
                    for state, measured in idle_round(name, build, desktop, profiles, service, r,
                                                      template, args.idle_seconds,
                                                      args.idle_popups).items():
                        runs.append((name, state, measured))
                print("  idle round %d/%d done" % (r + 1, args.idle_rounds), flush=True)
            medians, threads = report_idle(runs, args.idle_rounds, args.idle_seconds)
            figures["idle"] = {"medians": {"/".join(k): v for k, v in medians.items()},
                               "threads": {"/".join(k): v for k, v in threads.items()}}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
