#!/usr/bin/python3
"""The mail reader worked in a terminal, as a person works it.

Each case runs ws_orvex in a tmux pane of its own (80x24) inside private
namespaces (loopback only, host name mailhost.test), beside the suite's own
servers started headless on the same installation: mail arrives through
ws_oxn, the answer is written in ws_oxd's compose window on the same
terminal, POP3 mail comes from ws_oxr. Keys go in with send-keys, the screen
is read with capture-pane.

    reader_terminal_it.py BIN_DIR CASE

Exit code 77 (skipped) when tmux or namespaces are not available here.
"""

import contextlib
import os
import re
import smtplib
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "integration"))
import terminal_it  # noqa: E402
from terminal_it import Failure, Screen, check, wait_file  # noqa: E402


class Installation:
    """The servers of one installation, headless, in the pane's directory."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.run = os.path.join(tmp, "run")
        os.makedirs(self.run, exist_ok=True)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": tmp,
            "XDG_CONFIG_HOME": os.path.join(tmp, "cfg"),
            "XDG_DATA_HOME": os.path.join(tmp, "data"),
            "LANG": "C.UTF-8",
        }
        self.procs = []
        self.screen = None

    def start(self, program):
        p = subprocess.Popen([program], cwd=self.run, env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def tool(self, argv, stdin=""):
        subprocess.run(argv, cwd=self.run, env=self.env, input=stdin, text=True, check=True,
                       capture_output=True)

    def maildir(self):
        return os.path.join(self.tmp, "data", "ws_orvex", "drive_c", "MAIL")

    def ini(self):
        path = os.path.join(self.tmp, "cfg", "ws_orvex", "WS_ORVEX.INI")
        with open(path, encoding="latin-1", newline="") as f:
            return f.read()

    def ini_set(self, section, key, value):
        """Sets one key, as the profile functions would."""
        text = self.ini()
        head = "[%s]\r\n" % section
        if head not in text:
            text += head
        start = text.index(head) + len(head)
        end = text.find("\r\n[", start)
        end = len(text) if end < 0 else end + 2
        body = re.sub(r"(?mi)^%s=.*\r\n" % re.escape(key), "", text[start:end])
        text = text[:start] + "%s=%s\r\n" % (key, value) + body + text[end:]
        with open(os.path.join(self.tmp, "cfg", "ws_orvex", "WS_ORVEX.INI"), "w", encoding="latin-1",
                  newline="") as f:
            f.write(text)

    def reader(self, bindir):
        """ws_orvex in its tmux pane."""
        self.screen = Screen(self.tmp, [os.path.join(bindir, "ws_orvex")])
        return self.screen

    def stop(self):
        if self.screen:
            self.screen.close()
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


# The end of one log line and the start of the next: the log's scroll bar
# stands in the last column.
NL = r"[ \u2592\u25b2\u25bc]*\n\s*"


@contextlib.contextmanager
def listening(bindir, tmp):
    """An installation whose ws_oxn takes mail on port 25."""
    inst = Installation(tmp)
    try:
        inst.start(os.path.join(bindir, "ws_oxn"))
        wait_port(25)
        yield inst
    finally:
        inst.stop()


def pop_host(inst, bindir):
    """ws_oxr serving ann (password annpw) on port 110; her mailbox's path."""
    inst.tool([os.path.join(bindir, "ws_user"), "add", "ann"], "annpw\n")
    inst.start(os.path.join(bindir, "ws_oxr"))
    wait_port(110)
    return os.path.join(inst.maildir(), "ann")


def pop_account(inst, delete):
    """root's POP3 account: ann on this host, checked, in delete or list mode."""
    for key, value in (("POP_HOST", "127.0.0.1"), ("POP_USERID", "ann"), ("POP_CHECK", "1"),
                       ("POP_DELETE", "1" if delete else "0")):
        inst.ini_set("root", key, value)


def wait_port(port, timeout=10.0):
    import socket
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise Failure("nothing listens on port %d" % port)


def send(to, subject, body, sender="root"):
    with smtplib.SMTP("127.0.0.1", 25, timeout=10) as s:
        s.sendmail(sender + "@mailhost.test", [to],
                   "From: %s\r\nSubject: %s\r\nDate: Sat, 5 Feb 1994 10:00:00 -0500\r\n\r\n%s" % (sender, subject, body))


