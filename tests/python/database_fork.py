"""A pool used on both sides of os.fork(), on any engine: forked before use,
after use or while another thread calls; the child using the inherited
repository, a new one, or nothing, then dropping it. Each process gets its
own answers, and the parent's connection serves on."""

import gc
import os
import signal
import threading
import time
import warnings

from support import told_by_a_child


def check_pool_across_fork(case, repo, skip=lambda when, child: None):
    """`repo(**changes)` gives (repository, pool) over a table holding the rows
    (1, 10) and (2, 50) as id, total; `skip(when, child)` is a reason not to
    run that row, or None."""
    for when in ("before use", "after use", "during a call"):
        for child in ("inherited", "new", "nothing"):
            with case.subTest(when=when, child=child):
                reason = skip(when, child)
                if reason:
                    case.skipTest(reason)
                r, pool = repo(max_connections=1)
                if when != "before use":
                    case.assertEqual(r.count(), 2)
                stop, wrong, calls = threading.Event(), [], []

                def call():
                    while not stop.is_set():
                        if r.find_by_id("2") != {"id": 2, "total": 50}:
                            wrong.append(1)
                        calls.append(1)

                caller = threading.Thread(target=call) if when == "during a call" else None
                if caller:
                    caller.start()
                    while len(calls) < 3:
                        time.sleep(0.001)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)  # fork beside a thread
                    pid = os.fork()
                if pid == 0:
                    code = 0
                    try:
                        mine = None if child == "nothing" else r if child == "inherited" else repo()[0]
                        for _ in range(20 if mine else 0):
                            if mine.count() != 2 or mine.find_by_id("1") != {"id": 1, "total": 10}:
                                code = 3
                        mine = r = pool = None  # dropped: nothing reaches the parent's session
                        gc.collect()
                    except BaseException:
                        code = 4
                    os._exit(code)
                for _ in range(600):
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        break
                    time.sleep(0.1)
                else:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    status = -1
                stop.set()
                if caller:
                    caller.join()
                case.assertEqual(os.waitstatus_to_exitcode(status) if status != -1 else "hung", 0)
                case.assertEqual(wrong, [])
                for _ in range(20):
                    case.assertEqual(r.find_by_id("2"), {"id": 2, "total": 50})
                case.assertEqual(r.count(), 2)


def check_fork_during_the_first_open(case, repo, held, expected):
    """A fork while another thread opens the pool's backend: `repo()` gives a
    repository over a table holding the rows (1, 10) and (2, 50);
    `held()` makes that opening wait and gives (arrived, release): arrived()
    returns once the opening has begun, release() lets it end. Both the
    parent's thread and the child's own first call end with `expected` (a
    count, or the start of an error text): the child never waits for the
    parent's opening."""
    r = repo()
    arrived, release = held()
    outcomes = []

    def outcome():
        try:
            return r.count()
        except Exception as e:  # the opening's failure, as the caller sees it
            return str(e)[: len(expected)] if isinstance(expected, str) else str(e)

    opener = threading.Thread(target=lambda: outcomes.append(outcome()))
    opener.start()
    try:
        arrived()
        child = told_by_a_child(lambda: repr(outcome()), release)
    finally:
        release()
        opener.join()
    case.assertEqual(child, repr(expected))
    case.assertEqual(outcomes, [expected])
