"""QELMFileSystem from Python: directories, category paths, atomic writes,
JSON, copy/append/remove, the error texts and argument errors."""

import errno
import os
import pathlib
import tempfile
import threading
import time
import unittest

import qelm
from qelm import QELMFileSystem

ENOENT = os.strerror(errno.ENOENT)
CATEGORIES = [("get_logs_dir", "logs"), ("get_temp_dir", "tmp"), ("get_cache_dir", "cache"),
              ("get_reports_dir", "reports"), ("get_observability_dir", "observability")]


class TempRoot(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = tmp.name
        self.app = os.path.join(self.root, ".qlm")
        self.fs = QELMFileSystem(self.root)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, name, data=b""):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def read(self, p):
        with open(p, "rb") as f:
            return f.read()

    def assertError(self, error, message, call, *args):
        with self.assertRaises(error) as caught:
            call(*args)
        self.assertEqual(str(caught.exception), message)


class Directories(TempRoot):
    def test_construction_touches_nothing(self):
        missing = self.path("not", "there")
        fs = QELMFileSystem(project_root=missing)
        self.assertEqual(fs.get_project_root(), missing)
        self.assertEqual(os.listdir(self.root), [])
        self.assertEqual(QELMFileSystem("").get_project_root(), "")

    def test_auto_root_is_the_current_directory(self):
        fs = QELMFileSystem.new_auto_root_py()
        self.assertIsInstance(fs, QELMFileSystem)
        self.assertEqual(fs.get_project_root(), os.getcwd())
        self.assertIs(qelm.fs.QELMFileSystem, QELMFileSystem)

    def test_auto_root_without_a_current_directory(self):
        gone = self.path("gone")
        os.mkdir(gone)
        saved = os.getcwd()
        os.chdir(gone)
        try:
            os.rmdir(gone)
            with self.assertRaisesRegex(RuntimeError, "^Failed to create filesystem: detect project root failed: .+"):
                QELMFileSystem.new_auto_root_py()
        finally:
            os.chdir(saved)

    def test_app_and_category_directories_are_created(self):
        self.assertEqual(self.fs.get_app_dir(), self.app)
        self.assertTrue(os.path.isdir(self.app))
        for getter, name in CATEGORIES:
            with self.subTest(category=name):
                self.assertEqual(getattr(self.fs, getter)(), os.path.join(self.app, name))
                self.assertTrue(os.path.isdir(os.path.join(self.app, name)))

    def test_category_directory_failure_is_silent(self):
        self.write(os.path.join(".qlm", "logs"), b"a file in the way")
        self.assertEqual(self.fs.get_logs_dir(), os.path.join(self.app, "logs"))

    def test_undecodable_path_comes_back_with_replacement_characters(self):
        odd = os.path.join(os.fsencode(self.root), b"caf\xff")
        os.mkdir(odd)
        saved = os.getcwd()
        os.chdir(odd)
        try:
            root = QELMFileSystem.new_auto_root_py().get_project_root()
        finally:
            os.chdir(saved)
        self.assertEqual(root, os.path.join(self.root, "caf\ufffd"))

    def test_safe_mkdir_and_ensure_parent_dir(self):
        nested = self.path("a", "b", "c")
        self.assertEqual(self.fs.safe_mkdir(nested), nested)
        self.assertEqual(self.fs.safe_mkdir(path=nested), nested)  # existing: unchanged, no error
        self.assertTrue(os.path.isdir(nested))
        self.assertEqual(self.fs.ensure_parent_dir(self.path("x", "y", "f.txt")), self.path("x", "y"))
        self.assertTrue(os.path.isdir(self.path("x", "y")))
        self.assertEqual(self.fs.ensure_parent_dir("f.txt"), "")
        self.assertEqual(self.fs.ensure_parent_dir("/"), self.root)

    def test_directory_errors(self):
        blocker = self.write("blocker")
        for call, prefix in [(lambda: self.fs.safe_mkdir(blocker), "Failed to create directory: "),
                             (lambda: self.fs.ensure_parent_dir(os.path.join(blocker, "d", "f.txt")),
                              "Failed to ensure parent directory: ")]:
            with self.subTest(prefix=prefix):
                with self.assertRaises(RuntimeError) as caught:
                    call()
                self.assertRegex(str(caught.exception), f"^{prefix}safe_mkdir failed: .+")


