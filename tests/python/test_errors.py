"""The QELMError value classes: 29 variants with constructors, fields,
tuple access, predicates, str/repr and class patterns."""

import unittest

from qelm import QELMError

# variant, fields, message template, predicate (None: no predicate)
VARIANTS = [
    ("Io", ["_0"], "IO error: {}", "is_io"),
    ("Serde", ["_0"], "Serialization error: {}", "is_serde"),
    ("Config", ["_0"], "Configuration error: {}", "is_config"),
    ("Hook", ["_0"], "Hook error: {}", "is_hook"),
    ("Prometheus", ["_0"], "Prometheus error: {}", "is_prometheus"),
    ("ServiceMesh", ["_0"], "Service mesh error: {}", "is_service_mesh"),
    ("InvalidState", ["_0"], "Invalid state: {}", "is_invalid_state"),
    ("InvalidInput", ["_0"], "Invalid input: {}", "is_invalid_input"),
    ("SecurityViolation", ["_0"], "Security violation: {}", "is_security_violation"),
    ("DeviceNotFound", ["device_id"], "Device not found: {}", "is_device_not_found"),
    ("DeviceAllocationFailed", ["device_id", "reason"], "Device allocation failed for {}: {}", "is_device_allocation_failed"),
    ("AllocationNotFound", ["allocation_id"], "Allocation not found: {}", "is_allocation_not_found"),
    ("ModuleNotFound", ["module_name"], "Module not found: {}", "is_module_not_found"),
    ("ModuleInitFailed", ["module_name", "reason"], "Module initialization failed for {}: {}", "is_module_init_failed"),
    ("ModuleStartFailed", ["module_name", "reason"], "Module start failed for {}: {}", "is_module_start_failed"),
    ("ModuleShutdownFailed", ["module_name", "reason"], "Module shutdown failed for {}: {}", "is_module_shutdown_failed"),
    ("CircularDependency", ["modules"], "Circular dependency detected: {}", "is_circular_dependency"),
    ("MissingDependency", ["module_name", "dependency"], "Module {} depends on missing module: {}", "is_missing_dependency"),
    ("Other", ["_0"], "{}", "is_other"),
    ("ExternalError", ["_0"], "External error: {}", "is_external_error"),
    ("PoolError", ["_0"], "Pool error: {}", "is_pool_error"),
    ("DeviceError", ["_0"], "Device error: {}", "is_device_error"),
    ("RedisError", ["_0"], "Redis error: {}", "is_redis_error"),
    ("HttpClientError", ["_0"], "HTTP client error: {}", "is_http_client_error"),
    ("TomlError", ["_0"], "TOML error: {}", "is_toml_error"),
    ("YamlError", ["_0"], "YAML error: {}", "is_yaml_error"),
    ("Queue", ["_0"], "Queue error: {}", "is_queue"),
    ("FrameError", ["_0"], "Frame error: {}", None),
    ("Database", ["_0"], "Database error: {}", None),
]
PREDICATES = [p for _, _, _, p in VARIANTS if p]


def sample_args(fields):
    if fields == ["modules"]:
        return (["a", "b\"q"],)
    return tuple(f"{f}-value" for f in fields)


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def expected_repr(variant, fields, args):
    if fields == ["_0"]:
        return f"{variant}({quoted(args[0])})"
    if fields == ["modules"]:
        return f"{variant} {{ modules: [{', '.join(quoted(m) for m in args[0])}] }}"
    return f"{variant} {{ " + ", ".join(f"{f}: {quoted(a)}" for f, a in zip(fields, args)) + " }"


def expected_message(template, fields, args):
    if fields == ["modules"]:
        return template.format(" -> ".join(args[0]))
    return template.format(*args)


class VariantTable(unittest.TestCase):
    def test_every_variant(self):
        self.assertEqual(len(PREDICATES), 27)
        for variant, fields, template, predicate in VARIANTS:
            with self.subTest(variant=variant):
                cls = getattr(QELMError, variant)
                self.assertEqual(cls.__name__, f"QELMError_{variant}")
                self.assertTrue(issubclass(cls, QELMError))
                args = sample_args(fields)
                by_position = cls(*args)
                by_keyword = cls(**dict(zip(fields, args)))
                for e in (by_position, by_keyword):
                    self.assertIs(type(e), cls)
                    self.assertIsInstance(e, QELMError)
                    for f, a in zip(fields, args):
                        self.assertEqual(getattr(e, f), a)
                    self.assertEqual(str(e), expected_message(template, fields, args))
                    self.assertEqual(repr(e), expected_repr(variant, fields, args))
                    answers = {p: getattr(e, p)() for p in PREDICATES}
                    self.assertEqual([p for p, yes in answers.items() if yes], [predicate] if predicate else [])
                self.assertEqual(cls.__match_args__, tuple(fields))
                self.assertEqual(cls.__text_signature__, "(" + ", ".join(fields) + ")")
                with self.assertRaises(TypeError):
                    class Derived(cls):  # noqa: F841 - final class
                        pass
                with self.assertRaises(AttributeError):
                    setattr(by_position, fields[0], "x")
                with self.assertRaises(AttributeError):
                    by_position.undeclared = 1
                self.assertNotEqual(by_position, by_keyword)  # identity only
                self.assertEqual(by_position, by_position)

    def test_missing_and_wrong_arguments_name_the_parameter(self):
        with self.assertRaises(TypeError) as cm:
            QELMError.ModuleInitFailed("db")
        self.assertEqual(
            str(cm.exception), "QELMError_ModuleInitFailed.__new__() missing 1 required positional argument: 'reason'")
        with self.assertRaises(TypeError) as cm:
            QELMError.Io(5)
        self.assertEqual(str(cm.exception), "argument '_0': 'int' object cannot be cast as 'str'")
        with self.assertRaises(TypeError) as cm:
            QELMError.MissingDependency("a", "b", dependency="c")
        self.assertEqual(str(cm.exception), "QELMError_MissingDependency.__new__() got multiple values for argument 'dependency'")
        with self.assertRaises(UnicodeEncodeError):
            QELMError.Io("\ud800")


