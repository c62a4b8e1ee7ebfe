#!/usr/bin/env python3
"""A working day in an hour: the program on the console page for --minutes
(60 by default) with the console changing pages, floating windows opened and
closed, the main window toggled through the tray icon, and the service
restarted (down for --down-seconds, longer than a page change takes to come
round) so that the console has to heal. PSS and
open file descriptors of the whole process tree at the start and every
--sample-minutes, and their growth per hour.

  bench/day.py --build BUILD_DIR [--minutes 60] [--sample-minutes 10]
               [--restarts-at 25,45] [--down-seconds 70] [--json FILE]

A stand-in takes the service's port (lib/stand_in.py). The program signs in
through its form (typed), then starts again on the stored sign-in, as a user
does every morning, and goes straight to the console. The console page opens
a floating window every 2 s (a click on a target="_blank" link) and closes it
1 s later with the panel's close button; every 60 s it goes to the room list,
which comes back to the console 3 s later. While the service is down, a page
change fails and the program shows its maintenance notice, whose retries
bring the console back once the service is up again.

Passes (exit 0) when the program is alive at the end and the console came
back after every restart; the figures are for reading, not for judging.
"""

import argparse
import contextlib
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from benchlib import (BenchError, Build, Desktop, Watched, fresh_profile_env,  # noqa: E402
                      program_args, pss_by_process, sign_in_once, tree_cpu_share, tree_pids,
                      tree_pss_mib,
                      wait_for, workdir)
from stand_in import StandInService  # noqa: E402

CONSOLE_PATH = "/admin/user_dashboard.php"
ROOMS_PATH = "/admin/room_list.php"
FLOATING_PATH = "/blank.html"

CONSOLE_PAGE = """<!DOCTYPE html><html lang="zh-CN"><head><meta charset="utf-8"><title>控制台</title>
<style>body { font: 14px sans-serif; margin: 0; } header { background: #2d4a6b; color: #fff;
padding: 12px 20px; } table { border-collapse: collapse; margin: 16px; }
td { border: 1px solid #ccd; padding: 4px 8px; }</style></head>
<body><header>控制台</header><table>%s</table><script>
(function () {
  var opened = 0, closed = 0, missed = 0;
  function post(kind) {
    var open = document.querySelectorAll('.mirevane-floating-window-overlay').length;
    // A beacon outlives the page that sends it.
    navigator.sendBeacon('/report', JSON.stringify(
      {kind: kind, opened: opened, closed: closed, missed: missed, open_now: open}));
  }
  // The floating window manager joins the page once its document is parsed.
  setTimeout(function () {
    setInterval(function () {
      // Timers may not open pop-ups, so the floating window comes from a click.
      var link = document.createElement('a');
      link.href = location.origin + '%s?n=' + opened;
      link.target = '_blank';
      link.textContent = 'open';
      document.body.appendChild(link);
      link.click();
      link.remove();
      opened++;
      setTimeout(function () {
        var buttons = document.querySelectorAll('.mirevane-floating-window-close');
        if (buttons.length === 0) missed++;
        buttons.forEach(function (button) { button.click(); closed++; });
      }, 1000);
    }, 2000);
  }, 1000);
  setTimeout(function () { post('console'); location.href = '%s'; }, 60000);
})();
</script></body></html>
""" % ("".join("<tr><td>%d</td><td>房间 %d</td><td>开放</td></tr>" % (i, i) for i in range(1, 31)),
       FLOATING_PATH, ROOMS_PATH)

ROOMS_PAGE = """<!DOCTYPE html><html lang="zh-CN"><head><meta charset="utf-8"><title>房间列表</title></head>
<body><h2>房间列表</h2><ul>%s</ul>
<script>setTimeout(function () { location.href = '%s'; }, 3000);</script></body></html>
""" % ("".join("<li>房间 %d</li>" % i for i in range(1, 41)), CONSOLE_PATH)


def open_fds(root):
    total = 0
    for pid in tree_pids(root):
        with contextlib.suppress(OSError):
            total += len(os.listdir("/proc/%d/fd" % pid))
    return total


class Service:
    """The stand-in, restartable: its own ExitStack, so stopping it frees the
    port while the run goes on."""

    def __init__(self, port):
        self.port = port
        self.stack = None
        self.current = None
        self.past_hits = {}
        self.floating_reports = []

    def start(self):
        self.stack = contextlib.ExitStack()
        self.current = StandInService(self.stack, self.port, CONSOLE_PAGE)
        self.current.pages[ROOMS_PATH] = ROOMS_PAGE
        return self.current

    def stop(self):
        for path in (CONSOLE_PATH, ROOMS_PATH, FLOATING_PATH):
            self.past_hits[path] = self.past_hits.get(path, 0) + len(self.current.hits(path))
        self.floating_reports += self.current.reports
        self.stack.close()
        self.current = None

    def hits(self, path):
        live = len(self.current.hits(path)) if self.current else 0
        return self.past_hits.get(path, 0) + live

    def reports(self):
        return self.floating_reports + (list(self.current.reports) if self.current else [])


def floating_counts(service):
    """Floating windows opened, closed and missed, summed over every console
    page the run has shown (each reports its own counts when it leaves)."""
    totals = {"opened": 0, "closed": 0, "missed": 0}
    for report in service.reports():
        if isinstance(report, dict) and report.get("kind") == "console":
            for key in totals:
                totals[key] += int(report.get(key) or 0)
    return totals


