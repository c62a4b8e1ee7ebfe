#!/bin/sh
# Runs a command in a network namespace of its own with only its loopback,
# so that the servers a test starts on the build's fixed service port do not
# meet those of another test run or of scripts/run.sh on the same machine.
# Where namespaces cannot be made (no privilege for them), the command runs
# as it is; CTest's resource lock still keeps the tests of one run apart.
if unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' private-network "$@"
fi
exec "$@"
