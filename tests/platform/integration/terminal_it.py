#!/usr/bin/python3
"""The programs worked through their terminal front end, as a person would.

Each case starts a tmux server of its own (a private socket, 80x24) inside
a private network, mount and host-name namespace (loopback only, host name
mailhost.test), runs a program of the suite in it with its own settings and
mail directory, types keys with send-keys and reads the screen with
capture-pane; the tmux server is killed at the end.

    terminal_it.py BIN_DIR CASE

Exit code 77 (skipped) when tmux or namespaces are not available here.
"""

import os
import re
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
HOSTS = "127.0.0.1 mailhost.test mailhost localhost\n"


def enter_namespace():
    """Re-runs this script inside a fresh namespace; returns only inside."""
    if os.environ.get("TERM_IT_IN_NS") == "1":
        return
    if not shutil.which("tmux"):
        print("tmux not installed: skipped")
        sys.exit(SKIP)
    try:
        ok = subprocess.run(["unshare", "-rnmu", "true"], capture_output=True).returncode == 0
    except FileNotFoundError:
        ok = False
    if not ok:
        print("namespaces not available: skipped")
        sys.exit(SKIP)
    env = dict(os.environ, TERM_IT_IN_NS="1")
    env.pop("TMUX", None)
    r = subprocess.run(["unshare", "-rnmu", sys.executable] + sys.argv, env=env)
    sys.exit(r.returncode)


def setup_namespace(tmp):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["hostname", "mailhost.test"], check=True)
    hosts = os.path.join(tmp, "hosts")
    with open(hosts, "w") as f:
        f.write(HOSTS)
    resolv = os.path.join(tmp, "resolv.conf")
    open(resolv, "w").close()
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)


class Failure(Exception):
    pass


