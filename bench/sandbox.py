#!/usr/bin/env python3
"""What WebKit's web-process sandbox costs: the bare window signs in to the
demo service (the service's own form, posted by a loopback page, then the
console page) with the sandbox off and on, in turn; the time from the start
to the console page's request, and the PSS of the whole tree once it has
settled, median of --runs interleaved rounds.

  bench/sandbox.py --build BUILD_DIR [--runs 5]

The program runs its web processes in the sandbox; the bare window with the
sandbox on is the same engine set up the same way.
"""

import argparse
import contextlib
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from benchlib import (DEMO_EMAIL, DEMO_PASSWORD, Build, Desktop, demo_state, median,  # noqa: E402
                      start_demo_service, tree_pss_mib, wait_for, workdir)
from loopback_pages import PageServer, auto_sign_in_page  # noqa: E402
import targets  # noqa: E402

VARIANTS = [
    ("sandbox off (WebKit's default)", []),
    ("sandbox on (the program)", ["--sandbox", "on"]),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    build = Build(args.build)
    started = {label: [] for label, _ in VARIANTS}
    pss = {label: [] for label, _ in VARIANTS}
    with contextlib.ExitStack() as stack:
        wd = workdir(stack, "sandbox")
        desktop = Desktop(stack, wd, tray=False)
        service = start_demo_service(stack, wd, build)
        pages = PageServer(stack, {"/sign-in.html": auto_sign_in_page(
            build.service_port, DEMO_EMAIL, DEMO_PASSWORD)})
        url = pages.origin + "/sign-in.html"
        for r in range(args.runs):
            # Each round starts with the other variant, so neither is always
            # first on a warm or cold machine.
            order = VARIANTS if r % 2 == 0 else list(reversed(VARIANTS))
            for label, extra in order:
                hits = demo_state(build.service_port)["dashboard_hits_with_session"]
                begin = time.monotonic()
                watched, profile = targets.launch("bare-webkitgtk", build, desktop, wd, url,
                                                  "sandbox%d" % r, bare_extra=extra)
                try:
                    try:
                        wait_for("the console page", lambda: demo_state(
                            build.service_port)["dashboard_hits_with_session"] > hits, 60, 0.02)
                        started[label].append((time.monotonic() - begin) * 1000)
                        time.sleep(8)
                        pss[label].append(tree_pss_mib(watched.proc.pid))
                    except Exception:
                        started[label].append(float("nan"))
                        pss[label].append(float("nan"))
                finally:
                    targets.finish(watched, profile)
            print("  round %d/%d done" % (r + 1, args.runs), flush=True)
        service.stop()
    print()
    print("| web process | start to the console's request, ms (median) | PSS of the tree, MiB (median) |")
    print("|---|---|---|")
    for label, _ in VARIANTS:
        print("| %s | %.0f | %.1f |" % (label, median(started[label]), median(pss[label])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
