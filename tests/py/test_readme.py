"""The README's usage example runs as written, and again on the files its first run left."""
import os
import re
import shutil


def readme_example(root):
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    assert blocks, "the README shows how to use the module"
    return blocks[0]


def test_usage_example_runs_twice_in_a_row(tmp_path, run_python, examples):
    code = readme_example(os.path.dirname(examples))
    shutil.copytree(examples, tmp_path / "examples")
    for run in (1, 2):
        r = run_python(code, cwd=str(tmp_path))
        assert r.returncode == 0, (run, r.stderr)
        assert r.stdout.startswith("<torvel.Connection nodes=4 edges=")
