#!/usr/bin/python3
"""End-to-end checks of ws_oxn with real SMTP clients.

Each case runs in a private network, mount and host-name namespace
(loopback only, host name mailhost.test, a private hosts file), with its own
mail directory, settings directory and WS_ORVEX.INI, and a copy of ws_oxn
beside a stub ws_oxd that records its command line.

    oxn_it.py PATH_TO_WS_OXN CASE

Exit code 77 (skipped) when namespaces are not available here.
"""

import base64
import os
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time
import email.policy
from email.message import EmailMessage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import netns  # noqa: E402
from program_output import OutputLines, stop  # noqa: E402

SKIP = netns.SKIP
# A client address outside RELAYNETS and off this machine's loopback net.
OUTSIDE = "192.0.2.10"
HOSTS = """127.0.0.1 mailhost.test mailhost localhost
127.0.0.2 client.test
127.0.0.3 other.test
"""


def enter_namespace():
    """Re-runs this script inside private namespaces (netns.sh); returns only
    inside: loopback with the client addresses, the host name mailhost.test,
    the hosts above and no name server."""
    options = ["--private-tmp", "--addr", "127.0.0.2", "--addr", "127.0.0.3", "--addr", "127.0.0.53", "--addr", OUTSIDE,
               "--hostname", "mailhost.test", "--no-resolver"]
    for line in HOSTS.splitlines():
        options += ["--host", line]
    netns.run_inside(sys.argv, *options)


