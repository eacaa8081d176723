"""Per-call cost of QELMJWTManager issuing and validating from Python, against PyJWT.

Both sides issue the same claims (sub, exp, iat, two roles, two permissions)
signed with HS256 under the same secret, and validate a token with 60 s of
leeway. PyJWT is Debian's (python3-jwt), for the system Python: it runs in a
child /usr/bin/python3, and the ratios are printed in one run.

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python $PY bench/auth/bench_jwt.py
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cache"))
from bench_cache import SYSTEM_PYTHON, per_call_ns  # noqa: E402  (one timing helper for the Python benchmarks)

SECRET = "bench-secret-0123456789abcdef"
USER = "user-1234"
ROLES = ["admin", "editor"]
PERMISSIONS = ["doc:read", "doc:write"]
EXPIRY = 3600


def peer_main():
    """Child mode, under the system Python: PyJWT."""
    import time

    import jwt

    def generate():
        now = int(time.time())
        return jwt.encode({"sub": USER, "exp": now + EXPIRY, "iat": now, "roles": ROLES, "permissions": PERMISSIONS},
                          SECRET, algorithm="HS256")

    token = generate()
    decode = jwt.decode
    env = {"generate": generate, "decode": decode, "token": token, "SECRET": SECRET}
    claims = decode(token, SECRET, algorithms=["HS256"], leeway=60)
    assert claims["roles"] == ROLES and claims["sub"] == USER
    out = {
        "generate": per_call_ns("generate()", env, 100_000),
        "validate": per_call_ns("decode(token, SECRET, algorithms=['HS256'], leeway=60)", env, 100_000),
        "python": sys.version.split()[0],
        "pyjwt": jwt.__version__,
    }
    print(json.dumps(out))


def main():
    import qelm

    peer = json.loads(subprocess.run([SYSTEM_PYTHON, os.path.abspath(__file__), "--peer"], check=True,
                                     capture_output=True, text=True).stdout)
    m = qelm.QELMJWTManager(SECRET, EXPIRY)
    token = m.py_generate_token(USER, ROLES, PERMISSIONS)
    env = {"m": m, "token": token, "USER": USER, "ROLES": ROLES, "PERMISSIONS": PERMISSIONS}
    ours = {
        "generate": per_call_ns("m.py_generate_token(USER, ROLES, PERMISSIONS)", env, 200_000),
        "validate": per_call_ns("m.py_validate_token(token)", env, 200_000),
    }
    print(f"HS256, {len(token)}-character token; Python {sys.version.split()[0]} here, "
          f"PyJWT {peer['pyjwt']} on {peer['python']} ({SYSTEM_PYTHON})")
    print(f"{'operation':22} {'qelm ns':>9} {'PyJWT ns':>9} {'qelm/PyJWT':>11}")
    for op, label in [("generate", "py_generate_token"), ("validate", "py_validate_token")]:
        print(f"{label:22} {ours[op]:9.0f} {peer[op]:9.0f} {ours[op] / peer[op]:11.3f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--peer":
        peer_main()
    else:
        main()
