"""Which kind of session a test runs in. A test class names its own with a `session`
attribute ("normal" when it says nothing); also_in names further kinds for one test, where
what that session adds (a window manager, a real polkit agent) changes what the test looks
at, so the same test runs there once more."""


def also_in(*sessions):
    def mark(test):
        test.also_in = sessions
        return test

    return mark


def runs_in(test, session):
    """Whether the unittest test case runs in the session."""
    if getattr(type(test), "session", "normal") == session:
        return True
    method = getattr(type(test), test._testMethodName, None)
    return session in getattr(method, "also_in", ())