def send_in_order(to, mailbox, mails):
    """Sends (subject, body) pairs, each once the one before is delivered.

    ws_oxn starts one ws_oxd per message it takes, and those agents may
    take the mailbox lock in any order: without the wait, mail sent one
    after another can be filed in another order."""
    have = len(messages(mailbox)) if os.path.exists(mailbox) else 0
    for subject, body in mails:
        send(to, subject, body)
        have += 1
        wait_messages(mailbox, have)


def wait_messages(path, count, timeout=15.0):
    end = time.time() + timeout
    while time.time() < end:
        if os.path.exists(path) and len(messages(path)) == count:
            return
        time.sleep(0.2)
    raise Failure("%s never held %d messages" % (path, count))


def messages(path):
    with open(path, encoding="latin-1", newline="") as f:
        text = f.read()
    return re.findall(r"(?m)^Subject: (.*?)\r?$", text)


def case_session(bindir, tmp):
    """Log on, list, read, answer in the compose window, hold, forward, delete, exit."""
    with listening(bindir, tmp) as inst:
        mailbox = os.path.join(inst.maildir(), "root")
        send_in_order("root", mailbox,
                      [("hello %d" % i, "first line of %d\r\nFrom the start of a line\r\n" % i) for i in (1, 2, 3)])

        scr = inst.reader(bindir)
        screen = scr.wait_for(r"Logon")
        check(re.search(r"User-ID:\s+root", screen), "logon offers the configured user", screen)
        scr.keys("Enter")
        screen = scr.wait_for(r"003 . root")
        lines = screen.splitlines()
        check(lines[0].startswith(" VozOvad_IREV"), "title line", screen)
        check(re.match(r"001 N root {13}5 Feb 94 hello 1\s*$", lines[1]), "list line 1, new", screen)
        check("[Read] [Answer][Forward][Delete][Hold]" in screen and "[Exit]" in screen, "the button row", screen)
        check("Read 3 messages from" in lines[-1] and "[Copy]" in lines[-1], "the status line", screen)
        check(all(len(l) <= 80 for l in lines) and len(lines) == 24, "80x24")

        # Read the first: the view opens at the end of the header.
        scr.keys("Down", "Enter")
        screen = scr.wait_for(r"first line of 1")
        check("Subject: hello 1" not in screen, "the header is scrolled out of sight", screen)
        check(">From the start of a line" in screen, "the escaped body line", screen)
        check(re.search(r"Number: 1 Filename: \S+root Start: 0 Bytes: \d+", screen), "status of the read", screen)

        # Answer: the agent's compose window on the same terminal.
        scr.keys("M-a")
        screen = scr.wait_for(r"Create Message(.*\n)*.*>>From the start")  # filled in
        check(re.search(r"TO:\s+root_", screen), "To is the sender", screen)
        check(re.search(r"Subject:\s+Re: hello 1_", screen), "Re: subject", screen)
        check("In reply to:" in screen and ">first line of 1" in screen and ">>From the start" in screen,
              "quoted body", screen)
        for _ in range(5):  # CC, Subject, body, Registered, Send
            scr.keys("Tab")
        scr.keys("Enter")
        wait_file(mailbox, r"Subject: Re: hello 1")
        screen = scr.wait_for(r"003 . root")
        check("Create Message" not in screen, "the reader's screen is back", screen)

        # Hold the second message twice into one file: the prompt offers
        # the name typed last.
        scr.keys("Tab")  # from the view round to the list
        scr.keys("Down")
        scr.keys("M-h")
        scr.wait_for(r"Enter name of file to save to:")
        scr.type("held.txt")
        scr.keys("Enter")
        scr.wait_for(r"Message saved in held.txt, ok")
        scr.keys("M-h")
        screen = scr.wait_for(r"Enter name of file to save to:")
        check(re.search(r"held\.txt_+ ", screen), "the prompt's field offers the last name", screen)
        scr.keys("Enter")
        wait_file(os.path.join(scr.run, "held.txt"), r"(?s)Subject: hello 2.*Subject: hello 2")
        import mailbox as mbox
        held = [(m["Subject"], m.get_payload()) for m in mbox.mbox(os.path.join(scr.run, "held.txt"))]
        check([h[0] for h in held] == ["hello 2", "hello 2"] and all("first line of 2" in h[1] for h in held),
              "the held file is an mbox of two messages: %s" % held)

        # Forward: the compose window with the original's lines, then Cancel.
        scr.keys("M-f")
        screen = scr.wait_for(r"Create Message(.*\n)*.*Original-From: root")
        check(re.search(r"Original-From: root", screen), "forwarded text", screen)
        check(re.search(r"Subject:\s+Fwd: hello \d_", screen), "Fwd: in front of the subject", screen)
        for _ in range(6):  # CC, Subject, body, Registered, Send, Cancel
            scr.keys("Tab")
        scr.keys("Enter")
        scr.wait_for(r"003 . root")

        # Delete the second message and exit: asked, the mailbox is rewritten.
        scr.keys("M-d")
        screen = scr.wait_for(r"002 D root")
        scr.keys("M-x")
        scr.wait_for(r"Delete the 1 message marked D from the mailbox\?")
        scr.keys("Enter")
        scr.wait_for(r"\[exited 0\]")
        left = messages(mailbox)
        check(left[:1] == ["hello 1"] and "Re: hello 1" in left and len(left) == 3, "mailbox after exit: %s" % left)
        check(len(messages(os.path.join(inst.maildir(), "root.bak"))) == 4, "the backup holds all four")


