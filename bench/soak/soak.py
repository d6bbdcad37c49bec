#!/usr/bin/env python3
"""Soak: 5 idle clients, 5 clients that stop reading and 50 normal clients at
once, for a minute (DURATION seconds), against each server and its peer:
ws_oxn against a private Postfix (smtpd keeping mail in its queue), ws_oxr
against a private Dovecot. Each server runs in its own private network
namespace on 127.0.0.1 and they are soaked one after the other in one run.

A normal SMTP client sends 4 KB messages one per connection; a normal POP3
client logs on as its own user, lists and retrieves its 10 messages and
quits, again and again. An idle client connects and sends nothing; a
non-reading SMTP client pipes NOOPs without reading a reply, a non-reading
POP3 client asks for a 20 MB message and reads none of it.

Reported per server: normal sessions done, how many of the 50 clients were
served, the slowest session, and the check that nothing was lost (every
accepted message stored; every retrieval whole). Figures compared with the
peer are ratios.

Usage: soak.py BUILD_DIR [smtp|pop3|both]
Environment: DURATION (seconds, 60), SLOTS (the servers' setting, 100),
KEEP=1 keeps the servers' directories (their logs) under /tmp.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import netns  # noqa: E402

sys.path.insert(0, os.path.join(HERE, ".."))
from benchlib import dovecot_conf  # noqa: E402

DURATION = float(os.environ.get("DURATION", "60"))
NORMAL, IDLE, STUCK = 50, 5, 5
POP_MESSAGES = 10
# The servers' default: room for the 60 clients at once.
SLOTS = int(os.environ.get("SLOTS", "100"))
# The clients stand for many but all come from one address: the servers'
# per-address limit is off.
LIMITS = "SLOTS=%d\r\nPERHOST=0\r\n" % SLOTS


def sh(*cmd, **kw):
    return subprocess.run(list(cmd), check=True, **kw)


def named_netns(name):
    sh("ip", "netns", "add", name)
    sh("ip", "netns", "exec", name, "ip", "link", "set", "lo", "up")
    return ["ip", "netns", "exec", name]


def wait_port(ns, port):
    for _ in range(300):
        if subprocess.run(ns + [sys.executable, "-c", "import socket; socket.create_connection(('127.0.0.1', %d), 1)"
                                % port], capture_output=True).returncode == 0:
            return
        time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


# ---- the load, run inside a server's namespace ---------------------------------

class Lines:
    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def say(self, text):
        self.sock.sendall(text + b"\r\n")
        return self.line()


def smtp_session(domain, body):
    s = socket.create_connection(("127.0.0.1", 25), timeout=60)
    c = Lines(s)
    try:
        assert c.line().startswith(b"220")
        reply = c.say(b"EHLO client.test")
        while reply[3:4] == b"-":
            reply = c.line()
        assert c.say(b"MAIL FROM:<soak@client.test>").startswith(b"250")
        assert c.say(b"RCPT TO:<root@%s>" % domain.encode()).startswith(b"250")
        assert c.say(b"DATA").startswith(b"354")
        s.sendall(body + b".\r\n")
        assert c.line().startswith(b"250")
        c.say(b"QUIT")
    finally:
        s.close()


def pop_session(n):
    s = socket.create_connection(("127.0.0.1", 110), timeout=60)
    c = Lines(s)
    try:
        for reply in (c.line(), c.say(b"USER u%d" % n), c.say(b"PASS secret")):
            assert reply.startswith(b"+OK"), reply
        stat = c.say(b"STAT")
        assert int(stat.split()[1]) == POP_MESSAGES, stat
        for i in range(1, POP_MESSAGES + 1):
            assert c.say(b"RETR %d" % i).startswith(b"+OK")
            got = 0
            while True:
                line = c.line()
                if line == b".":
                    break
                got += len(line) + 2
            assert got >= 4000, "message %d cut: %d bytes" % (i, got)
        c.say(b"QUIT")
    finally:
        s.close()


def load(kind, domain):
    """Runs the soak's clients; prints the figures as JSON."""
    body = b"Subject: soak\r\n\r\n" + (b"x" * 76 + b"\r\n") * 52
    held = []
    stop = time.time() + DURATION

    def idle():
        s = socket.create_connection(("127.0.0.1", 25 if kind == "smtp" else 110), timeout=DURATION + 30)
        held.append(s)
        s.recv(512)

    def stuck(n):
        s = socket.create_connection(("127.0.0.1", 25 if kind == "smtp" else 110), timeout=DURATION + 30)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        held.append(s)
        c = Lines(s)
        c.line()
        try:
            if kind == "smtp":
                while time.time() < stop:
                    s.sendall(b"NOOP\r\n" * 1000)  # blocks once the server stops reading
            else:
                c.say(b"USER n%d" % n)
                c.say(b"PASS secret")
                s.sendall(b"RETR 1\r\n")
        except OSError:
            pass

    for i in range(IDLE):
        idle()
    for i in range(STUCK):
        threading.Thread(target=stuck, args=(i + 1,), daemon=True).start()
    time.sleep(1)
    results = {}

    def normal(n):
        done, failed, slowest = 0, 0, 0.0
        while time.time() < stop:
            t0 = time.time()
            try:
                smtp_session(domain, body) if kind == "smtp" else pop_session(n)
                done += 1
                slowest = max(slowest, time.time() - t0)
            except (OSError, AssertionError, EOFError, ValueError, IndexError) as e:
                failed += 1
                results.setdefault("errors", []).append("%d: %r" % (n, e))
                time.sleep(0.5)
        results[n] = (done, failed, slowest)

    threads = [threading.Thread(target=normal, args=(n + 1,)) for n in range(NORMAL)]
    t0 = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.time() - t0
    per = [results[n + 1] for n in range(NORMAL)]
    print(json.dumps({"sessions": sum(p[0] for p in per), "failed": sum(p[1] for p in per),
                      "served": sum(1 for p in per if p[0] > 0), "slowest": max(p[2] for p in per),
                      "elapsed": elapsed, "errors": results.get("errors", [])[:5]}))
    for s in held:
        s.close()


