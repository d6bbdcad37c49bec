"""Queue runs, or the agents of single entries, killed again and again:
every message reaches its mailbox exactly once and whole.

    queue_kill_loop.py PATH_TO_WS_OXD [--entry-agents] [ENTRIES [KILLS [MIN_MS MAX_MS]]]

The spool is filled with ENTRIES entries (600 by default) for a few local
users; some entries have two recipients. Then `ws_oxd -qr -x` is started
and SIGKILLed after a random MIN_MS to MAX_MS milliseconds (20 to 200),
again and again, until the queue is empty; a last run goes to its end. A
message for every user follows, so that every mailbox is taken once more,
the way the next delivery or POP3 session takes it after a killed run.
Each body carries its id and a checksum of its text: every id must be in
its recipient's mailbox once, with its text intact, and nothing may be
left in the spool. Rounds with a new spool follow until KILLS kills (40)
were made in all.

With --entry-agents the spool is worked through the way the listener does
it: `ws_oxd <header file>` for each entry, a few at once, each SIGKILLed
after a random moment of its life (MIN_MS to MAX_MS milliseconds, 0 to 12
by default; such an agent lives a few milliseconds), over the spool again
and again until it is empty; then a queue run goes to its end.
"""
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ARGS = [a for a in sys.argv[1:] if a != "--entry-agents"]
ENTRY_AGENTS = len(ARGS) < len(sys.argv) - 1
OXD = os.path.abspath(ARGS[0])
ENTRIES = int(ARGS[1]) if len(ARGS) > 1 else 600
KILLS = int(ARGS[2]) if len(ARGS) > 2 else 40
MIN_MS = float(ARGS[3]) if len(ARGS) > 3 else (0 if ENTRY_AGENTS else 20)
MAX_MS = float(ARGS[4]) if len(ARGS) > 4 else (12 if ENTRY_AGENTS else 200)
# Entry agents that run at once, as the listener starts them.
AT_ONCE = 4
# A round whose runs no longer get anywhere (a lock that is never given
# back) ends after this many kills.
ROUND_KILLS = 2000
USERS = ["joe", "ann", "bob", "eve"]
SEPARATOR = re.compile(rb"^From <[^>]*> [A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}\r?\n", re.M)
ID_LINE = re.compile(rb"^X-Id: (\w+) (\w+) ([0-9a-f]{40})\r\n")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def body_of(ident, rng):
    text = b"".join(b"line %d of %s: %s\r\n" % (i, ident.encode(), b"x" * rng.randrange(0, 120))
                    for i in range(rng.randrange(1, 60)))
    return b"X-Id: %s %d %s\r\nSubject: message %s\r\n\r\n" % (
        ident.encode(), len(text), hashlib.sha1(text).hexdigest().encode(), ident.encode()) + text


def add_entry(mail, number, ident, recipients, rng, sender=None):
    spool = os.path.join(mail, "SPOOL")
    write(os.path.join(spool, "DBDY%04X.SMT" % number), body_of(ident, rng))
    lines = "Q%s\\SPOOL\\DBDY%04X.SMT\r\nS<%s>\r\n" % (mail, number, sender or ident + "@client.test")
    lines += "".join("R<%s>\r\n" % r for r in recipients)
    write(os.path.join(spool, "QHDR%04X.SMT" % number), lines.encode())


