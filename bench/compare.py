#!/usr/bin/env python3
"""Start-up, memory and idle cost of the program beside Chromium's app window
and the bare WebKitGTK window, from one run, plus the app-origin handler's
requests per second. Prints a table; --json FILE also writes the figures.

  bench/compare.py --build BUILD_DIR [--runs 10] [--idle-seconds 60] [--dashboard-runs 3]
                   [--skip startup|dashboard|idle|handler ...] [--without chromium|bare-webkitgtk ...]

The build must have MIREVANE_CONSOLE_TO_STDOUT=ON and a loopback service
origin (http://127.0.0.1:PORT); the demo service is started on that port.
"""

import argparse
import contextlib
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from benchlib import (GATE_OK, PROGRAM_TITLE, DEMO_EMAIL, DEMO_PASSWORD, BenchError, Build,  # noqa: E402
                      SignInStand, demo_state, median, rotate, start_demo_service, tree_cpu_share,
                      tree_pss_mib, wait_for)
from loopback_pages import PageServer, auto_sign_in_page  # noqa: E402
import targets  # noqa: E402

SETTLE_SECONDS = 5.0


def startup_and_form_memory(build, desktop, root, page_url, runs, names):
    """Time from exec to the gate's success line, then PSS of the whole tree
    with the sign-in form shown (after a short settle)."""
    times = {n: [] for n in names}
    pss = {n: [] for n in names}
    for r in range(runs):
        for name in rotate(names, r):
            watched, profile = targets.launch(name, build, desktop, root, page_url, "start%d" % r)
            try:
                times[name].append(watched.wait_line(GATE_OK, deadline=90) * 1000.0)
                time.sleep(SETTLE_SECONDS)
                pss[name].append(tree_pss_mib(watched.proc.pid))
            finally:
                targets.finish(watched, profile)
        print("  start-up round %d/%d: %s" % (r + 1, runs, ", ".join(
            "%s %.0f ms" % (n, times[n][-1]) for n in names if times[n])), flush=True)
    return times, pss


def main_window(desktop, watched):
    title = PROGRAM_TITLE if watched.name.startswith("mirevane") else None
    return wait_for("a window of %s" % watched.name,
                    lambda: desktop.windows_of(watched.proc.pid, title), deadline=60)[0]


def idle_cost(build, desktop, root, page_url, seconds, names):
    """CPU share of one core over `seconds`, the window hidden: the program's
    closes to the tray (Alt+F4); the others are minimized, their nearest
    equivalent. Also the PSS while hidden."""
    share, pss = {}, {}
    for name in names:
        watched, profile = targets.launch(name, build, desktop, root, page_url, "idle")
        try:
            watched.wait_line(GATE_OK, deadline=90)
            time.sleep(2)
            win = main_window(desktop, watched)
            if name == "mirevane":
                desktop.close_window(win)
                wait_for("the main window to hide", lambda: not desktop.is_viewable(win), 20)
            else:
                desktop.xdotool("windowminimize", "--sync", win)
            time.sleep(SETTLE_SECONDS)
            if not watched.alive():
                raise BenchError("%s ended while hidden" % name)
            share[name] = tree_cpu_share(watched.proc.pid, seconds) * 100.0
            pss[name] = tree_pss_mib(watched.proc.pid)
        finally:
            targets.finish(watched, profile)
        print("  idle %s: %.2f %% of a core" % (name, share[name]), flush=True)
    return share, pss


def dashboard_memory(build, desktop, root, stack, runs, names, wd):
    """PSS of the tree with the service's console page shown, after signing in:
    the program through its own sign-in form (typed), the others through the
    service's sign-in form posted by a loopback page."""
    pss = {n: [] for n in names}
    for r in range(runs):
        for name in rotate(names, r):
            # Chromium keeps only a Secure cookie (127.0.0.1 counts as secure).
            extra = ["--secure-cookie"] if name == "chromium" else []
            service = start_demo_service(stack, wd, build, *extra, name="demo-dash-%s-%d" % (name, r))
            pages = PageServer(stack, {"/sign-in.html": auto_sign_in_page(
                build.service_port, DEMO_EMAIL, DEMO_PASSWORD)})
            url = pages.origin + "/sign-in.html"
            watched, profile = targets.launch(name, build, desktop, root, url, "dash%d" % r)
            try:
                if name == "mirevane":
                    watched.wait_line(GATE_OK, deadline=90)
                    desktop.sign_in_by_keyboard(main_window(desktop, watched))
                wait_for("%s to show the console page" % name,
                         lambda: demo_state(build.service_port)["dashboard_hits_with_session"] > 0,
                         deadline=60, interval=0.2)
                time.sleep(SETTLE_SECONDS + 3)
                pss[name].append(tree_pss_mib(watched.proc.pid))
            finally:
                targets.finish(watched, profile)
                service.stop()
        print("  dashboard round %d/%d: %s" % (r + 1, runs, ", ".join(
            "%s %.0f MiB" % (n, pss[n][-1]) for n in names if pss[n])), flush=True)
    return pss


