"""The README's examples run as written: each Python example alone, from a fresh directory
holding only what the checkout holds, in any order and more than once, leaving the checkout as
it was; and the first shell line without leaving a file behind. What the README says a user
cannot write is indeed a syntax error."""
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


def checkout_copy(where):
    """The part of the checkout the examples read, as a fresh clone has it."""
    where.mkdir()
    shutil.copytree(os.path.join(ROOT, "examples"), where / "examples",
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(os.path.join(ROOT, ".gitignore"), where / ".gitignore")
    shutil.copy(os.path.join(ROOT, "README.md"), where / "README.md")
    return where


def listing(directory):
    """Every file under `directory`, as git would see it (compiled Python is ignored)."""
    out = []
    for base, dirs, names in os.walk(directory):
        dirs[:] = sorted(d for d in dirs if d not in ("__pycache__", ".git"))
        out += sorted(os.path.relpath(os.path.join(base, n), directory) for n in names)
    return out


def check_prints(code, stdout):
    # What a comment says an example prints, it prints.
    for line in code.splitlines():
        m = re.match(r"\s*print\(.*\)\s+# (.+)$", line)
        if m:
            assert m.group(1) in stdout, (line, stdout)


@pytest.mark.parametrize("index", range(len(python_examples())))
def test_each_example_runs_alone_in_a_fresh_checkout(index, tmp_path, run_python):
    code = python_examples()[index]
    here = checkout_copy(tmp_path / "checkout")
    before = listing(here)
    r = run_python(code, cwd=str(here))
    assert r.returncode == 0, (code, r.stderr)
    check_prints(code, r.stdout)
    assert listing(here) == before


def test_usage_example_runs_twice_in_a_row(tmp_path, run_python):
    code = python_examples()[0]
    here = checkout_copy(tmp_path / "checkout")
    for run in (1, 2):
        r = run_python(code, cwd=str(here))
        assert r.returncode == 0, (run, r.stderr)
        assert r.stdout.startswith("<torvel.Connection nodes=4 edges=")


ORDERS = {
    "as written": lambda n: list(range(n)),
    "reversed": lambda n: list(reversed(range(n))),
    "each twice": lambda n: [i for i in range(n) for _ in (0, 1)],
    "interleaved": lambda n: list(range(1, n, 2)) + list(range(0, n, 2)),
}


@pytest.mark.skipif(shutil.which("git") is None, reason="needs git")
@pytest.mark.parametrize("order", ORDERS)
def test_the_examples_run_in_any_order_and_leave_git_status_clean(order, tmp_path, run_python):
    here = checkout_copy(tmp_path / "checkout")
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", str(here)]
    for step in (["init", "-q"], ["add", "-A"], ["commit", "-qm", "clean checkout"]):
        subprocess.run(git + step, check=True, capture_output=True)
    blocks = python_examples()
    for index in ORDERS[order](len(blocks)):
        r = run_python(blocks[index], cwd=str(here))
        assert r.returncode == 0, (index, r.stderr)
    status = subprocess.run(git + ["status", "--porcelain"], check=True, capture_output=True, text=True).stdout
    assert status == ""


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


def shell_lines():
    """The README's indented shell examples (outside fenced blocks), line by line, in order."""
    text = re.sub(r"```.*?```", "", readme(), flags=re.S)
    return [l[4:] for l in text.splitlines() if l.startswith("    ") and not l.startswith("     ")]


def test_every_variable_a_shell_example_uses_is_set_before():
    defined = {"PWD", "HOME"}
    for line in shell_lines():
        for name in re.findall(r"\$\{?([A-Z_][A-Z0-9_]*)", line):
            assert name in defined, f"{line!r} uses ${name}, which no line before sets"
        defined.update(re.findall(r"(?:^|\s)([A-Z_][A-Z0-9_]*)=", line))


def test_the_readme_says_how_to_use_fewer_cores():
    text = readme()
    for variable in ("CMAKE_BUILD_PARALLEL_LEVEL", "CTEST_PARALLEL_LEVEL"):
        assert any(variable in l and "scripts/test.sh" in l for l in shell_lines()), variable
        assert variable in text.split("## Installing")[0], variable


# Forms a user tries first that the language does not have: the README names each, and each is
# a syntax error (a ValueError that is no type error), not a query that runs.
NOT_IN_THE_LANGUAGE = [
    ("`UNION`", "MATCH (p:Person) RETURN p.name AS name UNION MATCH (c:Company) RETURN c.name AS name"),
    ("`UNION ALL`", "MATCH (p:Person) RETURN p.name AS name UNION ALL MATCH (c:Company) RETURN c.name AS name"),
    ("`BETWEEN`", "MATCH (p:Person) WHERE p.age BETWEEN 30 AND 40 RETURN p.name AS name"),
    ("`WHERE p:Person`", "MATCH (p) WHERE p:Person RETURN p.name AS name"),
    ("`p IS LABELED Person`", "MATCH (p) WHERE p IS LABELED Person RETURN p.name AS name"),
    ("`<-[...]->`", "MATCH (a:Person)<-[e]->(b:Person) RETURN count(*) AS n"),
    ("`(p:Persön)`", "MATCH (p:Persön) RETURN p.name AS name"),
    ("`SKIP`", "MATCH (p:Person) RETURN p.name AS name ORDER BY name SKIP 1"),
]


@pytest.mark.parametrize("named,query", NOT_IN_THE_LANGUAGE, ids=[n for n, _ in NOT_IN_THE_LANGUAGE])
def test_what_the_readme_says_the_language_lacks_is_a_syntax_error(named, query, tmp_path, examples):
    import torvel

    assert named in readme()
    db = str(tmp_path / "social.gdb")
    torvel.import_json(db, os.path.join(examples, "social.json"))
    with pytest.raises(ValueError) as e:
        torvel.open(db).execute(query)
    assert not str(e.value).startswith("Type error"), str(e.value)
    assert any(query in block for block in python_examples()), "no README example tries " + query


def test_the_stale_sidecar_warning_is_explained_with_this_projects_writer():
    vectors = readme().split("## Vectors")[1].split("\n## ")[0]
    paragraph = next(p for p in vectors.split("\n\n") if "was built for a different graph" in p)
    assert "Rebuild it with marloft." in paragraph
    assert "`examples/write_vectors.py`" in paragraph
