"""QELMPermissionManager checks and role changes from Python against a dict of
sets, side by side.

The user "u" holds two roles. has_permission is timed for a hit that only the
second role visited grants, and for a miss (both roles visited);
has_all_permissions for five held ids, two granted by the first role and three
by the second; then a user "many" holding 1,000 roles of one id each, for a hit
via the last role visited and a miss. The peer is the same checks written in
pure Python over a dict of sets, visiting the roles in the same order, run by
this interpreter. Interleaved rounds, the median of nine, ratio = peer time /
qelm time; for the first three, each round's own ratio too.

The write side: a role held by 10,000 and by 100,000 users (each user
holding that role alone, or that role and one of its own), created empty, is
replaced by one of 100 permission ids, then alternately by another set of 100
and the first, with every user checked once after each replacement, and then
deleted. Each call is timed alone (the thread's CPU time: the work done
holding the interpreter lock, without the time that other load on the
machine takes the processor away): the median and the longest call, the
first check after a replacement among them, and the growth of the process's
resident memory over the replacements and checks. Then assign_role_to_user
of that role to users who hold nothing yet, in interleaved rounds. The peer
stores the same in its dict of sets; its deletion takes the role's id out of
every user's set.

Run by hand against a Release build tree (from the source root):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/rel qelm
    PYTHONPATH=build/rel/python $PY bench/auth/bench_permissions.py [replacements]
"""

import os
import statistics
import sys
import time

import qelm

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peer_rounds import interleaved_medians, print_rows  # noqa: E402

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

    def create_role(self, role_id, permissions):
        self.roles[role_id] = set(permissions)

    def delete_role(self, role_id):
        if self.roles.pop(role_id, None) is None:
            return False
        for held in self.user_roles.values():
            held.discard(role_id)
        return True

    def assign_role_to_user(self, user_id, role_id):
        if role_id not in self.roles:
            return False
        held = self.user_roles.setdefault(user_id, set())
        if role_id in held:
            return False
        held.add(role_id)
        return True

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


IDS_A = [f"doc{i}:read" for i in range(100)]
IDS_B = [f"doc{i}:write" for i in range(100)]


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# CPU time of this thread: the work a call does holding the interpreter lock,
# without the time other load on the machine takes the processor away.
clock = time.thread_time_ns


def timed(fn, *args):
    t0 = clock()
    fn(*args)
    return clock() - t0


def write_side(users, own_roles, replacements):
    """Per side: median and longest replacement, longest first check after
    one, deletion, the longest call of all, and the RSS growth."""
    out = {}
    for side in ("peer", "qelm"):
        if side == "qelm":
            m = qelm.QELMPermissionManager()
            role_a = qelm.QELMRole("big", "big", "", IDS_A, False)
            role_b = qelm.QELMRole("big", "big", "", IDS_B, False)
            replace = [lambda: m.create_role(role_a), lambda: m.create_role(role_b)]
            m.create_role(qelm.QELMRole("big", "big", "", [], False))
        else:
            m = DictOfSets()
            replace = [lambda: m.create_role("big", IDS_A), lambda: m.create_role("big", IDS_B)]
            m.create_role("big", [])
        names = [f"user{i}" for i in range(users)]
        for u in names:
            m.assign_role_to_user(u, "big")
            if own_roles:
                if side == "qelm":
                    m.create_role(qelm.QELMRole("own" + u, "own", "", ["own:" + u], False))
                else:
                    m.create_role("own" + u, ["own:" + u])
                m.assign_role_to_user(u, "own" + u)
        check = m.has_permission
        for u in names:
            check(u, "doc0:read")
        before = rss()
        rep, first, check_max = [], [], 0
        for r in range(replacements):
            rep.append(timed(replace[r % 2]))
            first.append(timed(check, names[0], "doc1:read"))
            for u in names[1:]:
                t0 = clock()
                check(u, "doc1:read")
                check_max = max(check_max, clock() - t0)
        grown = rss() - before
        deleted = timed(m.delete_role, "big")
        assert not m.has_permission(names[-1], "doc1:read")
        out[side] = {
            "replace": statistics.median(rep), "replace_max": max(rep), "first_check_max": max(first),
            "check_max": check_max, "delete": deleted,
            "longest": max(max(rep), max(first), check_max, deleted), "rss": grown,
        }
        del m
    return out


def print_write_side(replacements):
    print(f"\nwrite side: {replacements} replacements of a role of 100 ids, every holder checked after each")
    print(f"{'users':>8} {'own role':>8} {'side':>5} {'replace med':>12} {'replace max':>12} "
          f"{'1st check max':>13} {'check max':>10} {'delete':>10} {'longest':>10} {'RSS growth':>10}")
    for users, own in ((10_000, False), (100_000, False), (100_000, True)):
        got = write_side(users, own, replacements)
        for side in ("peer", "qelm"):
            g = got[side]
            us = lambda ns: f"{ns / 1000:10.1f}us"
            print(f"{users:8} {str(own):>8} {side:>5} {us(g['replace']):>12} {us(g['replace_max']):>12} "
                  f"{us(g['first_check_max']):>13} {us(g['check_max']):>10} {us(g['delete']):>10} "
                  f"{us(g['longest']):>10} {g['rss'] / 2**20:8.1f}MB")


def print_assign():
    m, d = qelm.QELMPermissionManager(), DictOfSets()
    m.create_role(qelm.QELMRole("big", "big", "", IDS_A, False))
    d.create_role("big", IDS_A)
    env = {"m": m, "d": d, "FQ": map(str, range(10**9)), "FP": map(str, range(10**9))}
    print()
    print_rows([("assign_role_to_user, a role of 100 ids", "m.assign_role_to_user(next(FQ), 'big')",
                 "d.assign_role_to_user(next(FP), 'big')", 1.0)], env, 5000)


def print_round_ratios(rows, env, number, rounds=9):
    """Each round times both sides back to back (which goes first alternates);
    the ratio of each round, the lowest first."""
    print(f"\nper-round ratios (peer / qelm), {rounds} rounds")
    for label, qelm_stmt, peer_stmt, target in rows:
        ratios = []
        for r in range(rounds):
            if r % 2 == 0:
                q, p = interleaved_medians(qelm_stmt, peer_stmt, "pass", env, number, number, 1)
            else:
                p, q = interleaved_medians(peer_stmt, qelm_stmt, "pass", env, number, number, 1)
            ratios.append(p / q)
        low = min(ratios)
        mark = "  (missed)" if low < target else ""
        print(f"{label:44} " + " ".join(f"{x:5.2f}" for x in sorted(ratios)) + f"  lowest {low:.2f}x, target {target:.1f}x{mark}")


def main():
    replacements = int(sys.argv[1]) if len(sys.argv) > 1 else 11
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
    print_round_ratios([(label, "m." + call, "d." + call, target) for label, call, target in rows[:3]], env, 200_000)
    print_assign()
    print_write_side(replacements)


if __name__ == "__main__":
    main()
