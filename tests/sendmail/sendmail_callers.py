"""ws_sendmail as the programs of a Debian machine call it: a cron-like pipe
into "sendmail -t", s-nail's "mail -s", git send-email with the program as
its SMTP server, and mailq after a deferral.

Runs inside the private namespaces that tests/support/netns.sh makes:
mailhost.test is this host, far.test (127.0.0.2) an SMTP peer that takes
every message, refuse.test (127.0.0.3) one that answers RCPT with 451. The
peers listen on the port the namespace's service table gives SMTP clients
(2525).
"""
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from aiosmtpd.controller import Controller

BIN = os.environ.get("WS_BIN", "")
SENDMAIL = os.path.join(BIN, "ws_sendmail")
PEER_PORT = 2525


class Recorder:
    def __init__(self, refuse=None):
        self.refuse = refuse
        self.messages = []
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refuse:
            return self.refuse
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.messages.append((envelope.mail_from, sorted(envelope.rcpt_tos), envelope.original_content))
        return "250 Message accepted"

    def take(self):
        with self.lock:
            got, self.messages = self.messages, []
        return got


PEERS = {}
CONTROLLERS = []


def setUpModule():
    if os.environ.get("WS_IN_NETNS") != "1":
        raise unittest.SkipTest("needs the private namespaces of tests/support/netns.sh")
    for name, addr, refuse in (("far", "127.0.0.2", None),
                               ("refuse", "127.0.0.3", "451 4.3.0 mailbox busy, try again later")):
        rec = Recorder(refuse)
        ctl = Controller(rec, hostname=addr, port=PEER_PORT, decode_data=False)
        ctl.start()
        PEERS[name] = rec
        CONTROLLERS.append(ctl)


def tearDownModule():
    for ctl in CONTROLLERS:
        ctl.stop()


def have(program):
    return shutil.which(program) is not None