class Listener:
    """A ws_oxn of its own: directories, INI, stub agent, output reader."""

    def __init__(self, binary, tmp, ini_extra=""):
        self.tmp = tmp
        self.bindir = os.path.join(tmp, "bin")
        self.rundir = os.path.join(tmp, "run")
        self.maildir = os.path.join(tmp, "MAIL")
        self.spool = os.path.join(self.maildir, "SPOOL")
        for d in (self.bindir, self.rundir, os.path.join(tmp, "home"), os.path.join(self.maildir, "CFG"),
                  self.spool, os.path.join(self.maildir, "LOCKS")):
            os.makedirs(d, exist_ok=True)
        self.exe = os.path.join(self.bindir, "ws_oxn")
        shutil.copy(binary, self.exe)
        self.agent_log = os.path.join(self.bindir, "agent.log")
        agent = os.path.join(self.bindir, "ws_oxd")
        with open(agent, "w") as f:
            f.write('#!/bin/sh\nprintf "%s|%s\\n" "$#" "$*" >> "$(dirname "$0")/agent.log"\n')
        os.chmod(agent, 0o755)
        self._write(os.path.join(self.maildir, "CFG", "USERS.SYS"), "root\r\njoe\r\n")
        self._write(os.path.join(self.maildir, "CFG", "ALIASES.SYS"), "author\r\npostmaster\r\n")
        self._write(os.path.join(self.spool, "SYSLOG"), "")
        self._write(os.path.join(self.rundir, "WS_ORVEX.INI"),
                    "[_GLOBAL]\r\nMAILDIR=%s\r\n[_aliases]\r\npostmaster=root\r\nauthor=someone@else.test\r\n%s" % (self.maildir, ini_extra))
        self.out = None
        self.proc = None

    @staticmethod
    def _write(path, text):
        with open(path, "w", newline="") as f:
            f.write(text)

    def start(self, wait_for="smtp listener started on 0.0.0.0 port 25"):
        env = dict(os.environ, HOME=os.path.join(self.tmp, "home"),
                   XDG_CONFIG_HOME=os.path.join(self.tmp, "home", ".config"),
                   XDG_DATA_HOME=os.path.join(self.tmp, "home", ".local", "share"))
        self.proc = subprocess.Popen([self.exe], cwd=self.rundir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        # A listener started again continues the lines of the one before.
        self.out = OutputLines(self.proc.stdout, self.out.lines if self.out else None)
        self.wait_line(wait_for)
        return self

    @property
    def lines(self):
        return self.out.lines if self.out else []

    def wait_line(self, text, timeout=5.0, start=0):
        """Index of the first output line from `start` on that contains text."""
        return self.out.wait_line(text, start, timeout)

    def status(self):
        """Runs the Status command (SIGUSR1); returns the lines it printed."""
        start = self.out.mark()
        self.proc.send_signal(signal.SIGUSR1)
        end = self.wait_line("next queue run in", start=start)
        return self.out.between(start, end + 1)

    def stop(self):
        stop(self.proc, "ws_oxn", timeout=5)

    def at_rest(self, timeout=5.0):
        """Waits until the listener has put every message it answered into
        the queue: a 250 comes once the message is in the journal, its entry
        a moment later, and the journal goes once nothing is outstanding."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            names = os.listdir(self.spool)
            if not any(n.startswith("jHDR") or n.startswith("JRNL") for n in names):
                return
            time.sleep(0.01)

    def queue(self):
        self.at_rest()
        return sorted(n for n in os.listdir(self.spool) if n.upper().startswith("QHDR"))

    def spool_files(self):
        self.at_rest()
        return sorted(n for n in os.listdir(self.spool) if n != "SYSLOG")

    def read(self, name):
        with open(os.path.join(self.spool, name), "rb") as f:
            return f.read()

    def entry(self, qname):
        """Header and body bytes of a queued entry."""
        return self.read(qname), self.read("DBDY" + qname[4:])

    def agent_calls(self, count, timeout=5.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(self.agent_log):
                with open(self.agent_log) as f:
                    calls = f.read().splitlines()
                if len(calls) >= count:
                    return calls
            time.sleep(0.02)
        raise AssertionError("the agent was not started %d times" % count)

    def syslog(self):
        with open(os.path.join(self.spool, "SYSLOG"), "rb") as f:
            return f.read().decode("latin-1")

    def suite_spool(self):
        """The spool directory as the listener names it."""
        return self.maildir + "\\SPOOL"


RECEIVED = re.compile(
    rb"Received: from (?P<helo>\S+) \(\[(IPv6:)?(?P<peer>[0-9a-f.:]+)\]\) by mailhost\.test \(WS_ORVEX-94\.02\.07\)\r\n"
    rb"  with (?P<proto>E?SMTPS?A?) id AA(?P<id>[0-9]{5})\.[0-9A-F]{4}( for <[^>\r\n]*>)?; "
    rb"(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-9]{1,2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    rb"[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r\n")


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def split_received(body, peer="127.0.0.1"):
    m = RECEIVED.match(body)
    check(m is not None, "body starts with the Received record: %r" % body[:200])
    check(m.group("peer") == peer.encode(), "Received names the client %s" % peer)
    return m, body[m.end():]


def raw_client(addr=("127.0.0.1", 25), source=None, timeout=5):
    s = socket.socket()
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    s.connect(addr)
    return s


def read_reply(s):
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


# ---- cases ------------------------------------------------------------------

def case_smtplib(lst):
    msg = EmailMessage()
    msg["From"] = "alice@client.test"
    msg["To"] = "root@mailhost.test"
    msg["Subject"] = "hello"
    msg.set_content("first line\nFrom the start\n.leading dot\n..two dots\n\nlast line\n")
    wire = msg.as_bytes(policy=email.policy.SMTP)
    with smtplib.SMTP("127.0.0.1", 25, local_hostname="client.test") as c:
        code, banner = c.ehlo()
        check(code == 250 and banner.startswith(b"mailhost.test pleased to meet you\n"), "EHLO reply %r" % banner)
        refused = c.sendmail("alice@client.test", ["root@mailhost.test", "postmaster"], wire)
        check(refused == {}, "all recipients accepted")
        # A second message on the same connection gets an entry of its own.
        c.sendmail("bob@client.test", ["joe"], b"Subject: two\r\n\r\nsecond message\r\n")
    queue = lst.queue()
    check(len(queue) == 2, "two entries queued: %s" % queue)
    calls = lst.agent_calls(2)
    spool = lst.suite_spool()
    entries = {}
    for q in queue:
        hdr, body = lst.entry(q)
        entries[b"second message" in body] = (q, hdr, body)
    q1, hdr1, body1 = entries[False]
    q2, hdr2, body2 = entries[True]
    b1 = spool + "\\DBDY" + q1[4:]
    check(hdr1 == ("Q%s\r\nS<alice@client.test>\r\nR<root@mailhost.test>\r\nR<root>\r\n" % b1).encode(),
          "header file of the first message: %r" % hdr1)
    m, text = split_received(body1)
    check(int(m.group("id")) == lst.proc.pid % 100000, "Received id is the listener's number")
    expected = wire.replace(b"\r\nFrom the start", b"\r\n>From the start")
    check(text == expected, "body of the first message byte for byte:\n%r\n%r" % (text, expected))
    b2 = spool + "\\DBDY" + q2[4:]
    check(hdr2 == ("Q%s\r\nS<bob@client.test>\r\nR<joe>\r\n" % b2).encode(), "second header %r" % hdr2)
    _, text2 = split_received(body2)
    check(text2 == b"Subject: two\r\n\r\nsecond message\r\n", "second body %r" % text2)
    check(sorted(calls) == sorted("1|%s\\%s" % (spool, q) for q in queue), "agent command lines %r" % calls)
    check(lst.spool_files() == sorted(queue + ["DBDY" + q[4:] for q in queue]), "nothing else in the spool")
    log = lst.syslog()
    check(re.search(r"OXN-1 \(%d\) connect from 127\.0\.0\.1\r\n" % lst.proc.pid, log) is not None,
          "system log has the connect line:\n" + log)
    check("[" not in log, "trace lines stay out of the system log")
    lst.wait_line('<"mail FROM:<alice@client.test>')
    lst.wait_line('>"250 Ok, message saved"')
    # The agents have ended, and none of them is left a zombie.
    deadline = time.time() + 5
    while zombie_children(lst.proc.pid) and time.time() < deadline:
        time.sleep(0.05)
    check(zombie_children(lst.proc.pid) == [], "agents reaped: %r" % zombie_children(lst.proc.pid))


def zombie_children(pid):
    """The children of process `pid` (of any of its threads) that have
    ended and were not waited for."""
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            continue
        for k in kids:
            try:
                with open("/proc/%d/stat" % k) as f:
                    stat = f.read()
            except OSError:
                continue
            if stat[stat.rindex(")") + 2:].split()[0] == "Z":
                found.append(k)
    return found


def case_curl_swaks(lst):
    body = os.path.join(lst.tmp, "msg.txt")
    with open(body, "wb") as f:
        f.write(b"Subject: by curl\r\n\r\nHello from curl.\r\n")
    r = subprocess.run(["curl", "-sS", "--max-time", "10", "smtp://127.0.0.1:25", "--mail-from", "c@client.test",
                        "--mail-rcpt", "postmaster", "--upload-file", body], capture_output=True, text=True)
    check(r.returncode == 0, "curl: %s" % r.stderr)
    q = lst.queue()
    check(len(q) == 1, "curl's message queued")
    hdr, data = lst.entry(q[0])
    check(hdr.endswith(b"\r\nS<c@client.test>\r\nR<root>\r\n"), "curl header %r" % hdr)
    _, text = split_received(data)
    check(text == b"Subject: by curl\r\n\r\nHello from curl.\r\n", "curl body %r" % text)

    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", "25", "--from", "s@client.test", "--to",
                        "joe@mailhost.test", "--header", "Subject: by swaks", "--body", "Hello from swaks.",
                        "--timeout", "10"], capture_output=True, text=True)
    check(r.returncode == 0, "swaks: %s%s" % (r.stdout, r.stderr))
    check("250 Ok, message saved" in r.stdout, "swaks saw the saved reply")
    q2 = [n for n in lst.queue() if n not in q]
    check(len(q2) == 1, "swaks' message queued")
    hdr, data = lst.entry(q2[0])
    check(hdr.endswith(b"\r\nS<s@client.test>\r\nR<joe@mailhost.test>\r\n"), "swaks header %r" % hdr)
    _, text = split_received(data)
    check(b"\r\nSubject: by swaks\r\n" in text and b"\r\n\r\nHello from swaks.\r\n" in text, "swaks body %r" % text)
    lst.agent_calls(2)


def case_relay(lst):
    with smtplib.SMTP("127.0.0.1", 25, source_address=("127.0.0.2", 0)) as c:
        c.helo("client.test")
        c.mail("x@client.test")
        code, text = c.rcpt("x@other.test")
        check((code, text) == (550, b"relaying denied"), "relay refused from outside: %r" % ((code, text),))
        code, text = c.rcpt("x%other.test@mailhost.test")
        check((code, text) == (550, b"relaying denied"), "percent relay refused: %r" % ((code, text),))
        code, text = c.docmd("VRFY", "<x@other.test>")
        check(code == 550, "VRFY of another host refused from outside")
        code, text = c.rcpt("root")
        check(code == 250, "local user accepted from anyone")
        code, text = c.rcpt("author")
        check(code == 250, "alias accepted from anyone")
        # No name server here: no answer is no verdict, the client tries again.
        code, text = c.rcpt("x@nowhere.test")
        check((code, text) == (451, b"4.4.3 temporary failure looking up nowhere.test"),
              "lookup without a name server: %r" % ((code, text),))
    with smtplib.SMTP("127.0.0.1", 25) as c:
        c.helo("client.test")
        c.mail("x@client.test")
        code, text = c.rcpt("x@other.test")
        check((code, text) == (250, b"ok, its for <x@other.test>"), "relay allowed from RELAYNETS")
        c.data(b"Subject: relayed\r\n\r\nok\r\n")
    q = lst.queue()
    check(len(q) == 1, "only the allowed message queued")
    hdr, _ = lst.entry(q[0])
    check(hdr.endswith(b"\r\nS<x@client.test>\r\nR<x@other.test>\r\n"), "relayed header %r" % hdr)


def case_slots(lst):
    clients = []
    for _ in range(5):
        s = raw_client()
        check(read_reply(s).startswith(b"220 mailhost.test WS_ORVEX"), "greeting")
        clients.append(s)
    sixth = raw_client(timeout=0.8)
    try:
        data = sixth.recv(100)
        raise AssertionError("sixth client greeted while five are open: %r" % data)
    except socket.timeout:
        pass
    status = lst.status()
    check(status[0] == "5 connections", "status shows five connections: %r" % status)
    clients[2].sendall(b"QUIT\r\n")
    check(read_reply(clients[2]) == b"221 Goodbye\r\n", "QUIT answered")
    sixth.settimeout(3)
    check(read_reply(sixth).startswith(b"220 "), "the waiting client is greeted once a slot frees")
    sixth.sendall(b"MAIL FROM:<w@client.test>\r\n")
    check(read_reply(sixth).startswith(b"250 great"), "the waiting client is served")
    for s in clients + [sixth]:
        s.close()
    deadline = time.time() + 5
    while time.time() < deadline and lst.status()[0] != "0 connections":
        time.sleep(0.1)
    check(lst.status()[0] == "0 connections", "all slots free again")
    check(lst.spool_files() == [], "no entry left by sessions without a message")


def case_idle(lst):
    # IDLETIMEOUT 1, DATATIMEOUT 2: an idle client gets 421 and is closed,
    # one in the data phase a little later; five idle clients keep nobody
    # out for long.
    t0 = time.time()
    idle = [raw_client() for _ in range(5)]
    for s in idle:
        check(read_reply(s).startswith(b"220 "), "greeting")
    sixth = raw_client()
    sixth.settimeout(6)
    for s in idle:
        s.settimeout(4)
        check(read_reply(s) == b"421 mailhost.test timeout, closing connection\r\n", "421 before closing")
        check(s.recv(10) == b"", "closed after the 421")
    check(time.time() - t0 < 3.5, "closed after about a second")
    check(read_reply(sixth).startswith(b"220 "), "the waiting client is served once the idle ones are gone")
    lst.wait_line("timeout: closing connection from 127.0.0.1 after 1 seconds idle")
    check("timeout: closing connection from 127.0.0.1" in lst.syslog(), "timeouts reach the system log")
    # The data phase has the longer limit.
    c = raw_client()
    c.settimeout(6)
    read_reply(c)
    c.sendall(b"MAIL FROM:<a@client.test>\r\nRCPT TO:<root>\r\nDATA\r\n")
    got = b""
    while b"354" not in got:
        got += c.recv(1000)
    t1 = time.time()
    c.sendall(b"Subject: half\r\n")
    while b"421" not in got:
        chunk = c.recv(1000)
        check(chunk, "421 in the data phase")
        got += chunk
    check(1.8 < time.time() - t1 < 3.5, "data phase closed after DATATIMEOUT: %.1f" % (time.time() - t1))
    check(lst.queue() == [], "the unfinished message is not queued")
    for s in idle + [sixth, c]:
        s.close()


def case_per_address(lst):
    # At the default settings six idle clients are all served at once, and
    # one address gets ten connections: the eleventh is refused and closed,
    # while another address is still served.
    six = [raw_client() for _ in range(6)]
    for s in six:
        check(read_reply(s).startswith(b"220 mailhost.test WS_ORVEX"), "six idle clients greeted at once")
    more = [raw_client() for _ in range(4)]
    for s in more:
        check(read_reply(s).startswith(b"220 "), "ten from one address")
    eleventh = raw_client()
    check(read_reply(eleventh) == b"421 4.7.0 too many connections from your address\r\n", "the eleventh refused")
    check(eleventh.recv(10) == b"", "and closed")
    lst.wait_line("[E] too many connections from 127.0.0.1 (PERHOST 10): refused")
    other = raw_client(source="127.0.0.2")
    check(read_reply(other).startswith(b"220 "), "another address is served")
    status = lst.status()
    check("11 connections" in status, "ten and one open: %r" % status)
    six[0].sendall(b"QUIT\r\n")
    check(read_reply(six[0]) == b"221 Goodbye\r\n", "QUIT")
    six[0].close()
    deadline = time.time() + 5
    while time.time() < deadline and "10 connections" not in lst.status():
        time.sleep(0.05)
    again = raw_client()
    check(read_reply(again).startswith(b"220 "), "a freed place is taken again")
    again.sendall(b"HELO client.test\r\n")
    check(read_reply(again) == b"250 pleased to meet you\r\n", "and served")
    for s in six + more + [other, again]:
        s.close()


def case_greet_timeout(lst):
    # GREETTIMEOUT 1, IDLETIMEOUT 4: a client that never answers the
    # greeting goes after a second; one that said EHLO keeps its slot past
    # that, up to the idle limit.
    silent = raw_client()
    greeted = raw_client()
    for s in (silent, greeted):
        check(read_reply(s).startswith(b"220 "), "greeting")
    greeted.sendall(b"EHLO client.test\r\n")
    check(read_replies(greeted, 1)[0].endswith(b"250 8BITMIME\r\n"), "EHLO answered")
    t0 = time.time()
    silent.settimeout(6)
    check(read_reply(silent) == b"421 mailhost.test timeout, closing connection\r\n", "421 before the greeting")
    waited = time.time() - t0
    lst.wait_line("timeout: closing connection from 127.0.0.1 after 1 seconds idle")
    time.sleep(waited)  # as long again: twice the greeting's limit, less than the idle limit
    greeted.sendall(b"NOOP\r\n")
    check(read_reply(greeted) == b"200 OK\r\n", "the greeted client is still served")
    greeted.settimeout(8)
    check(read_reply(greeted) == b"421 mailhost.test timeout, closing connection\r\n", "then the idle limit")
    lst.wait_line("timeout: closing connection from 127.0.0.1 after 4 seconds idle")
    silent.close()
    greeted.close()


def case_backlog(lst):
    # SLOTS 5: 200 clients at once all wait in the listen queue and are
    # served in turn by the five slots.
    clients = [raw_client(timeout=30) for _ in range(200)]
    greeted = 0
    for s in clients:
        if read_reply(s).startswith(b"220 "):
            greeted += 1
            s.sendall(b"QUIT\r\n")
            read_reply(s)
        s.close()
    check(greeted == 200, "all 200 clients greeted: %d" % greeted)


def case_nonreading(lst):
    # SLOTS 7: seven clients are greeted at once. Two of them send without
    # ever reading a reply; the others are served all the same.
    clients = [raw_client() for _ in range(7)]
    for s in clients:
        check(read_reply(s).startswith(b"220 "), "seven slots")
    flood = b"NOOP\r\n" * 200000
    for s in clients[:2]:
        s.setblocking(False)
        try:
            s.send(flood)
        except BlockingIOError:
            pass
    t0 = time.time()
    for s in clients[2:]:
        s.settimeout(5)
        for _ in range(20):
            s.sendall(b"NOOP\r\n")
            check(read_reply(s) == b"200 OK\r\n", "served beside the non-readers")
    check(time.time() - t0 < 3, "no stall: %.1f s" % (time.time() - t0))
    for s in clients:
        s.close()


def case_exact(lst):
    # Every byte as sent: a long line whose second TCP segment starts with
    # "From " stays one line (not a forged separator), NUL bytes and bare CRs
    # stay, and only CR LF . CR LF ends the data: "\r\n.\n" is text and what
    # follows it no command.
    s = raw_client()
    read_reply(s)
    s.sendall(b"MAIL FROM:<a@client.test>\r\nRCPT TO:<root>\r\nDATA\r\n")
    got = b""
    while b"354" not in got:
        got += s.recv(1000)
    long_line = b"L" * 510  # fills the input buffer: the next segment starts a piece
    s.sendall(b"Subject: exact\r\n\r\n")
    time.sleep(0.2)
    s.sendall(long_line)
    time.sleep(0.2)
    s.sendall(b"From forged@evil.test Tue Mar 01 10:00:00 1994\r\n")
    body = (b"nul\x00byte and bare\rcr\r\n" + b"-- \r\n" + b"..dot\r\n" +
            b"smuggle\r\n.\nMAIL FROM:<evil@evil.test>\r\nRCPT TO:<joe>\r\nDATA\r\nevil\r\n")
    s.sendall(body + b".\r\nQUIT\r\n")
    got = b""
    while b"221" not in got:
        chunk = s.recv(1000)
        check(chunk, "replies up to QUIT: %r" % got)
        got += chunk
    check(got.count(b"250 Ok, message saved") == 1 and b"evil" not in got, "one message, no smuggled one: %r" % got)
    q = lst.queue()
    check(len(q) == 1, "one entry: %s" % q)
    hdr, data = lst.entry(q[0])
    check(b"evil" not in hdr, "no smuggled recipient: %r" % hdr)
    text = data[data.index(b"Subject: exact"):]
    expected = (b"Subject: exact\r\n\r\n" + long_line + b"From forged@evil.test Tue Mar 01 10:00:00 1994\r\n" +
                b"nul\x00byte and bare\rcr\r\n-- \r\n.dot\r\nsmuggle\r\n.\r\nMAIL FROM:<evil@evil.test>\r\n"
                b"RCPT TO:<joe>\r\nDATA\r\nevil\r\n")
    check(text == expected, "stored exactly:\n%r\n%r" % (text, expected))

    s = raw_client()
    read_reply(s)
    pipelined_messages(lst, s, b"piped in the clear")
    s.close()


def pipelined_messages(lst, s, tag):
    """Two messages, the first with a long line and about 50 KB of lines,
    and the commands around them in one write: every reply in order, the
    bodies stored as sent."""
    body = (b"Subject: " + tag + b"\r\n\r\n" + b"L" * 2000 + b"\r\n" +
            b"".join(b"line %05d of the body\r\n" % i for i in range(2000)))
    s.sendall(b"MAIL FROM:<p@client.test>\r\nRCPT TO:<root>\r\nDATA\r\n" + body + b".\r\nNOOP\r\n"
              b"MAIL FROM:<q@client.test>\r\nRCPT TO:<root>\r\nDATA\r\nSubject: " + tag + b" 2\r\n\r\nsmall\r\n"
              b".\r\nQUIT\r\n")
    replies = read_replies(s, 10)
    codes = [r[:3] for r in replies]
    check(codes == [b"250", b"250", b"354", b"250", b"200", b"250", b"250", b"354", b"250", b"221"],
          "pipelined replies in order: %r" % replies)
    _, stored = queued_with(lst, tag.decode() + "\r\n")
    check(split_received(stored)[1] == body, "the long message stored as sent")
    _, stored = queued_with(lst, tag.decode() + " 2")
    check(split_received(stored)[1] == b"Subject: " + tag + b" 2\r\n\r\nsmall\r\n", "the second one too")


def case_port_in_use(lst):
    blocker = socket.socket()
    blocker.bind(("0.0.0.0", 25))
    blocker.listen(1)
    lst.start(wait_for="bind: address already in use")
    # Headless, a listener without its port ends with a clear line and a
    # non-zero status, so that a service manager sees the failure.
    check(lst.proc.wait(5) == 1, "exit status 1, not %r" % lst.proc.returncode)
    lst.wait_line("[E] cannot listen on port 25, ending")
    check(not any("smtp listener started" in l for l in lst.lines), "not listening")
    blocker.close()


def send_message(subject, peer=None):
    kw = {"source_address": (peer, 0)} if peer else {}
    with smtplib.SMTP("127.0.0.1", 25, timeout=10, **kw) as c:
        c.sendmail("a@client.test", ["root"], ("Subject: %s\r\n\r\nbody of %s\r\n" % (subject, subject)).encode())


def case_bad_input(lst):
    send_message("before")
    # Binary bytes, NUL bytes and 100 KB without a line end, then a message.
    s = raw_client()
    read_reply(s)
    s.sendall(bytes(range(256)) * 8 + b"\r\n" + b"MA\x00IL FROM:<a>\r\n" + b"z" * 100 * 1024 + b"\r\n")
    s.sendall(b"RSET\r\nMAIL FROM:<bin@client.test>\r\nRCPT TO:<root>\r\nDATA\r\n")
    s.sendall(b"Subject: binary\r\n\r\n\x00\x01\xff data\r\n.\r\nQUIT\r\n")
    s.settimeout(10)
    got = b""
    while b"221 Goodbye" not in got:
        chunk = s.recv(65536)
        check(chunk, "connection kept up to QUIT")
        got += chunk
    check(b"250 Ok, message saved" in got, "message after the junk saved")
    s.close()
    # A client that goes away mid-command and one that goes away mid-data.
    s = raw_client()
    read_reply(s)
    s.sendall(b"MAIL FROM:<half")
    s.close()
    s = raw_client()
    read_reply(s)
    s.sendall(b"MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\nSubject: cut\r\n\r\nhalf of it")
    time.sleep(0.2)
    s.close()
    # A thousand connections opened and dropped.
    for i in range(200):
        batch = [raw_client() for _ in range(5)]
        for b in batch:
            if i % 2:
                b.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            b.close()
        # The next batch waits until the listener has caught up, so that the
        # listen queue never overflows.
        probe = raw_client()
        check(read_reply(probe).startswith(b"220 "), "still greeting after %d connections" % ((i + 1) * 5))
        probe.close()
    send_message("after")
    check(lst.proc.poll() is None, "the listener is still running")
    deadline = time.time() + 5
    while time.time() < deadline and lst.status()[0] != "0 connections":
        time.sleep(0.1)
    check(lst.status()[0] == "0 connections", "every slot freed")
    subjects = []
    for q in lst.queue():
        _, body = lst.entry(q)
        subjects.append(re.search(rb"Subject: (\w+)", body).group(1).decode())
    check(sorted(subjects) == ["after", "before", "binary"], "every saved message and nothing else: %r" % subjects)
    check(len(lst.spool_files()) == 6, "no half entries left: %r" % lst.spool_files())


def case_sigterm(lst):
    s = raw_client()
    read_reply(s)
    s.sendall(b"MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\nSubject: never finished\r\n")
    time.sleep(0.3)
    check(len(lst.spool_files()) == 2, "entry being written")
    check(lst.queue() == [], "an entry being written is not in the queue")
    lst.proc.send_signal(signal.SIGTERM)
    check(lst.proc.wait(5) == 0, "ws_oxn ends on SIGTERM")
    check(lst.spool_files() == [], "the unfinished message is removed")
    s.close()


def case_sigterm_journal(lst):
    # A message being received is kept in memory only; every message that
    # got its 250 before an orderly stop is in the queue after it, and no
    # journal or working file is left.
    s = raw_client()
    read_reply(s)
    s.sendall(b"MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\nSubject: never finished\r\n")
    time.sleep(0.2)
    check(os.listdir(lst.spool) == ["SYSLOG"], "nothing on disk while the message comes: %r" % os.listdir(lst.spool))
    saved = []

    def sender(n):
        try:
            with smtplib.SMTP("127.0.0.1", 25, timeout=10) as c:
                for i in range(200):
                    c.sendmail("a@client.test", ["root"], b"Subject: s%d.%d\r\n\r\nbody\r\n" % (n, i))
                    saved.append((n, i))
        except (smtplib.SMTPException, OSError):
            pass

    threads = [threading.Thread(target=sender, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    while len(saved) < 40:
        time.sleep(0.005)
    lst.proc.send_signal(signal.SIGTERM)
    check(lst.proc.wait(10) == 0, "ws_oxn ends on SIGTERM")
    for t in threads:
        t.join()
    s.close()
    names = sorted(os.listdir(lst.spool))
    queue = [n for n in names if n.startswith("QHDR")]
    check(len(queue) >= len(saved), "%d answered, %d queued" % (len(saved), len(queue)))
    check(all(n == "SYSLOG" or n[:4] in ("QHDR", "DBDY") for n in names), "only entries left: %r" % names[:10])
    check(len(names) == 2 * len(queue) + 1, "each entry whole")


def case_killed(lst):
    s = raw_client()
    read_reply(s)
    s.sendall(b"MAIL FROM:<a>\r\nRCPT TO:<root>\r\nDATA\r\nSubject: half\r\n\r\n" + b"x" * 1000)
    deadline = time.time() + 5
    while time.time() < deadline and len(lst.spool_files()) < 2:
        time.sleep(0.02)
    left = lst.spool_files()
    check(len(left) == 2 and left[1].startswith("nHDR"), "entry being written: %r" % left)
    lst.proc.kill()
    lst.proc.wait()
    s.close()
    check(lst.spool_files() == left, "a killed listener leaves its entry")
    mark = len(lst.lines)
    lst.start()
    lst.wait_line("removed unfinished entry %s\\%s" % (lst.suite_spool(), left[1]), start=mark)
    check(lst.spool_files() == [], "nothing of the entry left: %r" % lst.spool_files())
    send_message("after")
    check(len(lst.queue()) == 1, "the next message is queued")


def read_replies(s, count):
    """`count` whole replies (multi-line ones as one), in arrival order."""
    data = b""
    replies = []
    while len(replies) < count:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
        while True:
            m = re.match(rb"((?:[0-9]{3}-[^\r\n]*\r\n)*[0-9]{3} [^\r\n]*\r\n)", data)
            if not m:
                break
            replies.append(m.group(1))
            data = data[m.end():]
    return replies


def case_extensions(lst):
    """EHLO offers PIPELINING, SIZE and 8BITMIME, and each works as offered."""
    with smtplib.SMTP("127.0.0.1", 25, local_hostname="client.test") as c:
        c.ehlo()
        check(c.has_extn("pipelining") and c.has_extn("8bitmime"), "features %r" % c.esmtp_features)
        check(c.esmtp_features.get("size") == "2000", "SIZE names the limit: %r" % c.esmtp_features)
        eight = "Subject: 8 bit\r\n\r\nGr\u00fc\u00dfe, \u00e9t\u00e9\r\n".encode("utf-8")
        c.sendmail("a@client.test", ["root"], eight, mail_options=["BODY=8BITMIME"])
        # smtplib declares the size: refused at MAIL.
        try:
            c.sendmail("a@client.test", ["root"], b"Subject: big\r\n\r\n" + b"x" * 3000 + b"\r\n")
            raise AssertionError("a message over SIZE was accepted")
        except smtplib.SMTPSenderRefused as e:
            check(e.smtp_code == 552, "552 for a declared size over the limit: %r" % e)
    q = lst.queue()
    check(len(q) == 1, "only the 8-bit message queued: %r" % q)
    hdr, body = lst.entry(q[0])
    check(hdr.endswith(b"\r\nS<a@client.test>\r\nR<root>\r\n"), "no parameters in the S record: %r" % hdr)
    check(split_received(body)[1] == eight, "8-bit bytes kept: %r" % body)

    # A pipelining client: all commands in one write, replies in order; a
    # message that turns out longer than the limit is refused after its
    # end, and the connection goes on.
    s = raw_client()
    read_reply(s)
    s.sendall(b"EHLO client.test\r\nMAIL FROM:<p@client.test>\r\nRCPT TO:<nobody>\r\nRCPT TO:<root>\r\n"
              b"RCPT TO:<postmaster>\r\nDATA\r\nSubject: piped\r\n\r\nbody\r\n.\r\n"
              b"MAIL FROM:<p@client.test>\r\nRCPT TO:<root>\r\nDATA\r\n" + b"y" * 2500 + b"\r\n.\r\n"
              b"NOOP\r\nQUIT\r\n")
    replies = read_replies(s, 13)
    codes = [r[:3] for r in replies]
    check(codes == [b"250", b"250", b"503", b"250", b"250", b"354", b"250", b"250", b"250", b"354", b"552",
                    b"200", b"221"] and b"250-PIPELINING" in replies[0], "pipelined replies in order: %r" % replies)
    s.close()
    q2 = [n for n in lst.queue() if n not in q]
    check(len(q2) == 1, "the pipelined message queued, the long one not: %r" % q2)

    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", "25", "--from", "w@client.test", "--to",
                        "joe", "--pipeline", "--body", "piped by swaks", "--timeout", "10"],
                       capture_output=True, text=True)
    check(r.returncode == 0 and "250 Ok, message saved" in r.stdout, "swaks --pipeline: %s%s" % (r.stdout, r.stderr))
    lst.agent_calls(3)
def refused(addr, family=socket.AF_INET):
    s = socket.socket(family)
    s.settimeout(2)
    try:
        s.connect(addr)
        return False
    except OSError:
        return True
    finally:
        s.close()


def case_listen_ipv6(lst):
    # "::" takes both families; a client over IPv6 is named by its IPv6
    # address, one over IPv4 by its dotted address.
    lst.start(wait_for="smtp listener started on :: port 2525")
    check(lst.wait_line("WS_OXN 94.02.07 (WS_ORVEX ") == 0, "the start line comes first: %r" % lst.lines[:3])
    check(refused(("127.0.0.1", 25)), "nothing listens on port 25")
    with smtplib.SMTP("::1", 2525, timeout=10) as c:
        c.sendmail("a@client.test", ["root"], b"Subject: six\r\n\r\nover IPv6\r\n")
    with smtplib.SMTP("127.0.0.1", 2525, timeout=10) as c:
        c.sendmail("a@client.test", ["root"], b"Subject: four\r\n\r\nover IPv4\r\n")
    check(len(lst.queue()) == 2, "both messages queued")
    peers = sorted(RECEIVED.match(lst.entry(q)[1]).group("peer") for q in lst.queue())
    check(peers == [b"127.0.0.1", b"::1"], "Received lines name the clients: %r" % peers)
    log = lst.syslog()
    check("connect from ::1\r\n" in log and "connect from 127.0.0.1\r\n" in log, "connect lines:\n" + log)
    # Mail for another host from an IPv6 client: outside the (IPv4) relay
    # networks, so refused.
    with smtplib.SMTP("::1", 2525, timeout=10) as c:
        c.mail("a@client.test")
        code, _ = c.rcpt("someone@other.test")
        check(code == 550, "relaying refused to an IPv6 client: %d" % code)
    lst.proc.send_signal(signal.SIGTERM)
    check(lst.proc.wait(5) == 0, "ws_oxn ends on SIGTERM with status 0")
    check(re.search(r"OXN-1 \(%d\) WS_OXN 94\.02\.07 \(WS_ORVEX [0-9.]+\) started, process %d\r\n"
                    % (lst.proc.pid, lst.proc.pid), lst.syslog()) is not None, "start line in the system log")
    lst.wait_line("stopped, exit status 0")
    check("stopped, exit status 0\r\n" in lst.syslog(), "stop line in the system log")


def case_listen_address(lst):
    lst.start(wait_for="smtp listener started on 127.0.0.2 port 25")
    check(refused(("127.0.0.1", 25)), "only 127.0.0.2 is listened on")
    with smtplib.SMTP("127.0.0.2", 25, timeout=10) as c:
        c.sendmail("a@client.test", ["root"], b"Subject: x\r\n\r\nx\r\n")
    check(len(lst.queue()) == 1, "message queued")


def case_listen_bad(lst):
    # A name is no address to listen on: the listener does not start.
    lst.start(wait_for="[_SMTP] BINDADDR: \"mailhost.test\" is no numeric IPv4 or IPv6 address")
    check(lst.proc.wait(5) == 1 and refused(("127.0.0.1", 25)), "ended with status 1, listening nowhere")


def crypt_hash(password):
    """A SHA-512 crypt hash, one of the stored forms the user file takes."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))


def make_certificate(tmp):
    """A self-signed certificate for mailhost.test made for this run only."""
    cert = os.path.join(tmp, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", os.path.join(tmp, "key.pem"), "-out", cert, "-days", "2", "-subj", "/CN=mailhost.test",
                    "-addext", "subjectAltName=DNS:mailhost.test,IP:127.0.0.1"], check=True, capture_output=True)
    os.chmod(os.path.join(tmp, "key.pem"), 0o600)
    return cert


