"""The README's first command, as a newcomer runs it: `scripts/run.sh` builds
the release program and the demo service (already built by the test command
through the same script, so this build is a no-op), starts the service on
loopback and the program against it. The program's window comes up with the
sign-in form (the status gate's success line), SIGTERM ends the program with
status 0, the script passes that status on, and the demo service it started
is gone with it.
"""

import contextlib
import os
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import GATE_OK, START_DEADLINE, STEP_DEADLINE  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_SCRIPT = os.path.join(ROOT, "scripts", "run.sh")
RELEASE_PROGRAM = os.path.join(ROOT, "build", "release", "src", "mirevane")
DEMO_PORT = 8787
# A build that the test command did not make first may take this long here.
BUILD_DEADLINE = 900.0


def children(pid):
    result = subprocess.run(["ps", "-o", "pid=,args=", "--ppid", str(pid)],
                            capture_output=True, text=True, check=False)
    found = []
    for line in result.stdout.splitlines():
        child, _, args = line.strip().partition(" ")
        found.append((int(child), args))
    return found


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open("/proc/%d/stat" % pid) as stat:  # a zombie has ended too
        return stat.read().split(")")[-1].split()[0] != "Z"


def listening(port):
    with socket.socket() as probe:
        probe.settimeout(1)
        return probe.connect_ex(("127.0.0.1", port)) == 0


class RunCommand(unittest.TestCase):
    def test_brings_up_the_sign_in_form_and_ends_cleanly(self):
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        workdir = harness.temp_workdir(stack, "run-command")
        desktop = harness.Desktop(stack, workdir)
        self.assertFalse(listening(DEMO_PORT), "port %d is taken before the start" % DEMO_PORT)

        run = harness.Program(desktop, os.path.join(workdir, "profile"), "run-command",
                              command=[RUN_SCRIPT])
        self.addCleanup(run.close)
        self.addCleanup(harness.screenshot_if_failed, self, desktop)
        run.wait_line(r"^demo account|listening on", BUILD_DEADLINE)
        run.wait_line(GATE_OK, START_DEADLINE)

        processes = harness.wait_for(
            "the program and the demo service under the script",
            lambda: (lambda found: found if len(found) == 2 else None)(children(run.proc.pid)))
        program = [pid for pid, args in processes if args.startswith(RELEASE_PROGRAM)]
        service = [pid for pid, args in processes if "mirevane-demo-service" in args]
        self.assertEqual(len(program), 1, "the release program runs: %s" % processes)
        self.assertEqual(len(service), 1, "the demo service runs: %s" % processes)
        self.assertEqual(len(desktop.visible_windows()), 1, "one window titled Mirevane")

        os.kill(program[0], signal.SIGTERM)
        self.assertEqual(run.wait_exit(STEP_DEADLINE), 0, "status of scripts/run.sh")
        harness.wait_for("the demo service to end", lambda: not alive(service[0]))
        self.assertFalse(listening(DEMO_PORT), "nothing listens on the demo port any more")


if __name__ == "__main__":
    harness.main()
