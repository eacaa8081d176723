"""Rows and results from Python: qelm's empty ones, and filled ones from the
test extension (the same method bodies), with the repository's dict form."""

import gc
import unittest

import qelm
import qelm_dbtest
from qelm_dbtest import Database

row = Database.row


class EmptyValues(unittest.TestCase):
    def test_empty_row(self):
        r = qelm.database.QELMDBRow()
        self.assertEqual((r.get_length(), r.is_empty_row(), r.get_column_names(), r.to_dict()), (0, True, [], {}))
        self.assertFalse(r.check_has_column("x"))
        self.assertIsNone(r.get_string_value("x"))
        with self.assertRaisesRegex(TypeError, "^argument 'name': "):
            r.check_has_column(1)
        with self.assertRaises(TypeError):
            r.get_string_value()

    def test_empty_result(self):
        r = qelm.QELMDBResult()
        self.assertEqual((r.get_length(), r.get_row_count(), r.is_empty_result(), r.get_affected_rows(),
                          r.get_last_insert_id(), r.to_rows()), (0, 0, True, 0, None, []))


class RowMethods(unittest.TestCase):
    def test_lookup_and_texts(self):
        r = row(["id", "ID", "x", "x", "É", "s", "n", "j", "f"],
                ["1", "2", "1", "2", '"acute"', '"a\\"b"', None, "null", "1e16"])
        self.assertEqual(r.get_length(), 9)
        self.assertFalse(r.is_empty_row())
        self.assertEqual(r.get_column_names(), ["id", "ID", "x", "x", "É", "s", "n", "j", "f"])
        self.assertTrue(r.check_has_column("Id"))
        self.assertTrue(r.check_has_column("É"))
        self.assertFalse(r.check_has_column("é"))
        self.assertFalse(r.check_has_column("i"))
        self.assertEqual(r.get_string_value("S"), 'a"b')
        for name in ["id", "Id", "n", "j", "f", "missing"]:
            with self.subTest(name=name):
                self.assertIsNone(r.get_string_value(name))
        self.assertEqual(r.to_dict(), {"id": "1", "ID": "2", "x": "2", "É": '"acute"', "s": '"a\\"b"', "n": None,
                                       "j": "null", "f": "1e+16"})

    def test_first_column_wins_for_strings(self):
        r = row(["v", "V"], ["1", '"second"'])
        self.assertIsNone(r.get_string_value("V"))

    def test_float_texts(self):
        cases = [("1.0", "1.0"), ("1e16", "1e+16"), ("0.00001", "0.00001"), ("0.000001", "1e-6"),
                 ("0.0000015", "1.5e-6"), ("1200", "1200")]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(row(["f"], [text]).to_dict(), {"f": want})

    def test_repository_dict_form(self):
        r = row(["b", "a", "big", "neg", "arr", "obj", "n", "j"],
                ["true", '"x"', "18446744073709551615", "-1", '[7, null, "a"]', '{"z": null, "y": {"k": 1}}',
                 None, "null"])
        d = r.value_dict()
        self.assertEqual(list(d), sorted(d))
        self.assertEqual(d, {"a": "x", "arr": [7, None, "a"], "b": True, "big": 18446744073709551615, "j": None,
                             "n": None, "neg": -1, "obj": {"y": {"k": 1}, "z": None}})
        self.assertIs(type(d["big"]), int)
        self.assertEqual(row(["x", "x"], ["1", "2"]).value_dict(), {"x": 2})

    def test_bad_cells_refused(self):
        with self.assertRaises(ValueError):
            row(["a"], ["{"])


class ResultsFromSqlite(unittest.TestCase):
    def setUp(self):
        self.db = Database(":memory:")
        self.db.execute("CREATE TABLE t(id INTEGER, name TEXT, v)", [])

    def test_result_methods_and_copies(self):
        self.assertEqual(self.db.execute("INSERT INTO t VALUES (?, ?, ?)", [1, "a", None]), 1)
        self.assertEqual(self.db.execute("INSERT INTO t VALUES (?, ?, ?), (?, ?, ?)", [2, "b", 2.5, 3, "c", [1]]), 2)
        res = self.db.query("SELECT id, name, v FROM t ORDER BY id", [])
        self.assertEqual((res.get_length(), res.get_row_count(), res.get_affected_rows(), res.is_empty_result(),
                          res.get_last_insert_id()), (3, 3, 3, False, None))
        rows = res.to_rows()
        del res
        gc.collect()
        self.assertEqual([r.to_dict() for r in rows], [{"id": "1", "name": '"a"', "v": None},
                                                       {"id": "2", "name": '"b"', "v": "2.5"},
                                                       {"id": "3", "name": '"c"', "v": '"[1]"'}])
        self.assertEqual(rows[0].get_string_value("NAME"), "a")
        self.assertIsInstance(rows[0], qelm_dbtest.QELMDBRow)

    def test_binding_by_kind(self):
        self.db.execute("INSERT INTO t VALUES (?, ?, ?)", [5, "abc", {"a": 1}])
        self.db.execute("INSERT INTO t VALUES (?, ?, ?)", ["6", True, None])
        r = self.db.query("SELECT typeof(id), length(name), json_extract(v, '$.a'), v IS NULL FROM t ORDER BY id", [])
        self.assertEqual([x.to_dict() for x in r.to_rows()][0]["length(name)"], "3")
        cells = [[x.to_dict()[k] for k in ("typeof(id)", "json_extract(v, '$.a')", "v IS NULL")] for x in r.to_rows()]
        self.assertEqual(cells, [['"integer"', "1", "0"], ['"integer"', None, "1"]])
        self.assertEqual(self.db.query("SELECT 1 FROM t WHERE id = ?", ["5"]).get_row_count(), 1)

    def test_empty_and_failing_statements(self):
        self.assertTrue(self.db.query("SELECT * FROM t", []).is_empty_result())
        with self.assertRaisesRegex(RuntimeError, "^SQLite execute_with_params error: the SQL text holds more"):
            self.db.execute("INSERT INTO t VALUES (1, 'a', 1); DELETE FROM t", [])
        self.assertTrue(self.db.status().endswith("Errors: 0"))  # a failed statement is the caller's error


if __name__ == "__main__":
    unittest.main()
