"""QELMConfig and QELMConfigManager from Python: typed reads, argument
errors, and a manager that Python cannot load."""

import math
import os
import subprocess
import sys
import tempfile
import unittest

from qelm import QELMConfig, QELMConfigManager

MAX_U64 = 18446744073709551615


def store(**pairs):
    config = QELMConfig()
    for key, value in pairs.items():
        config.set(key, value)
    return config


class TypedReads(unittest.TestCase):
    def test_get_usize(self):
        cases = [
            (" 42 ", 42), ("+7", 7), ("007", 7), (str(MAX_U64), MAX_U64),
            ("-1", None), ("+", None), ("4 2", None), ("0x10", None), (str(MAX_U64 + 1), None), ("", None),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(store(k=text).get_usize("k"), expected)

    def test_get_f64(self):
        cases = [("1e3", 1000.0), (" 2.5 ", 2.5), ("-inf", -math.inf), ("Infinity", math.inf),
                 ("abc", None), ("", None), ("1.5x", None)]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(store(k=text).get_f64("k"), expected)
        self.assertTrue(math.isnan(store(k="NaN").get_f64("k")))

    def test_absent_key_reads_none(self):
        config = QELMConfig()
        for read in (config.get, config.get_f64, config.get_usize):
            self.assertIsNone(read("missing"))
        self.assertFalse(config.contains("missing"))

    def test_empty_value_is_present(self):
        config = store(k="")
        self.assertTrue(config.contains("k"))
        self.assertEqual(config.get("k"), "")
        self.assertIsNone(config.get_f64("k"))
        self.assertIsNone(config.get_usize("k"))

    def test_set_replaces_and_keys_are_exact(self):
        config = QELMConfig()
        config.set("log.level", "info")
        config.set(key="log.level", value="warn")
        self.assertEqual(config.len(), 1)
        self.assertEqual(config.get("log.level"), "warn")
        self.assertIsNone(config.get("Log.Level"))

    def test_keys_and_values_pair_up(self):
        pairs = {f"k{i}": f"v{i}" for i in range(20)}
        config = store(**pairs)
        self.assertEqual(dict(zip(config.keys(), config.values())), pairs)
        empty = QELMConfig()
        self.assertEqual((empty.keys(), empty.values(), empty.len()), ([], [], 0))

    def test_no_container_protocol(self):
        config = store(a="1")
        with self.assertRaises(TypeError):
            len(config)
        with self.assertRaises(TypeError):
            config["a"]
        with self.assertRaises(TypeError):
            "a" in config


class ReadsFollowWrites(unittest.TestCase):
    def test_a_value_read_changes_with_each_set(self):
        class Key(str):
            def __hash__(self):
                return 7

        config = store(k="v1", other="o")
        self.assertEqual((config.get("k"), config.get("k")), ("v1", "v1"))
        config.set("k", "v2")
        self.assertEqual(config.get("k"), "v2")
        config.set(key="k", value="v3")
        self.assertEqual(config.get(key="k"), "v3")
        config.set(Key("k"), "v4")
        self.assertEqual((config.get("k"), config.get(Key("k"))), ("v4", "v4"))
        config.set("k", "v5")
        self.assertEqual((config.get(Key("k")), config.get("k")), ("v5", "v5"))
        self.assertEqual(config.get("".join(["oth", "er"])), "o")
        with self.assertRaises(TypeError):
            config.set("k", 5)
        self.assertEqual(config.get("k"), "v5")
        with self.assertRaises(UnicodeEncodeError):
            config.get("\ud800")
        self.assertIsNone(config.get("absent"))

    def test_an_absent_key_reads_its_value_once_set(self):
        class Key(str):
            def __hash__(self):
                return 7

        config = store(k="v")
        absent = [f"absent{i}" for i in range(3000)]
        self.assertEqual([config.get(k) for k in absent], [None] * len(absent))
        self.assertEqual([config.get(k) for k in absent], [None] * len(absent))
        for i in (0, 1500, 2999):
            config.set(absent[i], f"now{i}")
        self.assertEqual([config.get(absent[i]) for i in (0, 1, 1500, 2999)], ["now0", None, "now1500", "now2999"])
        config.set(Key("absent1"), "sub")
        self.assertEqual((config.get("absent1"), config.get("absent2"), config.get("k")), ("sub", None, "v"))


class ArgumentErrors(unittest.TestCase):
    def test_non_str_arguments_name_the_parameter(self):
        config = QELMConfig()
        manager = QELMConfigManager()
        cases = [
            (lambda: config.get(1), "key"),
            (lambda: config.set(1, "v"), "key"),
            (lambda: config.set("k", 2), "value"),
            (lambda: config.get_f64(None), "key"),
            (lambda: config.get_usize(b"k"), "key"),
            (lambda: config.contains(1.0), "key"),
            (lambda: manager.add_file_source(3), "path"),
            (lambda: manager.get(3), "key"),
        ]
        for call, name in cases:
            with self.subTest(name=name):
                with self.assertRaisesRegex(TypeError, f"^argument '{name}': "):
                    call()
        self.assertEqual(config.len(), 0, "a refused set stores nothing")

    def test_call_shape_errors(self):
        with self.assertRaisesRegex(TypeError, r"QELMConfig\.__new__\(\)"):
            QELMConfig(1)
        with self.assertRaisesRegex(TypeError, r"QELMConfig\.set\(\)"):
            QELMConfig().set("k")
        with self.assertRaises(TypeError):
            QELMConfig().keys(1)
        with self.assertRaisesRegex(TypeError, r"QELMConfigManager\.get\(\)"):
            QELMConfigManager().get(k="x")


class Manager(unittest.TestCase):
    def test_python_manager_is_never_loaded(self):
        manager = QELMConfigManager()
        manager.add_file_source(__file__)
        manager.add_file_source(path="/nonexistent/qelm.toml")
        manager.add_environment_source()
        for key in ("log.level", "fs.app_data_root", ""):
            self.assertIsNone(manager.get(key))

    def test_not_subclassable(self):
        for cls in (QELMConfig, QELMConfigManager):
            with self.assertRaises(TypeError):
                type("Sub", (cls,), {})


BUILD = """
import sys, qelm
try:
    qelm.QELMAppBuilder().py_with_config(sys.argv[1]).py_build()
    print("built")
except RuntimeError as e:
    print(e)
"""


class BuildReadsItsSources(unittest.TestCase):
    """py_build on files and variables that once crashed it or were passed
    over, in a child so that a crash fails the case and not the run."""

    def build(self, name, content, env=None):
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, name)
            with open(path, "wb") as f:
                f.write(content)
            environ = dict(os.environb)
            environ.update(env or {})
            done = subprocess.run([sys.executable, "-c", BUILD, path], env=environ, capture_output=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])
            return done.stdout.decode().strip().replace(path, "<path>")

    def test_a_yaml_file_that_crashed_the_parser_fails_the_build(self):
        content = bytes.fromhex("25 59 41 4d 4c 20 31 2e 31 c2 85 0a 2d 2d 2d 0a 3f 20 6b 3a 09 2d c2 85")
        self.assertEqual(self.build("crash.yaml", content),
                         "YAML error: <path>: block sequence entries are not allowed in this context"
                         " at line 4 column 6")

    def test_a_failed_allocation_in_a_load_raises_memory_error(self):
        if any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan")):
            self.skipTest("a sanitizer reserves the address space and aborts when it runs out")
        # 10,000,000 entries: far more than the address space left to the load.
        script = """
import resource, sys, qelm
def vm_bytes():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
builder = qelm.QELMAppBuilder().py_with_config(sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + (384 << 20), resource.RLIM_INFINITY))
try:
    builder.py_build()
    print("built")
except MemoryError:
    print("MemoryError")
except BaseException as e:
    print(type(e).__name__, str(e)[:200])
"""
        with tempfile.TemporaryDirectory() as root:
            for name, content in (("many.json", b'{"k": [' + b"1," * 10_000_000 + b'1]}'),
                                  ("many.yaml", b"k: [" + b"1," * 10_000_000 + b"1]\n")):
                with self.subTest(name=name):
                    path = os.path.join(root, name)
                    with open(path, "wb") as f:
                        f.write(content)
                    done = subprocess.run([sys.executable, "-c", script, path], capture_output=True, timeout=300)
                    self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])
                    self.assertEqual(done.stdout.decode().strip(), "MemoryError")

    def test_failed_python_allocations_in_a_build_raise_memory_error(self):
        # From the n-th allocation on, or the n-th alone: the build gives what it
        # gives without the failure, or MemoryError; never PanicException, never
        # an abort (the error text of a refused file could not be made).
        script = """
import sys, _testcapi, qelm
path, count = sys.argv[1], int(sys.argv[2])
def outcome(limit):
    builder = qelm.QELMAppBuilder().py_with_config(path)
    if limit:
        _testcapi.set_nomemory(*limit)
    try:
        builder.py_build()
        return "built"
    except MemoryError:
        return "MemoryError"
    except RuntimeError as e:
        return "refused"
    except BaseException as e:
        return type(e).__name__ + ": " + str(e)[:200]
    finally:
        _testcapi.remove_mem_hooks()
want = outcome(None)
for start in range(count):
    for limit in ((start, 0), (start, start + 1)):
        got = outcome(limit)
        if got not in (want, "MemoryError"):
            print(limit, got)
            sys.exit(2)
print(want)
"""
        try:
            import _testcapi  # noqa: F401
        except ImportError:
            self.skipTest("no _testcapi")
        with tempfile.TemporaryDirectory() as root:
            for name, content, want in (("good.yaml", b"a: 1\nb: [x, y]\n", "built"),
                                        ("good.json", b'{"a": 1, "b": ["x"]}', "built"),
                                        ("good.toml", b"a = 1\nb = [\"x\"]\n", "built"),
                                        ("bad.yaml", b"a: [\n", "refused"),
                                        ("bad.json", b'{"a": ', "refused"),
                                        ("bad.toml", b"a = \n", "refused"),
                                        ("big.json", b'{"a": [' + b"1," * 1000 + b'1], "a": {}, "b": ' + b"1" * 400 + b'}',
                                         "refused")):
                with self.subTest(name=name):
                    path = os.path.join(root, name)
                    with open(path, "wb") as f:
                        f.write(content)
                    done = subprocess.run([sys.executable, "-c", script, path, "40"], capture_output=True, timeout=300)
                    self.assertEqual((done.returncode, done.stdout.decode().strip()), (0, want),
                                     done.stderr.decode(errors="replace")[-2000:])

    def test_an_address_space_limit_at_any_size_gives_memory_error_or_the_load(self):
        # The limit swept from below what the load needs to past it: each build
        # gives what it gives without the limit or MemoryError, never an abort
        # (a repeated JSON name over a large object, a TOML float).
        if any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan")):
            self.skipTest("a sanitizer reserves the address space and aborts when it runs out")
        script = """
import resource, sys, qelm
path, steps, step = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def vm_bytes():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
def outcome():
    try:
        qelm.QELMAppBuilder().py_with_config(path).py_build()
        return "built"
    except MemoryError:
        return "MemoryError"
    except RuntimeError as e:
        return "refused" if str(e).startswith(("Serialization error", "TOML error", "YAML error")) else str(e)[:200]
want = outcome()
seen = set()
for i in range(steps):
    base = vm_bytes()
    resource.setrlimit(resource.RLIMIT_AS, (base + i * step, resource.RLIM_INFINITY))
    try:
        got = outcome()
    except MemoryError:
        got = "MemoryError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    seen.add(got)
    if got not in (want, "MemoryError"):
        print(i, got)
        sys.exit(2)
print(want, "MemoryError" in seen)
"""
        members = b",".join(b'"k%d": [%d]' % (i, i) for i in range(20_000))
        floats = b"".join(b"f%d = %d.5\n" % (i, i) for i in range(20_000))
        with tempfile.TemporaryDirectory() as root:
            for name, content, want in (("replaced.json", b'{"a": {' + members + b'}, "a": 1}', "built"),
                                        ("replaced_array.json", b'{"a": [' + members.replace(b":", b",") + b'], "a": {}}',
                                         "built"),
                                        ("floats.toml", floats, "built"),
                                        ("floats_fault.toml", floats + b"f0 = 1\n", "refused")):
                with self.subTest(name=name):
                    path = os.path.join(root, name)
                    with open(path, "wb") as f:
                        f.write(content)
                    done = subprocess.run([sys.executable, "-c", script, path, "60", str(256 << 10)],
                                          capture_output=True, timeout=600)
                    self.assertEqual((done.returncode, done.stdout.decode().strip()), (0, want + " True"),
                                     done.stderr.decode(errors="replace")[-2000:])

    def test_a_variable_that_is_not_utf8_fails_the_build_naming_it(self):
        message = self.build("qlm.yaml", b"test:\n  port: 1\n", {b"QELM_TEST__PORT": b"80\xff"})
        self.assertEqual(message, "IO error: I/O operation failed: environment variable QELM_TEST__PORT:"
                                  " value did not contain valid UTF-8 at column 3")


if __name__ == "__main__":
    unittest.main()