class Screen:
    """One program in a tmux pane of a private tmux server."""

    def __init__(self, tmp, argv, cols=80, rows=24, extra_env=None):
        self.tmp = tmp
        # The server's socket lies in the case's directory and goes with it.
        self.sock = os.path.join(tmp, "tmux_%d_%d" % (os.getpid(), int(time.time() * 1000) % 100000))
        self.run = os.path.join(tmp, "run")
        os.makedirs(self.run, exist_ok=True)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": tmp,
            "XDG_CONFIG_HOME": os.path.join(tmp, "cfg"),
            "XDG_DATA_HOME": os.path.join(tmp, "data"),
            "LANG": "C.UTF-8",
            "TERM": "tmux-256color",
        }
        env.update(extra_env or {})
        quoted = " ".join("'" + a.replace("'", "'\\''") + "'" for a in argv)
        # The pane stays after the program ends and tells how it ended.
        shell = "cd '%s' && %s; echo \"[exited $?]\"; sleep 120" % (self.run, quoted)
        cmd = ["tmux", "-S", self.sock, "-f", "/dev/null", "new-session", "-d", "-x", str(cols), "-y", str(rows),
               "-s", "it"]
        cmd += ["env", "-i"] + ["%s=%s" % kv for kv in env.items()] + ["sh", "-c", shell]
        subprocess.run(cmd, check=True)
        self.tmux("set-option", "-g", "status", "off")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.sock] + list(args), capture_output=True, text=True).stdout

    def keys(self, *keys, pause=0.15):
        for k in keys:
            self.tmux("send-keys", "-t", "it", k)
            time.sleep(pause)

    def type(self, text, pause=0.15):
        self.tmux("send-keys", "-t", "it", "-l", text)
        time.sleep(pause)

    def text(self):
        return self.tmux("capture-pane", "-p", "-t", "it")

    def coloured(self):
        """The screen with its SGR sequences."""
        return self.tmux("capture-pane", "-e", "-p", "-t", "it")

    def click(self, text, nth=0, cut=False):
        """A left click (press, release) on the first cell of `text` as the
        terminal reports it (X10 mouse sequence, which ncurses reads for
        tmux-256color). `cut`: each report's "Esc [" comes on its own, the
        rest well after the program's escape delay, as over a slow line."""
        rows = self.text().splitlines()
        hits = [(y, l.index(text)) for y, l in enumerate(rows) if text in l]
        if len(hits) <= nth:
            raise Failure("%r not on the screen to click:\n%s" % (text, "\n".join(rows)))
        y, x = hits[nth]
        x = len(rows[y][:x])  # cells, not bytes
        for button in (0, 3):
            report = "\x1b[M" + chr(32 + button) + chr(33 + x) + chr(33 + y)
            if cut:
                self.type(report[:2], pause=0.2)
                report = report[2:]
            self.type(report, pause=0.02)

    def cursor(self):
        out = self.tmux("display-message", "-p", "-t", "it", "#{cursor_y},#{cursor_x}").strip()
        y, x = out.split(",")
        return int(y), int(x)

    def wait_cursor(self, good, what, timeout=30.0):
        """The cursor once `good(cursor)` holds: keys are taken in their own time."""
        end = time.time() + timeout
        while True:
            pos = self.cursor()
            if good(pos):
                return pos
            if time.time() > end:
                raise Failure("%s: the cursor stayed at %s\n%s" % (what, pos, self.text()))
            time.sleep(0.05)

    def wait_for(self, pattern, timeout=30.0):
        end = time.time() + timeout
        while True:
            screen = self.text()
            if re.search(pattern, screen):
                return screen
            if time.time() > end:
                raise Failure("screen never showed %r; it shows:\n%s" % (pattern, screen))
            time.sleep(0.1)

    def program_pid(self):
        """The program's process: the child of the pane's shell."""
        shell = int(self.tmux("display-message", "-p", "-t", "it", "#{pane_pid}").strip())
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        stat = f.read()
                except OSError:
                    continue
                if int(stat.rsplit(")", 1)[1].split()[1]) == shell:
                    return int(entry)
        raise Failure("the program is not running")

    def terminal_state(self):
        """What a shell finds after the program: screen, mouse, cursor and tty modes."""
        flags = self.tmux("display-message", "-p", "-t", "it",
                          "alt=#{alternate_on} mouse=#{mouse_any_flag} cursor=#{cursor_flag} keypad=#{keypad_cursor_flag}")
        tty = self.tmux("display-message", "-p", "-t", "it", "#{pane_tty}").strip()
        modes = subprocess.run(["stty", "-a", "-F", tty], capture_output=True, text=True).stdout.split()
        return flags.split() + [m for m in modes if m.lstrip("-") in ("icanon", "echo", "icrnl")]

    def wait_gone(self, pattern, timeout=30.0):
        end = time.time() + timeout
        while True:
            screen = self.text()
            if not re.search(pattern, screen):
                return screen
            if time.time() > end:
                raise Failure("screen kept showing %r:\n%s" % (pattern, screen))
            time.sleep(0.1)

    def close(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True)

    def maildir(self):
        return os.path.join(self.tmp, "data", "ws_orvex", "drive_c", "MAIL")

    def ini(self):
        path = os.path.join(self.tmp, "cfg", "ws_orvex", "WS_ORVEX.INI")
        with open(path, encoding="latin-1") as f:
            return f.read()


def wait_file(path, pattern, timeout=30.0):
    end = time.time() + timeout
    text = None
    while time.time() < end:
        if os.path.exists(path):
            with open(path, encoding="latin-1", newline="") as f:
                text = f.read()
            if re.search(pattern, text):
                return text
        time.sleep(0.1)
    held = "it does not exist" if text is None else "it holds:\n" + text[-2000:]
    raise Failure("%s never held %r; %s" % (path, pattern, held))