class CategoryPaths(TempRoot):
    def test_ensure_category_path(self):
        logs = os.path.join(self.app, "logs")
        cases = [
            ("logs", os.path.join("a", "b", "c.txt"), os.path.join(logs, "a", "b", "c.txt"), os.path.join(logs, "a", "b")),
            ("Logs", "x.txt", os.path.join(self.app, "x.txt"), self.app),  # names match exactly
            ("elsewhere", os.path.join("d", "y.txt"), os.path.join(self.app, "d", "y.txt"), os.path.join(self.app, "d")),
        ]
        for category, name, expected, created in cases:
            with self.subTest(category=category, name=name):
                self.assertEqual(self.fs.ensure_category_path(category, name), expected)
                self.assertTrue(os.path.isdir(created))
                self.assertFalse(os.path.exists(expected))

    def test_escaping_paths_are_refused(self):
        for name in ["/etc/passwd", self.path("abs.txt"), "../up.txt", os.path.join("a", "..", "..", "b")]:
            with self.subTest(name=name):
                with self.assertRaisesRegex(ValueError, "path escapes the application data directory: ") as caught:
                    self.fs.ensure_category_path(category="logs", path_or_name=name)
                self.assertIn(name, str(caught.exception))
        self.assertFalse(os.path.exists(self.path("up.txt")))

    def test_normalize_under_category(self):
        cache = os.path.join(self.app, "cache")
        cases = [(os.path.join("x", "y", "z.json"), os.path.join(cache, "z.json")),
                 ("..", cache + os.sep), ("", cache + os.sep), ("/etc/passwd", os.path.join(cache, "passwd"))]
        for name, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(self.fs.normalize_under_category("cache", name), expected)
        self.assertTrue(os.path.isdir(cache))


class Writes(TempRoot):
    def tmp_leftovers(self, directory):
        return [n for n in os.listdir(directory) if n.startswith(".tmp_")]

    def test_atomic_write_text_creates_and_replaces(self):
        target = self.path("out", "deep", "report.txt")
        self.fs.atomic_write_text(target, "first version, longer")
        self.fs.atomic_write_text(path=target, text="caf\u00e9")
        self.assertEqual(self.read(target), "caf\u00e9".encode())
        self.assertEqual(self.tmp_leftovers(os.path.dirname(target)), [])

    def test_atomic_write_bytes_accepts_byte_sequences(self):
        target = self.path("b.bin")
        for data in [b"\x00\xff", bytearray(b"\x01\x02"), [0, 128, 255], (7,), memoryview(b"mv").tobytes()]:
            with self.subTest(data=data):
                self.assertIsNone(self.fs.atomic_write_bytes(target, data))
                self.assertEqual(self.read(target), bytes(data))

    def test_atomic_write_bytes_refusals(self):
        target = self.path("b.bin")
        with self.assertRaisesRegex(TypeError, "^argument 'data': "):
            self.fs.atomic_write_bytes(target, "text")
        for data, error in [([256], OverflowError), ([-1], OverflowError), (["a"], TypeError), (5, TypeError)]:
            with self.subTest(data=data):
                with self.assertRaises(error):
                    self.fs.atomic_write_bytes(target, data)
        self.assertFalse(os.path.exists(target))

    def test_failed_rename_leaves_the_target(self):
        target = self.path("is_a_dir")
        os.mkdir(target)
        for call, prefix in [(lambda: self.fs.atomic_write_text(target, "x"), "Failed to write text: atomic_write_text rename failed: "),
                             (lambda: self.fs.atomic_write_bytes(target, b"x"), "Failed to write bytes: atomic_write_bytes rename failed: ")]:
            with self.subTest(prefix=prefix):
                with self.assertRaises(RuntimeError) as caught:
                    call()
                self.assertTrue(str(caught.exception).startswith(prefix), str(caught.exception))
        self.assertTrue(os.path.isdir(target))
        self.assertEqual(self.tmp_leftovers(self.root), [])

    def test_append_text(self):
        target = self.path("new", "log.txt")
        self.fs.append_text(target, "a")
        self.fs.append_text(path=target, text="b\u00e9")
        self.assertEqual(self.read(target), "ab\u00e9".encode())
        self.assertError(RuntimeError, "Failed to append text: append_text open failed: " + os.strerror(errno.EISDIR),
                         self.fs.append_text, self.root, "x")

    def test_append_to_a_stalled_pipe_lets_other_threads_run(self):
        fifo = self.path("pipe")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # holds the pipe open, never reads
        self.addCleanup(os.close, reader)
        ticks = 0
        done = threading.Event()

        def tick():
            nonlocal ticks
            while not done.is_set():
                ticks += 1
                time.sleep(0.01)

        ticker = threading.Thread(target=tick)
        ticker.start()
        try:
            text = "x" * (1 << 20)  # more than the pipe holds
            with self.assertRaises(RuntimeError) as caught:
                before = ticks
                self.fs.append_text(fifo, text)
            during = ticks - before
        finally:
            done.set()
            ticker.join()
        self.assertIn("the reader takes no bytes", str(caught.exception))
        # About 2 s of waiting at 10 ms a tick; holding the lock, the call would let none happen.
        self.assertGreater(during, 2)


