"""QELMHealthChecker with 1,000 HTTP endpoints on loopback, the peer in a
process of its own, over 10 one-second intervals.

Each endpoint is its own service, so its results are counted on their own:
every endpoint must be filed once per interval. Printed: the time of each
round (from its tick until the last endpoint of the round was filed), the
process CPU time per interval (checker threads and this script's polling),
the threads of the process, and the ratio of the first round's time to
aiohttp (system Python) probing the same 1,000 URLs once, all at once.

Run by hand against a Release build tree (from the source root), with
python3-aiohttp installed for the system Python:

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python $PY bench/service_mesh/bench_checker.py
"""

import os
import resource
import subprocess
import sys
import time

import qelm

HERE = os.path.dirname(os.path.abspath(__file__))
ENDPOINTS = 1000
INTERVALS = 10
SYSTEM_PYTHON = "/usr/bin/python3"


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def other_threads_cpu_seconds():
    """CPU time of every thread but the main one (the checker's threads)."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for tid in os.listdir("/proc/self/task"):
        if int(tid) == os.getpid():
            continue
        with open(f"/proc/self/task/{tid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / ticks


def threads():
    return len(os.listdir("/proc/self/task"))


def main():
    peer = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "http_peer.py")], stdout=subprocess.PIPE, text=True)
    try:
        port = int(peer.stdout.readline())
        urls = [f"http://127.0.0.1:{port}/e{i}" for i in range(ENDPOINTS)]
        services = [f"svc-{i}" for i in range(ENDPOINTS)]
        threads_before = threads()
        checker = qelm.QELMHealthChecker(1)
        cpu0 = cpu_seconds()
        t0 = time.perf_counter()
        for s, u in zip(services, urls):
            checker.start_health_check(s, u)
        start_calls = time.perf_counter() - t0
        rounds = []
        peak_threads = threads()
        for k in range(1, INTERVALS + 1):
            pending = list(services)
            while pending:
                pending = [s for s in pending if checker.get_service_health_summary(s).get_total_checks() < k]
                if pending:
                    time.sleep(0.005)
            rounds.append(time.perf_counter() - t0 - (k - 1))
            peak_threads = max(peak_threads, threads())
        # Once each per interval: the next round is not due yet.
        counts = [checker.get_service_health_summary(s).get_total_checks() for s in services]
        healthy = sum(checker.get_service_health_summary(s).get_healthy_checks() for s in services)
        elapsed = time.perf_counter() - t0
        cpu = cpu_seconds() - cpu0
        checker_cpu = other_threads_cpu_seconds()
        del checker
        threads_after = threads()

        probe = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "aiohttp_probe.py")], input="\n".join(urls),
                               capture_output=True, text=True, check=True)
        a_wall, a_cpu, a_healthy = probe.stdout.split()
        a_wall, a_cpu = float(a_wall), float(a_cpu)
    finally:
        peer.terminate()
        peer.wait()

    print(f"Python {sys.version.split()[0]}; {ENDPOINTS} HTTP endpoints on loopback, 1 s interval, "
          f"{INTERVALS} intervals; {os.cpu_count()} CPUs")
    print(f"start_health_check x{ENDPOINTS}: {start_calls * 1e3:.1f} ms")
    print("round times (ms): " + " ".join(f"{r * 1e3:.0f}" for r in rounds))
    print(f"results per endpoint after {INTERVALS} rounds: min {min(counts)} max {max(counts)}; "
          f"healthy {healthy} of {sum(counts)}")
    print(f"CPU: checker threads {checker_cpu:.2f} s ({checker_cpu / INTERVALS * 1e3:.0f} ms per interval, "
          f"{checker_cpu / INTERVALS / ENDPOINTS * 1e3:.3f} ms per probe); whole process {cpu:.2f} s over {elapsed:.1f} s "
          f"(this script's polling included)")
    print(f"threads: {threads_before} before, {peak_threads} at most while checking, {threads_after} after drop")
    print(f"aiohttp (system Python), the same {ENDPOINTS} once: {a_wall * 1e3:.0f} ms wall, {a_cpu * 1e3:.0f} ms CPU, "
          f"{a_healthy} healthy")
    print(f"first round qelm/aiohttp: {rounds[0] / a_wall:.2f}; "
          f"mean later round qelm/aiohttp: {sum(rounds[1:]) / len(rounds[1:]) / a_wall:.2f}")


if __name__ == "__main__":
    main()
