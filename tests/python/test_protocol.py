"""The protocol classes from Python: the six enumerations and the protocol
manager's sends, queries and argument errors."""

import json
import unittest

import qelm
from qelm import (QELMConnectionState, QELMFrameType, QELMProtocolHealth, QELMProtocolManager,
                  QELMProtocolStats, QELMProtocolStatus, QELMProtocolType, QELMSecurityLevel)

ENUMS = {
    QELMFrameType: ["Data", "Control", "Heartbeat", "Ack", "Error"],
    QELMProtocolType: ["Global", "Private"],
    QELMSecurityLevel: ["None", "Standard", "High", "Military"],
    QELMProtocolHealth: ["Healthy", "Degraded", "Unhealthy", "Unknown"],
    QELMProtocolStatus: ["Inactive", "Initializing", "Ready", "Error"],
    QELMConnectionState: ["Disconnected", "Connecting", "Connected", "Disconnecting"],
}
TABLE = [(cls, name, number) for cls, names in ENUMS.items() for number, name in enumerate(names)]

RESPONSE_MEMBERS = ["success", "sequence_number", "target_id", "response_data", "timestamp"]
RECORD_MEMBERS = {"status", "target", "source", "sequence", "timestamp", "frame_type", "payload_size", "protocol",
                  "delivery"}


def decode(response):
    r = json.loads(response)
    return r, json.loads(bytes(r["response_data"]).decode("utf-8"))


class Enumerations(unittest.TestCase):
    def test_every_value(self):
        self.assertEqual(len(TABLE), 23)
        for cls, name, number in TABLE:
            with self.subTest(value=f"{cls.__name__}.{name}"):
                value = getattr(cls, name)
                self.assertIs(type(value), cls)
                self.assertIs(getattr(cls, name), value, "one object per class attribute")
                self.assertEqual(int(value), number)
                self.assertEqual(repr(value), f"{cls.__name__}.{name}")
                self.assertEqual(str(value), repr(value))
                self.assertNotEqual(value, number)
                self.assertNotEqual(value, 0)

    def test_values_compare_within_their_class_only(self):
        self.assertEqual(QELMFrameType.Data, QELMFrameType.Data)
        self.assertNotEqual(QELMFrameType.Data, QELMFrameType.Control)
        self.assertNotEqual(QELMFrameType.Error, QELMProtocolStatus.Error)
        self.assertNotEqual(QELMProtocolStatus.Error, QELMSecurityLevel.Military)  # both 3
        self.assertNotEqual(QELMProtocolType.Global, getattr(QELMSecurityLevel, "None"))  # both 0
        self.assertEqual(len({getattr(cls, name) for cls, name, _ in TABLE}), 23)

    def test_classes_cannot_be_called_and_stand_in_both_modules(self):
        for cls in ENUMS:
            with self.subTest(cls=cls.__name__):
                self.assertIs(getattr(qelm.protocol, cls.__name__), cls)
                for args in [(), (0,), ("Data",)]:
                    with self.assertRaises(TypeError):
                        cls(*args)

    def test_default_protocol_is_a_new_equal_value(self):
        m = QELMProtocolManager()
        a, b = m.default_protocol_py, m.default_protocol_py
        self.assertEqual(repr(a), "QELMProtocolType.Global")
        self.assertEqual(int(a), 0)
        self.assertIsNot(a, b)
        self.assertIsNot(a, QELMProtocolType.Global)
        self.assertEqual(a, QELMProtocolType.Global)
        self.assertNotEqual(a, QELMProtocolType.Private)
        self.assertEqual(len({a: 1, b: 2, QELMProtocolType.Global: 3}), 1)


