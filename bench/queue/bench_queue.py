"""Per-message cost of the queue backends from Python, against peers.

Memory (qelm_queuetest over the memory backend): send + receive + ack
against queue.Queue put + get. Redis (the Redis backend on the same server):
send against redis-py LPUSH, receive against BRPOP, and the whole cycle
send + receive + ack against LPUSH + BLMOVE + LREM (what a consumer that
never loses a message does by hand).
redis-py is Debian's, for the system Python: it runs in a child
/usr/bin/python3, which also times queue.Queue so the two interpreters can
be told apart.

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    scripts/start-services build/rel
    PYTHONPATH=build/rel/python $PY bench/queue/bench_queue.py [redis-url]

The Redis URL defaults to QELM_TEST_REDIS_URL from build/rel/services.env,
with database 11; keys begin "bench:queue:".
"""

import json
import os
import queue
import subprocess
import sys
import time
import uuid

SYSTEM_PYTHON = "/usr/bin/python3"
PAYLOAD = b"p" * 64
N_MEMORY = 200_000
N_REDIS = 5_000


def best_of(fn, n, repeat=5):
    """Nanoseconds per iteration of fn(n), the best of `repeat` runs."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn(n)
        times.append(time.perf_counter() - t0)
    return min(times) / n * 1e9


def queue_queue_ns():
    q = queue.Queue()
    item = {"id": str(uuid.uuid4()), "payload": PAYLOAD}

    def loop(n):
        put, get = q.put, q.get
        for _ in range(n):
            put(item)
            get()

    return best_of(loop, N_MEMORY)


def peer_main(redis_url):
    """Child mode, under the system Python: queue.Queue and redis-py."""
    import redis
    from urllib.parse import urlsplit

    parts = urlsplit(redis_url)
    r = redis.Redis(host=parts.hostname, port=parts.port or 6379, db=int(parts.path.strip("/") or 0))
    key, work = "bench:queue:peer", "bench:queue:peer:processing"
    body = json.dumps({"id": str(uuid.uuid4()), "payload": list(PAYLOAD)})
    r.delete(key, work)

    def lpush(n):
        for _ in range(n):
            r.lpush(key, body)

    def brpop(n):
        for _ in range(n):
            r.brpop(key, 5)

    def cycle(n):
        for _ in range(n):
            r.lpush(key, body)
            entry = r.blmove(key, work, 5, "RIGHT", "LEFT")
            r.lrem(work, 1, entry)

    out = {"queue.Queue": queue_queue_ns(), "python": sys.version.split()[0]}
    push_times, pop_times = [], []
    for _ in range(5):
        t0 = time.perf_counter()
        lpush(N_REDIS)
        t1 = time.perf_counter()
        brpop(N_REDIS)
        t2 = time.perf_counter()
        push_times.append(t1 - t0)
        pop_times.append(t2 - t1)
    out["lpush"] = min(push_times) / N_REDIS * 1e9
    out["brpop"] = min(pop_times) / N_REDIS * 1e9
    out["cycle"] = best_of(cycle, N_REDIS)
    r.delete(key, work)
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
    from qelm_queuetest import Backend, Message

    redis_url = sys.argv[1] if len(sys.argv) > 1 else default_redis_url()
    peer = json.loads(subprocess.run([SYSTEM_PYTHON, os.path.abspath(__file__), "--peer", redis_url],
                                     check=True, capture_output=True, text=True).stdout)

    m = Message(PAYLOAD)
    mem = Backend("memory", "bench")
    mp, mc = mem.create_producer(), mem.create_consumer("c")

    def memory_loop(n):
        send, receive, ack = mp.send, mc.receive, mc.ack
        for _ in range(n):
            send(m)
            ack(receive().id)

    qelm_memory = best_of(memory_loop, N_MEMORY)
    here_queue = queue_queue_ns()

    name = "bench:queue:" + uuid.uuid4().hex
    rb = Backend("redis", name, redis_url)
    rp, rc = rb.create_producer(), rb.create_consumer("c")
    sends, receives = [], []
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(N_REDIS):
            rp.send(m)
        t1 = time.perf_counter()
        got = [rc.receive() for _ in range(N_REDIS)]
        t2 = time.perf_counter()
        for g in got:
            rc.ack(g.id)
        sends.append(t1 - t0)
        receives.append(t2 - t1)
    redis_send = min(sends) / N_REDIS * 1e9
    redis_receive = min(receives) / N_REDIS * 1e9

    def redis_cycle(n):
        for _ in range(n):
            rp.send(m)
            rc.ack(rc.receive().id)

    redis_cycle_ns = best_of(redis_cycle, N_REDIS)
    rb.delete_queue()

    py = sys.version.split()[0]
    print(f"payload: {len(PAYLOAD)} bytes; Python {py} here, {peer['python']} for the peers ({SYSTEM_PYTHON})")
    print(f"{'operation':46} {'qelm ns':>9} {'peer ns':>10} {'qelm/peer':>10}")

    def row(label, a, b):
        print(f"{label:46} {a:9.0f} {b:10.0f} {a / b:10.2f}")

    print("memory: send + receive + ack")
    row(f"  vs queue.Queue put + get, {py}", qelm_memory, here_queue)
    row(f"  vs queue.Queue put + get, {peer['python']}", qelm_memory, peer["queue.Queue"])
    print(f"redis ({redis_url})")
    row(f"  send vs redis-py LPUSH, {peer['python']}", redis_send, peer["lpush"])
    row(f"  receive vs redis-py BRPOP, {peer['python']}", redis_receive, peer["brpop"])
    row(f"  cycle vs LPUSH + BLMOVE + LREM, {peer['python']}", redis_cycle_ns, peer["cycle"])


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--peer":
        peer_main(sys.argv[2])
    else:
        main()
