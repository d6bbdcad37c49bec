#!/usr/bin/python3
"""The servers' settings as an administrator meets them: settings a server
cannot start with end it with status 1 and one line on standard error
naming the file, the line, the section and key or the path, and the
system's reason; SIGHUP makes a running server read its settings again,
and what changed takes effect on the next connection while open sessions
go on; a bad setting at SIGHUP is logged and the settings in use stay.

    settings_it.py BINDIR CASE

Each case runs in private namespaces of its own (loopback only, host name
mailhost.test). Exit code 77 (skipped) where there are none.
"""

import os
import poplib
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import netns  # noqa: E402
from program_output import OutputLines, stop  # noqa: E402

# Runs the server without the root powers over files that the namespace's
# root has, so that file modes count as they do for the service's user.
AS_A_USER = ["setpriv", "--bounding-set=-dac_override,-dac_read_search",
             "--inh-caps=-dac_override,-dac_read_search"]


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class Server:
    """ws_oxn or ws_oxr with a mail directory, an INI and a stub agent."""

    def __init__(self, bindir, program, tmp):
        self.tmp = tmp
        self.program = program
        self.section = "_SMTP" if program == "ws_oxn" else "_POP3"
        self.bindir = os.path.join(tmp, "bin")
        self.rundir = os.path.join(tmp, "run")
        self.maildir = os.path.join(tmp, "MAIL")
        self.home = os.path.join(tmp, "home")
        for d in (self.bindir, self.rundir, self.home, os.path.join(self.maildir, "CFG"),
                  os.path.join(self.maildir, "SPOOL"), os.path.join(self.maildir, "LOCKS")):
            os.makedirs(d, exist_ok=True)
        self.exe = os.path.join(self.bindir, program)
        shutil.copy(os.path.join(bindir, program), self.exe)
        with open(os.path.join(self.bindir, "ws_oxd"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(self.bindir, "ws_oxd"), 0o755)
        self.write(os.path.join(self.maildir, "CFG", "USERS.SYS"), "root\r\njoe\r\nann\r\nbob\r\ncarl\r\n")
        self.write(os.path.join(self.maildir, "CFG", "ALIASES.SYS"), "postmaster\r\n")
        self.write(os.path.join(self.maildir, "SPOOL", "SYSLOG"), "")
        self.ini_path = os.path.join(self.rundir, "WS_ORVEX.INI")
        self.settings = {"_GLOBAL": {"MAILDIR": self.maildir}, "_aliases": {"postmaster": "root"},
                         "joe": {"PASSWORD": "old-secret"}, "root": {"PASSWORD": "rootpw"}}
        self.extra_lines = ""
        self.out = None
        self.proc = None

    @staticmethod
    def write(path, text, mode="w"):
        with open(path, mode, newline="") as f:
            f.write(text)

    def set(self, section, key, value):
        self.settings.setdefault(section, {})[key] = value

    def save(self):
        text = ""
        for section, keys in self.settings.items():
            text += "[%s]\r\n" % section + "".join("%s=%s\r\n" % kv for kv in keys.items())
        self.write(self.ini_path, text + self.extra_lines)

    def line_of(self, section, key):
        """The line number of section/key in the INI as saved."""
        current = None
        with open(self.ini_path, newline="") as f:
            for number, line in enumerate(f.read().split("\r\n"), 1):
                if line.startswith("["):
                    current = line.strip("[]")
                elif current == section and line.split("=")[0] == key:
                    return number
        raise AssertionError("no %s %s in the INI" % (section, key))

    def env(self):
        return dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                    XDG_DATA_HOME=os.path.join(self.home, ".local", "share"))

    def run_once(self, prefix=()):
        """Starts the server expecting it to end by itself: (status, stdout, stderr)."""
        self.save()
        r = subprocess.run([*prefix, self.exe], cwd=self.rundir, stdin=subprocess.DEVNULL, capture_output=True,
                           env=self.env(), timeout=20)
        return r.returncode, r.stdout.decode("latin-1"), r.stderr.decode("latin-1")

    def start(self):
        self.save()
        self.proc = subprocess.Popen([self.exe], cwd=self.rundir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=self.env())
        self.out = OutputLines(self.proc.stdout)
        self.out.wait_line("started, process")
        self.out.wait_line("port 25" if self.program == "ws_oxn" else "port 110")
        return self

    def reload(self, expect="[I] settings read again"):
        """Saves the INI, sends SIGHUP; the log lines of the reload."""
        self.save()
        start = self.out.mark()
        self.proc.send_signal(signal.SIGHUP)
        return self.out.between(start, self.out.wait_line(expect, start) + 1)

    def stop(self):
        stop(self.proc, self.program)


