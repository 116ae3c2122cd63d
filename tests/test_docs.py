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

import __future__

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


def _future_flags(namespace):
    """The compiler flags of the __future__ imports an earlier block of the file made: the
    blocks of a page read as one module (doctest takes them from the namespace alike)."""
    features = {name: getattr(__future__, name) for name in __future__.all_feature_names}
    return sum(f.compiler_flag for name, f in features.items() if namespace.get(name) is f)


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
                flags = _future_flags(module.__dict__)
                code = compile(source, where, "exec", flags=flags, dont_inherit=True)
                exec(code, module.__dict__)
            ran += 1
    finally:
        del sys.modules[module.__name__]
        module.__dict__.clear()  # the examples' functions refer to it
    assert ran, f"{name} has no Python example that runs here"


# --- The API reference against the stubs ----------------------------------------------------

STUBS = ROOT / "stubs" / "tallowmere-stubs" / "__init__.pyi"
DIRECTIVE = re.compile(r"^```\{py:(class|method)\} (.+)$", re.MULTILINE)
# The stubs' private names for what the reference spells out.
STUB_NAMES = {"_P": "P", "_R": "R", "_T": "T", "_Policy": 'Literal["fast_fail", "collect"]'}


class _Rename(ast.NodeTransformer):
    def visit_Name(self, node):
        if node.id in STUB_NAMES:
            return ast.parse(STUB_NAMES[node.id], mode="eval").body
        return node


def _text(node):
    return None if node is None else ast.unparse(_Rename().visit(node))


def _params(function, drop_first):
    """[(kind, name, annotation, default)] of an ast function, `self` or `cls` left out."""
    a = function.args
    positional = [*a.posonlyargs, *a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    params = [("plain", p.arg, _text(p.annotation), _text(d)) for p, d in zip(positional, defaults)]
    if drop_first:
        params = params[1:]
    if a.vararg:
        params.append(("*", a.vararg.arg, _text(a.vararg.annotation), None))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        params.append(("kwonly", p.arg, _text(p.annotation), _text(d)))
    if a.kwarg:
        params.append(("**", a.kwarg.arg, _text(a.kwarg.annotation), None))
    return params


def documented():
    """{qualified name: (params, return annotation)} of the API reference's directives."""
    text = (ROOT / "docs" / "api.md").read_text(encoding="utf-8")
    found = {}
    for kind, signature in DIRECTIVE.findall(text):
        name, _, rest = signature.partition("(")
        name = re.sub(r"\[.*\]$", "", name)  # the class's type parameters
        node = ast.parse(f"def f({rest}: ...").body[0]
        returns = _text(node.returns)
        assert name not in found, f"{name} is documented twice"
        found[name] = (_params(node, drop_first=False), returns if kind == "method" else None)
    return found


DUNDERS = ("__len__", "__enter__", "__exit__")


def stubbed():
    """{qualified name: [(params, return annotation)] of each overload a user can meet}."""
    tree = ast.parse(STUBS.read_text(encoding="utf-8"))
    found = {}
    for cls in tree.body:
        if not isinstance(cls, ast.ClassDef) or cls.name.startswith("_"):
            continue
        for item in cls.body:
            if not isinstance(item, ast.FunctionDef):
                continue
            first = item.args.args[0].annotation if item.args.args else None
            if first is not None and "_Untyped" in ast.unparse(first):
                continue  # the overloads that stand in for any callable on a bare signal
            if item.name == "__new__":
                name, returns = cls.name, None
            elif item.name.startswith("_") and item.name not in DUNDERS:
                continue
            else:
                name, returns = f"{cls.name}.{item.name}", _text(item.returns)
            found.setdefault(name, []).append((_params(item, drop_first=True), returns))
    return found


def test_api_reference_documents_every_stubbed_member():
    assert sorted(documented()) == sorted(stubbed())


@pytest.mark.parametrize("name", sorted(stubbed()))
def test_api_reference_signature_matches_the_stubs(name):
    params, returns = documented()[name]
    overloads = stubbed()[name]
    # Each parameter has a kind, name and default of one overload, and one overload's type.
    shapes = {tuple((kind, n) for kind, n, _, _ in ps) for ps, _ in overloads}
    assert tuple((kind, n) for kind, n, _, _ in params) in shapes or len(overloads) > 1
    for _, n, annotation, default in params:
        candidates = [(a, d) for ps, _ in overloads for _, pn, a, d in ps if pn == n]
        assert candidates, f"{name}: no overload has a parameter {n!r}"
        assert annotation in {a for a, _ in candidates}, f"{name}: {n}: {annotation}"
        if default is not None and not any(d == default for _, d in candidates):
            # emit's on_error is required in the overloads that name it; its default is the
            # method's own, from its text signature.
            assert len(overloads) > 1, f"{name}: {n}={default}"
    if len(overloads) == 1:
        assert params == overloads[0][0], name
    # The return type is one overload's, or the union of several.
    if returns is not None:
        options = {r for _, r in overloads}
        assert returns in options or set(_union(returns)) <= options, f"{name}: {returns}"


def _union(annotation):
    node = ast.parse(annotation, mode="eval").body
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return [*_union(ast.unparse(node.left)), *_union(ast.unparse(node.right))]
    return [annotation]


@pytest.mark.skipif(
    platform.python_implementation() == "PyPy", reason="PyPy's methods have no text signature"
)
@pytest.mark.parametrize("name", sorted(stubbed()))
def test_api_reference_defaults_match_the_module(name):
    import inspect

    import tallowmere

    owner, _, method = name.partition(".")
    target = getattr(tallowmere, owner)
    signature = inspect.signature(getattr(target, method) if method else target)
    runtime = [
        (p.name, None if p.default is p.empty else repr(p.default))
        for p in signature.parameters.values()
        if p.name != "self"
    ]
    params, _ = documented()[name]
    assert [(n, d) for _, n, _, d in params] == runtime