def case_starttls(lst):
    """STARTTLS as RFC 3207 has it: offered in EHLO, not to HELO clients,
    the session starts over, and text sent in the clear behind it is lost."""
    import ssl
    cert = os.path.join(lst.tmp, "cert.pem")
    ctx = ssl.create_default_context(cafile=cert)
    with smtplib.SMTP("mailhost.test", 25, local_hostname="client.test") as c:
        c.ehlo()
        check(c.has_extn("starttls"), "STARTTLS offered: %r" % c.esmtp_features)
        c.starttls(context=ctx)
        c.ehlo()
        check(not c.has_extn("starttls") and c.has_extn("size"), "after TLS: %r" % c.esmtp_features)
        c.sendmail("t@client.test", ["root"], b"Subject: over tls\r\n\r\nsecret text\r\n")
    lst.wait_line("[I] TLS with 127.0.0.1: TLSv1.")
    q = lst.queue()
    check(len(q) == 1, "the message queued")
    hdr, body = lst.entry(q[0])
    check(hdr.endswith(b"\r\nS<t@client.test>\r\nR<root>\r\n"), "header %r" % hdr)
    m, text = split_received(body)
    check(text == b"Subject: over tls\r\n\r\nsecret text\r\n", "body %r" % body)
    check(m.group("proto") == b"ESMTPS", "Received says ESMTPS over TLS: %r" % body[:200])

    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", "25", "--from", "s@client.test", "--to", "joe",
                        "--tls", "--tls-verify", "--tls-ca-path", cert, "--body", "by swaks over tls",
                        "--timeout", "10"], capture_output=True, text=True)
    check(r.returncode == 0 and "250 Ok, message saved" in r.stdout, "swaks --tls: %s%s" % (r.stdout, r.stderr))
    r = subprocess.run(["openssl", "s_client", "-quiet", "-starttls", "smtp", "-CAfile", cert, "-verify_return_error",
                        "-connect", "127.0.0.1:25"], input=b"EHLO x\r\nSTARTTLS\r\nNOOP\r\nQUIT\r\n",
                       capture_output=True, timeout=20)
    check(b"503 TLS already active\r\n200 OK\r\n221 Goodbye" in r.stdout, "openssl s_client: %r" % r.stdout)

    # A transaction begun in the clear is over once TLS starts, for a
    # client that gives its recipients again without greeting again, too.
    with smtplib.SMTP("mailhost.test", 25, local_hostname="client.test") as c:
        c.ehlo()
        c.docmd("MAIL", "FROM:<t@client.test>")
        c.docmd("RCPT", "TO:<root>")
        c.starttls(context=ctx)
        check(c.docmd("MAIL", "FROM:<t@client.test>")[0] == 250, "MAIL under TLS")
        check(c.docmd("RCPT", "TO:<root>")[0] == 250, "RCPT under TLS")
        check(c.docmd("DATA")[0] == 354, "DATA under TLS")
        c.send(b"Subject: again\r\n\r\nafter tls\r\n.\r\n")
        check(c.getreply()[0] == 250, "saved")
    hdr, _ = queued_with(lst, "after tls")
    check(hdr.endswith(b"\r\nS<t@client.test>\r\nR<root>\r\n"), "its recipient recorded: %r" % hdr)

    # HELO clients see what they always saw; commands behind STARTTLS in
    # the same packet are not taken.
    s = raw_client()
    read_reply(s)
    s.sendall(b"HELO client.test\r\n")
    check(read_reply(s) == b"250 pleased to meet you\r\n", "HELO unchanged")
    s.sendall(b"MAIL FROM:<x@client.test>\r\nSTARTTLS\r\nRCPT TO:<root>\r\n")
    # The two replies may come in one segment or in two.
    replies = read_replies(s, 2)
    check(len(replies) == 2 and replies[0].startswith(b"250 great"), "MAIL: %r" % replies)
    check(replies[1:] == [b"220 Ready to start TLS\r\n"], "STARTTLS answered: %r" % replies)
    t = ctx.wrap_socket(s, server_hostname="mailhost.test")
    t.sendall(b"NOOP\r\n")
    check(read_reply(t) == b"200 OK\r\n", "the injected RCPT got no reply")
    t.sendall(b"DATA\r\n")
    check(read_reply(t) == b"503 Must have recipient and sender first!\r\n", "the session started over")
    t.sendall(b"QUIT\r\n")
    check(read_reply(t) == b"221 Goodbye\r\n", "QUIT")
    t.close()

    # Under TLS the bytes come in records: commands and data pipelined in
    # one write go as over a plain connection.
    s = raw_client()
    read_reply(s)
    s.sendall(b"EHLO client.test\r\n")
    read_replies(s, 1)
    s.sendall(b"STARTTLS\r\n")
    check(read_reply(s) == b"220 Ready to start TLS\r\n", "STARTTLS")
    t = ctx.wrap_socket(s, server_hostname="mailhost.test")
    t.sendall(b"EHLO client.test\r\n")
    read_replies(t, 1)
    pipelined_messages(lst, t, b"piped over tls")
    t.close()

    # A client that stalls in the handshake keeps nobody else waiting.
    stall = raw_client()
    read_reply(stall)
    stall.sendall(b"STARTTLS\r\n")
    read_reply(stall)
    stall.sendall(b"\x16\x03\x01\x00")
    started = time.time()
    send_message("while one stalls")
    check(time.time() - started < 5, "served at once")
    stall.close()


