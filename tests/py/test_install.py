"""pip installs the module from the checkout into a virtual environment, with nothing
downloaded and Debian's setuptools as the build backend, and the installed module imports from
any directory.

The install drives the CMake tree the tests' module was built in: the test runs only when that
tree is configured as the install configures it, so that it compiles nothing."""
import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def cmake_tree():
    import torvel

    tree = os.path.dirname(os.path.dirname(os.path.abspath(torvel.__file__)))
    try:
        with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8") as f:
            cache = f.read()
    except OSError:
        return None
    wanted = ["CMAKE_BUILD_TYPE:STRING=Release", "TORVEL_UNITY:BOOL=ON", "TORVEL_BUILD_TESTS:BOOL=OFF",
              f"CMAKE_HOME_DIRECTORY:INTERNAL={ROOT}"]
    return tree if all(w in cache.splitlines() for w in wanted) else None


def test_pip_install_into_a_venv_then_import_anywhere(tmp_path):
    tree = cmake_tree()
    if tree is None:
        pytest.skip("the module was not built in a Release unity tree of this checkout")
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True,
                   capture_output=True, timeout=120)
    env = dict(os.environ, TORVEL_CMAKE_BUILD_DIR=tree)
    env.pop("PYTHONPATH", None)
    r = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-index", "--no-build-isolation", ROOT],
                       env=env, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run([str(venv / "bin" / "python"), "-c",
                        "import inspect, torvel; print(torvel.__file__); print(inspect.signature(torvel.open))"],
                       cwd="/", env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    where, signature = r.stdout.splitlines()
    assert where.startswith(str(venv)) and where.endswith("torvel.abi3.so")
    assert signature == "(path)"
