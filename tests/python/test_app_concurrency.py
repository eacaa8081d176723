"""py_run from several threads, from inside a run, and around interrupts and event loops."""

import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import unittest

import qelm
from app_support import PHASES, ProjectDir, Recorder, recording

CONFIG = "log:\n  console_enabled: false\n"


# A sync phase's wait for a signal, told by `latch` on standard output. A
# signal whose handler ran before the wait blocked would not end a lock's
# wait; its handler also writes to the wakeup descriptor, which this one
# watches, so a signal at any moment after the latch ends it.
SIGNAL_WAIT = """
import os, select, signal

def signal_wait(latch):
    wake, wakeup = os.pipe()
    os.set_blocking(wakeup, False)
    previous = signal.set_wakeup_fd(wakeup)
    try:
        print(latch, flush=True)
        while True:
            select.select([wake], [], [])
    finally:
        signal.set_wakeup_fd(previous)
        os.close(wake)
        os.close(wakeup)
"""


def run_script(test, body, timeout=300):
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


class Interrupts(ProjectDir):
    def signalled_in_start(self, script, said):
        # SIGINT, then SIGTERM, once the script says it waits in start: it
        # ends with status 0, having said `said` after that.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name), subprocess.Popen([sys.executable, "-c", script, sig.name],
                                                          stdout=subprocess.PIPE, text=True,
                                                          env=os.environ.copy()) as child:
                try:
                    self.assertEqual(child.stdout.readline(), "started\n")  # waiting in start
                    child.send_signal(sig)
                    out, _ = child.communicate(timeout=300)
                finally:
                    child.kill()
                self.assertEqual((child.returncode, out.split()), (0, said))

    config_yaml = CONFIG

    def test_base_exceptions_end_the_run_and_propagate_unchanged(self):
        cases = [("callback", KeyboardInterrupt(), False), ("start", KeyboardInterrupt(), False),
                 ("start", SystemExit(3), True), ("init", SystemExit(0), False)]
        for where, exc, is_async in cases:
            with self.subTest(where=where, exc=exc, is_async=is_async):
                rec = Recorder()
                first = recording(qelm.QELMPythonServiceModule, "first", rec, is_critical=False)
                second = recording(qelm.QELMPythonAsyncServiceModule if is_async else qelm.QELMPythonServiceModule,
                                   "second", rec, fail=where, fail_with=exc, is_async=is_async, is_critical=False,
                                   dependencies=["first"])
                add = "py_with_async_module" if is_async else "py_with_module"
                runtime = getattr(qelm.QELMAppBuilder().py_with_module(first), add)(second).py_build()

                def callback():
                    if where == "callback":
                        raise exc

                with self.assertRaises(BaseException) as caught:
                    runtime.py_run(callback)
                self.assertIs(caught.exception, exc)
                begun = [m for m, p in rec.calls if p == "start"]
                shut = [m for m, p in rec.calls if p == "after_shutdown"]
                self.assertEqual(sorted(shut), sorted(begun), "the modules whose start began are shut down, no other")
                self.assertNotIn(("second", "after_start"), rec.calls)
                if where == "callback":
                    self.assertEqual(rec.calls, [])
                else:  # not marked failed: the next run reaches the module again
                    rec.calls.clear()
                    with self.assertRaises(type(exc)):
                        runtime.py_run(lambda: None)
                    self.assertIn(("second", where), rec.calls)

    def test_sigterm_skips_shutdown_unless_a_handler_makes_it_ctrl_c(self):
        script = SIGNAL_WAIT + textwrap.dedent("""
            import signal, sys, threading
            import qelm

            class Server(qelm.QELMPythonServiceModule):
                def start(self, context):
                    try:
                        signal_wait("started")
                    except KeyboardInterrupt:
                        pass

                def shutdown(self, context):
                    print("shutdown", flush=True)

            if sys.argv[1] == "handler":
                signal.signal(signal.SIGTERM, signal.default_int_handler)
            qelm.QELMAppBuilder().py_with_module(Server("server")).py_build().py_run(lambda: None)
            print("returned", flush=True)
        """)
        for mode, code, after in (("none", -signal.SIGTERM, []), ("handler", 0, ["shutdown", "returned"])):
            with self.subTest(mode), subprocess.Popen([sys.executable, "-c", script, mode], stdout=subprocess.PIPE,
                                                      text=True, env=os.environ.copy()) as child:
                try:
                    self.assertEqual(child.stdout.readline(), "started\n")  # waiting in start
                    child.send_signal(signal.SIGTERM)
                    out, _ = child.communicate(timeout=300)
                finally:
                    child.kill()
                self.assertEqual((child.returncode, out.split()), (code, after))

    def test_ctrl_c_and_sigterm_shut_down_an_async_module_waiting_in_start(self):
        script = textwrap.dedent("""
            import asyncio, signal, sys
            import qelm

            class Before(qelm.QELMPythonServiceModule):
                def shutdown(self, context):
                    print("sync-shutdown", flush=True)

            class Server(qelm.QELMPythonAsyncServiceModule):
                async def start(self, context):
                    print("started", flush=True)
                    await asyncio.Event().wait()

                async def shutdown(self, context):
                    print("async-shutdown", flush=True)

            if sys.argv[1] == "SIGTERM":
                signal.signal(signal.SIGTERM, signal.default_int_handler)
            builder = qelm.QELMAppBuilder().py_with_module(Before("before")).py_with_async_module(Server("server"))
            try:
                builder.py_build().py_run(lambda: None)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
        """)
        self.signalled_in_start(script, ["sync-shutdown", "async-shutdown", "interrupted"])

    def test_a_second_signal_during_shutdown_skips_no_shutdown_phase(self):
        # The module says each phase it reaches on standard output, the latch
        # for each signal: the first while it waits in start, the second
        # while it waits in a shutdown phase.
        script = SIGNAL_WAIT + textwrap.dedent("""
            import asyncio, json, signal, sys, threading
            import qelm

            kind, sig, wait_in = sys.argv[1:4]
            if sig == "SIGTERM":
                signal.signal(signal.SIGTERM, signal.default_int_handler)

            def reached(phase):
                print(phase, flush=True)

            class Sync(qelm.QELMPythonServiceModule):
                def start(self, context):
                    signal_wait("start")

            class Async(qelm.QELMPythonAsyncServiceModule):
                async def start(self, context):
                    reached("start")
                    await asyncio.Event().wait()

            def phase(name):
                def sync_phase(self, context):
                    if name == wait_in:
                        signal_wait(name)
                    else:
                        reached(name)

                async def async_phase(self, context):
                    reached(name)
                    if name == wait_in:
                        await asyncio.Event().wait()
                return sync_phase if kind == "sync" else async_phase

            cls = Sync if kind == "sync" else Async
            for name in ("before_shutdown", "shutdown", "after_shutdown"):
                setattr(cls, name, phase(name))
            builder = qelm.QELMAppBuilder()
            builder = builder.py_with_module(cls("s1")) if kind == "sync" else builder.py_with_async_module(cls("s1"))
            try:
                builder.py_build().py_run(lambda: None)
            except KeyboardInterrupt:
                reached("interrupted")
        """)
        for kind in ("sync", "async"):
            for sig in (signal.SIGINT, signal.SIGTERM):
                for wait_in in ("before_shutdown", "shutdown", "after_shutdown"):
                    with self.subTest(kind=kind, signal=sig.name, second_in=wait_in), subprocess.Popen(
                            [sys.executable, "-c", script, kind, sig.name, wait_in], stdout=subprocess.PIPE,
                            text=True, env=os.environ.copy()) as child:
                        try:
                            self.assertEqual(child.stdout.readline(), "start\n")
                            child.send_signal(sig)
                            seen = []
                            while not seen or seen[-1] != wait_in:
                                seen.append(child.stdout.readline().strip())
                                self.assertNotEqual(seen[-1], "", seen)
                            child.send_signal(sig)
                            out, _ = child.communicate(timeout=300)
                        finally:
                            child.kill()
                        self.assertEqual((child.returncode, seen + out.split()),
                                         (0, ["before_shutdown", "shutdown", "after_shutdown", "interrupted"]))

    def test_sigterm_with_the_handler_ends_an_async_start_as_ctrl_c_does(self):
        script = textwrap.dedent("""
            import asyncio, signal, sys
            import qelm

            class Server(qelm.QELMPythonAsyncServiceModule):
                async def start(self, context):
                    print("started", flush=True)
                    try:
                        await asyncio.Event().wait()
                    except asyncio.CancelledError:
                        print("cancelled", flush=True)

                async def shutdown(self, context):
                    print("shutdown", flush=True)

            if sys.argv[1] == "SIGTERM":
                signal.signal(signal.SIGTERM, signal.default_int_handler)
            try:
                qelm.QELMAppBuilder().py_with_async_module(Server("server")).py_build().py_run(lambda: None)
                print("returned", flush=True)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
        """)
        self.signalled_in_start(script, ["cancelled", "shutdown", "returned"])

    def test_an_interrupted_run_counts_its_shutdowns(self):
        script = SIGNAL_WAIT + textwrap.dedent("""
            import threading
            import qelm

            class Server(qelm.QELMPythonServiceModule):
                def start(self, context):
                    signal_wait("started")

            server = Server("server")
            server.priority = -1  # starts after the built-in modules, the analytics among them
            try:
                qelm.QELMAppBuilder().py_with_module(server).py_build().py_run(lambda: None)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
        """)
        with subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                              env=os.environ.copy()) as child:
            try:
                self.assertEqual(child.stdout.readline(), "started\n")
                child.send_signal(signal.SIGINT)
                out, _ = child.communicate(timeout=300)
            finally:
                child.kill()
        self.assertEqual((child.returncode, out.split()), (0, ["interrupted"]))
        # The modules shut down before the summary was written, the server among them.
        summary = self.summary()
        self.assertGreater(summary["per_kind"].get("BeforeModulesShutdown", 0), 0, summary)
        self.assertGreater(summary["per_phase"].get("shutdown", 0), 0, summary)

    def test_ordinary_exceptions_keep_failing_the_module(self):
        rec = Recorder()
        flaky = recording(qelm.QELMPythonServiceModule, "flaky", rec, fail="start", is_critical=False)
        runtime = qelm.QELMAppBuilder().py_with_module(flaky).py_build()
        self.assertIsNone(runtime.py_run(lambda: None))
        self.assertEqual(rec.calls, [("flaky", "init"), ("flaky", "before_start"), ("flaky", "start")])


