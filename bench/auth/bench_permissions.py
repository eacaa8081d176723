"""QELMPermissionManager checks from Python against a dict of sets, side by side.

The user "u" holds two roles. has_permission is timed for a hit that only the
second role visited grants, and for a miss (both roles visited);
has_all_permissions for five held ids, two granted by the first role and three
by the second; then a user "many" holding 1,000 roles of one id each, for a hit
via the last role visited and a miss. The peer is the same checks written in
pure Python over a dict of sets, visiting the roles in the same order, run by
this interpreter. Interleaved rounds, the median of nine, ratio = peer time /
qelm time.

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python python3.13 bench/auth/bench_permissions.py
"""

import os
import sys

import qelm

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peer_rounds import print_rows  # noqa: E402

FIRST = ["doc:read", "doc:list"]
SECOND = ["report:read", "report:write", "report:export"]
FIVE = ["doc:read", "report:read", "doc:list", "report:write", "report:export"]
HIT = "report:write"
MISS = "billing:read"
MANY = 1000


class DictOfSets:
    """The pure-Python peer: role id to a set of ids, user id to role ids."""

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


def managers():
    """Both stores, filled alike; the peer visits the roles in qelm's order."""
    m = qelm.QELMPermissionManager()
    d = DictOfSets()
    for role_id in ["r1", "r2"]:
        m.create_role(qelm.QELMRole(role_id, role_id, "", [], False))
        m.assign_role_to_user("u", role_id)
    order = [r.id for r in m.get_user_roles("u")]
    for role_id, granted in zip(order, [FIRST, SECOND]):
        m.create_role(qelm.QELMRole(role_id, role_id, "", granted, False))
        d.roles[role_id] = set(granted)
    d.user_roles["u"] = list(order)
    for i in range(MANY):
        role_id = f"many{i}"
        m.create_role(qelm.QELMRole(role_id, role_id, "", [f"p{i}"], False))
        m.assign_role_to_user("many", role_id)
        d.roles[role_id] = {f"p{i}"}
    d.user_roles["many"] = [r.id for r in m.get_user_roles("many")]
    return m, d, f"p{d.user_roles['many'][-1][4:]}"


def main():
    m, d, last = managers()
    for check in (m, d):
        assert check.has_permission("u", HIT) and not check.has_permission("u", MISS)
        assert check.has_all_permissions("u", FIVE) and not check.has_all_permissions("u", FIVE + [MISS])
        assert check.has_permission("many", last) and not check.has_permission("many", MISS)

    env = {"m": m, "d": d, "HIT": HIT, "MISS": MISS, "FIVE": FIVE, "LAST": last}
    rows = [
        ("has_permission, hit via 2nd role", "has_permission('u', HIT)", 1.5),
        ("has_permission, miss", "has_permission('u', MISS)", 1.5),
        ("has_all_permissions, 5 ids", "has_all_permissions('u', FIVE)", 1.5),
        ("has_permission, 1,000 roles, hit via the last", "has_permission('many', LAST)", 1.0),
        ("has_permission, 1,000 roles, miss", "has_permission('many', MISS)", 1.0),
    ]
    print(f"Python {sys.version.split()[0]}; peer: a dict of sets; median of 9 interleaved rounds")
    print_rows([(label, "m." + call, "d." + call, target) for label, call, target in rows], env, 200_000)


if __name__ == "__main__":
    main()
