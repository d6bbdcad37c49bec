"""The Python face of netns.sh, for the integration tests and benchmarks
written in Python: re-running a script inside the namespaces netns.sh
makes, and a fresh network namespace for one test inside those.
"""

import ctypes
import os
import subprocess
import sys

NETNS_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "netns.sh")
SKIP = 77
CLONE_NEWNET = 0x40000000


def run_inside(argv, *options):
    """Returns at once inside the namespaces (WS_IN_NETNS=1). Otherwise runs
    the Python script `argv` (path and arguments) again under netns.sh with
    `options` and exits with its status (77 when skipped)."""
    if os.environ.get("WS_IN_NETNS") == "1":
        return
    sys.exit(subprocess.run([NETNS_SH, *options, "--", sys.executable, *argv]).returncode)


def fresh_network():
    """A new, empty network namespace for this process and its children,
    loopback up, so that no socket state of an earlier server is left."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
