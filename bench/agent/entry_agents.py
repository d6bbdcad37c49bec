"""One agent per entry, as the listener starts them: N local entries, each
delivered by its own `ws_oxd <header file>` one after the other, for two
builds alternately (A B A B ...) in one run; prints each run's time per
entry, the medians and their ratio B/A.

    bench/agent/entry_agents.sh OXD_A OXD_B [N [ROUNDS]]

The mail directory is made on the disk under WORK (default: the build
directory), not in a memory file system, so that the syncs cost what they
cost on a disk.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import mail_directory, write_file as write  # noqa: E402

OXDS = [os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])]
N = int(sys.argv[3]) if len(sys.argv) > 3 else 300
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
WORK = os.environ.get("WORK", os.path.dirname(OXDS[1]))


def run_once(oxd):
    tmp = tempfile.mkdtemp(prefix="entry_bench.", dir=WORK)
    try:
        mail = mail_directory(tmp, ["root", "joe", "ann"], ["author", "postmaster"])
        body = b"Subject: queued\r\n\r\n" + (b"x" * 70 + b"\r\n") * 58
        for n in range(N):
            write(os.path.join(mail, "SPOOL", "DBDY%04X.SMT" % n), body)
            write(os.path.join(mail, "SPOOL", "QHDR%04X.SMT" % n),
                  ("Q%s\\SPOOL\\DBDY%04X.SMT\r\nS<bench@client.test>\r\nR<%s>\r\n"
                   % (mail, n, ("joe", "ann")[n % 2])).encode())
        env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=os.path.join(tmp, "cfg"),
                   XDG_DATA_HOME=os.path.join(tmp, "data"))
        began = time.perf_counter()
        for n in range(N):
            subprocess.run([oxd, "%s\\SPOOL\\QHDR%04X.SMT" % (mail, n)], cwd=tmp, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           check=True)
        took = time.perf_counter() - began
        left = [x for x in os.listdir(os.path.join(mail, "SPOOL")) if x.startswith("QHDR")]
        if left:
            sys.exit("entries left: %s" % left[:5])
        return took / N * 1000.0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    times = [[], []]
    for r in range(ROUNDS):
        for i, oxd in enumerate(OXDS):
            ms = run_once(oxd)
            times[i].append(ms)
            print("round %d %s: %.3f ms per entry" % (r + 1, "AB"[i], ms))
    a, b = statistics.median(times[0]), statistics.median(times[1])
    print("median A %.3f ms, B %.3f ms per entry; B/A %.3f" % (a, b, b / a))


if __name__ == "__main__":
    main()
