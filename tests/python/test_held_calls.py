"""A call of a local object held inside a wait (a writer blocked on a pipe
nobody reads, a read of a pipe nobody writes) while the process exits or forks: the exit ends with its own
status, the fork's child uses the inherited object or a new one and ends,
and the held call ends as it would have."""

import os
import signal
import subprocess
import sys
import tempfile
import unittest

from support import UNDER_SANITIZER

CHILD = r"""
import atexit, fcntl, os, select, signal, sys, threading, warnings
sys.stderr = sys.stdout  # descriptor 2 is the full pipe: only the library writes there
import qelm
from qelm_queuetest import Backend, Message

held, end, fifo, root = sys.argv[1:]


def tasks():
    return set(os.listdir("/proc/self/task"))


def in_syscall(tid, *numbers):
    # The kernel's word that the thread waits on the pipe.
    try:
        with open(f"/proc/self/task/{tid}/syscall") as f:
            return f.read().split()[0] in numbers
    except (FileNotFoundError, IndexError):
        return False


def in_poll(tid):
    return in_syscall(tid, "7", "271")


release = lambda: None  # lets the held call end, after a fork


def fill_standard_error():
    flags = fcntl.fcntl(2, fcntl.F_GETFL)
    fcntl.fcntl(2, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    for size in (4096, 1):
        try:
            while True:
                os.write(2, b"f" * size)
        except BlockingIOError:
            pass
    fcntl.fcntl(2, fcntl.F_SETFL, flags)


def started(target):
    ran = []
    t = threading.Thread(target=lambda: ran.append(target()), daemon=True)
    t.start()
    return t, ran


# Each kind: the held call (on its own thread, the id of the waiting thread
# found), a use of the inherited object and one of a new object.
if held == "fs":
    fs = qelm.QELMFileSystem(root)

    def append():
        try:
            fs.append_text(fifo, "x" * (1 << 20))
        except RuntimeError as e:
            return "refused" if "the reader takes no bytes" in str(e) else repr(e)
        return "appended"

    before = tasks()
    thread, ran = started(append)
    waiting = lambda: [t for t in tasks() - before if in_poll(t)]
    use = lambda: fs.append_text(os.path.join(root, "child.txt"), "y")
    fresh = lambda: qelm.QELMFileSystem(root).append_text(os.path.join(root, "fresh.txt"), "z")
    ends_as = "refused"
elif held == "read":  # a FIFO whose writer (this thread) writes nothing until told
    fs = qelm.QELMFileSystem(root)
    writer = os.open(fifo, os.O_RDWR)
    before = tasks()
    thread, ran = started(lambda: fs.read_text(fifo))
    waiting = lambda: [t for t in tasks() - before if in_syscall(t, "0")]
    regular = os.path.join(root, "regular.txt")
    fs.atomic_write_text(regular, "r")
    use = lambda: fs.read_text(regular)
    fresh = lambda: qelm.QELMFileSystem(root).read_text(regular)
    ends_as = "done"

    def release():
        os.write(writer, b"done")
        os.close(writer)
elif held == "log":
    fs = qelm.QELMFileSystem(root)
    config = qelm.QELMLogConfig()
    config.console_enabled, config.file_name, config.rotate_when = False, fifo, "none"
    before = tasks()
    logger = qelm.QELMLogger(config, fs)

    def log():
        # Past the buffer's 65,536 records: this thread waits for room too.
        for i in range(70_000):
            logger.info("app", f"r-{i}-" + "x" * 100)
        return "logged"

    thread, ran = started(log)
    waiting = lambda: [t for t in tasks() - before if in_poll(t)]
    use = lambda: logger.info("child", "inherited")
    fresh = lambda: qelm.QELMLogger(config, fs).info("child", "fresh")
    ends_as = "logged"
else:  # the memory queue: its snapshot cannot be written, the notice waits on standard error
    fill_standard_error()
    backend = Backend("memory", "held", persistence_path=os.path.join(root, "missing", "q.json"))
    producer, consumer = backend.create_producer(), backend.create_consumer("c")
    before = tasks()
    thread, ran = started(lambda: (producer.send(Message(b"held")), "sent")[1])
    waiting = lambda: [t for t in tasks() - before if in_poll(t)]

    def use():
        producer.send(Message(b"child"))
        assert consumer.receive() is not None

    fresh = lambda: Backend("memory", "fresh").create_producer().send(Message(b"new"))
    ends_as = "sent"

while not waiting():
    os.sched_yield()

if end == "fork":
    told, tell = os.pipe()
    warnings.simplefilter("ignore", DeprecationWarning)  # fork beside a thread
    pid = os.fork()
    if pid == 0:
        os.close(told)
        signal.alarm(60)
        use()
        fresh()
        os.write(tell, b"child ok")
        sys.exit(0)  # the exit handlers flush what the child logged
    os.close(tell)
    release()
    answer = os.read(told, 64) if select.select([told], [], [], 120)[0] else b"hung"
    if answer == b"hung":
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    thread.join(120)
    print(answer.decode(), os.waitstatus_to_exitcode(status), ran, flush=True)
    assert answer == b"child ok" and status == 0 and ran == [ends_as]
elif end == "exit":
    sys.exit(5)
elif end == "thread":  # ends that thread only; main then returns
    t = threading.Thread(target=sys.exit, args=(5,))
    t.start()
    t.join()
elif end == "atexit":  # a further use while the held call waits
    atexit.register(lambda: use())
elif end == "sigterm":
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(6))
    print("ready", flush=True)
    while True:
        signal.pause()
"""

ENDS = {"return": 0, "exit": 5, "thread": 0, "atexit": 0, "sigterm": 6, "fork": 0}


class HeldCalls(unittest.TestCase):
    def test_exit_and_fork_while_a_call_waits(self):
        for held in ("fs", "read", "log", "queue"):
            for end, status in ENDS.items():
                if end == "fork" and UNDER_SANITIZER:
                    continue  # the waiting thread may be inside malloc at the fork
                with self.subTest(held=held, end=end), tempfile.TemporaryDirectory() as root:
                    fifo = os.path.join(root, "pipe")
                    os.mkfifo(fifo)
                    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # holds the pipe open, never reads
                    try:
                        out, err, code = self.run_child(held, end, fifo, root)
                    finally:
                        os.close(reader)
                    self.assertEqual(code, status, out[-2000:])
                    for text in (out, err):
                        self.assertNotIn("terminate called", text)

    def run_child(self, held, end, fifo, root):
        # Standard error is read only once the child ended: until then it
        # stays full, for the queue's notices to wait on.
        with subprocess.Popen(
                [sys.executable, "-c", CHILD, held, end, fifo, root], stdout=subprocess.PIPE,
                stderr=subprocess.PIPE) as child:
            try:
                if end == "sigterm":
                    self.assertEqual(child.stdout.readline(), b"ready\n")
                    child.send_signal(signal.SIGTERM)
                code = child.wait(timeout=120)
                return child.stdout.read().decode(), child.stderr.read().decode(errors="replace"), code
            finally:
                child.kill()


if __name__ == "__main__":
    unittest.main()