SUBMIT_INI = ("[_TLS]\r\nCERTFILE={cert}\r\nKEYFILE={key}\r\n[_POP3]\r\nFAILDELAY=1\r\n"
              "[joe]\r\nPASSWORD={joepw}\r\nMAILADDR=Joe <joe.q@example.test>\r\n")


def msmtp(lst, port, auth, sender="joe@mailhost.test", password="secret", rcpt="far@other.test"):
    """msmtp from the outside address: STARTTLS on 587, TLS at once on 465."""
    conf = os.path.join(lst.tmp, "msmtprc")
    with open(conf, "w") as f:
        f.write("account default\nhost mailhost.test\nport %d\nsource_ip %s\ntls on\ntls_starttls %s\n"
                "tls_trust_file %s\nauth %s\nuser joe\npassword %s\nfrom %s\ntimeout 20\n"
                % (port, OUTSIDE, "on" if port == 587 else "off", os.path.join(lst.tmp, "cert.pem"), auth,
                   password, sender))
    os.chmod(conf, 0o600)
    msg = "From: %s\nTo: %s\nSubject: by msmtp %s %d\n\nsent with msmtp\n" % (sender, rcpt, auth, port)
    return subprocess.run(["msmtp", "-C", conf, rcpt], input=msg, capture_output=True, text=True, timeout=30)