def colours_at(coloured, text):
    """(foreground, background) in force where `text` first shows; None for the default.

    capture-pane -e writes a change of colours only where it happens, so the
    state is carried over from the lines before."""
    at = coloured.find(text)
    if at < 0:
        raise Failure("%r not on the screen" % text)
    fg = bg = None
    for m in re.finditer(r"\x1b\[([0-9;]*)m", coloured[:at]):
        ps = m.group(1).split(";") if m.group(1) else ["0"]
        i = 0
        while i < len(ps):
            p = int(ps[i] or 0)
            if p == 0:
                fg = bg = None
            elif 30 <= p <= 37 or 90 <= p <= 97:
                fg = str(p)
            elif 40 <= p <= 47 or 100 <= p <= 107:
                bg = str(p)
            elif p == 39:
                fg = None
            elif p == 49:
                bg = None
            elif p in (38, 48) and i + 2 < len(ps):
                if p == 38:
                    fg = "5;" + ps[i + 2]
                else:
                    bg = "5;" + ps[i + 2]
                i += 2
            i += 1
    return fg, bg


def check(cond, what, screen=""):
    if not cond:
        raise Failure(what + ("\n" + screen if screen else ""))


def send_mail(to="root", subject="hello", body="a line of text\r\n"):
    with smtplib.SMTP("127.0.0.1", 25, timeout=10) as s:
        s.sendmail("joe@client.test", [to], "Subject: %s\r\n\r\n%s" % (subject, body))


# ---- cases ------------------------------------------------------------------------


def case_listener_status(bindir, tmp):
    """The log shows a connection; the title line tells it is open; Status lists it."""
    scr = Screen(tmp, [os.path.join(bindir, "ws_oxn")])
    try:
        screen = scr.wait_for(r"smtp listener started")
        check(screen.splitlines()[0].startswith(" WS_ORVEX SMTP Listener"), "title line", screen)
        check("File  Queues  Manage  About" in screen.splitlines()[1], "menu bar", screen)
        check("no connections" in screen.splitlines()[0], "title line without connections", screen)
        s = smtplib.SMTP("127.0.0.1", 25, timeout=10)
        s.ehlo("client.test")
        screen = scr.wait_for(r"(?i)EHLO client\.test")
        check("1 connection open" in screen.splitlines()[0], "title line with a connection", screen)
        scr.keys("M-q")
        screen = scr.wait_for(r"&?Status")
        scr.keys("s")
        screen = scr.wait_for(r"next queue run in \d+ minutes")
        check(re.search(r"^ 1 connections$", screen, re.M), "Status counts the connection", screen)
        check(re.search(r"^ \d+ 127\.0\.0\.1 ", screen, re.M), "Status lists the peer", screen)
        s.quit()
        screen = scr.wait_for(r"no connections")
        # A larger terminal: the window follows it.
        scr.tmux("resize-window", "-t", "it", "-x", "100", "-y", "30")
        screen = scr.wait_for(r"^ WS_ORVEX SMTP Listener {40,}no connections\n")
        check(len(screen.splitlines()) == 30, "the window has the terminal's 30 lines", screen)
        # Exit from the menu ends the program and gives the terminal back.
        scr.keys("F10", "Enter")  # File, Options...
        scr.wait_for(r"WS_ORVEX Options")
        scr.keys("Escape")
        scr.keys("M-f", "x")
        scr.wait_for(r"\[exited 0\]")
    finally:
        scr.close()


def case_user_dialog(bindir, tmp):
    """Users: ann with a password is saved; Exit writes the user file."""
    scr = Screen(tmp, [os.path.join(bindir, "ws_oxn")])
    try:
        scr.wait_for(r"smtp listener started")
        scr.keys("M-m", "u")
        scr.wait_for(r"SMTP Mailboxes")
        scr.type("ann")
        scr.keys("Tab")
        scr.type("Ann Example")
        scr.keys("Tab")
        scr.type("ann@mailhost.test")
        scr.keys("Tab")
        scr.type("Secret1")
        screen = scr.wait_for(r"\*{7}")
        check("Secret1" not in screen, "the password field is masked", screen)
        scr.keys("Tab", "Tab", "Enter")  # Delete, Save
        ini = wait_file(os.path.join(tmp, "cfg", "ws_orvex", "WS_ORVEX.INI"), r"(?i)\[ann\]")
        users = os.path.join(scr.maildir(), "CFG", "USERS.SYS")
        with open(users) as f:
            check("ann" not in f.read().split(), "the user file waits for Exit")
        scr.keys("Tab", "Tab", "Enter")  # Clear, Exit
        wait_file(users, r"(?m)^ann\r?$")
        ini = scr.ini()
        section = ini[ini.lower().index("[ann]"):]
        check(re.search(r"PASSWORD=\{CRYPT\}\$y\$", section), "hashed password stored", section)
        check("secret1" not in ini.lower(), "no clear password on disk", ini)
        check("FULLNAME=Ann Example" in section and "MAILADDR=ann@mailhost.test" in section, "name and address", section)
        screen = scr.wait_for(r"smtp listener started")
        check("SMTP Mailboxes" not in screen, "the dialog has closed", screen)
    finally:
        scr.close()


