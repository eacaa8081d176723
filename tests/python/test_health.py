"""Application health report types and the health checker's Python classes."""

import unittest

import qelm

S = qelm.QELMHealthStatus
R = qelm.QELMHealthCheckResult
NAMES = ["Healthy", "Degraded", "Unhealthy", "Unknown"]


class Status(unittest.TestCase):
    def test_values(self):
        for number, name in enumerate(NAMES):
            with self.subTest(name=name):
                value = getattr(S, name)
                self.assertEqual(int(value), number)
                self.assertEqual(str(value), name.lower())
                self.assertEqual(repr(value), f"QELMHealthStatus::{name.lower()}")
        with self.assertRaises(TypeError):
            S()

    def test_merge(self):
        cases = [([], "unknown"), ([S.Healthy], "healthy"), ([S.Healthy, S.Unknown], "unknown"),
                 ([S.Unknown, S.Degraded], "degraded"), ([S.Healthy, S.Degraded, S.Unhealthy], "unhealthy"),
                 ((S.Unhealthy, S.Healthy), "unhealthy")]
        for statuses, expected in cases:
            with self.subTest(statuses=statuses):
                self.assertEqual(str(S.merge_statuses(statuses)), expected)
        merged = S.merge_statuses([S.Healthy])
        self.assertIsNot(merged, S.Healthy)
        self.assertEqual(int(merged), 0)

    def test_merge_argument_errors(self):
        for bad in ["ab", 5, [S.Healthy, 0]]:
            with self.subTest(bad=bad), self.assertRaisesRegex(TypeError, "^argument 'statuses': "):
                S.merge_statuses(bad)


class Results(unittest.TestCase):
    def test_factories_and_texts(self):
        for name in NAMES:
            with self.subTest(name=name):
                r = getattr(R, f"create_{name.lower()}")("db", None)
                self.assertEqual(str(r.status), name.lower())
                self.assertIsNone(r.message)
                self.assertEqual(str(r), f"db: {name.lower()}")
                self.assertEqual(repr(r), f'QELMHealthCheckResult {{ name: "db", status: {name} }}')
        r = R(name='a"b\nc', status=S.Degraded, message="slow")
        self.assertEqual(r.message, "slow")
        self.assertEqual(str(r), 'a"b\nc: degraded')
        self.assertEqual(repr(r), 'QELMHealthCheckResult { name: "a\\"b\\nc", status: Degraded }')
        with self.assertRaises(AttributeError):
            r.name = "x"

    def test_argument_errors(self):
        for args, param in [((1, S.Healthy, None), "name"), (("a", 0, None), "status"), (("a", S.Healthy, 1), "message")]:
            with self.subTest(param=param), self.assertRaisesRegex(TypeError, f"^argument '{param}': "):
                R(*args)


class Report(unittest.TestCase):
    def counts(self, report):
        return (str(report.overall_status), report.total_components, report.healthy_count, report.degraded_count,
                report.unhealthy_count, report.unknown_count)

    def test_from_results(self):
        a_bad, a_good, b_slow = R.create_unhealthy("a", None), R.create_healthy("a", None), R.create_degraded("b", "x")
        cases = [([], ("unknown", 0, 0, 0, 0, 0)), ([a_bad, a_good], ("healthy", 2, 1, 0, 1, 0)),
                 ([a_good, a_bad], ("unhealthy", 2, 1, 0, 1, 0)), ([a_good, b_slow], ("degraded", 2, 1, 1, 0, 0))]
        for results, expected in cases:
            with self.subTest(results=results):
                self.assertEqual(self.counts(qelm.QELMHealthReport.from_results(results)), expected)

    def test_empty_reports_and_texts(self):
        for report in [qelm.QELMHealthReport(), qelm.QELMHealthReport.create()]:
            self.assertEqual(str(report), "QELMHealthReport: unknown (0/0 healthy, 0 degraded, 0 unhealthy, 0 unknown)")
            self.assertEqual(repr(report), "QELMHealthReport { overall_status: Unknown, total_components: 0 }")
        with self.assertRaisesRegex(TypeError, "^argument 'results': "):
            qelm.QELMHealthReport.from_results([S.Healthy])


class CheckConfig(unittest.TestCase):
    def test_default_and_writes(self):
        c = qelm.QELMHealthCheckConfig.default_config()
        self.assertEqual(repr(c), "QELMHealthCheckConfig { check_interval: 30, timeout: 5, failure_threshold: 3, "
                                  "success_threshold: 2, enabled: true }")
        c.check_interval = 0
        c.timeout = 7
        self.assertEqual((c.check_interval, c.timeout), (0, 7))
        with self.assertRaisesRegex(TypeError, "^argument 'value': "):
            c.timeout = "7"
        with self.assertRaises(OverflowError):
            c.check_interval = -1
        with self.assertRaisesRegex(AttributeError, "^can't delete attribute$"):
            del c.timeout
        with self.assertRaises(AttributeError):
            c.enabled = False
        self.assertEqual((c.check_interval, c.timeout, c.enabled), (0, 7, True))

    def test_constructor(self):
        c = qelm.QELMHealthCheckConfig(1, 2, 0, 4294967295, False)
        self.assertEqual((c.failure_threshold, c.success_threshold, c.enabled), (0, 4294967295, False))
        with self.assertRaises(OverflowError):
            qelm.QELMHealthCheckConfig(1, 2, 4294967296, 0, True)
        with self.assertRaisesRegex(TypeError, "^argument 'enabled': "):
            qelm.QELMHealthCheckConfig(1, 2, 3, 4, 1)


class CheckerClasses(unittest.TestCase):
    def test_check_type_values(self):
        for number, name in enumerate(["Http", "Tcp", "Grpc", "Custom"]):
            value = getattr(qelm.QELMHealthCheckType, name)
            self.assertEqual((int(value), repr(value)), (number, f"QELMHealthCheckType.{name}"))
        self.assertIs(qelm.service_mesh.QELMHealthCheckType, qelm.QELMHealthCheckType)

    def test_summary_cannot_be_made_from_python(self):
        with self.assertRaises(TypeError):
            qelm.QELMHealthSummary()
        self.assertIs(qelm.service_mesh.QELMHealthSummary, qelm.QELMHealthSummary)


if __name__ == "__main__":
    unittest.main()
