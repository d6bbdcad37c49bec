"""Delivery to mail domains and the reports on what failed, judged by a DNS
server and SMTP peers of the test's own.

Runs inside the private namespaces that tests/support/netns.sh makes. A DNS server (dnslib)
on 127.0.0.53 serves the test domains and /etc/resolv.conf (the namespace's
own copy) names it. SMTP peers (aiosmtpd) listen on the port the namespace's
service table gives SMTP clients (2525):
  127.0.0.7  lo.pref.test       takes everything
  127.0.0.8  hi.pref.test       takes everything (also nomx.test's address)
  127.0.0.3  rej.test           answers RCPT with the reply it is given
  127.0.0.6  mx1.mx.test        nothing listens: connections are refused
  127.0.0.4  mx.par.test        takes everything, slowly (counts sessions at once)
  127.0.0.5  seven.test         offers no 8BITMIME; answers MAIL with the reply it is given
  ::1        six.v6only.test    takes everything (IPv6 only)
mx.dual.test has an IPv6 address (fd00::7, given to lo here) and an IPv4 one
(127.0.0.2); the test that uses it serves only the one tried second.
"""
import asyncio
import collections
import email
import email.policy
import email.utils
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from aiosmtpd.controller import Controller
from dnslib import A, AAAA, MX, QTYPE, RCODE, RR, TXT
from dnslib.server import BaseResolver, DNSLogger, DNSServer

BIN = os.environ.get("WS_BIN", "")
OXD = os.path.join(BIN, "ws_oxd")
OXN = os.path.join(BIN, "ws_oxn")
OUTSIDE = "192.0.2.10"  # a client address outside RELAYNETS
PEER_PORT = 2525
DNS_ADDR = "127.0.0.53"

ZONE = [
    # preference order: the lower value wins, whatever the answer's order
    ("pref.test", "MX", (20, "hi.pref.test")),
    ("pref.test", "MX", (10, "lo.pref.test")),
    ("lo.pref.test", "A", "127.0.0.7"),
    ("hi.pref.test", "A", "127.0.0.8"),
    # the first mail host refuses the connection: the next one takes it
    ("mx.test", "MX", (10, "mx1.mx.test")),
    ("mx.test", "MX", (20, "hi.pref.test")),
    ("mx1.mx.test", "A", "127.0.0.6"),
    # no MX: the domain's own address
    ("nomx.test", "A", "127.0.0.8"),
    # null MX: no mail at all
    ("nullmx.test", "MX", (0, ".")),
    ("nullmx.test", "A", "127.0.0.8"),
    ("rej.test", "MX", (10, "rej.test")),
    ("rej.test", "A", "127.0.0.3"),
    # a mail host at an address of this machine that is not its name's
    ("loop.test", "MX", (10, "mx.loop.test")),
    ("mx.loop.test", "A", "127.0.0.6"),
    ("par.test", "MX", (10, "mx.par.test")),
    ("mx.par.test", "A", "127.0.0.4"),
    # a 4xx at RCPT or MAIL: the next mail host gets its turn
    ("rcpt4.test", "MX", (10, "rej.test")),
    ("rcpt4.test", "MX", (20, "hi.pref.test")),
    ("mail4.test", "MX", (10, "seven.test")),
    ("mail4.test", "MX", (20, "lo.pref.test")),
    # equal preference: either host, in a random order
    ("eq.test", "MX", (10, "lo.pref.test")),
    ("eq.test", "MX", (10, "hi.pref.test")),
    ("seven.test", "MX", (10, "seven.test")),
    ("seven.test", "A", "127.0.0.5"),
    # IPv6: a mail host with only an AAAA record; one with both
    ("v6only.test", "MX", (10, "six.v6only.test")),
    ("six.v6only.test", "AAAA", "::1"),
    ("dual.test", "MX", (10, "mx.dual.test")),
    ("mx.dual.test", "AAAA", "fd00::7"),
    ("mx.dual.test", "A", "127.0.0.2"),
]
SERVFAIL = {"broken.test"}
QUESTIONS = collections.Counter()  # (name, type) -> times asked


class Zone(BaseResolver):
    def resolve(self, request, handler):
        reply = request.reply()
        name = str(request.q.qname).rstrip(".").lower()
        qtype = QTYPE[request.q.qtype]
        QUESTIONS[(name, qtype)] += 1
        if name in SERVFAIL:
            reply.header.rcode = RCODE.SERVFAIL
            return reply
        known = [r for r in ZONE if r[0] == name]
        if not known:
            reply.header.rcode = RCODE.NXDOMAIN
            return reply
        for _, rtype, value in known:
            if rtype != qtype:
                continue
            if rtype == "MX":
                reply.add_answer(RR(name, QTYPE.MX, ttl=60, rdata=MX(value[1], value[0])))
            elif rtype == "TXT":
                # strings of at most 255 bytes, as a TXT record holds them
                chunks = [value[i:i + 255].encode() for i in range(0, len(value), 255)]
                reply.add_answer(RR(name, QTYPE.TXT, ttl=60, rdata=TXT(chunks)))
            elif rtype == "AAAA":
                reply.add_answer(RR(name, QTYPE.AAAA, ttl=60, rdata=AAAA(value)))
            else:
                reply.add_answer(RR(name, QTYPE.A, ttl=60, rdata=A(value)))
        return reply


