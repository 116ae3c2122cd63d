"""Every Python example in README.md and docs/ runs, in order, one namespace per file.

A ```python block with `>>>` prompts runs as a doctest (its output must match); any other runs
as a script. An HTML comment `<!-- doctest: cpython -->`, `<!-- doctest: pypy -->` or
`<!-- doctest: python >= 3.10 -->` on the line before a block limits it to those interpreters.
"""

import doctest
import platform
import re
import sys
import types
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
FENCE = re.compile(r"^```(\S*)[^\n]*\n(.*?)^```$", re.MULTILINE | re.DOTALL)
CONDITION = re.compile(r"<!-- doctest: (.+?) -->\s*\Z")
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def applies(condition):
    implementation = platform.python_implementation().lower()
    if condition in ("cpython", "pypy"):
        return implementation == condition
    match = re.fullmatch(r"python >= (\d+)\.(\d+)", condition)
    assert match, f"unknown doctest condition {condition!r}"
    return sys.version_info >= (int(match.group(1)), int(match.group(2)))


def examples(text):
    """(line, condition or None, source) for each ```python block of a Markdown text."""
    for match in FENCE.finditer(text):
        if match.group(1) != "python":
            continue
        before = CONDITION.search(text, 0, match.start())
        condition = before.group(1) if before else None
        line = text.count("\n", 0, match.start(2)) + 1
        yield line, condition, match.group(2)


# The pages with examples of their own (the others only include parts of README.md).
FILES = [
    name
    for name in ["README.md", *sorted(f"docs/{p.name}" for p in (ROOT / "docs").glob("*.md"))]
    if any(examples((ROOT / name).read_text(encoding="utf-8")))
]


# The examples define classes and fill the interpreter's own caches (typing, linecache) anew
# on every run, so the debug build's reference check measures them once.
@pytest.mark.no_refcount_rerun
@pytest.mark.parametrize("name", FILES)
def test_examples_run(name, capsys):
    path = ROOT / name
    blocks = list(examples(path.read_text(encoding="utf-8")))
    # A real module, so that classes defined by the examples can be pickled.
    module = types.ModuleType(f"docs_example_{path.stem}")
    sys.modules[module.__name__] = module
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    ran = 0
    try:
        for line, condition, source in blocks:
            if condition is not None and not applies(condition):
                continue
            where = f"{name}:{line}"
            if re.search(r"^\s*>>> ", source, re.MULTILINE):
                test = doctest.DocTestParser().get_doctest(
                    source, module.__dict__, where, str(path), line - 1
                )
                test.globs = module.__dict__  # not the copy DocTest made
                result = runner.run(test, clear_globs=False)
                assert result.failed == 0, f"{where}: doctest failed\n{capsys.readouterr().out}"
            else:
                exec(compile(source, where, "exec", dont_inherit=True), module.__dict__)
            ran += 1
    finally:
        del sys.modules[module.__name__]
        module.__dict__.clear()  # the examples' functions refer to it
    assert ran, f"{name} has no Python example that runs here"
