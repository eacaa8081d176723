"""Observability from Python: metrics and the registry export, the tracer,
system metrics snapshots and the observability settings."""

import math
import os
import re
import socket
import threading
import time
import unittest

import qelm
from qelm import (
    QELMCPUMetrics,
    QELMDiskMetrics,
    QELMMemoryMetrics,
    QELMMetric,
    QELMMetricConfig,
    QELMMetricsRegistry,
    QELMMetricType,
    QELMNetworkMetrics,
    QELMObservabilityConfig,
    QELMObservabilityData,
    QELMSystemMetricsCollector,
    QELMTracer,
)

RATE_TEXT = "Tracing sampling rate must be between 0.0 and 1.0"
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def metric(name, metric_type, values=(), help=""):
    m = QELMMetric(QELMMetricConfig(name, metric_type, help))
    for v in values:
        m.record(v)
    return m


class ArgumentErrors(unittest.TestCase):
    def test_each_argument_is_named(self):
        counter = QELMMetricType.Counter
        m = metric("m", counter)
        registry = QELMMetricsRegistry()
        tracer = QELMTracer(1.0)
        config = QELMObservabilityConfig()
        cases = [
            ("name", lambda: QELMMetricConfig(1, counter)),
            ("metric_type", lambda: QELMMetricConfig("m", 0)),
            ("help", lambda: QELMMetricConfig("m", counter, None)),
            ("buckets", lambda: QELMMetricConfig("m", counter, buckets="abc")),
            ("quantiles", lambda: QELMMetricConfig("m", counter, quantiles=[0.5, "x"])),
            ("config", lambda: QELMMetric(counter)),
            ("value", lambda: m.record("1.5")),
            ("metric", lambda: registry.register(QELMMetricConfig("m", counter))),
            ("name", lambda: registry.get_metric_value(1)),
            ("sampling_rate", lambda: QELMTracer("1")),
            ("name", lambda: tracer.start_trace(None)),
            ("kind", lambda: tracer.start_span_from_context("s", 1)),
            ("span_id", lambda: tracer.end_span(1, "Ok")),
            ("status", lambda: tracer.end_span("x", None)),
            ("key", lambda: tracer.span_set_attribute("x", 1, "v")),
            ("value", lambda: tracer.span_set_attribute("x", "k", 1)),
            ("attributes", lambda: tracer.span_add_event("x", "e", [("a", "b")])),
            ("attributes", lambda: tracer.span_add_event("x", "e", {"a": 1})),
            ("tracing_enabled", lambda: config.set_tracing_enabled(1)),
            ("metrics_enabled", lambda: config.set_metrics_enabled("yes")),
            ("tracing_sampling_rate", lambda: config.set_tracing_sampling_rate("0.5")),
            ("tracing_sampling_strategy", lambda: config.set_tracing_sampling_strategy(b"rate")),
            ("metrics_window_size_secs", lambda: config.set_metrics_window_size_secs(1.0)),
            ("metrics_bucket_size_secs", lambda: config.set_metrics_bucket_size_secs("1")),
            ("metrics", lambda: QELMObservabilityData(None, 0, 0)),
            ("active_traces", lambda: QELMObservabilityData("", "0", 0)),
            ("active_spans", lambda: QELMObservabilityData("", 0, 0.0)),
        ]
        for param, call in cases:
            with self.subTest(param=param):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertTrue(str(cm.exception).startswith(f"argument '{param}': "), str(cm.exception))
        # A failed call changed nothing.
        self.assertEqual(m.get_total_count(), 0)
        self.assertEqual(registry.get_metric_count(), 0)
        self.assertEqual(tracer.active_trace_count(), 0)
        self.assertEqual(config.get_tracing_sampling_rate(), 0.1)

    def test_call_shape_errors_name_the_call(self):
        cases = [
            ("QELMMetricConfig.__new__()", lambda: QELMMetricConfig("m")),
            ("QELMMetricsRegistry.__new__()", lambda: QELMMetricsRegistry(1)),
            ("QELMTracer.start_trace()", lambda: QELMTracer(1.0).start_trace("a", "b")),
            ("QELMObservabilityConfig.set_tracing_enabled()",
             lambda: QELMObservabilityConfig().set_tracing_enabled(enabled=True)),
        ]
        for call_name, call in cases:
            with self.subTest(call=call_name):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertIn(call_name, str(cm.exception))

    def test_negative_or_too_large_sizes_overflow(self):
        config = QELMObservabilityConfig()
        for value in (-1, 2**64):
            for setter in ("set_metrics_window_size_secs", "set_metrics_bucket_size_secs"):
                with self.subTest(setter=setter, value=value):
                    with self.assertRaises(OverflowError):
                        getattr(config, setter)(value)
            for args in (("", value, 0), ("", 0, value)):
                with self.subTest(args=args):
                    with self.assertRaises(OverflowError):
                        QELMObservabilityData(*args)
        self.assertEqual(config.get_metrics_window_size_secs(), 300)
        self.assertEqual(config.get_metrics_bucket_size_secs(), 10)


