"""QELMPermission, QELMRole and QELMPermissionManager from Python."""

import collections
import types
import unittest

import qelm
from app_support import ProjectDir
from qelm import QELMPermission, QELMPermissionManager, QELMRole

USERS = ["u", "v", "", "nobody"]
PROBES = ["*", "read:profile", "doc:read", "x"]


def role(role_id, permissions=(), is_system=False, name="Name"):
    return QELMRole(role_id, name, "description", list(permissions), is_system)


def perm(perm_id, resource="res", action="act", name="n"):
    return QELMPermission(perm_id, name, "d", resource, action)


def fields(r):
    return (r.id, r.name, r.description, frozenset(r.permissions), r.is_system)


def snapshot(m):
    """Everything Python can see of a store."""
    return (
        sorted(fields(r) for r in m.list_roles()),
        len(m.list_permissions()),
        {u: (sorted(fields(r) for r in m.get_user_roles(u)), sorted(m.get_user_permissions(u))) for u in USERS},
        {(u, p): m.has_permission(u, p) for u in USERS for p in PROBES},
    )


def populated():
    m = QELMPermissionManager()
    m.create_role(role("editor", ["doc:read", "doc:write"]))
    m.create_permission(perm(None, "doc", "read"))
    m.assign_role_to_user("u", "editor")
    m.assign_role_to_user("v", "admin")
    return m


