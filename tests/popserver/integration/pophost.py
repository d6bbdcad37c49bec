"""A private POP3 host for the integration tests: a network namespace of its
own (loopback only, host name mailhost.test), a mail directory with users,
the real ws_oxr serving it on port 110, and the wire form a client should
see for a stored message.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import netns  # noqa: E402

SKIP = netns.SKIP


def enter_namespace(argv):
    """Re-runs this script inside private namespaces (netns.sh): loopback
    only, the host name mailhost.test and a hosts file of its own; exits 77
    when that is impossible here. Inside, gives the process a fresh network."""
    netns.run_inside(argv, "--private-tmp", "--hostname", "mailhost.test", "--host", "127.0.0.1 localhost",
                     "--host", "127.0.0.1 mailhost.test mailhost")
    fresh_network()


def fresh_network():
    """A new, empty network namespace for this process and its children, so
    that no socket state of an earlier server is left on port 110."""
    netns.fresh_network()


def message(sender, lines):
    """The stored bytes of one message: separator line, lines, CR LF each."""
    text = "From %s Tue Mar 01 10:00:00 1994\r\n" % sender
    return (text + "".join(l + "\r\n" for l in lines)).encode("latin-1")


def wire_lines(stored):
    """The lines a client gets for a stored message (dot-stuffing undone):
    every stored line exactly as it is, the separator line left out."""
    lines = stored.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return [line[:-1] if line.endswith(b"\r") else line for line in lines[1:]]


class PopHost:
    """The mail directory and the running server."""

    def __init__(self, program, users=(("joe", "secret"),), ini_extra=""):
        self.program = program
        self.dir = tempfile.mkdtemp(prefix="pophost.")
        self.mail = os.path.join(self.dir, "mail")
        for d in ("cfg/ws_orvex", "data", "mail/CFG", "mail/SPOOL", "mail/LOCKS"):
            os.makedirs(os.path.join(self.dir, d))
        names = [u for u, _ in users]
        self._write("mail/CFG/USERS.SYS", "".join(n + "\r\n" for n in ["root"] + names))
        self._write("mail/CFG/ALIASES.SYS", "author\r\npostmaster\r\n")
        self._write("mail/SPOOL/SYSLOG", "")
        ini = "[_GLOBAL]\r\nMAILDIR=%s\r\n" % self.mail
        for user, password in users:
            ini += "[%s]\r\nPASSWORD=%s\r\n" % (user, password)
        ini += ini_extra
        self._write("cfg/ws_orvex/WS_ORVEX.INI", ini)
        self.proc = None
        self.out_path = os.path.join(self.dir, "stdout")

    def _write(self, rel, text):
        with open(os.path.join(self.dir, rel), "w", newline="") as f:
            f.write(text)

    def mailbox(self, user="joe"):
        return os.path.join(self.mail, user)

    def copy(self, user="joe"):
        return os.path.join(self.mail, user + ".POP")

    def store(self, data, user="joe"):
        with open(self.mailbox(user), "wb") as f:
            f.write(data)

    def stored(self, user="joe"):
        with open(self.mailbox(user), "rb") as f:
            return f.read()

    def start(self):
        self.launch()
        if not self.wait_for_output("POP3 listener (", timeout=10):
            raise RuntimeError("ws_oxr did not start listening:\n" + self.output())

    def launch(self):
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "cfg"),
                   XDG_DATA_HOME=os.path.join(self.dir, "data"), HOME=self.dir)
        out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([self.program], stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT, cwd=self.dir, env=env)
        out.close()

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("latin-1")

    def wait_for_output(self, text, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.output():
                return True
            time.sleep(0.02)
        return False

    def wait_until(self, predicate, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return True
            time.sleep(0.02)
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def make_certificate(directory, key_mode=0o600, names="DNS:mailhost.test,IP:127.0.0.1"):
    """A self-signed certificate for mailhost.test and 127.0.0.1 (or the
    subject names given), made here and now (never kept): returns the paths
    of certificate and key."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=mailhost.test",
                    "-addext", "subjectAltName=" + names],
                   check=True, capture_output=True)
    os.chmod(key, key_mode)
    return cert, key


def tls_settings(cert, key, plain_login=None):
    text = "[_TLS]\r\nCERTFILE=%s\r\nKEYFILE=%s\r\n" % (cert, key)
    if plain_login is not None:
        text += "PLAINLOGIN=%d\r\n" % plain_login
    return text


class Conversation:
    """A raw POP3 client connection, for what the library clients cannot do
    (dropping the connection, sending junk)."""

    def __init__(self, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", 110), timeout=timeout)
        self.buf = b""
        self.greeting = self.line()

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def say(self, text):
        self.sock.sendall(text if isinstance(text, bytes) else text.encode() + b"\r\n")
        return self.line()

    def multiline(self):
        lines = []
        while True:
            line = self.line()
            if line == b".":
                return lines
            lines.append(line[1:] if line.startswith(b".") else line)

    def logon(self, user="joe", password="secret"):
        assert self.say("USER " + user).startswith(b"+OK"), "USER refused"
        reply = self.say("PASS " + password)
        assert reply == b"+OK maildrop locked and ready", reply

    def drop(self, reset=False):
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.sock.close()
