"""ws_oxr against real POP3 clients (poplib, curl, fetchmail, getmail6) in a
private network namespace: messages arrive byte for byte as the server's
wire form says, deletions take effect on QUIT, on a dropped connection and
at SIGTERM, and bad clients harm nobody.

Usage: clients_test.py PATH_TO_WS_OXR [unittest arguments]
"""

import os
import poplib
import signal
import socket
import stat
import subprocess
import sys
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
    def setUp(self):
        pophost.fresh_network()
        self.host = pophost.PopHost(PROGRAM)
        self.host.store(b"".join(ALL))
        self.host.start()

    def tearDown(self):
        self.host.remove()

    def expect_mailbox(self, messages):
        self.assertEqual(self.host.stored(), b"".join(messages))
        self.assertFalse(os.path.exists(self.host.copy()))
        self.assertEqual(os.listdir(os.path.join(self.host.mail, "LOCKS")), [])

    def talk(self, timeout=10):
        c = pophost.Conversation(timeout)
        self.addCleanup(c.sock.close)
        return c

    def wait_written_back(self):
        self.assertTrue(self.host.wait_until(lambda: not os.path.exists(self.host.copy())),
                        "working copy still there:\n" + self.host.output())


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
    def test_dropped_connection_applies_deletions(self):
        c = self.talk()
        c.logon()
        self.assertEqual(c.say("DELE 1"), b"+OK message deleted")
        self.assertEqual(c.say("DELE 3"), b"+OK message deleted")
        c.drop()
        self.wait_written_back()
        self.expect_mailbox([M2, M4, M5])

    def test_sigterm_during_a_session_writes_back(self):
        c = self.talk()
        c.logon()
        c.say("DELE 2")
        mail_meanwhile = message("<late@x.org>", ["Subject: late", "", "arrived"])
        with open(self.host.mailbox(), "ab") as f:
            f.write(mail_meanwhile)
        self.host.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.host.proc.wait(10), 0)
        self.expect_mailbox([mail_meanwhile, M1, M3, M4, M5])

    def test_second_session_for_the_same_user_is_refused(self):
        first = self.talk()
        first.logon()
        second = self.talk(timeout=60)
        self.assertEqual(second.say("USER joe"), b"+OK joe is welcome here")
        self.assertEqual(second.say("PASS secret"), b"-ERR failed to lock/parse " +
                         (self.host.mail + "\\joe").encode())
        self.assertIn("Parse error for joe, check locks", self.host.output())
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
        self.assertIsNone(second.proc.poll())  # it keeps running without serving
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


if __name__ == "__main__":
    pophost.enter_namespace(sys.argv)
    PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
