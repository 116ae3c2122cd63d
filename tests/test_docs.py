"""Every Python example in README.md and docs/ runs, in order, one namespace per file.

A ```python block with `>>>` prompts runs as a doctest (its output must match); any other runs
as a script. HTML comments on the lines right before a block qualify it:

- `<!-- doctest: cpython -->`, `<!-- doctest: pypy -->` or `<!-- doctest: python >= 3.10 -->`
  runs it only on those interpreters;
- `<!-- error on purpose -->` marks a block that shows a misuse (a wrong argument type, a
  type that cannot be instantiated): it runs, but is left out of the type check.

tests/test_typing.py type-checks each file's other blocks with mypy and pyright in strict
mode, as the one module that `checked_module` makes of them.
"""

import ast
import doctest
import platform
import re
import sys
import types
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
FENCE = re.compile(r"^```(\S*)[^\n]*\n(.*?)^```$", re.MULTILINE | re.DOTALL)
COMMENTS = re.compile(r"(?:<!--\s*(.+?)\s*-->\s*)+\Z")
COMMENT = re.compile(r"<!--\s*(.+?)\s*-->")
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
ERROR_ON_PURPOSE = "error on purpose"


def applies(condition):
    implementation = platform.python_implementation().lower()
    if condition in ("cpython", "pypy"):
        return implementation == condition
    match = re.fullmatch(r"python >= (\d+)\.(\d+)", condition)
    assert match, f"unknown doctest condition {condition!r}"
    return sys.version_info >= (int(match.group(1)), int(match.group(2)))


def examples(text):
    """(line, condition or None, on purpose: bool, source) for each ```python block."""
    for match in FENCE.finditer(text):
        if match.group(1) != "python":
            continue
        before = COMMENTS.search(text, 0, match.start())
        notes = COMMENT.findall(before.group(0)) if before else []
        condition = None
        for note in notes:
            if note.startswith("doctest:"):
                condition = note.partition(":")[2].strip()
            else:
                assert note == ERROR_ON_PURPOSE, f"unknown example marker {note!r}"
        line = text.count("\n", 0, match.start(2)) + 1
        yield line, condition, ERROR_ON_PURPOSE in notes, match.group(2)


def is_doctest(source):
    return re.search(r"^\s*>>> ", source, re.MULTILINE) is not None


# The pages with examples of their own.
FILES = [
    name
    for name in ["README.md", *sorted(f"docs/{p.name}" for p in (ROOT / "docs").glob("*.md"))]
    if any(examples((ROOT / name).read_text(encoding="utf-8")))
]


def _statements(source, line):
    """(line, code) pieces of one block: a doctest's examples, or the script whole."""
    if not is_doctest(source):
        return [(line, source)]
    pieces = []
    for example in doctest.DocTestParser().get_examples(source):
        code = example.source
        tree = ast.parse(code)
        # A bare expression shows its value in a doctest; in a module it would be an unused
        # expression, so it is printed instead.
        if len(tree.body) == 1 and isinstance(tree.body[0], ast.Expr):
            if not isinstance(tree.body[0].value, (ast.Call, ast.Await)):
                code = f"print({code.rstrip()})\n"
        pieces.append((line + example.lineno, code))
    return pieces


def checked_module(name):
    """The examples of a file that must type-check, as one module: (source, line map).

    Blocks marked as errors on purpose are left out; a `from __future__ import annotations` in
    any block goes to the top. The map gives the Markdown line of each line of the module."""
    text = (ROOT / name).read_text(encoding="utf-8")
    future = "from __future__ import annotations\n"
    lines, origin = [], []
    for line, _, on_purpose, source in examples(text):
        if on_purpose:
            continue
        for start, code in _statements(source, line):
            for offset, code_line in enumerate(code.splitlines()):
                if code_line == future.strip():
                    code_line = ""
                lines.append(code_line)
                origin.append(start + offset)
    return future + "\n".join(lines) + "\n", [0, *origin]


# The examples define classes and fill the interpreter's own caches (typing, linecache) anew
# on every run, so the debug build's reference check measures them once.
@pytest.mark.no_refcount_rerun
@pytest.mark.parametrize("name", FILES)
def test_examples_run(name, capsys):
    path = ROOT / name
    blocks = list(examples(path.read_text(encoding="utf-8")))
    # A real module, so that classes defined by the examples can be pickled.
    module = types.ModuleType(f"docs_example_{path.stem.replace('-', '_')}")
    sys.modules[module.__name__] = module
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    ran = 0
    try:
        for line, condition, _, source in blocks:
            if condition is not None and not applies(condition):
                continue
            where = f"{name}:{line}"
            if is_doctest(source):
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
