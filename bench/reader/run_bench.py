#!/usr/bin/env python3
"""Indexing a large mailbox: the reader's first scan and its rescan after
one appended message, against mutt opening the same mbox (Debian's
package, driven headless under script(1), read-only, quitting at once),
with `cat` of the file as the limit. The rounds alternate (cat, reader,
mutt, ...) on warm copies of the same file; reported as ratios of the
medians, with each side's peak resident memory.

Usage: run_bench.py BUILD_DIR [ROUNDS]
Environment: MESSAGES (default 10000), MSGSIZE (bytes, default 10485),
ENCODED=1 (every sender and subject an RFC 2047 encoded word, so that both
sides decode every list line).
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MESSAGES = int(os.environ.get("MESSAGES", "10000"))
MSGSIZE = int(os.environ.get("MSGSIZE", "10485"))
ENCODED = os.environ.get("ENCODED") == "1"


def message(i):
    if ENCODED:
        import base64
        sender = "=?ISO-8859-1?Q?J=FCrgen_Sender_%d?=" % i
        subject = "=?UTF-8?B?%s?=" % base64.b64encode(
            ("Nachricht Nummer %d — Grüße aus Köln" % i).encode()).decode()
    else:
        sender = "Sender %d" % i
        subject = "message number %d of the benchmark" % i
    head = ("From sender%d@example.org Sat Feb  5 10:00:00 1994\r\n"
            "From: %s <sender%d@example.org>\r\n"
            "To: joe@mailhost.test\r\n"
            "Date: Sat, 5 Feb 1994 10:%02d:00 -0500\r\n"
            "Subject: %s\r\n\r\n" % (i, sender, i, i % 60, subject))
    line = "a line of the body of a message, long enough to be typical text\r\n"
    body = line * max(1, (MSGSIZE - len(head)) // len(line))
    return (head + body).encode()


def timed(cmd, **kw):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, **kw)
    return time.perf_counter() - t0


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    probe = os.path.join(build, "bin", "reader_scan_probe")
    if not shutil.which("mutt"):
        sys.exit("mutt is not installed (scripts/install-deps.sh bench)")
    tmp = tempfile.mkdtemp(prefix="ws_reader_bench_")
    try:
        pristine = os.path.join(tmp, "pristine")
        with open(pristine, "wb") as f:
            for i in range(1, MESSAGES + 1):
                f.write(message(i))
        extra = os.path.join(tmp, "extra")
        with open(extra, "wb") as f:
            f.write(message(MESSAGES + 1))
        mail = os.path.join(tmp, "MAIL")
        os.makedirs(mail)
        os.makedirs(os.path.join(tmp, "Mail"))  # mutt asks to create its folder otherwise
        with open(os.path.join(tmp, "WS_ORVEX.INI"), "w", newline="") as f:
            f.write("[_GLOBAL]\r\nMAILDIR=%s\r\n" % mail)
        box = os.path.join(mail, "joe")
        env = dict(os.environ, HOME=tmp, TERM="xterm", LANG="C.UTF-8")
        size = os.path.getsize(pristine)
        cat, first, rescan, mutt = [], [], [], []
        ours_rss = mutt_rss = 0
        for _ in range(rounds):
            shutil.copyfile(pristine, box)
            with open(os.devnull, "wb") as null:
                cat.append(timed(["cat", box], stdout=null))
            # The whole program's time, as for cat and mutt.
            first.append(timed([probe], cwd=tmp, stdout=subprocess.DEVNULL))
            # In the program: the rescan after one appended message against
            # the first scan.
            shutil.copyfile(pristine, box)
            out = subprocess.run([probe, extra], cwd=tmp, check=True, capture_output=True, text=True).stdout
            fields = dict(kv.split("=") for kv in out.split("\n")[-2].split())
            rescan.append(int(fields["rescan_us"]) / int(fields["first_us"]))
            ours_rss = max(ours_rss, int(fields["maxrss_kb"]))
            shutil.copyfile(pristine, box)
            rss = os.path.join(tmp, "mutt.rss")
            inner = "/usr/bin/time -f %%M -o %s mutt -n -F /dev/null -R -f %s -e 'push <quit>'" % (rss, box)
            mutt.append(timed(["script", "-qec", inner, "/dev/null"], cwd=tmp, env=env,
                              stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL))
            with open(rss) as f:
                mutt_rss = max(mutt_rss, int(f.read().split()[-1]))
        m = statistics.median
        print("mailbox: %d messages, %.0f MB%s; %d rounds"
              % (MESSAGES, size / 1e6, ", encoded senders and subjects" if ENCODED else "", rounds))
        print("first scan: mutt / reader = %.2f (goal >= 1.5)" % (m(mutt) / m(first)))
        print("first scan: reader / cat  = %.2f (goal <= 2)" % (m(first) / m(cat)))
        print("rescan after one message / first scan = %.5f (appended bytes / file = %.5f)"
              % (m(rescan), os.path.getsize(extra) / size))
        print("peak memory: reader %.1f MB, mutt %.1f MB" % (ours_rss / 1024, mutt_rss / 1024))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
