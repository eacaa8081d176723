"""The example application runs and tells what ran."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


class Example(unittest.TestCase):
    def test_runs_with_its_configuration(self):
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copy(os.path.join(EXAMPLES, "app.py"), tmp)
            shutil.copytree(os.path.join(EXAMPLES, "config"), os.path.join(tmp, "config"))
            out = subprocess.run([sys.executable, "app.py"], cwd=tmp, capture_output=True, text=True, timeout=300,
                                 env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.splitlines()
        for expected in ["  callback: before the first phase", "  store: init", "  greeter: Hello from qelm, world!",
                         "  store: shutdown", "  greeter: shutdown"]:
            self.assertTrue(any(line.startswith(expected) for line in lines), expected)
        self.assertLess(lines.index("  store: shutdown"), lines.index("  greeter: shutdown"))
        self.assertTrue(any("'greeter': 4" in line for line in lines), out.stdout)


if __name__ == "__main__":
    unittest.main()