class Recorder:
    def __init__(self):
        self.messages = []
        self.reply = None  # a refusal for RCPT, or None to take it
        self.mail_options = []  # the MAIL parameters of each message taken
        self.lock = threading.Lock()

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if getattr(self, "mail_reply", None):
            return self.mail_reply
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.reply:
            return self.reply
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.messages.append((envelope.mail_from, list(envelope.rcpt_tos),
                                  envelope.content.decode("latin-1")))
            self.mail_options.append(list(envelope.mail_options))
        return "250 Message accepted"

    def take(self):
        with self.lock:
            got, self.messages = self.messages, []
        return got


class SevenBitRecorder(Recorder):
    """A server of the time before 8BITMIME."""

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return [r for r in responses if "8BITMIME" not in r]


class SlowRecorder(Recorder):
    """Takes each message after a pause, and counts the messages it was
    taking at once."""

    def __init__(self):
        super().__init__()
        self.active = 0
        self.peak = 0
        self.hold = False  # while set, no message is taken: its sender waits

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.active += 1
            self.peak = max(self.peak, self.active)
        await asyncio.sleep(0.2)
        while self.hold:
            await asyncio.sleep(0.01)
        with self.lock:
            self.active -= 1
        return await super().handle_DATA(server, session, envelope)


PEERS = {}
CONTROLLERS = []
DNS = []


def setUpModule():
    if os.environ.get("WS_IN_NETNS") != "1":
        raise unittest.SkipTest("needs the private namespaces of tests/support/netns.sh")
    server = DNSServer(Zone(), address=DNS_ADDR, port=53,
                       logger=DNSLogger("-request,-reply,-truncated,-data,-recv,-send", False))
    server.start_thread()
    DNS.append(server)
    # The namespace's own resolver configuration (bind-mounted over the
    # machine's) names the test's server.
    with open("/etc/resolv.conf", "w") as f:
        f.write("nameserver %s\noptions timeout:2 attempts:2\n" % DNS_ADDR)
    subprocess.run(["ip", "-6", "addr", "add", "fd00::7/128", "dev", "lo", "nodad"], check=True)
    for name, addr in (("lo", "127.0.0.7"), ("hi", "127.0.0.8"), ("rej", "127.0.0.3"), ("par", "127.0.0.4"),
                       ("seven", "127.0.0.5"), ("six", "::1")):
        rec = SlowRecorder() if name == "par" else SevenBitRecorder() if name == "seven" else Recorder()
        ctl = Controller(rec, hostname=addr, port=PEER_PORT)
        ctl.start()
        PEERS[name] = rec
        CONTROLLERS.append(ctl)


def tearDownModule():
    for ctl in CONTROLLERS:
        ctl.stop()
    for s in DNS:
        s.stop()


def parse(text):
    """A message as a mail program reads it; every defect is a failure."""
    msg = email.message_from_string(text.replace("\r\n", "\n"), policy=email.policy.default)
    defects = [(part.get_content_type(), d) for part in msg.walk() for d in part.defects]
    return msg, defects