# ---- the servers ------------------------------------------------------------

def suite_dirs(d, ini_extra, users):
    for sub in ("cfg/ws_orvex", "data", "mail/CFG", "mail/SPOOL", "mail/LOCKS", "run"):
        os.makedirs(os.path.join(d, sub))
    ini = "[_GLOBAL]\r\nMAILDIR=%s\r\n%s" % (os.path.join(d, "mail"), ini_extra)
    for u in users:
        ini += "[%s]\r\nPASSWORD=secret\r\n" % u
    files = {"mail/CFG/USERS.SYS": "".join(u + "\r\n" for u in ["root"] + users),
             "mail/CFG/ALIASES.SYS": "postmaster\r\n", "mail/SPOOL/SYSLOG": "",
             "cfg/ws_orvex/WS_ORVEX.INI": ini}
    for rel, text in files.items():
        with open(os.path.join(d, rel), "w", newline="") as f:
            f.write(text)
    return dict(os.environ, XDG_CONFIG_HOME=os.path.join(d, "cfg"), XDG_DATA_HOME=os.path.join(d, "data"),
                HOME=d)


def mbox(count, size):
    line = b"b" * 74 + b"\r\n"
    out = b""
    for i in range(count):
        head = b"From <s%d@example.org> Tue Mar 01 10:00:00 1994\r\nSubject: m%d\r\n\r\n" % (i, i)
        out += head + line * max(1, (size - len(head)) // len(line))
    return out


def users():
    return ["u%d" % (n + 1) for n in range(NORMAL)] + ["n%d" % (n + 1) for n in range(STUCK)]


def fill_mailboxes(path_of):
    small, big = mbox(POP_MESSAGES, 5000), mbox(1, 20 * 1024 * 1024)
    for u in users():
        with open(path_of(u), "wb") as f:
            f.write(big if u.startswith("n") else small)


def run_load(ns, kind, domain="mailhost.test"):
    out = subprocess.run(ns + [sys.executable, os.path.abspath(__file__), "--load", kind, domain], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def soak_program(ns, exe, d, env, port, kind):
    """Runs one of the suite's servers (log in d/out) through the soak."""
    proc = subprocess.Popen(ns + [exe], cwd=d, env=env, stdin=subprocess.DEVNULL,
                            stdout=open(os.path.join(d, "out"), "wb"), stderr=subprocess.STDOUT)
    try:
        wait_port(ns, port)
        return run_load(ns, kind)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(60)


def soak_ws_oxn(build, root, ns):
    d = os.path.join(root, "oxn")
    env = suite_dirs(d, "[_SMTP]\r\n" + LIMITS, users())
    shutil.copy(os.path.join(build, "bin", "ws_oxn"), os.path.join(d, "run", "ws_oxn"))
    with open(os.path.join(d, "run", "ws_oxd"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")  # the mail stays queued: what was stored is counted
    os.chmod(os.path.join(d, "run", "ws_oxd"), 0o755)
    r = soak_program(ns, os.path.join(d, "run", "ws_oxn"), d, env, 25, "smtp")
    r["stored"] = sum(1 for n in os.listdir(os.path.join(d, "mail", "SPOOL")) if n.startswith("QHDR"))
    return r


def soak_postfix(root, ns):
    d = os.path.join(root, "pfx")
    peer = os.path.join(HERE, "..", "peers", "postfix_peer.sh")
    sh(*ns, "bash", peer, "start", d, "127.0.0.1", "bench.test", "hold", stdout=subprocess.DEVNULL)
    try:
        wait_port(ns, 25)
        r = run_load(ns, "smtp", "bench.test")
        r["stored"] = int(subprocess.run(ns + ["bash", peer, "queued", d], check=True, capture_output=True,
                                         text=True).stdout.split()[0])
    finally:
        sh(*ns, "bash", peer, "stop", d, stdout=subprocess.DEVNULL)
    return r


def soak_ws_oxr(build, root, ns):
    d = os.path.join(root, "oxr")
    env = suite_dirs(d, "[_POP3]\r\n" + LIMITS, users())
    fill_mailboxes(lambda u: os.path.join(d, "mail", u))
    r = soak_program(ns, os.path.join(build, "bin", "ws_oxr"), d, env, 110, "pop3")
    r["stored"] = sum(1 for u in users() if os.path.getsize(os.path.join(d, "mail", u)) > 0)
    return r


def soak_dovecot(root, ns):
    d = os.path.join(root, "dv")
    for sub in ("run", "state", "home", "inbox", "mboxes"):
        os.makedirs(os.path.join(d, sub))
        os.chown(os.path.join(d, sub), 65534, 65534)
    with open(os.path.join(d, "passwd"), "w") as f:
        for u in users():
            f.write("%s:{PLAIN}secret:65534:65534::%s/home/%s::\n" % (u, d, u))
    fill_mailboxes(lambda u: os.path.join(d, "inbox", u))
    for u in users():
        os.chown(os.path.join(d, "inbox", u), 65534, 65534)
    conf = os.path.join(d, "dovecot.conf")
    with open(conf, "w") as f:
        f.write(dovecot_conf(d, "127.0.0.1"))
    sh(*ns, "dovecot", "-c", conf)
    try:
        wait_port(ns, 110)
        r = run_load(ns, "pop3")
    finally:
        sh(*ns, "dovecot", "-c", conf, "stop")
    r["stored"] = sum(1 for u in users() if os.path.getsize(os.path.join(d, "inbox", u)) > 0)
    return r


def report(label, ours, peer, name_ours, name_peer, stored_what):
    print("%s: %d normal, %d idle, %d non-reading clients for %.0f s, SLOTS=%d" %
          (label, NORMAL, IDLE, STUCK, DURATION, SLOTS))
    for name, r in ((name_ours, ours), (name_peer, peer)):
        print("  %-8s sessions %5d  failed %d  clients served %d/%d  slowest session %.2f s  %s %d%s" %
              (name, r["sessions"], r["failed"], r["served"], NORMAL, r["slowest"], stored_what, r["stored"],
               "  errors: %s" % r["errors"] if r["errors"] else ""))
    print("  %s / %s: sessions %.2f, slowest session %.2f" %
          (name_ours, name_peer, ours["sessions"] / max(1, peer["sessions"]),
           ours["slowest"] / max(1e-9, peer["slowest"])))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--load":
        load(sys.argv[2], sys.argv[3])
        return
    netns.run_inside(sys.argv, "--real-root", "--hostname", "mailhost.test", "--host",
                     "127.0.0.1 mailhost.test localhost")
    build = os.path.abspath(sys.argv[1])
    which = sys.argv[2] if len(sys.argv) > 2 else "both"
    sh("mount", "-t", "tmpfs", "none", "/run")  # private: for `ip netns`
    root = tempfile.mkdtemp(prefix="soak.", dir="/tmp")
    os.chmod(root, 0o755)
    try:
        if which in ("smtp", "both"):
            ours = soak_ws_oxn(build, root, named_netns("soakA"))
            peer = soak_postfix(root, named_netns("soakB"))
            report("SMTP", ours, peer, "ws_oxn", "postfix", "messages stored")
            if ours["stored"] != ours["sessions"]:
                print("  ws_oxn LOST MAIL: %d accepted, %d stored" % (ours["sessions"], ours["stored"]))
        if which in ("pop3", "both"):
            ours = soak_ws_oxr(build, root, named_netns("soakC"))
            peer = soak_dovecot(root, named_netns("soakD"))
            report("POP3", ours, peer, "ws_oxr", "dovecot", "mailboxes kept")
    finally:
        if not os.environ.get("KEEP"):
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("kept", root)


if __name__ == "__main__":
    main()
