"""Per-call cost of QELMPermissionManager checks from Python, against a dict of sets.

The user holds two roles. has_permission is timed for a hit that only the
second role visited grants, and for a miss (both roles visited);
has_all_permissions for five held ids, two granted by the first role and three
by the second. The baseline is the same checks written in pure Python over a
dict of sets, visiting the roles in the same order, run by this interpreter.

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python python3.13 bench/auth/bench_permissions.py
"""

import os
import sys

import qelm

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cache"))
from bench_cache import per_call_ns  # noqa: E402  (one timing helper for the Python benchmarks)

FIRST = ["doc:read", "doc:list"]
SECOND = ["report:read", "report:write", "report:export"]
FIVE = ["doc:read", "report:read", "doc:list", "report:write", "report:export"]
HIT = "report:write"
MISS = "billing:read"


class DictOfSets:
    """The pure-Python baseline: role id to a set of ids, user id to role ids."""

    def __init__(self):
        self.roles = {}
        self.user_roles = {}

    def has_permission(self, user_id, permission_id):
        roles = self.roles
        for role_id in self.user_roles.get(user_id, ()):
            granted = roles.get(role_id)
            if granted and ("*" in granted or permission_id in granted):
                return True
        return False

    def has_all_permissions(self, user_id, permissions):
        roles = self.roles
        held = [roles[r] for r in self.user_roles.get(user_id, ()) if roles.get(r)]
        for permission_id in permissions:
            for granted in held:
                if "*" in granted or permission_id in granted:
                    break
            else:
                return False
        return True


def qelm_manager():
    """A manager whose user "u" holds two roles; the second one visited grants SECOND."""
    m = qelm.QELMPermissionManager()
    for role_id in ["r1", "r2"]:
        m.create_role(qelm.QELMRole(role_id, role_id, "", [], False))
        m.assign_role_to_user("u", role_id)
    order = [r.id for r in m.get_user_roles("u")]  # the order in which the checks visit them
    for role_id, granted in zip(order, [FIRST, SECOND]):
        m.create_role(qelm.QELMRole(role_id, role_id, "", granted, False))
    return m, order


def main():
    m, order = qelm_manager()
    d = DictOfSets()
    for role_id, granted in zip(order, [FIRST, SECOND]):
        d.roles[role_id] = set(granted)
    d.user_roles["u"] = list(order)
    for check in (m, d):
        assert check.has_permission("u", HIT) and not check.has_permission("u", MISS)
        assert check.has_all_permissions("u", FIVE) and not check.has_all_permissions("u", FIVE + [MISS])

    env = {"m": m, "d": d, "HIT": HIT, "MISS": MISS, "FIVE": FIVE}
    rows = [
        ("has_permission, hit via 2nd role", "has_permission('u', HIT)"),
        ("has_permission, miss", "has_permission('u', MISS)"),
        ("has_all_permissions, 5 ids", "has_all_permissions('u', FIVE)"),
    ]
    print(f"Python {sys.version.split()[0]}; the user holds two roles, visited in the order {order}")
    print(f"{'check':34} {'qelm ns':>9} {'dict ns':>9} {'qelm/dict':>10}")
    for label, call in rows:
        a = per_call_ns("m." + call, env, 1_000_000)
        b = per_call_ns("d." + call, env, 1_000_000)
        print(f"{label:34} {a:9.0f} {b:9.0f} {a / b:10.2f}")


if __name__ == "__main__":
    main()
