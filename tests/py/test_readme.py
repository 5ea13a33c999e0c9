"""The README's examples run as written: the usage example twice in a row, each later Python
example on the database the usage example made, and the first shell line without leaving a
file behind."""
import os
import re
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def readme():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return f.read()


def python_examples():
    blocks = re.findall(r"```python\n(.*?)```", readme(), re.S)
    assert blocks, "the README shows how to use the module"
    return blocks


def test_usage_example_runs_twice_in_a_row(tmp_path, run_python, examples):
    code = python_examples()[0]
    shutil.copytree(examples, tmp_path / "examples")
    for run in (1, 2):
        r = run_python(code, cwd=str(tmp_path))
        assert r.returncode == 0, (run, r.stderr)
        assert r.stdout.startswith("<torvel.Connection nodes=4 edges=")


@pytest.fixture(scope="module")
def imported(tmp_path_factory):
    """A directory where the usage example has run: examples/ and social.gdb."""
    import torvel

    base = tmp_path_factory.mktemp("readme")
    shutil.copytree(os.path.join(ROOT, "examples"), base / "examples")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(torvel.__file__))
    r = subprocess.run(["/usr/bin/python3", "-c", python_examples()[0]], cwd=base, env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return base


@pytest.mark.parametrize("index", range(1, len(python_examples())))
def test_later_examples_run_on_the_imported_database(index, imported, tmp_path, run_python):
    code = python_examples()[index]
    shutil.copytree(imported, tmp_path / "here")
    r = run_python(code, cwd=str(tmp_path / "here"))
    assert r.returncode == 0, (code, r.stderr)
    # What a comment says an example prints, it prints.
    for line in code.splitlines():
        m = re.match(r"\s*print\(.*\)\s+# (.+)$", line)
        if m:
            assert m.group(1) in r.stdout, (line, r.stdout)


def test_the_first_shell_example_leaves_no_file_behind(tmp_path):
    import torvel

    line = next(l.strip() for l in readme().splitlines() if l.strip().startswith('PYTHONPATH="$PWD/build/python"'))
    # The line runs from the repository root; here from an empty directory with the module.
    command = line.replace('"$PWD/build/python"', '"$MODULE_DIR"')
    env = dict(os.environ, MODULE_DIR=os.path.dirname(torvel.__file__))
    r = subprocess.run(["bash", "-c", command], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("<torvel.Connection nodes=0 edges=0>")
    assert os.listdir(tmp_path) == []
