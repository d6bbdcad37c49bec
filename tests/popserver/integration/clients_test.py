"""ws_oxr against real POP3 clients (poplib, curl, fetchmail, getmail6) in a
private network namespace: messages arrive byte for byte as the server's
wire form says, deletions take effect on QUIT, on a dropped connection and
at SIGTERM, and bad clients harm nobody.

Usage: clients_test.py PATH_TO_WS_OXR [unittest arguments]
"""

import os
import poplib
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pophost  # noqa: E402
from pophost import message, wire_lines  # noqa: E402

PROGRAM = None

# Messages that show what a client must get: dots at the start of lines, a
# lone dot, escaped "From " lines, trailing spaces, long lines, a big body.
M1 = message("<a@x.org>", ["Subject: plain", "To: joe", "", "Hello Joe,", "bye."])
M2 = message("<b@x.org>", ["Subject: dots", "", ".hidden", "..double", ".", "...", "tail   ", ">From the escape",
                           "from lower"])
M3 = message("<c@x.org>", ["Subject: long", "", "x" * 300, "y" * 127, "z" * 254, "." + "d" * 200, "end"])
M4 = message("<d@x.org>", ["Subject: big", ""] + ["%05d " % i + "b" * 70 for i in range(3000)])
M5 = message("<" + "s" * 150 + "@x.org>", ["Subject: long separator", "", "body"])
ALL = [M1, M2, M3, M4, M5]


class ServerTest(unittest.TestCase):
    INI = ""

    def setUp(self):
        pophost.fresh_network()
        self.host = pophost.PopHost(PROGRAM, ini_extra=self.INI)
        # A cleanup, not tearDown: it runs also when the start fails.
        self.addCleanup(self.host.remove)
        self.host.store(b"".join(ALL))
        self.host.start()

    def expect_mailbox(self, messages):
        self.assertEqual(self.host.stored(), b"".join(messages))
        self.assertFalse(os.path.exists(self.host.copy()))
        self.assertEqual(os.listdir(os.path.join(self.host.mail, "LOCKS")), [])

    def talk(self, timeout=10):
        c = pophost.Conversation(timeout)
        self.addCleanup(c.sock.close)
        return c

    def wait_written_back(self):
        # The copy goes first, the locks a moment later (after the sync).
        locks = os.path.join(self.host.mail, "LOCKS")
        self.assertTrue(self.host.wait_until(lambda: not os.path.exists(self.host.copy()) and not os.listdir(locks)),
                        "working copy or locks still there:\n" + self.host.output())


