"""The gRPC client across os.fork(): every moment of the fork x what the child does, each row in a new
interpreter (a process that never started gRPC differs from one that did)."""

import json
import os
import subprocess
import sys
import unittest

from test_grpc import CLIENT_ERROR, Peer

NOT_HERE = (CLIENT_ERROR + "Not connected to gRPC server in this process: the connection belongs to the process "
            "that made it before fork()")
UNAVAILABLE = ("gRPC error: Connection failed: gRPC is unavailable in this process: it was forked from one that had "
               "opened a gRPC connection (fork before the first connect, or start a new program)")

# argv: endpoint, service, when (before: nothing connected yet; after: a call done; during: a call of another
# thread waits at the peer), child (inherited, new, nothing). Prints what the child and the parent saw.
SCRIPT = r"""
import json, os, sys, threading, time
import qelm

endpoint, service, when, action = sys.argv[1:5]

def use(client, data, method="Say"):
    try:
        return "ok:" + client.call(service, method, data).decode()
    except RuntimeError as e:
        return "error:" + str(e)

client = qelm.QELMGrpcClientPy(endpoint)
caller, in_flight = None, []
if when != "before":
    client.connect()
    assert use(client, b"warm") == "ok:warm"
if when == "during":
    probe = qelm.QELMGrpcClientPy(endpoint)
    probe.connect()
    caller = threading.Thread(target=lambda: in_flight.append(use(client, b"slow", "Delay5000")))
    caller.start()
    path = f"/{service}/Delay5000".encode()
    while probe.call("t", "Arrivals", path) == b"":
        time.sleep(0.005)

r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    try:
        if action == "inherited":
            if when == "before":
                client.connect()
            out = use(client, b"child")
            try:
                out += "|connected:" + str(client.is_connected())
            except RuntimeError as e:
                out += "|connected:" + str(e)
        elif action == "new":
            other = qelm.QELMGrpcClientPy(endpoint)
            try:
                other.connect()
                out = use(other, b"child-new")
            except RuntimeError as e:
                out = "error:" + str(e)
        else:
            out = "nothing"
    except BaseException as e:
        out = "raised:" + type(e).__name__ + ":" + str(e)
    os.write(w, out.encode())
    os.close(w)
    sys.exit(0)  # the interpreter's own end: the inherited objects are freed

os.close(w)
status, until = None, time.monotonic() + 60
while status is None and time.monotonic() < until:
    done, st = os.waitpid(pid, os.WNOHANG)
    if done:
        status = os.waitstatus_to_exitcode(st)
    else:
        time.sleep(0.01)
if status is None:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    status = "hung"
child = b""
while chunk := os.read(r, 65536):
    child += chunk
if caller:
    caller.join(60)
if when == "before":
    client.connect()
parent = [use(client, f"after{i}".encode()) for i in range(3)]
print(json.dumps({"child": child.decode(), "status": status, "in_flight": in_flight, "parent": parent}))
"""


class Fork(Peer):
    def test_every_moment_of_a_fork_by_what_the_child_does(self):
        borrowed = "error:Already borrowed"
        cases = {
            ("before", "inherited"): {"ok:child|connected:True"},
            ("before", "new"): {"ok:child-new"},
            ("after", "inherited"): {f"error:{NOT_HERE}|connected:False"},
            ("after", "new"): {f"error:{UNAVAILABLE}"},
            # The waiting call holds the object: the child's copy is borrowed, unless the call ended first.
            ("during", "inherited"): {borrowed + "|connected:Already mutably borrowed",
                                      f"error:{NOT_HERE}|connected:False"},
            ("during", "new"): {f"error:{UNAVAILABLE}"},
        }
        for i, when in enumerate(("before", "after", "during")):
            for action in ("inherited", "new", "nothing"):
                with self.subTest(when=when, child=action):
                    run = subprocess.run(
                        [sys.executable, "-c", SCRIPT, self.server.endpoint(), f"f{i}{action}", when, action],
                        capture_output=True, text=True, timeout=300, env=os.environ)
                    self.assertEqual(run.returncode, 0, run.stderr[-2000:])
                    seen = json.loads(run.stdout.splitlines()[-1])
                    self.assertEqual(seen["status"], 0)
                    self.assertIn(seen["child"], cases.get((when, action), {"nothing"}))
                    self.assertEqual(seen["in_flight"], ["ok:slow"] if when == "during" else [])
                    self.assertEqual(seen["parent"], [f"ok:after{n}" for n in range(3)])


if __name__ == "__main__":
    unittest.main()
