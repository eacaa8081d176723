"""QELMJWTRevocationList and QELMRevokedTokenInfo from Python."""

import unittest

from auth_support import check_refusals
from qelm import QELMJWTManager, QELMJWTRevocationList, QELMRevokedTokenInfo


class RevocationList(unittest.TestCase):
    def test_revoke_check_count_and_clean(self):
        rl = QELMJWTRevocationList()
        self.assertIsNone(rl.revoke_token("a", "u", None, 3600))
        rl.revoke_token(token="b", user_id="", reason="", ttl_secs=3600)
        rl.revoke_token("a", "v", "again", 3600)  # replaced, not added
        rl.revoke_token("plain", "u", None, 0)  # expires at once: nothing kept
        self.assertEqual(rl.get_revoked_count(), 2)
        self.assertEqual([rl.is_revoked(t) for t in ["a", "b", "plain", ""]], [True, True, False, False])
        self.assertEqual(rl.cleanup(), 0)
        self.assertFalse(rl.revoke_by_user("nobody"))

    def test_a_token_nobody_verified_is_kept_for_its_ttl_alone(self):
        # A list of its own has no key to check a token's exp with.
        m = QELMJWTManager("k", 3600)
        rl = QELMJWTRevocationList()
        token = m.py_generate_token("u", [], [])
        rl.revoke_token(token, "u", "user_logout", 0)
        self.assertFalse(rl.is_revoked(token))
        rl.revoke_token(token, "u", "user_logout", 3600)
        self.assertTrue(rl.is_revoked(token))
        self.assertEqual(rl.cleanup(), 0)
        m.py_validate_token(token)  # validation does not consult the list

    def test_revoke_by_user_keeps_records_and_revokes_earlier_tokens(self):
        m = QELMJWTManager("k", 3600)
        rl = QELMJWTRevocationList()
        earlier, others = m.py_generate_token("u", [], []), m.py_generate_token("w", [], [])
        rl.revoke_token("stored", "u", None, 3600)
        self.assertTrue(rl.revoke_by_user("u"))
        self.assertTrue(rl.is_revoked("stored"))
        self.assertEqual(rl.get_revoked_count(), 1)
        self.assertTrue(rl.is_revoked(earlier))
        self.assertFalse(rl.is_revoked(others))

    def test_a_full_list_refuses_new_tokens(self):
        rl = QELMJWTRevocationList()
        for i in range(10000):
            rl.revoke_token(str(i), "u", None, 3600)
        with self.assertRaises(RuntimeError) as cm:
            rl.revoke_token("new", "u", None, 3600)
        self.assertEqual(str(cm.exception), "Invalid state: token revocation list is full (10000 live revocations)")
        self.assertEqual(rl.get_revoked_count(), 10000)
        self.assertFalse(rl.is_revoked("new"))
        rl.revoke_token("7", "u", "again", 3600)

    def test_arguments(self):
        rl = QELMJWTRevocationList()
        cases = [
            (lambda: rl.revoke_token("t", "u", None, -1), OverflowError, None),
            (lambda: rl.revoke_token("t", "u", None, 2**64), OverflowError, None),
            (lambda: rl.revoke_token("t", "u", None, "1"), TypeError, "argument 'ttl_secs'"),
            (lambda: rl.revoke_token("t", "u", 5, 1), TypeError, "argument 'reason'"),
            (lambda: rl.revoke_token(None, "u", None, 1), TypeError, "argument 'token'"),
            (lambda: rl.revoke_token("t", b"u", None, 1), TypeError, "argument 'user_id'"),
            (lambda: rl.revoke_token("t", "u", None), TypeError, "ttl_secs"),
            (lambda: rl.is_revoked(1), TypeError, "argument 'token'"),
            (lambda: rl.revoke_by_user(None), TypeError, "argument 'user_id'"),
            (lambda: rl.cleanup(1), TypeError, None),
            (lambda: QELMJWTRevocationList(1), TypeError, None),
        ]
        check_refusals(self, cases)
        self.assertEqual(rl.get_revoked_count(), 0)
        rl.revoke_token("t", "u", None, 2**64 - 1)
        self.assertTrue(rl.is_revoked("t"))


class RevokedTokenInfo(unittest.TestCase):
    def test_fields_read_and_write(self):
        info = QELMRevokedTokenInfo("id", "u", 1, 2, None)
        self.assertEqual((info.token_id, info.user_id, info.revoked_at, info.expires_at, info.reason),
                         ("id", "u", 1, 2, None))
        info.reason = "security_breach"
        info.expires_at = 2**64 - 1
        self.assertEqual((info.reason, info.expires_at), ("security_breach", 2**64 - 1))
        info.reason = None
        self.assertIsNone(info.reason)
        kw = QELMRevokedTokenInfo(reason="", expires_at=0, revoked_at=0, user_id="", token_id="")
        self.assertEqual(kw.reason, "")

    def test_refusals_leave_the_fields(self):
        info = QELMRevokedTokenInfo("id", "u", 1, 2, "r")
        for name, value, error in [
            ("revoked_at", -1, OverflowError),
            ("expires_at", 2**64, OverflowError),
            ("token_id", None, TypeError),
            ("user_id", 5, TypeError),
            ("reason", 5, TypeError),
        ]:
            with self.subTest(name=name):
                before = getattr(info, name)
                with self.assertRaises(error):
                    setattr(info, name, value)
                self.assertEqual(getattr(info, name), before)
        with self.assertRaisesRegex(AttributeError, "can't delete attribute"):
            del info.reason
        for args, error in [
            (("id", "u", -1, 2, None), OverflowError),
            (("id", "u", 1, "2", None), TypeError),
            (("id", "u", 1, 2), TypeError),
        ]:
            with self.subTest(args=args):
                with self.assertRaises(error):
                    QELMRevokedTokenInfo(*args)


if __name__ == "__main__":
    unittest.main()
