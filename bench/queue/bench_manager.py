"""Queue manager lookups and the batch operations from Python (qelm_queuetest)
against their peers in the same interpreter: get_queue against a dict lookup,
and send_many + receive_batch + ack_batch of 100 messages on the memory
backend against the same loop on queue.Queue (put, get, task_done).

    PYTHONPATH=build/rel/python $PY bench/queue/bench_manager.py
"""

import queue
import time

from qelm_queuetest import Backend, Manager, Message

N = 100


def best(fn, rounds=7, reps=200):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(reps):
            fn()
        times.append((time.perf_counter() - start) / reps)
    return min(times)


def main():
    m = Manager("memory", "memory://localhost")
    m.create_queue("orders")
    table = {"orders": object()}
    get = m.get_queue
    lookup = table.get
    t_get = best(lambda: [get("orders") for _ in range(1000)]) / 1000
    t_dict = best(lambda: [lookup("orders") for _ in range(1000)]) / 1000

    b = Backend("memory", "bench")
    p, c = b.create_producer(), b.create_consumer("c")
    messages = [Message(b"x" * 64) for _ in range(N)]

    def qelm_cycle():
        p.send_many(messages)
        got = c.receive_batch(N)
        c.ack_batch([g.id for g in got])

    q = queue.Queue()

    def peer_cycle():
        for msg in messages:
            q.put(msg)
        got = [q.get_nowait() for _ in range(N)]
        for _ in got:
            q.task_done()

    t_qelm, t_peer = best(qelm_cycle), best(peer_cycle)
    print(f"get_queue        {t_get * 1e9:8.0f} ns   dict.get {t_dict * 1e9:6.0f} ns   ratio {t_get / t_dict:5.2f}")
    print(f"memory batch 100 {t_qelm * 1e6:8.1f} us   queue.Queue {t_peer * 1e6:6.1f} us   "
          f"ratio {t_qelm / t_peer:5.2f}")


if __name__ == "__main__":
    main()
