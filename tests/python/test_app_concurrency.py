"""py_run from several threads, from inside a run, and around interrupts and event loops."""

import os
import subprocess
import sys
import textwrap
import unittest

import qelm
from app_support import ProjectDir

CONFIG = "log:\n  console_enabled: false\n"


def run_script(test, body, timeout=30):
    """Runs `body` in a fresh interpreter in the test's directory; a hang is a failure."""
    script = "import qelm, sys, threading, time\n" + textwrap.dedent(body)
    try:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                              env=os.environ.copy())
    except subprocess.TimeoutExpired:
        test.fail("the script did not finish")
    test.assertEqual(done.returncode, 0, done.stderr)
    return done.stdout.split()


class TwoRuns(ProjectDir):
    config_yaml = CONFIG

    def test_two_threads_on_one_runtime_take_turns(self):
        out = run_script(self, """
            events = []
            class Slow(qelm.QELMPythonServiceModule):
                def init(self, context):
                    events.append("begin")
                    time.sleep(0.05)  # lets the other thread take the interpreter lock
                def after_shutdown(self, context):
                    events.append("end")
            runtime = qelm.QELMAppBuilder().py_with_module(Slow("slow")).py_build()
            threads = [threading.Thread(target=runtime.py_run, args=(lambda: None,)) for _ in range(3)]
            for t in threads: t.start()
            for t in threads: t.join()
            print(*events)
        """)
        self.assertEqual(out, ["begin", "end"] * 3)

    def test_run_inside_a_phase_of_the_same_runtime_raises_panic(self):
        holder = {}
        seen = []

        class Nested(qelm.QELMPythonServiceModule):
            def start(self, context):
                try:
                    holder["runtime"].py_run(lambda: None)
                except BaseException as e:  # noqa: B036 - the panic is what is checked
                    seen.append((type(e).__name__, str(e)))

        holder["runtime"] = qelm.QELMAppBuilder().py_with_module(Nested("nested")).py_build()
        holder["runtime"].py_run(lambda: None)
        self.assertEqual(seen, [("PanicException", "py_run called inside a run of the same application")])
        # The turn is given back: the runtime runs again.
        holder["runtime"].py_run(lambda: None)
        self.assertEqual(len(seen), 2)


if __name__ == "__main__":
    unittest.main()
