"""Per-call cost of QELMCacheManager get and set from Python, against peers.

Memory backend: qelm.QELMCacheManager against a pure-Python dict-based TTL
cache and cachetools.TTLCache. Hybrid backend (qelm_cachetest.CacheManager):
a get that its memory level answers, against the memory backend's get. Redis backend (qelm_cachetest.CacheManager,
the same method bodies over a Redis backend): against redis-py on the same
server. cachetools and redis-py are Debian's, for the system Python: they run
in a child /usr/bin/python3, which also times the dict cache so that the two
interpreters can be told apart. When cachetools imports into this
interpreter too (it is pure Python) it is timed here as well.

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm qelm_cachetest
    scripts/start-services build/rel
    PYTHONPATH=build/rel/python $PY bench/cache/bench_cache.py [redis-url]

The Redis URL defaults to QELM_TEST_REDIS_URL from build/rel/services.env,
with database 11 (the Python tests' own); keys begin "bench:cache:".
"""

import json
import os
import subprocess
import sys
import time
import timeit

SYSTEM_PYTHON = "/usr/bin/python3"
VALUE = "v" * 64
KEY = "bench:cache:key"
TTL = 3600


class DictTTLCache:
    """The plain-Python baseline: a dict of (value, deadline) pairs."""

    def __init__(self):
        self._d = {}

    def set(self, key, value, ttl_seconds):
        self._d[key] = (value, None if ttl_seconds is None else time.monotonic() + ttl_seconds)

    def get(self, key):
        entry = self._d.get(key)
        if entry is None:
            return None
        value, deadline = entry
        if deadline is not None and time.monotonic() >= deadline:
            del self._d[key]
            return None
        return value


def per_call_ns(stmt, env, number, repeat=7):
    timer = timeit.Timer(stmt, globals=env)
    empty = timeit.Timer("pass", globals=env)
    best = min(timer.repeat(repeat=repeat, number=number))
    loop = min(empty.repeat(repeat=repeat, number=number))
    return (best - loop) / number * 1e9


def memory_rows(env_extra):
    """get (hit) and set timings of the in-process caches of this interpreter."""
    env = {"KEY": KEY, "VALUE": VALUE, "TTL": TTL, **env_extra}
    out = {}
    d = DictTTLCache()
    d.set(KEY, VALUE, TTL)
    env["d"] = d
    out["dict.get"] = per_call_ns("d.get(KEY)", env, 1_000_000)
    out["dict.set"] = per_call_ns("d.set(KEY, VALUE, TTL)", env, 1_000_000)
    try:
        import cachetools
    except ImportError:
        return out
    c = cachetools.TTLCache(maxsize=1_000_000, ttl=TTL)
    c[KEY] = VALUE
    env["c"] = c
    out["cachetools.get"] = per_call_ns("c.get(KEY)", env, 1_000_000)
    out["cachetools.set"] = per_call_ns("c[KEY] = VALUE", env, 1_000_000)
    return out


def peer_main(redis_url):
    """Child mode, under the system Python: dict, cachetools and redis-py."""
    out = memory_rows({})
    import redis
    from urllib.parse import urlsplit

    parts = urlsplit(redis_url)
    db = int(parts.path.strip("/") or 0)
    r = redis.Redis(host=parts.hostname, port=parts.port or 6379, db=db)
    r.set(KEY, json.dumps(VALUE))
    out["redis-py.get"] = per_call_ns("r.get(KEY)", {"r": r, "KEY": KEY}, 20_000, repeat=5)
    out["redis-py.set"] = per_call_ns("r.set(KEY, V, ex=TTL)", {"r": r, "KEY": KEY, "V": json.dumps(VALUE), "TTL": TTL},
                                      20_000, repeat=5)
    out["python"] = sys.version.split()[0]
    print(json.dumps(out))


def default_redis_url():
    here = os.path.dirname(os.path.abspath(__file__))
    env_file = os.path.join(here, "..", "..", "build", "rel", "services.env")
    url = os.environ.get("QELM_TEST_REDIS_URL")
    if not url and os.path.exists(env_file):
        for line in open(env_file, encoding="utf-8"):
            if line.startswith("QELM_TEST_REDIS_URL="):
                url = line.split("=", 1)[1].strip()
    url = url or "redis://127.0.0.1:6379/0"
    return url.rsplit("/", 1)[0] + "/11" if url.count("/") >= 3 else url + "/11"


def main():
    import qelm
    from qelm_cachetest import CacheManager

    redis_url = sys.argv[1] if len(sys.argv) > 1 else default_redis_url()
    peer = json.loads(subprocess.run([SYSTEM_PYTHON, os.path.abspath(__file__), "--peer", redis_url],
                                     check=True, capture_output=True, text=True).stdout)

    m = qelm.QELMCacheManager()
    m.set(KEY, VALUE, TTL)
    env = {"m": m, "KEY": KEY, "VALUE": VALUE, "TTL": TTL, "MISSING": "bench:cache:missing"}
    qelm_get = per_call_ns("m.get(KEY)", env, 1_000_000)
    qelm_set = per_call_ns("m.set(KEY, VALUE, TTL)", env, 1_000_000)
    qelm_miss = per_call_ns("m.get(MISSING)", env, 1_000_000)
    sys.path.append("/usr/lib/python3/dist-packages")  # Debian's cachetools, pure Python
    here = memory_rows({})

    hm = CacheManager("hybrid", redis_url)
    hm.set(KEY, VALUE, TTL)
    hybrid_get = per_call_ns("m.get(KEY)", {"m": hm, "KEY": KEY}, 1_000_000)
    hm.delete(KEY)

    rm = CacheManager("redis", redis_url)
    rm.set(KEY, VALUE, TTL)
    renv = {"m": rm, "KEY": KEY, "VALUE": VALUE, "TTL": TTL}
    redis_get = per_call_ns("m.get(KEY)", renv, 20_000, repeat=5)
    redis_set = per_call_ns("m.set(KEY, VALUE, TTL)", renv, 20_000, repeat=5)
    rm.delete(KEY)

    py = sys.version.split()[0]
    print(f"value: {len(VALUE)} characters; Python {py} here, {peer['python']} for the peers ({SYSTEM_PYTHON})")
    print(f"{'operation':34} {'qelm ns':>9} {'peer ns':>10} {'qelm/peer':>10}")

    def row(label, a, b):
        print(f"{label:34} {a:9.0f} {b:10.0f} {a / b:10.2f}")

    def against_memory_peers(op, qelm_ns):
        row(f"  vs dict TTL cache, {py}", qelm_ns, here[f"dict.{op}"])
        row(f"  vs dict TTL cache, {peer['python']}", qelm_ns, peer[f"dict.{op}"])
        row(f"  vs cachetools.TTLCache, {peer['python']}", qelm_ns, peer[f"cachetools.{op}"])
        if f"cachetools.{op}" in here:
            row(f"  vs cachetools.TTLCache, {py}", qelm_ns, here[f"cachetools.{op}"])

    print("memory get (hit)")
    against_memory_peers("get", qelm_get)
    print(f"  (qelm get of a missing key: {qelm_miss:.0f} ns)")
    print("hybrid get (memory-level hit)")
    row("  vs memory get", hybrid_get, qelm_get)
    print("memory set (TTL 3600)")
    against_memory_peers("set", qelm_set)
    print(f"redis ({redis_url})")
    row(f"  get vs redis-py, {peer['python']}", redis_get, peer["redis-py.get"])
    row(f"  set vs redis-py, {peer['python']}", redis_set, peer["redis-py.set"])


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--peer":
        peer_main(sys.argv[2])
    else:
        main()
