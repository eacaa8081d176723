"""scripts/check-layering on small planted trees."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(os.environ.get("QELM_SOURCE_DIR", Path(__file__).resolve().parents[2])) / "scripts" / "check-layering"

# A tree that keeps the layering: each library reaches down, or across to a peer.
SOUND = {
    "core/error.hpp": "#pragma once\n#include <string>\n",
    "core/runtime.cpp": '#include "core/error.hpp"\n',
    "config/config.hpp": '#include "core/error.hpp"\n',
    "log/logger.hpp": '#include "config/config.hpp"\n#include "fs/file_system.hpp"\n',
    "fs/file_system.hpp": '#include "core/error.hpp"\n',
    "app/context.hpp": '#include "log/logger.hpp"\n#include "context_detail.hpp"\n',
    "app/context_detail.hpp": "// #include \"python/bind/bind.hpp\" in a comment is no include\n",
    "cache/cache_module.cpp": '#include "app/context.hpp"\n#include "auth/token.hpp"\n',
    "auth/token.hpp": '#include "cache/cache_module.hpp"\n',
    "python/bind/bind.hpp": '#include "core/error.hpp"\n',
    "python/cache.cpp": '#include "cache/cache_module.hpp"\n#include "python/bind/bind.hpp"\n#include "qelm/qelm.h"\n',
}


def run(files):
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "src"
        for name, text in files.items():
            path = src / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(SCRIPT), str(src)], capture_output=True, text=True)


class CheckLayering(unittest.TestCase):
    def test_sound_tree_passes(self):
        r = run(SOUND)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_reach_arounds_fail_naming_the_line(self):
        cases = [
            ("core includes app", "core/runtime.cpp", '#include <vector>\n#include "app/context.hpp"\n',
             'src/core/runtime.cpp:2: core includes "app/context.hpp" of app, a layer above it'),
            ("relative path", "core/runtime.cpp", '#include "../app/context.hpp"\n',
             'src/core/runtime.cpp:1: core includes "../app/context.hpp" of app'),
            ("one layer up", "log/logger.hpp", '#  include "app/context.hpp"\n',
             'src/log/logger.hpp:1: log includes "app/context.hpp" of app'),
            ("peer on a lower layer", "config/config.hpp", '#include "log/logger.hpp"\n',
             'src/config/config.hpp:1: config includes "log/logger.hpp" of log'),
            ("service reaches a host face", "cache/cache_module.cpp", '#include "python/bind/bind.hpp"\n',
             'src/cache/cache_module.cpp:1: cache includes "python/bind/bind.hpp" of python'),
        ]
        for label, name, text, expected in cases:
            with self.subTest(label):
                r = run(SOUND | {name: text})
                self.assertEqual(r.returncode, 1)
                self.assertIn(expected, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)

    def test_unplaced_library_fails(self):
        r = run(SOUND | {"widgets/widget.hpp": '#include "core/error.hpp"\n'})
        self.assertEqual(r.returncode, 1)
        self.assertIn("src/widgets: not placed in the layering", r.stderr)


if __name__ == "__main__":
    unittest.main()