class Installation(unittest.TestCase):
    """A fresh installation with the users root, joe and ann."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sendmail_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.mail = os.path.join(self.dir, "MAIL")
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        self.env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.dir, "xdg"),
                        XDG_DATA_HOME=os.path.join(self.dir, "xdg"), TZ="UTC", MAILRC="/dev/null")
        with open(os.path.join(self.dir, "WS_ORVEX.INI"), "w", newline="") as f:
            f.write("[_GLOBAL]\r\nMAILDIR=%s\r\n" % self.mail)
        # The first start of a program makes the tree; then the users.
        subprocess.run([os.path.join(BIN, "ws_oxd"), "-sq x"], cwd=self.dir, env=self.env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        with open(os.path.join(self.mail, "CFG", "USERS.SYS"), "w", newline="") as f:
            f.write("root\r\njoe\r\nann\r\n")
        for rec in PEERS.values():
            rec.take()
        # mailq is the same program by another name
        self.mailq = os.path.join(self.dir, "mailq")
        os.symlink(SENDMAIL, self.mailq)

    def sendmail(self, args, data=b"", cwd=None, prog=None):
        return subprocess.run([prog or SENDMAIL, *args], input=data, cwd=cwd or self.dir, env=self.env,
                              capture_output=True, timeout=60)

    def mailbox(self, user):
        """The messages of a mailbox, each without its separator line, with
        the line ends of the mailbox (CR LF) turned back to LF."""
        path = os.path.join(self.mail, user)
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            data = f.read().replace(b"\r\n", b"\n")
        parts = re.split(rb"(?m)^From ", data)
        self.assertEqual(parts[0], b"")
        return [p.split(b"\n", 1)[1] for p in parts[1:]]

    def spool_headers(self):
        spool = os.path.join(self.mail, "SPOOL")
        return sorted(n for n in os.listdir(spool) if n.upper().startswith("QHDR"))

    def wait_for(self, check, what, seconds=20):
        end = time.time() + seconds
        while time.time() < end:
            if check():
                return
            time.sleep(0.05)
        self.fail("timed out waiting for " + what)


# A message as cron writes it, complete with the fields a mail program
# would otherwise add; a Bcc recipient; a lone dot and a dot-started line.
CRON_MESSAGE = (b"From: root (Cron Daemon)\n"
                b"To: joe, u@far.test\n"
                b"Bcc: ann,\n v@far.test\n"
                b"Subject: Cron <root@mailhost> run-parts /etc/cron.daily\n"
                b"Date: Thu, 31 Dec 2026 06:25:01 +0000\n"
                b"Message-Id: <cron.1@mailhost.test>\n"
                b"MIME-Version: 1.0\n"
                b"Content-Type: text/plain; charset=UTF-8\n"
                b"Content-Transfer-Encoding: 8bit\n"
                b"X-Cron-Env: <SHELL=/bin/sh>\n"
                b"\n"
                b"/etc/cron.daily/logrotate: \xc3\xa9t\xc3\xa9 done\n"
                b".\n"
                b"..and a line that began with two dots\n"
                b"\tindented, trailing blank \n")
WITHOUT_BCC = CRON_MESSAGE.replace(b"Bcc: ann,\n v@far.test\n", b"")


class Callers(Installation):
    def test_cron_pipe_arrives_byte_for_byte_without_bcc(self):
        r = self.sendmail(["-t", "-oi", "-oem", "-odi"], CRON_MESSAGE)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        for user in ("joe", "ann"):
            self.assertEqual(self.mailbox(user), [WITHOUT_BCC], user)
        # one transaction per remote recipient, each from the caller's user name
        got = PEERS["far"].take()
        self.assertEqual(sorted(m[1] for m in got), [["u@far.test"], ["v@far.test"]])
        for mail_from, _, content in got:
            self.assertEqual(mail_from, pwd.getpwuid(os.getuid()).pw_name + "@mailhost.test")
            self.assertEqual(content.replace(b"\r\n", b"\n"), WITHOUT_BCC)
        self.assertEqual(self.spool_headers(), [])

    def test_without_oi_a_lone_dot_ends_the_message(self):
        r = self.sendmail(["-t", "-odi"], CRON_MESSAGE)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.mailbox("joe"), [WITHOUT_BCC.split(b"\n.\n")[0] + b"\n"])

    def test_fields_a_caller_left_out_are_added_and_the_sender_is_the_caller(self):
        r = self.sendmail(["-odi", "-F", "Jo Writer", "joe"], b"just a line of text\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        box = self.mailbox("joe")
        self.assertEqual(len(box), 1)
        head, body = box[0].split(b"\n\n", 1)
        self.assertEqual(body, b"just a line of text\n")
        fields = dict(line.split(b": ", 1) for line in head.split(b"\n"))
        self.assertEqual(sorted(fields), [b"Date", b"From", b"Message-Id"])
        self.assertRegex(fields[b"From"], rb"^Jo Writer <[^@>]+@mailhost\.test>$")
        # the envelope sender: the caller's user name, on the mailbox's separator line
        with open(os.path.join(self.mail, "joe"), "rb") as f:
            separator = f.readline()
        self.assertTrue(separator.startswith(b"From <%s> " % pwd.getpwuid(os.getuid()).pw_name.encode()), separator)

    def test_exit_statuses(self):
        cases = [
            (["-x", "joe"], b"unknown option -x"),
            (["-odi"], b"no recipients given"),
            (["-t", "-odi"], b"no recipients given"),
            (["-f"], b"needs a value"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                r = self.sendmail(args, b"Subject: none\n\nbody\n")
                self.assertEqual(r.returncode, 64)  # EX_USAGE
                self.assertIn(why, r.stderr)
                self.assertEqual(r.stdout, b"")
        self.assertEqual(self.spool_headers(), [])
        # --help and --version as every program of the suite
        r = self.sendmail(["--help"])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertRegex(r.stdout, rb"^usage: ws_sendmail ")
        r = self.sendmail(["--version"])
        self.assertRegex(r.stdout, rb"^ws_sendmail [0-9.]+ \(WS_ORVEX [0-9.]+\)\n$")
        # An installation that cannot be entered is a configuration error.
        r = self.sendmail(["-C", os.path.join(self.dir, "none"), "joe"], b"x\n")
        self.assertEqual(r.returncode, 78)  # EX_CONFIG

    def test_a_settings_file_others_may_change_does_not_choose_the_installation(self):
        # Another user's WS_ORVEX.INI in the directory sendmail is called
        # from (in /tmp, say) would take the mail where that user reads it.
        trap = os.path.join(self.dir, "trap")
        os.mkdir(trap)
        with open(os.path.join(trap, "WS_ORVEX.INI"), "w", newline="") as f:
            f.write("[_GLOBAL]\r\nMAILDIR=%s\r\n" % os.path.join(trap, "MAIL"))
        os.chmod(os.path.join(trap, "WS_ORVEX.INI"), 0o666)
        r = self.sendmail(["-odq", "joe"], b"Subject: secret\n\nbody\n", cwd=trap)
        self.assertIn(b"not using WS_ORVEX.INI of the current directory: others may change it", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(trap, "MAIL")), os.listdir(trap))

    @unittest.skipUnless(have("s-nail"), "s-nail is not installed")
    def test_mail_s_from_s_nail(self):
        body = b"Hello from s-nail.\n\xc3\xa4\xc3\xb6\xc3\xbc\n"
        r = subprocess.run(["s-nail", "-n", "-S", "mta=" + SENDMAIL, "-S", "mta-arguments=-odi", "-S", "sendwait",
                            "-S", "ttycharset=utf-8", "-s", "report from s-nail", "joe", "u@far.test"],
                           input=body, cwd=self.dir, env=self.env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        box = self.mailbox("joe")
        self.assertEqual(len(box), 1)
        self.assertIn(b"\nSubject: report from s-nail\n", b"\n" + box[0])
        got = PEERS["far"].take()
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0][2].replace(b"\r\n", b"\n"), box[0])
        self.assertTrue(box[0].endswith(body) or b"Content-Transfer-Encoding" in box[0], box[0])

    @unittest.skipUnless(have("git") and os.path.exists("/usr/lib/git-core/git-send-email"),
                         "git send-email is not installed (git-email)")
    def test_git_send_email(self):
        repo = os.path.join(self.dir, "repo")
        env = dict(self.env, GIT_AUTHOR_NAME="Ann Coder", GIT_AUTHOR_EMAIL="ann@mailhost.test",
                   GIT_COMMITTER_NAME="Ann Coder", GIT_COMMITTER_EMAIL="ann@mailhost.test",
                   GIT_CONFIG_NOSYSTEM="1")

        def git(*args):
            r = subprocess.run(["git", "-C", repo, *args], env=env, capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            return r.stdout

        os.mkdir(repo)
        git("init", "-q")
        with open(os.path.join(repo, "hello.txt"), "w") as f:
            f.write("hello\n.\nFrom the start\n")
        git("add", "hello.txt")
        git("commit", "-q", "-m", "Add a greeting")
        patch = git("format-patch", "-1", "-o", os.path.join(self.dir, "patches")).decode().strip()
        git("send-email", "--smtp-server=" + SENDMAIL, "--smtp-server-option=-C",
            "--smtp-server-option=" + self.dir, "--smtp-server-option=-odi", "--to=joe", "--to=u@far.test",
            "--bcc=ann", "--confirm=never", "--suppress-cc=all", "--quiet", patch)
        got = PEERS["far"].take()
        self.assertEqual([m[1] for m in got], [["u@far.test"]])
        content = got[0][2].replace(b"\r\n", b"\n")
        self.assertEqual(self.mailbox("joe"), [content])
        self.assertEqual(self.mailbox("ann"), [content])  # by Bcc, which no copy shows
        self.assertNotIn(b"\nBcc:", b"\n" + content)
        with open(patch, "rb") as f:
            diff = f.read().split(b"\n---\n", 1)[1]
        # the patch arrives whole, its lone dot too
        self.assertIn(diff, content)


class ThroughTheListener(Installation):
    """A caller that may not write the spool (here: it sees the mail
    directory read-only) hands the message to the installation's listener."""

    def setUp(self):
        super().setUp()
        self.view = os.path.join(self.dir, "view")
        os.mkdir(self.view)
        subprocess.run(["mount", "--bind", self.mail, self.view], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.view])
        subprocess.run(["mount", "-o", "remount,bind,ro", self.view], check=True)
        self.caller = os.path.join(self.dir, "caller")
        os.mkdir(self.caller)
        with open(os.path.join(self.caller, "WS_ORVEX.INI"), "w", newline="") as f:
            f.write("[_GLOBAL]\r\nMAILDIR=%s\r\n" % self.view)
        self.oxn = subprocess.Popen([os.path.join(BIN, "ws_oxn")], cwd=self.dir, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_listener)
        line = b""
        while b"listener started" not in line:
            line = self.oxn.stdout.readline()
            self.assertTrue(line, "the listener did not start")

    def stop_listener(self):
        self.oxn.terminate()
        self.oxn.communicate(timeout=30)

    def test_message_goes_in_by_smtp(self):
        r = self.sendmail(["-t", "-oi"], CRON_MESSAGE, cwd=self.caller)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.wait_for(lambda: len(self.mailbox("joe")) == 1 and len(self.mailbox("ann")) == 1, "local delivery")
        got = self.mailbox("joe")[0]
        # the listener's trace field first, then the message as it was sent
        self.assertTrue(got.startswith(b"Received: from mailhost.test ([127.0.0.1]) by mailhost.test"), got[:80])
        self.assertTrue(got.endswith(b"\n" + WITHOUT_BCC), got)
        self.wait_for(lambda: len(PEERS["far"].messages) == 2, "remote delivery")
        self.assertEqual(sorted(m[1] for m in PEERS["far"].take()), [["u@far.test"], ["v@far.test"]])

    def test_a_refusal_is_the_exit_status(self):
        r = self.sendmail(["-odi", "nobody"], b"Subject: x\n\nbody\n", cwd=self.caller)
        self.assertEqual(r.returncode, 69)  # EX_UNAVAILABLE
        self.assertIn(b"answered RCPT for nobody with: 503 unknown user <nobody>", r.stderr)
        self.stop_listener()
        r = self.sendmail(["joe"], b"Subject: x\n\nbody\n", cwd=self.caller)
        self.assertEqual(r.returncode, 75)  # EX_TEMPFAIL: try again
        self.assertIn(b"cannot reach the mail listener at 127.0.0.1 port 25", r.stderr)