def queued_with(lst, text):
    """The (header, body) of the one queued entry whose body holds text."""
    found = [lst.entry(q) for q in lst.queue()]
    found = [e for e in found if text.encode() in e[1]]
    check(len(found) == 1, "one entry with %r: %d" % (text, len(found)))
    return found[0]


def case_submission(lst):
    """Real mail clients outside RELAYNETS send through 587 and 465 with the
    POP3 password; every refusal a submission server owes."""
    import ssl
    cert = os.path.join(lst.tmp, "cert.pem")
    ctx = ssl.create_default_context(cafile=cert)
    lst.wait_line("smtp listener started on 0.0.0.0 port 587")
    lst.wait_line("smtp listener started on 0.0.0.0 port 465")
    for port, auth in ((587, "plain"), (587, "login"), (465, "plain"), (465, "login")):
        r = msmtp(lst, port, auth)
        check(r.returncode == 0, "msmtp %s on %d: %s%s" % (auth, port, r.stdout, r.stderr))
        hdr, body = queued_with(lst, "by msmtp %s %d" % (auth, port))
        check(hdr.endswith(b"\r\nS<joe@mailhost.test>\r\nR<far@other.test>\r\n"), "relayed anywhere: %r" % hdr)
        m, _ = split_received(body, OUTSIDE)
        check(m.group("proto") == b"ESMTPSA", "Received says ESMTPSA: %r" % body[:200])
        check(b"joe" not in body[:m.end()] and b"secret" not in body, "no user, no password: %r" % body[:200])

    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", "587", "--local-interface", OUTSIDE,
                        "--from", "joe.q@example.test", "--to", "far@other.test", "--tls", "--tls-ca-path", cert,
                        "--auth", "LOGIN", "--auth-user", "joe", "--auth-password", "secret",
                        "--body", "by swaks with auth", "--timeout", "20"], capture_output=True, text=True)
    check(r.returncode == 0 and "235 2.7.0" in r.stdout, "swaks --auth: %s%s" % (r.stdout, r.stderr))
    queued_with(lst, "by swaks with auth")

    with smtplib.SMTP_SSL("mailhost.test", 465, source_address=(OUTSIDE, 0), context=ctx) as c:
        c.login("joe", "secret")
        c.sendmail("joe.q@example.test", ["far@other.test", "root"], b"Subject: smtplib\r\n\r\nby smtplib login\r\n")
    hdr, _ = queued_with(lst, "by smtplib login")
    check(hdr.endswith(b"\r\nR<far@other.test>\r\nR<root>\r\n"), "both recipients: %r" % hdr)

    # A wrong password: answered after the delay, logged with the address
    # (the password is not), and the mail is not taken.
    before = len(lst.queue())
    start = len(lst.lines)
    started = time.time()
    r = msmtp(lst, 587, "plain", password="wrong-pw")
    check(r.returncode != 0 and "535" in r.stderr, "wrong password refused: %s" % r.stderr)
    check(time.time() - started >= 0.9, "the answer waited for the failure delay")
    lst.wait_line("Failed password for joe from %s" % OUTSIDE, start=start)
    check("wrong-pw" not in lst.syslog() and "d3JvbmctcHc" not in lst.syslog(), "password not in the system log")
    check(len(lst.queue()) == before, "nothing queued after a failed logon")

    # A forged sender; no AUTH in the clear from outside; no relay, nor
    # any mail, without AUTH on 587.
    r = msmtp(lst, 587, "plain", sender="root@mailhost.test")
    check(r.returncode != 0 and "553 5.7.1" in r.stderr, "forged sender refused: %s" % r.stderr)
    with smtplib.SMTP("mailhost.test", 587, source_address=(OUTSIDE, 0)) as c:
        c.ehlo("client.test")
        check(not c.has_extn("auth"), "no AUTH offered in the clear: %r" % c.esmtp_features)
        code, text = c.docmd("AUTH", "PLAIN " + "AGpvZQBzZWNyZXQ=")
        check(code == 538, "AUTH in the clear refused: %d %r" % (code, text))
        code, text = c.docmd("MAIL", "FROM:<joe@mailhost.test>")
        check(code == 530, "MAIL without AUTH refused: %d %r" % (code, text))
        code, text = c.docmd("RCPT", "TO:<far@other.test>")
        check(code == 530, "relay without AUTH refused: %d %r" % (code, text))
        c.starttls(context=ctx)
        c.ehlo("client.test")
        check(c.has_extn("auth") and "PLAIN" in c.esmtp_features["auth"].upper(), "AUTH under TLS: %r"
              % c.esmtp_features)
    check(len(lst.queue()) == before, "nothing queued by the refused clients")

    # Port 25 is as it was: no AUTH, relay only from RELAYNETS.
    with smtplib.SMTP("mailhost.test", 25, source_address=(OUTSIDE, 0)) as c:
        c.ehlo("client.test")
        c.starttls(context=ctx)
        c.ehlo("client.test")
        check(not c.has_extn("auth"), "no AUTH on port 25: %r" % c.esmtp_features)
        c.mail("joe@mailhost.test")
        code, text = c.rcpt("far@other.test")
        check(code == 550, "no relay on port 25 from outside: %d" % code)


