"""Reference leak check, a pytest plugin loaded by conftest.py."""

# Opt-in, on a debug build of CPython (one with sys.gettotalrefcount): `--check-refcounts` or
# TALLOWMERE_CHECK_REFCOUNTS=1. Garbage is collected and the interpreter's total reference
# count read right before and after the body of every test function. Objects that the body
# leaves with its fixtures, and caches it fills on a first run (interned names, type caches,
# lazily imported modules), raise that count too, so a test whose count grew runs again, whole:
# setup, body and teardown with fresh function-scoped fixtures, measured from before the setup
# to after the teardown (pytest's reports of those runs are dropped before the reading). That
# goes on up to TALLOWMERE_REFCOUNT_RERUNS (default 3) times; a leak grows the count on every
# run, so the test fails only if no run came out even. The extra runs are not reported, and
# warnings they raise are dropped (the first run reported them); if one fails, the test fails
# with its error. Leaks in fixtures alone, with an even body, are not looked for.
#
# A test that cannot run twice in one process (one that observes a first import, say) takes
# @pytest.mark.no_refcount_rerun: its body is measured once and it never fails on it. The
# terminal summary lists the tests that grew on every run, and with -v also the ones that came
# out even on a re-run (-vv through tools/test.sh, which passes -q).

import functools
import gc
import os
import sys
import warnings

import pytest

REFCOUNT_ENV = "TALLOWMERE_CHECK_REFCOUNTS"
REFCOUNT_RERUNS_ENV = "TALLOWMERE_REFCOUNT_RERUNS"


class _RefcountCheck:
    def __init__(self, reruns):
        self.reruns = reruns
        self.offset = 0
        # The reading itself leaves an int behind; measure an empty body to find that cost.
        self.offset = min(self._measure(lambda: None) for _ in range(5))
        self.measured = 0
        self.results = {}  # nodeid -> (deltas, how it ended), for tests whose body grew
        self.deltas = None  # while the first run of a test goes on: its body's delta

    def _measure(self, body):
        # A test frame that outlives its call (one in a cycle with an exception it caught)
        # gives each caller frame a frame object as it returns, up to this running frame;
        # make this frame's object now, so that it is there for both readings.
        sys._getframe()
        gc.collect()
        before = sys.gettotalrefcount()
        body()
        gc.collect()
        return sys.gettotalrefcount() - before - self.offset

    def measure_body(self, body):
        self.deltas.append(self._measure(body))

    def _measure_run(self, item, nextitem, runtestprotocol):
        """Runs the test again, unreported; returns its delta and what failed, if anything.

        What a run leaves behind by design, outside the code under test, is put back before
        the second reading: the captured output each phase adds to the item; the finalizers
        that pytest adds to broader-scoped fixtures, one for each function-scoped fixture that
        uses them, which the teardown has finished already; and the traceback and context that
        a raise gives an exception object made before the run (a parametrized instance, say),
        which would otherwise keep every run's frames."""
        failures = []
        sections = getattr(item, "_report_sections", None)
        sections = sections if isinstance(sections, list) else []
        finalizers = [(fins, len(fins)) for fins in _broader_fixture_finalizers(item)]
        raised = [
            (e, e.__traceback__, e.__context__)
            for e in gc.get_objects()
            if isinstance(e, BaseException)
        ]

        def run():
            sections.clear()
            with warnings.catch_warnings(record=True):
                reports = runtestprotocol(item, nextitem=nextitem, log=False)
            bad = next((r for r in reports if not r.passed), None)
            if bad is not None:
                failures.append(f"{bad.when} phase {bad.outcome}:\n{bad.longreprtext}")
            del reports, bad
            sections.clear()
            for fins, known in finalizers:
                fins[known:] = [f for f in fins[known:] if not _finishes_fixture_of(f, item)]
            for exc, traceback, context in raised:
                if exc.__traceback__ is not traceback:
                    exc.__traceback__ = traceback
                if exc.__context__ is not context:
                    exc.__context__ = context

        sections.clear()
        delta = self._measure(run)
        return delta, (failures[0] if failures else None)

    def protocol(self, item, nextitem):
        from _pytest.runner import runtestprotocol

        may_rerun = item.get_closest_marker("no_refcount_rerun") is None
        self.deltas = deltas = []
        try:
            reports = runtestprotocol(item, nextitem=nextitem, log=False)
        finally:
            self.deltas = None
        self.measured += len(deltas)
        call = next((r for r in reports if r.when == "call"), None)
        if all(r.passed for r in reports) and len(deltas) == 1 and deltas[0] > 0:
            while may_rerun and deltas[-1] > 0 and len(deltas) <= self.reruns:
                delta, failure = self._measure_run(item, nextitem, runtestprotocol)
                if failure is not None:
                    self.results[item.nodeid] = (deltas, "rerun-failed")
                    call.outcome = "failed"
                    call.longrepr = (
                        f"re-run {len(deltas)} of the test for the reference leak check did "
                        "not pass; mark the test no_refcount_rerun if it cannot run twice in "
                        f"one process. Its {failure}"
                    )
                    break
                deltas.append(delta)
            else:
                ending = "once" if not may_rerun else "leaked" if deltas[-1] > 0 else "even"
                self.results[item.nodeid] = (deltas, ending)
            if call.passed and may_rerun and deltas[-1] > 0:
                call.outcome = "failed"
                call.longrepr = (
                    "reference leak: the total reference count grew on every run: "
                    f"{_format_deltas(deltas)}"
                )
        for report in reports:
            item.ihook.pytest_runtest_logreport(report=report)


