"""A program the integration tests run: its output lines as they come (to
wait for one of them) and its stop by SIGTERM."""

import signal
import subprocess
import threading
import time


class OutputLines:
    """The lines of `stream` (a program's standard output), read by a
    thread of their own as the program writes them, after `lines` (those of
    an earlier run of the program) when given."""

    def __init__(self, stream, lines=None):
        self.lines = lines if lines is not None else []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            with self.cond:
                self.lines.append(raw.decode("latin-1").rstrip("\n"))
                self.cond.notify_all()

    def mark(self):
        """The number of lines so far: a start for wait_line."""
        with self.cond:
            return len(self.lines)

    def wait_line(self, text, start=0, timeout=5.0):
        """Index of the first line from `start` on that contains text."""
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if text in self.lines[i]:
                        return i
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("no line with %r in output:\n%s" % (text, "\n".join(self.lines[-40:])))
                self.cond.wait(left)

    def between(self, start, end):
        with self.cond:
            return self.lines[start:end]


def stop(proc, name, timeout=10):
    """Ends a program that still runs with SIGTERM; one that does not end
    then is killed and the test fails."""
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise AssertionError("%s did not end on SIGTERM" % name)
