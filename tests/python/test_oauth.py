"""The OAuth client from Python: the records, the manager's registry, the
authorization URL, and the HTTP flows against a loopback stand-in provider
(qelm_oauthtest.Standin; Tokens.fields reads what a token object holds)."""

import http.server
import socket
import subprocess
import sys
import threading
import time
import unittest

import qelm
from app_support import ProjectDir
from qelm import QELMOAuthManager, QELMOAuthProvider, QELMOAuthToken, QELMOAuthUserInfo
from qelm_oauthtest import Standin, Tokens
from support import UNDER_SANITIZER

JSON = {"Content-Type": "application/json"}
PROVIDER_FIELDS = ["id", "name", "client_id", "client_secret", "auth_url", "token_url", "user_info_url", "scopes",
                   "enabled", "redirect_uri"]


def provider(pid="p", token_url="https://idp/token", user_info_url="https://idp/userinfo", enabled=True,
             redirect_uri="https://app/cb", scopes=("openid",)):
    return QELMOAuthProvider(pid, "Name", "client 1", "s3cr&t", "https://idp/authorize", token_url, user_info_url,
                             list(scopes), enabled, redirect_uri)


def fields(p):
    return {f: getattr(p, f) for f in PROVIDER_FIELDS}


class Records(unittest.TestCase):
    def test_provider_properties_read_and_write(self):
        p = QELMOAuthProvider(id="i", name="n", client_id="c", client_secret="s", auth_url="a", token_url="t",
                              user_info_url="u", scopes=("x", "y"), enabled=False, redirect_uri=None)
        self.assertEqual(fields(p), {"id": "i", "name": "n", "client_id": "c", "client_secret": "s", "auth_url": "a",
                                     "token_url": "t", "user_info_url": "u", "scopes": ["x", "y"], "enabled": False,
                                     "redirect_uri": None})
        p.scopes.append("z")
        self.assertEqual(p.scopes, ["x", "y"])
        for name, value in [("id", ""), ("scopes", []), ("scopes", ("a",)), ("enabled", True),
                            ("redirect_uri", "https://r"), ("redirect_uri", None), ("client_secret", "new")]:
            with self.subTest(name=name, value=value):
                setattr(p, name, value)
                self.assertEqual(getattr(p, name), list(value) if isinstance(value, tuple) else value)
        empty = QELMOAuthProvider("", "", "", "", "", "", "", [], True, None)
        self.assertEqual(empty.token_url, "")
        self.assertNotIn("new", repr(p))

    def test_provider_argument_errors_name_the_parameter(self):
        good = ["i", "n", "c", "s", "a", "t", "u", ["x"], True, None]
        cases = [(7, "scopes", "x"), (7, "scopes", ["x", 1]), (8, "enabled", 1), (9, "redirect_uri", 5),
                 (0, "id", None), (5, "token_url", b"t")]
        for index, name, value in cases:
            with self.subTest(name=name, value=value):
                args = list(good)
                args[index] = value
                with self.assertRaisesRegex(TypeError, f"^argument '{name}': "):
                    QELMOAuthProvider(*args)
        with self.assertRaises(TypeError):
            QELMOAuthProvider(*good[:9])
        p = QELMOAuthProvider(*good)
        with self.assertRaisesRegex(TypeError, "scopes"):
            p.scopes = "x"
        self.assertEqual(p.scopes, ["x"])
        with self.assertRaisesRegex(AttributeError, "^can't delete attribute$"):
            del p.name

    def test_token_and_user_info(self):
        t = QELMOAuthToken("tok-9", "Bearer", None, None, None)
        self.assertEqual(Tokens.fields(t), ("tok-9", "Bearer", None, None, None))
        self.assertEqual(Tokens.fields(QELMOAuthToken("a", "b", "r", "s", -5)), ("a", "b", "r", "s", -5))
        self.assertEqual(Tokens.fields(QELMOAuthToken("a", "b", "r", "s", 2**63 - 1))[4], 2**63 - 1)
        with self.assertRaises(OverflowError):
            QELMOAuthToken("a", "b", None, None, 2**63)
        with self.assertRaisesRegex(TypeError, "^argument 'expires_in': "):
            QELMOAuthToken("a", "b", None, None, 1.0)
        self.assertEqual([n for n in vars(QELMOAuthToken) if not n.startswith("__")], [])
        self.assertNotIn("tok-9", repr(t))

        u = QELMOAuthUserInfo("u1", "e@x", None, None, "gh")
        self.assertEqual((u.id, u.email, u.name, u.avatar_url, u.provider), ("u1", "e@x", None, None, "gh"))
        u.name, u.avatar_url = "N", "https://a"
        self.assertEqual((u.name, u.avatar_url), ("N", "https://a"))
        with self.assertRaisesRegex(AttributeError, "^can't delete attribute$"):
            del u.email