class ObservabilitySettings(unittest.TestCase):
    def test_defaults(self):
        c = QELMObservabilityConfig()
        got = [
            c.get_tracing_enabled(),
            c.get_metrics_enabled(),
            c.get_tracing_sampling_rate(),
            c.get_tracing_sampling_strategy(),
            c.get_metrics_window_size_secs(),
            c.get_metrics_bucket_size_secs(),
        ]
        self.assertEqual(got, [True, True, 0.1, "rate", 300, 10])

    def test_setters_read_back(self):
        c = QELMObservabilityConfig()
        cases = [
            ("tracing_enabled", False),
            ("metrics_enabled", False),
            ("tracing_sampling_rate", 0.0),
            ("tracing_sampling_rate", 1.0),
            ("tracing_sampling_strategy", "no such strategy ✓"),
            ("tracing_sampling_strategy", ""),
            ("metrics_window_size_secs", 0),
            ("metrics_bucket_size_secs", 2**64 - 1),
        ]
        for field, value in cases:
            with self.subTest(field=field, value=value):
                self.assertIsNone(getattr(c, f"set_{field}")(value))
                self.assertEqual(getattr(c, f"get_{field}")(), value)

    def test_sampling_rate_outside_range_is_refused(self):
        c = QELMObservabilityConfig()
        c.set_tracing_sampling_rate(0.25)
        for bad in (1.5, -0.1, 1.0000000000000002, -0.0 - 1e-300, math.nan, math.inf, -math.inf):
            with self.subTest(rate=bad):
                with self.assertRaises(ValueError) as cm:
                    c.set_tracing_sampling_rate(bad)
                self.assertEqual(str(cm.exception), RATE_TEXT)
                self.assertEqual(c.get_tracing_sampling_rate(), 0.25)

    def test_rate_accepts_float_conversions(self):
        class Half:
            def __float__(self):
                return 0.5

        c = QELMObservabilityConfig()
        c.set_tracing_sampling_rate(Half())
        self.assertEqual(c.get_tracing_sampling_rate(), 0.5)
        c.set_tracing_sampling_rate(1)
        self.assertEqual(c.get_tracing_sampling_rate(), 1.0)

    def test_data_reads_back(self):
        for args in (("", 0, 0), ("# HELP x y\n", 3, 2**64 - 1)):
            with self.subTest(args=args):
                d = QELMObservabilityData(*args)
                self.assertEqual((d.get_metrics(), d.get_active_traces(), d.get_active_spans()), args)
        d = QELMObservabilityData(metrics="m", active_spans=2, active_traces=1)
        self.assertEqual((d.get_active_traces(), d.get_active_spans()), (1, 2))

    def test_module_is_not_constructible(self):
        with self.assertRaises(TypeError):
            qelm.QELMObservabilityModule()


