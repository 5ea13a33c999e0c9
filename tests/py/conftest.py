import os
import sys

import pytest

# The built module lives in build/python unless PYTHONPATH already points elsewhere.
_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_built = os.path.join(_root, "build", "python")
if os.path.isdir(_built) and _built not in sys.path:
    sys.path.insert(0, _built)

EXAMPLES = os.path.join(_root, "examples")


@pytest.fixture
def examples():
    return EXAMPLES
