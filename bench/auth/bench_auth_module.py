"""Per-call cost of the authentication module's validate_jwt_token with 1,000
revocations stored, against PyJWT's decode followed by a lookup in a Python
set of 1,000 revoked tokens.

Both sides check the same kind of token (HS256, sub, exp, iat, two roles, two
permissions) that is not revoked. Ours is qelm_authtest.AuthModule (the
module's own method bodies, with a revocation list Python can fill). PyJWT is
Debian's (python3-jwt), for the system Python: it runs in a child
/usr/bin/python3, and the ratio is printed in one run.

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python $PY bench/auth/bench_auth_module.py
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cache"))
from bench_cache import SYSTEM_PYTHON, per_call_ns  # noqa: E402  (one timing helper for the Python benchmarks)

SECRET = "bench-secret-0123456789abcdef"
ROLES = ["admin", "editor"]
PERMISSIONS = ["doc:read", "doc:write"]
EXPIRY = 3600
REVOKED = 1000


def peer_main():
    """Child mode, under the system Python: PyJWT and a set."""
    import jwt

    def generate(user):
        now = int(time.time())
        return jwt.encode({"sub": user, "exp": now + EXPIRY, "iat": now, "roles": ROLES, "permissions": PERMISSIONS},
                          SECRET, algorithm="HS256")

    revoked = {generate(f"revoked-{i}") for i in range(REVOKED)}
    token = generate("user-1234")

    def validate(token):
        try:
            jwt.decode(token, SECRET, algorithms=["HS256"], leeway=60)
        except jwt.PyJWTError:
            return False
        return token not in revoked

    assert validate(token) and not validate(next(iter(revoked)))
    out = {
        "validate": per_call_ns("validate(token)", {"validate": validate, "token": token}, 100_000),
        "python": sys.version.split()[0],
        "pyjwt": jwt.__version__,
    }
    print(json.dumps(out))


def main():
    from qelm_authtest import AuthModule, Clock

    peer = json.loads(subprocess.run([SYSTEM_PYTHON, os.path.abspath(__file__), "--peer"], check=True,
                                     capture_output=True, text=True).stdout)
    m = AuthModule(SECRET, Clock(int(time.time())))
    for i in range(REVOKED):
        user = f"revoked-{i}"
        m.revoke_token(m.generate_test_token(user, ROLES, PERMISSIONS), user)
    token = m.generate_test_token("user-1234", ROLES, PERMISSIONS)
    assert m.validate_jwt_token(token)
    ours = per_call_ns("m.validate_jwt_token(token)", {"m": m, "token": token}, 200_000)
    print(f"HS256, {len(token)}-character token, {REVOKED} revocations stored; Python {sys.version.split()[0]} here, "
          f"PyJWT {peer['pyjwt']} + set on {peer['python']} ({SYSTEM_PYTHON})")
    print(f"{'operation':22} {'qelm ns':>9} {'peer ns':>9} {'qelm/peer':>10}")
    print(f"{'validate_jwt_token':22} {ours:9.0f} {peer['validate']:9.0f} {ours / peer['validate']:10.3f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--peer":
        peer_main()
    else:
        main()