def case_pop3(bindir, tmp):
    """Delete mode from ws_oxr at start-up, the debug window's STAT and QUIT, Check."""
    with listening(bindir, tmp) as inst:
        host_box = pop_host(inst, bindir)
        send_in_order("ann", host_box, [("plain one", "line one\r\n.a line with a period\r\ntrailing blanks   \r\n"),
                                        ("red \x1b[31malert\x1b[0m", "body \x1b[2J\x1b]2;pwned\x07 end\r\n")])
        pop_account(inst, delete=True)
        inst.ini_set("_GLOBAL", "DEBUG", "1")

        scr = inst.reader(bindir)
        scr.wait_for(r"Logon")
        scr.type("annpw")  # the focus starts in the password field
        scr.keys("Enter")
        screen = scr.wait_for(r"002 . root")
        check("[F6 Debug Window]" in screen.splitlines()[0], "the debug window is minimized", screen)
        check("red \u241b[31malert" in screen, "the escape is shown, not obeyed", screen)
        scr.keys("Down", "Down", "Enter")
        screen = scr.wait_for(r"body \u241b\[2J\u241b\]2;pwned\u2407 end")
        check(screen.splitlines()[0].startswith(" VozOvad_IREV"), "the title line is the reader's", screen)
        mailbox = os.path.join(inst.maildir(), "root")
        with open(mailbox, "rb") as f:
            local = f.read()
        check(b"\r\n.a line with a period\r\n" in local and b"trailing blanks   \r\n" in local,
              "the message is stored as it was sent", local)
        wait_messages(host_box, 0)
        check("annpw" not in inst.ini(), "the password is not stored")

        # The debug window: Connect, STAT, QUIT from its menu.
        scr.keys("F6")
        screen = scr.wait_for(r"^ Debug Window")
        check(re.search(r"Cmds\s+Options\s+Exit\s+About", screen.splitlines()[1]), "its menu", screen)
        scr.keys("Home")  # the log from its first line
        screen = scr.wait_for(r"\[I\]>PASS xxxx")
        check("annpw" not in screen, "the log hides the password", screen)
        scr.keys("End", "PPage")  # the newest lines, and room below them
        scr.keys("F10", "Enter")  # Cmds, Connect
        scr.wait_for(r"POP Host")
        scr.keys("Enter")
        scr.wait_for(r"Logged on 127\.0\.0\.1")
        scr.keys("F10", "Down", "Enter")  # STAT
        scr.wait_for(r"\[I\]>STAT" + NL + r"\[I\]<\+OK 0 0")
        scr.keys("F10", "Down", "Down", "Down", "Enter")  # QUIT
        scr.wait_for(r"\[I\]<\+OK 0 0" + NL + "updating and closing remote mailbox" + NL + r"\[I\]>QUIT" + NL + r"\[I\]<\+OK")
        scr.keys("F6")
        scr.wait_for(r"002 . root")

        # New mail on the host: Check fetches it.
        send("ann", "third", "the third body\r\n")
        wait_messages(host_box, 1)
        scr.keys("M-c")
        screen = scr.wait_for(r"003 N root\s+\S+ \S+ \S+ third")
        scr.keys("M-x")
        scr.wait_for(r"\[exited 0\]")