class Clients(ServerTest):
    def test_poplib_fetches_every_message_exactly_and_deletes(self):
        pop = poplib.POP3("127.0.0.1", 110, timeout=20)
        self.assertIn(b"mailhost.test WS_ORVEX (94.02.07) POP server ready for fun", pop.getwelcome())
        pop.user("joe")
        pop.pass_("secret")
        self.assertEqual(pop.stat(), (5, sum(len(m) for m in ALL)))
        _, listing, _ = pop.list()
        self.assertEqual(listing, [b"%d %d" % (i + 1, len(m)) for i, m in enumerate(ALL)])
        for i, m in enumerate(ALL):
            _, lines, _ = pop.retr(i + 1)
            self.assertEqual(lines, wire_lines(m), "message %d" % (i + 1))
        _, lines, _ = pop.top(1, 0)
        self.assertEqual(lines, [b"Subject: plain", b"To: joe", b""])
        for i in range(len(ALL)):
            pop.dele(i + 1)
        self.assertIn(b"signing off", pop.quit())
        self.wait_written_back()
        self.expect_mailbox([])

    def test_curl_retrieves_and_deletes(self):
        def curl(*args):
            return subprocess.run(["curl", "-sS", "--max-time", "20", "-u", "joe:secret"] + list(args),
                                  capture_output=True, check=True).stdout

        self.assertEqual(curl("pop3://127.0.0.1/2"), b"".join(l + b"\r\n" for l in wire_lines(M2)))
        self.assertEqual(curl("pop3://127.0.0.1/4"), b"".join(l + b"\r\n" for l in wire_lines(M4)))
        listing = curl("pop3://127.0.0.1/")
        self.assertEqual(listing.splitlines(), [b"%d %d" % (i + 1, len(m)) for i, m in enumerate(ALL)])
        curl("-X", "DELE", "-I", "pop3://127.0.0.1/3")
        self.wait_written_back()
        self.expect_mailbox([M1, M2, M4, M5])

    def deliver_script(self):
        """An MDA that stores each message it gets in a file of its own."""
        out = os.path.join(self.host.dir, "fetched")
        os.mkdir(out)
        deliver = os.path.join(self.host.dir, "deliver.sh")
        with open(deliver, "w") as f:
            f.write('#!/bin/sh\nn=$(ls "$1" | wc -l)\ncat > "$1/msg.$n"\n')
        os.chmod(deliver, 0o755)
        return deliver, out

    def expect_delivered(self, out, added=b""):
        """Every message arrived as its wire form, with LF line ends, after
        the header lines the client adds itself."""
        got = []
        for name in sorted(os.listdir(out), key=lambda n: int(n.split(".")[1])):
            with open(os.path.join(out, name), "rb") as f:
                got.append(f.read())
        self.assertEqual(got, [added + b"".join(l + b"\n" for l in wire_lines(m)) for m in ALL])
        self.wait_written_back()
        self.expect_mailbox([])

    def fetchmail(self, deliver, out, options="fetchall", server=""):
        # Plain POP3: fetchmail asks for TLS unless told not to.
        options += " sslproto ''"
        rc = os.path.join(self.host.dir, "fetchmailrc")
        with open(rc, "w") as f:
            f.write('poll 127.0.0.1 protocol pop3 port 110 auth password %s\n'
                    '  user "joe" password "secret" %s no rewrite\n'
                    '  mda "%s %s"\n' % (server, options, deliver, out))
        os.chmod(rc, stat.S_IRUSR | stat.S_IWUSR)
        env = dict(os.environ, HOME=self.host.dir)
        return subprocess.run(["fetchmail", "-f", rc, "-N", "--nosyslog", "--invisible",
                               "--pidfile", os.path.join(self.host.dir, "fm.pid"),
                               "--idfile", os.path.join(self.host.dir, "fm.ids")],
                              capture_output=True, env=env, timeout=60)

    def test_fetchmail_delivers_every_message(self):
        deliver, out = self.deliver_script()
        run = self.fetchmail(deliver, out)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.expect_delivered(out)

    def test_fetchmail_keeping_mail_fetches_only_new_messages(self):
        """fetchmail's "keep" mode tells old from new by UIDL alone."""
        deliver, out = self.deliver_script()
        run = self.fetchmail(deliver, out, "keep", "uidl")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(len(os.listdir(out)), len(ALL))
        self.wait_written_back()
        late = message("<late@x.org>", ["Subject: late", "", "new"])
        with open(self.host.mailbox(), "ab") as f:
            f.write(late)
        run = self.fetchmail(deliver, out, "keep", "uidl")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["msg.%d" % i for i in range(len(ALL) + 1)])
        with open(os.path.join(out, "msg.%d" % len(ALL)), "rb") as f:
            self.assertEqual(f.read(), b"".join(l + b"\n" for l in wire_lines(late)))
        run = self.fetchmail(deliver, out, "keep", "uidl")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)  # 1: no new mail
        self.wait_written_back()
        self.expect_mailbox(ALL + [late])

    def getmail(self, deliver, out, delete):
        rc = os.path.join(self.host.dir, "getmailrc")
        with open(rc, "w") as f:
            f.write("[retriever]\ntype = SimplePOP3Retriever\nserver = 127.0.0.1\nport = 110\n"
                    "username = joe\npassword = secret\n"
                    "[destination]\ntype = MDA_external\npath = %s\narguments = (\"%s\",)\n"
                    "allow_root_commands = true\n"
                    "[options]\ndelete = %s\nread_all = %s\nreceived = false\ndelivered_to = false\n"
                    "verbose = 0\n" % (deliver, out, delete, delete))
        return subprocess.run(["getmail", "--getmaildir", self.host.dir, "--rcfile", rc],
                              capture_output=True, timeout=60)

    def test_getmail_delivers_every_message(self):
        deliver, out = self.deliver_script()
        run = self.getmail(deliver, out, "true")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        # getmail always writes the envelope sender, unknown over POP3.
        self.expect_delivered(out, added=b"Return-Path: <unknown>\n")

    def test_getmail_keeping_mail_fetches_only_new_messages(self):
        deliver, out = self.deliver_script()
        run = self.getmail(deliver, out, "false")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(len(os.listdir(out)), len(ALL))
        self.wait_written_back()
        # Another client deletes message 2 meanwhile, and new mail arrives:
        # only that is new.
        c = self.talk()
        c.logon()
        c.say("DELE 2")
        c.say("QUIT")
        self.wait_written_back()
        late = message("<late@x.org>", ["Subject: late", "", "new"])
        with open(self.host.mailbox(), "ab") as f:
            f.write(late)
        run = self.getmail(deliver, out, "false")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(len(os.listdir(out)), len(ALL) + 1)
        with open(os.path.join(out, "msg.%d" % len(ALL)), "rb") as f:
            self.assertEqual(f.read(), b"Return-Path: <unknown>\n" + b"".join(l + b"\n" for l in wire_lines(late)))


