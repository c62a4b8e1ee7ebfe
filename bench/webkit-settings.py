#!/usr/bin/env python3
"""What WebKitGTK settings save in memory: the bare window signs in to the
demo service (the service's own form, posted by a loopback page, then the
console page) with one setting changed at a time; PSS of the whole tree,
median of --runs interleaved runs, beside the unchanged window.

  bench/webkit-settings.py --build BUILD_DIR [--runs 3]

The same engine and the same navigation as the program's sign-in path, so a
saving here is what the setting would save in the program.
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

# label, bare-window arguments, what is given up
VARIANTS = [
    ("defaults (software rendering)", [], "nothing"),
    ("cache model document-viewer", ["--cache-model", "document-viewer"],
     "back/forward page cache and the in-memory resource cache"),
    ("enable-page-cache=false", ["--set", "enable-page-cache=false"],
     "instant back/forward; the main window never goes back"),
    ("enable-webgl=false", ["--set", "enable-webgl=false"], "WebGL"),
    ("enable-webaudio=false", ["--set", "enable-webaudio=false"], "Web Audio"),
    ("enable-media=false", ["--set", "enable-media=false"], "audio/video elements, getUserMedia"),
    ("enable-mediasource=false", ["--set", "enable-mediasource=false"], "Media Source Extensions"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    build = Build(args.build)
    results = {label: [] for label, _, _ in VARIANTS}
    with contextlib.ExitStack() as stack:
        wd = workdir(stack, "settings")
        desktop = Desktop(stack, wd, tray=False)
        service = start_demo_service(stack, wd, build)
        pages = PageServer(stack, {"/sign-in.html": auto_sign_in_page(
            build.service_port, DEMO_EMAIL, DEMO_PASSWORD)})
        url = pages.origin + "/sign-in.html"
        for r in range(args.runs):
            for label, extra, _ in VARIANTS:
                hits = demo_state(build.service_port)["dashboard_hits_with_session"]
                watched, profile = targets.launch("bare-webkitgtk", build, desktop, wd, url,
                                                  "settings%d" % r, bare_extra=extra)
                try:
                    ok = True
                    try:
                        wait_for("the console page", lambda: demo_state(
                            build.service_port)["dashboard_hits_with_session"] > hits, 60, 0.2)
                    except Exception:
                        ok = False
                    time.sleep(8)
                    results[label].append(tree_pss_mib(watched.proc.pid) if ok else float("nan"))
                finally:
                    targets.finish(watched, profile)
            print("  round %d/%d done" % (r + 1, args.runs), flush=True)
        service.stop()
    base = median(results[VARIANTS[0][0]])
    print()
    print("| setting | PSS of the tree, MiB (median) | saves | gives up |")
    print("|---|---|---|---|")
    for label, _, cost in VARIANTS:
        value = median(results[label])
        print("| %s | %.1f | %+.1f MiB | %s |" % (label, value, base - value, cost))
    return 0


if __name__ == "__main__":
    sys.exit(main())
