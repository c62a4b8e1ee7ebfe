#!/usr/bin/env python3
"""Idle cost of the program beside the bare WebKitGTK window on the same page
(the sign-in page with the form shown), per process and per thread.

For each round, in interleaved order: the program and the bare window are
started with fresh profiles; once the status gate's success line is out and a
settle time has passed, every thread of the process tree is sampled over the
measuring window with the window shown. The program's main window is then
closed to the tray (Alt+F4) and sampled again, hidden; the bare window, which
has no tray, is minimized instead (its engine takes that as hidden too). CPU time and wake-ups
come from /proc/PID/task/TID/schedstat (nanoseconds on a CPU, and the number
of times the thread was scheduled in), so short sleeps that never reach a
clock tick still count.

  bench/idle.py --build BUILD_DIR [--rounds 8] [--seconds 30] [--json FILE]

Prints the medians per process kind (UI, web, network), the goals' ratios, and
the program's threads that woke, by name, with wake-ups per second.
"""

import argparse
import contextlib
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from benchlib import (GATE_OK, PROGRAM_TITLE, BenchError, Build, SignInStand, median,  # noqa: E402
                      process_kind, rotate, tree_pids, wait_for)
import targets  # noqa: E402

SETTLE_SECONDS = 5.0
NAMES = ("mirevane", "bare-webkitgtk")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def thread_sample(root):
    """{(kind, pid, tid): (thread name, cpu ns, times scheduled)} for the tree now."""
    sample = {}
    for pid in tree_pids(root):
        kind = process_kind(pid, root)
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            stat = read("/proc/%d/task/%s/schedstat" % (pid, tid))
            name = read("/proc/%d/task/%s/comm" % (pid, tid))
            if stat is None or name is None:
                continue
            run_ns, _, slices = (int(v) for v in stat.split())
            sample[(kind, pid, int(tid))] = (name.strip(), run_ns, slices)
    return sample


def measure(root, seconds):
    """Per kind: share of one core in %; per (kind, thread name): wake-ups/s
    and CPU ms/s, over `seconds`. A thread that starts meanwhile counts from
    zero; one that ends meanwhile is lost (none of the idle threads does)."""
    before = thread_sample(root)
    start = time.monotonic()
    time.sleep(seconds)
    after = thread_sample(root)
    elapsed = time.monotonic() - start
    share, threads = {}, {}
    for key, (name, run_ns, slices) in after.items():
        _, prev_ns, prev_slices = before.get(key, (name, 0, 0))
        kind = key[0]
        share[kind] = share.get(kind, 0.0) + (run_ns - prev_ns) / 1e9 / elapsed * 100.0
        entry = threads.setdefault((kind, name), [0.0, 0.0])
        entry[0] += (slices - prev_slices) / elapsed
        entry[1] += (run_ns - prev_ns) / 1e6 / elapsed
    share["total"] = sum(v for k, v in share.items())
    return share, threads


def main_window(desktop, watched):
    title = PROGRAM_TITLE if watched.name.startswith("mirevane") else None
    return wait_for("a window of %s" % watched.name,
                    lambda: desktop.windows_of(watched.proc.pid, title), deadline=60)[0]


def shown_then_hidden(name, desktop, watched, seconds):
    """Measures a contender whose page is up, shown and then hidden: the
    program's main window closed to the tray, another contender's window
    minimized (no tray to hide to: the engine takes the view as hidden too)."""
    win = main_window(desktop, watched)
    time.sleep(SETTLE_SECONDS)
    results = {"shown": measure(watched.proc.pid, seconds)}
    if name == "mirevane":
        desktop.close_window(win)
    else:
        desktop.xdotool("windowminimize", "--sync", win)
    wait_for("the window to hide", lambda: not desktop.is_viewable(win), 20)
    time.sleep(SETTLE_SECONDS)
    if not watched.alive():
        raise BenchError("%s ended while hidden" % name)
    results["hidden"] = measure(watched.proc.pid, seconds)
    return results