class Endings(ServerTest):
    def test_dropped_connection_keeps_every_message(self):
        # Deletions take effect only at QUIT (RFC 1939).
        c = self.talk()
        c.logon()
        self.assertEqual(c.say("DELE 1"), b"+OK message deleted")
        self.assertEqual(c.say("DELE 3"), b"+OK message deleted")
        c.drop()
        self.wait_written_back()
        self.expect_mailbox(ALL)

    def test_sigterm_during_a_session_writes_back(self):
        c = self.talk()
        c.logon()
        c.say("DELE 2")
        mail_meanwhile = message("<late@x.org>", ["Subject: late", "", "arrived"])
        with open(self.host.mailbox(), "ab") as f:
            f.write(mail_meanwhile)
        self.host.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.host.proc.wait(10), 0)
        # No QUIT: the message marked deleted stays.
        self.expect_mailbox([mail_meanwhile] + ALL)

    def test_second_session_for_the_same_user_is_refused(self):
        first = self.talk()
        first.logon()
        second = self.talk(timeout=60)
        self.assertEqual(second.say("USER joe"), b"+OK joe is welcome here")
        self.assertEqual(second.say("PASS secret"), b"-ERR failed to lock/parse mailbox")
        self.assertTrue(self.host.wait_for_output("Parse error for joe, check locks on " + self.host.mail + "\\joe"),
                        self.host.output())
        self.assertTrue(first.say("STAT").startswith(b"+OK 5 "))
        first.say("DELE 5")
        self.assertIn(b"signing off", first.say("QUIT"))
        second.say("QUIT")
        self.wait_written_back()
        self.expect_mailbox([M1, M2, M3, M4])