def handler_rate(build, seconds):
    if not os.access(build.assets_bench, os.X_OK):
        return None
    out = subprocess.run([build.assets_bench, str(seconds)], capture_output=True, text=True,
                         timeout=120, check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def http_rate(assets_port, seconds):
    """Requests per second through the asset server over HTTP, with wrk if
    installed (the handler plus cpp-httplib)."""
    if not shutil_which("wrk"):
        return None
    out = subprocess.run(["wrk", "-t1", "-c4", "-d%ds" % seconds,
                          "http://127.0.0.1:%d/index.html" % assets_port],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    return None


def shutil_which(name):
    import shutil
    return shutil.which(name)


def spread(values, fmt="%.0f"):
    if not values:
        return "n/a"
    return (fmt + " (" + fmt + "–" + fmt + ")") % (median(values), min(values), max(values))


def ratio(a, b):
    return "%.2f×" % (a / b) if a and b else "n/a"


def print_table(figures, names):
    ours = names[0]
    others = names[1:]
    header = ["figure"] + list(names) + ["%s / %s" % (ours, o) for o in others]
    rows = []

    def add(label, values, fmt):
        meds = {n: (median(values[n]) if isinstance(values.get(n), list) else values.get(n))
                for n in names}
        cells = [label]
        for n in names:
            v = values.get(n)
            cells.append(spread(v, fmt) if isinstance(v, list) else ("n/a" if v is None else fmt % v))
        cells += [ratio(meds[ours], meds[o]) for o in others]
        rows.append(cells)

    if "startup_ms" in figures:
        add("start-up to sign-in form, ms (median, min–max)", figures["startup_ms"], "%.0f")
    if "pss_form_mib" in figures:
        add("PSS, sign-in form, MiB", figures["pss_form_mib"], "%.1f")
    if "pss_dashboard_mib" in figures:
        add("PSS, console page, MiB", figures["pss_dashboard_mib"], "%.1f")
    if "idle_cpu_percent" in figures:
        add("idle CPU, % of a core (hidden)", figures["idle_cpu_percent"], "%.2f")
        add("PSS while hidden, MiB", figures["pss_hidden_mib"], "%.1f")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(line(row))
    if figures.get("handler"):
        print()
        for entry in figures["handler"]:
            print("app-origin handler, %-15s %10.0f requests/s (%d bytes a body, in process)" % (
                entry["path"], entry["per_second"], entry["bytes"]))
    if figures.get("http_index_rps"):
        print("asset server over HTTP (wrk), /index.html %10.0f requests/s" % figures["http_index_rps"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--dashboard-runs", type=int, default=3)
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    parser.add_argument("--handler-seconds", type=float, default=2.0)
    parser.add_argument("--skip", action="append", default=[],
                        choices=["startup", "dashboard", "idle", "handler"])
    parser.add_argument("--without", action="append", default=[], choices=["chromium", "bare-webkitgtk"],
                        help="leave a contender out (the program is always measured)")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()

    build = Build(args.build)
    names = ["mirevane"]
    if "chromium" in args.without:
        pass
    elif targets.chromium_binary():
        names.append("chromium")
    else:
        print("chromium is not installed; its column is left out")
    if "bare-webkitgtk" in args.without:
        pass
    elif os.access(build.bare_window, os.X_OK):
        names.append("bare-webkitgtk")
    else:
        print("the bare window is not built; its column is left out")
    figures = {"names": names}
    with contextlib.ExitStack() as stack:
        stand = SignInStand(stack, build, "bench")
        wd, profiles, desktop = stand.workdir, stand.profiles, stand.desktop
        page_url = stand.page_url
        if "startup" not in args.skip or "idle" not in args.skip:
            service = stand.start_service()
            if "startup" not in args.skip:
                print("start-up and memory with the sign-in form, %d interleaved rounds" % args.runs)
                times, pss = startup_and_form_memory(build, desktop, profiles, page_url, args.runs, names)
                figures["startup_ms"], figures["pss_form_mib"] = times, pss
            if "idle" not in args.skip:
                print("idle cost over %.0f s each" % args.idle_seconds)
                share, hidden = idle_cost(build, desktop, profiles, page_url, args.idle_seconds, names)
                figures["idle_cpu_percent"], figures["pss_hidden_mib"] = share, hidden
            service.stop()
        if "dashboard" not in args.skip:
            print("memory with the console page, %d interleaved rounds" % args.dashboard_runs)
            figures["pss_dashboard_mib"] = dashboard_memory(build, desktop, profiles, stack,
                                                            args.dashboard_runs, names, wd)
        if "handler" not in args.skip:
            figures["handler"] = handler_rate(build, args.handler_seconds)
            figures["http_index_rps"] = http_rate(stand.assets.port, 10)
    print()
    print_table(figures, names)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
