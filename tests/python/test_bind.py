"""The binding layer through the test extension qelm_bindtest: argument
matching, borrows, internal faults, conversions, attributes, enumerations,
deferred releases and waiting without the interpreter lock."""

import datetime
import gc
import math
import sys
import threading
import time
import unittest
import weakref

import qelm_bindtest as bt
from qelm_bindtest import Base, Color, Inner, Level, Probe, Record, Sealed

PanicException = Probe.panic_type()


class CaptureUnraisable:
    def __enter__(self):
        self.seen = []
        self.saved = sys.unraisablehook
        sys.unraisablehook = self.seen.append
        return self

    def __exit__(self, *exc):
        sys.unraisablehook = self.saved


class ArgumentMatching(unittest.TestCase):
    def test_messages(self):
        p = Probe()
        cases = [
            (lambda: p.add3(1, 2), "Probe.add3() missing 1 required positional argument: 'c'"),
            (lambda: p.add3(1), "Probe.add3() missing 2 required positional arguments: 'b' and 'c'"),
            (lambda: p.add3(), "Probe.add3() missing 3 required positional arguments: 'a', 'b', and 'c'"),
            (lambda: p.add3(1, 2, 3, 4), "Probe.add3() takes 3 positional arguments but 4 were given"),
            (lambda: p.set_value(1, 2), "Probe.set_value() takes 1 positional arguments but 2 were given"),
            (lambda: p.opt(1, 2, 3), "Probe.opt() takes from 1 to 2 positional arguments but 3 were given"),
            (lambda: Probe(1, 2), "Probe.__new__() takes from 0 to 1 positional arguments but 2 were given"),
            (lambda: p.add3(1, 2, 3, a=1), "Probe.add3() got multiple values for argument 'a'"),
            (lambda: p.add3(1, c=2, d=3), "Probe.add3() got an unexpected keyword argument 'd'"),
            (lambda: p.add3(d=3), "Probe.add3() got an unexpected keyword argument 'd'"),  # before missing ones
            (lambda: Probe(colour=1), "Probe.__new__() got an unexpected keyword argument 'colour'"),
            (lambda: Inner(n=1, m=2), "Inner.__new__() got an unexpected keyword argument 'm'"),
            (lambda: Probe.sleep_async(), "Probe.sleep_async() missing 1 required positional argument: 'ms'"),
        ]
        for call, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), text)

    def test_keywords_and_defaults(self):
        p = Probe()
        self.assertEqual(p.add3(1, c=3, b=2), 6)
        self.assertEqual((p.opt(1), p.opt(1, 5), p.opt(b=3, a=1)), (12, 15, 13))
        self.assertEqual(Probe().value, 0)
        self.assertEqual(Probe(value=4).value, 4)
        with self.assertRaises(TypeError):
            p.noop(1)  # refused by the interpreter

    def test_signatures_and_docs(self):
        self.assertEqual(Probe.__text_signature__, "(value=0)")
        self.assertEqual(Probe.__doc__, "A probe of the binding layer.")
        self.assertEqual(Probe.add3.__text_signature__, "($self, a, b, c)")
        self.assertEqual(Probe.add3.__doc__, "Adds three integers.")
        self.assertEqual(Probe.noop.__text_signature__, "($self)")
        self.assertEqual(Probe.sleep_async.__text_signature__, "(ms)")
        self.assertEqual(Record.__text_signature__, "()")
        self.assertEqual(Record.u64.__doc__, "uint64")


