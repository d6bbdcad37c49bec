"""One agent per remote entry, as the listener starts them: N entries for
root@remote.test, each delivered by its own `ws_oxd <header file>` (CONC
at a time), through the MX of remote.test that the benchmark's DNS server
gives, to a small SMTP sink of this script; for one or more builds
alternately (A B A B ...) in one run. Prints each run's wall time and the
agents' CPU time (user + system) per entry, the medians and the ratios
of each build to A. Run inside a namespace by remote_agents.sh.

    bench/agent/remote_agents.sh OXD_A [OXD_B ...] [N [ROUNDS]]

RUN=1 delivers the entries with one queue run ("ws_oxd -qr -x", which starts
an agent of its own for each of them) in place of one agent per entry.
WRAP="strace -c -o FILE" (or any command prefix) runs every agent under it:
for a look at one build's system calls, not for figures.
"""
import asyncio
import os
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import mail_directory, write_file as write  # noqa: E402

args = sys.argv[1:]
OXDS = [os.path.abspath(a) for a in args if not a.isdigit()]
nums = [int(a) for a in args if a.isdigit()]
N = nums[0] if nums else 300
ROUNDS = nums[1] if len(nums) > 1 else 3
NAMES = "ABCDEFGH"
CONC = int(os.environ.get("CONC", "1"))
RUN = os.environ.get("RUN") == "1"
WRAP = shlex.split(os.environ.get("WRAP", ""))
WORK = os.environ.get("WORK", os.path.dirname(OXDS[-1]))
SINK = ("127.0.0.3", 25)
OUT = None if os.environ.get("VERBOSE") else subprocess.DEVNULL

received = [0]


async def session(reader, writer):
    """Takes every message and forgets it: the destination is not what is
    measured."""
    writer.write(b"220 sink.test ESMTP\r\n")
    data = False
    while True:
        line = await reader.readline()
        if not line:
            break
        if data:
            if line == b".\r\n":
                data = False
                received[0] += 1
                writer.write(b"250 2.0.0 taken\r\n")
            continue
        word = line[:4].upper()
        if word == b"EHLO":
            writer.write(b"250-sink.test\r\n250-8BITMIME\r\n250 ENHANCEDSTATUSCODES\r\n")
        elif word == b"DATA":
            data = True
            writer.write(b"354 go on\r\n")
        elif word == b"QUIT":
            writer.write(b"221 bye\r\n")
            await writer.drain()
            break
        else:
            writer.write(b"250 ok\r\n")
        await writer.drain()
    writer.close()


def serve():
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(asyncio.start_server(session, SINK[0], SINK[1], backlog=128))
    ready.set()
    loop.run_until_complete(server.serve_forever())


ready = threading.Event()


def cpu_of_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_once(oxd):
    tmp = tempfile.mkdtemp(prefix="remote_bench.", dir=WORK)
    try:
        mail = mail_directory(tmp, ["root"], ["postmaster"],
                              "[_MAIL]\r\nUSERID=root\r\n[root]\r\nMAILADDR=root\r\n[_SMTP]\r\nBINDADDR=127.0.0.1\r\n")
        written = time.time()
        body = b"Subject: relayed\r\n\r\n" + (b"x" * 70 + b"\r\n") * 56
        for n in range(N):
            write(os.path.join(mail, "SPOOL", "DBDY%04X.SMT" % n), body)
            write(os.path.join(mail, "SPOOL", "QHDR%04X.SMT" % n),
                  ("Q%s\\SPOOL\\DBDY%04X.SMT\r\nS<bench@client.test>\r\nR<root@remote.test>\r\n"
                   % (mail, n)).encode())
        # The settings and user files as an installation has them: not
        # written in the last seconds (such a file is read afresh each time).
        time.sleep(max(0.0, written + 2.5 - time.time()))
        env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=os.path.join(tmp, "cfg"),
                   XDG_DATA_HOME=os.path.join(tmp, "data"))
        before = received[0]
        cpu0 = cpu_of_children()
        began = time.perf_counter()
        if RUN:
            subprocess.run(WRAP + [oxd, "-qr -x"], cwd=tmp, env=env, stdin=subprocess.DEVNULL, stdout=OUT,
                           stderr=OUT, check=True)
        running = []
        for n in range(0 if RUN else N):
            while len(running) >= CONC:
                running.pop(0).wait()
            running.append(subprocess.Popen(WRAP + [oxd, "%s\\SPOOL\\QHDR%04X.SMT" % (mail, n)], cwd=tmp, env=env,
                                            stdin=subprocess.DEVNULL, stdout=OUT,
                                            stderr=OUT))
        for p in running:
            p.wait()
        took = time.perf_counter() - began
        cpu = cpu_of_children() - cpu0
        if os.environ.get("KEEP"):
            shutil.copy(os.path.join(mail, "SPOOL", "SYSLOG"), os.path.join(WORK, "remote_agents.SYSLOG"))
        left = [x for x in os.listdir(os.path.join(mail, "SPOOL")) if x.startswith("QHDR")]
        if left or received[0] - before != N:
            sys.exit("entries left: %s; %d taken" % (left[:5], received[0] - before))
        return took / N * 1000.0, cpu / N * 1000.0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    threading.Thread(target=serve, daemon=True).start()
    ready.wait()
    wall = [[] for _ in OXDS]
    cpu = [[] for _ in OXDS]
    for r in range(ROUNDS):
        for i, oxd in enumerate(OXDS):
            w, c = run_once(oxd)
            wall[i].append(w)
            cpu[i].append(c)
            print("round %d %s: %.3f ms per entry, %.3f ms of the agents' CPU per entry" % (r + 1, NAMES[i], w, c))
    med = [(statistics.median(w), statistics.median(c)) for w, c in zip(wall, cpu)]
    for i, (w, c) in enumerate(med):
        print("median %s: %.3f ms per entry, CPU %.3f ms per entry" % (NAMES[i], w, c))
    for i in range(1, len(med)):
        print("%s/A: wall %.3f, CPU %.3f" % (NAMES[i], med[i][0] / med[0][0], med[i][1] / med[0][1]))


if __name__ == "__main__":
    main()
