"""Helpers of the authentication suites."""


def check_refusals(test, cases):
    """Each (call, error class, text or None): the call raises that error, whose message holds the text."""
    for call, error, text in cases:
        with test.subTest(error=error.__name__, text=text):
            with test.assertRaises(error) as cm:
                call()
            if text:
                test.assertIn(text, str(cm.exception))