class Registry(unittest.TestCase):
    def test_copies_are_isolated_both_ways(self):
        m = QELMOAuthManager()
        self.assertEqual(m.list_providers(), [])
        self.assertIsNone(m.get_provider("p"))
        self.assertFalse(m.enable_provider("p"))
        self.assertFalse(m.disable_provider("p"))
        p = provider()
        self.assertIs(m.register_provider(p), True)
        p.name = "changed"
        got = m.get_provider("p")
        self.assertEqual(got.name, "Name")
        got.scopes = ["other"]
        self.assertEqual(m.get_provider("p").scopes, ["openid"])
        self.assertIsNone(QELMOAuthManager().get_provider("p"))

    def test_reregistration_enabling_and_exact_ids(self):
        m = QELMOAuthManager()
        m.register_provider(provider("p"))
        second = provider("p", token_url="https://other/token")
        self.assertTrue(m.register_provider(second))
        self.assertEqual([fields(x) for x in m.list_providers()], [fields(second)])
        for pid in ["P", "p ", ""]:
            m.register_provider(provider(pid))
        self.assertEqual(sorted(x.id for x in m.list_providers()), ["", "P", "p", "p "])
        self.assertTrue(m.disable_provider("p"))
        self.assertTrue(m.disable_provider("p"))
        self.assertFalse(m.get_provider("p").enabled)
        self.assertIsNone(m.get_auth_url("p", "s"))
        self.assertTrue(m.enable_provider(provider_id="p"))
        self.assertTrue(m.get_provider("p").enabled)

    def test_argument_errors(self):
        m = QELMOAuthManager()
        with self.assertRaises(TypeError):
            QELMOAuthManager(1)
        cases = [(m.get_provider, (1,), "provider_id"), (m.register_provider, ("p",), "provider"),
                 (m.get_auth_url, ("p", 1), "state"), (m.exchange_code_for_token, ("p", 5, "r"), "code"),
                 (m.refresh_token, ("p", None), "refresh_token"), (m.get_user_info, (b"p", "t"), "provider_id"),
                 (m.revoke_token, ("p", 1), "access_token"), (m.enable_provider, (None,), "provider_id")]
        for method, args, name in cases:
            with self.subTest(method=method.__name__):
                with self.assertRaisesRegex(TypeError, f"^argument '{name}': "):
                    method(*args)
        with self.assertRaises(TypeError):
            m.get_auth_url("p")
        with self.assertRaises(TypeError):
            QELMOAuthManager.list_providers(provider())


class AuthUrl(unittest.TestCase):
    def test_exact_url_and_states(self):
        m = QELMOAuthManager()
        m.register_provider(provider(redirect_uri=None, scopes=["openid", "email"]))
        self.assertEqual(m.get_auth_url("p", "a b&=+/"),
                         "https://idp/authorize?client_id=client%201"
                         "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fauth%2Fcallback"
                         "&response_type=code&scope=openid%20email&state=a%20b%26%3D%2B%2F")
        states = {m.get_auth_url("p", "").rsplit("&state=", 1)[1] for _ in range(10)}
        self.assertEqual(len(states), 10)
        for s in states:
            self.assertRegex(s, r"^[A-Za-z0-9_-]{43}$")
        self.assertIsNone(m.get_auth_url("P", "s"))


