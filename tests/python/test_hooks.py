"""Hook kinds, lifecycle phases, the hook event and the hook bus from Python."""

import unittest

import qelm

PHASES = ["Init", "BeforeStart", "Start", "AfterStart", "BeforeShutdown", "Shutdown", "AfterShutdown", "AsyncInit",
          "AsyncBeforeStart", "AsyncStart", "AsyncAfterStart", "AsyncBeforeShutdown", "AsyncShutdown",
          "AsyncAfterShutdown"]
KINDS = ["Startup", "Shutdown", "BeforeModulesInit", "AfterModulesInit", "BeforeModulesStart", "AfterModulesStart",
         "BeforeModulesShutdown", "AfterModulesShutdown", "ConfigReload"]


class Enumerations(unittest.TestCase):
    def test_values_and_reprs(self):
        for cls, names in [(qelm.QELMModulePhase, PHASES), (qelm.QELMHookKind, KINDS)]:
            for number, name in enumerate(names):
                with self.subTest(value=f"{cls.__name__}.{name}"):
                    value = getattr(cls, name)
                    self.assertEqual(int(value), number)
                    self.assertEqual(repr(value), f"{cls.__name__}.{name}")
                    self.assertIs(getattr(cls, name), value, "one object per value")
            with self.assertRaises(TypeError):
                cls()

    def test_comparison(self):
        self.assertEqual(qelm.QELMModulePhase.Init, qelm.QELMModulePhase.Init)
        self.assertNotEqual(qelm.QELMModulePhase.Init, 0)
        self.assertNotEqual(qelm.QELMModulePhase.Init, qelm.QELMModulePhase.Start)

    def test_same_classes_in_the_hooks_submodule(self):
        for name in ["QELMHookKind", "QELMModulePhase", "QELMHookEvent", "QELMHookBus"]:
            self.assertIs(getattr(qelm.hooks, name), getattr(qelm, name))


class EventAndBus(unittest.TestCase):
    def test_event_has_no_constructor(self):
        with self.assertRaises(TypeError):
            qelm.QELMHookEvent()

    def test_bus_is_an_empty_object_without_methods(self):
        a, b = qelm.QELMHookBus(), qelm.QELMHookBus()
        self.assertIsNot(a, b)
        self.assertEqual([n for n in vars(qelm.QELMHookBus) if not n.startswith("__")], [])
        with self.assertRaises(TypeError):
            qelm.QELMHookBus(1)


if __name__ == "__main__":
    unittest.main()