def case_options_dialog(bindir, tmp):
    """Options: the fields show the settings; SAVE writes them and says so."""
    scr = Screen(tmp, [os.path.join(bindir, "ws_oxn")])
    try:
        scr.wait_for(r"smtp listener started")
        scr.keys("M-f", "o")
        screen = scr.wait_for(r"WS_ORVEX Options")
        check(re.search(r"Queue Process Time:\s+30_", screen), "TIMER shown", screen)
        # Text is drawn in the colours of what it stands on: the caption as
        # the title line, a label on the dialog's grey.
        coloured = scr.coloured()
        title, caption = colours_at(coloured, "WS_ORVEX SMTP"), colours_at(coloured, "WS_ORVEX Options")
        label = colours_at(coloured, "Queue Process Time:")
        check(title[1] is not None and caption == title, "caption %s as the title %s" % (caption, title), coloured)
        check(label[1] is not None and label[1] != caption[1], "label on the dialog's colour %s" % (label,), coloured)
        check("[x] SMTP Send Direct" in screen and "[ ] Verbose" in screen, "check boxes shown", screen)
        check("C:\\MAIL" in screen and "root" in screen, "mail directory and postmaster", screen)
        scr.keys("BSpace", "BSpace")
        scr.type("7")
        scr.keys("Tab", "Space")  # SMTP Send Direct off
        scr.keys("Tab", "Tab", "Space")  # gateway, Verbose on
        screen = scr.wait_for(r"\[x\] Verbose")
        scr.keys("Enter")  # the default button: SAVE
        screen = scr.wait_for(r"WS_ORVEX Option Change")
        check("You will have to restart any WS_ORVEX programs" in screen, "the listener's text", screen)
        scr.keys("Enter")
        ini = wait_file(os.path.join(tmp, "cfg", "ws_orvex", "WS_ORVEX.INI"), r"TIMER=7")
        check(re.search(r"DIRECT=0", ini) and re.search(r"VERBOSE=1", ini), "settings written", ini)
        scr.wait_gone(r"WS_ORVEX Option")  # closed after SAVE
        # Cancel writes nothing.
        scr.keys("M-f", "o")
        scr.wait_for(r"Queue Process Time:\s+7_")
        scr.keys("BSpace")
        scr.type("9")
        scr.keys("Escape")
        scr.wait_gone(r"WS_ORVEX Options")
        check("TIMER=9" not in scr.ini(), "Cancel writes nothing")
    finally:
        scr.close()


def case_box_while_serving(bindir, tmp):
    """A message box is open while a client connects: the client is served."""
    scr = Screen(tmp, [os.path.join(bindir, "ws_oxn")])
    try:
        scr.wait_for(r"smtp listener started")
        scr.keys("M-f", "o")
        scr.wait_for(r"WS_ORVEX Options")
        scr.keys("Enter")
        scr.wait_for(r"WS_ORVEX Option Change")
        send_mail("root", "served while a box is open", "still served\r\n")
        mailbox = os.path.join(scr.maildir(), "root")
        wait_file(mailbox, r"still served")
        screen = scr.text()
        check("WS_ORVEX Option Change" in screen, "the box is still open", screen)
        scr.keys("Enter")
        screen = scr.wait_for(r"250 Ok, message saved")
    finally:
        scr.close()