class ReadsAndJson(TempRoot):
    def test_read_text(self):
        p = self.write("t.txt", "line\u00e9\n".encode())
        self.assertEqual(self.fs.read_text(p), "line\u00e9\n")
        self.assertError(RuntimeError, "Failed to read text: read_text read failed: stream did not contain valid UTF-8",
                         self.fs.read_text, self.write("bad.txt", b"ok\xff\xfe"))
        self.assertError(RuntimeError, "Failed to read text: read_text open failed: " + ENOENT,
                         self.fs.read_text, self.path("missing.txt"))

    def test_pretty_json_round_trip(self):
        target = self.path("data", "doc.json")
        self.fs.write_json(target, '{"b": 1, "a": [], "c": {"z": null, "y": [1.5, "\\u00e9", true]}, "e": {}}')
        stored = self.read(target).decode()
        self.assertEqual(
            stored,
            '{\n  "a": [],\n  "b": 1,\n  "c": {\n    "y": [\n      1.5,\n      "\u00e9",\n      true\n    ],\n'
            '    "z": null\n  },\n  "e": {}\n}')
        self.assertEqual(self.fs.read_json(target), stored)
        self.assertIsInstance(self.fs.read_json(target), str)

    def test_invalid_json_leaves_the_target_untouched(self):
        target = self.write("doc.json", b'{"kept": true}')
        for text in ["{", "[1,]", "", '{"a": 1} trailing', '{"a": 1}\0garbage', '{"a": 1}\0', "[" * 200 + "]" * 200]:
            with self.subTest(text=text[:20]):
                with self.assertRaises(ValueError) as caught:
                    self.fs.write_json(target, value=text)
                self.assertTrue(str(caught.exception).startswith("Invalid JSON: "), str(caught.exception))
                self.assertEqual(self.read(target), b'{"kept": true}')
        with self.assertRaises(ValueError):
            self.fs.write_json(self.path("never", "x.json"), "{")
        self.assertFalse(os.path.exists(self.path("never")))

    def test_read_json_errors(self):
        for content in [b"{nope", b'{"a": 1}\0garbage']:
            with self.subTest(content=content):
                with self.assertRaises(RuntimeError) as caught:
                    self.fs.read_json(self.write("bad.json", content))
                self.assertTrue(str(caught.exception).startswith("Failed to read JSON: json read failed: "),
                                str(caught.exception))
        self.assertError(RuntimeError, "Failed to read JSON: read_text open failed: " + ENOENT,
                         self.fs.read_json, self.path("missing.json"))


