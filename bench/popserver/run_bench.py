#!/usr/bin/env python3
"""Retrieve and delete all of an mbox (by default 1,000 messages, 50 MB; the
environment's MESSAGES and MSGSIZE change the count and the size of one
message) with one client,
from ws_oxr and from Dovecot's POP3 server side by side, each in its own
private network namespace on 127.0.0.1:110, each with its own copy of the
same mailbox, measured alternately (A B A B ...). Reports the times as
ratios, the servers' peak resident memory, and the copy speed of the file
(`cat`) as the limit. Then the same over TLS: both servers with one
certificate made for the run, the client on port 995 (POP3S).

MAXLIST in the environment sets ws_oxr's [_POP3] MAXLIST (messages listed
in one session; 0: no bound).

Usage: run_bench.py BUILD_DIR [ROUNDS] [--no-tls]
"""

import atexit
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import netns  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
from benchlib import dovecot_conf, load_line, pair_ratios  # noqa: E402
MESSAGES = int(os.environ.get("MESSAGES", "1000"))
TOTAL = MESSAGES * int(os.environ.get("MSGSIZE", str(50 * 1024 * 1024 // 1000)))


def enter_namespace():
    """Re-runs this script inside private namespaces (tests/support/netns.sh),
    as real root when started by root (the peer needs it)."""
    netns.run_inside(sys.argv, *(["--real-root"] if os.geteuid() == 0 else []))


def sh(*cmd, **kw):
    return subprocess.run(list(cmd), check=True, **kw)


def make_mbox(path):
    per = TOTAL // MESSAGES
    body_line = ("%s\r\n" % ("b" * 74)).encode()
    with open(path, "wb") as f:
        for i in range(MESSAGES):
            head = ("From <sender%d@example.org> Tue Mar 01 10:%02d:%02d 1994\r\n"
                    "From: Sender %d <sender%d@example.org>\r\nTo: joe@mailhost.test\r\n"
                    "Subject: message %d\r\nMessage-ID: <%d@example.org>\r\n\r\n" %
                    (i, i // 60 % 60, i % 60, i, i, i, i)).encode()
            n = max(1, (per - len(head)) // len(body_line))
            f.write(head + body_line * n)


def named_netns(name):
    sh("ip", "netns", "add", name)
    sh("ip", "netns", "exec", name, "ip", "link", "set", "lo", "up")
    return ["ip", "netns", "exec", name]


class WsOxr:
    name = "ws_oxr"

    def __init__(self, build, root, mbox, ns, cert, key):
        self.ns, self.mbox = ns, mbox
        self.dir = os.path.join(root, "oxr")
        self.mail = os.path.join(self.dir, "mail")
        for d in ("cfg/ws_orvex", "data", "mail/CFG", "mail/SPOOL", "mail/LOCKS"):
            os.makedirs(os.path.join(self.dir, d))
        files = {"mail/CFG/USERS.SYS": "root\r\njoe\r\n", "mail/CFG/ALIASES.SYS": "postmaster\r\n",
                 "mail/SPOOL/SYSLOG": "",
                 "cfg/ws_orvex/WS_ORVEX.INI": "[_GLOBAL]\r\nMAILDIR=%s\r\n[joe]\r\nPASSWORD=secret\r\n"
                 "[_TLS]\r\nCERTFILE=%s\r\nKEYFILE=%s\r\nPLAINLOGIN=1\r\n" % (self.mail, cert, key)
                 + ("[_POP3]\r\nMAXLIST=%s\r\n" % os.environ["MAXLIST"] if "MAXLIST" in os.environ else "")}
        for rel, text in files.items():
            with open(os.path.join(self.dir, rel), "w", newline="") as f:
                f.write(text)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "cfg"),
                   XDG_DATA_HOME=os.path.join(self.dir, "data"))
        self.log = open(os.path.join(self.dir, "stdout"), "wb")
        # WRAP="perf record -g -o /tmp/oxr.perf --" runs ws_oxr under a profiler.
        wrap = os.environ.get("WRAP", "").split()
        self.proc = subprocess.Popen(ns + wrap + [os.path.join(build, "bin", "ws_oxr")], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT, cwd=self.dir, env=env)
        time.sleep(0.5)

    def prepare(self):
        for f in os.listdir(self.mail):
            if f.lower().startswith("joe"):
                os.remove(os.path.join(self.mail, f))
        shutil.copyfile(self.mbox, os.path.join(self.mail, "joe"))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(20)


class Dovecot:
    name = "pop3"

    def __init__(self, root, mbox, ns, cert, key):
        self.ns, self.mbox = ns, mbox
        self.dir = os.path.join(root, "dv")
        for d in ("run", "state", "home/joe", "inbox", "mboxes/joe"):
            os.makedirs(os.path.join(self.dir, d))
        for d in ("home", "home/joe", "inbox", "mboxes", "mboxes/joe"):
            os.chown(os.path.join(self.dir, d), 65534, 65534)
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            f.write("joe:{PLAIN}secret:65534:65534::%s/home/joe::\n" % self.dir)
        conf = os.path.join(self.dir, "dovecot.conf")
        with open(conf, "w") as f:
            f.write(dovecot_conf(
                self.dir, "*", ssl_lines="ssl = yes\nssl_cert = <%s\nssl_key = <%s\n" % (cert, key),
                extra="auth_mechanisms = plain\npop3_uidl_format = %08Xu%08Xv\n",
                listeners="  inet_listener pop3s {\n    port = 995\n    ssl = yes\n  }\n"))
        self.conf = conf
        sh(*ns, "dovecot", "-c", conf)
        time.sleep(1)

    def prepare(self):
        inbox = os.path.join(self.dir, "inbox", "joe")
        shutil.copyfile(self.mbox, inbox)
        os.chown(inbox, 65534, 65534)
        shutil.rmtree(os.path.join(self.dir, "mboxes", "joe"))
        os.makedirs(os.path.join(self.dir, "mboxes", "joe"))
        os.chown(os.path.join(self.dir, "mboxes", "joe"), 65534, 65534)

    def stop(self):
        sh(*self.ns, "dovecot", "-c", self.conf, "stop")


def drain(client, server, tls=False):
    server.prepare()
    sh("sync")
    args = ["127.0.0.1", "995" if tls else "110", "joe", "secret", "--hwm", server.name] + (["--tls"] if tls else [])
    out = subprocess.run(server.ns + [client] + args, check=True, capture_output=True, text=True).stdout.split()
    fields = dict(zip(out[0::2], out[1::2]))
    return (float(fields["seconds"]), int(fields["peak_kb"]), int(fields["messages"]), int(fields["bytes"]),
            int(fields["sessions"]))


def cat_seconds(path):
    start = time.perf_counter()
    sh("cat", path, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def copy_sync_seconds(path):
    """A copy of the file written to the disk and synced, as a write-back must."""
    out = path + ".copy"
    start = time.perf_counter()
    sh("dd", "if=" + path, "of=" + out, "bs=1M", "conv=fsync", stderr=subprocess.DEVNULL)
    secs = time.perf_counter() - start
    os.remove(out)
    return secs


def main():
    enter_namespace()
    args = [a for a in sys.argv[1:] if a != "--no-tls"]
    with_tls = "--no-tls" not in sys.argv
    build = os.path.abspath(args[0])
    rounds = int(args[1]) if len(args) > 1 else 3
    sh("mount", "-t", "tmpfs", "none", "/run")  # private: for `ip netns`
    sh("hostname", "mailhost.test")
    root = tempfile.mkdtemp(prefix="popb.", dir="/tmp")
    atexit.register(shutil.rmtree, root, True)  # also when a run fails
    os.chmod(root, 0o755)
    client = os.path.join(root, "pop_drain")
    sh("g++", "-O2", "-std=c++20", "-o", client, os.path.join(HERE, "pop_drain.cpp"), "-lssl", "-lcrypto")
    cert, key = os.path.join(root, "cert.pem"), os.path.join(root, "key.pem")
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
       "-out", cert, "-days", "2", "-subj", "/CN=mailhost.test", capture_output=True)
    os.chmod(key, 0o600)
    mbox = os.path.join(root, "mbox")
    make_mbox(mbox)
    size = os.path.getsize(mbox)
    ours = WsOxr(build, root, mbox, named_netns("wsA"), cert, key)
    peer = Dovecot(root, mbox, named_netns("wsB"), cert, key)
    results = {ours.name: [], peer.name: []}
    tls_results = {ours.name: [], peer.name: []}
    load_before = load_line("before")
    try:
        for _ in range(rounds):
            for server in (ours, peer):
                secs, peak, n, got, sessions = drain(client, server)
                if n != MESSAGES:
                    raise RuntimeError("%s served %d messages" % (server.name, n))
                results[server.name].append((secs, peak, got, sessions))
        for _ in range(rounds if with_tls else 0):
            for server in (ours, peer):
                secs, peak, n, got, sessions = drain(client, server, tls=True)
                if n != MESSAGES:
                    raise RuntimeError("%s served %d messages over TLS" % (server.name, n))
                tls_results[server.name].append((secs, peak, got, sessions))
        cats = [cat_seconds(mbox) for _ in range(5)]
        copies = [copy_sync_seconds(mbox) for _ in range(3)]
    finally:
        ours.stop()
        peer.stop()
    print(load_before)
    print(load_line("after"))
    if "MAXLIST" in os.environ:
        print("ws_oxr with [_POP3] MAXLIST=%s" % os.environ["MAXLIST"])
    t_ours = statistics.median(r[0] for r in results[ours.name])
    t_peer = statistics.median(r[0] for r in results[peer.name])
    t_cat = statistics.median(cats)
    t_copy = statistics.median(copies)
    print("mailbox: %d messages, %d bytes; %d rounds, medians" % (MESSAGES, size, rounds))
    for label, name, t in (("ws_oxr", ours.name, t_ours), ("dovecot", peer.name, t_peer)):
        rs = results[name]
        print("%-8s %7.3f s  %6.1f MB/s  peak %6d KiB  received %d bytes in %d sessions  (runs: %s)" %
              (label, t, size / t / 1e6, max(r[1] for r in rs), rs[0][2], rs[0][3],
               ", ".join("%.3f" % r[0] for r in rs)))
    print("cat      %7.3f s  %6.1f MB/s  (read from the page cache)" % (t_cat, size / t_cat / 1e6))
    print("dd sync  %7.3f s  %6.1f MB/s  (copy written to the disk and synced)" % (t_copy, size / t_copy / 1e6))
    print(pair_ratios("dovecot/ws_oxr time ratio", [p[0] for p in results[peer.name]],
                      [o[0] for o in results[ours.name]])[0])
    print("dovecot / ws_oxr time: %.2f   ws_oxr / cat time: %.1f   ws_oxr / dd sync time: %.1f" %
          (t_peer / t_ours, t_ours / t_cat, t_ours / t_copy))
    if with_tls:
        s_ours = statistics.median(r[0] for r in tls_results[ours.name])
        s_peer = statistics.median(r[0] for r in tls_results[peer.name])
        print("over TLS (port 995), medians of %d rounds:" % rounds)
        for label, name, t in (("ws_oxr", ours.name, s_ours), ("dovecot", peer.name, s_peer)):
            rs = tls_results[name]
            print("%-8s %7.3f s  %6.1f MB/s  peak %6d KiB  (runs: %s)" %
                  (label, t, size / t / 1e6, max(r[1] for r in rs), ", ".join("%.3f" % r[0] for r in rs)))
        print("TLS: " + pair_ratios("dovecot/ws_oxr time ratio", [p[0] for p in tls_results[peer.name]],
                                    [o[0] for o in tls_results[ours.name]])[0])
        print("TLS: dovecot / ws_oxr time: %.2f   ws_oxr TLS / plain time: %.2f   dovecot TLS / plain time: %.2f" %
              (s_peer / s_ours, s_ours / t_ours, s_peer / t_peer))


if __name__ == "__main__":
    main()