def case_compose(bindir, tmp):
    """Logon, the compose window from the menu, Tab order, Enter in To, Send."""
    scr = Screen(tmp, [os.path.join(bindir, "ws_oxd")])
    try:
        screen = scr.wait_for(r"Logon")
        check(re.search(r"User-ID:\s+root", screen), "logon offers the configured user", screen)
        buttons = [l for l in screen.splitlines() if "<Ok>" in l][0]
        check(buttons.rstrip().endswith("\u2502"), "the buttons stay inside the dialog", screen)
        scr.keys("Enter")
        scr.keys("M-f", "c")
        screen = scr.wait_for(r"Create Message")
        check(re.search(r"TO:\s+_+", screen) and "[Send]" in screen and "[ ] Registered" in screen, "the window", screen)
        rows = screen.splitlines()
        to_row = [i for i, l in enumerate(rows) if "TO:" in l][0]
        cc_row = [i for i, l in enumerate(rows) if "CC:" in l][0]
        to = scr.wait_cursor(lambda c: c[0] == to_row, "the focus starts in To")
        scr.type("root")
        scr.keys("Enter")  # moves on to CC
        cc = scr.wait_cursor(lambda c: c[0] == cc_row, "Enter in To moves to CC")
        scr.keys("Tab")
        scr.type("Greetings from the terminal")
        scr.keys("Tab")
        scr.type("First line\rsecond line")
        scr.wait_for(r"second line")
        body = scr.wait_cursor(lambda c: c[0] > cc_row + 2, "the body is below the fields")
        positions = [body]
        for what in ("Registered", "Send", "Cancel", "To"):
            scr.keys("Tab")
            positions.append(scr.wait_cursor(lambda c: c != positions[-1], "Tab to " + what))
        check(positions[4][0] == to[0], "Tab from Cancel goes to To (%s, %s)" % (positions, to), scr.text())
        scr.keys("BTab")
        scr.wait_cursor(lambda c: c == positions[3], "Shift+Tab from To goes to Cancel")
        scr.keys("BTab")
        scr.wait_cursor(lambda c: c == positions[2], "Shift+Tab goes back to Send")
        scr.keys("Enter")
        mailbox = os.path.join(scr.maildir(), "root")
        mail = wait_file(mailbox, r"second line")
        check("Subject: Greetings from the terminal" in mail, "subject delivered", mail)
        check(re.search(r"(?m)^To: root\r?$", mail) and "Cc:" not in mail, "To and no CC", mail)
        check("First line\r\nsecond line" in mail, "body lines", mail)
        screen = scr.wait_for(r"completed queue request")
        check("Create Message" not in screen, "the window closed after Send", screen)
    finally:
        scr.close()


def case_send_job(bindir, tmp):
    """"ws_oxd SEND" opens the compose window and ends when it closes."""
    scr = Screen(tmp, [os.path.join(bindir, "ws_oxd"), "SEND"])
    try:
        scr.wait_for(r"Create Message")
        scr.wait_for(r"\A[^\n]*\(minimized\)")  # the main window behind it
        for _ in range(6):
            scr.keys("Tab")
        scr.keys("Enter")  # Cancel
        scr.wait_for(r"\[exited 0\]")
    finally:
        scr.close()


