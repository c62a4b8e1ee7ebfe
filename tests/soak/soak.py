#!/usr/bin/env python3
"""Soak, run by hand: the real program for --minutes (10 by default) with the
main window toggled through the tray icon every second and a floating window
opened and closed every 2 s on the console page. Passes when the program is
alive at the end, every floating window opened was closed again (but the one
open at the last report), and the tree's PSS grew less than 5 % from the
first sample after the warm-up.

  tests/soak/soak.py --build BUILD_DIR [--minutes 10] [--warmup-seconds 60]

A stand-in takes the service's port (bench/lib/stand_in.py). The sign-in form
is typed as a user would; the program is then started again with the stored
sign-in, so that it opens straight on the console page and the floating
window manager lands there. That page opens and closes the floating windows
itself (a click on a target="_blank" link, then the panel's close button) and
reports its counts every 5 s.
"""

import argparse
import contextlib
import os
import signal
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "lib"))
from benchlib import (Build, Desktop, Watched, fresh_profile_env, program_args,  # noqa: E402
                      sign_in_once, tree_pids, tree_pss_mib, wait_for, workdir)
from stand_in import StandInService  # noqa: E402

SOAK_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>soak</title></head>
<body><p>soak</p><script>
(function () {
  const counts = {kind: 'soak', opened: 0, closed: 0, missed: 0};
  const post = () => {
    counts.open_now = document.querySelectorAll('.mirevane-floating-window-overlay').length;
    fetch('/report', {method: 'POST', body: JSON.stringify(counts)}).catch(() => {});
  };
  // The floating window manager starts a moment after the page.
  setTimeout(() => {
    setInterval(() => {
      // A timer may not open pop-ups (the engine's pop-up blocker), so the
      // floating window comes from a click on a target="_blank" link.
      const link = document.createElement('a');
      link.href = location.origin + '/blank.html?n=' + counts.opened;
      link.target = '_blank';
      link.textContent = 'open';
      document.body.appendChild(link);
      link.click();
      link.remove();
      counts.opened++;
      setTimeout(() => {
        const buttons = document.querySelectorAll('.mirevane-floating-window-close');
        if (buttons.length === 0) counts.missed++;
        buttons.forEach((button) => { button.click(); counts.closed++; });
      }, 1000);
    }, 2000);
    setInterval(post, 5000);
    post();
  }, 3000);
})();
</script></body></html>
"""


def start_with_manager(desktop, service, build, env, attempts=6):
    """Starts the program with the stored sign-in, so that it goes straight to
    the console page. The floating window manager is injected once, a moment
    after start, into whatever page is shown then; on a slow machine that can
    still be the sign-in page, so the program is started again until the
    console page reports a floating window that opened and closed."""
    for attempt in range(attempts):
        reports = len(service.reports)
        program = Watched(desktop, "program-%d" % attempt, program_args(build), env=env)
        if service.wait(lambda s: any(isinstance(r, dict) and r.get("kind") == "soak"
                                      and r.get("closed") for r in s.reports[reports:]), 45):
            return program
        program.proc.send_signal(signal.SIGINT)
        program.proc.wait(30)
    raise SystemExit("no start put the floating window manager into the console page")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--warmup-seconds", type=float, default=60.0)
    args = parser.parse_args()
    build = Build(args.build)
    failures = []
    with contextlib.ExitStack() as stack:
        wd = workdir(stack, "soak")
        desktop = Desktop(stack, wd, tray=True)
        if desktop.trayer is None:
            raise SystemExit("trayer is needed for the tray toggles")
        service = StandInService(stack, build.service_port, SOAK_PAGE)
        _, env = fresh_profile_env(desktop, wd)
        sign_in_once(desktop, build, env, lambda: service.last_report("soak"))
        program = start_with_manager(desktop, service, build, env)
        _, icon_x, icon_y = wait_for("the tray icon", desktop.tray_icon, 60)
        pid = program.proc.pid
        started = time.monotonic()
        end = started + args.minutes * 60.0
        baseline = None
        samples = []
        toggles = 0
        next_sample = started + args.warmup_seconds
        while time.monotonic() < end and program.alive():
            desktop.xdotool("mousemove", icon_x, icon_y, "click", "1")
            toggles += 1
            if time.monotonic() >= next_sample:
                pss = tree_pss_mib(pid)
                samples.append((time.monotonic() - started, pss, len(tree_pids(pid))))
                baseline = baseline or pss
                report = service.last_report("soak") or {}
                print("%5.0f s  PSS %7.1f MiB (%+5.1f %%)  %2d processes  floating windows "
                      "opened %d closed %d open now %s" % (
                          samples[-1][0], pss, (pss - baseline) / baseline * 100.0, samples[-1][2],
                          report.get("opened", 0), report.get("closed", 0), report.get("open_now")),
                      flush=True)
                next_sample += 30.0
            time.sleep(max(0.0, 1.0 - 0.05))
        if not program.alive():
            failures.append("the program ended (%s)" % program.proc.returncode)
        else:
            time.sleep(7)  # one more report from the page
            final = tree_pss_mib(pid)
            growth = (final - baseline) / baseline * 100.0 if baseline else float("nan")
            report = service.last_report("soak") or {}
            print("after %.1f min: %d tray toggles, floating windows opened %d, closed %d, "
                  "missed %d; PSS %.1f → %.1f MiB (%+.1f %%)" % (
                      (time.monotonic() - started) / 60.0, toggles, report.get("opened", 0),
                      report.get("closed", 0), report.get("missed", 0), baseline or 0, final, growth))
            if not growth < 5.0:
                failures.append("PSS grew %+.1f %%" % growth)
            # One window may be open at the moment of the report (it is closed 1 s
            # after it opens).
            if report.get("missed") or report.get("open_now", 0) > 1 or \
                    report.get("opened", 0) - report.get("closed", 0) > 1:
                failures.append("floating windows missed or left open: %s" % report)
    for failure in failures:
        print("FAILED: " + failure)
    print("soak: %s" % ("ok" if not failures else "FAILED"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
