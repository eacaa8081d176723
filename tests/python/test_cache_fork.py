"""A Redis cache used on both sides of os.fork(): the connections made
before the fork serve only the parent; the child's calls, on the inherited
manager or a new one, open connections of their own, and neither process
ever reads the other's answers.

Each case runs in a process of its own (the fork is made there): a fork
before any call, after calls, while another thread is inside a call, or while
a relay holds another thread's call, x the child using the inherited manager,
a new one, or nothing."""

import os
import subprocess
import sys
import unittest

from support import service_setting
from test_cache_redis import Resp, redis_url

CASE = r"""
import os, sys, threading
from qelm_cachetest import CacheManager

url, prefix, when, child_does = sys.argv[1:5]
ROUNDS = 1000
m = CacheManager("redis", url)
mine = prefix + "parent"

def check(manager, key, value, who):
    for i in range(ROUNDS):
        v = f"{value}-{i}"
        manager.set(key, v, None)
        got = manager.get(key)
        if got != v:
            print(f"{who}: round {i}: got {got!r}, wanted {v!r}", flush=True)
            return False
    return True

busy = None
if when == "after use":
    check(m, mine, "before", "parent before the fork")
elif when == "during a call":
    inside, stop, wrong = threading.Event(), threading.Event(), []
    def loop():
        i = 0
        while not stop.is_set():
            v = f"thread-{i}"
            m.set(mine + ":t", v, None)
            inside.set()
            got = m.get(mine + ":t")
            if got != v:
                wrong.append((got, v))
            i += 1
    busy = threading.Thread(target=loop)
    busy.start()
    inside.wait(60)  # far past the work: the thread has made its calls
elif when == "held by the peer":
    # The parent's calls go through a relay that holds one GET of the thread's.
    from urllib.parse import urlsplit
    from test_cache_redis import Proxy
    parts = urlsplit(url)
    held = (mine + ":held").encode()
    proxy = Proxy(parts.hostname, parts.port or 6379, b"GET\r\n$%d\r\n%s" % (len(held), held))
    m = CacheManager("redis", f"redis://127.0.0.1:{proxy.port}{parts.path}")
    m.set(held.decode(), "held", None)
    got = []
    busy = threading.Thread(target=lambda: got.append(m.get(held.decode())))
    busy.start()
    proxy.holding.wait(60)  # far past the work: the relay holds the thread's GET

go_read, go_write = os.pipe()  # both sides start their calls together
pid = os.fork()
if pid == 0:
    os.read(go_read, 1)
    ok = True
    try:
        if child_does == "inherited":
            ok = check(m, prefix + "child", "child", "child on the inherited manager")
        elif child_does == "new":
            ok = check(CacheManager("redis", url), prefix + "child", "child", "child on a new manager")
    except BaseException as e:
        print(f"child: {e!r}", flush=True)
        ok = False
    os._exit(0 if ok else 1)

os.write(go_write, b"x")
ok = check(m, mine, "parent", "parent after the fork")
if when == "held by the peer":
    proxy.release.set()
    busy.join()
    if got != ["held"]:
        print(f"parent's held call: got {got!r}", flush=True)
        ok = False
elif busy is not None:
    stop.set()
    busy.join()
    if wrong:
        print(f"parent's thread: {len(wrong)} wrong answers, first {wrong[0]!r}", flush=True)
        ok = False
_, status = os.waitpid(pid, 0)
if os.waitstatus_to_exitcode(status) != 0:
    print(f"child ended with {os.waitstatus_to_exitcode(status)}", flush=True)
    ok = False
sys.exit(0 if ok else 1)
"""


class ForkedCache(unittest.TestCase):
    def setUp(self):
        service_setting("QELM_TEST_REDIS_URL")
        self.url = redis_url()
        self.server = Resp(self.url)
        self.addCleanup(self.server.close)
        self.prefix = f"pytest:{os.getpid()}:fork:"

    def tearDown(self):
        for k in self.server("KEYS", self.prefix + "*"):
            self.server("DEL", k)

    def test_each_process_reads_only_its_own_answers(self):
        here = os.path.dirname(os.path.abspath(__file__))
        for when in ["before use", "after use", "during a call", "held by the peer"]:
            for child_does in ["inherited", "new", "nothing"]:
                with self.subTest(when=when, child=child_does):
                    prefix = f"{self.prefix}{when}:{child_does}:"
                    run = subprocess.run([sys.executable, "-c", CASE, self.url, prefix, when, child_does],
                                         cwd=here, capture_output=True, text=True, timeout=300)  # far past the work
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    if child_does != "nothing":
                        self.assertEqual(self.server("GET", prefix + "child"), b'"child-999"')
                    self.assertEqual(self.server("GET", prefix + "parent"), b'"parent-999"')


if __name__ == "__main__":
    unittest.main()
