#!/usr/bin/env python3
"""What a JavaScript exchange with the page costs the UI process: the bare
window on the sign-in page (with the form shown) doing nothing, evaluating a
script without asking for its result, evaluating one for its result, or
receiving one script message from the page; and the program on the same
page. PSS of the UI process, of the JavaScriptCore library's pages in it, and
of the whole tree, median of --runs interleaved rounds.

  bench/ui-context.py --build BUILD_DIR [--runs 3]

The bare window runs its web process in the sandbox, as the program does.
"""

import argparse
import contextlib
import os
import re
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from benchlib import GATE_OK, Build, SignInStand, median, pss_kib, rotate, tree_pss_mib  # noqa: E402
import targets  # noqa: E402

SETTLE_SECONDS = 5.0
VARIANTS = [
    ("bare window, nothing after load", "bare-sandboxed", []),
    ("bare window, evaluate without result", "bare-sandboxed", ["--after-load", "evaluate"]),
    ("bare window, evaluate for its result", "bare-sandboxed", ["--after-load", "evaluate-for-result"]),
    ("bare window, one script message", "bare-sandboxed", ["--after-load", "message"]),
    ("the program", "mirevane", []),
]
JSC_LIBRARY = re.compile(r"libjavascriptcoregtk")


def library_pss_mib(pid, pattern):
    total, current = 0, False
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                current = bool(pattern.search(line))
            elif current and line.startswith("Pss:"):
                total += int(line.split()[1])
    return total / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    build = Build(args.build)
    figures = {label: [] for label, _, _ in VARIANTS}
    with contextlib.ExitStack() as stack:
        stand = SignInStand(stack, build, "ui-context")
        stand.start_service()
        for r in range(args.runs):
            for label, name, extra in rotate(VARIANTS, r):
                watched, profile = targets.launch(name, build, stand.desktop, stand.profiles,
                                                  stand.page_url, "ui%d" % r, bare_extra=extra)
                try:
                    watched.wait_line(GATE_OK, deadline=90)
                    time.sleep(SETTLE_SECONDS)
                    pid = watched.proc.pid
                    figures[label].append((pss_kib(pid) / 1024.0, library_pss_mib(pid, JSC_LIBRARY),
                                           tree_pss_mib(pid)))
                finally:
                    targets.finish(watched, profile)
            print("  round %d/%d done" % (r + 1, args.runs), flush=True)
    print("\n| variant | UI process PSS, MiB | JavaScriptCore pages in it, MiB | tree PSS, MiB |")
    print("|---|---|---|---|")
    for label, _, _ in VARIANTS:
        rows = figures[label]
        print("| %s | %.1f | %.1f | %.1f |" % (label, median([a for a, _, _ in rows]),
                                              median([b for _, b, _ in rows]),
                                              median([c for _, _, c in rows])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
