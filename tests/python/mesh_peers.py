"""Loopback peers for the service mesh suites: an HTTP(S) server answering a
status, a redirect, an endless body or nothing, an HTTP peer that holds its
first reply, a TCP listener, a closed port, and a CA with server certificates
made by openssl."""

import http.server
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        with server.lock:
            server.requests.append((self.path, dict(self.headers)))
        if self.path == "/silent":
            server.release.wait(600)  # until the peer closes: longer than any probe under test
            return
        if self.path == "/endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                while not server.release.is_set():
                    self.wfile.write(b"5\r\nhello\r\n")
                    self.wfile.flush()
                    time.sleep(0.01)
            except OSError:
                pass
            return
        if self.path == "/moved":
            self.send_response(302)
            self.send_header("Location", "/redirected")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status = 503 if self.path == "/down" else 200
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = super().get_request()
        with self.lock:
            self.connections += 1
        return sock, addr


class HttpPeer:
    """/ok and anything else: 200; /down: 503; /moved: 302 to /redirected; /silent:
    no answer; /endless: 200 and a body without end."""

    def __init__(self, context=None):
        self.server = _Server(("127.0.0.1", 0), _Handler)
        self.server.lock = threading.Lock()
        self.server.requests = []
        self.server.connections = 0
        self.server.release = threading.Event()
        if context is not None:
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.scheme = "https" if context is not None else "http"
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/"):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def requests(self):
        with self.server.lock:
            return list(self.server.requests)

    def connections(self):
        with self.server.lock:
            return self.server.connections

    def close(self):
        self.server.release.set()
        self.server.shutdown()
        self.server.server_close()


class HeldHttpPeer:
    """Answers 200 with body(n) to its n-th request (from 1); the first one
    only once `release` is set, `got` saying it came."""

    def __init__(self, body=lambda n: b"", content_type="text/plain"):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = "http://127.0.0.1:%d/held" % self.sock.getsockname()[1]
        self.body, self.content_type = body, content_type
        self.got, self.release = threading.Event(), threading.Event()
        self.lock, self.count = threading.Lock(), 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            threading.Thread(target=self.answer, args=(self.sock.accept()[0],), daemon=True).start()

    def answer(self, c):
        data = b""
        while b"\r\n\r\n" not in data:
            more = c.recv(4096)
            if not more:
                return
            data += more
        with self.lock:
            self.count += 1
            n = self.count
        if n == 1:
            self.got.set()
            self.release.wait()
        body = self.body(n)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                  % (self.content_type.encode(), len(body)) + body)
        c.close()


class TcpListener:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class TestCA:
    """A CA and two server certificates: one for 127.0.0.1, one for another name."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.ca_file = os.path.join(d, "ca.pem")
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=qelm test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        self.right = self._server("right", "IP:127.0.0.1")
        self.wrong = self._server("wrong", "DNS:wrong.example")

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], cwd=self.dir.name, check=True, capture_output=True)

    def _server(self, name, san):
        self._openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        ext = os.path.join(self.dir.name, f"{name}.ext")
        with open(ext, "w", encoding="utf-8") as f:
            f.write(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\n")
        self._openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                      "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", ext)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(self.dir.name, f"{name}.pem"), os.path.join(self.dir.name, f"{name}.key"))
        return context

    def close(self):
        self.dir.cleanup()


# Far past what a loopback peer needs on a loaded machine; a wait that ends
# early costs nothing.
def wait_for(predicate, timeout=90.0):
    until = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > until:
            return False
        time.sleep(0.01)
    return True
