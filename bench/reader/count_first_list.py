#!/usr/bin/env python3
"""Instructions the real ws_orvex spends from its start to the first full
list of the benchmark mailbox, counted by valgrind's callgrind (a count
that stays the same on a busy machine, unlike a time). The program runs in
an 80x24 tmux pane inside private namespaces (tests/support/netns.sh); the
logon dialog gets its Enter, and once the list is on the screen the
program is stopped and callgrind writes its profile.

Usage: count_first_list.py BUILD_DIR OUT_FILE
Environment: as run_bench.py (MESSAGES, MSGSIZE, ENCODED=1).
Read the profile with callgrind_annotate OUT_FILE.
"""

import os
import shutil
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import netns  # noqa: E402
from run_bench import MESSAGES, fresh_installation, in_pane, message, pane_until, tmux  # noqa: E402


def main():
    netns.run_inside(sys.argv)
    build = os.path.abspath(sys.argv[1])
    out = os.path.abspath(sys.argv[2])
    tmp = tempfile.mkdtemp(prefix="ws_reader_count_")
    try:
        home = os.path.join(tmp, "real")
        env, box = fresh_installation(build, home)
        with open(box, "wb") as f:
            for i in range(1, MESSAGES + 1):
                f.write(message(i))
        pidfile = os.path.join(tmp, "pid")
        argv = ["sh", "-c", 'echo $$ > %s; exec valgrind --tool=callgrind --callgrind-out-file=%s "$@"'
                % (pidfile, out), "sh", os.path.join(build, "bin", "ws_orvex")]
        t0 = time.perf_counter()
        sock = in_pane(home, argv, env)
        pane_until(sock, r"Logon", t0, timeout=600)
        tmux(sock, "send-keys", "-t", "b", "Enter")
        pane_until(sock, r"Read %d messages" % MESSAGES, time.perf_counter(), timeout=1200)
        with open(pidfile) as f:
            pid = int(f.read())
        os.kill(pid, signal.SIGTERM)
        for _ in range(600):
            if not tmux(sock, "list-panes", "-t", "b", "-F", "#{pane_dead}").strip() or \
                    os.path.exists(out) and os.path.getsize(out) > 0 and not os.path.exists("/proc/%d" % pid):
                break
            time.sleep(0.1)
        tmux(sock, "kill-server")
        print("profile in %s" % out)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
