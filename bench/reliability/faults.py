#!/usr/bin/env python3
"""Service faults in the real program: for each way the status check can go
wrong, the program (fresh profile) must write the gate's console line for that
case, never the sign-in line, keep its window, and not crash.

  bench/reliability/faults.py --build BUILD_DIR [--only NAME]...

The demo service runs on the build's service port with the fault mode; for
"refused" nothing listens there. The two hanging modes end in the notice after
the gate's 40 s abort. Exit code 0 when every case held.
"""

import argparse
import contextlib
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from benchlib import (GATE_OK, BenchError, Build, Desktop, Watched, fresh_profile_env,  # noqa: E402
                      program_args, start_demo_service, wait_for, workdir)

TIMED_OUT = r"检测失败:|检测超时（40秒），强制显示维护提示"

# name, demo service arguments (None: nothing listens), console line that
# leads to the maintenance notice (regular expression), deadline in seconds.
CASES = [
    ("down (ok false)", ["--fault", "ok-false"], r"✗ 系统不可访问，显示维护提示", 60),
    ("refused", None, r"检测失败:", 60),
    ("503", ["--fault", "503"], r"API 响应异常，状态码: 503", 60),
    ("empty", ["--fault", "empty"], r"API 响应为空", 60),
    ("blank", ["--fault", "blank"], r"API 响应为空", 60),
    ("html", ["--fault", "html"], r"JSON 解析失败:", 60),
    ("ok is 1", ["--fault", "ok-number"], r"✗ 系统不可访问，显示维护提示", 60),
    ("ok is \"true\"", ["--fault", "ok-string"], r"✗ 系统不可访问，显示维护提示", 60),
    ("bare true", ["--fault", "bare-true"], r"✗ 系统不可访问，显示维护提示", 60),
    ("no ok", ["--fault", "no-ok"], r"✗ 系统不可访问，显示维护提示", 60),
    ("no cors", ["--fault", "no-cors"], r"检测失败:", 60),
    ("never answers", ["--fault", "never-answers", "--hold-ms", "120000"], TIMED_OUT, 100),
    ("stalled body", ["--fault", "stalled-body", "--hold-ms", "120000"], TIMED_OUT, 100),
]


def run_case(build, desktop, wd, stack, name, service_args, expected, deadline):
    with contextlib.ExitStack() as case:
        if service_args is not None:
            service = start_demo_service(case, wd, build, *service_args, name="demo-" + name.replace(" ", "-"))
            case.callback(service.stop)
        _, env = fresh_profile_env(desktop, wd)
        program = Watched(desktop, "program-" + name.replace(" ", "-").replace('"', ""),
                          program_args(build), env=env)
        case.callback(program.stop)
        started = time.monotonic()
        at = program.wait_line(expected, deadline=deadline, regex=True)
        time.sleep(2)
        problems = []
        if program.count(GATE_OK):
            problems.append("the sign-in form was shown")
        if not program.alive():
            problems.append("the program ended (%s)" % program.proc.returncode)
        elif not desktop.windows_of(program.proc.pid):
            problems.append("the main window is gone")
        return at, time.monotonic() - started, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--only", action="append", default=[])
    args = parser.parse_args()
    build = Build(args.build)
    failed = 0
    with contextlib.ExitStack() as stack:
        wd = workdir(stack, "faults")
        desktop = Desktop(stack, wd, tray=True)
        print("| fault | console line | after | outcome |")
        print("|---|---|---|---|")
        for name, service_args, expected, deadline in CASES:
            if args.only and name not in args.only:
                continue
            try:
                at, _, problems = run_case(build, desktop, wd, stack, name, service_args, expected, deadline)
                outcome = "maintenance notice, no crash" if not problems else "; ".join(problems)
                print("| %s | /%s/ | %.1f s | %s |" % (name, expected, at, outcome), flush=True)
            except BenchError as error:
                problems = [str(error)]
                print("| %s | /%s/ | – | FAILED: %s |" % (name, expected, error), flush=True)
            failed += bool(problems)
    print("faults: %s" % ("ok" if not failed else "%d FAILED" % failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