class Declarations(unittest.TestCase):
    """Defaults as values, receivers through holders, one body bound twice,
    error prefixes, paths, data-member methods."""

    def test_defaults_are_values(self):
        p = Probe()
        self.assertEqual(Probe.defaults.__text_signature__,
                         '($self, a, flag=True, n=-3, big=18446744073709551615, ratio=0.5, text="say \\"hi\\"", '
                         'opt=None)')
        self.assertEqual(p.defaults(1), (1, True, -3, 2**64 - 1, 0.5, 'say "hi"', None))
        self.assertEqual(p.defaults(1, False, n=4, opt="x"), (1, False, 4, 2**64 - 1, 0.5, 'say "hi"', "x"))
        # an omitted argument is its default; a given None is a value like any other
        with self.assertRaises(TypeError) as cm:
            p.defaults(1, text=None)
        self.assertEqual(str(cm.exception), "argument 'text': 'NoneType' object cannot be cast as 'str'")
        # one body under two value defaults
        self.assertEqual((Inner().n, Inner.make().n, Inner.make(n=2).n), (0, 7, 2))
        self.assertEqual(Inner.make.__text_signature__, "(n=7)")

    def test_default_the_body_cannot_take_fails_the_class(self):
        with self.assertRaises(PanicException) as cm:
            Probe.make_bad_default()
        self.assertIn("BadDefault.take(): the default of 'n' does not convert", str(cm.exception))

    def test_receivers_through_a_shared_holder(self):
        a = bt.Shared()
        b = a.share()  # a second object over the same counter
        a.add(2)
        b.add(3)
        self.assertEqual((a.get(), b.get(), a.get_hits()), (5, 5, 5))
        b.set_hits(9)
        self.assertEqual(a.get(), 9)
        with self.assertRaises(OverflowError):
            a.add(-1)

    def test_one_body_bound_twice(self):
        p = Probe()
        self.assertEqual((p.twice_a(2), p.twice_b(y=3)), (4, 6))
        with self.assertRaises(TypeError) as cm:
            p.twice_b(x=1)
        self.assertEqual(str(cm.exception), "Probe.twice_b() got an unexpected keyword argument 'x'")
        with self.assertRaises(TypeError) as cm:
            p.twice_a()
        self.assertEqual(str(cm.exception), "Probe.twice_a() missing 1 required positional argument: 'x'")

    def test_error_prefix(self):
        p = Probe()
        with self.assertRaises(RuntimeError) as cm:
            p.fail_prefixed("boom")
        self.assertEqual(str(cm.exception), "Probe failed: Invalid input: boom")
        with self.assertRaises(RuntimeError) as cm:
            p.fail_value("boom")  # the same body bound without a prefix
        self.assertEqual(str(cm.exception), "Invalid input: boom")

    def test_paths(self):
        self.assertEqual(Probe.path_echo("a/b"), "a/b")
        self.assertEqual(Probe.path_not_utf8(), "a\ufffd")
        with self.assertRaises(ValueError) as cm:
            Probe.path_echo("a\0b")
        self.assertEqual(str(cm.exception), "embedded null byte")
        with self.assertRaises(TypeError) as cm:
            Probe.path_echo(b"a")
        self.assertEqual(str(cm.exception), "argument 'p': 'bytes' object cannot be cast as 'str'")


class Relabelling(unittest.TestCase):
    def test_only_type_errors_are_relabelled(self):
        class Cause(Exception):
            pass

        class CausedTypeError:
            def __index__(self):
                raise TypeError("bad index") from Cause("inner")

        class SubTypeError(TypeError):
            pass

        class RaisesSub:
            def __index__(self):
                raise SubTypeError("sub")

        p = Probe()
        with self.assertRaises(TypeError) as cm:
            p.set_value("x")
        self.assertEqual(str(cm.exception), "argument 'v': 'str' object cannot be interpreted as an integer")
        with self.assertRaises(TypeError) as cm:
            p.set_value(CausedTypeError())
        self.assertIs(type(cm.exception), TypeError)
        self.assertEqual(str(cm.exception), "argument 'v': bad index")
        self.assertIsInstance(cm.exception.__cause__, Cause)
        with self.assertRaises(SubTypeError) as cm:
            p.set_value(RaisesSub())
        self.assertEqual(str(cm.exception), "sub")
        with self.assertRaises(OverflowError) as cm:
            p.set_value(4294967296)
        self.assertEqual(str(cm.exception), "out of range integral type conversion attempted")

    def test_class_arguments(self):
        p = Probe()
        for bad, type_name in [(5, "int"), (None, "NoneType"), (p, "Probe")]:
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError) as cm:
                    p.base_name(bad)
                self.assertEqual(str(cm.exception), f"argument 'base': '{type_name}' object cannot be cast as 'Base'")
                with self.assertRaises(TypeError):
                    p.base_copy(bad)