def setup(tmp, rng):
    mail = os.path.join(tmp, "MAIL")
    for d in ("CFG", "SPOOL", "LOCKS"):
        os.makedirs(os.path.join(mail, d))
    write(os.path.join(mail, "CFG", "USERS.SYS"), ("root\r\n" + "".join(u + "\r\n" for u in USERS)).encode())
    write(os.path.join(mail, "CFG", "ALIASES.SYS"), b"author\r\npostmaster\r\n")
    write(os.path.join(mail, "SPOOL", "SYSLOG"), b"")
    write(os.path.join(tmp, "WS_ORVEX.INI"), ("[_GLOBAL]\r\nMAILDIR=%s\r\n" % mail).encode())
    expected = {u: set() for u in USERS}
    reported = {u: set() for u in USERS}  # ids of the failure reports each sender gets
    for n in range(ENTRIES):
        ident = "m%05d" % n
        recipients = rng.sample(USERS, 2 if n % 5 == 0 else 1)
        if n % 7 == 3:
            # A recipient that is no user: the entry's mail goes into the
            # batch, and its sender (a local user) gets a report.
            sender = rng.choice(USERS)
            add_entry(mail, n + 1, ident, recipients + ["nobody%d" % n], rng, sender)
            reported[sender].add(ident)
        else:
            add_entry(mail, n + 1, ident, recipients, rng)
        for r in recipients:
            expected[r].add(ident)
    return mail, expected, reported


