"""Per-call cost of binding-layer methods against equivalent pure-Python methods.

Run by hand against a build tree (a Release build gives the real figures):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm qelm_bindtest
    PYTHONPATH=build/rel/python $PY bench/python_bind/bench_calls.py
"""

import timeit

import qelm_bindtest as bt


class PyProbe:
    __slots__ = ("value",)

    def __init__(self):
        self.value = 0

    def noop(self):
        pass

    def add3(self, a, b, c):
        return a + b + c


def per_call_ns(stmt, env, number=2_000_000, repeat=7):
    timer = timeit.Timer(stmt, globals=env)
    loop = timeit.Timer("pass", globals=env)
    best = min(timer.repeat(repeat=repeat, number=number))
    empty = min(loop.repeat(repeat=repeat, number=number))
    return (best - empty) / number * 1e9


def main():
    env = {"n": bt.Probe(), "p": PyProbe(), "x": 5}
    rows = [
        ("no-op method", "n.noop()", "p.noop()"),
        ("3 positional ints", "n.add3(1, 2, 3)", "p.add3(1, 2, 3)"),
        ("3 ints, one by keyword", "n.add3(1, 2, c=3)", "p.add3(1, 2, c=3)"),
        ("field read", "n.value", "p.value"),
        ("field write", "n.value = 7", "p.value = 7"),
    ]
    baseline = per_call_ns("x.bit_length()", env)
    print(f"{'call':26} {'qelm ns':>9} {'Python ns':>10} {'ratio':>7}")
    for label, native, python in rows:
        a = per_call_ns(native, env)
        b = per_call_ns(python, env)
        print(f"{label:26} {a:9.1f} {b:10.1f} {a / b:7.2f}")
    print(f"{'builtin int.bit_length()':26} {baseline:9.1f}")


if __name__ == "__main__":
    main()
