"""The delivery agent run as a program, judged by real SMTP peers.

Runs inside the private namespaces that tests/support/netns.sh makes: mailhost.test is this
host (127.0.0.1), far.test (127.0.0.2) and gw.test (127.0.0.4) are aiosmtpd
servers, refuse.test (127.0.0.3) is one that refuses recipients for now (451)
until told otherwise, slow.test (127.0.0.5) accepts connections and never speaks, and
dead.test (127.0.0.9) cannot be reached at all. tls.test (127.0.0.6) offers
STARTTLS, old.test (127.0.0.7) knows only HELO, and badtls.test (127.0.0.8)
offers STARTTLS but fails every handshake. The test hosts listen on the
port that the namespace's service table gives SMTP clients (2525).
"""
import os
import poplib
import re
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from aiosmtpd.controller import Controller

BIN = os.environ.get("WS_BIN", "")
PEER_PORT = 2525
OXD = os.path.join(BIN, "ws_oxd")
OXN = os.path.join(BIN, "ws_oxn")
OXR = os.path.join(BIN, "ws_oxr")


class Recorder:
    """An SMTP peer that keeps what it receives and may refuse recipients."""

    def __init__(self):
        self.messages = []
        self.tls = []  # per message: whether it came over TLS
        self.refuse = False
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refuse:
            return "451 mailbox busy, try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content.decode("latin-1")))
            self.tls.append(session.ssl is not None)
        return "250 Message accepted"

    def take(self):
        with self.lock:
            got, self.messages = self.messages, []
        return got


class SilentPeer:
    """Accepts connections and never answers."""

    def __init__(self, addr):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, PEER_PORT))
        self.sock.listen(5)
        self.conns = []
        self.accepted = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            self.accepted.set()

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        self.sock.close()
        for c in self.conns:
            c.close()


PEERS = {}


class OldPeer:
    """A peer of the old protocol, or one whose TLS is broken: a line-by-line
    SMTP server that answers EHLO with 500 (old) or offers STARTTLS and then
    sends junk in place of a handshake (broken)."""

    def __init__(self, addr, broken_tls=False):
        self.broken_tls = broken_tls
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, PEER_PORT))
        self.sock.listen(5)
        self.messages = []
        self.commands = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        f = c.makefile("rwb")
        try:
            f.write(b"220 old.test ready\r\n")
            f.flush()
            data = None
            for raw in f:
                line = raw.rstrip(b"\r\n")
                if data is not None:
                    if line == b".":
                        self.messages.append(b"".join(data))
                        data = None
                        f.write(b"250 kept\r\n")
                    else:
                        data.append(raw)
                    f.flush()
                    continue
                word = line[:4].upper()
                self.commands.append(line.decode("latin-1"))
                if word == b"EHLO":
                    f.write(b"250-badtls.test\r\n250 STARTTLS\r\n" if self.broken_tls else b"500 what?\r\n")
                elif word == b"STAR":
                    f.write(b"220 go ahead\r\n")
                    f.flush()
                    c.sendall(b"this is no TLS at all\r\n" * 4)
                    break
                elif word == b"DATA":
                    data = []
                    f.write(b"354 go on\r\n")
                elif word == b"QUIT":
                    f.write(b"221 bye\r\n")
                    f.flush()
                    break
                else:
                    f.write(b"250 ok\r\n")
                f.flush()
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()


CERTDIR = None
OLD = {}


def start_peer(name, addr, tls_context=None):
    rec = Recorder()
    kw = {"tls_context": tls_context} if tls_context else {}
    ctl = Controller(rec, hostname=addr, port=PEER_PORT, **kw)
    ctl.start()
    PEERS[name] = (rec, ctl)
    return rec


def setUpModule():
    if os.environ.get("WS_IN_NETNS") != "1":
        raise unittest.SkipTest("needs the private namespaces of tests/support/netns.sh")
    start_peer("far", "127.0.0.2")
    start_peer("refuse", "127.0.0.3").refuse = True
    start_peer("gw", "127.0.0.4")
    global CERTDIR
    CERTDIR = tempfile.mkdtemp(prefix="oxd_cert_")
    cert, key = os.path.join(CERTDIR, "cert.pem"), os.path.join(CERTDIR, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=tls.test"], check=True,
                   capture_output=True)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    start_peer("tls", "127.0.0.6", ctx)
    OLD["old"] = OldPeer("127.0.0.7")
    OLD["badtls"] = OldPeer("127.0.0.8", broken_tls=True)