def case_list_mode(bindir, tmp):
    """List mode: the host's messages listed, one read from the host, one deleted there at Exit."""
    with listening(bindir, tmp) as inst:
        host_box = pop_host(inst, bindir)
        send_in_order("ann", host_box, [("on the host %d" % i, "host body %d\r\n" % i) for i in (1, 2, 3)])
        pop_account(inst, delete=False)

        scr = inst.reader(bindir)
        scr.wait_for(r"Logon")
        scr.type("annpw")
        scr.keys("Enter")
        screen = scr.wait_for(r"003   root\s+5 Feb 94 on the host 3")
        check("processed 3 messages" in screen, "the listing's status line", screen)
        scr.keys("Down", "Down", "Enter")  # the second, fetched from the host
        screen = scr.wait_for(r"host body 2")
        check(re.search(r"Number: 2 Filename: \S+PAB\d+\.tmp Start: 0", screen), "read from the host file", screen)
        # The first line: deleted on the host at Exit (the host holds the
        # mailbox in its working copy while the session is open).
        scr.keys("Tab", "Up", "M-d")
        scr.wait_for(r"001 D root")
        check(not os.path.exists(os.path.join(inst.maildir(), "root")), "the local mailbox is not touched")
        scr.keys("M-x")
        scr.wait_for(r"\[exited 0\]")
        wait_messages(host_box, 2)
        check(messages(host_box) == ["on the host 2", "on the host 3"], "the host kept 2 and 3")


def stored(sender, subject, body, date="Thu, 31 Dec 2026 10:00:00 +0000"):
    """One message as the mailbox stores it."""
    return ("From <x@y.test> Thu Dec 31 10:00:00 2026\r\nFrom: %s\r\nSubject: %s\r\nDate: %s\r\n\r\n%s\r\n"
            % (sender, subject, date, body)).encode()


LONG = ("This first line of the body is long enough to pass the width of any view, so that it is wrapped at a "
        "blank and never cut inside a word: the last word is FINIS.")


def cells(text):
    """Terminal cells of `text` (the wide characters of the fixture take two)."""
    return sum(2 if "\u3000" <= ch <= "\u9fff" else 1 for ch in text)


def list_rows(screen):
    return [l for l in screen.splitlines() if re.match(r"\d{3,4} [ ND] ", l)]


def search(scr, prompt, term, erase=0):
    """`/`, the prompt's answer (after erasing what it offers), Enter; the screen once found."""
    scr.type("/")
    scr.wait_for(prompt)
    for _ in range(erase):
        scr.keys("BSpace", pause=0.05)
    scr.type(term)
    scr.keys("Enter")
    return scr.wait_for(r"Found: " + term)


