#!/usr/bin/env python3
"""Command flood: a page of the service origin calls open_new_window 200 times
within 10 s, in the real program. Expected: one window per distinct second of
the calls (the label carries the second), every other call answered with the
create-window failure, no crash; after the windows are closed the tree's PSS
is back within 10 % of what it was before the flood.

  bench/reliability/flood.py --build BUILD_DIR [--calls 200] [--spacing-ms 50]

A stand-in takes the service's port (see lib/stand_in.py): the sign-in form
is typed as a user would, and the console page it leads to is the flood page.
Exit code 0 when every check held.
"""

import argparse
import contextlib
import os
import re
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from benchlib import (GATE_OK, PROGRAM_TITLE, Build, Desktop, Watched, fresh_profile_env, program_args,  # noqa: E402
                      tree_pss_mib, tree_pids, wait_for, workdir)
from stand_in import StandInService  # noqa: E402

FLOOD_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>flood</title></head>
<body><p id="out">waiting</p><script>
(async function () {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const post = (report) => fetch('/report', {method: 'POST', body: JSON.stringify(report)});
  while (!window.__MIREVANE__) await sleep(100);
  await post({kind: 'ready'});
  for (let i = 0; i < 1200; i++) {
    const go = await fetch('/go', {cache: 'no-store'}).then((r) => r.ok ? r.text() : '', () => '');
    if (go === 'go') break;
    await sleep(250);
  }
  const target = location.origin + '/blank.html';
  const calls = [];
  const started = Date.now();
  for (let i = 0; i < CALLS; i++) {
    const at = Date.now();
    calls.push(window.__MIREVANE__.invoke('open_new_window', {url: target}).then(
        (value) => ({i, at, ok: true, value}), (error) => ({i, at, ok: false, error: String(error)})));
    await sleep(SPACING);
  }
  const results = await Promise.all(calls);
  document.getElementById('out').textContent = 'done';
  await post({kind: 'flood', started, ended: Date.now(), results});
})();
</script></body></html>
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--spacing-ms", type=int, default=50)
    args = parser.parse_args()
    build = Build(args.build)
    failures = []
    with contextlib.ExitStack() as stack:
        wd = workdir(stack, "flood")
        desktop = Desktop(stack, wd, tray=True)
        page = FLOOD_PAGE.replace("CALLS", str(args.calls)).replace("SPACING", str(args.spacing_ms))
        service = StandInService(stack, build.service_port, page)
        _, env = fresh_profile_env(desktop, wd)
        program = Watched(desktop, "program", program_args(build), env=env)
        program.wait_line(GATE_OK, deadline=90)
        main_win = wait_for("the main window", lambda: desktop.windows_of(program.proc.pid, PROGRAM_TITLE), 60)[0]
        desktop.sign_in_by_keyboard(main_win)
        if not service.wait(lambda s: s.last_report("ready"), 60):
            raise SystemExit("the flood page did not load in the main window")
        time.sleep(8)
        pss_before = tree_pss_mib(program.proc.pid)
        procs_before = len(tree_pids(program.proc.pid))
        print("before: PSS %.1f MiB, %d processes" % (pss_before, procs_before))

        service.pages["/go"] = "go"
        began = time.monotonic()
        if not service.wait(lambda s: s.last_report("flood"), 120):
            raise SystemExit("the flood page reported nothing within 120 s")
        report = service.last_report("flood")
        results = report["results"]
        span = (report["ended"] - report["started"]) / 1000.0
        print("%d calls over %.1f s (page clock), answered %.1f s after the start" % (
            len(results), span, time.monotonic() - began))
        if not program.alive():
            failures.append("the program ended during the flood")

        time.sleep(3)
        created = re.compile(r"^Window created successfully: (window_\d+)$")
        labels_tried = re.compile(r"^Creating window with ID: (window_\d+)$")
        with program._cond:
            lines = [line for _, line in program.lines]
        created_labels = [m.group(1) for m in map(created.match, lines) if m]
        distinct_seconds = {m.group(1) for m in map(labels_tried.match, lines) if m}
        create_errors = [line for line in lines if line.startswith("Error: Failed to create window: ")]
        other_errors = [line for line in lines if line.startswith("Error: ")
                        and not line.startswith("Error: Failed to create window: ")]
        resolved = [r for r in results if r["ok"]]
        rejected = [r for r in results if not r["ok"]]
        bad_rejections = [r for r in rejected if "Failed to create window: " not in r["error"]]
        print("windows created %d, distinct seconds %d, create-window failures %d "
              "(page: %d resolved, %d rejected)" % (len(created_labels), len(distinct_seconds),
                                                    len(create_errors), len(resolved), len(rejected)))
        if len(created_labels) != len(set(created_labels)):
            failures.append("a label was created twice")
        if set(created_labels) != distinct_seconds:
            failures.append("not exactly one window per distinct second")
        if len(resolved) != len(created_labels) or len(rejected) != len(create_errors):
            failures.append("the page's answers do not match the program's lines")
        if len(resolved) + len(rejected) != args.calls:
            failures.append("calls went unanswered")
        if bad_rejections or other_errors:
            failures.append("other failures: %s %s" % (bad_rejections[:3], other_errors[:3]))
        if rejected:
            print("a rejection as the page saw it: %s" % rejected[0]["error"])

        windows = wait_for("the new windows", lambda: [w for w in desktop.windows_of(program.proc.pid, PROGRAM_TITLE)
                                                       if w != main_win] or None, 30)
        pss_flood = tree_pss_mib(program.proc.pid)
        print("with %d windows open: PSS %.1f MiB, %d processes" % (
            len(windows), pss_flood, len(tree_pids(program.proc.pid))))
        for win in windows:
            desktop.close_window(win)
        wait_for("the windows to close", lambda: [w for w in desktop.windows_of(program.proc.pid, PROGRAM_TITLE)
                                                  if w != main_win] == [], 60, 0.5)
        time.sleep(10)
        if not program.alive():
            failures.append("the program ended when the windows were closed")
        pss_after = tree_pss_mib(program.proc.pid)
        growth = (pss_after - pss_before) / pss_before * 100.0
        print("after closing them: PSS %.1f MiB (%+.1f %% against before), %d processes" % (
            pss_after, growth, len(tree_pids(program.proc.pid))))
        if abs(growth) > 10.0:
            failures.append("PSS after closing is %+.1f %% off the figure before" % growth)
    for failure in failures:
        print("FAILED: " + failure)
    print("flood: %s" % ("ok" if not failures else "FAILED"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
