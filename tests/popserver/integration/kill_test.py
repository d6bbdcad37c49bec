"""A POP3 write-back killed part-way, then the next session: the mailbox
ends up holding exactly the messages it should, each once.

    kill_test.py PATH_TO_WS_OXR

A session lists a large mailbox, mail arrives meanwhile, and the client
drops the connection: the server appends every message back behind the new
mail. It is killed (SIGKILL) once the mailbox has grown past a size. A new
server and a new session must then serve every message once, and after its
QUIT the mailbox holds the old messages and the new mail, nothing twice and
no fragment.
"""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pophost  # noqa: E402
from pophost import message  # noqa: E402

SKIP = 77


def attempt(program):
    pophost.fresh_network()
    host = pophost.PopHost(program)
    try:
        old = [message("<m%d@x.org>" % i, ["Subject: %d" % i, ""] + ["%06d " % j + "o" * 90 for j in range(15000)])
               for i in range(100)]
        old_bytes = b"".join(old)
        host.store(old_bytes)
        host.start()
        c = pophost.Conversation()
        c.logon()
        assert c.say("STAT") == b"+OK 100 %d" % len(old_bytes)
        new = message("<new@x.org>", ["Subject: meanwhile", "", "arrived during the session"])
        with open(host.mailbox(), "ab") as f:
            f.write(new)
        c.say("DELE 1")  # no QUIT: kept all the same
        c.drop()
        threshold = len(new) + len(old_bytes) // 4
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                if os.path.getsize(host.mailbox()) >= threshold:
                    break
            except FileNotFoundError:
                pass
        host.proc.send_signal(signal.SIGKILL)
        host.proc.wait()
        size = os.path.getsize(host.mailbox())
        if not (os.path.exists(host.copy()) and len(new) < size < len(new) + len(old_bytes)):
            print("the kill came too late (%d bytes); again" % size)
            return None
        print("killed with %d of %d bytes written back" % (size - len(new), len(old_bytes)))
        host.start()
        c = pophost.Conversation()
        c.logon()
        want = old_bytes + new
        stat = c.say("STAT")
        if stat != b"+OK 101 %d" % len(want):
            print("FAILED: STAT after the restart: %r, expected 101 messages of %d bytes" % (stat, len(want)))
            print(host.output()[-3000:])
            return False
        assert c.say("QUIT").startswith(b"+OK")
        if not host.wait_until(lambda: not os.path.exists(host.copy())):
            print("FAILED: working copy left")
            return False
        if host.stored() != want:
            print("FAILED: mailbox of %d bytes, expected %d" % (len(host.stored()), len(want)))
            return False
        if "cut back from %d to %d bytes" % (size, len(new)) not in host.output():
            print("FAILED: no cut-back line:\n" + host.output()[-3000:])
            return False
        return True
    finally:
        if host.proc and host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()
        host.remove()


def main():
    pophost.enter_namespace(sys.argv)
    program = os.path.abspath(sys.argv[1])
    for _ in range(5):
        r = attempt(program)
        if r is not None:
            print("passed" if r else "failed")
            return 0 if r else 1
    print("could not kill the server part-way: skipped")
    return SKIP


if __name__ == "__main__":
    sys.exit(main())