class BadClients(ServerTest):
    def test_client_vanishing_mid_retr(self):
        big = message("<big@x.org>", ["Subject: huge", ""] + ["q" * 100] * 60000)
        self.host.store(big + M1)
        c = self.talk()
        c.logon()
        c.sock.sendall(b"RETR 1\r\n")
        c.sock.recv(1000)
        c.drop(reset=True)
        self.wait_written_back()
        self.assertEqual(self.host.stored(), big + M1)
        # The server goes on serving.
        again = self.talk()
        again.logon()
        self.assertEqual(again.say("STAT"), b"+OK 2 %d" % len(big + M1))
        again.say("QUIT")
        self.assertIsNone(self.host.proc.poll())

    def test_junk_gets_replies_and_the_session_goes_on(self):
        c = self.talk()
        # One line, one reply, however long the line.
        c.sock.sendall(b"A" * 10240 + b"\r\n")
        self.assertEqual(c.line(), b"-ERR UNKNOWN CMD")
        c.sock.sendall(b"\x00\x01\xff\xfe binary\r\n")
        self.assertEqual(c.line(), b"-ERR UNKNOWN CMD")
        self.assertEqual(c.say("NOOP"), b"+OK ")
        self.assertEqual(c.say("USER"), b"-ERR no mailbox for  here")
        self.assertEqual(c.say("PASS"), b"-ERR Not in proper state")
        c.logon()
        for cmd in ("RETR", "DELE", "TOP", "LIST 99999", "RETR -1", "TOP 1 -1 -1", "DELE 70000"):
            reply = c.say(cmd)
            if cmd == "TOP 1 -1 -1":
                self.assertTrue(reply.startswith(b"+OK"), reply)
                c.multiline()
            else:
                self.assertEqual(reply, b"-ERR no such msg", cmd)
        c.say("QUIT")
        self.wait_written_back()
        self.expect_mailbox(ALL)

    def test_second_copy_of_the_program_cannot_listen(self):
        second = pophost.PopHost(PROGRAM)
        self.addCleanup(second.remove)
        second.launch()
        self.assertTrue(second.wait_for_output("bind"), second.output())
        # Headless, it ends with a clear line and a non-zero status, so that
        # a service manager sees the failure.
        self.assertEqual(second.proc.wait(5), 1)
        self.assertTrue(second.wait_for_output("[E] cannot listen on port 110, ending"), second.output())
        c = self.talk()
        c.logon()
        self.assertEqual(c.say("STAT"), b"+OK 5 %d" % sum(len(m) for m in ALL))
        c.say("QUIT")

    def test_status_signal(self):
        c = self.talk()
        c.say("USER joe")
        self.host.proc.send_signal(signal.SIGUSR1)
        self.assertTrue(self.host.wait_for_output("IP:127.0.0.1 NAME:joe STATE:1 FILE:" + self.host.mail +
                                                  "\\joe"), self.host.output())
        c.say("QUIT")
        time.sleep(0.2)
        self.host.proc.send_signal(signal.SIGUSR1)
        self.assertTrue(self.host.wait_for_output("no connections"), self.host.output())


class Limits(ServerTest):
    INI = "[_POP3]\r\nIDLETIMEOUT=2\r\nSLOTS=7\r\n"

    def test_client_that_stops_reading_holds_only_its_own_slot(self):
        big = message("<big@x.org>", ["Subject: huge", ""] + ["q" * 100] * 200000)
        self.host.store(big + M1)
        stuck = self.talk()
        stuck.logon()
        stuck.sock.sendall(b"RETR 1\r\n")  # 20 MB, never read
        others = []
        t0 = time.time()
        for _ in range(6):  # SLOTS 7: six more at once
            c = self.talk()
            self.assertTrue(c.say("NOOP").startswith(b"+OK"))
            others.append(c)
        self.assertEqual(others[0].say("USER joe"), b"+OK joe is welcome here")
        self.assertLess(time.time() - t0, 2, "nobody waits for the stuck client")
        # The stuck client is closed after IDLETIMEOUT; its session ends as
        # any that ends without QUIT: every message is written back.
        self.assertTrue(self.host.wait_for_output("timeout: closing connection from 127.0.0.1 after 2 seconds idle",
                                                  timeout=8), self.host.output())
        self.wait_written_back()
        self.assertEqual(self.host.stored(), big + M1)

    def test_idle_session_is_closed_without_a_reply(self):
        c = self.talk()
        c.logon()
        c.say("DELE 1")
        t0 = time.time()
        self.assertEqual(c.sock.recv(100), b"")  # RFC 1939 autologout: no response
        self.assertLess(time.time() - t0, 4)
        self.wait_written_back()
        self.expect_mailbox(ALL)