def case_compose_cells(bindir, tmp):
    """At 100 columns: UTF-8 and wide text keep the window's right border whole; Esc cancels, asking first
    once the text was changed."""
    body = os.path.join(tmp, "reply.tmp")
    with open(body, "w", encoding="utf-8") as f:
        for i in range(12):  # wide characters at every offset from the border
            f.write("x" * i + "日本語のテキスト" * 6 + "\r\n")
        f.write("Carla Díaz — ünïcödé " * 6 + "\r\n")
    scr = Screen(tmp, [os.path.join(bindir, "ws_oxd"), "-i", "\x7f%s\x7f" % body, "-t", "root", "-s",
                       "\x7fRe: Díaz — 日本語 " + "é" * 60 + "\x7f"], cols=100, rows=30)
    try:
        screen = scr.wait_for(r"xxxxxxxxx日本語")
        rows = screen.splitlines()
        top = [i for i, l in enumerate(rows) if "Create Message" in l][0]
        right = rows[top].index("\u2510")
        frame = [l for l in rows[top + 1:] if len(l) > right]
        bottom = [i for i, l in enumerate(frame) if "\u2518" in l][0]
        check(all(l[right] == "\u2502" for l in frame[:bottom]), "the right border stands in every row", screen)
        check("\ufffd" not in screen, "no character is cut into a replacement mark", screen)
        for _ in range(2):  # to the body, then its last line
            scr.keys("Tab")
        scr.keys("Tab", "End")
        screen = scr.text()
        check("\ufffd" not in screen and all(len(l) <= 100 for l in screen.splitlines()), "scrolled sideways", screen)
        # Changed text: Esc asks; Enter keeps the message (No is the default).
        scr.type("more")
        scr.keys("Escape")
        scr.wait_for(r"Throw away this message\?")
        scr.keys("Enter")
        screen = scr.wait_gone(r"Throw away")
        check("Create Message" in screen, "kept after No", screen)
        scr.keys("Escape")
        scr.wait_for(r"Throw away this message\?")
        scr.keys("BTab", "Enter")  # Yes
        scr.wait_for(r"\[exited 0\]")
        check(not os.path.exists(os.path.join(scr.maildir(), "root")), "nothing was sent")
    finally:
        scr.close()
    # Unchanged: Esc cancels at once.
    scr = Screen(tmp, [os.path.join(bindir, "ws_oxd"), "SEND"])
    try:
        scr.wait_for(r"Create Message")
        scr.keys("Escape")
        scr.wait_for(r"\[exited 0\]")
    finally:
        scr.close()


def case_input_file(bindir, tmp):
    """-i with a .tmp file fills the body and deletes the file; Send ends the job."""
    body = os.path.join(tmp, "reply.tmp")
    with open(body, "w") as f:
        f.write("> quoted line\r\nmy answer\r\n")
    scr = Screen(tmp, [os.path.join(bindir, "ws_oxd"), "-i", "\x7f%s\x7f" % body, "-t", "root", "-s",
                       "\x7fRe: a - hyphenated subject\x7f"])
    try:
        screen = scr.wait_for(r"my answer")
        check("> quoted line" in screen, "body filled", screen)
        check(re.search(r"Subject:\s+Re: a - hyphenated subject", screen), "subject kept its hyphen", screen)
        check(re.search(r"TO:\s+root_", screen), "To filled", screen)
        check(not os.path.exists(body), "the .tmp file is deleted")
        for _ in range(5):  # CC, Subject, body, Registered, Send
            scr.keys("Tab")
        scr.keys("Enter")
        mail = wait_file(os.path.join(scr.maildir(), "root"), r"my answer")
        check("Subject: Re: a - hyphenated subject" in mail, "subject", mail)
        scr.wait_for(r"\[exited 0\]")
    finally:
        scr.close()


def case_escape_in_log(bindir, tmp):
    """A client's escape sequence in a logged line is shown, not obeyed."""
    scr = Screen(tmp, [os.path.join(bindir, "ws_oxn")])
    try:
        scr.wait_for(r"smtp listener started")
        c = socket.create_connection(("127.0.0.1", 25), timeout=10)
        c.recv(512)
        c.sendall(b"HELO \x1b[2J\x1b]2;pwned\x07\x1b[31mred\xff\xfe end\r\n")
        c.recv(512)
        screen = scr.wait_for(r"red")
        line = [l for l in screen.splitlines() if "red" in l][0]
        check("\u241b[2J\u241b]2;pwned\u2407\u241b[31mred\ufffd\ufffd end" in line, "visible substitutes", line)
        check("smtp listener started" in screen, "the screen was not cleared", screen)
        title = scr.tmux("display-message", "-p", "-t", "it", "#{pane_title}")
        check("pwned" not in title, "the pane title was not set", title)
        c.sendall(b"QUIT\r\n")
        c.close()
    finally:
        scr.close()