class Sends(unittest.TestCase):
    def setUp(self):
        self.m = QELMProtocolManager()

    def test_response_and_delivery_record(self):
        out = self.m.send_message("t", b"\x01\x02\x03")
        self.assertIs(type(out), bytes)
        r, record = decode(out)
        self.assertEqual(list(r), RESPONSE_MEMBERS)
        self.assertIs(r["success"], True)
        self.assertEqual(r["sequence_number"], 0)
        self.assertEqual(r["target_id"], "t")
        self.assertEqual(set(record), RECORD_MEMBERS)
        self.assertEqual(record, {
            "status": "delivered", "target": "t", "source": "protocol_manager", "sequence": 0,
            "timestamp": r["timestamp"], "frame_type": "Data", "payload_size": 3, "protocol": "Global",
            "delivery": {"delivered_at": r["timestamp"], "hops": 1, "route": ["protocol_manager", "t"]},
        })
        self.assertEqual(list(record["delivery"]), ["delivered_at", "hops", "route"])
        self.assertGreater(r["timestamp"], 1_600_000_000_000)  # milliseconds

    def test_sequence_numbers_per_manager(self):
        seqs = [json.loads(self.m.send_message("t", b"x"))["sequence_number"] for _ in range(3)]
        self.assertEqual(seqs, [0, 1, 2])
        self.assertEqual(json.loads(QELMProtocolManager().send_message("t", b""))["sequence_number"], 0)

    def test_empty_data(self):
        r, record = decode(self.m.send_message("t", b""))
        self.assertEqual(record["payload_size"], 0)
        self.assertIs(r["success"], True)

    def test_awkward_targets_round_trip(self):
        for target in ['q"uote', "back\\slash", "line\nbreak", "\x01\x1f\x7f\b\t\f\r", "caf\u00e9 \U0001f600", ""]:
            with self.subTest(target=target):
                out = self.m.send_message(target, b"")
                self.assertNotIn(b"\\u00e9", out)
                r, record = decode(out)
                self.assertEqual(r["target_id"], target)
                self.assertEqual(record["target"], target)
                self.assertEqual(record["delivery"]["route"], ["protocol_manager", target])
        out = self.m.send_message("\u00e9", b"")
        self.assertIn('"target_id":"\u00e9"'.encode(), out)

    def test_queries(self):
        self.assertIsInstance(self.m.stats_py, QELMProtocolStats)
        self.assertIsNot(self.m.stats_py, self.m.stats_py)
        for connection_id in ["", "conn-1", "\u00e9"]:
            with self.subTest(connection_id=connection_id):
                self.assertIsNone(self.m.get_connection_info(connection_id))
                self.assertIs(self.m.close_connection(connection_id), False)
        self.assertIsNone(self.m.get_connection_info(connection_id="x"))


class ArgumentErrors(unittest.TestCase):
    def test_type_errors_name_the_parameter(self):
        m = QELMProtocolManager()
        calls = [
            ("data", lambda: m.send_message("t", bytearray(b"x"))),
            ("data", lambda: m.send_message("t", "x")),
            ("data", lambda: m.send_message("t", [1, 2])),
            ("target", lambda: m.send_message(b"t", b"x")),
            ("config", lambda: m.initialize(object())),
            ("config", lambda: m.initialize(m.stats_py)),
            ("_flags", lambda: m.send_message_with_flags("t", b"x", object())),
            ("_flags", lambda: m.send_message_with_flags("t", b"x", _flags=None)),
            ("frame", lambda: m.build_response_data("t", object(), 0, 0)),
            ("connection_id", lambda: m.get_connection_info(1)),
            ("connection_id", lambda: m.close_connection(None)),
        ]
        for name, call in calls:
            with self.subTest(param=name):
                with self.assertRaisesRegex(TypeError, f"^argument '{name}': "):
                    call()
        # A refused send takes no sequence number.
        self.assertEqual(json.loads(m.send_message("t", b""))["sequence_number"], 0)

    def test_argument_lists(self):
        m = QELMProtocolManager()
        for call in [lambda: m.send_message("t"), lambda: m.send_message("t", b"", 1),
                     lambda: m.send_message(target="t", payload=b""), lambda: QELMProtocolManager(1)]:
            with self.assertRaises(TypeError):
                call()
        self.assertTrue(json.loads(m.send_message(data=b"", target="t"))["success"])


if __name__ == "__main__":
    unittest.main()