class PerAddress(ServerTest):
    """The default settings: many slots, ten of them for one address."""

    def test_eleventh_connection_of_one_address_is_refused(self):
        first = [self.talk() for _ in range(6)]  # six idle clients are all served at once
        for c in first:
            self.assertIn(b"POP server ready", c.greeting)
        first += [self.talk() for _ in range(4)]
        eleventh = self.talk()
        self.assertEqual(eleventh.greeting, b"-ERR [IN-USE] too many connections")
        self.assertEqual(eleventh.sock.recv(10), b"")
        self.assertTrue(self.host.wait_for_output("[E] too many connections from 127.0.0.1 (PERHOST 10): refused"),
                        self.host.output())
        # Another address is served; a place given back is taken again.
        subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"], check=True)
        other = socket.create_connection(("127.0.0.1", 110), timeout=10, source_address=("127.0.0.2", 0))
        self.addCleanup(other.close)
        self.assertTrue(other.recv(100).startswith(b"+OK "))
        self.assertIn(b"signing off", first[0].say("QUIT"))
        self.assertTrue(self.host.wait_for_output("Closing connection"), self.host.output())
        again = self.talk()
        again.logon()
        self.assertTrue(again.say("STAT").startswith(b"+OK 5 "))


class GreetTimeout(ServerTest):
    INI = "[_POP3]\r\nGREETTIMEOUT=1\r\nIDLETIMEOUT=4\r\n"

    def test_silence_before_user_ends_sooner_than_after(self):
        silent = self.talk()
        named = self.talk()
        self.assertEqual(named.say("USER joe"), b"+OK joe is welcome here")
        t0 = time.time()
        self.assertEqual(silent.sock.recv(100), b"")  # closed without a reply, as at autologout
        waited = time.time() - t0
        self.assertTrue(self.host.wait_for_output("timeout: closing connection from 127.0.0.1 after 1 seconds idle"),
                        self.host.output())
        time.sleep(waited)  # as long again: past the greeting's limit, within the idle limit
        self.assertEqual(named.say("PASS secret"), b"+OK maildrop locked and ready")
        self.assertEqual(named.sock.recv(100), b"")
        self.assertTrue(self.host.wait_for_output("after 4 seconds idle", timeout=8), self.host.output())


class Logons(unittest.TestCase):
    LONG = "correct horse battery staple"

    def setUp(self):
        pophost.fresh_network()
        self.host = pophost.PopHost(PROGRAM, users=(("joe", "secret"), ("pat", "")))
        self.addCleanup(self.host.remove)
        # pat's password is set as an administrator does, typed with a blank
        # at its end; it is stored hashed and whole.
        subprocess.run([os.path.join(os.path.dirname(PROGRAM), "ws_passwd"), "-C",
                        os.path.join(self.host.dir, "cfg", "ws_orvex"), "pat"],
                       input=(self.LONG + " \n").encode(), check=True, capture_output=True)
        self.host.store(M1)
        self.host.store(M2, user="pat")
        self.host.start()

    def talk(self):
        c = pophost.Conversation(10)
        self.addCleanup(c.sock.close)
        return c

    def test_failed_password_waits_in_its_own_slot_only(self):
        guesser = self.talk()
        self.assertEqual(guesser.say("USER joe"), b"+OK joe is welcome here")
        t0 = time.time()
        guesser.sock.sendall(b"PASS guess\r\n")
        # Another client logs on and reads its mail meanwhile.
        other = self.talk()
        other.logon("pat  ", self.LONG + "  ")  # trailing blanks are no part of either
        other.sock.sendall(b"RETR 1\r\n")
        self.assertEqual(other.line(), b"+OK %d octets" % len(M2))
        self.assertEqual(other.multiline(), wire_lines(M2))
        self.assertLess(time.time() - t0, 1.5, "the other client waited for the failed logon")
        self.assertEqual(guesser.line(), b"-ERR invalid userid/password")
        self.assertGreaterEqual(time.time() - t0, 1.9, "FAILDELAY is 2 seconds")
        self.assertTrue(self.host.wait_for_output("Failed password for joe from 127.0.0.1"), self.host.output())
        self.assertNotIn("guess", self.host.output())
        other.say("QUIT")

    def test_long_password_with_only_its_first_characters_is_refused(self):
        c = self.talk()
        c.say("USER pat")
        self.assertEqual(c.say("PASS " + self.LONG[:8]), b"-ERR invalid userid/password")
        c.logon("pat", self.LONG)

    def test_symlinked_mailbox_is_refused(self):
        target = os.path.join(self.host.dir, "elsewhere")
        with open(target, "wb") as f:
            f.write(M3)
        os.remove(self.host.mailbox())
        os.symlink(target, self.host.mailbox())
        c = self.talk()
        c.say("USER joe")
        self.assertEqual(c.say("PASS secret"), b"-ERR failed to lock/parse mailbox")
        # Log lines may come out a moment after the reply.
        self.assertTrue(self.host.wait_for_output("[E] mailbox %s\\joe is a symbolic link: refused" % self.host.mail),
                        self.host.output())
        c.say("QUIT")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), M3)
        self.assertTrue(os.path.islink(self.host.mailbox()))


