"""json.load plus flattening to dotted keys, timed under the system Python.

Prints one JSON object: the best time per load in nanoseconds and the flat
map, for bench_config_load to compare with its own load.

    /usr/bin/python3 bench/config/peer_json_load.py FILE
"""

import json
import sys
import timeit


def text(v):
    if v is True:
        return "true"
    if v is False:
        return "false"
    if v is None:
        return ""
    return v if isinstance(v, str) else repr(v)


def flatten(v, prefix, out):
    if isinstance(v, dict):
        for k, item in v.items():
            flatten(item, f"{prefix}.{k}" if prefix else k, out)
    elif isinstance(v, list):
        for i, item in enumerate(v):
            flatten(item, f"{prefix}.{i}", out)
    else:
        out[prefix] = text(v)


def load(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    out = {}
    flatten(doc, "", out)
    return out


def main():
    path = sys.argv[1]
    number = 200
    best = min(timeit.repeat(lambda: load(path), number=number, repeat=7)) / number
    print(json.dumps({"python": sys.version.split()[0], "ns": best * 1e9, "flat": load(path)}))


if __name__ == "__main__":
    main()