def case_mono(bindir, tmp):
    """Without colours the windows are drawn with attributes only."""
    scr = Screen(tmp, [os.path.join(bindir, "ws_oxr")], extra_env={"TERM": "xterm-mono"})
    try:
        scr.wait_for(r"POP3 listener")
        scr.keys("M-m", "u")
        scr.wait_for(r"SMTP Mailboxes")
        coloured = scr.coloured()
        check(not re.search(r"\x1b\[[0-9;]*(3[0-8]|4[0-8])[;m]", coloured), "no colour is sent", coloured)
        check(re.search(r"\x1b\[[0-9;]*7m[^\x1b]*WS_ORVEX POP3 Listener", coloured), "the title line in reverse", coloured)
        check(re.search(r"\x1b\[[0-9;]*4m_", coloured), "text fields underlined", coloured)
    finally:
        scr.close()


def case_mouse(bindir, tmp):
    """Menus, fields and buttons answer clicks."""
    scr = Screen(tmp, [os.path.join(bindir, "ws_oxr")])
    try:
        scr.wait_for(r"POP3 listener")
        scr.click("Manage")
        scr.wait_for(r"Users\.\.\.")
        scr.click("Users...")
        screen = scr.wait_for(r"SMTP Mailboxes")
        rows = screen.splitlines()
        name_row = [i for i, l in enumerate(rows) if "Name:" in l][0]
        scr.click("__", nth=1)  # the Name field, below the user id
        scr.wait_cursor(lambda c: c[0] == name_row, "a click puts the focus in the field")
        scr.type("Clicked")
        scr.wait_for(r"Name:\s+Clicked")
        scr.click("<Exit>")
        scr.wait_gone(r"SMTP Mailboxes")
    finally:
        scr.close()


def case_cut_sequences(bindir, tmp):
    """Mouse reports and keys whose "Esc [" came apart from the rest are
    still clicks and keys, not Esc or Alt with typed text."""
    scr = Screen(tmp, [os.path.join(bindir, "ws_oxr")])
    try:
        scr.wait_for(r"POP3 listener")
        scr.click("Manage", cut=True)
        scr.wait_for(r"Users\.\.\.")
        scr.click("Users...", cut=True)
        scr.wait_for(r"SMTP Mailboxes")
        # Down in the user id's list: its first user, with his details.
        scr.type("\x1b[", pause=0.2)
        scr.type("B")
        scr.wait_for(r"USERID:\s+root_+.*\n(.*\n)*.*Name:\s+System Administrator")
        scr.click("<Exit>", cut=True)
        screen = scr.wait_gone(r"SMTP Mailboxes")
        check("[M" not in screen and "[B" not in screen, "no part of a sequence was typed", screen)
    finally:
        scr.close()


def case_mouse_report_cut(bindir, tmp):
    """A mouse report of which only the introducer came stops nothing: the
    server goes on serving while the rest is missing, and keys after it work."""
    scr = Screen(tmp, [os.path.join(bindir, "ws_oxr")])
    try:
        scr.wait_for(r"POP3 listener")
        scr.type("\x1b[M")
        time.sleep(0.5)  # the terminal's reader has taken the introducer by now
        sock = socket.create_connection(("127.0.0.1", 110), timeout=20)
        try:
            sock.settimeout(20)
            try:
                greeting = sock.recv(200)
            except socket.timeout:
                greeting = b""
        finally:
            sock.close()
        check(greeting.startswith(b"+OK"), "a client is greeted (%r)" % greeting, scr.text())
        scr.keys("M-m")
        scr.wait_for(r"Users\.\.\.")
    finally:
        scr.close()