def tearDownModule():
    for rec, ctl in PEERS.values():
        ctl.stop()
    for peer in OLD.values():
        peer.close()
    shutil.rmtree(CERTDIR, ignore_errors=True)


class Installation(unittest.TestCase):
    """A fresh mail directory with users root, joe and ann."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="oxd_it_")
        # A cleanup, not tearDown: it runs also when the set-up fails.
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.mail = os.path.join(self.dir, "MAIL")
        self.spool = os.path.join(self.mail, "SPOOL")
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "xdg"),
                        XDG_DATA_HOME=os.path.join(self.dir, "xdg"))
        with open(os.path.join(self.dir, "WS_ORVEX.INI"), "w", newline="") as f:
            f.write("[_GLOBAL]\r\nMAILDIR=%s\r\n" % self.mail)
        self.oxd("-sq x")  # the first start makes the tree
        with open(os.path.join(self.mail, "CFG", "USERS.SYS"), "w", newline="") as f:
            f.write("root\r\njoe\r\nann\r\n")
        for rec, _ in PEERS.values():
            rec.take()
            rec.tls = []
        for peer in OLD.values():
            peer.messages.clear()
            peer.commands.clear()
        PEERS["refuse"][0].refuse = True
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()

    # ---- helpers ----------------------------------------------------------

    def oxd(self, cmdline, timeout=30):
        """Runs ws_oxd with one command-line text, as the other programs start it."""
        r = subprocess.run([OXD, cmdline], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, errors="replace", timeout=timeout)
        return r.stdout

    def ini(self, section, key, value):
        path = os.path.join(self.dir, "WS_ORVEX.INI")
        with open(path, newline="") as f:
            text = f.read()
        if "[%s]" % section not in text:
            text += "[%s]\r\n" % section
        lines = text.split("\r\n")
        out, current = [], None
        done = False
        for line in lines:
            if line.startswith("["):
                if current == section and not done:
                    out.append("%s=%s" % (key, value))
                    done = True
                current = line.strip("[]")
            if current == section and line.lower().startswith(key.lower() + "="):
                continue
            out.append(line)
        if not done:
            out.append("%s=%s" % (key, value))
        with open(path, "w", newline="") as f:
            f.write("\r\n".join(l for l in out if l != "") + "\r\n")

    def letter(self, name="letter.txt", text="Hello there.\r\n.a dotted line\r\nFrom the start\r\n"):
        path = os.path.join(self.dir, name)
        with open(path, "w", newline="") as f:
            f.write(text)
        return path

    def mailbox(self, user):
        path = os.path.join(self.mail, user)
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            data = f.read().decode("latin-1")
        parts = re.split(r"(?m)^From ", data)
        self.assertEqual(parts[0], "", "mailbox must start with a separator")
        return ["From " + p for p in parts[1:]]

    def wait_for(self, cond, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            if cond():
                return True
            time.sleep(0.05)
        return False

    def entries(self):
        return sorted(n for n in os.listdir(self.spool) if n.upper() != "SYSLOG")

    def headers(self):
        return [n for n in self.entries() if n.upper().startswith("QHDR")]

    def envelope(self, name):
        """The lines of a header, without the failure lines (F) of its
        deferred recipients (the queue listing's test looks at those)."""
        with open(os.path.join(self.spool, name), newline="") as f:
            return [line for line in f.read().split("\r\n")[:-1] if not line.startswith("F")]

    def assertNoLocks(self):
        self.assertEqual(os.listdir(os.path.join(self.mail, "LOCKS")), [])

    def make_entry(self, number, recips, sender="<root>", body="Subject: made\r\n\r\nhand made\r\n"):
        bdy = os.path.join(self.spool, "DBDY%04X.SMT" % number)
        hdr = os.path.join(self.spool, "QHDR%04X.SMT" % number)
        with open(bdy, "w", newline="") as f:
            f.write(body)
        with open(hdr, "w", newline="") as f:
            f.write("Q%s\r\nS%s\r\n" % (bdy, sender) + "".join("R%s\r\n" % r for r in recips))
        return hdr


class ComposeAndDeliver(Installation):
    def test_file_to_a_local_user(self):
        path = self.letter()
        out = self.oxd("-f %s -t joe -s \x7fA - subject\x7f -r" % path)
        self.assertIn("completed queue request", out)
        msgs = self.mailbox("joe")
        self.assertEqual(len(msgs), 1)
        m = msgs[0]
        self.assertRegex(m, r"^From <root> \w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4}\r\n")
        self.assertIn("\r\nSubject: A - subject\r\n", m)
        self.assertIn("\r\nTo: joe\r\n", m)
        self.assertIn("\r\nRegistered:         \r\n\r\nHello there.\r\n.a dotted line\r\n>From the start\r\n", m)
        self.assertEqual(self.entries(), [])
        self.assertTrue(os.path.exists(path))
        self.assertNoLocks()
        with open(os.path.join(self.dir, "aliases.txt"), newline="") as f:
            self.assertEqual(f.read(), "joe\r\n")

    def test_temporary_file_is_deleted(self):
        path = self.letter("REPLY.TMP")
        self.oxd("-f %s -t ann -s x" % path)
        self.assertFalse(os.path.exists(path))
        self.assertEqual(len(self.mailbox("ann")), 1)

    def test_remote_recipient_and_transparency(self):
        self.oxd("-f %s -t \x7fJane <jane@far.test>\x7f -s remote" % self.letter())
        got = PEERS["far"][0].take()
        self.assertEqual(len(got), 1)
        mail_from, rcpts, content = got[0]
        # A sender without a domain goes out qualified with the host name.
        self.assertEqual(mail_from, "root@mailhost.test")
        self.assertEqual(rcpts, ["jane@far.test"])
        self.assertIn("\r\n.a dotted line\r\n", content.replace("\n", "\r\n").replace("\r\r\n", "\r\n"))
        self.assertEqual(self.entries(), [])
        self.assertNoLocks()

    def test_gone_file_queues_nothing(self):
        out = self.oxd("-f %s -t joe -s x" % os.path.join(self.dir, "nothing.txt"))
        self.assertIn("File send error of", out)
        self.assertEqual(self.entries(), [])

    def test_hyphen_inside_a_word_stays_in_the_recipient(self):
        # A hyphen inside a word is no option: the recipient stays whole
        # (it cannot be looked up here, so it stays queued as given).
        out = self.oxd("-f %s -t user@unreachable-dns.test -s re-sent" % self.letter())
        self.assertNotIn("unknown arg", out)
        recips = [l for h in self.headers() for l in self.envelope(h) if l.startswith("R")]
        self.assertEqual(recips, ["R<user@unreachable-dns.test>"])

    def test_unreadable_command_line_sends_nothing(self):
        r = subprocess.run([OXD, "-f %s -t joe -x -s never" % self.letter()], cwd=self.dir, env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("WS_ORVEX unknown arg", r.stdout)
        self.assertIn("nothing sent", r.stdout)
        self.assertEqual(self.entries(), [])
        self.assertEqual(self.mailbox("joe"), [])
        # An option letter the agent does not have: refused before anything runs.
        r = subprocess.run([OXD, "-f %s -t joe -z" % self.letter()], cwd=self.dir, env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertIn("ws_oxd: unknown option -z", r.stderr)

    def test_jobs_without_a_person_end(self):
        for cmd in ("SEND", "-t joe -s x", "-i %s" % self.letter(), "-qr -x", "-sq x"):
            self.oxd(cmd, timeout=15)


class FailuresStayQueued(Installation):
    def test_refused_dead_and_unknown_then_retried(self):
        hdr = self.make_entry(0x0101, ["<joe>", "<bob@refuse.test>", "<carl@dead.test>",
                                       "<dan@nowhere.test>", "<jane@far.test>"])
        out = self.oxd(hdr)
        self.assertIn("errexit 4", out)
        self.assertIn("Unknown host nowhere.test R=dan@nowhere.test S=<root>", out)
        self.assertIn("retrying host lookup for nowhere.test", out)
        self.assertRegex(out, r"can't connect: ")
        self.assertIn("completed queue request %s (5/2/3)" % hdr, out)
        self.assertEqual(self.envelope("QHDR0101.SMT")[1:],
                         ["S<root>", "R<bob@refuse.test>", "R<carl@dead.test>", "R<dan@nowhere.test>"])
        self.assertEqual(len(self.mailbox("joe")), 1)
        self.assertEqual(len(PEERS["far"][0].take()), 1)
        self.assertNoLocks()

        # The refusing peer now takes mail, and the gateway carries the
        # unknown host's mail; the dead host stays.
        PEERS["refuse"][0].refuse = False
        self.ini("_SMTP", "GATE", "gw.test")
        out = self.oxd("-qr -x")
        self.assertIn("sending mail for dan@nowhere.test by way of gw.test", out)
        self.assertEqual([m[1] for m in PEERS["refuse"][0].take()], [["bob@refuse.test"]])
        self.assertEqual([m[1] for m in PEERS["gw"][0].take()], [["dan@nowhere.test"]])
        self.assertEqual(self.envelope("QHDR0101.SMT")[1:], ["S<root>", "R<carl@dead.test>"])
        self.assertEqual(len(self.mailbox("joe")), 1)
        self.assertNoLocks()

    def test_direct_off_sends_everything_through_the_gateway(self):
        self.ini("_SMTP", "DIRECT", "0")
        self.ini("_SMTP", "GATE", "gw.test")
        self.oxd(self.make_entry(0x0102, ["<jane@far.test>", "<ann>"]))
        self.assertEqual([m[1] for m in PEERS["gw"][0].take()], [["jane@far.test"]])
        self.assertEqual(PEERS["far"][0].take(), [])
        self.assertEqual(len(self.mailbox("ann")), 1)
        self.assertEqual(self.entries(), [])

    def test_mailbox_that_cannot_be_written(self):
        os.mkdir(os.path.join(self.mail, "joe"))  # in the way of the mailbox file
        hdr = self.make_entry(0x0103, ["<joe>", "<ann>"])
        out = self.oxd(hdr)
        self.assertIn("Local failed to joe from <root>", out)
        self.assertEqual(self.envelope("QHDR0103.SMT")[2:], ["R<joe>"])
        os.rmdir(os.path.join(self.mail, "joe"))
        self.oxd("-qr -x")
        self.assertEqual(len(self.mailbox("joe")), 1)
        self.assertEqual(len(self.mailbox("ann")), 1)
        self.assertEqual(self.entries(), [])
        self.assertNoLocks()

    def test_full_disk_leaves_the_mailbox_as_it_was(self):
        small = os.path.join(self.dir, "small")
        os.mkdir(small)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", small], check=True)
        try:
            box = os.path.join(self.mail, "joe")
            before = "From <a> Mon Jan 01 00:00:00 2024\r\nan older message\r\n"
            with open(os.path.join(small, "joe"), "w", newline="") as f:
                f.write(before)
            open(box, "w").close()
            subprocess.run(["mount", "--bind", os.path.join(small, "joe"), box], check=True)
            try:
                hdr = self.make_entry(0x0104, ["<joe>"], body="Subject: big\r\n\r\n" + "x" * 200000 + "\r\n")
                out = self.oxd(hdr)
                self.assertIn("Local failed to joe from <root>", out)
                with open(box, newline="") as f:
                    self.assertEqual(f.read(), before)
                self.assertEqual(self.envelope("QHDR0104.SMT")[2:], ["R<joe>"])
            finally:
                subprocess.run(["umount", box], check=True)
        finally:
            subprocess.run(["umount", small], check=True)

    def test_missing_body_sends_no_empty_message(self):
        hdr = self.make_entry(0x0105, ["<jane@far.test>", "<joe>"])
        os.remove(os.path.join(self.spool, "DBDY0105.SMT"))
        out = self.oxd(hdr)
        self.assertIn("failed to open file", out)
        self.assertNotIn("Connected to", out)
        self.assertEqual(PEERS["far"][0].take(), [])
        self.assertEqual(self.mailbox("joe"), [])
        self.assertEqual(self.envelope("QHDR0105.SMT")[2:], ["R<jane@far.test>", "R<joe>"])


class Tls(Installation):
    def test_starttls_where_offered_helo_where_ehlo_is_refused(self):
        hdr = self.make_entry(0x0201, ["<ann@tls.test>", "<bob@old.test>", "<carl@badtls.test>"])
        out = self.oxd(hdr)
        self.assertIn("completed queue request %s (3/3/0)" % hdr, out)
        # STARTTLS used, and the log says so.
        self.assertRegex(out, r'OUT> "STARTTLS"')
        self.assertRegex(out, r"\[\d+\] TLS started: TLSv1\.[23] ")
        self.assertEqual([m[1] for m in PEERS["tls"][0].take()], [["ann@tls.test"]])
        self.assertEqual(PEERS["tls"][0].tls, [True])
        # The old peer: EHLO refused, HELO, delivered.
        self.assertEqual(len(OLD["old"].messages), 1)
        self.assertEqual([c.split()[0] for c in OLD["old"].commands][:3], ["EHLO", "HELO", "MAIL"])
        # A failed handshake: the message goes in the clear on a new connection.
        self.assertIn("TLS handshake failed", out)
        self.assertEqual(len(OLD["badtls"].messages), 1)
        self.assertEqual(OLD["badtls"].commands.count("STARTTLS"), 1)
        self.assertEqual(self.entries(), [])

    def test_gatetls_requires_tls_for_the_gateway(self):
        self.ini("_SMTP", "DIRECT", "0")
        self.ini("_SMTP", "GATE", "gw.test")
        self.ini("_SMTP", "GATETLS", "1")
        hdr = self.make_entry(0x0202, ["<jane@far.test>"])
        out = self.oxd(hdr)
        self.assertIn("the gateway offers no STARTTLS, and _SMTP GATETLS requires it", out)
        self.assertEqual(PEERS["gw"][0].take(), [])
        self.assertEqual(self.envelope("QHDR0202.SMT")[1:], ["S<root>", "R<jane@far.test>"])
        self.ini("_SMTP", "GATE", "tls.test")
        out = self.oxd("-qr -x")
        self.assertEqual([m[1] for m in PEERS["tls"][0].take()], [["jane@far.test"]])
        self.assertEqual(PEERS["tls"][0].tls, [True])
        self.assertEqual(self.entries(), [])

    def test_gatetls_2_checks_the_gateways_certificate_and_name(self):
        self.ini("_SMTP", "DIRECT", "0")
        self.ini("_SMTP", "GATETLS", "2")
        self.make_entry(0x0203, ["<jane@far.test>"])
        trusted = os.path.join(CERTDIR, "cert.pem")
        rows = [
            # (gateway, trust file, delivered)
            ("tls.test", None, False),          # a certificate the system does not trust
            ("127.0.0.6", trusted, False),      # trusted, but it does not name the gateway
            ("gw.test", trusted, False),        # no STARTTLS at all
            ("tls.test", trusted, True),
        ]
        for gate, trust, delivered in rows:
            with self.subTest(gate=gate, trust=trust):
                self.ini("_SMTP", "GATE", gate)
                self.env.pop("SSL_CERT_FILE", None)
                if trust:
                    self.env["SSL_CERT_FILE"] = trust
                out = self.oxd("-qr -x")
                got = [m[1] for m in PEERS["tls"][0].take()] + [m[1] for m in PEERS["gw"][0].take()]
                self.assertEqual(got, [["jane@far.test"]] if delivered else [], out)
                self.assertEqual(self.entries() == [], delivered, out)
        self.env.pop("SSL_CERT_FILE", None)


class KilledAgent(Installation):
    def test_sigkill_mid_run_then_queue_run_delivers_everyone(self):
        slow = SilentPeer("127.0.0.5")
        try:
            hdr = self.make_entry(0x0201, ["<joe>", "<jane@far.test>", "<bob@slow.test>", "<ann>", "<root>"])
            p = subprocess.Popen([OXD, hdr], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(p)
            self.assertTrue(slow.accepted.wait(20), "the agent never reached the silent host")
            p.send_signal(signal.SIGKILL)
            p.wait()
        finally:
            slow.close()
        # The header tells what the killed run delivered: the mailbox
        # delivery counts while the commit mark placed with it exists.
        local, remote = self.envelope("QHDR0201.SMT")[-2:]
        self.assertRegex(local, r"^\+delivered 0 .*\\LOCKS\\~commit-[^\\]*\.LCK$")
        self.assertTrue(os.path.exists(os.path.join(self.mail, "LOCKS", local.rsplit("\\", 1)[1])))
        self.assertEqual(remote, "+delivered 1")
        self.assertEqual(len(self.mailbox("joe")), 1)
        self.assertEqual(len(PEERS["far"][0].take()), 1)

        # slow.test now answers with a real server.
        start_peer("slow", "127.0.0.5")
        try:
            out = self.oxd("-qr -x")
            self.assertIn("resuming interrupted queue request", out)
            self.assertEqual([m[1] for m in PEERS["slow"][0].take()], [["bob@slow.test"]])
        finally:
            PEERS.pop("slow")[1].stop()
        self.assertEqual(len(self.mailbox("joe")), 1)
        self.assertEqual(len(self.mailbox("ann")), 1)
        self.assertEqual(len(self.mailbox("root")), 1)
        self.assertEqual(PEERS["far"][0].take(), [])
        self.assertEqual(self.entries(), [])
        self.assertNoLocks()


    def test_sigterm_ends_the_job_and_keeps_what_was_not_delivered(self):
        slow = SilentPeer("127.0.0.5")
        try:
            hdr = self.make_entry(0x0202, ["<joe>", "<bob@slow.test>", "<ann>"])
            p = subprocess.Popen([OXD, hdr], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.procs.append(p)
            self.assertTrue(slow.accepted.wait(20), "the agent never reached the silent host")
            t0 = time.time()
            p.send_signal(signal.SIGTERM)
            out, _ = p.communicate(timeout=10)
            self.assertLess(time.time() - t0, 5)
        finally:
            slow.close()
        self.assertIn("completed queue request %s (3/1/2)" % hdr, out)
        self.assertEqual(self.envelope("QHDR0202.SMT")[2:], ["R<bob@slow.test>", "R<ann>"])
        self.assertEqual(len(self.mailbox("joe")), 1)
        self.assertEqual(self.mailbox("ann"), [])
        self.assertNoLocks()


@unittest.skipUnless(os.path.exists(OXN), "the SMTP listener is not built")
class EndToEnd(Installation):
    def start_listener(self):
        p = subprocess.Popen([OXN], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", 25), timeout=1).close()
                return p
            except OSError:
                time.sleep(0.05)
        self.fail("the listener does not listen")

    def test_smtp_client_to_listener_to_mailbox_and_remote(self):
        p = self.start_listener()
        try:
            with smtplib.SMTP("127.0.0.1", 25, local_hostname="client.test") as s:
                s.sendmail("sender@client.test", ["joe", "<jane@far.test>"],
                           "Subject: through\r\n\r\nend to end\r\n.dot\r\n")
            self.assertTrue(self.wait_for(lambda: len(self.mailbox("joe")) == 1))
            self.assertTrue(self.wait_for(lambda: self.entries() == []))
            got = PEERS["far"][0].take()
            self.assertEqual(len(got), 1)
            self.assertIn("end to end", got[0][2])
            m = self.mailbox("joe")[0]
            self.assertTrue(m.startswith("From <sender@client.test> "))
            self.assertRegex(m, r"Received: from \S+ \(\[127\.0\.0\.1\]\) by mailhost\.test ")
            self.assertIn("\r\n.dot\r\n", m)
            self.assertTrue(self.wait_for(lambda: os.listdir(os.path.join(self.mail, "LOCKS")) == []))
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait(10)

    def test_one_mailbox_spelled_four_ways_gets_one_copy(self):
        self.ini("_aliases", "boss", "JOE")
        p = self.start_listener()
        try:
            with smtplib.SMTP("127.0.0.1", 25, local_hostname="client.test") as s:
                s.sendmail("sender@client.test", ["<joe@mailhost.test>", "<JOE@mailhost.test>", "<joe>",
                                                  "<joe@[127.0.0.1]>", "<boss>", "<ann>"],
                           "Subject: once\r\n\r\none copy each\r\n")
            self.assertTrue(self.wait_for(lambda: self.entries() == []))
            self.assertEqual(len(self.mailbox("joe")), 1)
            self.assertEqual(len(self.mailbox("ann")), 1)
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait(10)


class OneCopyPerUser(Installation):
    """Recipients of one message that resolve to the same local user: one
    copy, however the entry came to hold them and however it is processed."""

    SPELLINGS = ["<joe@mailhost.test>", "<JOE@mailhost.test>", "<joe>", "<joe@[127.0.0.1]>", "<boss>"]

    def setUp(self):
        super().setUp()
        self.ini("_aliases", "boss", "<Joe>")

    def test_each_entry_alone_and_in_a_queue_run(self):
        out = self.oxd(self.make_entry(1, self.SPELLINGS + ["<root>"]))
        self.assertEqual(out.count("joe has the message already"), 4, out)
        self.assertEqual(len(self.mailbox("joe")), 1)
        self.assertEqual(len(self.mailbox("root")), 1)
        # A queue run delivers into one batch of mailbox appends: the copy
        # that the others share is synced with them.
        for n in (2, 3):
            self.make_entry(n, list(reversed(self.SPELLINGS)))
        self.oxd("-qr -x")
        self.assertEqual(self.entries(), [])
        self.assertEqual(len(self.mailbox("joe")), 3)
        self.assertNoLocks()

    def test_an_entry_taken_up_again_knows_who_had_it(self):
        hdr = self.make_entry(4, ["<joe@mailhost.test>", "<ann>"] + self.SPELLINGS[1:])
        with open(hdr, "a", newline="") as f:
            f.write("+delivered 0\r\n")  # an earlier run delivered to joe and was killed
        self.oxd(hdr)
        self.assertEqual(self.entries(), [])
        self.assertEqual(self.mailbox("joe"), [])
        self.assertEqual(len(self.mailbox("ann")), 1)


@unittest.skipUnless(os.path.exists(OXR), "the POP3 server is not built")
class UniqueIds(Installation):
    """POP3 unique ids of mail the agent delivers: the same message keeps its
    id across sessions, across the agent's later appends and after another
    message is deleted; equal texts delivered twice get two ids."""

    def uids(self):
        pop = poplib.POP3("127.0.0.1", 110, timeout=10)
        pop.user("joe")
        pop.pass_("secret")
        ids = [line.split()[1] for line in pop.uidl()[1]]
        return pop, ids

    def test_ids_stay_across_deliveries_sessions_and_deletions(self):
        self.ini("joe", "PASSWORD", "secret")
        path = self.letter(text="the same text\r\n")
        for _ in range(2):
            self.assertIn("completed queue request", self.oxd("-f %s -t joe -s same" % path))
        p = subprocess.Popen([OXR], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        def listening():
            with socket.socket() as probe:
                return probe.connect_ex(("127.0.0.1", 110)) == 0

        self.assertTrue(self.wait_for(listening))
        pop, first = self.uids()
        pop.quit()
        self.assertEqual(len(first), 2)
        self.assertNotEqual(first[0], first[1])
        self.assertIn("completed queue request", self.oxd("-f %s -t joe -s later" % self.letter(text="later\r\n")))
        pop, grown = self.uids()
        self.assertEqual(grown[:2], first)
        self.assertEqual(len(grown), 3)
        self.assertNotIn(grown[2], first)
        pop.dele(1)
        pop.quit()
        self.assertTrue(self.wait_for(lambda: len(self.mailbox("joe")) == 2))
        self.assertTrue(self.wait_for(lambda: os.listdir(os.path.join(self.mail, "LOCKS")) == []))
        pop, after = self.uids()
        pop.quit()
        self.assertEqual(after, grown[1:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