class Installation(unittest.TestCase):
    """A fresh mail directory with users root, joe and ann."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="oxd_mx_")
        # A cleanup, not tearDown: it runs also when the set-up fails.
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.mail = os.path.join(self.dir, "MAIL")
        self.spool = os.path.join(self.mail, "SPOOL")
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "xdg"),
                        XDG_DATA_HOME=os.path.join(self.dir, "xdg"), TZ="America/New_York")
        with open(os.path.join(self.dir, "WS_ORVEX.INI"), "w", newline="") as f:
            f.write("[_GLOBAL]\r\nMAILDIR=%s\r\n" % self.mail)
        self.oxd("-sq x")
        with open(os.path.join(self.mail, "CFG", "USERS.SYS"), "w", newline="") as f:
            f.write("root\r\njoe\r\nann\r\n")
        for rec in PEERS.values():
            rec.take()
            rec.reply = None
            rec.mail_reply = None
            rec.mail_options = []
            rec.peak = 0

    def oxd(self, cmdline, timeout=60):
        r = subprocess.run([OXD, cmdline], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, errors="replace", timeout=timeout)
        return r.stdout

    def ini(self, section, key, value):
        """Sets one key, in its section when the file has one."""
        path = os.path.join(self.dir, "WS_ORVEX.INI")
        with open(path, newline="") as f:
            lines = f.read().split("\r\n")
        head = "[%s]" % section
        if head not in lines:
            lines[-1:] = [head, ""]
        at = lines.index(head) + 1
        while at < len(lines) and lines[at] and not lines[at].startswith("["):
            if lines[at].lower().startswith(key.lower() + "="):
                del lines[at]
                continue
            at += 1
        lines.insert(lines.index(head) + 1, "%s=%s" % (key, value))
        with open(path, "w", newline="") as f:
            f.write("\r\n".join(lines))

    def mailbox(self, user):
        path = os.path.join(self.mail, user)
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            data = f.read().decode("latin-1")
        parts = re.split(r"(?m)^From ", data)
        self.assertEqual(parts[0], "")
        # each message without its separator line
        return [p.split("\r\n", 1)[1] for p in parts[1:]]

    def headers(self):
        return sorted(n for n in os.listdir(self.spool) if n.upper().startswith("QHDR"))

    def envelope(self, name):
        """The lines of a header, without the failure lines (F) of its
        deferred recipients (the queue listing's test looks at those)."""
        with open(os.path.join(self.spool, name), newline="") as f:
            return [line for line in f.read().split("\r\n")[:-1] if not line.startswith("F")]

    def make_entry(self, number, recips, sender="<root>", age_hours=0):
        bdy = os.path.join(self.spool, "DBDY%04X.SMT" % number)
        hdr = os.path.join(self.spool, "QHDR%04X.SMT" % number)
        with open(bdy, "w", newline="") as f:
            f.write("From: someone\r\nSubject: made %04X\r\nMessage-Id: <m%04X@x.test>\r\n\r\nhand made\r\n"
                    % (number, number))
        with open(hdr, "w", newline="") as f:
            f.write("Q%s\r\nS%s\r\n" % (bdy, sender) + "".join("R%s\r\n" % r for r in recips))
        if age_hours:
            t = time.time() - age_hours * 3600
            os.utime(bdy, (t, t))
        return hdr

    def report(self, text):
        """The parts of a delivery report, checked for form."""
        msg, defects = parse(text)
        self.assertEqual(defects, [])
        self.assertEqual(msg.get_content_type(), "multipart/report")
        self.assertEqual(msg.get_param("report-type"), "delivery-status")
        # the date of now in New York (the installation's zone), in December
        self.assertRegex(msg["Date"], r" -0500$")
        self.assertLess(abs(email.utils.parsedate_to_datetime(msg["Date"]).timestamp() - time.time()), 120)
        parts = list(msg.iter_parts())
        self.assertEqual([p.get_content_type() for p in parts],
                         ["text/plain", "message/delivery-status", "text/rfc822-headers"])
        # message/delivery-status: a block for the message, one per recipient
        blocks = parts[1].get_payload()
        per_msg, per_rcpt = blocks[0], blocks[1:]
        self.assertEqual(per_msg["Reporting-MTA"], "dns; mailhost.test")
        return msg, parts, per_rcpt


class MailHosts(Installation):
    def test_preference_order_fall_over_and_domain_without_mx(self):
        hdr = self.make_entry(0x0201, ["<a@pref.test>", "<b@mx.test>", "<c@nomx.test>"])
        out = self.oxd(hdr)
        self.assertEqual([m[1] for m in PEERS["lo"].take()], [["a@pref.test"]])
        self.assertEqual(sorted(m[1] for m in PEERS["hi"].take()), [["b@mx.test"], ["c@nomx.test"]])
        self.assertIn("completed queue request %s (3/3/0)" % hdr, out)
        # mx1.mx.test refused the connection before hi.pref.test took it
        self.assertRegex(out, r"can't connect: .*\n(.*\n)*Connected to 127\.0\.0\.8")
        self.assertEqual(self.headers(), [])
        self.assertEqual(self.mailbox("root"), [])

    def test_composed_message_reads_cleanly(self):
        letter = os.path.join(self.dir, "letter.txt")
        with open(letter, "w", newline="") as f:
            f.write("Hello.\r\n")
        before = time.time()
        self.oxd("-f %s -t \x7fa@pref.test b@pref.test\x7f -c \x7fjoe,ann\x7f -s \x7fdates and lists\x7f" % letter)
        got = PEERS["lo"].take()
        self.assertEqual(len(got), 2)
        mail_from, _, content = got[0]
        self.assertEqual(mail_from, "root@mailhost.test")
        msg, defects = parse(content)
        self.assertEqual(defects, [])
        self.assertEqual(msg["To"], "a@pref.test, b@pref.test")
        self.assertEqual(msg["CC"], "joe, ann")
        self.assertEqual([a for _, a in email.utils.getaddresses([msg["To"]])], ["a@pref.test", "b@pref.test"])
        date = email.utils.parsedate_to_datetime(msg["Date"])
        # New York in December: five hours behind, a four-digit year
        self.assertRegex(msg["Date"], r"^\w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d -0500$")
        self.assertLess(abs(date.timestamp() - before), 60)
        self.assertEqual(len(self.mailbox("joe")), 1)
        self.assertEqual(msg.get_content_type(), "text/plain")
        self.assertEqual(msg.get_content(), "Hello.\n")

    def test_eight_bit_text_and_a_long_line_read_back_as_written(self):
        text = "Gr\u00fc\u00dfe aus K\u00f6ln = 100 \u20ac\nFrom here on\n" + "x" * 1500 + "\nend \n"
        letter = os.path.join(self.dir, "letter.txt")
        with open(letter, "w", newline="", encoding="utf-8") as f:
            f.write(text.replace("\n", "\r\n"))
        subject = "\u00dcber die Stra\u00dfe"
        self.oxd(("-f %s -t a@pref.test -s \x7f" + subject + "\x7f") % letter)
        got = PEERS["lo"].take()
        self.assertEqual(len(got), 1)
        content = got[0][2]
        self.assertTrue(all(len(line) <= 998 for line in content.split("\r\n")))
        self.assertTrue(all(ord(c) < 128 for c in content))  # passes a server without 8BITMIME
        msg, defects = parse(content)
        self.assertEqual(defects, [])
        self.assertEqual(msg["Subject"], subject)
        self.assertEqual(msg.get_content_charset(), "utf-8")
        self.assertEqual(msg.get_content(), text)

    def test_eight_bit_message_is_declared_to_a_server_that_offers_8bitmime(self):
        self.make_entry(0x0202, ["<a@pref.test>"])
        bdy = os.path.join(self.spool, "DBDY0202.SMT")
        with open(bdy, "ab") as f:
            f.write("K\u00f6ln\r\n".encode("utf-8"))
        self.make_entry(0x0203, ["<b@pref.test>"])
        self.oxd("-qr -x")
        got = PEERS["lo"].take()
        self.assertEqual(sorted(zip([m[1][0] for m in got], PEERS["lo"].mail_options)),
                         [("a@pref.test", ["BODY=8BITMIME"]), ("b@pref.test", [])])
        self.assertIn("K\u00f6ln".encode("utf-8").decode("latin-1"), [m[2] for m in got if m[1] == ["a@pref.test"]][0])


class SmtpDetails(Installation):
    def test_temporary_refusals_move_on_and_equal_hosts_share(self):
        PEERS["rej"].reply = "451 4.3.0 not now"
        PEERS["seven"].mail_reply = "421 4.3.2 busy, try another"
        rows = [
            # (recipient, the peer that takes it)
            ("<a@rcpt4.test>", "hi"),  # 4xx at RCPT from the first host
            ("<b@mail4.test>", "lo"),  # 4xx at MAIL from the first host
        ]
        for n, (rcpt, peer) in enumerate(rows):
            with self.subTest(rcpt=rcpt):
                out = self.oxd(self.make_entry(0x0501 + n, [rcpt]))
                self.assertEqual([m[1] for m in PEERS[peer].take()], [[rcpt.strip("<>")]], out)
                self.assertIn("errexit 4", out)
                self.assertEqual(self.headers(), [])
        # Sixteen messages for hosts of equal preference: both get some
        # (all on one side by chance: once in 32768 runs).
        for n in range(16):
            self.make_entry(0x0510 + n, ["<c%d@eq.test>" % n])
        self.oxd("-qr -x")
        lo, hi = len(PEERS["lo"].take()), len(PEERS["hi"].take())
        self.assertEqual(lo + hi, 16)
        self.assertTrue(lo > 0 and hi > 0, (lo, hi))

    def test_eight_bit_message_goes_as_quoted_printable_without_8bitmime(self):
        text = "Gr\u00fc\u00dfe = K\u00f6ln \r\n" + "\u00e4" * 100 + "\r\n"
        self.make_entry(0x0520, ["<a@seven.test>"])
        bdy = os.path.join(self.spool, "DBDY0520.SMT")
        with open(bdy, "wb") as f:
            f.write(("From: someone\r\nSubject: seven\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                     + text).encode("utf-8"))
        out = self.oxd(os.path.join(self.spool, "QHDR0520.SMT"))
        got = PEERS["seven"].take()
        self.assertEqual(len(got), 1, out)
        self.assertIn("the server has no 8BITMIME", out)
        self.assertEqual(PEERS["seven"].mail_options, [[]])
        content = got[0][2]
        self.assertTrue(all(ord(c) < 128 for c in content), content)
        self.assertTrue(all(len(line) <= 76 for line in content.split("\r\n")))
        msg, defects = parse(content)
        self.assertEqual(defects, [])
        self.assertEqual(msg["Content-Transfer-Encoding"], "quoted-printable")
        self.assertEqual(msg.get_content(), text.replace("\r\n", "\n"))


class Dkim(Installation):
    """Signatures made by the agent, checked by dkimpy against the keys the
    test's name server publishes."""

    def setUp(self):
        super().setUp()
        import base64
        records = []
        for sel, alg in (("rsa1", "RSA"), ("ed1", "ED25519")):
            key = os.path.join(self.dir, sel + ".pem")
            opts = ["-pkeyopt", "rsa_keygen_bits:2048"] if alg == "RSA" else []
            subprocess.run(["openssl", "genpkey", "-algorithm", alg, *opts, "-out", key], check=True,
                           capture_output=True)
            os.chmod(key, 0o600)
            der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                                 capture_output=True).stdout
            # RSA: the whole SubjectPublicKeyInfo; Ed25519: the raw 32 bytes (RFC 8463)
            pub = base64.b64encode(der if alg == "RSA" else der[-32:]).decode()
            records.append(("%s._domainkey.mailhost.test" % sel, "TXT",
                            "v=DKIM1; k=%s; p=%s" % ("rsa" if alg == "RSA" else "ed25519", pub)))
        ZONE.extend(records)
        self.addCleanup(lambda: [ZONE.remove(r) for r in records])
        self.ini("_DKIM", "DOMAIN", "mailhost.test")
        self.ini("_DKIM", "SELECTOR", "rsa1")
        self.ini("_DKIM", "KEYFILE", os.path.join(self.dir, "rsa1.pem"))
        self.ini("_DKIM", "SELECTOR2", "ed1")
        self.ini("_DKIM", "KEYFILE2", os.path.join(self.dir, "ed1.pem"))

    def verified(self, content):
        """Whether each of the message's signatures verifies, in order."""
        import dkim
        data = content.encode("latin-1")
        d = dkim.DKIM(data)
        count = len([line for line in data.split(b"\r\n") if line.lower().startswith(b"dkim-signature:")])
        results = []
        for i in range(count):
            try:
                results.append(d.verify(idx=i))
            except dkim.ValidationError:  # a body hash that does not match
                results.append(False)
        return results

    def test_signed_mail_verifies_and_a_change_in_transit_does_not(self):
        rows = [
            # (peer, recipient, body): 8BITMIME server; one without it (the
            # signature covers the quoted-printable form as sent)
            ("lo", "<a@pref.test>", "plain text\r\n\r\n\r\n"),
            ("seven", "<b@seven.test>", "K\u00f6ln  und   so \r\n"),
        ]
        for n, (peer, rcpt, body) in enumerate(rows):
            with self.subTest(rcpt=rcpt):
                hdr = self.make_entry(0x0601 + n, [rcpt], sender="<root>")
                with open(os.path.join(self.spool, "DBDY%04X.SMT" % (0x0601 + n)), "wb") as f:
                    f.write(("Received: from x by mailhost.test\r\nFrom: Root <root@mailhost.test>\r\n"
                             "To: %s\r\nSubject: signed\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n\r\n" % rcpt.strip("<>")
                             + body).encode("utf-8"))
                out = self.oxd(hdr)
                self.assertIn("DKIM signed for mailhost.test (2 keys)", out)
                got = PEERS[peer].take()
                self.assertEqual(len(got), 1, out)
                content = got[0][2]
                self.assertEqual(self.verified(content), [True, True], content)
                changed = content.replace("signed", "signeD", 1)
                self.assertNotEqual(changed, content)
                self.assertEqual(self.verified(changed), [False, False])
                self.assertEqual(self.verified(content.replace("\r\n\r\n", "\r\n\r\nP.S.\r\n", 1)),
                                 [False, False])

    def test_client_outside_submits_with_auth_and_the_mail_arrives_signed(self):
        """msmtp from outside RELAYNETS, through 587 with STARTTLS and the
        POP3 password, to another domain's server: signed, and verified."""
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import crypt  # the stored form of the user file
        cert, key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=mailhost.test",
                        "-addext", "subjectAltName=DNS:mailhost.test"], check=True, capture_output=True)
        os.chmod(key, 0o600)
        self.ini("_TLS", "CERTFILE", cert)
        self.ini("_TLS", "KEYFILE", key)
        self.ini("joe", "PASSWORD", "{CRYPT}" + crypt.crypt("secret", crypt.mksalt(crypt.METHOD_SHA512)))
        oxn = subprocess.Popen([OXN], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(oxn.wait, 10)
        self.addCleanup(oxn.terminate)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", 587), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        conf = os.path.join(self.dir, "msmtprc")
        with open(conf, "w") as f:
            f.write("account default\nhost mailhost.test\nport 587\nsource_ip %s\ntls on\ntls_starttls on\n"
                    "tls_trust_file %s\nauth plain\nuser joe\npassword secret\nfrom joe@mailhost.test\n"
                    % (OUTSIDE, cert))
        os.chmod(conf, 0o600)
        r = subprocess.run(["msmtp", "-C", conf, "far@pref.test"], capture_output=True, text=True, timeout=30,
                           input="From: Joe <joe@mailhost.test>\nTo: far@pref.test\nSubject: from afar\n\n"
                                 "sent from outside\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        deadline = time.time() + 20
        got = []
        while not got and time.time() < deadline:
            got = PEERS["lo"].take()
            time.sleep(0.05)
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0][:2], ("joe@mailhost.test", ["far@pref.test"]))
        self.assertIn("with ESMTPSA", got[0][2])
        self.assertEqual(self.verified(got[0][2]), [True, True])

    def test_a_key_that_cannot_be_used_leaves_the_mail_unsigned_not_held(self):
        os.chmod(os.path.join(self.dir, "ed1.pem"), 0o644)
        out = self.oxd(self.make_entry(0x0610, ["<a@pref.test>"]))
        self.assertIn("[E] DKIM: sent unsigned: key file", out)
        got = PEERS["lo"].take()
        self.assertEqual(len(got), 1)
        self.assertNotIn("DKIM-Signature", got[0][2])
        self.assertEqual(self.headers(), [])


