"""A resource allocation as a plain-Python dataclass: created with
datetime.now(timezone.utc), its expiry as isoformat() and its str. Run by
bench_pools.py under the system Python (3.11); prints the best time of one
create + expires_at + str in nanoseconds."""

import sys
import timeit
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone


@dataclass
class Request:
    request_id: str
    device_type: str
    required_capabilities: dict = field(default_factory=dict)
    priority: int = 5
    timeout_secs: int = 60


@dataclass
class Allocation:
    allocation_id: str
    device_id: str
    device_name: str
    request: Request
    allocated_at: datetime = None
    expires_at: datetime = None

    @classmethod
    def create(cls, allocation_id, device_id, device_name, request):
        now = datetime.now(timezone.utc)
        return cls(allocation_id, device_id, device_name, request, now, now + timedelta(seconds=request.timeout_secs))

    def __str__(self):
        return (f"QELMResourceAllocation(id: {self.allocation_id}, device: {self.device_name} ({self.device_id}), "
                f"expires: {self.expires_at:%Y-%m-%d %H:%M:%S.%f} UTC)")


def main():
    number = int(sys.argv[1])
    env = {"Allocation": Allocation, "r": Request("r1", "GPU")}
    stmt = "a = Allocation.create('a1', 'd1', 'gpu0', r); a.expires_at.isoformat(); str(a)"
    best = min(timeit.Timer(stmt, globals=env).repeat(repeat=7, number=number))
    loop = min(timeit.Timer("pass", globals=env).repeat(repeat=7, number=number))
    print(int((best - loop) / number * 1e9))


if __name__ == "__main__":
    main()