class ManySessions(unittest.TestCase):
    """A site whose clients come from one address (a gateway) turns PERHOST
    off: every slot can hold a session at once."""
    USERS = ["u%d" % i for i in range(40)]

    def setUp(self):
        pophost.fresh_network()
        self.host = pophost.PopHost(PROGRAM, users=[(u, "secret") for u in self.USERS],
                                    ini_extra="[_POP3]\r\nSLOTS=40\r\nPERHOST=0\r\n")
        self.addCleanup(self.host.remove)
        for u in self.USERS:
            self.host.store(M1, user=u)
        self.host.start()

    def test_forty_sessions_at_once(self):
        sessions = []
        for u in self.USERS:
            c = pophost.Conversation(10)
            self.addCleanup(c.sock.close)
            c.logon(u)
            sessions.append(c)
        for c in sessions:
            self.assertEqual(c.say("STAT"), b"+OK 1 %d" % len(M1))
            self.assertIn(b"signing off", c.say("QUIT"))


def client_context(cert):
    """A client that trusts the test's own certificate."""
    ctx = ssl.create_default_context(cafile=cert)
    return ctx


class Tls(unittest.TestCase):
    """STLS on port 110 and TLS from the first byte on port 995, with a
    certificate the test makes; real clients are the judges."""

    @classmethod
    def setUpClass(cls):
        cls.certdir = tempfile.mkdtemp(prefix="popcert.")
        cls.cert, cls.key = pophost.make_certificate(cls.certdir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certdir, ignore_errors=True)

    def start(self, plain_login=None, key=None):
        pophost.fresh_network()
        self.host = pophost.PopHost(PROGRAM, ini_extra=pophost.tls_settings(self.cert, key or self.key, plain_login))
        self.addCleanup(self.host.remove)
        self.host.store(b"".join(ALL))
        self.host.start()
        if key is None:
            self.assertTrue(self.host.wait_for_output("port 995"), self.host.output())

    def retrieve_all(self, pop):
        self.assertEqual(pop.stat(), (5, sum(len(m) for m in ALL)))
        for i, m in enumerate(ALL):
            _, lines, _ = pop.retr(i + 1)
            self.assertEqual(lines, wire_lines(m), "message %d" % (i + 1))

    def test_poplib_stls_and_pop3_ssl(self):
        self.start()
        pop = poplib.POP3("127.0.0.1", 110, timeout=20)
        caps = pop.capa()
        self.assertIn("STLS", caps)
        self.assertIn("UIDL", caps)
        pop.stls(client_context(self.cert))
        self.assertNotIn("STLS", pop.capa())
        pop.user("joe")
        pop.pass_("secret")
        self.retrieve_all(pop)
        _, uids, _ = pop.uidl()
        pop.quit()
        self.assertTrue(self.host.wait_for_output("[I] TLS with 127.0.0.1: TLSv1."), self.host.output())

        pop = poplib.POP3_SSL("127.0.0.1", 995, context=client_context(self.cert), timeout=20)
        self.assertIn(b"POP server ready for fun", pop.getwelcome())
        self.assertNotIn("STLS", pop.capa())
        pop.user("joe")
        pop.pass_("secret")
        self.retrieve_all(pop)
        self.assertEqual(pop.uidl()[1], uids)  # the same ids over either port
        pop.dele(1)
        pop.quit()
        self.assertTrue(self.host.wait_until(lambda: not os.path.exists(self.host.copy())))
        self.assertEqual(self.host.stored(), b"".join(ALL[1:]))

    def test_curl_and_openssl(self):
        self.start()

        def curl(*args):
            return subprocess.run(["curl", "-sS", "--max-time", "20", "--cacert", self.cert, "-u", "joe:secret"] +
                                  list(args), capture_output=True, check=True).stdout

        self.assertEqual(curl("pop3s://127.0.0.1/2"), b"".join(l + b"\r\n" for l in wire_lines(M2)))
        self.assertEqual(curl("--ssl-reqd", "pop3://127.0.0.1/4"), b"".join(l + b"\r\n" for l in wire_lines(M4)))
        listing = curl("pop3s://127.0.0.1/")
        self.assertEqual(listing.splitlines(), [b"%d %d" % (i + 1, len(m)) for i, m in enumerate(ALL)])
        run = subprocess.run(["openssl", "s_client", "-quiet", "-starttls", "pop3", "-CAfile", self.cert,
                              "-verify_return_error", "-connect", "127.0.0.1:110"],
                             input=b"USER joe\r\nPASS secret\r\nTOP 1 0\r\nQUIT\r\n", capture_output=True,
                             timeout=20)
        self.assertIn(b"+OK maildrop locked and ready\r\n+OK %d octets\r\nSubject: plain\r\nTo: joe\r\n\r\n.\r\n"
                      % len(M1), run.stdout, run.stdout + run.stderr)

    def deliver_script(self):
        return Clients.deliver_script(self)

    def test_fetchmail_and_getmail_over_tls(self):
        """fetchmail with no workaround: it finds STLS and uses it."""
        self.start()
        deliver, out = self.deliver_script()
        rc = os.path.join(self.host.dir, "fetchmailrc")
        with open(rc, "w") as f:
            f.write('poll mailhost.test protocol pop3 port 110 auth password uidl\n'
                    '  user "joe" password "secret" keep sslcertfile "%s"\n'
                    '  mda "%s %s"\n' % (self.cert, deliver, out))
        os.chmod(rc, stat.S_IRUSR | stat.S_IWUSR)
        env = dict(os.environ, HOME=self.host.dir)
        run = subprocess.run(["fetchmail", "-f", rc, "-N", "--nosyslog", "-v", "--pidfile",
                              os.path.join(self.host.dir, "fm.pid"), "--idfile", os.path.join(self.host.dir, "ids")],
                             capture_output=True, env=env, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn(b"STLS", run.stdout + run.stderr)
        self.assertEqual(len(os.listdir(out)), len(ALL))
        self.assertTrue(self.host.wait_until(lambda: not os.path.exists(self.host.copy())))
        rc = os.path.join(self.host.dir, "getmailrc")
        with open(rc, "w") as f:
            f.write("[retriever]\ntype = SimplePOP3SSLRetriever\nserver = 127.0.0.1\nport = 995\n"
                    "username = joe\npassword = secret\nca_certs = %s\n"
                    "[destination]\ntype = MDA_external\npath = %s\narguments = (\"%s\",)\n"
                    "allow_root_commands = true\n"
                    "[options]\ndelete = true\nread_all = true\nverbose = 0\n" % (self.cert, deliver, out))
        run = subprocess.run(["getmail", "--getmaildir", self.host.dir, "--rcfile", rc], capture_output=True,
                             timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(len(os.listdir(out)), 2 * len(ALL))
        self.assertTrue(self.host.wait_until(lambda: not os.path.exists(self.host.copy())))
        self.assertEqual(self.host.stored(), b"")

    def test_stalled_handshakes_do_not_stop_the_others(self):
        self.start()
        # One client connects to 995 and says nothing; another sends half a
        # handshake after STLS; a third sends garbage where the handshake
        # should be.
        silent = socket.create_connection(("127.0.0.1", 995), timeout=10)
        self.addCleanup(silent.close)
        half = pophost.Conversation()
        self.addCleanup(half.sock.close)
        self.assertEqual(half.say("STLS"), b"+OK Begin TLS negotiation")
        half.sock.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        junk = socket.create_connection(("127.0.0.1", 995), timeout=10)
        junk.sendall(b"USER joe\r\n")
        try:
            self.assertEqual(junk.recv(100), b"")  # a failed handshake ends the connection
        except ConnectionResetError:
            pass
        junk.close()
        start = time.time()
        pop = poplib.POP3_SSL("127.0.0.1", 995, context=client_context(self.cert), timeout=10)
        pop.user("joe")
        pop.pass_("secret")
        self.retrieve_all(pop)
        pop.quit()
        self.assertLess(time.time() - start, 5)
        self.assertTrue(self.host.wait_for_output("[E] TLS with 127.0.0.1 failed"), self.host.output())
        # Commands sent in the clear behind STLS are not taken.
        c = pophost.Conversation()
        self.addCleanup(c.sock.close)
        c.sock.sendall(b"STLS\r\nUSER joe\r\n")
        self.assertEqual(c.line(), b"+OK Begin TLS negotiation")
        tls = client_context(self.cert).wrap_socket(c.sock, server_hostname="mailhost.test")
        tls.sendall(b"NOOP\r\n")
        self.assertEqual(tls.recv(100), b"+OK \r\n")
        tls.sendall(b"PASS secret\r\n")
        self.assertEqual(tls.recv(100), b"-ERR Not in proper state\r\n")

    def test_key_readable_by_others_means_no_tls(self):
        loose = os.path.join(self.certdir, "loose.pem")
        shutil.copy(self.key, loose)
        os.chmod(loose, 0o644)
        self.start(key=loose)
        self.assertTrue(self.host.wait_for_output("[E] TLS not offered: key file %s may be used by others (mode 644)" % loose), self.host.output())
        pop = poplib.POP3("127.0.0.1", 110, timeout=10)
        self.assertNotIn("STLS", pop.capa())
        try:
            pop._shortcmd("STLS")
            raise AssertionError("STLS accepted without a certificate")
        except poplib.error_proto as e:
            self.assertEqual(e.args[0], b"-ERR UNKNOWN CMD")
        pop.user("joe")
        pop.pass_("secret")
        pop.quit()
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", 995), timeout=2)
        # The certificate is configured: passwords in the clear stay on this
        # machine, as with TLS on, and the start says so.
        rule = "TLS is configured but not usable: plain logins only from this machine"
        self.assertEqual(self.host.output().count(rule), 2, "in the log and on standard error")
        with open(os.path.join(self.host.mail, "SPOOL", "SYSLOG"), "rb") as f:
            self.assertIn(rule.encode(), f.read())
        subprocess.run(["ip", "addr", "add", "192.0.2.10/32", "dev", "lo"], check=True)
        remote = socket.create_connection(("127.0.0.1", 110), timeout=10, source_address=("192.0.2.10", 0))
        self.addCleanup(remote.close)
        stream = remote.makefile("rb")
        self.assertTrue(stream.readline().startswith(b"+OK "))
        remote.sendall(b"CAPA\r\n")
        capa = []
        while not capa or capa[-1] != b".\r\n":
            capa.append(stream.readline())
        self.assertNotIn(b"USER\r\n", capa)
        remote.sendall(b"USER joe\r\nPASS secret\r\n")
        self.assertEqual(stream.readline(), b"-ERR [AUTH] USER and PASS only over TLS, which is not available now\r\n")
        self.assertEqual(stream.readline(), b"-ERR Not in proper state\r\n")
        self.assertTrue(self.host.wait_for_output("No login without TLS from 192.0.2.10"), self.host.output())


if __name__ == "__main__":
    pophost.enter_namespace(sys.argv)
    PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