class ProviderTestCase(unittest.TestCase):
    def setUp(self):
        self.server = Standin(False)
        self.m = QELMOAuthManager()
        self.m.register_provider(provider(token_url=self.server.url("/token"),
                                          user_info_url=self.server.url("/userinfo")))


class Flows(ProviderTestCase):
    def test_exchange_and_refresh(self):
        self.server.on("/token", 200, '{"access_token":"at","refresh_token":"rt","expires_in":60,"scope":"a b"}',
                       JSON)
        token = self.m.exchange_code_for_token("p", "c 0&de", "https://app/cb?x=1")
        self.assertIs(type(token), QELMOAuthToken)
        self.assertEqual(Tokens.fields(token), ("at", "Bearer", "rt", "a b", 60))
        self.server.on("/token", 200, '{"access_token":"at2","token_type":"mac"}', JSON)
        self.assertEqual(Tokens.fields(self.m.refresh_token(provider_id="p", refresh_token="rt")),
                         ("at2", "mac", None, None, None))
        bodies = [r[3] for r in self.server.requests()]
        self.assertEqual(bodies, [
            b"grant_type=authorization_code&code=c+0%26de&redirect_uri=https%3A%2F%2Fapp%2Fcb%3Fx%3D1"
            b"&client_id=client+1&client_secret=s3cr%26t",
            b"grant_type=refresh_token&refresh_token=rt&client_id=client+1&client_secret=s3cr%26t",
        ])

    def test_user_info_and_revocation(self):
        self.server.on("/userinfo", 200, '{"id":"u1","email":"u@x","name":7,"avatar_url":"https://a"}', JSON)
        info = self.m.get_user_info("p", "at")
        self.assertEqual((info.id, info.email, info.name, info.avatar_url, info.provider),
                         ("u1", "u@x", None, "https://a", "p"))
        method, target, headers, _ = self.server.requests()[0]
        self.assertEqual((method, target, dict(headers)["Authorization"]), ("GET", "/userinfo", "Bearer at"))
        for status, accepted in [(200, True), (204, True), (400, False), (503, False)]:
            self.server.on("/token/revoke", status, "", {})
            self.assertIs(self.m.revoke_token("p", "a t"), accepted)
        self.assertEqual(self.server.requests()[-1][3], b"token=a+t&client_id=client+1&client_secret=s3cr%26t")

    def test_refusals_give_none_and_a_warning(self):
        self.server.on("/token", 400, '{"error":"invalid_grant"}', JSON)
        self.server.on("/userinfo", 401, '{"id":"u1","email":"u@x"}', JSON)
        with self.assertLogs("QELM.Auth", "WARNING") as logs:
            self.assertIsNone(self.m.exchange_code_for_token("p", "code-9", "r"))
            self.assertIsNone(self.m.get_user_info("p", "at"))
        self.assertEqual([r.getMessage() for r in logs.records], [
            "OAuth provider 'p': token exchange answered HTTP 400 (error invalid_grant)",
            "OAuth provider 'p': user information answered HTTP 401",
        ])
        self.m.disable_provider("p")
        count = len(self.server.requests())
        self.assertIsNone(self.m.exchange_code_for_token("p", "c", "r"))
        self.assertIsNone(self.m.get_user_info("p", "t"))
        self.assertFalse(self.m.revoke_token("p", "t"))
        self.assertEqual(len(self.server.requests()), count)

    def test_failures_are_runtime_errors_without_secrets(self):
        self.server.on("/token", 200, '{"token_type":"bearer"}', JSON)
        self.server.on("/userinfo", 200, "not json", JSON)
        cases = [
            (lambda: self.m.exchange_code_for_token("p", "c0de", "r"), "^External error: Missing access_token$"),
            (lambda: self.m.get_user_info("p", "at"), "^External error: error decoding response body: "),
            (lambda: self.m.get_user_info("p", "at\nX: 1"), "^External error: builder error"),
        ]
        for call, pattern in cases:
            with self.subTest(pattern=pattern):
                with self.assertRaisesRegex(RuntimeError, pattern) as caught:
                    call()
                self.assertNotIn("s3cr", str(caught.exception))
        self.m.register_provider(provider(token_url="http://idp.example/token"))
        with self.assertRaisesRegex(RuntimeError, r"^External error: builder error for url \(http://idp.example/token\): "
                                                  "https is required for a non-loopback host$"):
            self.m.exchange_code_for_token("p", "c0de", "r")