class Queue(Installation):
    def test_mailq_shows_a_deferral_with_its_reason_and_next_try(self):
        r = self.sendmail(["-odi", "u@refuse.test"], b"Subject: to a busy host\n\nwaiting\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(self.spool_headers()), 1)
        q = self.sendmail([], prog=self.mailq)
        self.assertEqual(q.returncode, 0, q.stderr)
        text = q.stdout.decode()
        entry = self.spool_headers()[0]
        self.assertRegex(text, r"(?m)^%s  \d+ bytes  age \d+s  from <[^>]+>$" % re.escape(entry))
        self.assertRegex(text, r"(?m)^  to <u@refuse\.test>\n     failed \d+s ago: host refuse\.test said: "
                               r"451 4\.3\.0 mailbox busy, try again later \(in reply to RCPT TO command\)\n"
                               r"     next try in 3[01]m, ")
        self.assertRegex(text, r"(?m)^-- 1 entry, \d+ bytes$")
        # -bp is the same listing
        self.assertEqual(self.sendmail(["-bp"]).stdout.decode().split("\n")[1:], text.split("\n")[1:])

        # -q runs the queue: the host takes it now.
        PEERS["refuse"].refuse = None
        r = self.sendmail(["-q"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([m[1] for m in PEERS["refuse"].take()], [["u@refuse.test"]])
        self.assertEqual(self.sendmail(["-bp"]).stdout, b"Mail queue is empty\n")
        PEERS["refuse"].refuse = "451 4.3.0 mailbox busy, try again later"

    def test_background_delivery_and_queue_only(self):
        r = self.sendmail(["-odq", "joe"], b"Subject: queued\n\nlater\n")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(len(self.spool_headers()), 1)
        self.assertEqual(self.mailbox("joe"), [])
        # the default: the agent is started and not waited for
        r = self.sendmail(["ann"], b"Subject: now\n\nat once\n")
        self.assertEqual(r.returncode, 0)
        # The agent removes its entry after the mail is in the mailbox: both
        # are waited for. The queued one waits for a queue run.
        self.wait_for(lambda: len(self.mailbox("ann")) == 1 and len(self.spool_headers()) == 1,
                      "the background delivery and the removal of its entry")
        self.assertEqual(self.mailbox("joe"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
