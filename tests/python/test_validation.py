"""Validation from Python: the ready-made validations, results and their
texts, the builder, the runner, severities and the schema validator. Errors
are read through the test extension qelm_validationtest, whose classes carry
the same declarations as qelm's."""

import json
import time
import unittest

import qelm_validationtest as vt
from qelm import (QELMSanitizationConfig, QELMSanitizer, QELMSchemaValidator, QELMValidationError,
                  QELMValidationModule, QELMValidationResult, QELMValidationRunner,
                  QELMValidationSeverity, QELMValidatorBuilder)

U64_MAX = 2**64 - 1
I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def codes(outcome):
    return [e[2] for e in outcome.errors]


def check(builder_setup, value):
    b = vt.Builder("f")
    builder_setup(b)
    return b.validate(value)


class Rules(unittest.TestCase):
    # (setup, value, message or None when it passes, code)
    CASES = [
        (lambda b: b.add_not_empty(), "\u200b", None, None),
        (lambda b: b.add_not_empty(), "\u3000 \t\n", "Value cannot be empty", "NOT_EMPTY"),
        (lambda b: b.add_min_length(5), "ééé", None, None),
        (lambda b: b.add_max_length(5), "ééé", "Value must be at most 5 characters", "MAX_LENGTH"),
        (lambda b: b.add_email(), "a.b+c@mail.example.org", None, None),
        (lambda b: b.add_email(), "a@b..example.com", None, None),
        (lambda b: b.add_email(), "a@example.c", "Invalid email format", "EMAIL"),
        (lambda b: b.add_email(), "a@example.com\n", "Invalid email format", "EMAIL"),
        (lambda b: b.add_uuid(), "{abcdef01-ABCD-4ef0-a1b2-c3d4e5f6a7b8}", "Invalid UUID format", "UUID"),
        (lambda b: b.add_uuid(), "abcdef01-ABCD-4ef0-a1b2-c3d4e5f6a7b8", None, None),
        (lambda b: b.add_base64(), "YQ===", "Invalid Base64 format", "BASE64"),
        (lambda b: b.add_base64(), "", None, None),
        (lambda b: b.add_numeric(), "\u0663", None, None),
        (lambda b: b.add_numeric(), "+5", "Value must be a valid number", "NUMERIC"),
        (lambda b: b.add_alphanumeric(), "héllo", "Value must contain only alphanumeric characters",
         "ALPHANUMERIC"),
        (lambda b: b.add_ip(), "256.1.1.1", "IP address octet out of range", "IP_ADDRESS_RANGE"),
        (lambda b: b.add_ip(), "::1", "Invalid IP address format", "IP_ADDRESS"),
        (lambda b: b.add_ip(), "1.2.3.\u0663\u0660\u0660", "Invalid IP address format", "IP_ADDRESS"),
        (lambda b: b.add_ip(), "010.0.0.1", "Invalid IP address format", "IP_ADDRESS"),
        (lambda b: b.add_url(), "http://[::1", "Invalid URL format", "URL"),
        (lambda b: b.add_contains("#"), "ab", "Value must contain '#'", "CONTAINS"),
        (lambda b: b.add_range(1, 10), "+7", None, None),
        (lambda b: b.add_range(1, 10), " 5", "Value must be between 1 and 10", "RANGE"),
        (lambda b: b.add_range(1, 10), "", "Value must be between 1 and 10", "RANGE"),
        (lambda b: b.add_range(1, 10), "5.5", "Value must be between 1 and 10", "RANGE"),
        (lambda b: b.add_range(1, 10), "abc", "Value must be between 1 and 10", "RANGE"),
        (lambda b: b.add_range(5, 1), "3", "Value must be between 5 and 1", "RANGE"),
        (lambda b: b.add_max_value(10), "99999999999999999999", "Value must be at most 10", "MAX_VALUE"),
        (lambda b: b.add_max_value(10), "-99999999999999999999", None, None),
        (lambda b: b.add_min_value(I64_MIN), str(I64_MIN), None, None),
        (lambda b: b.add_max_value(I64_MAX), str(I64_MAX), None, None),
    ]

    def test_rule_table(self):
        for setup, value, message, code in self.CASES:
            with self.subTest(value=value, code=code):
                outcome = check(setup, value)
                if message is None:
                    self.assertTrue(outcome.is_valid, outcome.errors)
                    self.assertEqual(outcome.errors, [])
                else:
                    self.assertFalse(outcome.is_valid)
                    self.assertEqual(outcome.errors, [("f", message, code, 0, None)])


