"""Rows under failed allocations, on any engine: for each allocation count, a
forked child fails every allocation from that count on while find_all, and
then find_by_id, build their rows. Each call must raise MemoryError or give
the whole result; a short row, a dict missing a column or another error is a
fault. One child per count, so that one count's failure cannot hide the
next one's; the counts run until both calls get through whole."""

import json
import subprocess
import sys

CHILD = r"""
import json
import os
import sys

import _testcapi
import qelm

args = json.loads(sys.argv[1])
db = qelm.database


def repository():
    c = args["config"]
    if c["kind"] == "sqlite":
        config = db.QELMDatabaseConfig.create_sqlite()
        config.set_database(c["path"])
    else:
        kind = db.DatabaseType.Postgres if c["kind"] == "postgres" else db.DatabaseType.MySQL
        config = db.QELMDatabaseConfig(kind, c["host"], c["port"], c["database"], c["user"], c["password"], 1, 0, 5,
                                       600, 1800, db.SslMode.Disable, 100)
    return qelm.QELMPyORMRepository(qelm.QELMDatabasePool(config), args["table"])


def under_failed_allocations(start, call):
    _testcapi.set_nomemory(start, 0)
    try:
        return call(), None
    except BaseException as e:
        return None, e
    finally:
        _testcapi.remove_mem_hooks()


def child(start):
    r = repository()
    calls = {"find_all": r.find_all, "find_by_id": lambda: r.find_by_id(args["id"])}
    whole = 0
    for name, call in calls.items():
        expected = call()
        got, error = under_failed_allocations(start, call)
        if error is None and got == expected:
            whole += 1
        elif not isinstance(error, MemoryError):
            print(f"allocation {start}: {name} gave {got!r} for {expected!r}" if error is None else
                  f"allocation {start}: {name} raised {type(error).__name__}: {error}", flush=True)
            return 2
    return 0 if whole == len(calls) else 1


for start in range(args["limit"]):
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            code = child(start)
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code == 0:
        print(json.dumps({"counts": start + 1}))
        sys.exit(0)
    if code != 1:
        sys.exit(f"allocation {start}: the child ended with {code}")
sys.exit(f"find_all and find_by_id still fail at allocation {args['limit']}")
"""


def check_rows_under_failed_allocations(case, config, table, id, limit=3000):
    """Runs the children for the repository over `table` of `config` (a dict:
    kind "sqlite" with path, or "postgres"/"mysql" with the server's fields)
    and returns how many allocation counts ran."""
    args = json.dumps({"config": config, "table": table, "id": id, "limit": limit})
    child = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", CHILD, args],
                           capture_output=True, text=True, timeout=300)
    case.assertEqual(child.returncode, 0, (child.stdout + child.stderr)[-3000:])
    return json.loads(child.stdout.splitlines()[-1])["counts"]