def start_program(desktop, service, build, env, name):
    program = Watched(desktop, name, program_args(build), env=env)
    begin = time.monotonic()
    wait_for("the console page", lambda: service.current.hits(CONSOLE_PATH, begin), 60)
    return program


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--minutes", type=float, default=60.0)
    parser.add_argument("--sample-minutes", type=float, default=10.0)
    parser.add_argument("--restarts-at", default="25,45",
                        help="minutes into the run at which the service restarts")
    parser.add_argument("--down-seconds", type=float, default=70.0)
    parser.add_argument("--toggle-seconds", type=float, default=2.0)
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    build = Build(args.build)
    restarts = sorted(float(m) for m in args.restarts_at.split(",") if m.strip())
    samples, heals, failures = [], [], []
    with contextlib.ExitStack() as stack:
        wd = workdir(stack, "day")
        desktop = Desktop(stack, wd, tray=True)
        if desktop.trayer is None:
            raise BenchError("trayer is needed for the tray toggles")
        service = Service(build.service_port)
        service.start()
        stack.callback(lambda: service.current and service.stop())
        _, env = fresh_profile_env(desktop, wd)
        sign_in_once(desktop, build, env, lambda: service.current.hits(CONSOLE_PATH))

        program = start_program(desktop, service, build, env, "program")
        pid = program.proc.pid
        _, icon_x, icon_y = wait_for("the tray icon", desktop.tray_icon, 60)
        time.sleep(10)  # the console settles; the first sample is the start
        started = time.monotonic()
        end = started + args.minutes * 60.0
        next_sample = started
        toggles = 0
        pending = list(restarts)

        def sample():
            at = (time.monotonic() - started) / 60.0
            figures = {"minute": round(at, 1), "pss_mib": round(tree_pss_mib(pid), 1),
                       "fds": open_fds(pid), "processes": len(tree_pids(pid)),
                       "console_pages": service.hits(CONSOLE_PATH), "toggles": toggles}
            figures.update(floating_counts(service))
            figures["pss_by_process"] = pss_by_process(pid)
            samples.append(figures)
            print("%5.1f min  PSS %7.1f MiB (%s)  fds %4d  processes %2d  console pages %4d  "
                  "floating opened %5d closed %5d missed %3d  toggles %5d" % (
                      at, figures["pss_mib"], " / ".join(
                          "%s %.1f" % (k, v) for k, v in sorted(figures["pss_by_process"].items())),
                      figures["fds"], figures["processes"], figures["console_pages"],
                      figures["opened"], figures["closed"], figures["missed"], toggles), flush=True)

        while program.alive():
            now = time.monotonic()
            if now >= next_sample:
                sample()
                next_sample += args.sample_minutes * 60.0
                if now >= end:
                    break
            if pending and now - started >= pending[0] * 60.0:
                pending.pop(0)
                service.stop()
                print("  service down for %.0f s" % args.down_seconds, flush=True)
                time.sleep(args.down_seconds)
                service.start()
                back = time.monotonic()
                if service.current.wait(lambda s: s.console_hits > 0, 180):
                    heals.append(time.monotonic() - back)
                    print("  console back %.1f s after the service" % heals[-1], flush=True)
                else:
                    failures.append("the console did not come back within 180 s of a restart "
                                    "(asked for since: %s)" % sorted(set(
                                        p for _, p in service.current.requests)))
            desktop.xdotool("mousemove", icon_x, icon_y, "click", "1")
            toggles += 1
            time.sleep(args.toggle_seconds)
        if not program.alive():
            failures.append("the program ended (%s)" % program.proc.returncode)
        # Leave the window shown for the last reading of the CPU share.
        cpu = tree_cpu_share(pid, 10) * 100.0 if program.alive() else float("nan")
        program.stop()

    if len(samples) >= 2:
        first_s, last_s = samples[0], samples[-1]
        hours = (last_s["minute"] - first_s["minute"]) / 60.0 or float("nan")
        growth = (last_s["pss_mib"] - first_s["pss_mib"]) / first_s["pss_mib"] * 100.0 / hours
        peak = max(s["pss_mib"] for s in samples)
        settled = [s for s in samples if s["minute"] >= args.sample_minutes - 0.5]
        if len(settled) >= 2 and settled[-1]["minute"] > settled[0]["minute"]:
            print("after the first sample interval: PSS %.1f → %.1f MiB, %+.2f %% per hour" % (
                settled[0]["pss_mib"], settled[-1]["pss_mib"],
                (settled[-1]["pss_mib"] - settled[0]["pss_mib"]) / settled[0]["pss_mib"] * 100.0
                / ((settled[-1]["minute"] - settled[0]["minute"]) / 60.0)))
        print("\nPSS %.1f → %.1f MiB (peak %.1f): %+.2f %% per hour (goal ≤ 2 %%); "
              "fds %d → %d (range %d–%d); CPU of the tree at the end %.2f %% of a core" % (
                  first_s["pss_mib"], last_s["pss_mib"], peak, growth, first_s["fds"], last_s["fds"],
                  min(s["fds"] for s in samples), max(s["fds"] for s in samples), cpu))
    print("console healed after each restart in: %s" % (
        ", ".join("%.1f s" % h for h in heals) or "no restart"))
    for failure in failures:
        print("FAILED: " + failure)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"samples": samples, "heals_s": heals, "failures": failures}, f, indent=1)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