class Borrows(unittest.TestCase):
    def test_reentry(self):
        p = Probe(3)
        self.assertEqual(p.call_shared(lambda: p.get_value()), 3)
        self.assertEqual(p.call_shared(lambda: p.value), 3)
        cases = [
            (p.call_shared, lambda: p.set_value(1), "Already borrowed"),
            (p.call_exclusive, lambda: p.get_value(), "Already mutably borrowed"),
            (p.call_exclusive, lambda: p.set_value(1), "Already borrowed"),
            (p.call_exclusive, lambda: p.value, "Already mutably borrowed"),
            (p.call_shared, lambda: setattr(p, "value", 1), "Already borrowed"),
            (p.call_exclusive, lambda: p.borrow_count(Probe()), "Already mutably borrowed"),
            (p.call_exclusive, lambda: Probe().borrow_count(p), "Already mutably borrowed"),  # argument: not relabelled
        ]
        for outer, inner, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(RuntimeError) as cm:
                    outer(inner)
                self.assertEqual(str(cm.exception), text)
        self.assertEqual(p.get_value(), 3)  # every borrow released
        p.set_value(4)
        self.assertEqual(p.value, 4)

    def test_check_order(self):
        p = Probe()
        # the argument list first, then the receiver, then the arguments
        with self.assertRaises(TypeError):
            p.call_exclusive(lambda: p.set_value())
        with self.assertRaises(RuntimeError):
            p.call_exclusive(lambda: p.set_value("not a number"))
        # an attribute value is converted before the receiver is borrowed
        with self.assertRaises(TypeError):
            p.call_shared(lambda: setattr(p, "value", "x"))

    def test_two_shared_borrows_of_one_object(self):
        p = Probe()
        self.assertEqual(p.borrow_count(p), 2)
        self.assertEqual(p.borrow_count(Probe()), 1)
        self.assertEqual(p.call_shared(lambda: p.borrow_count(p)), 3)

    def test_failures_release_borrows(self):
        p = Probe(1)
        for call in (lambda: p.fail_value("x"), lambda: p.panic("x"), lambda: p.raise_value_error("x")):
            try:
                call()
            except BaseException:
                pass
            p.set_value(2)  # exclusive borrow works again


class Failures(unittest.TestCase):
    def test_errors_are_raised(self):
        p = Probe()
        with self.assertRaises(RuntimeError) as cm:
            p.fail_value("bad")
        self.assertEqual(str(cm.exception), "Invalid input: bad")
        with self.assertRaises(ValueError) as cm:
            p.raise_value_error("worse")
        self.assertEqual(str(cm.exception), "worse")

    def test_panic_exception(self):
        self.assertEqual(PanicException.__bases__, (BaseException,))
        p = Probe()
        caught = None
        try:
            try:
                p.panic("boom")
            except Exception:
                self.fail("caught by except Exception")
        except BaseException as e:
            caught = e
        self.assertIsInstance(caught, PanicException)
        self.assertEqual(caught.args, ("boom",))
        with self.assertRaises(PanicException) as cm:
            p.panic_silent()
        self.assertEqual(len(cm.exception.args), 1)
        self.assertIsInstance(cm.exception.args[0], str)
        self.assertEqual(p.add3(1, 1, 1), 3)  # the object works normally afterwards

    def test_failing_deallocator_reaches_unraisable_hook(self):
        with CaptureUnraisable() as hook:
            bt.Fragile(True)
            gc.collect()
        self.assertEqual(len(hook.seen), 1)
        self.assertIsInstance(hook.seen[0].exc_value, PanicException)
        self.assertEqual(hook.seen[0].exc_value.args, ("release failed",))
        with CaptureUnraisable() as hook:
            bt.Fragile(False)
        self.assertEqual(hook.seen, [])

    def test_type_object_failure(self):
        with CaptureUnraisable() as hook:
            with self.assertRaises(PanicException) as cm:
                Probe.make_broken()
        self.assertEqual(cm.exception.args, ("failed to create type object for `Broken`",))
        error = hook.seen[0].exc_value
        self.assertEqual(str(error), "An error occurred while initializing class Broken")
        self.assertEqual(str(error.__cause__), "An error occurred while initializing `Broken.attr`")
        self.assertIsInstance(error.__cause__.__cause__, ValueError)

    def test_failing_registration_fails_the_import(self):
        for _ in range(2):  # nothing is kept from a failed import
            with self.assertRaises(RuntimeError) as cm:
                import qelm_bindtest_broken  # noqa: F401
            self.assertEqual(str(cm.exception), "An error occurred while initializing class Broken")
            self.assertNotIn("qelm_bindtest_broken", sys.modules)