def case_restore_on_exit(bindir, tmp):
    """The terminal is as the shell left it however the program ends."""
    import signal
    restored = ["alt=0", "mouse=0", "cursor=1", "keypad=0", "icrnl", "icanon", "echo"]
    ways = [("Exit from the menu", None, ["M-f", "x"]), ("SIGTERM", signal.SIGTERM, []),
            ("SIGINT in a dialog", signal.SIGINT, ["M-m", "u"]), ("SIGQUIT", signal.SIGQUIT, []),
            ("SIGHUP", signal.SIGHUP, []), ("SIGSEGV", signal.SIGSEGV, []), ("SIGABRT", signal.SIGABRT, [])]
    for what, sig, keys in ways:
        shown = "SMTP Mailboxes" if "dialog" in what else None
        scr = Screen(tmp, [os.path.join(bindir, "ws_oxr")])
        try:
            scr.wait_for(r"POP3 listener")
            running = scr.terminal_state()
            check(running[:2] == ["alt=1", "mouse=1"] and "-icanon" in running, "%s: set up %s" % (what, running))
            scr.keys(*keys)
            if shown:
                scr.wait_for(shown)
            if sig is not None:
                os.kill(scr.program_pid(), sig)
            scr.wait_for(r"\[exited \d+\]")
            state = scr.terminal_state()
            check(state == restored, "%s: terminal left as %s" % (what, state), scr.text())
        finally:
            scr.close()


def case_terminal_gone(bindir, tmp):
    """A terminal that goes away without a hang-up signal ends the program; it is not read for ever."""
    scr = Screen(tmp, ["sh", "-c", "trap '' HUP; exec \"$0\"", os.path.join(bindir, "ws_oxr")])
    try:
        scr.wait_for(r"POP3 listener")
        pid = scr.program_pid()
    finally:
        scr.close()  # the terminal's other end closes
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            return
        if state == "Z":
            return
        time.sleep(0.1)
    os.kill(pid, 9)
    raise Failure("ws_oxr still runs 30 s after its terminal went away")


def case_child_on_terminal(bindir, tmp):
    """A child started on the terminal gets the screen and the keys, and gives them back."""
    scr = Screen(tmp, [os.path.join(bindir, "ws_terminal_probe")], extra_env={"WS_PROBE_CHILD": "cat"})
    try:
        scr.wait_for(r"Terminal probe")
        scr.keys("M-r", "c")
        screen = scr.wait_gone(r"Terminal probe")
        check("Run" not in screen, "the screen is handed over", screen)
        scr.type("hello cat")
        scr.keys("Enter")
        screen = scr.wait_for(r"hello cat\s*\n\s*hello cat")  # echoed by the terminal, written by cat
        time.sleep(1)  # the child holds the screen a while: the probe's timer ticks meanwhile
        scr.keys("C-d")
        screen = scr.wait_for(r"child ended: exit 0")
        check("ticks went on" in screen, "the loop kept running while the child had the screen", screen)
        check("Terminal probe" in screen and "hello cat" not in screen, "the probe's screen is back", screen)
        check("started: 33, handed over: yes" in screen, "the start result", screen)
        # Ctrl-C reaches the child alone; Ctrl-Z in the child does not leave
        # the terminal to nobody.
        scr.keys("M-r", "c")
        scr.wait_gone(r"Terminal probe")
        scr.keys("C-z")
        scr.type("after a stop")
        scr.keys("Enter")
        scr.wait_for(r"after a stop\s*\n\s*after a stop")
        scr.keys("C-c")
        screen = scr.wait_for(r"child ended: signal 2")
        check("[exited" not in screen, "the probe still runs", screen)
        # The probe's keys work again.
        scr.keys("M-r", "x")
        scr.wait_for(r"\[exited 0\]")
    finally:
        scr.close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    enter_namespace()
    bindir, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="ws_term_it_")
    try:
        setup_namespace(tmp)
        CASES[case](bindir, tmp)
    except Failure as e:
        print("FAILED:", e)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
