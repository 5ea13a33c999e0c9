import os
import subprocess
import sys

import pytest

# The built module lives in build/python unless PYTHONPATH already points elsewhere.
_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_built = os.path.join(_root, "build", "python")
if os.path.isdir(_built) and _built not in sys.path:
    sys.path.insert(0, _built)

EXAMPLES = os.path.join(_root, "examples")


def _tell_connections(change):
    """A connection reads the TORVEL_* switches when it opens: a test that changes one while a
    connection is open (to run a statement both ways) has every open connection read them again."""
    def changed(self, *args, **kwargs):
        out = change(self, *args, **kwargs)
        import torvel
        torvel.Connection._switches_changed()
        return out
    return changed


for _name in ("setenv", "delenv", "undo"):
    setattr(pytest.MonkeyPatch, _name, _tell_connections(getattr(pytest.MonkeyPatch, _name)))


@pytest.fixture
def examples():
    return EXAMPLES


@pytest.fixture
def run_python():
    """Runs a Python program in a fresh interpreter that imports the same built module."""
    import torvel

    def run(code, *args, cwd=None, flags=()):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.path.dirname(torvel.__file__)
        return subprocess.run([sys.executable, *flags, "-c", code, *args], cwd=cwd, env=env,
                              capture_output=True, text=True, timeout=120)

    return run