class Instances(unittest.TestCase):
    def test_no_constructor_and_final_classes(self):
        with self.assertRaises(TypeError) as cm:
            Sealed()
        self.assertIn("builtins.Sealed", str(cm.exception))
        self.assertIsInstance(Sealed.make(), Sealed)
        for final in (Probe, Sealed, Color):
            with self.assertRaises(TypeError):
                type("Derived", (final,), {})

    def test_python_subclass(self):
        class Named(Base):
            pass

        n = Named("x")
        self.assertIs(type(n), Named)
        self.assertEqual(n.name(), "x")
        p = Probe()
        self.assertEqual(p.base_name(n), "x")  # by reference
        self.assertEqual(p.base_copy(n), "x")  # by copy

    def test_no_dict_no_weakref(self):
        p = Probe()
        with self.assertRaises(AttributeError):
            p.undeclared = 1
        with self.assertRaises(TypeError):
            weakref.ref(p)
        self.assertEqual(Probe.__module__, "builtins")
        self.assertTrue(repr(p).startswith("<builtins.Probe object"))


class Enumerations(unittest.TestCase):
    def test_values_compare_and_hash_by_value(self):
        r = Record()
        r.color = Color.Blue
        read = r.color
        self.assertIsNot(read, Color.Blue)
        self.assertIsNot(r.color, r.color)
        self.assertEqual(read, Color.Blue)
        self.assertNotEqual(read, Color.Red)
        self.assertEqual(hash(read), hash(Color.Blue))
        self.assertEqual({Color.Blue: "b"}[read], "b")
        self.assertNotEqual(Color.Red, 0)  # no comparison with integers
        self.assertEqual((int(Color.Red), int(Color.Blue)), (0, 2))
        self.assertEqual(repr(Color.Green), "Color.Green")
        self.assertEqual(str(Color.Green), "green")  # the class's own __str__
        self.assertIs(bt.sub.Color, Color)
        self.assertEqual(Probe.colors(), [Color.Red, Color.Blue])
        with self.assertRaises(TypeError):
            Color.Red < Color.Blue

    def test_own_comparison_replaces_value_comparison(self):
        self.assertTrue(Level.High == Level.High)
        self.assertTrue(Level.Low == 0)
        self.assertFalse(Level.Low != 0)
        self.assertIsNone(Level.__hash__)
        with self.assertRaises(TypeError):
            hash(Level.Low)