def make_cert(tmp, name):
    cert, key = os.path.join(tmp, name + ".pem"), os.path.join(tmp, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + name], check=True, capture_output=True)
    os.chmod(key, 0o600)
    return cert, key


# ---- start-up failures ------------------------------------------------------

def startup_cases(srv):
    """(what, change to the installation, prefix to run with, text on stderr)."""
    s = srv.section
    ini = srv.ini_path
    cases = []

    def setting(section, key, value):
        return lambda: srv.set(section, key, value)

    cases.append(("missing mail directory", setting("_GLOBAL", "MAILDIR", "/nonexistent/mail"), (),
                  lambda: "%s:%d: [_GLOBAL] MAILDIR: the mail directory /nonexistent/mail is missing and cannot be "
                          "made: No such file or directory" % (ini, srv.line_of("_GLOBAL", "MAILDIR"))))

    def not_writable():
        os.chmod(srv.maildir, 0o555)
    cases.append(("mail directory of someone else", not_writable, AS_A_USER,
                  lambda: "[_GLOBAL] MAILDIR: cannot write in %s: Permission denied" % srv.maildir))

    def spool_not_writable():
        os.chmod(os.path.join(srv.maildir, "SPOOL"), 0o555)
    cases.append(("spool not writable", spool_not_writable, AS_A_USER,
                  lambda: "cannot write in %s/SPOOL: Permission denied" % srv.maildir))
    for port in ("abc", "99999", "0"):
        cases.append(("PORT " + port, setting(s, "PORT", port), (),
                      lambda port=port: "%s:%d: [%s] PORT: \"%s\" is no port (a number from 1 to 65535)"
                                        % (ini, srv.line_of(s, "PORT"), s, port)))
    cases.append(("BINDADDR localhost", setting(s, "BINDADDR", "localhost"), (),
                  lambda: "%s:%d: [%s] BINDADDR: \"localhost\" is no numeric IPv4 or IPv6 address"
                          % (ini, srv.line_of(s, "BINDADDR"), s)))
    cases.append(("missing certificate", setting("_TLS", "CERTFILE", "/nonexistent/cert.pem"), (),
                  lambda: "[_TLS] CERTFILE: cannot read /nonexistent/cert.pem: No such file or directory"))

    def unreadable_key():
        cert, key = make_cert(srv.tmp, "mailhost.test")
        os.chmod(key, 0)
        srv.set("_TLS", "CERTFILE", cert)
        srv.set("_TLS", "KEYFILE", key)
    cases.append(("unreadable key", unreadable_key, AS_A_USER,
                  lambda: "[_TLS] KEYFILE: cannot read %s/mailhost.test.key: Permission denied" % srv.tmp))

    def raw(text):
        def change():
            srv.extra_lines = text
        return change
    # The lines come after the sections the test writes: their numbers are
    # counted from the end of those.
    cases.append(("section without bracket", raw("[%s\r\nPORT=25\r\n" % s), (),
                  lambda: "%s:%d: [%s: a section line without its closing \"]\"" % (ini, base_lines(srv) + 1, s)))
    cases.append(("line without =", raw("[%s]\r\nSLOTS 5\r\n" % s), (),
                  lambda: "%s:%d: \"SLOTS 5\" is no \"key=value\" line" % (ini, base_lines(srv) + 2)))
    cases.append(("NUL bytes", raw("[%s]\r\nTIMER=3\x000\r\n" % s), (),
                  lambda: "%s:%d: a NUL byte in the line" % (ini, base_lines(srv) + 2)))
    return cases


def base_lines(srv):
    return sum(1 + len(keys) for keys in srv.settings.values())


def case_startup(bindir, program):
    names = [c[0] for c in startup_cases(Server(bindir, program, tempfile.mkdtemp()))]
    for i, name in enumerate(names):
        netns.fresh_network()
        tmp = tempfile.mkdtemp(prefix="settings_")
        os.chmod(tmp, 0o755)
        try:
            srv = Server(bindir, program, tmp)
            what, change, prefix, text = startup_cases(srv)[i]
            change()
            rc, out, err = srv.run_once(prefix)
            check(rc == 1, "%s: %s ends with status 1, not %d (stderr %r)" % (program, what, rc, err))
            want = text()
            check(want in err, "%s: %s: stderr names it: want %r, got %r" % (program, what, want, err))
            for line in err.splitlines():
                check(line.startswith(program + ": "), "%s: %s: every stderr line is the program's: %r"
                      % (program, what, line))
            check("started, process" not in out, "%s: %s: nothing was started" % (program, what))
        finally:
            for root, dirs, _ in os.walk(tmp):
                for d in dirs:
                    os.chmod(os.path.join(root, d), 0o755)
            shutil.rmtree(tmp, ignore_errors=True)
    # A start that works, for contrast: the same installation starts.
    tmp = tempfile.mkdtemp(prefix="settings_")
    srv = Server(bindir, program, tmp).start()
    srv.stop()
    check(srv.proc.returncode == 0, "%s: a good installation runs and stops with 0" % program)
    shutil.rmtree(tmp, ignore_errors=True)


