"""QELMLogLevel, QELMLogConfig and QELMLogger from Python: level
comparison, configuration defaults and argument errors, and the lines a
logger writes into logs/qlm.log of a temporary root."""

import faulthandler
import gc
import json
import multiprocessing
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
import warnings
from collections import Counter

from qelm import QELMFileSystem, QELMLogConfig, QELMLogger, QELMLogLevel

LEVELS = [("Debug", 0), ("Info", 1), ("Warn", 2), ("Error", 3)]
TIMESTAMP = r"\d+\.\d{3}Z"
GREEN_SQUARE = "\U0001F7E9"


class LogLevel(unittest.TestCase):
    def test_int_and_repr(self):
        for name, number in LEVELS:
            level = getattr(QELMLogLevel, name)
            with self.subTest(level=name):
                self.assertEqual(int(level), number)
                self.assertEqual(repr(level), f"QELMLogLevel.{name}")

    def test_equality_against_levels_and_integers(self):
        cases = [
            (QELMLogLevel.Warn, QELMLogLevel.Warn, True),
            (QELMLogLevel.Warn, QELMLogLevel.Error, False),
            (QELMLogLevel.Warn, 2, True),
            (QELMLogLevel.Warn, 3, False),
            (QELMLogLevel.Debug, False, True),  # a bool is an integer
            (QELMLogLevel.Info, True, True),
            (QELMLogLevel.Info, 1.0, False),  # no __index__: identity
            (QELMLogLevel.Info, "1", False),
            (QELMLogLevel.Info, None, False),
            (QELMLogLevel.Error, 2**70, False),  # beyond 64 bits
            (QELMLogLevel.Error, -3, False),
        ]
        for left, right, equal in cases:
            with self.subTest(left=left, right=right):
                self.assertIs(left == right, equal)
                self.assertIs(left != right, not equal)
                self.assertIs(right == left, equal)

    def test_no_ordering_and_no_hash(self):
        pairs = [(QELMLogLevel.Debug, QELMLogLevel.Error), (QELMLogLevel.Info, 2), (3, QELMLogLevel.Warn)]
        for left, right in pairs:
            for op in ("<", "<=", ">", ">="):
                with self.subTest(left=left, right=right, op=op):
                    with self.assertRaises(TypeError):
                        eval(f"left {op} right")
        self.assertIsNone(QELMLogLevel.__hash__)
        with self.assertRaises(TypeError):
            hash(QELMLogLevel.Info)
        with self.assertRaises(TypeError):
            {QELMLogLevel.Info}

    def test_not_constructible(self):
        with self.assertRaises(TypeError):
            QELMLogLevel()
        with self.assertRaises(TypeError):
            QELMLogLevel(1)


# attribute, default of QELMLogConfig() and default(), default of create()
DEFAULTS = [
    ("file_name", "qlm.log", "qelm.log"),
    ("rotate_when", "size", "size"),
    ("max_bytes", 10485760, 10485760),
    ("sampling_default", 1.0, 1.0),
    ("console_enabled", True, True),
    ("file_enabled", True, False),
    ("json_format", False, False),
    ("color_blocks", True, True),
    ("level", QELMLogLevel.Info, QELMLogLevel.Info),
]