# A manager across os.fork(), in a process of its own; argv: when (before a
# call, or while a thread's token exchange waits on a provider that holds its
# reply) and what the child does (inherited, new, nothing).
FORK_SCRIPT = r"""
import sys, threading
from mesh_peers import HeldHttpPeer
from qelm import QELMOAuthManager, QELMOAuthProvider
from qelm_oauthtest import Tokens
from support import told_by_a_child

when, child_does = sys.argv[1:3]
peer = HeldHttpPeer(lambda n: b'{"access_token":"at%d","expires_in":60}' % n, "application/json")
m = QELMOAuthManager()
m.register_provider(QELMOAuthProvider("p", "N", "c", "s", "https://idp/a", peer.url, peer.url, [], True, None))
token = lambda manager: Tokens.fields(manager.exchange_code_for_token("p", "code", "r"))[0]
got = []
exchanging = threading.Thread(target=lambda: got.append(token(m)))
if when == "mid-exchange":
    exchanging.start()
    peer.got.wait(120)  # the provider holds the thread's request
else:
    peer.release.set()

def child():
    if child_does == "inherited":
        return token(m)
    if child_does == "new":
        mine = QELMOAuthManager()
        mine.register_provider(m.get_provider("p"))
        return token(mine)
    return ""

told = told_by_a_child(child)
peer.release.set()
if when == "mid-exchange":
    exchanging.join()
print(repr([told, got]))
"""


class ForkTest(unittest.TestCase):
    def test_a_manager_serves_only_the_process_that_made_it(self):
        if UNDER_SANITIZER:
            self.skipTest("a child forked beside the peer's threads can find the sanitizer's allocator locked")
        # The child's exchange is its own, on the inherited manager or a new
        # one, while a parent thread's waits: neither gets the other's token.
        for when in ("before a call", "mid-exchange"):
            for child_does in ("inherited", "new", "nothing"):
                with self.subTest(when=when, child=child_does):
                    run = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORK_SCRIPT, when,
                                          child_does], capture_output=True, text=True, timeout=300)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    mine = "" if child_does == "nothing" else "at2" if when == "mid-exchange" else "at1"
                    self.assertEqual(eval(run.stdout), [mine, ["at1"] if when == "mid-exchange" else []])


class PythonPeer(unittest.TestCase):
    def test_the_interpreter_lock_is_released_while_waiting(self):
        # The peer answers from a Python thread: a call that kept the lock
        # while it waited would never get the reply.
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers["Content-Length"]))
                body = b'{"access_token":"from-python"}'
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            m = QELMOAuthManager()
            m.register_provider(provider(token_url=f"http://127.0.0.1:{server.server_port}/token"))
            self.assertEqual(Tokens.fields(m.exchange_code_for_token("p", "c", "r"))[0], "from-python")
        finally:
            server.shutdown()
            server.server_close()