def case_startup_terminal(bindir):
    """On a terminal standard error goes nowhere: the problems are in a box,
    and after OK the server ends with status 1."""
    tmp = tempfile.mkdtemp(prefix="settings_")
    sock = "settings_%d" % os.getpid()
    try:
        srv = Server(bindir, "ws_oxn", tmp)
        srv.set("_SMTP", "PORT", "abc")
        srv.save()
        script = os.path.join(tmp, "run.sh")
        with open(script, "w") as f:
            f.write("cd '%s' && HOME='%s' XDG_CONFIG_HOME='%s/.config' '%s'; echo EXIT=$?; sleep 30\n"
                    % (srv.rundir, srv.home, srv.home, srv.exe))
        subprocess.run(["tmux", "-L", sock, "new-session", "-d", "-x", "100", "-y", "30", "sh " + script],
                       check=True)

        def screen():
            return subprocess.run(["tmux", "-L", sock, "capture-pane", "-p"], capture_output=True,
                                  text=True).stdout

        def wait_screen(text):
            deadline = time.time() + 10
            while time.time() < deadline:
                if text in screen():
                    return
                time.sleep(0.1)
            raise AssertionError("no %r on the screen:\n%s" % (text, screen()))
        wait_screen("WS_OXN cannot start with these settings.")
        check('[_SMTP] PORT: "abc" is no' in screen(), "the box names the setting:\n" + screen())
        subprocess.run(["tmux", "-L", sock, "send-keys", "Enter"], check=True)
        wait_screen("EXIT=1")
    finally:
        subprocess.run(["tmux", "-L", sock, "kill-server"], capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)


# ---- reload -----------------------------------------------------------------

def smtp_reply(f):
    lines = []
    while True:
        line = f.readline()
        check(line, "the connection stays open")
        lines.append(line)
        if line[3:4] != b"-":
            return int(line[:3]), b"".join(lines)


def smtp_cmd(s, f, text):
    s.sendall(text.encode() + b"\r\n")
    return smtp_reply(f)


