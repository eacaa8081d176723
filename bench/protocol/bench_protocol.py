"""Per-call cost of QELMProtocolManager.send_message from Python, against the
same three records (frame, delivery record, response) built in Python and
written with the standard json module or with ujson.

ujson is Debian's (python3-ujson), built for the system Python: it runs in a
child /usr/bin/python3, which also times the json module so that the two
interpreters can be told apart. Before timing, every peer's answer is checked
against qelm's (same members and values; timestamps aside).

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python $PY bench/protocol/bench_protocol.py
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cache"))
from bench_cache import per_call_ns  # noqa: E402  (the shared timing rule: best of 7, loop cost taken off)

SYSTEM_PYTHON = "/usr/bin/python3"
TARGET = "orders-service"
PAYLOADS = {"16 B": bytes(range(16)), "1 KiB": bytes(i % 256 for i in range(1024))}


class PythonProtocolManager:
    """The three records of a send, as a Python program would build them."""

    def __init__(self, dumps):
        self._dumps = dumps
        self._sequence = 0
        self.bytes_sent = 0
        self.bytes_received = 0

    def send_message(self, target, data):
        timestamp = time.time_ns() // 1_000_000
        sequence = self._sequence
        self._sequence += 1
        dumps = self._dumps
        frame = {
            "header": {"version": 1, "frame_type": "Data", "sequence_number": sequence, "length": len(data),
                       "timestamp": timestamp, "flags": 0, "auth_tag_offset": 0},
            "payload": list(data),
            "source_id": "protocol_manager",
            "target_id": target,
        }
        self.bytes_sent += len(dumps(frame).encode())
        record = dumps({
            "status": "delivered", "target": target, "source": "protocol_manager", "sequence": sequence,
            "timestamp": timestamp, "frame_type": "Data", "payload_size": len(data), "protocol": "Global",
            "delivery": {"delivered_at": timestamp, "hops": 1, "route": ["protocol_manager", target]},
        }).encode()
        self.bytes_received += len(record)
        return dumps({"success": True, "sequence_number": sequence, "target_id": target,
                      "response_data": list(record), "timestamp": timestamp}).encode()


def json_dumps(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def peers():
    out = {"json": PythonProtocolManager(json_dumps)}
    try:
        import ujson
    except ImportError:
        return out
    out["ujson"] = PythonProtocolManager(lambda obj: ujson.dumps(obj, ensure_ascii=False, escape_forward_slashes=False))
    return out


def without_timestamps(response):
    r = json.loads(response)
    record = json.loads(bytes(r.pop("response_data")))
    r.pop("timestamp")
    record.pop("timestamp")
    record["delivery"].pop("delivered_at")
    return r, record


def time_managers(managers):
    out = {}
    for name, m in managers.items():
        for label, data in PAYLOADS.items():
            number = 200_000 if len(data) < 100 else 20_000
            out[f"{name} {label}"] = per_call_ns("m.send_message(T, D)", {"m": m, "T": TARGET, "D": data}, number)
    return out


def peer_main():
    """Child mode, under the system Python: the json module and ujson."""
    managers = peers()
    answers = {name: [m.send_message(TARGET, d).decode() for d in PAYLOADS.values()] for name, m in managers.items()}
    out = time_managers(managers)
    out["answers"] = answers
    out["python"] = sys.version.split()[0]
    print(json.dumps(out))


def main():
    import qelm

    peer = json.loads(subprocess.run([SYSTEM_PYTHON, os.path.abspath(__file__), "--peer"], check=True,
                                     capture_output=True, text=True).stdout)
    if not any(k.startswith("ujson") for k in peer):
        sys.exit(f"ujson is missing for {SYSTEM_PYTHON}: install python3-ujson (scripts/install-deps)")

    m = qelm.QELMProtocolManager()
    here = {"qelm": m, **peers()}
    expected = [without_timestamps(m.send_message(TARGET, d)) for d in PAYLOADS.values()]
    answers = {name: [x.send_message(TARGET, d) for d in PAYLOADS.values()] for name, x in here.items() if x is not m}
    answers.update({f"{name} {peer['python']}": [a.encode() for a in v] for name, v in peer["answers"].items()})
    for name, got in answers.items():
        # qelm's first sends were 0 and 1, each peer's too.
        if [without_timestamps(a) for a in got] != expected:
            sys.exit(f"{name} builds other records than qelm")

    mine = time_managers(here)
    py = sys.version.split()[0]
    print(f"send_message to {TARGET!r}; Python {py} here, {peer['python']} for ujson ({SYSTEM_PYTHON})")
    print(f"{'payload':8} {'peer':22} {'qelm ns':>9} {'peer ns':>9} {'qelm/peer':>10}")
    for label in PAYLOADS:
        q = mine[f"qelm {label}"]
        for name, ns in [(f"json, {py}", mine[f"json {label}"]), (f"json, {peer['python']}", peer[f"json {label}"]),
                         (f"ujson, {peer['python']}", peer[f"ujson {label}"])]:
            print(f"{label:8} {name:22} {q:9.0f} {ns:9.0f} {q / ns:10.3f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--peer":
        peer_main()
    else:
        main()