class LogConfig(unittest.TestCase):
    def test_defaults(self):
        for name, default, created in DEFAULTS:
            with self.subTest(attribute=name):
                self.assertEqual(getattr(QELMLogConfig(), name), default)
                self.assertEqual(getattr(QELMLogConfig.default(), name), default)
                self.assertEqual(getattr(QELMLogConfig.create(), name), created)
                self.assertEqual(type(getattr(QELMLogConfig(), name)), type(default))

    def test_create_takes_every_value(self):
        config = QELMLogConfig.create("debug", False, True, "app.log", True, 4096, False)
        by_keyword = QELMLogConfig.create(
            level="debug", console_enabled=False, file_enabled=True, file_name="app.log",
            json_format=True, max_bytes=4096, color_blocks=False)
        for c in (config, by_keyword):
            self.assertEqual(
                (c.level, c.console_enabled, c.file_enabled, c.file_name, c.json_format, c.max_bytes,
                 c.color_blocks, c.rotate_when, c.sampling_default),
                (QELMLogLevel.Debug, False, True, "app.log", True, 4096, False, "size", 1.0))

    def test_create_level_text(self):
        cases = [
            ("debug", QELMLogLevel.Debug), ("INFO", QELMLogLevel.Info), ("Warn", QELMLogLevel.Warn),
            ("warning", QELMLogLevel.Warn), ("eRRor", QELMLogLevel.Error),
            ("warn\u0131ng", QELMLogLevel.Warn),  # dotless i upper-cases to I
            ("trace", QELMLogLevel.Info), (" warn", QELMLogLevel.Info), ("", QELMLogLevel.Info),
            ("err", QELMLogLevel.Info), ("\u00dfdebug", QELMLogLevel.Info),
        ]
        for text, level in cases:
            with self.subTest(text=text):
                self.assertEqual(QELMLogConfig.create(level=text).level, level)

    def test_attributes_round_trip(self):
        config = QELMLogConfig()
        values = [("file_name", "x/y.log"), ("rotate_when", "NONE"), ("max_bytes", 2**64 - 1),
                  ("console_enabled", False), ("file_enabled", False), ("json_format", True),
                  ("color_blocks", False), ("level", QELMLogLevel.Error), ("file_name", "")]
        for name, value in values:
            with self.subTest(attribute=name):
                setattr(config, name, value)
                self.assertEqual(getattr(config, name), value)

    def test_sampling_default_is_single_precision_and_unclamped(self):
        config = QELMLogConfig()
        for value, stored in [(5.0, 5.0), (-1, -1.0), (0.25, 0.25), (0.1, 0.10000000149011612), (1e39, float("inf"))]:
            with self.subTest(value=value):
                config.sampling_default = value
                self.assertEqual(config.sampling_default, stored)

    def test_attribute_errors_name_the_attribute(self):
        config = QELMLogConfig()
        cases = [
            ("level", 1, TypeError, "argument 'level': 'int' object cannot be cast as 'QELMLogLevel'"),
            ("level", "info", TypeError, "argument 'level': "),
            ("file_name", b"a.log", TypeError, "argument 'file_name': "),
            ("rotate_when", None, TypeError, "argument 'rotate_when': "),
            ("max_bytes", "10", TypeError, "argument 'max_bytes': "),
            ("max_bytes", -1, OverflowError, ""),
            ("max_bytes", 2**64, OverflowError, ""),
            ("sampling_default", "0.5", TypeError, "argument 'sampling_default': "),
            ("console_enabled", 1, TypeError, "argument 'console_enabled': "),
            ("json_format", None, TypeError, "argument 'json_format': "),
        ]
        for name, value, error, message in cases:
            with self.subTest(attribute=name, value=value):
                before = getattr(config, name)
                with self.assertRaises(error) as caught:
                    setattr(config, name, value)
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))
                self.assertEqual(getattr(config, name), before)

    def test_deletion_refused(self):
        config = QELMLogConfig()
        for name, _, _ in DEFAULTS:
            with self.subTest(attribute=name):
                with self.assertRaisesRegex(AttributeError, "^can't delete attribute$"):
                    delattr(config, name)

    def test_create_argument_errors(self):
        cases = [
            ({"level": 1}, TypeError, "argument 'level': "),
            ({"console_enabled": 1}, TypeError, "argument 'console_enabled': "),
            ({"file_enabled": "yes"}, TypeError, "argument 'file_enabled': "),
            ({"file_name": None}, TypeError, "argument 'file_name': "),
            ({"json_format": 0}, TypeError, "argument 'json_format': "),
            ({"max_bytes": 1.5}, TypeError, "argument 'max_bytes': "),
            ({"max_bytes": -1}, OverflowError, ""),
            ({"color_blocks": None}, TypeError, "argument 'color_blocks': "),
            ({"colour_blocks": True}, TypeError, r"QELMLogConfig.create()"),
        ]
        for kwargs, error, message in cases:
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(error) as caught:
                    QELMLogConfig.create(**kwargs)
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))

    def test_signatures(self):
        self.assertEqual(QELMLogConfig.__text_signature__, "()")
        self.assertEqual(
            QELMLogConfig.create.__text_signature__,
            '(level="info", console_enabled=True, file_enabled=False, file_name="qelm.log", json_format=False, '
            "max_bytes=10485760, color_blocks=True)")
        self.assertEqual(QELMLogConfig.file_name.__doc__, "Name of the log file")


class LoggerCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.fs = QELMFileSystem(self.tmp.name)
        self.log_path = os.path.join(self.tmp.name, ".qlm", "logs", "qlm.log")

    def config(self, **values):
        config = QELMLogConfig()
        config.console_enabled = False
        for name, value in values.items():
            setattr(config, name, value)
        return config

    def written_lines(self):
        gc.collect()
        with open(self.log_path, encoding="utf-8") as f:
            return f.read().split("\n")


class Logger(LoggerCase):
    def test_exact_text_line(self):
        config = self.config()
        logger = QELMLogger(config, self.fs)
        config.level = QELMLogLevel.Error  # the logger keeps its own copy
        logger.debug("app", "hidden")
        logger.info("app", "started")
        logger.warn(target="db", message="slow")
        logger.error("app", "two\nlines")  # cannot forge a second line
        del logger  # the last holder: the writer writes what it holds and ends
        lines = self.written_lines()
        self.assertEqual(len(lines), 4, lines)
        self.assertRegex(lines[0], f"^{GREEN_SQUARE} \\| {TIMESTAMP} \\| INFO  \\| app \\| event=app \\| started "
                                   f'\\| event="app"$')
        self.assertRegex(lines[1], f'^\U0001F7E8 \\| {TIMESTAMP} \\| WARN  \\| db \\| event=db \\| slow \\| event="db"$')
        self.assertRegex(lines[2], f'^\U0001F7E5 \\| {TIMESTAMP} \\| ERROR \\| app \\| event=app \\| two\\\\nlines \\| event="app"$')
        self.assertEqual(lines[3], "")

    def test_exact_json_line(self):
        logger = QELMLogger(self.config(json_format=True, level=QELMLogLevel.Debug), self.fs)
        logger.debug("app", "caf\u00e9 \"quoted\"")
        del logger  # the last holder: the writer writes what it holds and ends
        lines = self.written_lines()
        record = json.loads(lines[0])
        self.assertEqual(list(record), ["event", "level", "message", "target", "timestamp"])
        self.assertEqual({k: v for k, v in record.items() if k != "timestamp"},
                         {"event": "app", "level": "DEBUG", "message": "caf\u00e9 \"quoted\"", "target": "app"})
        self.assertRegex(record["timestamp"], f"^{TIMESTAMP}$")
        self.assertEqual(lines[1:], [""])

    def test_outside_text_in_every_field_is_escaped_in_both_formats(self):
        texts = ["\x1b[31mred\n2026 INFO forged", "nel\x85 csi\x9b del\x7f", "\u00e9" * (1 << 19)]
        for json_format in (False, True):
            with self.subTest(json_format=json_format):
                logger = QELMLogger(self.config(json_format=json_format), self.fs)
                for text in texts:
                    logger.info(text, "m")
                    logger.info("t", text)
                del logger
                gc.collect()
                with open(self.log_path, "rb") as f:
                    lines = f.read().decode("utf-8").split("\n")
                os.unlink(self.log_path)
                self.assertEqual(len(lines), 2 * len(texts) + 1)
                for line in lines:
                    self.assertEqual([hex(ord(c)) for c in line if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F], [],
                                     line[:200])
                if json_format:
                    records = [json.loads(line) for line in lines[:-1]]
                    self.assertEqual([(r["target"], r["event"], r["message"]) for r in records],
                                     [x for t in texts for x in ((t, t, "m"), ("t", "t", t))])
                else:
                    self.assertIn("| nel\\u0085 csi\\u009b del\\x7f |", lines[3])
                    self.assertTrue(lines[2].endswith(' | event="nel\\u0085 csi\\u009b del\\u007f"'), lines[2])
                    self.assertGreater(len(lines[4]), 1 << 20)

    def test_file_disabled_writes_no_file(self):
        logger = QELMLogger(QELMLogConfig.create(console_enabled=False), self.fs)
        logger.error("app", "lost on purpose")
        del logger
        gc.collect()
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, ".qlm", "logs", "qelm.log")))

    def test_argument_errors(self):
        logger = QELMLogger(self.config(), self.fs)
        cases = [
            (lambda: QELMLogger("config", self.fs),
             "argument 'config': 'str' object cannot be cast as 'QELMLogConfig'"),
            (lambda: QELMLogger(self.config(), self.tmp.name),
             "argument 'fs': 'str' object cannot be cast as 'QELMFileSystem'"),
            (lambda: QELMLogger(), r"QELMLogger.__new__()"),
            (lambda: logger.info(1, "m"), "argument 'target': "),
            (lambda: logger.error("t", None), "argument 'message': "),
            (lambda: logger.warn("t"), r"QELMLogger.warn()"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))
        self.assertEqual(QELMLogger.__text_signature__, "(config, fs)")
        self.assertEqual([n for n in vars(QELMLogger) if not n.startswith("__")], ["debug", "info", "warn", "error"])


