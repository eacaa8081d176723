"""Per-call cost of validation from Python, against peers.

QELMSchemaValidator.validate_json of a five-member object against a schema of
`type` and `required`, against fastjsonschema and jsonschema given the parsed
document and given the text (with json.loads); QELMValidationModule.
validate_email against the same check written with `re` (the pattern and the
length bound). fastjsonschema and jsonschema are Debian's, for the system
Python: they run in a child /usr/bin/python3, which also times `re` and
json.loads so that the two interpreters can be told apart. Where the pure
Python peers import into this interpreter too, they are timed here as well.

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python $PY bench/validation/bench_validation.py
"""

import json
import os
import re
import subprocess
import sys
import timeit

SYSTEM_PYTHON = "/usr/bin/python3"
SCHEMA = {"type": "object", "required": ["id", "name", "email", "active", "tags"]}
DOCUMENT = {"id": 12345, "name": "Ada Lovelace", "email": "ada@example.com", "active": True, "tags": ["a", "b"]}
TEXT = json.dumps(DOCUMENT)
EMAIL = "ada.lovelace+bench@example.com"
EMAIL_RE = re.compile(r"^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$")


def re_email(value):
    return EMAIL_RE.search(value) is not None and len(value) <= 255


def per_call_ns(stmt, env, number=200_000, repeat=7):
    timer = timeit.Timer(stmt, globals=env)
    empty = timeit.Timer("pass", globals=env)
    best = min(timer.repeat(repeat=repeat, number=number))
    loop = min(empty.repeat(repeat=repeat, number=number))
    return (best - loop) / number * 1e9


def peer_rows():
    """Timings of the peers that import into this interpreter."""
    env = {"json": json, "TEXT": TEXT, "DOC": DOCUMENT, "re_email": re_email, "EMAIL": EMAIL}
    out = {"re": per_call_ns("re_email(EMAIL)", env), "json.loads": per_call_ns("json.loads(TEXT)", env)}
    try:
        import fastjsonschema
    except ImportError:
        pass
    else:
        env["fast"] = fastjsonschema.compile(SCHEMA)
        out["fastjsonschema"] = per_call_ns("fast(DOC)", env)
        out["fastjsonschema+loads"] = per_call_ns("fast(json.loads(TEXT))", env)
    try:
        import jsonschema
    except ImportError:
        pass
    else:
        validator = jsonschema.Draft7Validator(SCHEMA)
        env["v"] = validator
        out["jsonschema"] = per_call_ns("v.is_valid(DOC)", env, number=20_000)
        out["jsonschema+loads"] = per_call_ns("v.is_valid(json.loads(TEXT))", env, number=20_000)
    return out


def main():
    import qelm

    peer = json.loads(subprocess.run([SYSTEM_PYTHON, os.path.abspath(__file__), "--peer"], check=True,
                                     capture_output=True, text=True).stdout)
    validator = qelm.QELMSchemaValidator(json.dumps(SCHEMA))
    assert str(validator.validate_json(TEXT)) == "Validation passed"
    env = {"v": validator, "TEXT": TEXT, "M": qelm.QELMValidationModule, "EMAIL": EMAIL}
    qelm_json = per_call_ns("v.validate_json(TEXT)", env)
    qelm_email = per_call_ns("M.validate_email(EMAIL)", env)
    sys.path.append("/usr/lib/python3/dist-packages")  # Debian's peers, where they are pure Python
    here = peer_rows()

    py, peer_py = sys.version.split()[0], peer.pop("python")
    print(f"document: {len(TEXT)} bytes, 5 members; Python {py} here, {peer_py} for the peers ({SYSTEM_PYTHON})")
    print(f"{'operation':44} {'qelm ns':>9} {'peer ns':>10} {'qelm/peer':>10}")

    def row(label, a, b):
        print(f"{label:44} {a:9.0f} {b:10.0f} {a / b:10.2f}")

    print("validate_json of the text (type, required)")
    for name, label in [("fastjsonschema", "parsed document"), ("fastjsonschema+loads", "json.loads + validate"),
                        ("jsonschema", "parsed document"), ("jsonschema+loads", "json.loads + validate")]:
        for where, rows in [(peer_py, peer), (py, here)]:
            if name in rows:
                row(f"  vs {name.split('+')[0]}, {label}, {where}", qelm_json, rows[name])
    print(f"  (json.loads alone: {peer['json.loads']:.0f} ns on {peer_py}, {here['json.loads']:.0f} ns on {py})")
    print("validate_email")
    row(f"  vs re search + length, {peer_py}", qelm_email, peer["re"])
    row(f"  vs re search + length, {py}", qelm_email, here["re"])


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--peer":
        print(json.dumps({**peer_rows(), "python": sys.version.split()[0]}))
    else:
        main()
