"""Every registered class against the catalogue (catalogue_data.py).

Checks module placement and order, identity across modules, constructor
signatures, doc openings, enum values and variants, member counts,
__str__/__repr__, subclassing and equality. Classes not built yet are
skipped; test_every_class_registered tells how many are left.
"""

import unittest

import qelm
from catalogue_data import ANY, CLASSES, SUBMODULES, TOP_LEVEL, VARIANTS

BASETYPE = 1 << 10
SUBMODULE_NAMES = [name for name, _ in SUBMODULES]
# Methods of the same names hide these field properties.
HIDDEN_PROPERTIES = {"QELMResourcePoolStatus": 5}


def registered():
    return [n for n in dict.fromkeys(TOP_LEVEL) if hasattr(qelm, n)] + [
        n for _, names in SUBMODULES for n in names if n not in TOP_LEVEL and hasattr(getattr(qelm, "database"), n)
    ]


def lookup(name):
    if hasattr(qelm, name):
        return getattr(qelm, name)
    return getattr(qelm.database, name)


def own_members(cls):
    methods, properties = [], []
    for name, value in vars(cls).items():
        if name.startswith("__"):
            continue
        kind = type(value).__name__
        if kind in ("method_descriptor", "staticmethod", "builtin_function_or_method"):
            methods.append(name)
        elif kind == "getset_descriptor":
            properties.append(name)
    return methods, properties


class RegistrationOrder(unittest.TestCase):
    def test_top_level_follows_catalogue(self):
        all_names = qelm.__all__
        self.assertEqual(all_names[-len(SUBMODULE_NAMES):], SUBMODULE_NAMES)
        present = set(all_names[: -len(SUBMODULE_NAMES)])
        self.assertLessEqual(present, set(TOP_LEVEL), "names outside the catalogue")
        self.assertEqual(all_names[: -len(SUBMODULE_NAMES)], [n for n in TOP_LEVEL if n in present])

    def test_submodules_follow_catalogue(self):
        for name, names in SUBMODULES:
            with self.subTest(submodule=name):
                sub = getattr(qelm, name)
                self.assertEqual(sub.__name__, name)
                self.assertIsNone(sub.__doc__)
                present = [n for n in names if hasattr(sub, n)]
                self.assertEqual(getattr(sub, "__all__", []), present)
                extra = {n for n in vars(sub) if not n.startswith("__")} - set(names)
                self.assertEqual(extra, set())

    def test_module_holds_only_classes_and_submodules(self):
        for name in qelm.__all__:
            value = getattr(qelm, name)
            if name in SUBMODULE_NAMES:
                self.assertEqual(type(value).__name__, "module")
            else:
                self.assertIsInstance(value, type)
        self.assertEqual({n for n in vars(qelm) if not n.startswith("__")}, set(qelm.__all__))

    def test_identity_across_modules(self):
        for sub_name, names in SUBMODULES:
            sub = getattr(qelm, sub_name)
            for n in names:
                if not hasattr(sub, n):
                    continue
                with self.subTest(cls=n, submodule=sub_name):
                    if n in TOP_LEVEL:
                        self.assertIs(getattr(sub, n), getattr(qelm, n))
                    else:
                        self.assertFalse(hasattr(qelm, n), "only in qelm.database")

    def test_registered_in_every_place(self):
        # A built class stands in each of its places, never in a few only.
        for sub_name, names in SUBMODULES:
            sub = getattr(qelm, sub_name)
            for n in names:
                if n in TOP_LEVEL:
                    self.assertEqual(hasattr(sub, n), hasattr(qelm, n), f"{n} in {sub_name}")

    def test_every_class_registered(self):
        missing = [n for n in CLASSES if n not in registered()]
        if missing:
            self.skipTest(f"{len(missing)} of {len(CLASSES)} classes not built yet")


class ClassShape(unittest.TestCase):
    def test_registered_classes(self):
        for name in registered():
            with self.subTest(cls=name):
                self.check_class(name, lookup(name), CLASSES[name])

    def check_class(self, name, cls, spec):
        self.assertEqual(cls.__name__, name)
        self.assertEqual(cls.__qualname__, name)
        self.assertEqual(cls.__module__, "builtins")
        self.assertIs(cls.__base__, object)
        self.assertEqual(bool(cls.__flags__ & BASETYPE), spec["subclassable"])
        if spec["signature"] is None:
            self.assertIsNone(cls.__text_signature__)
            with self.assertRaises(TypeError):
                cls()
        else:
            self.assertEqual(cls.__text_signature__, spec["signature"])
        doc = spec["doc"]
        if doc is None:
            self.assertIsNone(cls.__doc__)
        elif doc == "":
            self.assertEqual(cls.__doc__, "")
        elif doc is ANY:
            self.assertTrue(cls.__doc__)
        else:
            self.assertTrue((cls.__doc__ or "").startswith(doc), cls.__doc__)
        methods, properties = own_members(cls)
        self.assertEqual(len(methods), spec["methods"], methods)
        expected_props = spec["properties"] - HIDDEN_PROPERTIES.get(name, 0)
        self.assertEqual(len(properties), expected_props, properties)
        self.assertEqual("__str__" in vars(cls), spec["str"])
        if spec["values"]:
            self.check_simple_enum(cls, spec)
        else:
            self.assertEqual("__repr__" in vars(cls), spec["repr"])
        if spec["variants"]:
            self.check_data_enum(cls, spec)

    def check_simple_enum(self, cls, spec):
        names = [n for n in vars(cls) if n in spec["values"]]
        self.assertEqual(names, list(spec["values"]), "values in declaration order")
        numbers = set()
        for value_name in spec["values"]:
            value = getattr(cls, value_name)
            self.assertIsInstance(value, cls)
            numbers.add(int(value))
            if not spec["repr"]:
                self.assertEqual(repr(value), f"{cls.__name__}.{value_name}")
            self.assertTrue(value == value)
            if spec["equality"]:
                self.assertIsNone(cls.__hash__)
            else:
                self.assertEqual(hash(value), hash(value))
        self.assertEqual(len(numbers), len(spec["values"]))

    def check_data_enum(self, cls, spec):
        names = [n for n in vars(cls) if n in spec["variants"]]
        self.assertEqual(names, list(spec["variants"]), "variants in declaration order")
        for variant in spec["variants"]:
            vname = f"{cls.__name__}_{variant}"
            vcls = getattr(cls, variant)
            self.check_variant(vname, vcls, VARIANTS[vname])
            for module in [qelm] + [getattr(qelm, s) for s in SUBMODULE_NAMES]:
                self.assertFalse(hasattr(module, vname))

    def check_variant(self, name, cls, spec):
        self.assertEqual(cls.__name__, name)
        self.assertEqual(cls.__module__, "builtins")
        self.assertEqual(cls.__base__.__name__, spec["base"])
        self.assertFalse(cls.__flags__ & BASETYPE)
        self.assertEqual(cls.__text_signature__, spec["signature"])
        self.assertEqual(cls.__doc__, "")
        self.assertEqual(cls.__match_args__, spec["fields"])
        self.assertEqual(cls.__basicsize__, cls.__base__.__basicsize__)
        _, properties = own_members(cls)
        self.assertEqual(sorted(properties), sorted(spec["fields"]))
        positional = all(f.startswith("_") for f in spec["fields"])
        self.assertEqual("__len__" in vars(cls), positional)
        self.assertEqual("__getitem__" in vars(cls), positional)


if __name__ == "__main__":
    unittest.main()