def one_round(name, build, desktop, profiles, page_url, seconds, round_index):
    watched, profile = targets.launch(name, build, desktop, profiles, page_url, "idle%d" % round_index)
    try:
        watched.wait_line(GATE_OK, deadline=90)
        return shown_then_hidden(name, desktop, watched, seconds)
    finally:
        targets.finish(watched, profile)


def summarise(runs):
    """Medians per (contender, state, kind), and thread figures averaged."""
    shares, threads = {}, {}
    for contender, state, (share, thread_rates) in runs:
        for kind, value in share.items():
            shares.setdefault((contender, state, kind), []).append(value)
        for key, (wakeups, cpu_ms) in thread_rates.items():
            acc = threads.setdefault((contender, state) + key, [])
            acc.append((wakeups, cpu_ms))
    medians = {k: median(v) for k, v in shares.items()}
    thread_means = {k: (sum(w for w, _ in v) / len(v), sum(c for _, c in v) / len(v))
                    for k, v in threads.items()}
    return medians, thread_means


def print_report(medians, thread_means, rounds, seconds):
    kinds = ("ui", "web", "network", "other", "total")
    columns = (("mirevane", "shown"), ("mirevane", "hidden"), ("bare-webkitgtk", "shown"),
               ("bare-webkitgtk", "hidden"))
    print("\nidle CPU, %% of one core, median of %d rounds of %.0f s (sign-in page, form shown)" % (
        rounds, seconds))
    print("| process | " + " | ".join("%s %s" % c for c in columns) + " |")
    print("|---|" + "---|" * len(columns))
    for kind in kinds:
        cells = ["%.3f" % medians.get(c + (kind,), 0.0) for c in columns]
        print("| %s | %s |" % (kind, " | ".join(cells)))
    bare = medians.get(("bare-webkitgtk", "shown", "total"))
    shown = medians.get(("mirevane", "shown", "total"))
    hidden = medians.get(("mirevane", "hidden", "total"))
    if bare:
        print("\nshown / bare shown: %.2f× (goal ≤ 1.1×)" % (shown / bare))
        print("hidden / bare shown: %.2f× (goal ≤ 0.5×)" % (hidden / bare))
    for contender, title in (("mirevane", "the program's"), ("bare-webkitgtk", "the bare window's")):
        for state in ("shown", "hidden"):
            print("\n%s threads, %s: wake-ups/s and CPU ms/s (mean of rounds)" % (title, state))
            print_threads(thread_means, contender, state)


def print_threads(thread_means, contender, state):
    """The threads of one contender in one state that woke at all, busiest first."""
    rows = sorted(((k[2], k[3], v) for k, v in thread_means.items()
                   if k[0] == contender and k[1] == state and v[0] >= 0.05),
                  key=lambda row: -row[2][0])
    for kind, name, (wakeups, cpu_ms) in rows:
        print("  %-8s %-16s %7.2f wake-ups/s %7.3f ms/s" % (kind, name, wakeups, cpu_ms))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()

    build = Build(args.build)
    if not os.access(build.bare_window, os.X_OK):
        raise BenchError("the bare window is not built (target mirevane_bare_window)")
    runs = []
    with contextlib.ExitStack() as stack:
        stand = SignInStand(stack, build, "idle")
        stand.start_service()
        for r in range(args.rounds):
            for name in rotate(NAMES, r):
                results = one_round(name, build, stand.desktop, stand.profiles, stand.page_url,
                                    args.seconds, r)
                for state, figures in results.items():
                    runs.append((name, state, figures))
                print("  round %d/%d %s: %s" % (r + 1, args.rounds, name, ", ".join(
                    "%s %.3f %%" % (state, figures[0]["total"]) for state, figures in results.items())),
                    flush=True)
    medians, thread_means = summarise(runs)
    print_report(medians, thread_means, args.rounds, args.seconds)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"medians": {"/".join(k): v for k, v in medians.items()},
                       "threads": {"/".join(k): v for k, v in thread_means.items()}}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