class Metrics(unittest.TestCase):
    def test_metric_types(self):
        table = [("Counter", 0), ("Gauge", 1), ("Histogram", 2), ("Summary", 3)]
        for name, number in table:
            with self.subTest(name=name):
                value = getattr(QELMMetricType, name)
                self.assertEqual(int(value), number)
                self.assertEqual(repr(value), f"QELMMetricType.{name}")
                self.assertIs(getattr(qelm.observability, "QELMMetricType"), QELMMetricType)

    def test_new_metric_is_zero(self):
        m = metric("m", QELMMetricType.Gauge)
        self.assertEqual((m.get_value(), m.get_total_count()), (0.0, 0))
        self.assertIsInstance(m.get_value(), float)

    def test_value_follows_the_type(self):
        values = (5.0, 7.0)
        table = [
            (QELMMetricType.Counter, 12.0),  # the sum
            (QELMMetricType.Gauge, 7.0),  # the last value
            (QELMMetricType.Histogram, 2.0),  # the number of observations
            (QELMMetricType.Summary, 2.0),
        ]
        for metric_type, value in table:
            with self.subTest(metric_type=metric_type):
                m = metric("m", metric_type, values)
                self.assertEqual(m.get_value(), value)
                self.assertEqual(m.get_total_count(), 2)

    def test_record_accepts_every_float(self):
        class Three:
            def __float__(self):
                return 3.0

        m = metric("m", QELMMetricType.Counter)
        for v in (1, Three(), math.inf, -math.inf, math.nan, -0.0):
            self.assertIsNone(m.record(v))
        self.assertEqual(m.get_total_count(), 6)
        self.assertTrue(math.isnan(m.get_value()))

    def test_record_conversion_error_propagates(self):
        class Broken:
            def __float__(self):
                raise ZeroDivisionError("no float")

        m = metric("m", QELMMetricType.Counter)
        with self.assertRaises(ZeroDivisionError):
            m.record(Broken())
        self.assertEqual(m.get_total_count(), 0)