class Ipv6(Installation):
    def test_mail_host_with_only_an_aaaa_record_and_an_ipv6_literal(self):
        for n, rcpt in enumerate(["<a@v6only.test>", "<b@[IPv6:::1]>"]):
            with self.subTest(rcpt=rcpt):
                out = self.oxd(self.make_entry(0x0701 + n, [rcpt]))
                self.assertEqual([m[1] for m in PEERS["six"].take()], [[rcpt.strip("<>")]], out)
                self.assertIn("Connected to ::1 port 2525", out)
                self.assertEqual(self.headers(), [])

    def test_host_with_both_families_the_first_refusing(self):
        # The order is the system's (RFC 6724); the one tried first refuses.
        order = [ai[4][0] for ai in socket.getaddrinfo("mx.dual.test", PEER_PORT, type=socket.SOCK_STREAM)]
        self.assertEqual(sorted(order), ["127.0.0.2", "fd00::7"])
        rec = Recorder()
        ctl = Controller(rec, hostname=order[1], port=PEER_PORT)
        ctl.start()
        self.addCleanup(ctl.stop)
        out = self.oxd(self.make_entry(0x0710, ["<c@dual.test>"]))
        self.assertEqual([m[1] for m in rec.take()], [["c@dual.test"]], out)
        self.assertRegex(out, r"can't connect: connection refused\n(.*\n)*Connected to %s port 2525"
                         % re.escape(order[1]))
        self.assertEqual(self.headers(), [])