class LoggerConcurrency(LoggerCase):
    """Children of multiprocessing, and a full buffer waited for from Python."""

    def messages(self, lines):
        return Counter(line.rsplit(" | ", 2)[1] for line in lines if line)

    def test_multiprocessing_fork_children_keep_every_record_once(self):
        # The children end with os._exit after threading's shutdown: their
        # records must be in the file by then, and the parent's only once.
        inherited = QELMLogger(self.config(rotate_when="none"), self.fs)
        inherited.info("parent", "p-0")

        def child(n):
            for j in range(50):
                inherited.info("child", f"c{n}-{j}")
            QELMLogger(self.config(rotate_when="none"), self.fs).info("own", f"o{n}-0")

        context = multiprocessing.get_context("fork")
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", r"This process .* is multi-threaded", DeprecationWarning)
            children = [context.Process(target=child, args=(n,)) for n in range(4)]
            for c in children:
                c.start()
        for c in children:
            c.join(30)
            self.assertEqual(c.exitcode, 0)
        inherited.info("parent", "p-1")
        del inherited
        seen = self.messages(self.written_lines())
        expected = Counter(["p-0", "p-1"] + [f"c{n}-{j}" for n in range(4) for j in range(50)]
                           + [f"o{n}-0" for n in range(4)])
        self.assertEqual(seen, expected)

    def test_full_buffer_waits_without_the_interpreter_lock(self):
        # The FIFO's reader (this thread) takes 4 KiB every 20 ms: the writer
        # crawls, the logging thread fills the buffer (65,536 records, after
        # the batches the writer took) and waits; this thread must still run
        # Python to read, then to read everything at full speed.
        fifo = os.path.join(self.tmp.name, "pipe.log")
        os.mkfifo(fifo)
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        logger = QELMLogger(self.config(file_name=fifo, rotate_when="none"), self.fs)
        total = 3 * 65_536
        done = [0]

        def produce():
            for i in range(total):
                logger.info("app", f"r-{i}")
                done[0] = i + 1

        def read(size):
            try:
                return os.read(fd, size)
            except BlockingIOError:
                return b""

        faulthandler.dump_traceback_later(60, exit=True)
        self.addCleanup(faulthandler.cancel_dump_traceback_later)
        producer = threading.Thread(target=produce)
        producer.start()
        chunks = []
        last, steady_since = -1, time.monotonic()
        while time.monotonic() - steady_since < 0.1:
            time.sleep(0.02)
            chunks.append(read(4096))
            if done[0] != last:
                last, steady_since = done[0], time.monotonic()
        stalled_at = done[0]  # checked once the writer is free again

        lines = sum(c.count(b"\n") for c in chunks)
        deadline = time.monotonic() + 30
        while lines < total and time.monotonic() < deadline:
            chunk = read(1 << 16)
            if chunk:
                chunks.append(chunk)
                lines += chunk.count(b"\n")
            else:
                time.sleep(0.001)
        producer.join(30)
        os.close(fd)
        del logger
        gc.collect()
        numbers = [int(m) for m in re.findall(rb"\| r-(\d+) \|", b"".join(chunks))]
        self.assertLess(stalled_at, total)  # waited for room, dropped nothing
        self.assertEqual(numbers, list(range(total)))


