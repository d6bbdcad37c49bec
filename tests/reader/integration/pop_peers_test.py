"""The reader's POP3 client against real POP3 servers: this suite's ws_oxr
(on 127.0.0.1) and Dovecot's POP3 server (on 127.0.0.2), each started
privately in a network namespace of this test's own and stopped after it.
A client nobody here wrote (Python's poplib) tells what each server sends;
the reader must store exactly that in the local mailbox (delete mode, after
which the host is empty), list it, and fetch one message into the host
message file (list mode).

usage: pop_peers_test.py oxr|dovecot PROBE WS_OXR
"""

import os
import poplib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "popserver", "integration"))
import pophost  # noqa: E402

SKIP = 77
PASSWORD = "Pw7-Qx2"  # ws_oxr compares at most 8 characters

MESSAGES = [
    [b"From: Ann Example <ann@example.test>", b"Subject: first - with hyphens", b"Date: Sat, 05 Feb 1994 10:00:00",
     b"", b"plain line", b".a line that begins with a dot", b".", b"..two dots", b"sig   ", b"", b"last"],
    [b"From: bob@example.test", b"Subject: second", b"", b">From the escaped start", b"x" * 300],
    [b"Subject: third has no sender", b"", b"only body"],
]


def stored(sender, lines):
    return ("From %s Tue Mar 01 10:00:00 1994\r\n" % sender).encode() + b"".join(l + b"\r\n" for l in lines)


def inside_namespace():
    """The test runs inside the private namespaces of tests/support/netns.sh
    (the host name mailhost.test, 127.0.0.2 on lo)."""
    if os.environ.get("WS_IN_NETNS") != "1":
        print("skipped: not inside private namespaces (tests/support/netns.sh)")
        sys.exit(SKIP)


class Dovecot:
    """A private Dovecot serving POP3 on 127.0.0.2:110 from an mbox."""

    def __init__(self, cert=None, key=None):
        self.dir = tempfile.mkdtemp(prefix="dv.", dir="/tmp")  # short: socket paths below 108
        os.chmod(self.dir, 0o755)
        self.mail = os.path.join(self.dir, "mail")
        for d in ("mail", "run", "state"):
            os.makedirs(os.path.join(self.dir, d))
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            f.write("joe:{PLAIN}%s\n" % PASSWORD)
        self.conf = os.path.join(self.dir, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write("""protocols = pop3
listen = 127.0.0.2
base_dir = {d}/run
state_dir = {d}/state
{ssl}
disable_plaintext_auth = no
auth_failure_delay = 0
default_internal_user = dovecot
default_internal_group = dovecot
default_login_user = dovenull
log_path = {d}/log
passdb {{
  driver = passwd-file
  args = {d}/passwd
}}
userdb {{
  driver = static
  args = uid=65534 gid=65534 home={d}/mail
}}
mail_location = mbox:{d}/mail:INBOX={d}/mail/%u
""".format(d=self.dir, ssl="ssl = no" if not cert else
           "ssl = yes\nssl_cert = <%s\nssl_key = <%s\n"
           "service pop3-login {\n  inet_listener pop3 {\n    port = 110\n  }\n"
           "  inet_listener pop3s {\n    port = 995\n    ssl = yes\n  }\n}" % (cert, key)))

    def store(self, data):
        path = os.path.join(self.mail, "joe")
        with open(path, "wb") as f:
            f.write(data.replace(b"\r\n", b"\n"))
        for p in (self.mail, path):
            os.chown(p, 65534, 65534)

    def start(self):
        subprocess.run(["dovecot", "-c", self.conf], check=True)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                poplib.POP3("127.0.0.2", 110, timeout=2).quit()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("dovecot did not start")

    def stop(self):
        # Stopped is when its processes no longer answer on the port: the
        # next instance of the test must not find this one still serving
        # (its start would take this one's answer for its own).
        subprocess.run(["doveadm", "-c", self.conf, "stop"], capture_output=True)
        pid_file = os.path.join(self.dir, "run", "master.pid")
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.2", 110), timeout=2).close()
            except OSError:
                if not os.path.exists(pid_file):
                    break
            time.sleep(0.05)
        else:
            raise RuntimeError("dovecot did not stop")
        shutil.rmtree(self.dir, ignore_errors=True)


def wire_view(host):
    """Each message as a POP3 client receives it (dot-stuffing undone)."""
    client = poplib.POP3(host, 110, timeout=10)
    client.user("joe")
    client.pass_(PASSWORD)
    count = client.stat()[0]
    messages = [client.retr(i)[1] for i in range(1, count + 1)]
    client.rset()
    client.quit()
    return messages


def host_count(host):
    client = poplib.POP3(host, 110, timeout=10)
    client.user("joe")
    client.pass_(PASSWORD)
    count = client.stat()[0]
    client.quit()
    return count


def reader_home():
    home = tempfile.mkdtemp(prefix="reader.")
    mail = os.path.join(home, "MAIL")
    with open(os.path.join(home, "WS_ORVEX.INI"), "w", newline="") as f:
        f.write("[_GLOBAL]\r\nMAILDIR=%s\r\n[_MAIL]\r\nUSERID=joe\r\n" % mail)
    return home, mail


def expired_certificate(directory):
    """A self-signed certificate for 127.0.0.1 that was valid for one day
    in 2020 (openssl ca takes the dates that openssl req does not)."""
    d = os.path.join(directory, "expired")
    os.makedirs(d)
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
                "default_md = sha256\npolicy = p\ncopy_extensions = copy\n[p]\ncommonName = supplied\n")
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("01\n")
    key, cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", "req.csr", "-subj", "/CN=mailhost.test",
                    "-addext", "subjectAltName=DNS:mailhost.test,IP:127.0.0.1"], cwd=d, check=True, capture_output=True)
    subprocess.run(["openssl", "ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", key, "-in", "req.csr",
                    "-out", cert, "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-notext"],
                   cwd=d, check=True, capture_output=True)
    os.chmod(key, 0o600)
    return cert, key