def start(tmp, args=("-qr", "-x")):
    env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=os.path.join(tmp, "cfg"),
               XDG_DATA_HOME=os.path.join(tmp, "data"))
    return subprocess.Popen([OXD] + list(args), cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def kill_queue_runs(tmp, mail, rng):
    """Queue runs killed until the queue is empty; the number of kills."""
    kills = 0
    while queued(mail) and kills < ROUND_KILLS:
        run = start(tmp)
        time.sleep(rng.uniform(MIN_MS, MAX_MS) / 1000.0)
        if run.poll() is None:
            run.send_signal(signal.SIGKILL)
            kills += 1
        run.wait()
    return kills


def kill_entry_agents(tmp, mail, rng):
    """The agent of each queued entry, AT_ONCE at a time, each killed at a
    random moment unless it ended before, over the spool until it is empty;
    the number of kills. Failure reports the agents queue are taken up by
    the next pass like any entry."""
    kills = 0
    running = []  # (agent, when it is killed)

    def reap(keep):
        nonlocal kills
        while len(running) > keep:
            now = time.monotonic()
            for agent, due in list(running):
                if agent.poll() is not None:
                    running.remove((agent, due))
                elif now >= due:
                    agent.send_signal(signal.SIGKILL)
                    agent.wait()
                    kills += 1
                    running.remove((agent, due))
            time.sleep(0.0005)

    while queued(mail) and kills < ROUND_KILLS * 4:
        names = queued(mail)
        rng.shuffle(names)
        for name in names:
            reap(AT_ONCE - 1)
            agent = start(tmp, [mail + "\\SPOOL\\" + name])
            running.append((agent, time.monotonic() + rng.uniform(MIN_MS, MAX_MS) / 1000.0))
        reap(0)
    return kills


def queued(mail):
    return [n for n in os.listdir(os.path.join(mail, "SPOOL")) if n.upper().startswith("QHDR")]


def check_mailbox(path, want, want_reported):
    """The problems of one mailbox (ids missing, twice or foreign, texts
    cut, reports missing), its number of messages and the ids reported more
    than once."""
    with open(path, "rb") as f:
        box = f.read()
    found = list(SEPARATOR.finditer(box))
    seen = {}
    reports = {}
    problems = []
    for at, sep in enumerate(found):
        message = box[sep.end():found[at + 1].start() if at + 1 < len(found) else len(box)]
        if sep.group(0).startswith(b"From <> "):
            # A failure report: the header of the message comes back in it.
            m = re.search(rb"^X-Id: (\w+) ", message, re.M)
            ident = m.group(1).decode() if m else "?"
            reports[ident] = reports.get(ident, 0) + 1
            continue
        m = ID_LINE.match(message)
        if not m:
            problems.append("a message without its id line: %r" % message[:80])
            continue
        ident = m.group(1).decode()
        text = message[message.index(b"\r\n\r\n") + 4:]
        if len(text) != int(m.group(2)) or hashlib.sha1(text).hexdigest().encode() != m.group(3):
            problems.append("%s: text of %d bytes does not match its checksum" % (ident, len(text)))
        seen[ident] = seen.get(ident, 0) + 1
    twice = sorted(i for i, c in seen.items() if c > 1)
    missing = sorted(want - set(seen))
    foreign = sorted(set(seen) - want)
    if twice:
        problems.append("%d delivered more than once: %s" % (len(twice), twice[:10]))
    if missing:
        problems.append("%d missing: %s" % (len(missing), missing[:10]))
    if foreign:
        problems.append("%d not meant for this mailbox: %s" % (len(foreign), foreign[:10]))
    if set(reports) != want_reported:
        problems.append("reports for %s, expected for %s" % (sorted(reports)[:10], sorted(want_reported)[:10]))
    return problems, len(found), [i for i, c in reports.items() if c > 1]


def kill_round(rng):
    """One round: kills until the queue is empty, the last runs, the checks.
    Returns (kills, problems)."""
    tmp = tempfile.mkdtemp(prefix="kill_loop.")
    try:
        mail, expected, reported = setup(tmp, rng)
        began = time.time()
        kills = (kill_entry_agents if ENTRY_AGENTS else kill_queue_runs)(tmp, mail, rng)
        left_after_kills = len(queued(mail))
        # A last run to its end, then one message for every user, delivered
        # after whatever the killed runs left in the mailboxes' locks (by its
        # entry's own agent where those were killed), then a queue run that
        # removes the commit marks left.
        start(tmp).wait(timeout=600)
        for i, u in enumerate(USERS):
            ident = "final%d" % i
            add_entry(mail, 0xF000 + i, ident, [u], rng)
            expected[u].add(ident)
            if ENTRY_AGENTS:
                start(tmp, [mail + "\\SPOOL\\QHDR%04X.SMT" % (0xF000 + i)]).wait(timeout=600)
        start(tmp).wait(timeout=600)
        elapsed = time.time() - began
        problems = []
        delivered = 0
        reported_twice = []
        for u in USERS:
            p, n, twice = check_mailbox(os.path.join(mail, u), expected[u], reported[u])
            delivered += n
            reported_twice += twice
            problems += ["%s: %s" % (u, x) for x in p]
        # A report that a kill interrupted while it was being written is
        # made again; what was written of it goes after an hour.
        names = os.listdir(os.path.join(mail, "SPOOL"))
        unfinished = {n[4:] for n in names if n.startswith("nHDR")}
        left = sorted(n for n in names if n != "SYSLOG" and n[4:] not in unfinished)
        if left:
            problems.append("left in the spool: %s" % left[:10])
        # The last runs took every mailbox's lock and every entry: no commit
        # mark, no temporary file, no mailbox lock and no lock of an entry
        # whose removal a kill cut short before its lock went is left.
        locks = sorted(os.listdir(os.path.join(mail, "LOCKS")))
        if locks:
            problems.append("left in the lock directory: %s" % locks[:10])
        # A failure report queued just before a kill, whose recipient was
        # not yet recorded as reported, is made once more by the next run.
        print("%d entries, %d kills of %s (%d entries still queued after them), %d messages in the "
              "mailboxes (%d failure reports made twice), %.1f s"
              % (ENTRIES, kills, "entry agents" if ENTRY_AGENTS else "queue runs", left_after_kills,
                 delivered, len(reported_twice), elapsed))
        return kills, problems
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    seed = int(os.environ.get("KILL_LOOP_SEED", time.time_ns()))
    print("seed %d" % seed)
    rng = random.Random(seed)
    kills = 0
    for _ in range(50):
        k, problems = kill_round(rng)
        kills += k
        for p in problems:
            print("FAILED: " + p)
        if problems:
            return 1
        if kills >= KILLS:
            break
    if kills == 0:
        print("no run could be killed part-way: skipped")
        return 77
    print("passed: %d kills in all" % kills)
    return 0


if __name__ == "__main__":
    sys.exit(main())