def case_submission_limits(lst):
    """The slots and idle limits of port 25 hold on the submission ports: a
    client that stalls in its handshake or in AUTH holds only its own slot,
    and is closed when its time is up."""
    import ssl
    ctx = ssl.create_default_context(cafile=os.path.join(lst.tmp, "cert.pem"))
    lst.wait_line("smtp listener started on 0.0.0.0 port 465")
    hand = raw_client(("127.0.0.1", 465), source=OUTSIDE)
    hand.sendall(b"\x16\x03\x01\x00")
    auth = ctx.wrap_socket(raw_client(("127.0.0.1", 465), source=OUTSIDE), server_hostname="mailhost.test")
    check(read_reply(auth).startswith(b"220 "), "greeted on 465")
    auth.sendall(b"EHLO client.test\r\nAUTH LOGIN\r\n")
    replies = read_replies(auth, 2)
    check(replies[-1] == b"334 VXNlcm5hbWU6\r\n", "AUTH LOGIN asks for the name: %r" % replies)
    # Both hold a slot; the third connection of SLOTS=3 is served at once.
    started = time.time()
    send_message("while two stall")
    check(time.time() - started < 1, "served beside the stalled clients")
    # Both are closed after the idle limit of port 25.
    for sock in (hand, auth):
        sock.settimeout(5)
        try:
            rest = sock.recv(4096)
        except (ConnectionError, ssl.SSLError):
            rest = b""
        check(rest in (b"", b"421 mailhost.test timeout, closing connection\r\n"), "closed: %r" % rest)
    check(time.time() - started < 4, "the idle limit ended both")
    auth.close()
    hand.close()


