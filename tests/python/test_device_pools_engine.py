"""The discovery engine through the test extension, whose scan results carry info."""

import unittest

from qelm_devicetest import DeviceScanResult, QELMDeviceDiscoveryEngine


def scan(**info):
    return DeviceScanResult("scan-1", "dev", info)


class Engine(unittest.TestCase):
    def test_identification(self):
        cases = [
            ({"device_name": "NVIDIA RTX 3090", "driver": "CUDA 12.0"}, 1, 1.0),
            ({"device_name": "NVIDIA RTX 3090"}, None, 0.0),
            ({"device_name": "Tpu v4"}, 7, 0.8),
            ({"device_name": "TPU", "vendor": "Google"}, 7, 1.0),
            ({"device_name": "\u0130 TPU"}, 7, 0.8),
            ({"vendor": "google"}, None, 0.0),
            ({"Device_Name": "tpu"}, None, 0.0),
        ]
        for info, kind, conf in cases:
            with self.subTest(info=info):
                e = QELMDeviceDiscoveryEngine()
                found = e.discover_devices([scan(**info)])
                self.assertEqual([int(d.device_type()) for d in found], [] if kind is None else [kind])
                self.assertAlmostEqual(e.get_discovery_stats().average_confidence, conf)

    def test_gpu_device_and_fresh_ids(self):
        e = QELMDeviceDiscoveryEngine()
        info = {"device_name": "nvidia", "driver": "cuda"}
        a, b = e.discover_devices([scan(**info), scan(**info)])
        self.assertNotEqual(a.id(), b.id())
        self.assertNotEqual(a.id(), "scan-1")
        self.assertEqual(a.name(), "dev")
        caps = a.capabilities()
        self.assertEqual((caps.compute_units, caps.memory_gb), (512, 16.0))
        self.assertEqual(caps.custom_capabilities, {"cuda_support": "true", "tensor_cores": "true"})

    def test_threshold_and_stats(self):
        e = QELMDeviceDiscoveryEngine()
        e.set_confidence_threshold(0.3)
        (d,) = e.discover_devices([scan(device_name="nvidia tpu")])
        self.assertEqual(int(d.device_type()), 7)
        e.discover_devices([scan()])
        s = e.get_discovery_stats()
        self.assertEqual((s.total_attempts, s.successful_discoveries, s.success_rate, s.average_confidence),
                         (2, 1, 0.5, 0.4))
        e.discover_devices([scan()] * 999)
        self.assertEqual(e.get_discovery_stats().total_attempts, 1000)
        self.assertEqual(e.get_discovery_stats().successful_discoveries, 0)


if __name__ == "__main__":
    unittest.main()
