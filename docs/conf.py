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
myst_heading_anchors = 3
nitpicky = True

html_theme = "alabaster"
html_title = f"tallowmere {release}"
html_show_sourcelink = False
