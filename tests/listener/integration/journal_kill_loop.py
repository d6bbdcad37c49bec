"""The listener killed again and again while clients send: every message
that got its 250 reaches its mailbox exactly once and whole.

    journal_kill_loop.py PATH_TO_WS_OXN PATH_TO_WS_OXD [KILLS [CLIENTS]]

Runs in private namespaces (loopback only). CLIENTS clients (4) send
numbered messages (a few too large to be kept in memory), each with its id
and a checksum of its text, over
connections of their own, and note which got their 250. ws_oxn, with the
real ws_oxd beside it delivering into local mailboxes, is SIGKILLed at a
random moment KILLS times (25) and started again each time (its journal is
replayed at the start). A watcher reads every queued header it sees: none
may be half-written. At the end the clients stop, a last listener starts and
stops, and a queue run delivers what is left. Then every message that got a
250 must be in its mailbox exactly once with its text intact, one without a
250 at most once, and no journal, working file, entry or lock may be left.
"""
import ctypes
import hashlib
import os
import random
import re
import shutil
import signal
import smtplib
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import netns  # noqa: E402
from program_output import OutputLines  # noqa: E402

ARGS = sys.argv[1:]
USERS = ["joe", "ann", "bob", "eve"]
SEPARATOR = re.compile(rb"^From <[^>]*> [A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}\r?\n", re.M)
ID_LINE = re.compile(rb"^X-Id: (\w+) (\d+) ([0-9a-f]{40})\r\n", re.M)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Mail:
    def __init__(self, tmp, oxn, oxd):
        self.tmp = tmp
        self.bindir = os.path.join(tmp, "bin")
        self.rundir = os.path.join(tmp, "run")
        self.mail = os.path.join(tmp, "MAIL")
        self.spool = os.path.join(self.mail, "SPOOL")
        for d in (self.bindir, self.rundir, os.path.join(tmp, "home"), os.path.join(self.mail, "CFG"),
                  self.spool, os.path.join(self.mail, "LOCKS")):
            os.makedirs(d, exist_ok=True)
        self.oxn = os.path.join(self.bindir, "ws_oxn")
        self.oxd = os.path.join(self.bindir, "ws_oxd")
        shutil.copy(oxn, self.oxn)
        shutil.copy(oxd, self.oxd)
        write(os.path.join(self.mail, "CFG", "USERS.SYS"), ("root\r\n" + "".join(u + "\r\n" for u in USERS)).encode())
        write(os.path.join(self.mail, "CFG", "ALIASES.SYS"), b"author\r\npostmaster\r\n")
        write(os.path.join(self.spool, "SYSLOG"), b"")
        write(os.path.join(self.rundir, "WS_ORVEX.INI"),
              ("[_GLOBAL]\r\nMAILDIR=%s\r\n[_SMTP]\r\nPERHOST=0\r\n" % self.mail).encode())
        self.env = dict(os.environ, HOME=os.path.join(tmp, "home"),
                        XDG_CONFIG_HOME=os.path.join(tmp, "home", ".config"),
                        XDG_DATA_HOME=os.path.join(tmp, "home", ".local", "share"))
        self.lines = []
        self.reaper = Reaper()

    def start_listener(self):
        # Now and then the port is still taken for a moment after a kill
        # ("address already in use"): the start is tried again then.
        for _ in range(50):
            proc = self.try_start()
            if proc:
                return proc
            time.sleep(0.1)
        raise AssertionError("the listener did not start:\n%s" % "\n".join(self.lines[-30:]))

    def try_start(self):
        # The lines of this listener come after those seen so far (the
        # agents of a killed one still write to its output).
        mark = len(self.lines)
        proc = subprocess.Popen([self.oxn], cwd=self.rundir, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.reaper.own.add(proc.pid)
        out = OutputLines(proc.stdout, self.lines)
        deadline = time.time() + 10
        while time.time() < deadline:
            lines = out.between(mark, len(self.lines))
            if any("smtp listener started on 0.0.0.0 port 25" in l for l in lines):
                return proc
            if any("bind: address already in use" in l for l in lines):
                proc.wait(5)
                return None
            time.sleep(0.005)
        proc.kill()
        raise AssertionError("the listener did not start (status %r):\n%s" % (proc.wait(), "\n".join(self.lines[-30:])))

    def agents_running(self):
        """The agents still running that the listeners started."""
        count = 0
        for pid in os.listdir("/proc"):
            try:
                if pid.isdigit() and os.readlink("/proc/%s/exe" % pid) == self.oxd:
                    count += 1
            except OSError:
                pass
        return count

    def queue_run(self):
        # The agents the killed listeners started end first (a run that
        # finds an entry locked by one waits for it).
        deadline = time.time() + 120
        while self.agents_running() and time.time() < deadline:
            time.sleep(0.1)
        with open(os.path.join(self.tmp, "queue_run.txt"), "wb") as out:
            run = subprocess.Popen([self.oxd, "-qr", "-x"], cwd=self.rundir, env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.STDOUT)
            try:
                run.wait(float(os.environ.get('QUEUE_RUN_TIMEOUT', 120)))
            except subprocess.TimeoutExpired:
                run.kill()
                run.wait()
                with open(os.path.join(self.tmp, "queue_run.txt"), "rb") as f:
                    tail = f.read()[-3000:].decode("latin-1")
                raise AssertionError("the last queue run did not end:\n" + tail)


def body_of(ident, rng):
    # Now and then one too large to be kept in memory: it goes to its files
    # while it arrives, and is committed beside the journal.
    lines = rng.randrange(3000, 4000) if rng.random() < 0.02 else rng.randrange(1, 60)
    text = b"".join(b"line %d of %s: %s\r\n" % (i, ident.encode(), b"x" * rng.randrange(0, 120))
                    for i in range(lines))
    return b"X-Id: %s %d %s\r\nSubject: message %s\r\n\r\n" % (
        ident.encode(), len(text), hashlib.sha1(text).hexdigest().encode(), ident.encode()) + text


class Clients:
    """Clients that send numbered messages until told to stop; `acked`
    holds the ids that got their 250, `sent` every id sent in part or whole,
    each with its recipient."""

    def __init__(self, count, seed):
        self.acked = set()
        self.sent = {}
        self.lock = threading.Lock()
        self.stopping = False
        self.threads = [threading.Thread(target=self.run, args=(n, random.Random(seed + n)), daemon=True)
                        for n in range(count)]

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping = True
        for t in self.threads:
            t.join()

    def run(self, n, rng):
        serial = 0
        while not self.stopping:
            try:
                with smtplib.SMTP("127.0.0.1", 25, timeout=10) as c:
                    while not self.stopping:
                        ident = "c%dm%05d" % (n, serial)
                        serial += 1
                        user = rng.choice(USERS)
                        with self.lock:
                            self.sent[ident] = user
                        c.sendmail("sender@client.test", [user], body_of(ident, rng))
                        with self.lock:
                            self.acked.add(ident)
            except (smtplib.SMTPException, OSError):
                time.sleep(0.01)


class Watcher:
    """Reads every queued header it sees: it must be whole (a Q, an S and
    at least one R line, each ending in CR LF), and its body whole."""

    def __init__(self, spool):
        self.spool = spool
        self.problems = []
        self.stopping = False
        self.seen = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stopping:
            try:
                names = os.listdir(self.spool)
            except OSError:
                continue
            for name in names:
                if name.startswith("QHDR"):
                    self.check(name)
            time.sleep(0.002)

    def check(self, name):
        try:
            with open(os.path.join(self.spool, name), "rb") as f:
                header = f.read()
            with open(os.path.join(self.spool, "DBDY" + name[4:]), "rb") as f:
                body = f.read()
        except FileNotFoundError:
            return  # delivered and removed meanwhile
        self.seen += 1
        lines = header.split(b"\r\n")
        whole = header.endswith(b"\r\n") and lines[0].startswith(b"Q") and len(lines) >= 4 and \
            lines[1].startswith(b"S<") and lines[2].startswith(b"R<")
        m = ID_LINE.search(body)
        if m:
            text = body[body.index(b"\r\n\r\n") + 4:]
            whole = whole and len(text) == int(m.group(2)) and hashlib.sha1(text).hexdigest().encode() == m.group(3)
        else:
            whole = False
        if not whole:
            self.problems.append("%s seen half-written: %r / %r" % (name, header[:120], body[:80]))


class Reaper:
    """Takes the agents of killed listeners as their parent and reaps them
    as they end: an agent that ended still holding a lock must be gone, not
    a zombie, for the next taker to break the lock."""

    PR_SET_CHILD_SUBREAPER = 36

    def __init__(self):
        self.own = set()  # the listeners, waited for by the test itself
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(self.PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        me = os.getpid()
        while True:
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or int(pid) in self.own:
                    continue
                try:
                    with open("/proc/%s/stat" % pid) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if fields[0] == "Z" and int(fields[1]) == me:
                    try:
                        os.waitpid(int(pid), os.WNOHANG)
                    except ChildProcessError:
                        pass
            time.sleep(0.05)


def check_mailboxes(mail, acked, sent):
    problems = []
    count = {}
    for u in USERS:
        path = os.path.join(mail, u)
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            box = f.read()
        found = list(SEPARATOR.finditer(box))
        for at, sep in enumerate(found):
            message = box[sep.end():found[at + 1].start() if at + 1 < len(found) else len(box)]
            m = ID_LINE.search(message)
            if not m:
                problems.append("%s: a message without its id line: %r" % (u, message[:120]))
                continue
            ident = m.group(1).decode()
            text = message[message.index(b"\r\n\r\n") + 4:]
            if len(text) != int(m.group(2)) or hashlib.sha1(text).hexdigest().encode() != m.group(3):
                problems.append("%s: text of %d bytes does not match its checksum" % (ident, len(text)))
            if sent.get(ident) != u:
                problems.append("%s in the mailbox of %s, sent to %s" % (ident, u, sent.get(ident)))
            count[ident] = count.get(ident, 0) + 1
    twice = sorted(i for i, c in count.items() if c > 1)
    missing = sorted(acked - set(count))
    if twice:
        problems.append("%d delivered more than once: %s" % (len(twice), twice[:10]))
    if missing:
        problems.append("%d that got their 250 are missing: %s" % (len(missing), missing[:10]))
    return problems, sum(count.values())


def main():
    if len(ARGS) < 2:
        print("usage: journal_kill_loop.py WS_OXN WS_OXD [KILLS [CLIENTS]]")
        return 2
    netns.run_inside([os.path.abspath(sys.argv[0])] + [os.path.abspath(a) for a in ARGS[:2]] + ARGS[2:],
                     "--private-tmp", "--hostname", "mailhost.test", "--no-resolver",
                     "--host", "127.0.0.1 mailhost.test mailhost localhost")
    kills = int(ARGS[2]) if len(ARGS) > 2 else 25
    clients = int(ARGS[3]) if len(ARGS) > 3 else 4
    seed = int(os.environ.get("KILL_LOOP_SEED", time.time_ns() % 1000000))
    print("seed %d" % seed)
    rng = random.Random(seed)
    tmp = tempfile.mkdtemp(prefix="journal_kill.")
    try:
        m = Mail(tmp, ARGS[0], ARGS[1])
        watcher = Watcher(m.spool)
        watcher.thread.start()
        senders = Clients(clients, seed)
        proc = m.start_listener()
        senders.start()
        began = time.time()
        for _ in range(kills):
            time.sleep(rng.uniform(0.05, 0.4))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            proc = m.start_listener()
        time.sleep(0.3)
        senders.stop()
        proc.send_signal(signal.SIGTERM)
        check_status = proc.wait(20)
        # The agents the listeners started end; then a run for what is left.
        m.queue_run()
        watcher.stopping = True
        watcher.thread.join()
        problems = list(watcher.problems)
        if check_status != 0:
            problems.append("the last listener ended with status %r" % check_status)
        found, delivered = check_mailboxes(m.mail, senders.acked, senders.sent)
        problems += found
        left = sorted(n for n in os.listdir(m.spool) if n != "SYSLOG")
        if left:
            problems.append("left in the spool: %s" % left[:10])
        locks = sorted(os.listdir(os.path.join(m.mail, "LOCKS")))
        if locks:
            problems.append("left in the lock directory: %s" % locks[:10])
        replays = [l for l in m.lines if l.startswith("journal replayed")]
        print("%d kills, %d messages sent, %d got their 250, %d delivered, %d journal replays, "
              "%d queued headers read, %.1f s" % (kills, len(senders.sent), len(senders.acked), delivered,
                                                  len(replays), watcher.seen, time.time() - began))
        for p in problems:
            print("FAILED: " + p)
        if problems:
            print("\n".join(m.lines[-30:]))
            return 1
        print("passed")
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
