"""The RabbitMQ backend from Python (qelm_queuetest) against pika on the same
broker, both with persistent messages and publisher confirms: one round trip
(send, receive, ack), a batch of 1000 sends (qelm's send_batch waits once
for all confirms; pika's BlockingChannel waits for each), and one consumer
thread taking and acking 2000 waiting messages at prefetch 100 (qelm's ack
returns once the broker is known to have it; pika's basic_ack does not wait).

pika is Debian's, for the system Python: it runs in a child /usr/bin/python3.

    PYTHONPATH=build/rel/python $PY bench/queue/bench_rabbitmq.py [amqp-url]

The URL defaults to QELM_TEST_AMQP_URL from build/rel/services.env.
"""

import json
import os
import subprocess
import sys
import time
import uuid

SYSTEM_PYTHON = "/usr/bin/python3"
PAYLOAD = b"p" * 64
ROUND_TRIPS = 1000
BATCH = 1000
RECEIVES = 2000
PREFETCH = 100


def peer_main(url):
    import pika

    conn = pika.BlockingConnection(pika.URLParameters(url))
    ch = conn.channel()
    ch.confirm_delivery()
    q = "bench-pika-" + uuid.uuid4().hex
    ch.queue_declare(q, durable=True)
    props = pika.BasicProperties(delivery_mode=2)
    body = json.dumps({"id": str(uuid.uuid4()), "payload": list(PAYLOAD)}).encode()
    deliveries = ch.consume(q, inactivity_timeout=30)

    t0 = time.perf_counter()
    for _ in range(ROUND_TRIPS):
        ch.basic_publish("", q, body, props, mandatory=True)
        method, _, _ = next(deliveries)
        ch.basic_ack(method.delivery_tag)
    round_trip = (time.perf_counter() - t0) / ROUND_TRIPS * 1e9
    ch.cancel()

    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(BATCH):
            ch.basic_publish("", q, body, props, mandatory=True)
        best = min(best, time.perf_counter() - t0)
        ch.queue_purge(q)

    ch.basic_qos(prefetch_count=PREFETCH)
    for _ in range(RECEIVES):
        ch.basic_publish("", q, body, props, mandatory=True)
    deliveries = ch.consume(q, inactivity_timeout=30)
    t0 = time.perf_counter()
    for _ in range(RECEIVES):
        method, _, _ = next(deliveries)
        ch.basic_ack(method.delivery_tag)
    receive_ack = RECEIVES / (time.perf_counter() - t0)
    ch.cancel()
    ch.queue_delete(q)
    conn.close()
    print(json.dumps({"round_trip": round_trip, "batch_per_s": BATCH / best, "receive_ack_per_s": receive_ack,
                      "python": sys.version.split()[0]}))


def default_url():
    here = os.path.dirname(os.path.abspath(__file__))
    env_file = os.path.join(here, "..", "..", "build", "rel", "services.env")
    url = os.environ.get("QELM_TEST_AMQP_URL")
    if not url and os.path.exists(env_file):
        for line in open(env_file, encoding="utf-8"):
            if line.startswith("QELM_TEST_AMQP_URL="):
                url = line.split("=", 1)[1].strip()
    return url or "amqp://guest:guest@127.0.0.1:5672/%2f"


def main():
    from qelm_queuetest import Backend, Message

    url = sys.argv[1] if len(sys.argv) > 1 else default_url()
    peer = json.loads(subprocess.run([SYSTEM_PYTHON, os.path.abspath(__file__), "--peer", url],
                                     check=True, capture_output=True, text=True).stdout)

    b = Backend("rabbitmq", "bench-qelm-" + uuid.uuid4().hex, url)
    p, c = b.create_producer(), b.create_consumer("bench")
    m = Message(PAYLOAD)
    t0 = time.perf_counter()
    for _ in range(ROUND_TRIPS):
        p.send(m)
        c.ack(c.receive().id)
    round_trip = (time.perf_counter() - t0) / ROUND_TRIPS * 1e9
    del c

    batch = [Message(PAYLOAD) for _ in range(BATCH)]
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        p.send_batch(batch)
        best = min(best, time.perf_counter() - t0)
        b.purge_queue()

    p.send_batch([Message(PAYLOAD) for _ in range(RECEIVES)])
    c = b.create_consumer("bench-receive")  # the backend's prefetch: 100
    t0 = time.perf_counter()
    for _ in range(RECEIVES):
        c.ack(c.receive().id)
    receive_ack = RECEIVES / (time.perf_counter() - t0)
    del c
    b.delete_queue()

    print(f"payload: {len(PAYLOAD)} bytes, persistent, confirmed; pika under Python {peer['python']}")
    print(f"{'operation':36} {'qelm':>12} {'pika':>12} {'qelm/pika':>10}")
    print(f"{'round trip (ns)':36} {round_trip:12.0f} {peer['round_trip']:12.0f} {round_trip / peer['round_trip']:10.2f}")
    rate = BATCH / best
    print(f"{'send_batch of 1000 (messages/s)':36} {rate:12.0f} {peer['batch_per_s']:12.0f} "
          f"{rate / peer['batch_per_s']:10.2f}")
    print(f"{'receive + ack, prefetch 100 (msgs/s)':36} {receive_ack:12.0f} {peer['receive_ack_per_s']:12.0f} "
          f"{receive_ack / peer['receive_ack_per_s']:10.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--peer":
        peer_main(sys.argv[2])
    else:
        main()