class Records(unittest.TestCase):
    def test_role_ids(self):
        cases = [
            ("Content Editor", "content_editor"),
            ("  Two  Spaces", "__two__spaces"),
            ("Tab\there", "tab\there"),
            ("Ärger", "ärger"),
            ("ΟΔΟΣ ΣΑΣ", "οδος_σας"),  # final sigma at each word's end
            ("", ""),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                r = role(None, name=name)
                self.assertEqual(r.id, expected)
                self.assertEqual(r.name, name)
        self.assertEqual(role("", name="Named").id, "")

    def test_permission_ids(self):
        m = QELMPermissionManager()
        for made, expected in [
            (perm(None, "doc", "read"), "doc:read"),
            (perm(None, "a:b", "c:"), "a:b:c:"),
            (perm(None, "", ""), ":"),
            (perm("", "doc", "read"), ""),
        ]:
            with self.subTest(expected=expected):
                m.create_permission(made)
                self.assertIsInstance(m.get_permission(expected), QELMPermission)
                self.assertTrue(m.delete_permission(expected))
                self.assertEqual(m.list_permissions(), [])

    def test_role_fields_and_properties(self):
        r = QELMRole("r", "n", "d", ("a", "b", "a"), True)
        self.assertEqual(fields(r), ("r", "n", "d", {"a", "b"}, True))
        r.permissions.add("c")  # the getter's set is a new one
        self.assertEqual(r.permissions, {"a", "b"})
        r.permissions = frozenset()
        self.assertEqual(r.permissions, set())
        r.permissions = {"z"}
        r.id, r.name, r.description, r.is_system = "i", "m", "e", False
        self.assertEqual(fields(r), ("i", "m", "e", {"z"}, False))

    def test_property_errors_keep_the_role(self):
        r = role("r", ["a"])
        for prop, value in [
            ("permissions", ["x"]),
            ("permissions", ("x",)),
            ("permissions", "x"),
            ("permissions", {"x", 1}),
            ("id", None),
            ("name", 1),
            ("description", b"d"),
            ("is_system", 1),
        ]:
            with self.subTest(prop=prop, value=value):
                with self.assertRaisesRegex(TypeError, f"^argument '{prop}': "):
                    setattr(r, prop, value)
        for prop in ["id", "name", "description", "permissions", "is_system"]:
            with self.subTest(deleted=prop):
                with self.assertRaisesRegex(AttributeError, "^can't delete attribute$"):
                    delattr(r, prop)
        self.assertEqual(fields(r), ("r", "Name", "description", {"a"}, False))

    def test_constructor_errors(self):
        good = [None, "n", "d", ["a"], False]
        for i, (param, bad) in enumerate(
            [("id", 1), ("name", None), ("description", 1), ("permissions", "ab"), ("permissions", {"a"}),
             ("permissions", {"a": 1}), ("permissions", iter(["a"])), ("permissions", ["a", 1]),
             ("is_system", 1)]):
            args = list(good)
            args[["id", "name", "description", "permissions", "is_system"].index(param)] = bad
            with self.subTest(i=i, param=param):
                with self.assertRaisesRegex(TypeError, f"^argument '{param}': "):
                    QELMRole(*args)
        for param, bad in [("id", 1), ("name", None), ("description", 1), ("resource", b"r"), ("action", 1.0)]:
            args = dict(id=None, name="n", description="d", resource="r", action="a")
            args[param] = bad
            with self.subTest(param=param):
                with self.assertRaisesRegex(TypeError, f"^argument '{param}': "):
                    QELMPermission(**args)
        for cls, args in [(QELMRole, good[:4]), (QELMRole, good + [1]), (QELMPermission, [None, "n", "d", "r"])]:
            with self.subTest(cls=cls.__name__, count=len(args)):
                with self.assertRaises(TypeError):
                    cls(*args)
        self.assertEqual(QELMRole(id="r", name="n", description="d", permissions=[], is_system=True).id, "r")

    def test_permission_shows_nothing(self):
        p = perm("p")
        for name in ["id", "name", "description", "resource", "action"]:
            with self.subTest(name=name):
                self.assertFalse(hasattr(p, name))
        self.assertEqual([n for n in vars(QELMPermission) if not n.startswith("__")], [])

    def test_not_subclassable(self):
        for cls in [QELMPermission, QELMRole, QELMPermissionManager]:
            with self.subTest(cls=cls.__name__):
                with self.assertRaises(TypeError):
                    type("Sub", (cls,), {})

    def test_docs(self):
        self.assertEqual(
            QELMRole.__doc__,
            "Role definition for grouping permissions.\n\n"
            "Roles are collections of permissions that can be assigned to users.\n"
            "System roles cannot be deleted and are created automatically during initialization.")
        self.assertTrue(QELMPermission.__doc__.startswith("Permission definition for fine-grained access control.\n\n"))
        self.assertIn("resource:action", QELMPermission.__doc__)
        self.assertEqual(
            QELMPermissionManager.__doc__,
            "Permission manager for handling permissions, roles, and user assignments.\n\n"
            "This struct manages the entire RBAC system, including:\n- Permission CRUD operations\n"
            "- Role CRUD operations\n- User role assignments\n- Permission checking for users")
        self.assertEqual({p: getattr(QELMRole, p).__doc__ for p in ["id", "name", "description", "permissions",
                                                                      "is_system"]}, {
            "id": "Unique role identifier",
            "name": "Human-readable name for the role",
            "description": "Detailed description explaining the role's purpose and access level",
            "permissions": "Set of permission IDs assigned to this role",
            "is_system": "Whether this is a system role that cannot be deleted",
        })
        self.assertEqual(QELMPermissionManager.has_all_permissions.__text_signature__, "($self, user_id, permissions)")
        self.assertIn("empty list gives True", QELMPermissionManager.has_all_permissions.__doc__)
        self.assertIn("empty list gives False", QELMPermissionManager.has_any_permission.__doc__)

    def test_registered_in_auth(self):
        for name in ["QELMPermissionManager", "QELMPermission", "QELMRole"]:
            self.assertIs(getattr(qelm.auth, name), getattr(qelm, name))


class SystemRoles(unittest.TestCase):
    def test_new_manager(self):
        m = QELMPermissionManager()
        self.assertEqual(sorted(fields(r) for r in m.list_roles()), [
            ("admin", "Administrator", "Full system access", {"*"}, True),
            ("user", "User", "Standard user access", {"read:profile", "update:profile", "read:own_data"}, True),
        ])
        self.assertEqual(m.list_permissions(), [])
        for role_id in ["Admin", " admin", "admin ", ""]:
            self.assertIsNone(m.get_role(role_id), role_id)

    def test_cannot_be_deleted_or_replaced(self):
        m = populated()
        before = snapshot(m)
        for role_id in ["admin", "user"]:
            self.assertFalse(m.delete_role(role_id))
        for replacement in [role("admin", ["x"]), role("user", [], True), role(None, ["x"], name="Admin")]:
            with self.subTest(id=replacement.id):
                with self.assertRaises(RuntimeError) as caught:
                    m.create_role(replacement)
                self.assertEqual(str(caught.exception),
                                 f"Security violation: system role cannot be replaced: {replacement.id}")
        self.assertEqual(snapshot(m), before)

    def test_callers_system_role_is_protected(self):
        m = QELMPermissionManager()
        m.create_role(role("auditor", ["read:logs"], True))
        self.assertFalse(m.delete_role("auditor"))
        with self.assertRaisesRegex(RuntimeError, "^Security violation: system role cannot be replaced: auditor$"):
            m.create_role(role("auditor"))
        self.assertEqual(fields(m.get_role("auditor")), ("auditor", "Name", "description", {"read:logs"}, True))


class Store(unittest.TestCase):
    def test_roles(self):
        m = QELMPermissionManager()
        m.create_role(role("editor", ["a"]))
        m.create_role(role("editor", ["b"]))
        self.assertEqual(len(m.list_roles()), 3)
        self.assertEqual(m.get_role("editor").permissions, {"b"})
        self.assertTrue(m.delete_role("editor"))
        self.assertFalse(m.delete_role("editor"))
        self.assertIsNone(m.get_role("editor"))

    def test_catalogue(self):
        m = QELMPermissionManager()
        self.assertIsNone(m.get_permission("read:profile"))
        m.create_permission(perm(None, "doc", "read", name="first"))
        m.create_permission(perm(None, "doc", "read", name="second"))
        self.assertEqual(len(m.list_permissions()), 1)
        for other in ["Doc:read", "doc:read ", "doc"]:
            self.assertIsNone(m.get_permission(other))
        kept = m.get_permission("doc:read")
        self.assertTrue(m.delete_permission(permission_id="doc:read"))
        self.assertFalse(m.delete_permission("doc:read"))
        m.create_permission(permission=kept)  # a returned record goes back in
        self.assertIsNotNone(m.get_permission("doc:read"))

    def test_deleted_permission_still_granted(self):
        m = QELMPermissionManager()
        m.create_role(role("reader", ["doc:read"]))
        m.assign_role_to_user("u", "reader")
        m.create_permission(perm(None, "doc", "read"))
        self.assertTrue(m.delete_permission("doc:read"))
        self.assertTrue(m.has_permission("u", "doc:read"))
        m.create_permission(perm(None, "doc", "write"))
        self.assertFalse(m.has_permission("u", "doc:write"))

    def test_assignment(self):
        m = QELMPermissionManager()
        self.assertFalse(m.assign_role_to_user("u", "Admin"))
        self.assertEqual((m.get_user_roles("u"), m.get_user_permissions("u")), ([], []))
        self.assertTrue(m.assign_role_to_user(user_id="u", role_id="admin"))
        self.assertFalse(m.assign_role_to_user("u", "admin"))
        self.assertTrue(m.assign_role_to_user("u", "user"))
        self.assertEqual(sorted(r.id for r in m.get_user_roles("u")), ["admin", "user"])
        self.assertEqual(sorted(m.get_user_permissions("u")), ["*", "read:own_data", "read:profile", "update:profile"])
        self.assertFalse(m.remove_role_from_user("u", "other"))
        self.assertTrue(m.remove_role_from_user("u", "admin"))
        self.assertTrue(m.remove_role_from_user("u", "user"))
        self.assertFalse(m.remove_role_from_user("u", "user"))
        self.assertEqual(m.get_user_roles("u"), [])

    def test_deleted_role_leaves_every_user(self):
        m = QELMPermissionManager()
        m.create_role(role("editor", ["doc:write"]))
        for u in ["u", "v"]:
            m.assign_role_to_user(u, "editor")
        m.assign_role_to_user("v", "user")
        self.assertTrue(m.delete_role("editor"))
        self.assertEqual(m.get_user_roles("u"), [])
        self.assertEqual([r.id for r in m.get_user_roles("v")], ["user"])
        m.create_role(role("editor", ["doc:write"]))  # a later role of that id is not granted unasked
        self.assertFalse(m.has_permission("u", "doc:write"))
        self.assertFalse(m.remove_role_from_user("u", "editor"))  # "u"'s emptied entry

    def test_checks(self):
        m = QELMPermissionManager()
        m.create_role(role("docs", ["res:*", "doc:read"]))
        m.create_role(role("empty"))
        m.create_role(role("gone", ["gone:read"]))
        m.assign_role_to_user("root", "admin")
        m.assign_role_to_user("std", "user")
        for r in ["empty", "docs", "gone"]:
            m.assign_role_to_user("docs", r)
        m.delete_role("gone")
        for user, permission, held in [
            ("root", "anything", True), ("root", "*", True),
            ("std", "read:profile", True), ("std", "Read:profile", False), ("std", "read:profile ", False),
            ("std", "read", False), ("std", "*", False),
            ("docs", "res:*", True), ("docs", "res:read", False), ("docs", "doc:read", True),
            ("docs", "gone:read", False), ("nobody", "*", False),
        ]:
            with self.subTest(user=user, permission=permission):
                self.assertIs(m.has_permission(user, permission), held)
                self.assertIs(m.has_permission(user_id=user, permission_id=permission), held)
        for user in ["std", "nobody"]:
            self.assertIs(m.has_all_permissions(user, []), True)
            self.assertIs(m.has_any_permission(user, ()), False)
        self.assertTrue(m.has_any_permission("std", ("nope", "read:profile")))
        self.assertFalse(m.has_all_permissions("std", ["read:profile", "nope"]))
        self.assertTrue(m.has_all_permissions(user_id="std", permissions=["read:profile", "update:profile"]))

    def test_id_lists_of_every_form(self):
        # Lists and tuples are read in place, other sequences copied: every
        # form, length and spelling of the ids answers alike.
        held = ["doc:read", "dоc:read", "ü:" + "x" * 40, "", "a\x00b"]  # one with a Cyrillic o
        m = QELMPermissionManager()
        m.create_role(role("r", held))
        m.assign_role_to_user("u", "r")

        class Text(str):
            pass

        class Ids(collections.abc.Sequence):
            def __init__(self, items):
                self.items = items

            def __getitem__(self, i):
                return self.items[i]

            def __len__(self):
                return len(self.items)

        lists = [held, held[::-1], ["doc:read", "doc:write"], ["doc:write"], ["doc:read"] * 40,
                 held * 8 + ["nope"], ["doc:read"] * 16, ["doc:read"] * 17 + ["nope"], [Text("doc:read")],
                 [Text("dоc:read"), "nope"], ["d\u00f6c:read"], []]
        for ids in lists:
            want_any = any(i in held for i in ids)
            want_all = all(i in held for i in ids)
            for form in (list, tuple, collections.deque, Ids, lambda x: (i for i in x)):
                if form is not list and form is not tuple and not ids:
                    continue
                with self.subTest(ids=ids[:3], n=len(ids), form=form):
                    if isinstance(form(ids), types.GeneratorType):
                        with self.assertRaisesRegex(TypeError, "^argument 'permissions': "):
                            m.has_all_permissions("u", form(ids))
                        continue
                    self.assertIs(m.has_any_permission("u", form(ids)), want_any)
                    self.assertIs(m.has_all_permissions("u", form(ids)), want_all)
                    self.assertIs(m.has_all_permissions("nobody", form(ids)), not ids)
        for bad in (["doc:read", 1], ("doc:read", None), ["doc:read"] * 20 + [b"x"], ["\ud800"]):
            for method in (m.has_any_permission, m.has_all_permissions):
                with self.subTest(bad=bad[-1], method=method.__name__):
                    with self.assertRaisesRegex((TypeError, UnicodeEncodeError), "argument 'permissions'|surrogate"):
                        method("u", bad)

    def test_failed_allocations_raise_memory_error(self):
        # The n-th allocation of the call fails, for each n until none does:
        # every call raises MemoryError or gives the right answer.
        try:
            import _testcapi
        except ImportError:
            self.skipTest("no _testcapi")
        m = QELMPermissionManager()
        m.create_role(role("r", ["é", "b"]))
        m.assign_role_to_user("u", "r")

        def attempt(call, start):
            _testcapi.set_nomemory(start, 0)
            try:
                return call(), None
            except BaseException as e:
                return None, e
            finally:
                _testcapi.remove_mem_hooks()

        for name, want in (("has_any_permission", True), ("has_all_permissions", True)):
            for form in (list, collections.deque):
                answered = False
                for start in range(50):
                    ids = form(["b", "".join(["é", ""])])  # its UTF-8 text not made yet
                    got, error = attempt(lambda: getattr(m, name)("u", ids), start)
                    with self.subTest(name=name, form=form.__name__, start=start):
                        if error is None:
                            self.assertIs(got, want)
                            answered = True
                            break
                        self.assertIsInstance(error, MemoryError)
                self.assertTrue(answered, (name, form))

    def test_copies_both_ways(self):
        m = QELMPermissionManager()
        r = role("editor", ["a"])
        m.create_role(r)
        r.permissions = {"changed"}
        r.id = "other"
        got = m.get_role("editor")
        self.assertIsNot(got, m.get_role("editor"))
        got.permissions = {"b"}
        m.assign_role_to_user("u", "editor")
        m.get_user_roles("u")[0].name = "renamed"
        m.list_roles()[0].description = "changed"
        self.assertEqual(fields(m.get_role("editor")), ("editor", "Name", "description", {"a"}, False))
        self.assertIsNone(m.get_role("other"))

    def test_managers_independent(self):
        a, b = QELMPermissionManager(), QELMPermissionManager()
        a.create_role(role("editor"))
        a.assign_role_to_user("u", "admin")
        self.assertIsNone(b.get_role("editor"))
        self.assertFalse(b.has_permission("u", "x"))


class Arguments(unittest.TestCase):
    # (method, arguments by name): one good call of every method.
    CALLS = [
        ("get_role", {"role_id": "admin"}),
        ("create_role", {"role": None}),
        ("delete_role", {"role_id": "editor"}),
        ("get_permission", {"permission_id": "doc:read"}),
        ("create_permission", {"permission": None}),
        ("delete_permission", {"permission_id": "doc:read"}),
        ("assign_role_to_user", {"user_id": "u", "role_id": "user"}),
        ("remove_role_from_user", {"user_id": "u", "role_id": "editor"}),
        ("get_user_roles", {"user_id": "u"}),
        ("get_user_permissions", {"user_id": "u"}),
        ("has_permission", {"user_id": "u", "permission_id": "x"}),
        ("has_any_permission", {"user_id": "u", "permissions": ["x"]}),
        ("has_all_permissions", {"user_id": "u", "permissions": ["x"]}),
    ]
    WRONG = {
        "role_id": [1, None, b"admin"],
        "user_id": [1, None, b"u"],
        "permission_id": [1, None, b"doc:read"],
        "role": ["admin", perm("p"), {}],
        "permission": [role("r"), {}, None],
        "permissions": ["read:profile", {"x"}, {"x": 1}, iter(["x"]), ["x", 1], None],
    }

    def good_args(self, kwargs):
        values = {"role": role("editor"), "permission": perm("p")}
        return {k: values.get(k, v) if v is None else v for k, v in kwargs.items()}

    def test_every_method(self):
        m = populated()
        before = snapshot(m)
        for name, kwargs in self.CALLS:
            method = getattr(m, name)
            params = list(kwargs)
            good = self.good_args(kwargs)
            with self.subTest(method=name, case="missing"):
                with self.assertRaisesRegex(TypeError, f"missing 1 required positional argument: '{params[-1]}'"):
                    method(*list(good.values())[:-1])
            with self.subTest(method=name, case="surplus"):
                with self.assertRaisesRegex(TypeError, "positional argument"):
                    method(*good.values(), "extra")
            with self.subTest(method=name, case="keyword"):
                with self.assertRaisesRegex(TypeError, "unexpected keyword argument 'other'"):
                    method(**good, other="x")
            with self.subTest(method=name, case="twice"):
                with self.assertRaisesRegex(TypeError, f"multiple values for argument '{params[0]}'"):
                    method(*good.values(), **{params[0]: good[params[0]]})
            for param in params:
                for bad in self.WRONG[param]:
                    with self.subTest(method=name, param=param, bad=bad):
                        args = dict(good, **{param: bad})
                        with self.assertRaisesRegex(TypeError, f"^argument '{param}': "):
                            method(**args)
            self.assertEqual(snapshot(m), before, name)

    def test_receiver_before_arguments(self):
        for name, kwargs in self.CALLS:
            with self.subTest(method=name):
                with self.assertRaisesRegex(TypeError, "QELMPermissionManager"):
                    getattr(QELMPermissionManager, name)(role("r"), *[1] * len(kwargs))

    def test_no_argument_methods(self):
        m = QELMPermissionManager()
        for name in ["list_roles", "list_permissions"]:
            with self.assertRaises(TypeError):
                getattr(m, name)(1)
        with self.assertRaises(TypeError):
            QELMPermissionManager(1)
        with self.assertRaises(TypeError):
            QELMPermissionManager(x=1)


class InsideAppRun(ProjectDir):
    def test_every_method_in_py_run_callback(self):
        seen = []

        def callback():
            m = QELMPermissionManager()
            m.create_role(role("editor", ["doc:read"]))
            m.create_permission(perm(None, "doc", "read"))
            seen.append(m.get_role("editor").id)
            seen.append(len(m.list_roles()))
            seen.append(m.get_permission("doc:read") is not None)
            seen.append(len(m.list_permissions()))
            seen.append(m.assign_role_to_user("u", "editor"))
            seen.append([r.id for r in m.get_user_roles("u")])
            seen.append(m.get_user_permissions("u"))
            seen.append(m.has_permission("u", "doc:read"))
            seen.append(m.has_any_permission("u", ["x", "doc:read"]))
            seen.append(m.has_all_permissions("u", ["x"]))
            seen.append(m.remove_role_from_user("u", "editor"))
            seen.append(m.delete_permission("doc:read"))
            seen.append(m.delete_role("editor"))

        self.run_app(qelm.QELMAppBuilder(), callback)
        self.assertEqual(seen, ["editor", 3, True, 1, True, ["editor"], ["doc:read"], True, True, False, True, True,
                                True])


if __name__ == "__main__":
    unittest.main()
