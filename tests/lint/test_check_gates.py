"""scripts/check-gates on small planted trees."""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(os.environ.get("QELM_SOURCE_DIR", Path(__file__).resolve().parents[2])) / "scripts" / "check-gates"

# Code that keeps the gates, with the look-alikes that are not writes to
# standard error or tables on std::hash.
SOUND = {
    "core/hash_mix.hpp": (
        "struct KeyedStringHash {};\n"
        "template <class V> using KeyedMap = std::unordered_map<std::string, V, KeyedStringHash, std::equal_to<>>;\n"),
    "config/config.hpp": "struct ConfigKeyHash : FastKeyedStringHash {};\n"
                         "std::unordered_map<std::string, std::string, ConfigKeyHash, std::equal_to<>> m;\n",
    "auth/a.cpp": "using TextHash = KeyedStringHash;\n"
                  "std::unordered_set<std::string, TextHash, std::equal_to<>> s;\n"
                  "std::unordered_map<int, std::string> by_number;\n"
                  "std::unordered_map<std::pair<std::string, int>, int, PairHash> pairs;\n",
    "log/b.cpp": '// std::fprintf(stderr, "x") in a comment\n'
                 'const char* t = "fprintf(stderr, ...)";\n'
                 "std::fprintf(out, \"%d\", 1);\n"
                 "file.write(2, x);\n"
                 "std::string_view e = kStdErr;\n",
}

FAULTS = [
    ("fprintf", 'void f() { std::fprintf(stderr, "x\\n"); }\n'),
    ("fputs", "void f() { fputs(text,\n  stderr); }\n"),
    ("fwrite", "void f() { std::fwrite(p, 1, n, stderr); }\n"),
    ("fputc", "void f() { std::fputc('\\n', stderr); }\n"),
    ("write 2", "void f() { ::write(STDERR_FILENO, p, n); }\n"),
    ("dprintf", 'void f() { dprintf(2, "x"); }\n'),
    ("perror", 'void f() { perror("open"); }\n'),
    ("cerr", "void f() { std::cerr << 1; }\n"),
    ("std::hash of text", "std::size_t h = std::hash<std::string_view>{}(s);\n"),
    ("map on std::hash", "std::unordered_map<std::string, int> m;\n"),
    ("set of views on std::hash", "std::unordered_set<std::string_view> seen;\n"),
    ("multimap on std::hash", "std::unordered_multimap<std::string, Entry> handed;\n"),
    ("map on a hasher of its own", "std::unordered_map<std::string, int, Hash, std::equal_to<>> m; struct Hash {};\n"),
]


_loader = importlib.machinery.SourceFileLoader("check_gates", str(SCRIPT))
_spec = importlib.util.spec_from_loader("check_gates", _loader)
check_gates = importlib.util.module_from_spec(_spec)
_loader.exec_module(check_gates)


def planted(tmp, files):
    src = Path(tmp) / "src"
    for name, text in files.items():
        path = src / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return src


def faults(files):
    with tempfile.TemporaryDirectory() as tmp:
        return check_gates.check(planted(tmp, files))


def run(files):
    with tempfile.TemporaryDirectory() as tmp:
        return subprocess.run([sys.executable, str(SCRIPT), str(planted(tmp, files))], capture_output=True, text=True)


class CheckGates(unittest.TestCase):
    def test_sound_tree_passes(self):
        r = run(SOUND)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_each_fault_fails_naming_its_line(self):
        for name, text in FAULTS:
            with self.subTest(name):
                found = faults({**SOUND, "queue/x.cpp": "\n" + text})
                self.assertEqual([f.split(" ")[0] for f in found], ["queue/x.cpp:2:"], found)

    def test_a_fault_fails_the_run(self):
        r = run({**SOUND, "queue/x.cpp": FAULTS[0][1]})
        self.assertEqual(r.returncode, 1)
        self.assertIn("queue/x.cpp:1:", r.stdout)


if __name__ == "__main__":
    unittest.main()
