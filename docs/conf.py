"""Sphinx configuration. The pages are MyST Markdown; the build reads nothing from the network."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

project = "tallowmere"
author = "tallowmere developers"
copyright = "tallowmere developers"
release = re.search(
    r'^version\s*=\s*"([^"]+)"', (ROOT / "pyproject.toml").read_text(), re.MULTILINE
).group(1)
version = release

extensions = ["myst_parser"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "requirements.txt"]
# fieldlist: Sphinx's :param:, :raises: and :returns: fields inside the API's directives.
myst_enable_extensions = ["fieldlist"]
myst_heading_anchors = 3
nitpicky = True
# The names of the standard library and the signals' type parameters in the signatures: the
# build is offline, so there is no inventory of the Python docs to link them to.
nitpick_ignore_regex = [
    (
        r"py:(class|obj|data)",
        r"(typing\.|collections\.abc\.|types\.)?"
        r"(bool|int|str|None|object|list|type|Any|Callable|Awaitable|Coroutine|SupportsIndex"
        r"|Literal|NoReturn|BaseException|TracebackType|P|R|T|P\.args|P\.kwargs)",
    )
]
python_display_short_literal_types = True
add_module_names = False

html_theme = "furo"
html_title = f"tallowmere {release}"
html_show_sourcelink = False