class RawPeer:
    """A loopback peer of our own that answers the requests on its k-th
    connection with scripts[k] (the last script serving later ones): a list of
    answers, each a list of (pause in seconds, bytes)."""

    def __init__(self, scripts):
        self.scripts, self.seen = scripts, []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(60)  # close() wakes the accept
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self, target):
        return f"http://127.0.0.1:{self.port}{target}"

    def _serve(self):
        for index in range(8):
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                buffer = b""
                for answer in self.scripts[min(index, len(self.scripts) - 1)] + [None]:
                    # A request to answer gets far more time than a loaded machine needs; past the script a
                    # second is left for a request that should not come, then the connection is cut.
                    conn.settimeout(1 if answer is None else 60)
                    try:
                        while b"\r\n\r\n" not in buffer:
                            chunk = conn.recv(65536)
                            if not chunk:
                                raise OSError
                            buffer += chunk
                        head, buffer = buffer.split(b"\r\n\r\n", 1)
                        length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                                       if line.lower().startswith(b"content-length:")), 0)
                        while len(buffer) < length:
                            buffer += conn.recv(65536)
                    except OSError:
                        break
                    self.seen.append((index, head.split(b" ")[1].decode(), buffer[:length]))
                    buffer = buffer[length:]
                    if answer is None:
                        break
                    for pause, data in answer:
                        time.sleep(pause)
                        conn.sendall(data)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.sock.close()
        self.thread.join()


class HostilePeers(unittest.TestCase):
    def exchange(self, scripts):
        peer = RawPeer(scripts)
        self.addCleanup(peer.close)
        m = QELMOAuthManager()
        m.register_provider(provider(token_url=peer.url("/token")))
        with self.assertRaises(RuntimeError) as caught:
            m.exchange_code_for_token("p", "c0de", "r")
        peer.close()
        return str(caught.exception), peer

    def test_a_forged_reply_behind_a_redirect_is_refused(self):
        redirect = (b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /token2\r\nTransfer-Encoding: chunked\r\n"
                    b"Content-Length: 50\r\n\r\n0\r\n\r\n")
        forged = b'HTTP/1.1 200 OK\r\nContent-Length: 27\r\n\r\n{"access_token":"smuggled"}'
        for pause in (0, 0.05):
            with self.subTest(pause=pause):
                text, peer = self.exchange([[[(0, redirect), (pause, forged)]]])
                self.assertEqual(text, f"External error: error sending request for url ({peer.url('/token')}): "
                                       "both Transfer-Encoding and Content-Length in the response")
                self.assertEqual([target for _, target, _ in peer.seen], ["/token"])

    def test_a_redirected_post_cut_in_its_reply_is_sent_once(self):
        redirect = b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /token2\r\nContent-Length: 0\r\n\r\n"
        for cut in (0, 5, 16):
            with self.subTest(cut=cut):
                reply = [(0, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"[:cut])]
                text, peer = self.exchange([[[(0, redirect)], reply], [reply]])
                self.assertEqual(text, f"External error: error sending request for url ({peer.url('/token2')}): "
                                       "connection closed before the end of the response head")
                posts = [body for _, target, body in peer.seen if target == "/token2"]
                self.assertEqual(len(posts), 1)
                self.assertIn(b"code=c0de", posts[0])


class InsideAppRun(ProjectDir):
    def test_every_method_in_a_py_run_callback(self):
        server = Standin(False)
        server.on("/token", 200, '{"access_token":"at"}', JSON)
        server.on("/userinfo", 200, '{"id":"u","email":"e"}', JSON)
        server.on("/token/revoke", 200, "", {})
        seen = []

        def callback():
            m = QELMOAuthManager()
            seen.append(m.register_provider(provider(token_url=server.url("/token"),
                                                     user_info_url=server.url("/userinfo"))))
            seen.append(m.get_provider("p").id)
            seen.append(len(m.list_providers()))
            seen.append(m.disable_provider("p"))
            seen.append(m.enable_provider("p"))
            seen.append(m.get_auth_url("p", "s").endswith("&state=s"))
            seen.append(Tokens.fields(m.exchange_code_for_token("p", "c", "r"))[0])
            seen.append(Tokens.fields(m.refresh_token("p", "r"))[0])
            seen.append(m.get_user_info("p", "at").id)
            seen.append(m.revoke_token("p", "at"))

        self.run_app(qelm.QELMAppBuilder(), callback)
        self.assertEqual(seen, [True, "p", 1, True, True, True, "at", "at", "u", True])


if __name__ == "__main__":
    unittest.main()
