#!/usr/bin/env python3
"""Indexing a large mailbox: the reader's first scan and its rescan after
one appended message, against mutt opening the same mbox (Debian's
package, driven headless under script(1), read-only, quitting at once),
with `cat` of the file as the limit. The rounds alternate (cat, reader,
mutt, ...) on warm copies of the same file; reported as ratios of the
medians, with each side's peak resident memory. Then the real programs as
a person starts them: ws_orvex and mutt each in a tmux pane, timed from
the start to the first full list on the screen (for ws_orvex without the
time its logon dialog waits for the Enter key), alternately, with the
ratio of each pair. Runs inside private namespaces (tests/support/netns.sh).

Usage: run_bench.py BUILD_DIR [ROUNDS]
Environment: MESSAGES (default 10000), MSGSIZE (bytes, default 10485),
ENCODED=1 (every sender and subject an RFC 2047 encoded word, so that both
sides decode every list line).
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from benchlib import load_line, pair_ratios  # noqa: E402
import netns  # noqa: E402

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


def tmux(sock, *args):
    return subprocess.run(["tmux", "-S", sock] + list(args), capture_output=True, text=True).stdout


def pane_until(sock, pattern, start, timeout=120):
    """Seconds from `start` until the pane shows `pattern` (looked at every
    few milliseconds)."""
    rx = re.compile(pattern)
    while True:
        now = time.perf_counter()
        if rx.search(tmux(sock, "capture-pane", "-p", "-t", "b")):
            return now - start
        if now - start > timeout:
            raise RuntimeError("%r not on the screen after %d s:\n%s" %
                               (pattern, timeout, tmux(sock, "capture-pane", "-p", "-t", "b")))
        time.sleep(0.003)


def in_pane(home, argv, env):
    """A private tmux server running `argv` in an 80x24 pane; its socket."""
    sock = os.path.join(home, "tmux.%d" % int(time.time() * 1e6))
    cmd = ["tmux", "-S", sock, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24", "-s", "b",
           "env", "-i"] + ["%s=%s" % kv for kv in env.items()] + argv
    subprocess.run(cmd, check=True, cwd=home)
    return sock


def fresh_installation(build, home):
    """A fresh installation in HOME (the agent makes the tree): the
    environment the programs run with and the path of root's mailbox."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C.UTF-8",
           "XDG_CONFIG_HOME": os.path.join(home, "cfg"), "XDG_DATA_HOME": os.path.join(home, "data"),
           "TERM": "tmux-256color"}
    os.makedirs(os.path.join(home, "Mail"))
    subprocess.run([os.path.join(build, "bin", "ws_oxd"), "-sq x"], cwd=home, env=env, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return env, os.path.join(home, "data", "ws_orvex", "drive_c", "MAIL", "root")


def real_programs(build, tmp, pristine, rounds):
    """ws_orvex and mutt to their first full list, alternately: the ratio of
    each pair."""
    home = os.path.join(tmp, "real")
    env, box = fresh_installation(build, home)
    mbox = os.path.join(home, "mutt.mbox")
    ours, theirs = [], []
    for _ in range(rounds):
        shutil.copyfile(pristine, box)
        t0 = time.perf_counter()
        sock = in_pane(home, [os.path.join(build, "bin", "ws_orvex")], env)
        to_logon = pane_until(sock, r"Logon", t0)
        t1 = time.perf_counter()
        tmux(sock, "send-keys", "-t", "b", "Enter")
        to_list = pane_until(sock, r"Read %d messages" % MESSAGES, t1)
        ours.append(to_logon + to_list)
        tmux(sock, "kill-server")
        shutil.copyfile(pristine, mbox)
        t0 = time.perf_counter()
        sock = in_pane(home, ["mutt", "-n", "-F", "/dev/null", "-R", "-f", mbox], env)
        theirs.append(pane_until(sock, r"Msgs:%d" % MESSAGES, t0))
        tmux(sock, "kill-server")
    print("real programs to the first full list: ws_orvex %s s, mutt %s s" %
          (", ".join("%.3f" % t for t in ours), ", ".join("%.3f" % t for t in theirs)))
    print(pair_ratios("mutt/ws_orvex time ratio (to the first full list)", theirs, ours)[0])


def main():
    netns.run_inside(sys.argv)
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
        print(load_line("before"))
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
        print(pair_ratios("scan probe: mutt/reader time ratio", mutt, first)[0])
        if shutil.which("tmux"):
            real_programs(build, tmp, pristine, rounds)
        else:
            print("tmux is not installed: no row for the real programs")
        print(load_line("after"))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
