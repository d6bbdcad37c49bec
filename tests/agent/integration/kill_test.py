"""A delivery killed part-way, then the next queue run: the mailbox holds
the message once and whole, and nothing of the killed append.

    kill_test.py PATH_TO_WS_OXD

The agent is killed (SIGKILL) once the mailbox has grown past a size while
it appends a large message; the queue run that follows must cut the
mailbox back to where that append began and deliver the message once.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

OXD = os.path.abspath(sys.argv[1])
SKIP = 77
OLD = b"From <old@x.test> Tue Mar 01 10:00:00 1994\r\nSubject: old\r\n\r\nkept\r\n"
BODY_LINES = 1500000  # about 150 MB


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def setup(tmp):
    mail = os.path.join(tmp, "MAIL")
    for d in ("CFG", "SPOOL", "LOCKS"):
        os.makedirs(os.path.join(mail, d))
    write(os.path.join(mail, "CFG", "USERS.SYS"), b"root\r\njoe\r\n")
    write(os.path.join(mail, "CFG", "ALIASES.SYS"), b"author\r\npostmaster\r\n")
    write(os.path.join(mail, "SPOOL", "SYSLOG"), b"")
    write(os.path.join(tmp, "WS_ORVEX.INI"), ("[_GLOBAL]\r\nMAILDIR=%s\r\n" % mail).encode())
    write(os.path.join(mail, "joe"), OLD)
    body = b"Subject: big\r\n\r\n" + b"".join(b"%08d " % i + b"b" * 89 + b"\r\n" for i in range(BODY_LINES))
    write(os.path.join(mail, "SPOOL", "DBDY0001.SMT"), body)
    write(os.path.join(mail, "SPOOL", "QHDR0001.SMT"),
          ("Q%s\\SPOOL\\DBDY0001.SMT\r\nS<a@client.test>\r\nR<joe>\r\n" % mail).encode())
    return mail, body


def run(tmp, args, **kw):
    env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=os.path.join(tmp, "cfg"),
               XDG_DATA_HOME=os.path.join(tmp, "data"))
    return subprocess.Popen([OXD] + args, cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def attempt():
    tmp = tempfile.mkdtemp(prefix="kill_oxd.")
    try:
        mail, body = setup(tmp)
        mbox = os.path.join(mail, "joe")
        agent = run(tmp, [mail + "\\SPOOL\\QHDR0001.SMT"])
        threshold = len(OLD) + len(body) // 4
        deadline = time.time() + 30
        while time.time() < deadline and os.path.getsize(mbox) < threshold and agent.poll() is None:
            pass
        agent.send_signal(signal.SIGKILL)
        agent.wait()
        killed_at = os.path.getsize(mbox)
        if not len(OLD) < killed_at < len(OLD) + len(body):
            print("the kill came too late (%d bytes); again" % killed_at)
            return None
        print("killed with %d of %d bytes appended" % (killed_at - len(OLD), len(body)))
        run_ = run(tmp, ["-qr", "-x"])
        out, _ = run_.communicate(timeout=120)
        with open(mbox, "rb") as f:
            got = f.read()
        m = re.match(rb"From <a@client\.test> [A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\r\n",
                     got[len(OLD):])
        ok = got.startswith(OLD) and m is not None and got[len(OLD) + m.end():] == body
        if not ok:
            print("FAILED: mailbox is %d bytes, expected %d plus one separator" % (len(got), len(OLD) + len(body)))
            print(out.decode("latin-1")[-3000:])
            return False
        log = out.decode("latin-1")
        if "cut back from %d to %d bytes" % (killed_at, len(OLD)) not in log:
            print("FAILED: no cut-back line in the log:\n" + log[-3000:])
            return False
        left = sorted(n for n in os.listdir(os.path.join(mail, "SPOOL")) if n != "SYSLOG")
        if left or os.listdir(os.path.join(mail, "LOCKS")):
            print("FAILED: left behind: %s %s" % (left, os.listdir(os.path.join(mail, "LOCKS"))))
            return False
        return True
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    for _ in range(5):
        r = attempt()
        if r is not None:
            print("passed" if r else "failed")
            return 0 if r else 1
    print("could not kill the agent part-way: skipped")
    return SKIP


if __name__ == "__main__":
    sys.exit(main())
