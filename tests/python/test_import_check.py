"""The module refuses an interpreter other than the one it was built for: the
same file, named qelm.so, imported by Debian's own Python in a child process
fails with an ImportError naming both versions, and nothing crashes."""

import os
import subprocess
import sys
import tempfile
import unittest

import qelm

OTHER_PYTHON = "/usr/bin/python3"


def other_version():
    if not os.path.exists(OTHER_PYTHON):
        return None
    out = subprocess.run([OTHER_PYTHON, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                         capture_output=True, text=True, timeout=600)  # far past what a start takes
    return out.stdout.strip() or None


class AnotherInterpreter(unittest.TestCase):
    def test_import_is_refused_with_both_versions(self):
        other = other_version()
        ours = "%d.%d" % sys.version_info[:2]
        if other is None or other == ours:
            self.skipTest(f"no Python other than {ours} at {OTHER_PYTHON}")
        with tempfile.TemporaryDirectory() as d:
            os.symlink(os.path.realpath(qelm.__file__), os.path.join(d, "qelm.so"))
            env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
            env["PYTHONPATH"] = d
            script = ("import qelm\n"
                      "print('imported', qelm)\n")
            done = subprocess.run([OTHER_PYTHON, "-c", script], capture_output=True, text=True, env=env,
                                  cwd=d, timeout=600)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        last = done.stderr.strip().splitlines()[-1]
        self.assertEqual(last, f"ImportError: module qelm was built for Python {ours} "
                               f"and cannot be loaded by Python {other}")


if __name__ == "__main__":
    unittest.main()
