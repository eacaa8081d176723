"""Per-call cost of QELMTrafficManager from Python, against a dict of lists.

get_traffic_routes is timed for a source service holding 1 and 10 routes
among 1,000 source services, and add_traffic_route followed by
remove_traffic_route of that route as one pair. The baseline is the same
store in pure Python: a dict from source service to a list of __slots__
records, copying a route when it is added and returning new copies on every
read, as the traffic manager does; it runs in this interpreter.

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python $PY bench/gateway/bench_traffic.py
"""

import os
import sys

import qelm

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cache"))
from bench_cache import per_call_ns  # noqa: E402  (one timing helper for the Python benchmarks)

SOURCES = 1000


class Route:
    __slots__ = ("name", "source_service", "destination_service", "match_criteria", "action")

    def __init__(self, name, source_service, destination_service, match_criteria=None, action=None):
        self.name = name
        self.source_service = source_service
        self.destination_service = destination_service
        self.match_criteria = match_criteria  # immutable values: copies may share them
        self.action = action

    def copy(self):
        return Route(self.name, self.source_service, self.destination_service, self.match_criteria, self.action)

    def get_name(self):
        return self.name


class DictOfLists:
    def __init__(self):
        self.routes = {}

    def add_traffic_route(self, route):
        route = route.copy()
        routes = self.routes.get(route.source_service)
        if routes is None:
            self.routes[route.source_service] = [route]
        else:
            routes.append(route)

    def get_traffic_routes(self, service_name):
        routes = self.routes.get(service_name)
        return [r.copy() for r in routes] if routes else []

    def remove_traffic_route(self, source_service, route_name):
        routes = self.routes.get(source_service)
        if routes is None:
            return
        kept = [r for r in routes if r.name != route_name]
        if kept:
            self.routes[source_service] = kept
        else:
            del self.routes[source_service]


def fill(store, make):
    # Source i holds 1 + i % 10 routes: "svc-0" one, "svc-9" ten.
    for i in range(SOURCES):
        for j in range(1 + i % 10):
            store.add_traffic_route(make(f"route-{j}", f"svc-{i}", f"dest-{j}"))


def main():
    m = qelm.QELMTrafficManager(True)
    d = DictOfLists()
    fill(m, qelm.QELMTrafficRoute)
    fill(d, Route)
    for store in (m, d):
        assert len(store.get_traffic_routes("svc-0")) == 1 and len(store.get_traffic_routes("svc-9")) == 10
    env = {"m": m, "d": d, "qr": qelm.QELMTrafficRoute("extra", "svc-5", "dest"), "pr": Route("extra", "svc-5", "dest")}
    rows = [
        ("get_traffic_routes, 1 route", "m.get_traffic_routes('svc-0')", "d.get_traffic_routes('svc-0')"),
        ("get_traffic_routes, 10 routes", "m.get_traffic_routes('svc-9')", "d.get_traffic_routes('svc-9')"),
        ("add + remove (6 routes)", "m.add_traffic_route(qr); m.remove_traffic_route('svc-5', 'extra')",
         "d.add_traffic_route(pr); d.remove_traffic_route('svc-5', 'extra')"),
    ]
    print(f"Python {sys.version.split()[0]}; {SOURCES} source services holding 1 to 10 routes each")
    print(f"{'operation':32} {'qelm ns':>9} {'dict ns':>9} {'qelm/dict':>10}")
    for label, ours, theirs in rows:
        a = per_call_ns(ours, env, 200_000)
        b = per_call_ns(theirs, env, 200_000)
        print(f"{label:32} {a:9.0f} {b:9.0f} {a / b:10.2f}")


if __name__ == "__main__":
    main()
