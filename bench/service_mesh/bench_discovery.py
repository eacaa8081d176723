"""Per-call cost of QELMServiceMesh.discover_service from Python, against a
pure-Python registry.

discover_service is timed for a service with 1 and 10 healthy endpoints
among 1,000 services: from the cache (hit), and right after a health update
(which drops the service's cache entry, so the registry is read again). The
baseline is the same registry in pure Python, in this interpreter: a dict
from service name to a list of __slots__ records plus a dict cache, returning
new copies of the records on every discovery, as the mesh does.

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python $PY bench/service_mesh/bench_discovery.py
"""

import os
import sys
import time

import qelm

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cache"))
from bench_cache import per_call_ns  # noqa: E402  (one timing helper for the Python benchmarks)

SERVICES = 1000
TTL = 30.0


class Endpoint:
    __slots__ = ("service_name", "endpoint", "weight", "metadata", "health_status", "last_health_check")

    def __init__(self, service_name, endpoint, weight, metadata=None, health_status="Unknown", last=None):
        self.service_name = service_name
        self.endpoint = endpoint
        self.weight = weight
        self.metadata = dict(metadata or {})
        self.health_status = health_status
        self.last_health_check = last if last is not None else time.time()

    def copy(self):
        return Endpoint(self.service_name, self.endpoint, self.weight, self.metadata, self.health_status,
                        self.last_health_check)


class Registry:
    def __init__(self):
        self.registry = {}
        self.cache = {}

    def register_service(self, service_name, endpoint, weight):
        if not service_name or not endpoint or weight == 0:
            raise RuntimeError("invalid registration")
        self.registry.setdefault(service_name, []).append(Endpoint(service_name, endpoint, weight))

    def update_service_health(self, service_name, endpoint, is_healthy):
        for e in self.registry.get(service_name, ()):
            if e.endpoint == endpoint:
                e.health_status = "Healthy" if is_healthy else "Unhealthy"
                e.last_health_check = time.time()
                self.cache.pop(service_name, None)
                return

    def discover_service(self, service_name):
        entry = self.cache.get(service_name)
        now = time.monotonic()
        if entry is not None and now < entry[1]:
            return [e.copy() for e in entry[0]]
        endpoints = self.registry.get(service_name)
        if endpoints is None:
            raise RuntimeError(f"Service '{service_name}' not found")
        healthy = [e.copy() for e in endpoints if e.health_status == "Healthy"]
        if not healthy:
            raise RuntimeError(f"No healthy endpoints for service '{service_name}'")
        self.cache[service_name] = ([e.copy() for e in healthy], time.monotonic() + TTL)
        return healthy


def fill(store):
    # Service i holds 1 + i % 10 healthy endpoints: "svc-0" one, "svc-9" ten.
    for i in range(SERVICES):
        for j in range(1 + i % 10):
            endpoint = f"127.0.0.1:{1 + j}"  # closed loopback ports: each check is refused at once
            store.register_service(f"svc-{i}", endpoint, 1)
            store.update_service_health(f"svc-{i}", endpoint, True)


def main():
    config = qelm.QELMServiceMeshConfig()
    # The default configuration checks every endpoint it registers, every 30 s,
    # on the checker's own threads (results never touch the registry).
    mesh = qelm.QELMServiceMesh(config)
    reg = Registry()
    fill(mesh)
    fill(reg)
    for store in (mesh, reg):
        assert len(store.discover_service("svc-0")) == 1 and len(store.discover_service("svc-9")) == 10
    env = {"m": mesh, "d": reg}
    rows = []
    for n, svc in ((1, "svc-0"), (10, "svc-9")):
        first = "127.0.0.1:1"
        rows.append((f"discover, {n} endpoint(s), cache hit", f"m.discover_service('{svc}')",
                     f"d.discover_service('{svc}')"))
        rows.append((f"update + discover, {n} endpoint(s)",
                     f"m.update_service_health('{svc}', '{first}', True); m.discover_service('{svc}')",
                     f"d.update_service_health('{svc}', '{first}', True); d.discover_service('{svc}')"))
    print(f"Python {sys.version.split()[0]}; {SERVICES} services holding 1 to 10 healthy endpoints each")
    print(f"{'operation':40} {'qelm ns':>9} {'python ns':>10} {'qelm/python':>12}")
    for label, ours, theirs in rows:
        a = per_call_ns(ours, env, 100_000)
        b = per_call_ns(theirs, env, 100_000)
        print(f"{label:40} {a:9.0f} {b:10.0f} {a / b:12.2f}")


if __name__ == "__main__":
    main()