def run_probe(probe, home, host, *args, trust=None):
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "cfg"), XDG_DATA_HOME=os.path.join(home, "data"),
               HOME=home)
    # The reader trusts what the system's trust store holds; a test
    # certificate is trusted by naming it there.
    env.pop("SSL_CERT_DIR", None)
    if trust:
        env["SSL_CERT_FILE"] = trust
    else:
        env.pop("SSL_CERT_FILE", None)
    r = subprocess.run([probe, host, "joe", PASSWORD] + list(args), cwd=home, env=env, capture_output=True,
                       timeout=120)
    return r.returncode, r.stdout.decode("latin-1")


def check(cond, what, failures):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def no_password_anywhere(root):
    for d, _, files in os.walk(root):
        for name in files:
            with open(os.path.join(d, name), "rb") as f:
                if PASSWORD.encode() in f.read():
                    return os.path.join(d, name)
    return None


def without_times(mailbox):
    return re.sub(rb"\w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4}", b"T", mailbox)


def tls_checks(peer, probe, oxr, data, plain_local, failures):
    """The same host with a certificate: the reader takes STLS when offered
    (or TLS from the first byte on port 995) and stores what it stored in
    the clear; with a certificate it does not trust it sends no password."""
    certdir = tempfile.mkdtemp(prefix="rdcert.")
    cert, key = pophost.make_certificate(certdir, names="DNS:mailhost.test,IP:127.0.0.1,IP:127.0.0.2")
    if peer == "oxr":
        server = pophost.PopHost(oxr, users=(("joe", PASSWORD),), ini_extra=pophost.tls_settings(cert, key))
        host = "127.0.0.1"
    else:
        os.chmod(certdir, 0o755)
        server = Dovecot(cert, key)
        host = "127.0.0.2"
    try:
        server.store(data)
        server.start()
        for mode, what in (("tls=0", "STLS offered"), ("tls=2", "port 995")):
            server.store(data)
            home, mail = reader_home()
            try:
                rc, out = run_probe(probe, home, host, "delete", mode, trust=cert)
                check(rc == 0 and "HOST HAD 3" in out, "%s: delete mode fetched three messages\n%s" % (what, out), failures)
                check(re.search(r"^TLS with %s: TLSv1\.[23] " % re.escape(host), out, re.M) is not None,
                      "%s: the log tells the TLS session" % what, failures)
                check(("[I]>STLS" in out) == (mode == "tls=0"), "%s: STLS sent only on port 110" % what, failures)
                with open(os.path.join(mail, "joe"), "rb") as f:
                    local = f.read()
                check(without_times(local) == without_times(plain_local),
                      "%s: the local mailbox as in the clear" % what, failures)
                check(host_count(host) == 0, "%s: the host is empty" % what, failures)
            finally:
                shutil.rmtree(home, ignore_errors=True)
        server.store(data)
        home, mail = reader_home()
        try:
            rc, out = run_probe(probe, home, host, "delete", "tls=0")
            check("[E] TLS with %s failed: certificate not trusted: unknown CA (" % host in out and "HOST HAD 0" in out,
                  "an untrusted certificate ends the logon", failures)
            check("[E] logon failure (TLS: certificate not trusted: unknown CA (" in out,
                  "the logon failure says why TLS failed", failures)
            check("[I]>USER" not in out and "[I]>PASS" not in out, "no user id or password after it", failures)
            check(host_count(host) == 3, "the host keeps its messages", failures)
            if peer == "oxr":
                # A trusted certificate that does not name the host asked for.
                rc, out = run_probe(probe, home, "localhost", "delete", "tls=0", trust=cert)
                check("[E] TLS with localhost failed: certificate not trusted: name mismatch "
                      "(the certificate does not name localhost)" in out, "a name mismatch is told", failures)
                # A trusted certificate whose time is over.
                server.remove()
                old_cert, old_key = expired_certificate(certdir)
                server = pophost.PopHost(oxr, users=(("joe", PASSWORD),), ini_extra=pophost.tls_settings(old_cert, old_key))
                server.store(data)
                server.start()
                rc, out = run_probe(probe, home, host, "delete", "tls=0", trust=old_cert)
                check("[E] TLS with %s failed: certificate not trusted: expired (" % host in out,
                      "an expired certificate is told", failures)
        finally:
            shutil.rmtree(home, ignore_errors=True)
    finally:
        if peer == "oxr":
            server.remove()
        else:
            server.stop()
        shutil.rmtree(certdir, ignore_errors=True)