def screen_case(bindir, tmp, cols, rows, count):
    """The list with UTF-8 columns aligned, N and D marks, wrap on and off, help, search, and Exit's question."""
    inst = Installation(tmp)
    os.makedirs(inst.maildir(), exist_ok=True)
    mailbox = os.path.join(inst.maildir(), "root")
    with open(mailbox, "wb") as f:
        f.write(stored("Carla Díaz <carla@x.test>", "Café — an em dash", LONG + "\r\nsecond line"))
        f.write(stored("日本語 <jp@x.test>", "日本語のテキスト", "the needle is here"))
        f.write(stored("plain@x.test", "plain ASCII", "third body", "Sat, 5 Feb 1994 10:00:00 -0500"))
        for i in range(4, count + 1):
            f.write(stored("filler%d@x.test" % i, "filler %d" % i, "filler body"))
    try:
        scr = inst.reader(bindir) if (cols, rows) == (80, 24) else None
        if scr is None:
            inst.screen = scr = Screen(tmp, [os.path.join(bindir, "ws_orvex")], cols=cols, rows=rows)
        scr.wait_for(r"Logon")
        scr.keys("Enter")
        screen = scr.wait_for(r"003 N plain")
        shown = list_rows(screen)
        # 80x24 keeps the 5 rows of the list; a taller terminal a third.
        check(len(shown) == (5 if rows == 24 else min(count, (rows - 1) // 3)), "list rows", screen)
        check(all(l[1] == "N" for l in [r[3:] for r in shown]), "every message is new", screen)
        for r in shown[:3]:
            at = r.index(" 31 Dec 26 ") if "31 Dec 26" in r else r.index("  5 Feb 94 ")
            check(cells(r[:at]) == 21, "the date column in place: %r" % r, screen)
        if cols >= 100:
            # The count and the offset end in the same cell, before the scroll bar.
            ends = {cells(r.rstrip(" \u2592")) for r in shown}
            check(len(ends) == 1 and max(ends) < cols - 1, "the right columns aligned: %s" % ends, screen)
            check(re.search(r" 4 +0\s*$", shown[0].rstrip(" \u2592")), "count and offset shown", screen)

        # Read the first: wrapped at a blank, the N mark gone.
        scr.keys("Down", "Enter")
        screen = scr.wait_for(r"FINIS")
        check(re.search(r"(?m)^\s*\S*\s*(?:[^\n]* )?FINIS\.", screen), "wrapped", screen)
        check(all(len(l) <= cols for l in screen.splitlines()), "nothing past the edge", screen)
        check("001   Carla" in screen, "read: no longer new", screen)
        scr.keys("F2")  # wrapping off: the end of the long line is out of sight
        screen = scr.wait_gone(r"FINIS")
        check("Long lines are not wrapped" in screen, "the status tells", screen)
        scr.keys("F2")
        scr.wait_for(r"FINIS")

        # Help: F1 from the view, ? on the list.
        scr.keys("F1")
        screen = scr.wait_for(r"Keys and buttons")
        check(re.search(r"/\s+n\s+search sender and subject", screen), "the list's keys", screen)
        scr.keys("Escape")
        scr.wait_gone(r"Keys and buttons")
        scr.keys("Tab")  # the view round to the list
        scr.type("?")
        scr.wait_for(r"Keys and buttons")
        scr.keys("End")
        screen = scr.wait_for(r"Alt\+X\s+Exit")
        check("Alt+P  Copy" in screen, "every button", screen)
        scr.keys("Enter")
        scr.wait_gone(r"Keys and buttons")

        # Search the list (sender and subject), mark the match deleted.
        search(scr, r"Search sender and subject for:", "テキスト")
        scr.type("d")
        screen = scr.wait_for(r"002 D 日本語")
        check("001   Carla" in screen, "only the match is marked", screen)
        scr.keys("Up")
        scr.type("d")
        scr.wait_for(r"002 N 日本語")  # the same key again takes the mark back
        scr.type("d")
        scr.wait_for(r"002 D 日本語")
        scr.keys("Up")
        scr.type("u")
        screen = scr.wait_for(r"002 N 日本語")
        scr.type("d")
        scr.type("n")  # the search goes on, from the top again: still 002
        scr.wait_for(r"Found from the top: テキスト")

        # Search the view's text.
        scr.keys("Home", "Enter")
        scr.wait_for(r"second line")
        search(scr, r"Search the message for:", "SECOND", erase=len("テキスト"))  # it offers the last text

        # Exit asks before the purge; Enter takes yes.
        scr.keys("M-x")
        scr.wait_for(r"Delete the 1 message marked D from the mailbox\?")
        scr.keys("Enter")
        scr.wait_for(r"\[exited 0\]")
        scr.close()
        with open(mailbox, "rb") as f:
            left = f.read()
        check(b"\xe6\x97\xa5\xe6\x9c\xac" not in left and left.count(b"\r\nSubject: ") == count - 1,
              "the marked message is gone")
        check(os.path.exists(mailbox + ".seen"), "the read marks are kept beside the mailbox")

        # The next run: the message read is not new, the others are.
        inst.screen = scr = Screen(tmp, [os.path.join(bindir, "ws_orvex")], cols=cols, rows=rows)
        scr.wait_for(r"Logon")
        scr.keys("Enter")
        screen = scr.wait_for(r"002 N plain")
        check("001   Carla" in screen, "read in the last run", screen)
        # Marked, but "no" at Exit: the mailbox stays as it is.
        scr.keys("Down", "Down")
        scr.type("d")
        scr.wait_for(r"002 D plain")
        with open(mailbox, "rb") as f:
            before = f.read()
        scr.keys("M-x")
        scr.wait_for(r"Delete the 1 message marked D from the mailbox\?")
        scr.keys("Tab", "Enter")  # No
        scr.wait_for(r"\[exited 0\]")
        with open(mailbox, "rb") as f:
            check(f.read() == before, "nothing deleted after no")
    finally:
        inst.stop()


def case_screen_80x24(bindir, tmp):
    screen_case(bindir, tmp, 80, 24, 7)


def case_screen_140x45(bindir, tmp):
    """Taller: the list takes a third; 1,005 messages, so four-digit numbers and a scroll bar."""
    screen_case(bindir, tmp, 140, 45, 1005)


# Mail as today's mail programs write it (ASCII on the wire, so the
# bytes reach the mailbox as they are).
MIME_MAIL = [
    "From: =?ISO-8859-1?Q?Fran=E7ois_P=E9rez?= <fp@example.org>\r\n"
    "Subject: =?UTF-8?B?w4ljaGFudGlsbG9uIGVuY29kw6kg4oCUIOaXpeacrOiqng==?=\r\n"
    "Date: Thu, 31 Dec 2026 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "Hallo, sch=C3=B6ne Gr=C3=BC=C3=9Fe. Ein langer Satz, der hier umbrochen =\r\nwurde.\r\n",
    "From: =?utf-8?q?Carla_D=C3=ADaz?= <carla@example.org>\r\nSubject: Both kinds\r\n"
    "Date: Thu, 31 Dec 2026 11:00:00 +0100\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
    "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "VGhlIHBsYWluIHBhcnQ6IGNhZsOpIGNyw6htZS4K\r\n"
    "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>The <b>HTML</b> part</p>\r\n--alt--\r\n",
    "From: office@example.org\r\nSubject: Report attached\r\n"
    "Date: Thu, 31 Dec 2026 12:00:00 +0100\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
    "--mix\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nSee the attached file.\r\n"
    "--mix\r\nContent-Type: application/pdf\r\n"
    "Content-Disposition: attachment;\r\n filename*=UTF-8''%C3%9Cbersicht%20M%C3%A4rz.pdf\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKJcOkw7zDtsOfCg==\r\n--mix--\r\n",
    "From: news@example.org\r\nSubject: =?koi8-r?B?8NLJ18XU?= news\r\n"
    "Date: Thu, 31 Dec 2026 13:00:00 +0100\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "<html><body><h1>Caf=E9 news</h1><ul><li>first item</li><li>second item</li></ul>\r\n"
    "<p>" + " ".join("word%d" % i for i in range(40)) + "</p></body></html>\r\n",
]


def case_mime(bindir, tmp):
    """Encoded senders and subjects in the list; the view of QP, base64, multipart and HTML mail; a part saved."""
    with listening(bindir, tmp) as inst:
        mailbox = os.path.join(inst.maildir(), "root")
        for i, raw in enumerate(MIME_MAIL, 1):
            with smtplib.SMTP("127.0.0.1", 25, timeout=10) as s:
                s.sendmail("sender@example.org", ["root"], raw)
            wait_messages(mailbox, i)
        with open(mailbox, "rb") as f:
            stored = f.read()

        scr = inst.reader(bindir)
        scr.wait_for(r"Logon")
        scr.keys("Enter")
        screen = scr.wait_for(r"004 N news@")
        lines = screen.splitlines()
        check(re.match(r"001 N François Pérez ", lines[1]) and "Échantillon encodé — 日本語" in lines[1],
              "decoded sender and subject in the list", screen)
        check("Carla Díaz" in lines[2] and "Привет news" in lines[4], "other charsets", screen)
        check("[Save]" in screen, "the Save button", screen)

        scr.keys("Down", "Enter")
        screen = scr.wait_for(r"Hallo, schöne Grüße\. Ein langer Satz, der hier umbrochen wurde\.")
        check("=C3" not in screen, "quoted-printable decoded", screen)
        scr.keys("Up", "Up", "Up", "Up", "Up", "Up")
        screen = scr.wait_for(r"Subject: Échantillon encodé — 日本語")
        check("From: François Pérez <fp@example.org>" in screen, "the view's header lines are decoded", screen)

        scr.keys("Tab", "Down", "Enter")  # from the view round to the list: the alternative
        screen = scr.wait_for(r"The plain part: café crème\.")
        check(re.search(r"1  text/plain\s+30 B  \(shown above\)", screen) and re.search(r"2  text/html\s+\d+ B", screen),
              "the parts list", screen)
        check("<b>" not in screen, "the HTML part is not shown", screen)

        scr.keys("Tab", "Down", "Down", "Enter")  # the HTML message: rendered by w3m
        screen = scr.wait_for(r"Café news")
        check("<h1>" not in screen and re.search(r"[•*] first item", screen), "HTML rendered as text", screen)
        scr.keys("F3")
        screen = scr.wait_for(r"<h1>Café news</h1>")
        check("Shown as sent (F3: decoded)" in screen, "F3 shows the source", screen)
        scr.keys("F3")
        scr.wait_gone(r"<h1>")

        # Save the attachment of the third message.
        scr.keys("Tab", "Up", "Enter")
        scr.wait_for(r"See the attached file\.")
        scr.keys("M-v")
        scr.wait_for(r"Save which part \(1-2, 0 the whole message\)\?")
        scr.type("2")
        scr.keys("Enter")
        screen = scr.wait_for(r"Enter name of file to save the part to:")
        check("Übersicht März.pdf" in screen, "the attachment's name is offered", screen)
        scr.keys("Enter")
        saved = os.path.join(scr.run, "Übersicht März.pdf")
        scr.wait_for(r"Part 2 saved in Übersicht März\.pdf, ok")
        with open(saved, "rb") as f:
            check(f.read() == b"%PDF-1.4\n%\xc3\xa4\xc3\xbc\xc3\xb6\xc3\x9f\n", "the part's decoded bytes")
        # Saved again under the same name: refused, and the error is in
        # the system log too.
        scr.keys("M-v")
        scr.wait_for(r"Save which part")
        scr.type("2")
        scr.keys("Enter")
        scr.wait_for(r"Enter name of file to save the part to:")
        scr.keys("Enter")
        scr.wait_for(r"part 2 not saved: .* exists, not overwritten")
        wait_file(os.path.join(inst.maildir(), "SPOOL", "SYSLOG"), r"OXU-1 \(\d+\) \[E\] part 2 not saved: ")
        scr.keys("M-x")
        scr.wait_for(r"\[exited 0\]")
        with open(mailbox, "rb") as f:
            check(f.read() == stored, "the mailbox keeps its bytes")


def case_mime_140x45(bindir, tmp):
    """A wide terminal: decoded list lines, and HTML rendered to the view's width."""
    with listening(bindir, tmp) as inst:
        mailbox = os.path.join(inst.maildir(), "root")
        for i, raw in enumerate(MIME_MAIL, 1):
            with smtplib.SMTP("127.0.0.1", 25, timeout=10) as s:
                s.sendmail("sender@example.org", ["root"], raw)
            wait_messages(mailbox, i)
        inst.screen = scr = Screen(tmp, [os.path.join(bindir, "ws_orvex")], cols=140, rows=45)
        scr.wait_for(r"Logon")
        scr.keys("Enter")
        screen = scr.wait_for(r"004 N news@")
        check(re.search(r"001 N François Pérez .* Échantillon encodé — 日本語", screen), "decoded list line", screen)
        scr.keys("Down", "Down", "Down", "Down", "Enter")
        screen = scr.wait_for(r"Café news")
        widest = max(len(l.strip("│ \u2592")) for l in screen.splitlines() if "word" in l)
        check(100 < widest <= 138, "the paragraph fills the wide view (%d cells)" % widest, screen)
        scr.keys("M-x")
        scr.wait_for(r"\[exited 0\]")


HOSTILE_MAIL = [
    # Raw escape sequences in the header and the body: clear the screen,
    # set the window title, write the clipboard.
    b"From <x@y.test> Thu Dec 31 10:00:00 2026\r\nFrom: evil\x1b[2J\x1b]0;PWNED\x07 <e@x.test>\r\n"
    b"Subject: red\x1b[31m alert\x9b1m\r\nDate: Thu, 31 Dec 2026 10:00:00 +0000\r\n\r\n"
    b"body\x1b]52;c;SGVsbG8=\x07 and \x1b[?1049l\x1b[2J gone\r\n",
    # A charset nobody knows, invalid UTF-8, combining marks and wide
    # characters in the columns.
    b"From <x@y.test> Thu Dec 31 10:00:00 2026\r\nFrom: =?x-unknown?Q?Jo=FF?= e\xcc\x81e\xcc\x81 <j@x.test>\r\n"
    b"Subject: \xff\xfe broken \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e "
    b"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e end\r\n"
    b"Date: Thu, 31 Dec 2026 10:00:00 +0000\r\nContent-Type: text/plain; charset=x-unknown\r\n\r\n"
    b"caf\xe9 \xff\r\n",
    # An attachment whose RFC 2231 name climbs out of the directory and
    # holds control characters.
    b"From <x@y.test> Thu Dec 31 10:00:00 2026\r\nFrom: att@x.test\r\nSubject: attachment\r\n"
    b"Date: Thu, 31 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
    b"Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee it\r\n"
    b"--b\r\nContent-Type: application/octet-stream\r\n"
    b"Content-Disposition: attachment; filename*=utf-8''..%2F..%2Fx%1B%5B2Jy.txt\r\n"
    b"Content-Transfer-Encoding: base64\r\n\r\naGVsbG8K\r\n--b--\r\n",
]


def case_hostile(bindir, tmp):
    """Mail built to steer the terminal or to write outside the directory: shown, never obeyed."""
    inst = Installation(tmp)
    os.makedirs(inst.maildir(), exist_ok=True)
    mailbox = os.path.join(inst.maildir(), "root")
    with open(mailbox, "wb") as f:
        f.write(b"".join(HOSTILE_MAIL))
    try:
        scr = inst.reader(bindir)
        scr.wait_for(r"Logon")
        scr.keys("Enter")
        screen = scr.wait_for(r"003 N att@x\.test")
        rows = list_rows(screen)
        check(len(rows) == 3 and "\u241b[2J" in rows[0], "the escape shows as its picture", screen)
        check(all(cells(r[:r.index(" 31 Dec 26 ")]) == 21 for r in rows), "the date column in place", screen)
        scr.keys("Down", "Enter")
        screen = scr.wait_for(r"and \u241b\[\?1049l")
        check(scr.tmux("display-message", "-p", "#{pane_title}").strip() != "PWNED", "the title is unchanged", screen)
        scr.keys("Tab", "Down", "Enter")
        screen = scr.wait_for(r"caf")
        scr.keys("Tab", "Down", "Enter")
        scr.wait_for(r"see it")
        scr.keys("M-v")
        scr.wait_for(r"Save which part")
        scr.type("2")
        scr.keys("Enter")
        screen = scr.wait_for(r"Enter name of file to save the part to:")
        scr.keys("Enter")
        screen = scr.wait_for(r"Part 2 saved in ")
        outside = [n for n in os.listdir(os.path.dirname(scr.run)) if n.startswith("x")]
        check(not outside, "nothing written outside the directory: %s" % outside, screen)
        saved = [n for n in os.listdir(scr.run) if n.endswith("y.txt")]
        check(len(saved) == 1, "the part is saved in the directory: %s" % os.listdir(scr.run), screen)
        scr.keys("M-x")
        scr.wait_for(r"\[exited 0\]")
    finally:
        inst.stop()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    # The platform's runner: namespaces, a scratch directory, the case.
    terminal_it.CASES = CASES
    sys.exit(terminal_it.main())