class EventLoops(ProjectDir):
    config_yaml = CONFIG

    def test_py_run_inside_a_running_loop_is_refused(self):
        rec = Recorder()
        module = recording(qelm.QELMPythonAsyncServiceModule, "a", rec, is_async=True)
        runtime = qelm.QELMAppBuilder().py_with_async_module(module).py_build()

        async def main():
            runtime.py_run(lambda: None)

        with self.assertRaisesRegex(RuntimeError, "^py_run cannot be called from a running asyncio event loop$"):
            asyncio.run(main())
        self.assertEqual(rec.calls, [])
        runtime.py_run(lambda: None)  # outside the loop it runs
        self.assertEqual(len(rec.calls), len(PHASES))

    def test_awaitables_are_run_and_async_generators_refused(self):
        ran = []

        class Awaitable:
            def __await__(self):
                yield from asyncio.sleep(0).__await__()
                ran.append("awaited")

        class Module(qelm.QELMPythonAsyncServiceModule):
            def init(self, context):
                return Awaitable()

            async def start(self, context):
                yield  # an async generator: refused, not counted as a start

            def shutdown(self, context):
                ran.append("shutdown")

        runtime = qelm.QELMAppBuilder().py_with_async_module(Module("m")).py_build()
        with self.assertRaisesRegex(RuntimeError, "^Module start failed for m: the phase is an async generator"):
            runtime.py_run(lambda: None)
        self.assertEqual(ran, ["awaited"])


if __name__ == "__main__":
    unittest.main()