class Reports(Installation):
    def test_refusal_and_null_mx_and_no_domain_bounce_once(self):
        PEERS["rej"].reply = "550 5.1.1 no such user here"
        hdr = self.make_entry(0x0301, ["<u@rej.test>", "<x@nullmx.test>", "<y@nosuch.test>", "<joe>", "<nobody>"])
        out = self.oxd(hdr)
        self.assertIn("nullmx.test accepts no mail (null MX)", out)
        self.assertEqual(self.headers(), [])  # every recipient is settled
        self.assertEqual(len(self.mailbox("joe")), 1)
        box = self.mailbox("root")
        self.assertEqual(len(box), 1)
        msg, parts, rcpts = self.report(box[0])
        self.assertEqual(msg["To"], "root@mailhost.test")
        self.assertEqual(msg["Subject"], "Undelivered Mail Returned to Sender")
        text = parts[0].get_content()
        self.assertIn("<u@rej.test>: host rej.test said: 550 5.1.1 no such user here (in reply to RCPT TO command)",
                      text)
        got = {r["Final-Recipient"]: r for r in rcpts}
        self.assertEqual(sorted(got), ["rfc822; nobody@mailhost.test", "rfc822; u@rej.test", "rfc822; x@nullmx.test",
                                       "rfc822; y@nosuch.test"])
        self.assertEqual(got["rfc822; u@rej.test"]["Status"], "5.1.1")
        self.assertEqual(got["rfc822; u@rej.test"]["Diagnostic-Code"], "smtp; 550 5.1.1 no such user here")
        self.assertEqual(got["rfc822; u@rej.test"]["Remote-MTA"], "dns; rej.test")
        self.assertEqual(got["rfc822; x@nullmx.test"]["Status"], "5.1.10")
        self.assertEqual(got["rfc822; y@nosuch.test"]["Status"], "5.1.2")
        # a local name that is no user: given up now, like a refusal
        self.assertEqual(got["rfc822; nobody@mailhost.test"]["Status"], "5.1.1")
        self.assertIn("<nobody>: unknown user nobody", text)
        for r in rcpts:
            self.assertEqual(r["Action"], "failed")
        self.assertIn("Subject: made 0301", parts[2].get_content())
        # no connection went to the null-MX domain's address
        self.assertEqual(PEERS["hi"].take(), [])

    def test_mail_that_would_come_back_to_the_listener_fails_at_once(self):
        # The listener's port is the SMTP port the agent connects to (2525
        # here), and 127.0.0.6 is an address of this machine: the mail
        # would come back. With the listener elsewhere (another port, or
        # bound to another address) the way out is tried as usual.
        cases = [("2525", "", True), ("25", "", False), ("2525", "127.0.0.1", False), ("2525", "127.0.0.6", True)]
        for number, (port, bind, loops) in enumerate(cases, 0x0310):
            with self.subTest(port=port, bind=bind):
                self.ini("_SMTP", "PORT", port)
                self.ini("_SMTP", "BINDADDR", bind)
                if os.path.exists(os.path.join(self.mail, "root")):
                    os.remove(os.path.join(self.mail, "root"))
                hdr = self.make_entry(number, ["<u@loop.test>"])
                out = self.oxd(hdr)
                if not loops:
                    self.assertNotIn("loops back", out)
                    self.assertIn("can't connect", out)  # nothing listens there
                    self.assertEqual(self.headers(), ["QHDR%04X.SMT" % number])  # refused for now: queued
                    os.remove(hdr)
                    continue
                self.assertIn("mail for loop.test loops back to myself (mx.loop.test [127.0.0.6])", out)
                self.assertNotIn("can't connect", out)
                self.assertEqual(self.headers(), [])
                box = self.mailbox("root")
                self.assertEqual(len(box), 1)
                msg, parts, rcpts = self.report(box[0])
                self.assertIn("<u@loop.test>: mail for loop.test loops back to myself", parts[0].get_content())
                self.assertEqual([(r["Action"], r["Status"]) for r in rcpts], [("failed", "5.4.6")])

    def test_temporary_failures_stay_queued(self):
        PEERS["rej"].reply = "451 4.3.0 try again later"
        hdr = self.make_entry(0x0302, ["<u@rej.test>", "<v@broken.test>", "<w@mx1.mx.test>"])
        out = self.oxd(hdr)
        self.assertIn("errexit 4", out)
        self.assertEqual(self.envelope("QHDR0302.SMT")[1:],
                         ["S<root>", "R<u@rej.test>", "R<v@broken.test>", "R<w@mx1.mx.test>"])
        self.assertEqual(self.mailbox("root"), [])

    def test_entry_older_than_the_lifetime_bounces(self):
        PEERS["rej"].reply = "451 4.3.0 try again later"
        self.make_entry(0x0303, ["<u@rej.test>"], age_hours=121)  # the default: 120 hours
        self.make_entry(0x0304, ["<u@rej.test>"], age_hours=3)
        self.oxd("-qr -x")
        self.assertEqual(self.headers(), ["QHDR0304.SMT"])
        box = self.mailbox("root")
        self.assertEqual(len(box), 1)
        msg, parts, rcpts = self.report(box[0])
        self.assertEqual([r["Status"] for r in rcpts], ["4.4.7"])
        self.assertIn("delivery time expired", parts[0].get_content())
        self.assertIn("451 4.3.0 try again later", parts[0].get_content())
        self.assertIn("Subject: made 0303", parts[2].get_content())

    def test_delayed_message_is_warned_about_once(self):
        PEERS["rej"].reply = "451 4.3.0 try again later"
        self.make_entry(0x0309, ["<u@rej.test>"], age_hours=5)  # past the default: 4 hours
        self.oxd("-qr -x")
        self.oxd("-qr -x")
        self.assertEqual(self.headers(), ["QHDR0309.SMT"])  # still tried
        box = self.mailbox("root")
        self.assertEqual(len(box), 1)
        msg, parts, rcpts = self.report(box[0])
        self.assertEqual(msg["Subject"], "Delayed Mail (still being retried)")
        self.assertEqual([(r["Action"], r["Status"]) for r in rcpts], [("delayed", "4.3.0")])
        until = email.utils.parsedate_to_datetime(rcpts[0]["Will-Retry-Until"])
        # retried until 120 hours after arrival: 115 hours from now
        self.assertLess(abs(until.timestamp() - (time.time() + 115 * 3600)), 120)
        self.assertIn("451 4.3.0 try again later", parts[0].get_content())

    def test_lifetime_setting(self):
        PEERS["rej"].reply = "451 4.3.0 try again later"
        self.ini("_SMTP", "LIFETIME", "2")
        self.oxd(self.make_entry(0x0305, ["<u@rej.test>"], age_hours=3))
        self.assertEqual(self.headers(), [])
        self.assertEqual(len(self.mailbox("root")), 1)

    def test_report_for_a_remote_sender_goes_out_with_the_null_sender(self):
        PEERS["rej"].reply = "550 no such user here"
        self.oxd(self.make_entry(0x0306, ["<u@rej.test>"], sender="<jane@pref.test>"))
        got = PEERS["lo"].take()
        self.assertEqual(len(got), 1)
        mail_from, rcpts, content = got[0]
        self.assertEqual((mail_from, rcpts), ("<>", ["jane@pref.test"]))
        msg, parts, rcpt_blocks = self.report(content)
        self.assertEqual(rcpt_blocks[0]["Status"], "5.0.0")
        self.assertEqual(self.headers(), [])

    def test_no_report_answers_a_report(self):
        # A failed message with the null sender was a report itself: its
        # failure goes to postmaster (root, by the default alias), once.
        PEERS["rej"].reply = "550 no such user here"
        self.oxd(self.make_entry(0x0307, ["<u@rej.test>"], sender="<>"))
        box = self.mailbox("root")
        self.assertEqual(len(box), 1)
        msg, parts, _ = self.report(box[0])
        self.assertEqual(msg["To"], "postmaster@mailhost.test")
        self.assertEqual(msg["Subject"], "Undeliverable delivery report")
        self.assertEqual(PEERS["lo"].take() + PEERS["hi"].take(), [])
        # ... and a report to postmaster that fails is only logged.
        out = self.oxd(self.make_entry(0x0308, ["<postmaster@rej.test>"], sender="<>"))
        self.assertIn("[x] undeliverable report for postmaster@rej.test dropped", out)
        self.assertEqual(len(self.mailbox("root")), 1)
        self.assertEqual(self.headers(), [])


