"""Peers for the hostile-text table: a PostgreSQL server and a MariaDB server
that fail every connection with a text of the test's choosing, a certificate
whose subject name holds such a text, and a child run that hands back its
standard error and its log file."""

import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading


class OnePeer:
    """Accepts connections on 127.0.0.1 and runs `serve(conn)` for each, in a thread."""

    def __init__(self, serve):
        self.serve = serve
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.threads = []
        self.conns = []
        self.lock = threading.Lock()
        self.accepter = threading.Thread(target=self._accept, daemon=True)
        self.accepter.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(conn)
            t = threading.Thread(target=self._run, args=(conn,), daemon=True)
            with self.lock:
                self.threads.append(t)
            t.start()

    def _run(self, conn):
        try:
            self.serve(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # ends the accept under way
        except OSError:
            pass
        self.listener.close()
        self.accepter.join()
        with self.lock:
            conns, threads = list(self.conns), list(self.threads)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in threads:
            t.join()


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise OSError("closed")
        out += chunk
    return out


def pg_fields(severity, code, text):
    body = b"S" + severity + b"\0V" + severity + b"\0C" + code + b"\0M" + text + b"\0D" + text + b"\0H" + text
    return body + b"\0\0"


def pg_message(kind, body):
    return kind + struct.pack(">I", len(body) + 4) + body


class FakePostgres(OnePeer):
    """Takes any start-up, sends a NOTICE holding `text` in its message,
    detail and hint; then, `fatal`, a FATAL error holding it and the end; or
    else the connection ready, and an ERROR holding it for every query."""

    def __init__(self, text, fatal):
        self.text, self.fatal = text, fatal
        super().__init__(self._serve)

    def _serve(self, conn):
        while True:  # SSL and GSS requests refused, then the start-up
            size = struct.unpack(">I", read_exact(conn, 4))[0]
            body = read_exact(conn, size - 4)
            if struct.unpack(">I", body[:4])[0] in (80877103, 80877104):
                conn.sendall(b"N")
                continue
            break
        out = pg_message(b"R", struct.pack(">I", 0))
        out += pg_message(b"N", pg_fields(b"NOTICE", b"00000", self.text))
        if self.fatal:
            conn.sendall(out + pg_message(b"E", pg_fields(b"FATAL", b"28000", self.text)))
            return
        for key, value in ((b"server_version", b"15.0"), (b"client_encoding", b"UTF8"),
                           (b"integer_datetimes", b"on"), (b"standard_conforming_strings", b"on"),
                           (b"server_encoding", b"UTF8"), (b"DateStyle", b"ISO, MDY")):
            out += pg_message(b"S", key + b"\0" + value + b"\0")
        out += pg_message(b"K", struct.pack(">II", 1, 2)) + pg_message(b"Z", b"I")
        conn.sendall(out)
        while True:
            kind = read_exact(conn, 1)
            size = struct.unpack(">I", read_exact(conn, 4))[0]
            read_exact(conn, size - 4)
            if kind == b"X":
                return
            if kind in (b"Q", b"S"):  # a simple query, or the end of an extended one
                conn.sendall(pg_message(b"N", pg_fields(b"NOTICE", b"00000", self.text)) +
                             pg_message(b"E", pg_fields(b"ERROR", b"XX000", self.text)) + pg_message(b"Z", b"I"))


class FakeMariaDB(OnePeer):
    """Refuses every connection at once with an error packet holding `text`,
    as a server refuses a host it does not allow."""

    def __init__(self, text):
        payload = b"\xff" + struct.pack("<H", 1130) + text
        self.packet = struct.pack("<I", len(payload))[:3] + b"\x00" + payload
        super().__init__(self._serve)

    def _serve(self, conn):
        conn.sendall(self.packet)
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(65536):
            pass


def subject_value(raw):
    """`raw` as a value of openssl's -subj: its separators escaped."""
    out = b""
    for b in raw:
        out += b"\\" + bytes([b]) if b in b"/+=\\," else bytes([b])
    return out


class HostileCA:
    """A CA, and a server certificate without alternative names whose
    subject's common name is `cn` (bytes), signed by it: a client that trusts
    the CA finds the name, and names it in its refusal."""

    def __init__(self, cn, utf8):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.ca_file = os.path.join(d, "ca.pem")
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=qelm text CA",
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        self._openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", "s.key", "-out", "s.csr", *(["-utf8"] if utf8 else []),
                      "-subj", b"/CN=" + subject_value(cn))
        with open(os.path.join(d, "s.ext"), "w", encoding="utf-8") as f:
            f.write("extendedKeyUsage=serverAuth\n")
        self._openssl("x509", "-req", "-in", "s.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                      "-out", "s.pem", "-days", "2", "-extfile", "s.ext")
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(os.path.join(d, "s.pem"), os.path.join(d, "s.key"))
        self.context.set_alpn_protocols(["h2", "http/1.1"])  # a gRPC client goes on to verify only then

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], cwd=self.dir.name, check=True, capture_output=True)

    def close(self):
        self.dir.cleanup()


CHILD = """
import json, os, sys
sys.path[:0] = json.loads(os.environ["TEXT_CHILD_PATH"])
out = {}
try:
    exec(sys.stdin.read(), {"out": out})
except BaseException as e:
    out["error"] = str(e)
    out["type"] = type(e).__name__
with open("result.json", "w", encoding="utf-8") as f:
    json.dump(out, f)
"""


def run_child(code, env=None, timeout=600):
    """Runs `code` in a Python child whose current directory is a fresh one
    (so its log is .qlm/logs/qlm.log there). `code` may set keys of `out`;
    an exception it raises is out["error"]. Returns (out, standard error as
    bytes, the log file's bytes or b"")."""
    with tempfile.TemporaryDirectory() as cwd:
        environ = dict(os.environ)
        environ.update(env or {})
        environ["TEXT_CHILD_PATH"] = json.dumps(sys.path)
        done = subprocess.run([sys.executable, "-c", CHILD], input=code.encode(), cwd=cwd, env=environ,
                              capture_output=True, timeout=timeout)
        result = os.path.join(cwd, "result.json")
        if done.returncode != 0 or not os.path.exists(result):
            raise AssertionError(f"the child ended with {done.returncode}: {done.stderr[-2000:]!r}")
        with open(result, encoding="utf-8") as f:
            out = json.load(f)
        log = os.path.join(cwd, ".qlm", "logs", "qlm.log")
        logged = b""
        if os.path.exists(log):
            with open(log, "rb") as f:
                logged = f.read()
        return out, done.stderr, logged
