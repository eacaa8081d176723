"""The RabbitMQ backend from Python (qelm_queuetest) against pika on the same
broker, both with persistent messages and publisher confirms:

- one round trip (send, receive, ack);
- one confirmed send, and a batch of 1000 (qelm's send_batch waits once for
  all confirms; pika's BlockingChannel waits for each);
- one consumer thread taking and acking 2000 waiting messages at prefetch
  100. qelm's ack returns once the broker is known to have it; pika's
  basic_ack does not wait, so pika is timed twice: with its ack made known
  applied (basic_ack, then a basic_qos round trip) and plain;
- the same 2000 taken 100 at a time and settled with one ack_batch, against
  pika's plain basic_ack;
- 8 threads taking and acking 2000 messages: 8 consumers on one qelm backend,
  against 8 pika connections acking as above (known applied).

The sides run in child processes, interleaved, for several rounds; the
medians and ranges are printed with the load average of each round. pika is
Debian's, for the system Python. With QELM_BASELINE_PYTHONPATH set, a second
qelm build (an older tree, say) runs as a third side.

    PYTHONPATH=build/rel/python $PY bench/queue/bench_rabbitmq.py [amqp-url] [rounds]

The URL defaults to QELM_TEST_AMQP_URL from build/rel/services.env.
"""

import json
import os
import statistics
import subprocess
import sys
import threading
import time
import uuid

SYSTEM_PYTHON = "/usr/bin/python3"
PAYLOAD = b"p" * 64
ROUND_TRIPS = 500
SENDS = 500
BATCH = 1000
RECEIVES = 2000
PREFETCH = 100
THREADS = 8

ROWS = [
    ("round_trip_us", "round trip (us)", "round_trip_us"),
    ("send_us", "one confirmed send (us)", "send_us"),
    ("batch_per_s", "send_batch of 1000 (msgs/s)", "batch_per_s"),
    ("receive_ack_per_s", "receive + ack, 1 thread (msgs/s)", "receive_ack_applied_per_s"),
    ("receive_ack_per_s", "  against pika's plain basic_ack", "receive_ack_plain_per_s"),
    ("ack_batch_per_s", "receive + ack_batch of 100 (msgs/s)", "receive_ack_plain_per_s"),
    ("threads_per_s", "8 threads receive + ack (msgs/s)", "threads_applied_per_s"),
]


def pika_side(url):
    import pika

    conn = pika.BlockingConnection(pika.URLParameters(url))
    ch = conn.channel()
    ch.confirm_delivery()
    q = "bench-pika-" + uuid.uuid4().hex
    ch.queue_declare(q, durable=True)
    props = pika.BasicProperties(delivery_mode=2)
    body = json.dumps({"id": str(uuid.uuid4()), "payload": list(PAYLOAD)}).encode()
    out = {"python": sys.version.split()[0]}

    deliveries = ch.consume(q, inactivity_timeout=30)
    t0 = time.perf_counter()
    for _ in range(ROUND_TRIPS):
        ch.basic_publish("", q, body, props, mandatory=True)
        method, _, _ = next(deliveries)
        ch.basic_ack(method.delivery_tag)
    out["round_trip_us"] = (time.perf_counter() - t0) / ROUND_TRIPS * 1e6
    ch.cancel()

    t0 = time.perf_counter()
    for _ in range(SENDS):
        ch.basic_publish("", q, body, props, mandatory=True)
    out["send_us"] = (time.perf_counter() - t0) / SENDS * 1e6
    ch.queue_purge(q)
    t0 = time.perf_counter()
    for _ in range(BATCH):
        ch.basic_publish("", q, body, props, mandatory=True)
    out["batch_per_s"] = BATCH / (time.perf_counter() - t0)
    ch.queue_purge(q)

    ch.basic_qos(prefetch_count=PREFETCH)
    for applied in (True, False):
        for _ in range(RECEIVES):
            ch.basic_publish("", q, body, props, mandatory=True)
        deliveries = ch.consume(q, inactivity_timeout=30)
        t0 = time.perf_counter()
        for _ in range(RECEIVES):
            method, _, _ = next(deliveries)
            ch.basic_ack(method.delivery_tag)
            if applied:
                ch.basic_qos(prefetch_count=PREFETCH)  # a round trip: the ack is known applied
        out["receive_ack_applied_per_s" if applied else "receive_ack_plain_per_s"] = RECEIVES / (
            time.perf_counter() - t0)
        ch.cancel()

    for _ in range(RECEIVES):
        ch.basic_publish("", q, body, props, mandatory=True)
    done = [0]
    lock = threading.Lock()
    ended = [0.0]
    ready = threading.Barrier(THREADS + 1)

    def worker():
        c = pika.BlockingConnection(pika.URLParameters(url))
        wch = c.channel()
        wch.basic_qos(prefetch_count=PREFETCH)
        ready.wait()
        for method, _, _ in wch.consume(q, inactivity_timeout=0.2):
            with lock:
                if done[0] >= RECEIVES:
                    break
            if method is None:
                continue
            wch.basic_ack(method.delivery_tag)
            wch.basic_qos(prefetch_count=PREFETCH)
            with lock:
                done[0] += 1
                if done[0] == RECEIVES:
                    ended[0] = time.perf_counter()
        c.close()

    t0 = run_threads([threading.Thread(target=worker) for _ in range(THREADS)], ready)
    out["threads_applied_per_s"] = RECEIVES / (ended[0] - t0)
    ch.queue_delete(q)
    conn.close()
    return out


