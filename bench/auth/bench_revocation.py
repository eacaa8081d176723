"""QELMJWTRevocationList.is_revoked from Python against a Python method doing `token in self.s`, side by side.

Both hold the same 1,000 revoked HS256 tokens (sub, exp, iat, two roles, two
permissions; about 250 bytes each) and check another such token that is not
revoked, then a revoked one. Interleaved rounds, the median of nine, ratio =
peer time / qelm time; this interpreter runs both.

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python $PY bench/auth/bench_revocation.py
"""

import os
import sys

import qelm

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peer_rounds import print_rows  # noqa: E402

SECRET = "bench-secret-0123456789abcdef"
ROLES = ["admin", "editor"]
PERMISSIONS = ["doc:read", "doc:write"]
REVOKED = 1000


class SetList:
    """The peer: a set of revoked tokens behind a method."""

    def __init__(self, tokens):
        self.s = set(tokens)

    def is_revoked(self, token):
        return token in self.s


def main():
    jwt = qelm.QELMJWTManager(SECRET, 3600)
    revoked = [jwt.py_generate_token(f"revoked-{i}", ROLES, PERMISSIONS) for i in range(REVOKED)]
    token = jwt.py_generate_token("user-1234", ROLES, PERMISSIONS)
    rl = qelm.QELMJWTRevocationList()
    for t in revoked:
        rl.revoke_token(t, "u", None, 3600)
    peer = SetList(revoked)
    hit = revoked[REVOKED // 2]
    for check in (rl, peer):
        assert not check.is_revoked(token) and check.is_revoked(hit)

    env = {"rl": rl, "peer": peer, "TOKEN": token, "HIT": hit}
    rows = [
        ("is_revoked, 1,000 revoked, token not revoked", "rl.is_revoked(TOKEN)", "peer.is_revoked(TOKEN)", 1.0),
        ("is_revoked, 1,000 revoked, token revoked", "rl.is_revoked(HIT)", "peer.is_revoked(HIT)", None),
    ]
    print(f"Python {sys.version.split()[0]}; token of {len(token)} bytes; median of 9 interleaved rounds")
    print_rows(rows, env, 500_000)


if __name__ == "__main__":
    main()