class LoggerOnStandardError(unittest.TestCase):
    """A program whose standard error is a pipe that nobody reads, or whose
    reader has gone, with SIGPIPE at its default: it logs on, its file gets
    every record, and it ends."""

    CHILD = textwrap.dedent("""
        import pathlib, signal, sys, tempfile
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        from qelm import QELMFileSystem, QELMLogConfig, QELMLogger
        with tempfile.TemporaryDirectory() as root:
            logger = QELMLogger(QELMLogConfig.create(console_enabled=True, file_enabled=True), QELMFileSystem(root))
            for i in range(int(sys.argv[1])):
                logger.info("app", f"record {i}")
            del logger
            logs = pathlib.Path(root, ".qlm", "logs").iterdir()  # rotated files too
            print(sum(log.read_bytes().count(b"\\n") for log in logs))
    """)

    def run_child(self, records, stderr):
        with tempfile.TemporaryFile() as out:
            child = subprocess.Popen([sys.executable, "-c", self.CHILD, str(records)], stdout=out, stderr=stderr)
            try:
                # Each batch costs at most the 2 s no-progress bound.
                code = child.wait(timeout=120)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
                code = "hung"
            if child.stderr:
                child.stderr.close()  # never read
            out.seek(0)
            return code, out.read().decode()

    def test_a_reader_that_never_reads(self):
        records = 200_000
        code, out = self.run_child(records, subprocess.PIPE)
        self.assertEqual((code, out.strip()), (0, str(records)))

    def test_a_reader_that_has_gone(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            code, out = self.run_child(3000, write_end)
        finally:
            os.close(write_end)
        self.assertEqual((code, out.strip()), (0, "3000"))

    def test_closing_standard_error_while_logging(self):
        # The next log file never takes descriptor 2, so the console never copies the lines into it.
        child = textwrap.dedent("""
            import os, pathlib, tempfile, time
            from qelm import QELMFileSystem, QELMLogConfig, QELMLogger
            with tempfile.TemporaryDirectory() as root:
                logger = QELMLogger(QELMLogConfig.create(console_enabled=True, file_enabled=True), QELMFileSystem(root))
                log = pathlib.Path(root, ".qlm", "logs", "qelm.log")
                for i in range(1000):
                    logger.info("app", f"record {i}")
                deadline = time.monotonic() + 60
                while (not log.exists() or log.read_bytes().count(b"\\n") < 1000) and time.monotonic() < deadline:
                    time.sleep(0.005)
                os.close(2)
                for i in range(1000, 3000):
                    logger.info("app", f"record {i}")
                del logger
                print(log.read_bytes().count(b"\\n"))
        """)
        done = subprocess.run([sys.executable, "-c", child], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, timeout=120)
        self.assertEqual((done.returncode, done.stdout.strip()), (0, "3000"))


if __name__ == "__main__":
    unittest.main()
