"""QELMJWTManager, QELMJWTClaims, QELMJWTValidationOptions and QELMAuthConfig from Python.

qelm's claims show nothing; qelm_authtest.JWTManager (the same manager on a
settable clock) returns claims that can be read.
"""

import base64
import hashlib
import hmac
import json
import time
import unittest

import qelm
from app_support import ProjectDir
from auth_support import check_refusals
from qelm import QELMJWTClaims, QELMJWTManager, QELMJWTValidationOptions
from qelm_authtest import Clock, JWTManager

NOW = 1700000000


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def sign(header, payload, key=b"k", digest=hashlib.sha256):
    message = b64(json.dumps(header, separators=(",", ":")).encode()) + "." + b64(
        json.dumps(payload, separators=(",", ":")).encode())
    return message + "." + b64(hmac.new(key, message.encode(), digest).digest())


def claims(c):
    return (c.sub, c.exp, c.iat, c.roles, c.permissions)


class Tokens(unittest.TestCase):
    def test_golden_token(self):
        clock = Clock(NOW)
        m = JWTManager("s", 60, clock)
        token = m.generate_token("u", ["r"], [])
        payload = b'{"sub":"u","exp":1700000060,"iat":1700000000,"roles":["r"],"permissions":[]}'
        message = b64(b'{"typ":"JWT","alg":"HS256"}') + "." + b64(payload)
        self.assertEqual(token, message + "." + b64(hmac.new(b"s", message.encode(), hashlib.sha256).digest()))
        self.assertEqual(m.generate_token("u", ["r"], []), token)
        clock.set(NOW + 1)
        self.assertNotEqual(m.generate_token("u", ["r"], []), token)

    def test_qelm_tokens_carry_what_was_issued(self):
        user = 'q"b\\s\nl\x01/é'
        before = int(time.time())
        token = QELMJWTManager("k", 3600).py_generate_token(user, ("a", "", "a"), permissions=["p"])
        reader = JWTManager("k", 0, Clock(int(time.time())))
        sub, exp, iat, roles, permissions = claims(reader.validate_token(token))
        self.assertEqual((sub, roles, permissions), (user, ["a", "", "a"], ["p"]))
        self.assertGreaterEqual(iat, before)
        self.assertEqual(exp, iat + 3600)
        header, body, _ = token.split(".")
        self.assertEqual(header, "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9")
        self.assertEqual(json.loads(base64.urlsafe_b64decode(body + "==")), {
            "sub": user, "exp": exp, "iat": iat, "roles": ["a", "", "a"], "permissions": ["p"]})

    def test_validation_gives_opaque_claims(self):
        m = QELMJWTManager("k", 3600)
        c = m.py_validate_token(m.py_generate_token("u", [], []))
        self.assertIs(type(c), QELMJWTClaims)
        self.assertEqual([n for n in dir(c) if not n.startswith("__")], [])
        with self.assertRaises(TypeError):
            QELMJWTClaims()

    def test_refusals_raise_runtime_error(self):
        m = QELMJWTManager("k", 3600)
        good = m.py_generate_token("u", ["r"], [])
        live = {"sub": "u", "exp": int(time.time()) + 600, "iat": 0, "roles": [], "permissions": []}
        hs256 = {"typ": "JWT", "alg": "HS256"}
        cases = [
            ("", "InvalidToken"),
            ("a.b", "InvalidToken"),
            (good + "\n", "InvalidSignature"),
            (" " + good, "Base64 error: Encoded text cannot have a 6-bit remainder."),
            (good + "=", "InvalidSignature"),
            (QELMJWTManager("K", 3600).py_generate_token("u", [], []), "InvalidSignature"),
            (sign({"typ": "JWT", "alg": "HS384"}, live, digest=hashlib.sha384), "InvalidAlgorithm"),
            (sign({"typ": "JWT", "alg": "HS512"}, live, digest=hashlib.sha512), "InvalidAlgorithm"),
            (sign(hs256, {**live, "exp": 1}), "ExpiredSignature"),
            (sign(hs256, {**live, "nbf": int(time.time()) + 3600}), "ImmatureSignature"),
            (sign(hs256, {**live, "aud": "a"}), "InvalidAudience"),
            (sign(hs256, ["u", 1, 2, [], []]), "Missing required claim: exp"),
        ]
        for token, reason in cases:
            with self.subTest(reason=reason, token=token[:12]):
                with self.assertRaises(RuntimeError) as cm:
                    m.py_validate_token(token)
                self.assertEqual(str(cm.exception), "JWT decoding failed: " + reason)
        with self.assertRaises(RuntimeError) as cm:
            m.py_validate_token(sign({"alg": "none"}, live))
        self.assertTrue(str(cm.exception).startswith("JWT decoding failed: JSON error: unknown variant `none`"))
        self.assertIsInstance(m.py_validate_token(sign(hs256, {**live, "aud": None, "iss": "i"})), QELMJWTClaims)

    def test_expiry_leeway_on_the_clock(self):
        clock = Clock(NOW)
        m = JWTManager("k", 0, clock)
        token = m.generate_token("u", [], [])
        clock.set(NOW + 60)
        self.assertEqual(m.validate_token(token).exp, NOW)
        clock.set(NOW + 61)
        with self.assertRaisesRegex(RuntimeError, "^JWT decoding failed: ExpiredSignature$"):
            m.validate_token(token)