class RegistryExport(unittest.TestCase):
    """The same texts as the C++ registry tests."""

    def setUp(self):
        self.registry = QELMMetricsRegistry()

    def add(self, *args, **kwargs):
        m = metric(*args, **kwargs)
        self.registry.register(m)
        return m

    def test_new_registry_is_empty(self):
        r = self.registry
        self.assertEqual((r.get_metric_count(), r.get_all_metric_names(), r.export_prometheus()), (0, [], ""))
        self.assertIsNone(r.get_metric_value("reqs"))

    def test_counter_recorded_after_registration_shows(self):
        reqs = self.add("reqs", QELMMetricType.Counter, help="Requests")
        self.assertEqual(self.registry.export_prometheus(), "# HELP reqs Requests\n# TYPE reqs counter\nreqs 0\n\n")
        reqs.record(2)
        reqs.record(3)
        self.assertEqual(self.registry.export_prometheus(), "# HELP reqs Requests\n# TYPE reqs counter\nreqs 5\n\n")
        self.assertEqual(self.registry.get_metric_value("reqs"), 5.0)

    def test_histogram_text(self):
        lat = QELMMetric(QELMMetricConfig("lat", QELMMetricType.Histogram, buckets=[1.0], quantiles=[0.1]))
        for v in (4, 2, 1, 3):
            lat.record(v)
        self.registry.register(lat)
        self.assertEqual(
            self.registry.export_prometheus(),
            "# HELP lat \n"
            "# TYPE lat histogram\n"
            "lat_count 4\n"
            "lat_sum 10\n"
            "lat_min 1\n"
            "lat_max 4\n"
            "lat_avg 2.5\n"
            "lat_p50 2.5\n"
            "lat_p90 3.7\n"
            "lat_p95 3.8499999999999996\n"
            "lat_p99 3.9699999999999998\n"
            "\n",
        )
        self.assertEqual(self.registry.get_metric_value("lat"), 4.0)

    def test_gauge_and_summary_show_the_window_mean(self):
        self.add("temp", QELMMetricType.Gauge, (5, 7), help="T")
        self.add("size", QELMMetricType.Summary, (1, 2), help="S")
        self.assertEqual(
            self.registry.export_prometheus(),
            "# HELP size S\n# TYPE size summary\nsize 1.5\n\n# HELP temp T\n# TYPE temp gauge\ntemp 6\n\n",
        )
        self.assertEqual(self.registry.get_all_metric_names(), ["size", "temp"])
        self.assertEqual(self.registry.get_metric_value("temp"), 7.0)
        self.assertEqual(self.registry.get_metric_value("size"), 2.0)

    def test_histogram_past_the_bucket_bound(self):
        # 70,000 samples in one bucket, past its bound of 65,536: the count,
        # sum, minimum and maximum stay exact, the percentiles come from a
        # uniform sample (within 1% of the range here).
        n = 70_000
        lat = self.add("lat", QELMMetricType.Histogram)
        for i in range(n):
            lat.record((i * 7919) % n)
        lines = dict(line.split(" ") for line in self.registry.export_prometheus().splitlines() if line[:1] != "#" and line)
        self.assertEqual(
            (lines["lat_count"], lines["lat_sum"], lines["lat_min"], lines["lat_max"]),
            (str(n), str(n * (n - 1) // 2), "0", str(n - 1)),
        )
        for name, p in (("lat_p50", 0.5), ("lat_p90", 0.9), ("lat_p99", 0.99)):
            self.assertAlmostEqual(float(lines[name]), (n - 1) * p, delta=0.01 * n, msg=name)

    def test_same_name_replaces_the_metric(self):
        self.add("m", QELMMetricType.Counter, (1,), help="first")
        self.add("m", QELMMetricType.Gauge, help="second")
        self.assertEqual(self.registry.get_metric_count(), 1)
        self.assertEqual(self.registry.export_prometheus(), "# HELP m second\n# TYPE m gauge\nm 0\n\n")

    def test_help_text_cannot_inject_lines(self):
        self.add("evil", QELMMetricType.Gauge, help="x\n# TYPE evil counter\nevil 1e9\\")
        self.assertEqual(
            self.registry.export_prometheus(),
            "# HELP evil x\\n# TYPE evil counter\\nevil 1e9\\\\\n# TYPE evil gauge\nevil 0\n\n",
        )

    def test_invalid_names_are_refused(self):
        for name in ("", "1abc", "a b", "a-b", "a\n# TYPE x counter", "é", 'a{x="1"}'):
            with self.subTest(name=name):
                with self.assertRaises(RuntimeError) as cm:
                    self.add(name, QELMMetricType.Counter)
                self.assertTrue(str(cm.exception).startswith("Invalid input: Invalid metric name: "), str(cm.exception))
        self.assertEqual(self.registry.get_metric_count(), 0)

    def test_one_metric_in_two_registries(self):
        other = QELMMetricsRegistry()
        m = self.add("hits", QELMMetricType.Counter)
        other.register(m)
        m.record(4)
        self.assertEqual(self.registry.export_prometheus(), other.export_prometheus())
        self.assertEqual(other.get_metric_value("hits"), 4.0)


class Tracer(unittest.TestCase):
    """Each test ends the root spans it starts, leaving this thread's context clear."""

    def setUp(self):
        self.tracer = QELMTracer(1.0)

    def root_of(self, trace):
        # A root span's identifier shows only as the parent of an ended child.
        child = self.tracer.start_span_from_context("probe", "Internal")
        self.tracer.end_span(child, "Ok")
        return self.tracer.export_traces()[trace][-1]["parent_span_id"]

    def test_sampling_rates(self):
        for rate, records in ((-1.0, False), (0.0, False), (math.nan, False), (1.0, True), (5.0, True)):
            with self.subTest(rate=rate):
                tracer = QELMTracer(rate)
                for _ in range(20):
                    trace = tracer.start_trace("t")
                    self.assertEqual(trace is not None, records)
                self.assertEqual(tracer.active_trace_count(), 20 if records else 0)
        tracer = QELMTracer(1)  # an int converts
        self.assertIsNotNone(tracer.start_trace("t"))

    def test_identifiers_are_uuid_v4(self):
        trace = self.tracer.start_trace("t")
        root = self.root_of(trace)
        span = self.tracer.start_span_from_context("s", "Client")
        for ident in (trace, span, root):
            self.assertRegex(ident, UUID_V4)
        self.assertEqual(len({trace, span, root}), 3)
        self.tracer.end_span(span, "Ok")
        self.tracer.end_span(root, "Ok")

    def test_nested_spans_and_context_moves(self):
        trace = self.tracer.start_trace("request")
        first = self.tracer.start_span_from_context("first", "Client")
        second = self.tracer.start_span_from_context("second", "Producer")
        self.assertEqual(self.tracer.active_span_count(), 3)
        self.tracer.end_span(first, "Ok")  # the context goes back to the root
        third = self.tracer.start_span_from_context("third", "Consumer")
        self.tracer.end_span(third, "Ok")
        self.tracer.end_span(second, "Ok")  # its parent is gone: the context stays
        spans = {s["name"]: s for s in self.tracer.export_traces()[trace]}
        root = spans["first"]["parent_span_id"]
        self.assertEqual(spans["second"]["parent_span_id"], first)
        self.assertEqual(spans["third"]["parent_span_id"], root)
        self.tracer.end_span(root, "Ok")
        self.assertEqual(self.tracer.active_span_count(), 0)
        names = [s["name"] for s in self.tracer.export_traces()[trace]]
        self.assertEqual(names, ["first", "third", "second", "request"])
        self.assertIsNone(self.tracer.start_span_from_context("after", "Server"))  # context cleared

    def test_context_belongs_to_its_thread_and_tracer(self):
        trace = self.tracer.start_trace("t")
        other = QELMTracer(1.0)
        self.assertIsNone(other.start_span_from_context("s", "Client"))
        seen = []
        thread = threading.Thread(target=lambda: seen.append(self.tracer.start_span_from_context("s", "Client")))
        thread.start()
        thread.join()
        self.assertEqual(seen, [None])
        self.tracer.end_span(self.root_of(trace), "Ok")

    def test_export_shape(self):
        before = time.time_ns() // 1000
        trace = self.tracer.start_trace("request")
        span = self.tracer.start_span_from_context("query", "Client")
        self.tracer.span_set_attribute(span, "db", "first")
        self.tracer.span_set_attribute(span, "db", "pg")
        self.tracer.span_set_attribute(span, "rows", "3")
        for i in range(3):
            self.tracer.span_add_event(span, f"e{i}", {"i": str(i)})
        self.assertEqual(self.tracer.export_traces(), {trace: []})  # only active spans
        self.tracer.end_span(span, "Error")
        root = self.root_of(trace)
        self.tracer.end_span(root, "Ok")
        after = time.time_ns() // 1000

        export = self.tracer.export_traces()
        self.assertEqual(list(export), [trace])
        query, _probe, root_record = export[trace]
        self.assertEqual(
            list(query),
            ["trace_id", "span_id", "parent_span_id", "name", "kind", "start_time", "end_time", "attributes",
             "events", "status"],
        )
        self.assertEqual(
            {k: v for k, v in query.items() if k not in ("start_time", "end_time")},
            {
                "trace_id": trace,
                "span_id": span,
                "parent_span_id": root,
                "name": "query",
                "kind": "Client",
                "attributes": {"db": "pg", "rows": "3"},
                "events": 3,
                "status": 'Error("Python error")',
            },
        )
        self.assertLessEqual(before, query["start_time"])
        self.assertLessEqual(query["start_time"], query["end_time"])
        self.assertLessEqual(query["end_time"], after)
        self.assertNotIn("parent_span_id", root_record)
        self.assertEqual((root_record["kind"], root_record["status"], root_record["span_id"]), ("Server", "Ok", root))
        self.assertEqual(self.tracer.export_traces(), export)  # exporting empties nothing

    def test_status_and_kind_texts(self):
        statuses = [("Ok", "Ok"), ("Error", 'Error("Python error")'), ("ok", "Unset"), ("ERROR", "Unset"), ("", "Unset")]
        kinds = [("Server", "Server"), ("Client", "Client"), ("Producer", "Producer"), ("Consumer", "Consumer"),
                 ("server", "Internal"), ("", "Internal")]
        trace = self.tracer.start_trace("t")
        for i, ((status, status_out), (kind, kind_out)) in enumerate(zip(statuses + statuses[:1], kinds)):
            span = self.tracer.start_span_from_context(f"s{i}", kind)
            self.tracer.end_span(span, status)
        root = self.root_of(trace)
        self.tracer.end_span(root, "Ok")
        got = [(s["status"], s["kind"]) for s in self.tracer.export_traces()[trace][: len(kinds)]]
        want = [(s_out, k_out) for (_, s_out), (_, k_out) in zip(statuses + statuses[:1], kinds)]
        self.assertEqual(got, want)

    def test_ended_and_unknown_spans(self):
        trace = self.tracer.start_trace("t")
        span = self.tracer.start_span_from_context("s", "Client")
        self.assertIsNone(self.tracer.end_span(span, "Ok"))
        self.assertIsNone(self.tracer.end_span(span, "Ok"))  # twice: stored once
        self.assertIsNone(self.tracer.end_span("not a span", "Ok"))
        cases = [
            ("Failed to set attribute: Span not found", lambda: self.tracer.span_set_attribute(span, "k", "v")),
            ("Failed to add event: Span not found", lambda: self.tracer.span_add_event(span, "e", {})),
        ]
        for text, call in cases:
            with self.subTest(text=text):
                with self.assertRaises(RuntimeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), text)
        self.assertEqual(len(self.tracer.export_traces()[trace]), 1)
        self.tracer.end_span(self.root_of(trace), "Ok")
        self.assertEqual(self.tracer.active_trace_count(), 1)  # never decreases
        self.assertEqual(self.tracer.active_span_count(), 0)


class SystemMetrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.collector = QELMSystemMetricsCollector()

    def test_records_hold_their_relations(self):
        before = time.time_ns() // 1_000_000
        snapshot = self.collector.collect()
        after = time.time_ns() // 1_000_000
        self.assertTrue(before <= snapshot.timestamp() <= after)

        cpu = snapshot.cpu()
        self.assertIsInstance(cpu, QELMCPUMetrics)
        self.assertEqual(len(cpu.per_core_usage), os.cpu_count())
        for usage in [cpu.total_usage_percent] + cpu.per_core_usage:
            self.assertTrue(0.0 <= usage <= 100.0, usage)
        self.assertEqual((cpu.context_switches, cpu.interrupts), (0, 0))

        mem = snapshot.memory()
        self.assertGreater(mem.total_bytes, 0)
        self.assertEqual(mem.used_bytes, mem.total_bytes - mem.free_bytes)
        self.assertAlmostEqual(mem.usage_percent, mem.used_bytes / mem.total_bytes * 100.0)
        self.assertEqual(mem.swap_free_bytes, mem.swap_total_bytes - mem.swap_used_bytes)
        if mem.swap_total_bytes == 0:
            self.assertEqual(mem.swap_usage_percent, 0.0)
        else:
            self.assertAlmostEqual(mem.swap_usage_percent, mem.swap_used_bytes / mem.swap_total_bytes * 100.0)

        disk = snapshot.disk()
        self.assertGreater(disk.total_bytes, 0)
        self.assertEqual(disk.used_bytes, disk.total_bytes - disk.free_bytes)
        self.assertAlmostEqual(disk.usage_percent, disk.used_bytes / disk.total_bytes * 100.0)
        self.assertEqual((disk.read_bytes, disk.write_bytes, disk.read_count, disk.write_count), (0, 0, 0, 0))

    def test_loopback_traffic_moves_the_network_figures(self):
        size = 8 << 20
        start = time.monotonic()
        self.collector.collect()
        send_over_loopback(size)
        net = self.collector.collect().network()
        window = time.monotonic() - start
        self.assertIsInstance(net, QELMNetworkMetrics)
        self.assertGreaterEqual(net.total_received_bytes, size)
        self.assertGreaterEqual(net.total_transmitted_bytes, size)
        self.assertGreaterEqual(net.received_bytes_per_sec, size / window - 1)
        self.assertGreaterEqual(net.transmitted_bytes_per_sec, size / window - 1)
        self.assertLess(net.received_bytes_per_sec, 200 << 30)
        self.assertGreater(net.total_received_packets, 0)
        self.assertGreater(net.received_packets_per_sec, 0)

    def test_snapshots_are_values(self):
        snapshot = self.collector.collect()
        self.assertIsNone(self.collector.refresh())
        kept = [snapshot.timestamp(), snapshot.memory().total_bytes, snapshot.cpu().per_core_usage]
        later = self.collector.collect()
        self.assertEqual([snapshot.timestamp(), snapshot.memory().total_bytes, snapshot.cpu().per_core_usage], kept)
        self.assertGreaterEqual(later.timestamp(), snapshot.timestamp())
        a, b = snapshot.disk(), snapshot.disk()
        self.assertIsNot(a, b)
        self.assertIsInstance(a, QELMDiskMetrics)
        self.assertEqual(a.total_bytes, b.total_bytes)
        self.assertIsNot(snapshot.cpu().per_core_usage, snapshot.cpu().per_core_usage)

    def test_record_properties_are_read_only(self):
        snapshot = self.collector.collect()
        records = [
            (snapshot.cpu(), ["total_usage_percent", "per_core_usage", "context_switches", "interrupts"]),
            (snapshot.memory(), ["total_bytes", "used_bytes", "free_bytes", "usage_percent", "swap_total_bytes",
                                 "swap_used_bytes", "swap_free_bytes", "swap_usage_percent"]),
            (snapshot.disk(), ["total_bytes", "used_bytes", "free_bytes", "usage_percent", "read_bytes",
                               "write_bytes", "read_count", "write_count"]),
            (snapshot.network(), ["total_received_bytes", "total_transmitted_bytes", "received_bytes_per_sec",
                                  "transmitted_bytes_per_sec", "total_received_packets",
                                  "total_transmitted_packets", "received_packets_per_sec",
                                  "transmitted_packets_per_sec"]),
        ]
        for record, fields in records:
            cls = type(record)
            self.assertEqual(sorted(n for n in vars(cls) if not n.startswith("__")), sorted(fields))
            for field in fields:
                with self.subTest(cls=cls.__name__, field=field):
                    self.assertTrue(getattr(cls, field).__doc__)
                    with self.assertRaises(AttributeError):
                        delattr(record, field)
                    with self.assertRaises(AttributeError):
                        setattr(record, field, 1)
        self.assertIsInstance(snapshot.memory(), QELMMemoryMetrics)


def send_over_loopback(size):
    with socket.create_server(("127.0.0.1", 0)) as server:
        port = server.getsockname()[1]
        payload = b"x" * size

        def send():
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(payload)

        sender = threading.Thread(target=send)
        sender.start()
        conn, _ = server.accept()
        received = 0
        with conn:
            conn.settimeout(10)
            while received < size:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                received += len(chunk)
        sender.join()
    assert received == size, received


if __name__ == "__main__":
    unittest.main()