def qelm_side(url):
    from qelm_queuetest import Backend, Message

    b = Backend("rabbitmq", "bench-qelm-" + uuid.uuid4().hex, url, receive_wait_ms=200)
    p = b.create_producer()
    out = {}
    c = b.create_consumer("bench")
    m = Message(PAYLOAD)
    t0 = time.perf_counter()
    for _ in range(ROUND_TRIPS):
        p.send(m)
        c.ack(c.receive().id)
    out["round_trip_us"] = (time.perf_counter() - t0) / ROUND_TRIPS * 1e6
    del c

    t0 = time.perf_counter()
    for _ in range(SENDS):
        p.send(m)
    out["send_us"] = (time.perf_counter() - t0) / SENDS * 1e6
    b.purge_queue()
    batch = [Message(PAYLOAD) for _ in range(BATCH)]
    t0 = time.perf_counter()
    p.send_batch(batch)
    out["batch_per_s"] = BATCH / (time.perf_counter() - t0)
    b.purge_queue()

    p.send_batch([Message(PAYLOAD) for _ in range(RECEIVES)])
    c = b.create_consumer("bench-receive")  # the backend's prefetch: 100
    t0 = time.perf_counter()
    for _ in range(RECEIVES):
        c.ack(c.receive().id)
    out["receive_ack_per_s"] = RECEIVES / (time.perf_counter() - t0)

    p.send_batch([Message(PAYLOAD) for _ in range(RECEIVES)])
    t0 = time.perf_counter()
    for _ in range(RECEIVES // 100):
        c.ack_batch([c.receive().id for _ in range(100)])
    out["ack_batch_per_s"] = RECEIVES / (time.perf_counter() - t0)
    del c

    p.send_batch([Message(PAYLOAD) for _ in range(RECEIVES)])
    consumers = [b.create_consumer(f"bench-t{i}") for i in range(THREADS)]
    done = [0]
    lock = threading.Lock()
    ended = [0.0]
    ready = threading.Barrier(THREADS + 1)

    def worker(consumer):
        ready.wait()
        while True:
            with lock:
                if done[0] >= RECEIVES:
                    return
            got = consumer.receive()
            if got is None:
                continue
            consumer.ack(got.id)
            with lock:
                done[0] += 1
                if done[0] == RECEIVES:
                    ended[0] = time.perf_counter()

    t0 = run_threads([threading.Thread(target=worker, args=(c,)) for c in consumers], ready)
    out["threads_per_s"] = RECEIVES / (ended[0] - t0)
    del consumers
    b.delete_queue()
    return out


def run_threads(threads, ready):
    """Starts the threads, waits until they are ready and joins them; returns the start of the timed part."""
    for t in threads:
        t.start()
    ready.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return t0


def default_url():
    here = os.path.dirname(os.path.abspath(__file__))
    env_file = os.path.join(here, "..", "..", "build", "rel", "services.env")
    url = os.environ.get("QELM_TEST_AMQP_URL")
    if not url and os.path.exists(env_file):
        for line in open(env_file, encoding="utf-8"):
            if line.startswith("QELM_TEST_AMQP_URL="):
                url = line.split("=", 1)[1].strip()
    return url or "amqp://guest:guest@127.0.0.1:5672/%2f"


def child(python, side, url, pythonpath=None):
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    for attempt in range(2):  # a side that fails (the broker under load) is run once more
        run = subprocess.run([python, os.path.abspath(__file__), side, url], capture_output=True, text=True, env=env)
        if run.returncode == 0:
            return json.loads(run.stdout)
        sys.stderr.write(f"{side} failed (attempt {attempt + 1}):\n{run.stderr}\n")
    raise SystemExit(f"{side} failed twice")


def main():
    url = sys.argv[1] if len(sys.argv) > 1 else default_url()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    baseline = os.environ.get("QELM_BASELINE_PYTHONPATH")
    sides = {"qelm": [], "pika": [], "baseline": []}
    loads = []
    for _ in range(rounds):
        loads.append(os.getloadavg()[0])
        sides["qelm"].append(child(sys.executable, "--qelm", url))
        sides["pika"].append(child(SYSTEM_PYTHON, "--pika", url))
        if baseline:
            sides["baseline"].append(child(sys.executable, "--qelm", url, baseline))

    def med(side, key):
        return statistics.median(r[key] for r in sides[side])

    def spread(side, key):
        values = [r[key] for r in sides[side]]
        return f"{min(values):.0f}-{max(values):.0f}"

    print(f"payload: {len(PAYLOAD)} bytes, persistent, confirmed; pika under Python {sides['pika'][0]['python']}; "
          f"{rounds} interleaved rounds, medians (ranges); load average per round: "
          + ", ".join(f"{x:.1f}" for x in loads) + f" on {os.cpu_count()} cores")
    head = f"{'operation':38} {'qelm':>18} {'pika':>18} {'speed q/p':>9}"
    if baseline:
        head += f" {'baseline':>18} {'speed q/b':>9}"
    print(head)
    for key, label, peer_key in ROWS:
        q, k = med("qelm", key), med("pika", peer_key)
        slower_is_better = key.endswith("_us")
        ratio = k / q if slower_is_better else q / k  # above 1: qelm is faster
        line = f"{label:38} {q:9.0f} ({spread('qelm', key):>7}) {k:9.0f} ({spread('pika', peer_key):>7}) {ratio:8.2f}x"
        if baseline:
            base = med("baseline", key)
            line += f" {base:9.0f} ({spread('baseline', key):>7}) {(base / q if slower_is_better else q / base):8.2f}x"
        print(line)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--pika":
        print(json.dumps(pika_side(sys.argv[2])))
    elif len(sys.argv) > 2 and sys.argv[1] == "--qelm":
        print(json.dumps(qelm_side(sys.argv[2])))
    else:
        main()