def cpu_seconds(pid):
    """User and system time a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def case_submission_hold(lst):
    """A failed AUTH under TLS waits the failure delay without work: the
    commands the client sent behind it, more than one read takes, wait
    inside the TLS session, and are answered after the delay."""
    import ssl
    ctx = ssl.create_default_context(cafile=os.path.join(lst.tmp, "cert.pem"))
    lst.wait_line("smtp listener started on 0.0.0.0 port 465")
    c = ctx.wrap_socket(raw_client(("127.0.0.1", 465), source=OUTSIDE), server_hostname="mailhost.test")
    check(read_reply(c).startswith(b"220 "), "greeted on 465")
    c.sendall(b"EHLO client.test\r\n")
    read_replies(c, 1)
    bad = base64.b64encode(b"\0joe\0wrong").decode()
    noops = 100
    # One record: the failed AUTH and a hundred NOOPs behind it.
    c.sendall(("AUTH PLAIN %s\r\n" % bad + "NOOP\r\n" * noops).encode())
    before, started = cpu_seconds(lst.proc.pid), time.time()
    replies = read_replies(c, 1 + noops)
    waited = time.time() - started
    used = cpu_seconds(lst.proc.pid) - before
    check(replies[0].startswith(b"535 ") and all(r == b"200 OK\r\n" for r in replies[1:]),
          "the AUTH refused, every NOOP answered: %r" % replies[:3])
    check(waited >= 0.9, "the answer waited for the delay: %.2f s" % waited)
    check(used < 0.3 * waited, "the wait took %.2f s of processor time in %.2f s" % (used, waited))
    c.close()


def case_dns(lst):
    """RCPT while the name server fails, times out or says the host does
    not exist: only the last is a permanent reply."""
    from dnslib import A, QTYPE, RCODE, RR
    from dnslib.server import BaseResolver, DNSLogger, DNSServer

    class Zone(BaseResolver):
        def resolve(self, request, handler):
            reply = request.reply()
            name = str(request.q.qname).rstrip(".").lower()
            if name == "servfail.test":
                reply.header.rcode = RCODE.SERVFAIL
            elif name == "known.test" and QTYPE[request.q.qtype] == "A":
                reply.add_answer(RR(name, QTYPE.A, ttl=60, rdata=A("127.0.0.3")))
            elif name != "known.test":
                reply.header.rcode = RCODE.NXDOMAIN
            return reply

    server = DNSServer(Zone(), address="127.0.0.53", port=53,
                       logger=DNSLogger("-request,-reply,-truncated,-data,-recv,-send", False))
    server.start_thread()
    # A name server that takes queries and never answers.
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.2", 53))
    try:
        def resolver(addr):
            with open("/etc/resolv.conf", "w") as f:
                f.write("nameserver %s\noptions timeout:1 attempts:1\n" % addr)

        resolver("127.0.0.53")
        with smtplib.SMTP("127.0.0.1", 25) as c:
            c.helo("client.test")
            c.mail("x@client.test")
            got = [c.rcpt(a) for a in ("x@servfail.test", "x@nosuch.test", "x@known.test")]
            check(got == [(451, b"4.4.3 temporary failure looking up servfail.test"),
                          (503, b"unknown host nosuch.test"),
                          (250, b"ok, its for <x@known.test>")], "replies: %r" % (got,))
            resolver("127.0.0.2")
            got = c.rcpt("x@slow.test")
            check(got == (451, b"4.4.3 temporary failure looking up slow.test"), "timeout: %r" % (got,))
    finally:
        server.stop()
        silent.close()


CASES = {
    "dns": (case_dns, "[_SMTP]\r\nRELAYNETS=127.0.0.1\r\n"),
    "smtplib": (case_smtplib, ""),
    "curl_swaks": (case_curl_swaks, ""),
    "relay": (case_relay, "[_SMTP]\r\nRELAYNETS=127.0.0.1\r\n"),
    "slots": (case_slots, "[_SMTP]\r\nSLOTS=5\r\n"),
    "per_address": (case_per_address, ""),
    "greet_timeout": (case_greet_timeout, "[_SMTP]\r\nGREETTIMEOUT=1\r\nIDLETIMEOUT=4\r\n"),
    "port_in_use": (case_port_in_use, ""),
    "idle": (case_idle, "[_SMTP]\r\nIDLETIMEOUT=1\r\nDATATIMEOUT=2\r\nSLOTS=5\r\n"),
    "backlog": (case_backlog, "[_SMTP]\r\nSLOTS=5\r\n"),
    "exact": (case_exact, ""),
    "nonreading": (case_nonreading, "[_SMTP]\r\nSLOTS=7\r\n"),
    "bad_input": (case_bad_input, ""),
    # Entries in files from the start, as without the journal.
    "sigterm": (case_sigterm, "[_SMTP]\r\nJOURNAL=0\r\n"),
    "killed": (case_killed, "[_SMTP]\r\nJOURNAL=0\r\n"),
    "sigterm_journal": (case_sigterm_journal, ""),
    "extensions": (case_extensions, "[_SMTP]\r\nMAXSIZE=2000\r\n"),
    "starttls": (case_starttls, "[_TLS]\r\nCERTFILE={cert}\r\nKEYFILE={key}\r\n"),
    "submission": (case_submission, SUBMIT_INI),
    "submission_hold": (case_submission_hold, SUBMIT_INI),
    "submission_limits": (case_submission_limits, SUBMIT_INI + "[_SMTP]\r\nSLOTS=3\r\nIDLETIMEOUT=1\r\n"),
    "listen_ipv6": (case_listen_ipv6, "[_SMTP]\r\nBINDADDR=::\r\nPORT=2525\r\n"),
    "listen_address": (case_listen_address, "[_SMTP]\r\nBINDADDR=127.0.0.2\r\n"),
    "listen_bad": (case_listen_bad, "[_SMTP]\r\nBINDADDR=mailhost.test\r\nPORT=25\r\n"),
}
# Cases that start the listener themselves.
OWN_START = {"port_in_use", "listen_ipv6", "listen_address", "listen_bad"}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print("usage: oxn_it.py WS_OXN CASE (%s)" % ", ".join(CASES))
        return 2
    enter_namespace()
    binary, name = os.path.abspath(sys.argv[1]), sys.argv[2]
    func, ini = CASES[name]

    def too_long(signum, frame):
        raise AssertionError("the case took longer than 60 s")

    signal.signal(signal.SIGALRM, too_long)
    signal.alarm(60)
    tmp = tempfile.mkdtemp(prefix="oxn_it_")
    lst = None
    try:
        if "{cert}" in ini:
            ini = ini.format(cert=make_certificate(tmp), key=os.path.join(tmp, "key.pem"),
                             joepw="{CRYPT}" + crypt_hash("secret"))
        lst = Listener(binary, tmp, ini)
        if name not in OWN_START:
            lst.start()
        func(lst)
        lst.stop()
        print("%s: passed" % name)
        return 0
    except AssertionError as e:
        print("%s: FAILED: %s" % (name, e))
        if lst:
            print("---- ws_oxn output (last lines) ----")
            print("\n".join(lst.lines[-60:]))
        return 1
    finally:
        if lst and lst.proc and lst.proc.poll() is None:
            lst.proc.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
