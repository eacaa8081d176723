"""QELMAuthModule from Python; qelm_authtest.AuthModule is a module with test
tokens on a settable clock whose revocation list Python can fill."""

import os
import threading
import unittest
from unittest import mock

import qelm
from app_support import ProjectDir
from qelm import QELMAuthConfig, QELMAuthModule
from qelm_authtest import AuthModule, Clock

NOW = 1700000000
DISABLED = "Security violation: test tokens are disabled (set QELM_AUTH_TEST_TOKENS=true)"
ENABLED = {"QELM_JWT_SECRET": "python side secret", "QELM_AUTH_TEST_TOKENS": "true"}


def module(**env):
    with mock.patch.dict(os.environ, env):
        for name in ("QELM_JWT_SECRET", "QELM_AUTH_TEST_TOKENS"):
            if name not in env:
                os.environ.pop(name, None)
        return QELMAuthModule(QELMAuthConfig())


class Construction(ProjectDir):
    def test_defaults(self):
        m = module(**ENABLED)
        self.assertEqual((m.jwt_expiry_secs, m.session_timeout_secs), (3600, 86400))
        self.assertEqual((m.is_enabled, m.is_api_keys_enabled, m.is_session_auth_enabled), (True, True, True))
        self.assertEqual(m.oauth_providers, [])
        first, second = m.config, m.config
        self.assertIsInstance(first, QELMAuthConfig)
        self.assertIsNot(first, second)
        self.assertEqual(QELMAuthModule(first).jwt_expiry_secs, 3600)
        self.assertIs(qelm.auth.QELMAuthModule, QELMAuthModule)
        self.assertEqual([n for n in dir(first) if not n.startswith("__")], [])
        with self.assertRaises(AttributeError):
            m.jwt_expiry_secs = 1

    def test_config_argument(self):
        for bad in (object(), None, "config"):
            with self.subTest(bad=bad):
                with self.assertRaisesRegex(TypeError, "config"):
                    QELMAuthModule(bad)
        with self.assertRaises(TypeError):
            QELMAuthModule()

    def test_generated_secret_warns_once(self):
        for env in ({}, {"QELM_JWT_SECRET": ""}):
            with self.subTest(env=env):
                with self.assertLogs("QELM.Auth", "WARNING") as logs:
                    module(**env)
                self.assertEqual(len(logs.records), 1)
                self.assertIn("QELM_JWT_SECRET", logs.records[0].getMessage())
        with self.assertNoLogs("QELM.Auth"):
            module(QELM_JWT_SECRET="set")

    def test_test_tokens_warn(self):
        with self.assertLogs("QELM.Auth", "WARNING") as logs:
            module(**ENABLED)
        self.assertEqual(len(logs.records), 1)
        self.assertNotIn(ENABLED["QELM_JWT_SECRET"], logs.records[0].getMessage())

    def test_from_a_thread_and_inside_py_run(self):
        for env in (ENABLED, {}):
            with self.subTest(secret=bool(env)):
                seen = []

                def build():
                    m = module(**env)
                    seen.append(m.validate_jwt_token("x.y.z"))

                t = threading.Thread(target=build)
                t.start()
                t.join(120)
                self.run_app(qelm.QELMAppBuilder(), build)
                self.assertEqual(seen, [False, False])


class Tokens(unittest.TestCase):
    def test_test_token_validates_only_under_its_secret(self):
        m = module(**ENABLED)
        token = m.generate_test_token("alice", ["admin"], ["read"])
        self.assertIsInstance(token, str)
        self.assertTrue(m.validate_jwt_token(token))
        self.assertFalse(module(**dict(ENABLED, QELM_JWT_SECRET="another")).validate_jwt_token(token))
        self.assertTrue(m.validate_jwt_token(m.generate_test_token(subject="s", roles=[], permissions=())))
        for bad in ["", "garbage", "a.b.c", token + "x", token.rsplit(".", 1)[0] + ".", "é.é.é"]:
            with self.subTest(bad=bad):
                self.assertIs(m.validate_jwt_token(bad), False)

    def test_disabled_test_tokens(self):
        for value in (None, "TRUE", "1", "yes"):
            env = {"QELM_JWT_SECRET": "k"} | ({} if value is None else {"QELM_AUTH_TEST_TOKENS": value})
            with self.subTest(value=value):
                with self.assertRaises(RuntimeError) as e:
                    module(**env).generate_test_token("alice", [], [])
                self.assertEqual(str(e.exception), DISABLED)

    def test_argument_errors(self):
        m = module(**ENABLED)
        for args, name in [(("a", "x", []), "roles"), (("a", [], "x"), "permissions"), ((1, [], []), "subject"),
                           (("a", [1], []), "roles")]:
            with self.subTest(args=args):
                with self.assertRaisesRegex(TypeError, name):
                    m.generate_test_token(*args)
        with self.assertRaisesRegex(TypeError, "token"):
            m.validate_jwt_token(None)

    def test_expiry_and_revocations(self):
        clock = Clock(NOW)
        m = AuthModule("secret", clock)
        alice, bob = m.generate_test_token("alice", [], []), m.generate_test_token("bob", [], [])
        m.revoke_token(bob, "bob")
        self.assertEqual((m.validate_jwt_token(alice), m.validate_jwt_token(bob)), (True, False))
        m.revoke_by_user("alice")
        self.assertFalse(m.validate_jwt_token(alice))
        clock.set(NOW + 60)  # within the leeway a new token counts as issued before
        self.assertFalse(m.validate_jwt_token(m.generate_test_token("alice", [], [])))
        clock.set(NOW + 61)
        later = m.generate_test_token("alice", [], [])
        self.assertTrue(m.validate_jwt_token(later))
        clock.set(NOW + 61 + 3600 + 61)
        self.assertFalse(m.validate_jwt_token(later))


if __name__ == "__main__":
    unittest.main()