class ReadyMadeValidations(unittest.TestCase):
    def test_fields_codes_and_texts(self):
        M, R = QELMValidationModule, vt.Ready
        self.assertEqual(str(M.validate_username("ab")),
                         "Validation failed with 1 error(s): username: Value must be at least 3 characters")
        self.assertEqual(str(M.validate_username("abc")), "Validation passed")
        self.assertEqual(R.validate_username("").errors,
                         [("username", "Value cannot be empty", "NOT_EMPTY", 0, None),
                          ("username", "Value must be at least 3 characters", "MIN_LENGTH", 0, None),
                          ("username", "Value must contain only alphanumeric characters", "ALPHANUMERIC", 0, None)])
        self.assertEqual(codes(R.validate_email("a" * 244 + "@example.com")), ["MAX_LENGTH"])
        self.assertEqual(codes(R.validate_password(" " * 7)), ["NOT_EMPTY", "MIN_LENGTH"])
        self.assertEqual(codes(R.validate_password("é" * 4)), [])  # eight bytes
        self.assertEqual(R.validate_not_empty("title", "  ").errors,
                         [("title", "Value cannot be empty", "NOT_EMPTY", 0, None)])
        self.assertEqual(str(M.validate_length("code", "abcd", 5, 2)),
                         "Validation failed with 2 error(s): code: Value must be at least 5 characters, "
                         "code: Value must be at most 2 characters")
        self.assertEqual(str(M.validate_ip("300.1.1.1")),
                         "Validation failed with 1 error(s): ip: IP address octet out of range")

    def test_urls(self):
        passing = ["http://example.com:8080/a/b", "mailto:", "urn:", "HTTP://EXAMPLE.COM",
                   "https://b\u00fccher.example/", "  http://example.com  "]
        failing = ["example.com", "/path", "http://", "http://[::1", "http://1.2.3.256", "http://a:65536",
                   "http://a b.com", ""]
        for url in passing:
            self.assertEqual(str(QELMValidationModule.validate_url(url)), "Validation passed", url)
        for url in failing:
            self.assertEqual(str(QELMValidationModule.validate_url(url)),
                             "Validation failed with 1 error(s): url: Invalid URL format", url)

    def test_arguments(self):
        M = QELMValidationModule
        with self.assertRaises(OverflowError):
            M.validate_length("code", "abcd", 0, -1)
        with self.assertRaises(OverflowError):
            M.validate_length("code", "abcd", 0, U64_MAX + 1)
        with self.assertRaisesRegex(TypeError, "^argument 'min'"):
            M.validate_length("code", "abcd", 1.0, 2)
        with self.assertRaisesRegex(TypeError, "^argument 'value'"):
            M.validate_email(None)
        self.assertEqual(str(M.validate_length("code", "", 0, U64_MAX)), "Validation passed")


class Results(unittest.TestCase):
    def test_texts(self):
        self.assertEqual(str(QELMValidationResult(True)), "Validation passed")
        self.assertEqual(str(QELMValidationResult.success()), "Validation passed")
        self.assertEqual(str(QELMValidationResult(False)), "Validation failed with 0 error(s): ")
        self.assertEqual(str(QELMValidationResult.failure([])), "Validation passed")
        self.assertEqual(str(QELMValidationResult.failure([QELMValidationError()])),
                         "Validation failed with 1 error(s): : ")
        self.assertEqual(str(QELMValidationResult.failure((QELMValidationError(), QELMValidationError()))),
                         "Validation failed with 2 error(s): : , : ")

    def test_failure_refuses_what_is_not_a_list_of_errors(self):
        for bad in ["abc", 5, [1], [QELMValidationError(), "x"]]:
            with self.subTest(bad=bad), self.assertRaisesRegex(TypeError, "^argument 'errors'"):
                QELMValidationResult.failure(bad)
        with self.assertRaises(TypeError):
            QELMValidationResult(1)

    def test_severities(self):
        S = QELMValidationSeverity
        self.assertEqual([int(S.Error), int(S.Warning), int(S.Info), int(S.Critical)], [0, 1, 2, 3])
        self.assertEqual(repr(S.Info), "QELMValidationSeverity.Info")
        self.assertIs(S.Critical, S.Critical)

    def test_classes_without_constructor(self):
        for cls in [QELMValidationModule, QELMSanitizer, QELMSanitizationConfig, QELMValidationSeverity]:
            with self.subTest(cls=cls.__name__), self.assertRaises(TypeError):
                cls()


class BuilderAndRunner(unittest.TestCase):
    def test_builder_arguments(self):
        b = QELMValidatorBuilder("age")
        with self.assertRaises(OverflowError):
            b.add_min_length(-1)
        with self.assertRaises(OverflowError):
            b.add_min_value(I64_MAX + 1)
        with self.assertRaisesRegex(TypeError, "^argument 'max'"):
            b.add_max_length(2.5)
        with self.assertRaisesRegex(TypeError, "^argument 'nullable'"):
            b.set_nullable(1)
        self.assertIsNone(b.add_range(5, 1))
        self.assertIsNone(b.add_contains("x"))

    def test_a_refused_argument_adds_nothing(self):
        b = vt.Builder("code")
        with self.assertRaises(OverflowError):
            b.add_min_length(-1)
        b.add_max_length(1)
        self.assertEqual(codes(b.validate("ab")), ["MAX_LENGTH"])

    def test_absent_values_and_flags(self):
        b = vt.Builder("age")
        b.add_not_empty()
        b.add_min_length(3)
        b.add_max_length(32)
        b.add_alphanumeric()
        self.assertEqual(b.validate(None).errors, [("age", "Value is required", "REQUIRED", 0, None)])
        b.set_nullable(True)
        self.assertTrue(b.validate(None).is_valid)
        self.assertEqual(codes(b.validate("")), ["NOT_EMPTY", "MIN_LENGTH", "ALPHANUMERIC"])
        b.set_nullable(False)
        b.set_optional(True)
        self.assertTrue(b.validate(None).is_valid)

    def test_runner(self):
        r = QELMValidationRunner("age")
        self.assertEqual(str(r.validate_optional(None)), "Validation failed with 1 error(s): age: Value is required")
        self.assertEqual(str(r.validate_optional("")), "Validation passed")
        self.assertEqual(str(r.validate("")), "Validation passed")
        with self.assertRaises(TypeError):
            r.validate_optional()
        with self.assertRaises(TypeError):
            r.validate(None)