class ParallelDelivery(Installation):
    """A queue run delivers remote entries side by side, each recipient once."""

    def queue(self, count, first=0x0400):
        want = []
        for i in range(count):
            recips = ["<u%d@par.test>" % i]
            if i % 8 == 0:
                recips.append("<joe>")  # an entry for both here and away
            self.make_entry(first + i, recips)
            want.append("u%d@par.test" % i)
        return sorted(want)

    def taken(self):
        return sorted(r for m in PEERS["par"].messages for r in m[1])

    def test_remote_entries_go_side_by_side_within_the_bound(self):
        want = self.queue(45)
        self.make_entry(0x0500, ["<ann>"])
        start = time.time()
        out = self.oxd("-qr -x")
        took = time.time() - start
        self.assertEqual(self.taken(), want)
        self.assertEqual(len(self.mailbox("joe")), 6)
        self.assertEqual(len(self.mailbox("ann")), 1)
        self.assertEqual(self.headers(), [])
        # 45 messages of 0.2 s each: one after the other would take 9 s.
        self.assertGreater(PEERS["par"].peak, 1)
        self.assertLessEqual(PEERS["par"].peak, 20)
        self.assertLess(took, 6, out)
        self.assertIn("remote entries delivered by up to", out)

    def test_the_runs_agents_take_its_answers_rather_than_ask_again(self):
        want = self.queue(12)
        QUESTIONS.clear()
        self.oxd("-qr -x")
        self.assertEqual(self.taken(), want)
        # The run asks once for the destination; each of its 12 agents gets
        # the answers with its command line.
        self.assertEqual(QUESTIONS[("par.test", "MX")], 1, QUESTIONS)
        self.assertEqual(QUESTIONS[("mx.par.test", "A")], 1, QUESTIONS)

    def test_entries_saved_while_its_agents_deliver_join_the_run(self):
        want = self.queue(10)
        # The peer takes no message until the late entries are saved, so the
        # run's agents are still delivering then, however loaded the machine.
        PEERS["par"].hold = True
        self.addCleanup(setattr, PEERS["par"], "hold", False)
        run = subprocess.Popen([OXD, "-qr -x"], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
        end = time.time() + 30
        while not PEERS["par"].active and not PEERS["par"].messages and time.time() < end:
            time.sleep(0.01)
        # Saved as the listener saves them: the header comes into place whole.
        late = []
        for i in range(10):
            bdy = os.path.join(self.spool, "DBDY%04X.SMT" % (0x0600 + i))
            with open(bdy, "w", newline="") as f:
                f.write("Subject: late\r\n\r\nlate\r\n")
            hdr = os.path.join(self.spool, "QHDR%04X.SMT" % (0x0600 + i))
            with open(hdr + ".new", "w", newline="") as f:
                f.write("Q%s\r\nS<root>\r\nR<late%d@par.test>\r\nR<ann>\r\n" % (bdy, i))
            os.rename(hdr + ".new", hdr)
            late.append("late%d@par.test" % i)
        PEERS["par"].hold = False
        out, _ = run.communicate(timeout=60)
        self.assertEqual(self.taken(), sorted(want + late))
        self.assertEqual(len(self.mailbox("ann")), 10)
        self.assertEqual(len(self.mailbox("joe")), 2)
        self.assertEqual(self.headers(), [], out)
        self.assertIn("QHDR0609.SMT in agent", out)

    def test_a_run_killed_part_way_and_the_next_deliver_each_recipient_once(self):
        want = self.queue(60)
        run = subprocess.Popen([OXD, "-qr -x"], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.time() + 30
        while len(PEERS["par"].messages) < 10 and time.time() < end:
            time.sleep(0.01)
        run.kill()
        run.wait()
        # The agents it started finish their entries on their own; the next
        # run takes up the rest, waiting for the entries they hold.
        self.oxd("-qr -x")
        end = time.time() + 30
        while (self.headers() or len(self.taken()) < len(want)) and time.time() < end:
            time.sleep(0.05)
        time.sleep(0.5)  # nothing more arrives
        self.assertEqual(self.taken(), want)
        self.assertEqual(len(self.mailbox("joe")), 8)
        self.assertEqual(self.headers(), [])


class GarbageAnswers(Installation):
    """A name server that answers every query with 43 bytes of garbage
    (the query's id, then bytes that are no DNS message), named alone in a
    resolver configuration with the library's default times: one lookup
    would wait 10 s (5 s, twice) before it gives up."""

    GARBAGE_ADDR = "127.0.0.54"

    def setUp(self):
        super().setUp()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((self.GARBAGE_ADDR, 53))
        self.addCleanup(sock.close)
        self.queries = 0

        def answer():
            while True:
                try:
                    query, peer = sock.recvfrom(512)
                except OSError:
                    return
                self.queries += 1
                sock.sendto(query[:2] + bytes((0x35 + 7 * i) % 256 for i in range(41)), peer)

        threading.Thread(target=answer, daemon=True).start()
        with open("/etc/resolv.conf") as f:
            saved = f.read()
        self.addCleanup(self.write_resolv_conf, saved)
        self.write_resolv_conf("nameserver %s\n" % self.GARBAGE_ADDR)

    @staticmethod
    def write_resolv_conf(text):
        with open("/etc/resolv.conf", "w") as f:
            f.write(text)

    def test_each_lookup_gives_up_within_the_agents_own_bound(self):
        hdr = self.make_entry(0x51, ["<u@garbage.test>"])
        t0 = time.time()
        out = self.oxd(hdr, timeout=120)
        took = time.time() - t0
        self.assertIn("garbage.test", out)
        self.assertEqual(self.headers(), [os.path.basename(hdr)], "the recipient stays queued")
        self.assertGreater(self.queries, 0, "the server was asked")
        # Five queries: the MX lookup, then the address lookup and its retry,
        # each also under the search domain. At the library's defaults each
        # waits 10 s (50 s in all); the agent's bound is 4 s (2 s, twice).
        self.assertLess(took, 25, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
