"""Loads under a low RLIMIT_AS on a fresh thread: each ends in its value, in
MemoryError or in its own error, never in the end of the process (glibc's
"cannot allocate memory for thread-local data" exit 127, an abort)."""

import os
import subprocess
import sys
import tempfile
import unittest

CHILD = r"""
import resource, sys, threading, qelm

def vm_bytes():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

path, margin = sys.argv[1], int(sys.argv[2])
builder = qelm.QELMAppBuilder().py_with_config(path)
outcome = []

def load():
    try:
        builder.py_build()
        outcome.append("built")
    except MemoryError:
        outcome.append("MemoryError")
    except Exception as e:
        outcome.append(type(e).__name__)
    except BaseException as e:
        outcome.append("not an Exception: " + type(e).__name__)

resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + margin, resource.RLIM_INFINITY))
try:
    t = threading.Thread(target=load)
    t.start()
    t.join()
except (MemoryError, RuntimeError):  # no thread to be had
    outcome.append("no thread")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(outcome[0] if outcome else "no outcome")
"""


@unittest.skipIf(any(n in os.environ.get("LD_PRELOAD", "") for n in ("libasan", "libtsan")),
                 "a sanitizer reserves the address space and aborts when it runs out")
class LoadUnderMemoryPressure(unittest.TestCase):
    def test_every_margin_ends_in_a_value_or_an_error(self):
        files = {
            "many.json": (b'{"k": [' + b"1," * 200_000 + b'1]}', {"built", "MemoryError", "RuntimeError"}),
            "bad.toml": (b"".join(b"k%d = 1\n" % i for i in range(20_000)) + b"b = [1, 2\n",
                         {"RuntimeError", "MemoryError"}),
        }
        with tempfile.TemporaryDirectory() as root:
            for name, (content, allowed) in files.items():
                path = os.path.join(root, name)
                with open(path, "wb") as f:
                    f.write(content)
                seen = set()
                for margin_mib in range(8, 136, 8):
                    with self.subTest(file=name, margin_mib=margin_mib):
                        done = subprocess.run([sys.executable, "-c", CHILD, path, str(margin_mib << 20)],
                                              capture_output=True, timeout=300)
                        stderr = done.stderr.decode(errors="replace")[-2000:]
                        self.assertEqual(done.returncode, 0, stderr)
                        got = done.stdout.decode().strip()
                        self.assertIn(got, allowed | {"no thread"}, stderr)
                        seen.add(got)
                # The sweep reached both sides: failures and the load's own end.
                self.assertIn("MemoryError", seen)
                self.assertTrue(seen & (allowed - {"MemoryError"}), seen)


if __name__ == "__main__":
    unittest.main()
