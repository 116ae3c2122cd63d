import sys

import pytest

requires_refcount = pytest.mark.skipif(
    not hasattr(sys, "getrefcount"), reason="needs CPython reference counting"
)