def smtp_open(source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", 25), timeout=10, source_address=(source, 0))
    f = s.makefile("rb")
    check(smtp_reply(f)[0] == 220, "greeting")
    check(smtp_cmd(s, f, "HELO client.test")[0] == 250, "HELO")
    check(smtp_cmd(s, f, "MAIL FROM:<a@client.test>")[0] == 250, "MAIL")
    return s, f


def accepted_rcpts(users):
    """How many of the recipients a new connection accepts, in order."""
    s, f = smtp_open()
    codes = [smtp_cmd(s, f, "RCPT TO:<%s>" % u)[0] for u in users]
    smtp_cmd(s, f, "QUIT")
    s.close()
    return codes


def may_relay(source):
    s, f = smtp_open(source)
    code = smtp_cmd(s, f, "RCPT TO:<x@far.test>")[0]
    smtp_cmd(s, f, "QUIT")
    s.close()
    return code == 250


def cert_name():
    """The common name of the certificate STARTTLS shows a new client."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with smtplib.SMTP("127.0.0.1", 25, local_hostname="client.test", timeout=10) as c:
        c.starttls(context=ctx)
        der = c.sock.getpeercert(binary_form=True)
    pem = ssl.DER_cert_to_PEM_cert(der)
    out = subprocess.run(["openssl", "x509", "-noout", "-subject"], input=pem.encode(), capture_output=True,
                         check=True).stdout.decode()
    return out.strip().split("CN")[-1].lstrip(" =")


def case_reload_smtp(bindir):
    netns.fresh_network()
    tmp = tempfile.mkdtemp(prefix="settings_")
    srv = Server(bindir, "ws_oxn", tmp)
    try:
        one, two = make_cert(tmp, "one.test"), make_cert(tmp, "two.test")
        srv.set("_SMTP", "MAXRCPT", "2")
        srv.set("_SMTP", "RELAYNETS", "127.0.0.1/32")
        srv.set("_TLS", "CERTFILE", one[0])
        srv.set("_TLS", "KEYFILE", one[1])
        srv.start()
        users = ["root", "joe", "ann", "bob"]
        check(accepted_rcpts(users) == [250, 250, 452, 452], "MAXRCPT 2 at start")
        check(not may_relay("127.0.0.2") and may_relay("127.0.0.1"), "RELAYNETS 127.0.0.1/32 at start")
        check(cert_name() == "one.test", "the first certificate at start")

        # A session open across the reload goes on with its transaction.
        s, f = smtp_open()
        check(smtp_cmd(s, f, "RCPT TO:<root>")[0] == 250, "open session's first RCPT")
        srv.set("_SMTP", "MAXRCPT", "3")
        srv.set("_SMTP", "RELAYNETS", "127.0.0.0/8")
        srv.set("_TLS", "CERTFILE", two[0])
        srv.set("_TLS", "KEYFILE", two[1])
        srv.set("_SMTP", "PORT", "2525")
        srv.set("_GLOBAL", "MAILDIR", os.path.join(tmp, "OTHER"))
        log = srv.reload()
        check(any("PORT \"2525\" take effect when the server is restarted" in l for l in log),
              "a port change waits for a restart: %r" % log)
        check(any("MAILDIR \"%s/OTHER\" takes effect when the server is restarted" % tmp in l for l in log),
              "a mail directory change waits for a restart: %r" % log)
        check(accepted_rcpts(users) == [250, 250, 250, 452], "MAXRCPT 3 after SIGHUP")
        check(may_relay("127.0.0.2"), "RELAYNETS 127.0.0.0/8 after SIGHUP")
        check(cert_name() == "two.test", "the new certificate after SIGHUP")
        check(smtp_cmd(s, f, "RCPT TO:<joe>")[0] == 250, "the open session goes on")
        check(smtp_cmd(s, f, "QUIT")[0] == 221, "the open session ends as usual")
        s.close()

        # A bad setting: logged, and every setting in use stays.
        srv.set("_SMTP", "MAXRCPT", "1")
        srv.set("_TLS", "CERTFILE", os.path.join(tmp, "gone.pem"))
        log = srv.reload(expect="[E] settings not changed")
        check(any("[_TLS] CERTFILE: cannot read %s/gone.pem" % tmp in l for l in log), "the reason: %r" % log)
        check(accepted_rcpts(users) == [250, 250, 250, 452], "MAXRCPT stays 3 after a bad SIGHUP")
        check(cert_name() == "two.test", "the certificate stays after a bad SIGHUP")
        check(srv.proc.poll() is None, "still running")
        srv.stop()
        check(srv.proc.returncode == 0, "stops with status 0")
        srv.out.wait_line("stopped, exit status 0")
    finally:
        srv.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def case_reload_pop3(bindir):
    netns.fresh_network()
    tmp = tempfile.mkdtemp(prefix="settings_")
    srv = Server(bindir, "ws_oxr", tmp)
    try:
        srv.set("_POP3", "FAILDELAY", "0")
        srv.start()
        open_session = poplib.POP3("127.0.0.1", 110, timeout=10)
        open_session.user("root")
        open_session.pass_("rootpw")

        def logs_in(password):
            c = poplib.POP3("127.0.0.1", 110, timeout=10)
            try:
                c.user("joe")
                c.pass_(password)
                c.quit()
                return True
            except poplib.error_proto:
                c.close()
                return False
        check(logs_in("old-secret") and not logs_in("new-secret"), "the first password at start")
        srv.set("joe", "PASSWORD", "new-secret")
        srv.reload()
        check(logs_in("new-secret") and not logs_in("old-secret"), "the new password after SIGHUP")
        check(open_session.stat()[0] == 0, "the open session goes on")
        open_session.quit()
        srv.set("_POP3", "PORT", "abc")
        log = srv.reload(expect="[E] settings not changed")
        check(any("[_POP3] PORT: \"abc\" is no port" in l for l in log), "the reason: %r" % log)
        check(logs_in("new-secret"), "still serving after a bad SIGHUP")
        srv.stop()
        check(srv.proc.returncode == 0, "stops with status 0")
    finally:
        srv.stop()
        shutil.rmtree(tmp, ignore_errors=True)


CASES = {
    "startup_smtp": lambda b: case_startup(b, "ws_oxn"),
    "startup_pop3": lambda b: case_startup(b, "ws_oxr"),
    "startup_terminal": case_startup_terminal,
    "reload_smtp": case_reload_smtp,
    "reload_pop3": case_reload_pop3,
}


def main():
    netns.run_inside(sys.argv, "--private-tmp", "--addr", "127.0.0.2", "--hostname", "mailhost.test",
                     "--host", "127.0.0.1 mailhost.test mailhost localhost", "--host", "127.0.0.2 client.test",
                     "--host", "127.0.0.9 far.test",
                     "--no-resolver")
    CASES[sys.argv[2]](sys.argv[1])
    print("%s: ok" % sys.argv[2])


if __name__ == "__main__":
    main()
