"""QELMSession and QELMSessionManager from Python; qelm_authtest.SessionManager
has the same methods on a settable clock."""

import time
import unittest

import qelm
from app_support import ProjectDir
from auth_support import check_refusals
from qelm import QELMSession, QELMSessionManager
from qelm_authtest import Clock, SessionManager

NOW = 1700000000
ARGS = dict(id=None, user_id="u", created_at=None, last_accessed=None, expires_at=None, data=None, ip_address=None,
            user_agent=None)


def record(s):
    return (s.id, s.user_id, s.created_at, s.last_accessed, s.expires_at, s.data, s.ip_address, s.user_agent)


class Session(unittest.TestCase):
    def test_defaults(self):
        before = int(time.time())
        s = QELMSession(**ARGS)
        after = int(time.time())
        self.assertRegex(s.id, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertTrue(before <= s.created_at == s.last_accessed <= after)
        self.assertEqual(s.expires_at, s.created_at + 28800)
        self.assertEqual((s.user_id, s.data, s.ip_address, s.user_agent), ("u", {}, None, None))
        only_created = QELMSession(**{**ARGS, "created_at": 100})
        self.assertEqual(only_created.created_at, 100)
        self.assertGreaterEqual(only_created.expires_at, before + 28800)
        given = QELMSession("", "u", 9, 8, 7, {"k": "v"}, "ip", "ua")
        self.assertEqual(record(given), ("", "u", 9, 8, 7, {"k": "v"}, "ip", "ua"))

    def test_properties(self):
        s = QELMSession(**ARGS)
        s.data["x"] = "y"  # a new dict on every read
        self.assertEqual(s.data, {})
        s.data = {"a": "b"}
        s.ip_address = "127.0.0.1"
        s.expires_at = 2**64 - 1
        self.assertEqual((s.data, s.ip_address, s.expires_at), ({"a": "b"}, "127.0.0.1", 2**64 - 1))
        s.ip_address = None
        self.assertIsNone(s.ip_address)
        for name, value, error in [
            ("data", {"a": 1}, TypeError),
            ("data", None, TypeError),
            ("id", None, TypeError),
            ("created_at", -1, OverflowError),
            ("last_accessed", 2**64, OverflowError),
            ("user_agent", 5, TypeError),
        ]:
            with self.subTest(name=name, value=value):
                before = getattr(s, name)
                with self.assertRaises(error):
                    setattr(s, name, value)
                self.assertEqual(getattr(s, name), before)
        with self.assertRaisesRegex(AttributeError, "can't delete attribute"):
            del s.ip_address

    def test_constructor_arguments(self):
        for change, error, text in [
            ({"user_id": None}, TypeError, "argument 'user_id'"),
            ({"created_at": -1}, OverflowError, None),
            ({"expires_at": "1"}, TypeError, "argument 'expires_at'"),
            ({"data": [("a", "b")]}, TypeError, "argument 'data'"),
            ({"data": {"a": 1}}, TypeError, "argument 'data'"),
            ({"id": 5}, TypeError, "argument 'id'"),
        ]:
            with self.subTest(change=change):
                with self.assertRaises(error) as cm:
                    QELMSession(**{**ARGS, **change})
                if text:
                    self.assertIn(text, str(cm.exception))
        partial = dict(ARGS)
        del partial["user_agent"]
        with self.assertRaises(TypeError):
            QELMSession(**partial)


class Manager(unittest.TestCase):
    def test_create_get_destroy(self):
        m = QELMSessionManager(3600)
        self.assertEqual(m.get_timeout(), 3600)
        sid = m.create_session("u", None, user_agent="ua")
        s = m.get_session(sid)
        self.assertIs(type(s), QELMSession)
        self.assertEqual((s.id, s.user_id, s.ip_address, s.user_agent, s.data), (sid, "u", None, "ua", {}))
        self.assertEqual(s.expires_at, s.created_at + 3600)
        self.assertTrue(m.update_session(sid, {"k": "v"}))
        self.assertTrue(m.extend_session(sid))
        self.assertEqual(m.get_session(sid).data, {"k": "v"})
        self.assertEqual(m.cleanup_expired(), 0)
        self.assertTrue(m.destroy_session(sid))
        self.assertIsNone(m.get_session(sid))
        self.assertFalse(m.destroy_session(sid))
        self.assertFalse(m.extend_session(sid))
        self.assertFalse(m.update_session(sid, {}))

    def test_on_a_clock(self):
        clock = Clock(NOW)
        m = SessionManager(10, clock)
        sid = m.create_session("u", "ip", None)
        clock.set(NOW + 10)
        self.assertEqual(m.get_session(sid).last_accessed, NOW + 10)
        clock.set(NOW + 11)
        self.assertIsNone(m.get_session(sid))
        # The cap of five removes the least recently used live session.
        clock.set(NOW + 100)
        ids = [m.create_session("v", None, None) for _ in range(5)]
        clock.set(NOW + 101)
        for sid in ids[1:]:
            m.get_session(sid)
        sixth = m.create_session("v", None, None)
        self.assertIsNone(m.get_session(ids[0]))
        self.assertTrue(all(m.get_session(s) for s in ids[1:] + [sixth]))

    def test_bad_arguments_change_nothing(self):
        clock = Clock(NOW)
        m = SessionManager(100, clock)
        sid = m.create_session("u", None, None)
        m.update_session(sid, {"a": "1"})
        data = {"a": "2"}
        cases = [
            (lambda: m.update_session(sid, [("a", "b")]), TypeError, "argument 'data'"),
            (lambda: m.update_session(sid, {"a": 1}), TypeError, "argument 'data'"),
            (lambda: m.update_session(5, {}), TypeError, "argument 'session_id'"),
            (lambda: m.update_session(sid), TypeError, "data"),
            (lambda: m.extend_session(5), TypeError, "argument 'session_id'"),
            (lambda: m.create_session("u", None), TypeError, "user_agent"),
            (lambda: m.create_session("u", 1, None), TypeError, "argument 'ip_address'"),
            (lambda: m.get_session(None), TypeError, "argument 'session_id'"),
            (lambda: QELMSessionManager(-1), OverflowError, None),
            (lambda: QELMSessionManager(2**64), OverflowError, None),
            (lambda: QELMSessionManager("1"), TypeError, "argument 'timeout_secs'"),
        ]
        clock.set(NOW + 50)
        check_refusals(self, cases)
        self.assertTrue(m.update_session(sid, data))
        data["a"] = "3"  # the stored data is a copy
        clock.set(NOW + 60)
        s = m.get_session(sid)
        self.assertEqual((s.data, s.expires_at), ({"a": "2"}, NOW + 100))
        self.assertEqual(QELMSessionManager(2**64 - 1).get_timeout(), 2**64 - 1)

    def test_a_refused_update_records_no_access(self):
        clock = Clock(NOW)
        m = SessionManager(100, clock)
        target, *others = [m.create_session("u", None, None) for _ in range(5)]
        clock.set(NOW + 5)
        for sid in others:
            self.assertTrue(m.update_session(sid, {}))
        clock.set(NOW + 6)
        for bad in [{"a": 1}, {"a": None}, ["a"]]:
            with self.assertRaises(TypeError):
                m.update_session(target, bad)
        self.assertTrue(m.extend_session(target))  # leaves last_accessed as it was too
        # The target, untouched since NOW, is the least recently used one.
        m.create_session("u", None, None)
        self.assertIsNone(m.get_session(target))
        self.assertTrue(all(m.get_session(sid) for sid in others))


class InsideAppRun(ProjectDir):
    def test_sessions_in_py_run_callback(self):
        seen = []

        def callback():
            m = QELMSessionManager(60)
            sid = m.create_session("u", None, None)
            seen.append(m.get_session(sid).user_id)
            seen.extend([m.update_session(sid, {"a": "b"}), m.extend_session(sid), m.cleanup_expired(),
                         m.destroy_session(sid)])

        self.run_app(qelm.QELMAppBuilder(), callback)
        self.assertEqual(seen, ["u", True, True, 0, True])


if __name__ == "__main__":
    unittest.main()