class Conversions(unittest.TestCase):
    def assign(self, name, value):
        r = Record()
        setattr(r, name, value)
        return getattr(r, name)

    def refused(self, name, value, exc, text):
        r = Record()
        before = getattr(r, name)
        with self.assertRaises(exc) as cm:
            setattr(r, name, value)
        if text is not None:
            self.assertEqual(str(cm.exception), text)
        after = getattr(r, name)
        if isinstance(before, Inner):
            before, after = before.n, after.n
        self.assertEqual(after, before)

    def test_accepted(self):
        class Index:
            def __index__(self):
                return 7

        class Text(str):
            pass

        td = datetime.timedelta
        cases = [
            ("u64", 2**64 - 1, 2**64 - 1), ("u64", Index(), 7), ("u64", True, 1),
            ("u32", 4294967295, 4294967295), ("u16", 65535, 65535),
            ("i32", -2**31, -2**31), ("i32", 2**31 - 1, 2**31 - 1),
            ("f64", 3, 3.0), ("f64", 1.5, 1.5),
            ("f32", 0.1, 0.10000000149011612), ("f32", 1e40, math.inf),
            ("flag", True, True), ("text", "a\0b", "a\0b"), ("text", "é€𝄞", "é€𝄞"),
            ("text", "", ""), ("text", Text("abc"), "abc"), ("text", Text("é"), "é"),
            ("opt_text", None, None), ("opt_text", "", ""), ("opt_u64", 0, 0), ("opt_f64", None, None),
            ("texts", ("a", "b"), ["a", "b"]), ("texts", [], []), ("floats", [1, 2.5], [1.0, 2.5]),
            ("tags", frozenset({"a"}), {"a"}), ("attrs", {"k": "v"}, {"k": "v"}),
            ("data", b"ab", b"ab"), ("data", bytearray(b"\x00\xff"), b"\x00\xff"), ("data", [1, 2, 255], b"\x01\x02\xff"),
            ("ttl", td(microseconds=1500), td(microseconds=1500)), ("ttl", None, None),
            ("ttl", td(days=100000), td(days=100000)),
            ("long_ttl", td(days=999999999, seconds=86399, microseconds=999999), td(days=999999999, seconds=86399)),
            ("opt_inner", None, None),
        ]
        for name, value, expected in cases:
            with self.subTest(name=name, value=value):
                got = self.assign(name, value)
                self.assertEqual(got, expected)
                self.assertIs(type(got), type(expected))

    def test_refused(self):
        td = datetime.timedelta
        cast = "argument '{}': '{}' object cannot be cast as '{}'"
        cases = [
            ("u64", -1, OverflowError, None), ("u64", 2**64, OverflowError, None),
            ("u64", "1", TypeError, "argument 'u64': 'str' object cannot be interpreted as an integer"),
            ("u64", 1.0, TypeError, None),
            ("u32", 4294967296, OverflowError, "out of range integral type conversion attempted"),
            ("u32", -1, OverflowError, "out of range integral type conversion attempted"),
            ("u16", 70000, OverflowError, "out of range integral type conversion attempted"),
            ("u16", 2**80, OverflowError, None),
            ("i32", 2**31, OverflowError, "out of range integral type conversion attempted"),
            ("f32", "x", TypeError, "argument 'f32': must be real number, not str"),
            ("flag", 1, TypeError, cast.format("flag", "int", "bool")),
            ("text", None, TypeError, cast.format("text", "NoneType", "str")),
            ("text", b"x", TypeError, cast.format("text", "bytes", "str")),
            ("text", "a\ud800", UnicodeEncodeError, None),
            ("texts", "ab", TypeError, "argument 'texts': Can't extract `str` to `Vec`"),
            ("texts", 5, TypeError, cast.format("texts", "int", "Sequence")),
            ("texts", ["a", 1], TypeError, cast.format("texts", "int", "str")),
            ("data", "ab", TypeError, "argument 'data': Can't extract `str` to `Vec`"),
            ("data", [256], OverflowError, "out of range integral type conversion attempted"),
            ("tags", ["a"], TypeError, cast.format("tags", "list", "set")),
            ("attrs", [("k", "v")], TypeError, cast.format("attrs", "list", "dict")),
            ("attrs", {1: "v"}, TypeError, cast.format("attrs", "int", "str")),
            ("color", "Blue", TypeError, cast.format("color", "str", "Color")),
            ("inner", Probe(), TypeError, cast.format("inner", "Probe", "Inner")),
            ("ttl", 5, TypeError, cast.format("ttl", "int", "timedelta")),
            ("ttl", td(seconds=-1), ValueError, "Cannot convert a negative timedelta to a duration"),
            ("ttl", td(days=999999999), OverflowError, "out of range integral type conversion attempted"),
        ]
        for name, value, exc, text in cases:
            with self.subTest(name=name, value=value):
                self.refused(name, value, exc, text)

    def test_reads_are_copies(self):
        r = Record()
        r.texts = ["a"]
        r.texts.append("b")
        self.assertEqual(r.texts, ["a"])
        r.inner = Inner(3)
        inner = r.inner
        inner.n = 9
        self.assertEqual(r.inner.n, 3)
        r.inner = inner
        self.assertEqual(r.inner.n, 9)
        r.opt_inner = Inner(1)
        self.assertEqual(r.opt_inner.n, 1)

    def test_enum_keyed_map(self):
        r = Record()
        r.counts = {Color.Red: 3, Color.Blue: 1}
        counts = r.counts
        self.assertEqual(counts[Color.Red], 3)
        self.assertTrue(all(type(k) is Color for k in counts))
        with self.assertRaises(TypeError) as cm:
            r.counts = {"Red": 1}
        self.assertEqual(str(cm.exception), "argument 'counts': 'str' object cannot be cast as 'Color'")

    def test_timedelta_reads(self):
        td = datetime.timedelta
        r = Record()
        r.set_ttl_ns(90061_500_000_000)
        self.assertEqual(r.ttl, td(days=1, seconds=3661, microseconds=500000))
        r.set_ttl_ns(999)
        self.assertEqual(r.ttl, td(0))
        r.set_long_ttl_secs(86399999999999)
        self.assertEqual(r.long_ttl, td(days=999999999, seconds=86399))
        r.set_long_ttl_secs(86400000000000)
        with self.assertRaises(OverflowError):
            r.long_ttl
        r.set_long_ttl_secs(185542587187200)
        with self.assertRaises(ValueError) as cm:
            r.long_ttl
        self.assertEqual(str(cm.exception), "out of range integral type conversion attempted")

    def test_deletion_and_read_only(self):
        r = Record()
        r.u64 = 5
        with self.assertRaises(AttributeError) as cm:
            del r.u64
        self.assertEqual(str(cm.exception), "can't delete attribute")
        self.assertEqual(r.u64, 5)
        self.assertEqual(r.frozen, 7)
        with self.assertRaises(AttributeError):
            r.frozen = 1
        with self.assertRaises(AttributeError):
            del r.frozen