class Arguments(unittest.TestCase):
    def test_manager_arguments(self):
        self.assertEqual(QELMJWTManager("s", 2**64 - 1).py_get_token_expiry(), 2**64 - 1)
        self.assertEqual(QELMJWTManager(expiry_secs=0, secret="s").py_get_token_expiry(), 0)
        with self.assertRaisesRegex(ValueError, "^JWT secret must not be empty$"):
            QELMJWTManager("", 5)
        m = QELMJWTManager("s", 5)
        cases = [
            (lambda: QELMJWTManager("s", -1), OverflowError, None),
            (lambda: QELMJWTManager("s", 2**64), OverflowError, None),
            (lambda: QELMJWTManager("s", "5"), TypeError, "argument 'expiry_secs'"),
            (lambda: QELMJWTManager(b"s", 5), TypeError, "argument 'secret'"),
            (lambda: QELMJWTManager("s"), TypeError, "expiry_secs"),
            (lambda: m.py_generate_token("u", "r", []), TypeError, "argument 'roles'"),
            (lambda: m.py_generate_token("u", [], [1]), TypeError, "argument 'permissions'"),
            (lambda: m.py_generate_token(None, [], []), TypeError, "argument 'user_id'"),
            (lambda: m.py_generate_token("\ud800", [], []), UnicodeEncodeError, None),
            (lambda: m.py_generate_token("u", []), TypeError, "permissions"),
            (lambda: m.py_validate_token(5), TypeError, "argument 'token'"),
            (lambda: m.py_get_token_expiry(1), TypeError, None),
        ]
        check_refusals(self, cases)

    def test_validation_options_are_inert_records(self):
        o = QELMJWTValidationOptions(True, False, ("admin",), required_permissions=[])
        self.assertEqual([n for n in dir(o) if not n.startswith("__")], [])
        for args, text in [
            ((1, True, [], []), "argument 'validate_exp'"),
            ((True, None, [], []), "argument 'validate_iat'"),
            ((True, True, "admin", []), "argument 'required_roles'"),
            ((True, True, [], [None]), "argument 'required_permissions'"),
            ((True, True, []), "required_permissions"),
        ]:
            with self.subTest(args=args):
                with self.assertRaisesRegex(TypeError, text):
                    QELMJWTValidationOptions(*args)

    def test_auth_config_cannot_be_read(self):
        with self.assertRaises(TypeError):
            qelm.QELMAuthConfig("secret")
        self.assertEqual([n for n in dir(qelm.QELMAuthConfig()) if not n.startswith("__")], [])
        self.assertIs(qelm.auth.QELMAuthConfig, qelm.QELMAuthConfig)
        self.assertEqual([n for n in vars(qelm.QELMAuthConfig) if not n.startswith("__")], [])


class InsideAppRun(ProjectDir):
    def test_tokens_in_py_run_callback(self):
        seen = []

        def callback():
            m = QELMJWTManager("k", 60)
            seen.append(type(m.py_validate_token(m.py_generate_token("u", ["r"], []))).__name__)
            seen.append(m.py_get_token_expiry())

        self.run_app(qelm.QELMAppBuilder(), callback)
        self.assertEqual(seen, ["QELMJWTClaims", 60])


if __name__ == "__main__":
    unittest.main()