def _broader_fixture_finalizers(item):
    """The finalizer lists of the fixtures broader than function scope that the test uses."""
    lists = []
    info = getattr(item, "_fixtureinfo", None)
    for fixturedefs in getattr(info, "name2fixturedefs", {}).values():
        for fixturedef in fixturedefs:
            fins = getattr(fixturedef, "_finalizers", None)
            if isinstance(fins, list) and getattr(fixturedef, "scope", "function") != "function":
                lists.append(fins)
    return lists


def _finishes_fixture_of(finalizer, item):
    """Whether `finalizer` would finish a fixture of `item` that is finished already."""
    if not isinstance(finalizer, functools.partial):
        return False
    fixturedef = getattr(finalizer.func, "__self__", None)
    request = finalizer.keywords.get("request")
    return (
        getattr(finalizer.func, "__name__", None) == "finish"
        and fixturedef is not None
        and getattr(fixturedef, "cached_result", ()) is None
        and getattr(request, "node", None) is item
    )


def _format_deltas(deltas):
    """The body's delta on the first run, then each whole re-run's."""
    text = f"body {deltas[0]:+d}"
    if len(deltas) > 1:
        text += ", re-runs " + " ".join(f"{d:+d}" for d in deltas[1:])
    return text


_refcount_check = None


def pytest_addoption(parser):
    parser.addoption(
        "--check-refcounts",
        action="store_true",
        default=False,
        help="fail tests whose body leaks references (needs a debug build of CPython; "
        f"also enabled by {REFCOUNT_ENV}=1)",
    )


def pytest_configure(config):
    global _refcount_check
    config.addinivalue_line(
        "markers",
        "no_refcount_rerun: the reference leak check measures this test once and does not "
        "run it again",
    )
    wanted = config.getoption("--check-refcounts") or os.environ.get(REFCOUNT_ENV, "") not in (
        "",
        "0",
    )
    if wanted and hasattr(sys, "gettotalrefcount"):
        reruns = os.environ.get(REFCOUNT_RERUNS_ENV, "3")
        if not reruns.isdigit():
            raise pytest.UsageError(f"{REFCOUNT_RERUNS_ENV} must be a count, got {reruns!r}")
        _refcount_check = _RefcountCheck(int(reruns))
    config._tallowmere_refcounts_wanted = wanted


def pytest_report_header(config):
    if _refcount_check is not None:
        return f"reference leak check: on (up to {_refcount_check.reruns} re-runs per test)"
    if getattr(config, "_tallowmere_refcounts_wanted", False):
        return "reference leak check: OFF, this interpreter has no sys.gettotalrefcount"
    return None


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    check = _refcount_check
    if check is None or not isinstance(item, pytest.Function):
        return None
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    check.protocol(item, nextitem)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    check = _refcount_check
    if check is None or check.deltas is None:
        yield
        return
    body = item.runtest
    item.runtest = lambda: check.measure_body(body)
    try:
        yield
    finally:
        del item.runtest


def pytest_terminal_summary(terminalreporter, config):
    check = _refcount_check
    if check is None:
        return
    tr = terminalreporter
    by_ending = {"leaked": [], "even": [], "once": [], "rerun-failed": []}
    for nodeid, (deltas, ending) in check.results.items():
        by_ending[ending].append((nodeid, deltas))
    leaked, rerun, once = by_ending["leaked"], by_ending["even"], by_ending["once"]
    failed = by_ending["rerun-failed"]
    tr.section("reference leak check")
    tr.write_line(
        f"{check.measured} tests measured, {len(rerun) + len(leaked) + len(failed)} re-run, "
        f"{len(leaked)} grew on every run, {len(failed)} failed on a re-run, {len(once)} grew "
        "on their only run (no_refcount_rerun)"
    )

    def show(title, rows):
        tr.write_line(title)
        for nodeid, deltas in rows:
            tr.write_line(f"  {nodeid}: {_format_deltas(deltas)}")

    if leaked:
        show("grew on every run (total reference count delta):", leaked)
    if failed:
        show("failed on a re-run:", failed)
    if once:
        show("grew on their only run (not re-run):", once)
    if rerun and config.getoption("verbose") > 0:
        show("came out even on a re-run:", rerun)
