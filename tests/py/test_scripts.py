"""The build and test scripts use as many cores as they are told: CMAKE_BUILD_PARALLEL_LEVEL for
compile jobs and CTEST_PARALLEL_LEVEL for unit tests at once, every core only when unset."""
import glob
import os
import re
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Records each call of the tool it stands for, one line of arguments.
STUB = """#!/bin/sh
echo "$(basename "$0") $*" >> "$CALLS"
"""


def shell_scripts():
    return sorted(glob.glob(os.path.join(ROOT, "scripts", "*.sh")) + glob.glob(os.path.join(ROOT, "bench", "*.sh")))


@pytest.mark.parametrize("path", shell_scripts(), ids=lambda p: os.path.relpath(p, ROOT))
def test_no_script_takes_a_job_count_the_environment_cannot_change(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for line in text.splitlines():
        if line.lstrip().startswith("#"):
            continue
        if re.search(r"\bcmake --build\b", line) and re.search(r"\s-j", line):
            assert "${CMAKE_BUILD_PARALLEL_LEVEL:-" in line, line
        if re.search(r"\bctest\b", line) and re.search(r"\s-j", line):
            assert re.search(r"-j\s+\"?\$\{?jobs", line), line
        if "nproc" in line:
            assert re.search(r"\$\{(CMAKE_BUILD|CTEST)_PARALLEL_LEVEL:-\$\(nproc\)\}", line), line


def run_with_stubs(tmp_path, script, env_extra):
    """Runs scripts/`script` from a copy of the scripts with cmake and ctest recorded, not run,
    in a tree without tests/py (so test.sh stops after the builds)."""
    tree = tmp_path / "tree"
    shutil.copytree(os.path.join(ROOT, "scripts"), tree / "scripts")
    (tree / "scripts" / "deps.sh").write_text("#!/bin/sh\n")  # nothing to install here
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for tool in ("cmake", "ctest"):
        (stubs / tool).write_text(STUB)
        (stubs / tool).chmod(0o755)
    calls = tmp_path / "calls"
    env = {k: v for k, v in os.environ.items() if not k.endswith("_PARALLEL_LEVEL")}
    env.update(env_extra, PATH=f"{stubs}:{os.environ['PATH']}", CALLS=str(calls))
    args = ["build-x"] if script == "build.sh" else []
    r = subprocess.run(["bash", str(tree / "scripts" / script), *args], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return calls.read_text().splitlines()


@pytest.mark.parametrize("script", ["build.sh", "test.sh"])
def test_the_scripts_honour_the_parallel_levels(tmp_path, script):
    calls = run_with_stubs(tmp_path, script, {"CMAKE_BUILD_PARALLEL_LEVEL": "2", "CTEST_PARALLEL_LEVEL": "3"})
    builds = [c for c in calls if c.startswith("cmake --build")]
    assert builds and all(c.split()[3:5] == ["-j", "2"] for c in builds), calls
    tests = [c for c in calls if c.startswith("ctest")]
    assert len(tests) == (script == "test.sh")
    assert all(re.search(r" -j 3\b", c) for c in tests), calls


def test_without_a_level_every_core_is_used(tmp_path):
    cores = subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()
    calls = run_with_stubs(tmp_path, "test.sh", {})
    assert [c.split()[4] for c in calls if c.startswith("cmake --build")] == [cores, cores]
    assert [c.split()[-1] for c in calls if c.startswith("ctest")] == [cores]