def main():
    peer, probe, oxr = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    if peer == "dovecot" and (shutil.which("dovecot") is None or os.geteuid() != 0):
        print("skipped: Dovecot is not installed, or this is not root")
        sys.exit(SKIP)
    inside_namespace()
    data = stored("<ann@example.test>", MESSAGES[0]) + stored("<bob@example.test>", MESSAGES[1]) + \
        stored("<>", MESSAGES[2])
    if peer == "oxr":
        server = pophost.PopHost(oxr, users=(("joe", PASSWORD),))
        server.store(data)
        server.start()
        host = "127.0.0.1"
    else:
        server = Dovecot()
        server.store(data)
        server.start()
        host = "127.0.0.2"
    failures = []
    home, mail = reader_home()
    try:
        wire = wire_view(host)
        check(len(wire) == 3, "the host holds the three messages", failures)

        rc, out = run_probe(probe, home, host, "list", "2")
        check(rc == 0, "list mode ran (%d)" % rc, failures)
        listed = [l[5:] for l in out.splitlines() if l.startswith("LIST ")]
        check(len(listed) == 3 and [l[:4] for l in listed] == ["001 ", "002 ", "003 "],
              "list mode lists the three host messages in order", failures)
        check(len(listed) == 3 and "first - with hyphens" in listed[0] and " 5 Feb 94" in listed[0],
              "the list line shows subject and trimmed date", failures)
        check("no new messages" in out, "the check of new messages finds none", failures)
        with open(os.path.join(home, "shown.txt"), "rb") as f:
            shown = f.read()
        check(shown == b"".join(l + b"\r\n" for l in wire[1]), "RETR of message 2 into the host message file",
              failures)
        check(host_count(host) == 3, "list mode leaves the host's messages", failures)
        check(not os.path.exists(os.path.join(mail, "joe")), "list mode writes no local mailbox", failures)

        rc, out = run_probe(probe, home, host, "delete")
        check(rc == 0 and "HOST HAD 3" in out, "delete mode fetched three messages", failures)
        with open(os.path.join(mail, "joe"), "rb") as f:
            local = f.read()
        head = re.compile(rb"From (.*) (\w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4})\r\n"
                          rb"Received: from " + host.encode() + rb" by mailhost\.test \(WS_ORVEX-94\.02\.10\)\r\n"
                          rb"  id PA04242; \2\r\n")
        want_from = [b"Ann Example <ann@example.test>", b"bob@example.test", b""]
        pos = 0
        for i, lines in enumerate(wire):
            m = head.match(local, pos)
            check(m is not None and m.group(1) == want_from[i], "separator and trace header of message %d" % (i + 1),
                  failures)
            if not m:
                break
            body = b"".join((b">" if l.startswith(b"From ") else b"") + l + b"\r\n" for l in lines)
            check(local[m.end():m.end() + len(body)] == body, "message %d stored byte for byte" % (i + 1), failures)
            pos = m.end() + len(body)
        check(pos == len(local), "nothing else in the local mailbox", failures)
        check(host_count(host) == 0, "delete mode emptied the host", failures)
        leaked = no_password_anywhere(home)
        check(leaked is None and PASSWORD not in out, "the password is in no file and no log (%s)" % leaked, failures)
    finally:
        if peer == "oxr":
            server.remove()
        else:
            server.stop()
        shutil.rmtree(home, ignore_errors=True)
    tls_checks(peer, probe, oxr, data, local, failures)
    if failures:
        print("%d checks failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