class DeferredRelease(unittest.TestCase):
    def test_reference_dropped_without_lock_is_released_at_next_entry(self):
        class Thing:
            pass

        thing = Thing()
        ref = weakref.ref(thing)
        Probe.drop_on_thread(thing)
        del thing
        self.assertIsNotNone(ref(), "released on a thread without the lock")
        Probe.noop_static()
        self.assertIsNone(ref())


class Waiting(unittest.TestCase):
    def test_lock_released_while_waiting(self):
        for wait in (Probe.sleep_released, Probe.sleep_async):
            with self.subTest(wait=wait.__name__):
                count = [0]
                started = threading.Event()
                stop = threading.Event()

                def spin():
                    started.set()
                    while not stop.is_set():
                        count[0] += 1

                t = threading.Thread(target=spin)
                t.start()
                started.wait()
                before = count[0]
                wait(500)  # ample for the spinning thread to take the lock
                during = count[0] - before
                stop.set()
                t.join()
                self.assertGreater(during, 0)

    def test_shared_borrow_held_while_waiting(self):
        p = Probe(1)
        t = threading.Thread(target=p.wait_shared, args=(600_000,))  # until released
        t.start()
        try:
            deadline = time.monotonic() + 90
            while p.borrow_count(Probe()) < 2 and time.monotonic() < deadline:
                time.sleep(0.001)
            self.assertEqual(p.borrow_count(Probe()), 2, "the waiting call holds its borrow")
            with self.assertRaises(RuntimeError) as cm:
                p.set_value(2)
            self.assertEqual(str(cm.exception), "Already borrowed")
        finally:
            Probe.release_shared()
            t.join()
        p.set_value(2)
        self.assertEqual(p.get_value(), 2)

    def test_borrows_from_many_threads_balance(self):
        p = Probe(1)

        def calls():
            for _ in range(2000):
                p.wait_shared(0)
                p.get_value()

        threads = [threading.Thread(target=calls) for _ in range(4)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            try:
                p.set_value(1)  # exclusive: refused while a call holds its borrow
            except RuntimeError as e:
                self.assertEqual(str(e), "Already borrowed")
        for t in threads:
            t.join()
        self.assertEqual(p.borrow_count(Probe()), 1)
        p.set_value(3)
        self.assertEqual(p.get_value(), 3)

    def test_call_inside_another_calls_runtime(self):
        def inner():
            Probe.sleep_async(1)
            return Probe().add3(1, 2, 3)

        self.assertEqual(Probe.run_in_runtime(inner), 6)
        with self.assertRaises(ZeroDivisionError):
            Probe.run_in_runtime(lambda: 1 / 0)


if __name__ == "__main__":
    unittest.main()