class Schemas(unittest.TestCase):
    def test_examples(self):
        rows = [
            ('{"type":"string","minLength":5,"pattern":"^x","enum":["xyz"]}', '"abc"',
             "Validation failed with 3 error(s): root: String must be at least 5 characters, "
             "root: String does not match required pattern, root: Value must be one of the allowed values"),
            ('{"type":"object"}', "[1, 2]", "Validation failed with 1 error(s): root: Expected object, got [1,2]"),
            ('{"type":"integer"}', "5.0", "Validation failed with 1 error(s): root: Expected integer, got 5.0"),
            ('{"type":"integer"}', "-0", "Validation passed"),
            ('{"required":["a","b","a"]}', '{"a":null}', "Validation failed with 1 error(s): b: Field is required"),
            ('{"enum":[1,"a",{"x":[1]}]}', '{"x":[1]}', "Validation passed"),
            ('{"enum":[1]}', "1.0", "Validation failed with 1 error(s): root: Value must be one of the allowed values"),
            ('{"pattern":"^\\\\d+$"}', '"\u0663\u0664"', "Validation passed"),
            ('{"type":"string"}', "abc",
             "Validation failed with 1 error(s): root: Invalid JSON: expected value at line 1 column 1"),
            ('{"type":"array"}', "[" * 127 + "]" * 127, "Validation passed"),
            # Cut within 1,024 bytes between escapes, never inside one.
            ('{"type":"string"}', '["' + "a" * 1017 + '\\u0001"]',
             'Validation failed with 1 error(s): root: Expected string, got ["' + "a" * 1017 + "..."),
            ('{"type":"string"}', '["' + "a" * 1017 + '\x7f"]',
             'Validation failed with 1 error(s): root: Expected string, got ["' + "a" * 1017 + "..."),
            ('{"type":"array"}', "[" * 128 + "]" * 128,
             "Validation failed with 1 error(s): root: Invalid JSON: recursion limit exceeded at line 1 column 128"),
        ]
        for schema, doc, text in rows:
            with self.subTest(schema=schema, doc=doc[:20]):
                self.assertEqual(str(QELMSchemaValidator(schema).validate_json(doc)), text)
        self.assertEqual(vt.Schema('{"type":"string"}').validate_json("abc").errors,
                         [("root", "Invalid JSON: expected value at line 1 column 1", "INVALID_JSON", 0, None)])

    def test_refused_schemas(self):
        rows = [
            ("{type: 1}", "Invalid schema: key must be a string at line 1 column 2"),
            ("[]", "Invalid schema: the schema is not a JSON object"),
            ('{"type":"null"}', 'Invalid schema: `type` must be one of "string", "number", "integer", "boolean", '
                                '"array", "object"'),
            ('{"required":["a",5]}', "Invalid schema: `required` must be an array of strings"),
            ('{"maxLength":-1}', "Invalid schema: `maxLength` must be a non-negative integer"),
            ('{"enum":1}', "Invalid schema: `enum` must be an array"),
            ('{"pattern":"(?<=a)b"}', "Invalid schema: `pattern` does not compile: invalid perl operator: (?<"),
        ]
        for schema, message in rows:
            with self.subTest(schema=schema), self.assertRaises(ValueError) as caught:
                QELMSchemaValidator(schema)
            self.assertEqual(str(caught.exception), message)
        with self.assertRaisesRegex(TypeError, "^argument 'schema'"):
            QELMSchemaValidator({"type": "string"})
        with self.assertRaisesRegex(TypeError, "^argument 'data'"):
            QELMSchemaValidator("{}").validate_json(b"1")

    def test_pattern_cannot_hang_a_call(self):
        v = QELMSchemaValidator('{"pattern":"(a+)+$"}')
        doc = json.dumps("a" * 100_000 + "!")
        start = time.perf_counter()
        self.assertFalse(vt.Schema('{"pattern":"(a+)+$"}').validate_json(doc).is_valid)
        self.assertEqual(str(v.validate_json(doc)),
                         "Validation failed with 1 error(s): root: String does not match required pattern")
        self.assertLess(time.perf_counter() - start, 5)  # backtracking, it would never end


if __name__ == "__main__":
    unittest.main()