class TupleAccess(unittest.TestCase):
    def test_one_text_variants_behave_as_one_element_tuples(self):
        e = QELMError.Io("disk full")
        self.assertEqual((len(e), e[0], list(e), tuple(e)), (1, "disk full", ["disk full"], ("disk full",)))
        (only,) = e
        self.assertEqual(only, "disk full")
        self.assertIn("disk full", e)
        self.assertEqual(len(QELMError.Io("")), 1)

    def test_index_errors(self):
        e = QELMError.Io("disk full")
        cases = [
            (1, IndexError, "tuple index out of range"),
            (2**64 - 1, IndexError, "tuple index out of range"),
            (-1, OverflowError, None),
            (2**64, OverflowError, None),
            ("0", TypeError, "argument 'idx': 'str' object cannot be interpreted as an integer"),
            (slice(0, 1), TypeError, None),
        ]
        for idx, exc, text in cases:
            with self.subTest(idx=idx):
                with self.assertRaises(exc) as cm:
                    e[idx]
                if text:
                    self.assertEqual(str(cm.exception), text)
                if exc is TypeError:
                    self.assertIn("idx", str(cm.exception))

    def test_named_variants_have_no_length(self):
        for e in (QELMError.DeviceNotFound("d"), QELMError.CircularDependency(["a"])):
            with self.assertRaises(TypeError):
                len(e)
            with self.assertRaises(TypeError):
                e[0]


class Factories(unittest.TestCase):
    def test_static_factories(self):
        for factory, variant in [("io", "Io"), ("serde", "Serde"), ("config", "Config"), ("hook", "Hook"),
                                 ("from_str", "Other")]:
            with self.subTest(factory=factory):
                e = getattr(QELMError, factory)("x")
                self.assertIs(type(e), getattr(QELMError, variant))
                self.assertEqual(e._0, "x")
                self.assertEqual(getattr(QELMError, factory)(message="y")._0, "y")
        self.assertEqual(str(QELMError.from_str("plain")), "plain")
        self.assertEqual(repr(QELMError.io("x")), 'Io("x")')
        with self.assertRaises(TypeError) as cm:
            QELMError.io()
        self.assertEqual(str(cm.exception), "QELMError.io() missing 1 required positional argument: 'message'")
        with self.assertRaises(TypeError) as cm:
            QELMError.hook(3)
        self.assertEqual(str(cm.exception), "argument 'message': 'int' object cannot be cast as 'str'")

    def test_the_class_itself_cannot_be_instantiated_but_subclassed(self):
        with self.assertRaises(TypeError):
            QELMError()

        class Custom(QELMError):
            pass

        self.assertTrue(issubclass(Custom, QELMError))
        with self.assertRaises(TypeError):
            QELMError.is_io(5)

    def test_predicates_on_a_subclass_instance_need_no_borrow(self):
        e = QELMError.Database("down")
        self.assertFalse(any(getattr(e, p)() for p in PREDICATES))


class Lists(unittest.TestCase):
    def test_modules_field(self):
        e = QELMError.CircularDependency(["a", "b"])
        modules = e.modules
        modules.append("c")
        self.assertEqual(e.modules, ["a", "b"])
        self.assertEqual(QELMError.CircularDependency(("a",)).modules, ["a"])
        self.assertEqual(QELMError.CircularDependency([]).modules, [])
        self.assertEqual(str(QELMError.CircularDependency([])), "Circular dependency detected: ")
        for bad, text in [("ab", "Can't extract `str` to `Vec`"), (5, "'int' object cannot be cast as 'Sequence'"),
                          (["a", 1], "'int' object cannot be cast as 'str'")]:
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError) as cm:
                    QELMError.CircularDependency(bad)
                self.assertEqual(str(cm.exception), f"argument 'modules': {text}")


class Matching(unittest.TestCase):
    def test_class_patterns(self):
        match QELMError.MissingDependency("api", "db"):
            case QELMError.ModuleInitFailed(_, _):
                self.fail("wrong variant")
            case QELMError.MissingDependency(name, dependency):
                self.assertEqual((name, dependency), ("api", "db"))
        match QELMError.Io("x"):
            case QELMError(is_io=_) if False:
                pass
            case QELMError.Io(text):
                self.assertEqual(text, "x")


if __name__ == "__main__":
    unittest.main()