class CopyRemoveExists(TempRoot):
    def test_copy_file(self):
        source = self.write("src.txt", b"new")
        target = self.write("dst.txt", b"old content")
        self.assertIsNone(self.fs.copy_file(source, target))
        self.assertEqual(self.read(target), b"new")
        into_new = self.path("made", "copy.txt")
        self.fs.copy_file(**{"from": source, "to": into_new})
        self.assertEqual(self.read(into_new), b"new")

    def test_copy_from_missing_source(self):
        target = self.path("created", "dst.txt")
        self.assertError(RuntimeError, "Failed to copy file: copy_file failed: " + ENOENT,
                         self.fs.copy_file, self.path("missing.txt"), target)
        self.assertTrue(os.path.isdir(self.path("created")))
        self.assertFalse(os.path.exists(target))

    def test_remove(self):
        f = self.write("f.txt")
        tree = self.path("tree")
        os.makedirs(os.path.join(tree, "sub"))
        os.symlink(self.root, os.path.join(tree, "link"))  # removed, not followed
        self.assertIsNone(self.fs.remove_file(f))
        self.assertIsNone(self.fs.remove_dir_all(tree))
        self.assertFalse(os.path.exists(f) or os.path.exists(tree))
        self.assertTrue(os.path.isdir(self.root))
        self.assertIsNone(self.fs.remove_file(f))
        self.assertIsNone(self.fs.remove_dir_all(tree))
        a_file = self.write("plain.txt")
        with self.assertRaises(RuntimeError) as caught:
            self.fs.remove_dir_all(a_file)
        self.assertTrue(str(caught.exception).startswith("Failed to remove directory: remove_dir_all failed: "))
        self.assertError(RuntimeError, "Failed to remove file: remove_file failed: " + os.strerror(errno.EISDIR),
                         self.fs.remove_file, self.root)

    def test_exists(self):
        self.assertTrue(self.fs.exists(self.root))
        self.assertTrue(self.fs.exists(path=self.write("e.txt")))
        self.assertFalse(self.fs.exists(self.path("missing")))
        self.assertFalse(self.fs.exists(""))


class ArgumentErrors(TempRoot):
    def test_non_str_paths_name_the_parameter(self):
        p = pathlib.Path(self.root) / "p.txt"
        cases = [
            (lambda: QELMFileSystem(p), "project_root"),
            (lambda: self.fs.atomic_write_text(p, "x"), "path"),
            (lambda: self.fs.atomic_write_text(str(p), b"x"), "text"),
            (lambda: self.fs.read_text(None), "path"),
            (lambda: self.fs.write_json(str(p), {"a": 1}), "value"),
            (lambda: self.fs.read_json(1), "path"),
            (lambda: self.fs.exists(p), "path"),
            (lambda: self.fs.remove_file(p), "path"),
            (lambda: self.fs.remove_dir_all(p), "path"),
            (lambda: self.fs.copy_file(p, "b"), "from"),
            (lambda: self.fs.copy_file("a", p), "to"),
            (lambda: self.fs.append_text(str(p), 1), "text"),
            (lambda: self.fs.safe_mkdir(p), "path"),
            (lambda: self.fs.ensure_parent_dir(p), "path"),
            (lambda: self.fs.ensure_category_path(1, "a"), "category"),
            (lambda: self.fs.normalize_under_category("logs", p), "path_or_name"),
        ]
        for call, name in cases:
            with self.subTest(name=name):
                with self.assertRaisesRegex(TypeError, f"^argument '{name}': "):
                    call()
        self.assertFalse(p.exists())

    def test_nul_in_a_path_is_refused(self):
        with self.assertRaisesRegex(ValueError, "^embedded null byte$"):
            self.fs.atomic_write_text(self.path("a\0b"), "x")
        self.assertEqual(os.listdir(self.root), [])

    def test_call_shapes_and_docs(self):
        with self.assertRaisesRegex(TypeError, r"QELMFileSystem\.__new__\(\)"):
            QELMFileSystem()
        with self.assertRaisesRegex(TypeError, r"QELMFileSystem\.copy_file\(\)"):
            self.fs.copy_file("a")
        self.assertEqual(QELMFileSystem.__text_signature__, "(project_root)")
        self.assertEqual(QELMFileSystem.copy_file.__text_signature__, "($self, from, to)")
        self.assertEqual(QELMFileSystem.new_auto_root_py.__doc__,
                         "Create a new file system with current working directory as root from Python")


if __name__ == "__main__":
    unittest.main()
