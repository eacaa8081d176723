"""YAML configuration loads of six shapes at 8 and 32 MB: qelm's load
(yaml_load_bench, best of 2) beside PyYAML's C loader (yaml.CLoader,
load_all of every document, one round) in one run, in CPU time (a loaded
machine stretches the wall clock, not the work), with each process's peak
resident memory. With --old, a second yaml_load_bench (another build of the
reader) runs on the same files.

    /usr/bin/python3 bench/config/bench_yaml_load.py build/rel/bench/config/yaml_load_bench [--old PATH]
"""

import json
import os
import subprocess
import sys
import tempfile

SIZES = (8 << 20, 32 << 20)


def block_mappings(i):
    return f"service{i}:\n  host: host{i}.example\n  port: {i % 65536}\n  enabled: true\n"


def flow_mappings(i):
    return f"- {{name: item{i}, weight: {i}.5, tags: [a, b]}}\n"


def literal_scalars(i):
    line = "x" * 76
    return f"text{i}: |\n" + "".join(f"  {line}\n" for _ in range(100))


def documents(i):
    return f"---\nkey{i}: value{i}\n"


def deep_nesting(i):
    depth = 200
    return "---\n" + "".join(" " * d + f"k{d}:\n" for d in range(depth)) + " " * depth + f"v{i}\n"


def aliases(i):
    return f"alias{i}: *base\n"


SHAPES = [
    ("block mappings", "", block_mappings),
    ("sequence of flow mappings", "items:\n", flow_mappings),
    ("long literal scalars", "", literal_scalars),
    ("many documents", "", documents),
    ("deep nesting (200 levels)", "", deep_nesting),
    ("many aliases", "base: &base {host: h, port: 1}\n", aliases),
]

PYYAML = """
import resource, sys, time, yaml
best = None
for _ in range(1):
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    start = time.process_time_ns()
    docs = list(yaml.load_all(data, Loader=yaml.CLoader))
    took = time.process_time_ns() - start
    best = took if best is None else min(best, took)
    del docs
print(best, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def write(path, head, unit, size):
    with open(path, "w") as f:
        f.write(head)
        written, i, chunk = len(head), 0, []
        while written < size:
            chunk.append(unit(i))
            written += len(chunk[-1])
            i += 1
            if len(chunk) == 1000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))
    return os.path.getsize(path)


def ours(binary, path):
    out = subprocess.run([binary, path, "2"], capture_output=True, text=True)
    r = json.loads(out.stdout)
    if "error" in r:
        return f"error: {r['error'][:60]}", ""
    return f"{r['ns'] / 1e6:8.0f} ms", f"{r['max_rss_kb'] / 1024:6.0f} MB"


def pyyaml(path):
    out = subprocess.run(["/usr/bin/python3", "-c", PYYAML, path], capture_output=True, text=True, check=True)
    ns, rss = out.stdout.split()
    return f"{int(ns) / 1e6:8.0f} ms", f"{int(rss) / 1024:6.0f} MB"


def main():
    binary = sys.argv[1]
    old = sys.argv[sys.argv.index("--old") + 1] if "--old" in sys.argv else None
    columns = ["shape", "size", "qelm", "peak"] + (["old", "peak"] if old else []) + ["CLoader", "peak"]
    print(" | ".join(columns))
    with tempfile.TemporaryDirectory() as scratch:
        for name, head, unit in SHAPES:
            for size in SIZES:
                path = os.path.join(scratch, "bench.yaml")
                real = write(path, head, unit, size)
                row = [name, f"{real / (1 << 20):.1f} MB", *ours(binary, path)]
                if old:
                    row += ours(old, path)
                row += pyyaml(path)
                print(" | ".join(row), flush=True)


if __name__ == "__main__":
    main()
