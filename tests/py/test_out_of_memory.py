"""Running out of memory during an import raises MemoryError and leaves the process usable, and
the CSV import reads regular files only. The memory-limit cases run in a child process under
an address-space limit (RLIMIT_AS), so that a crash fails the test rather than the run."""
import json
import os
import subprocess
import sys
import textwrap

import pytest
import torvel

# Runs in the child: sets the limit, runs the import given as `ATTEMPT`, then shows that the
# process still works by importing and opening a small graph with all memory back.
CHILD = textwrap.dedent("""
    import json, os, resource, sys
    import torvel
    limit, work = int(sys.argv[1]), sys.argv[2]
    {setup}
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    try:
        {attempt}
        outcome = "ok"
    except MemoryError:
        outcome = "MemoryError"
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    after = os.path.join(work, "after.gdb")
    torvel.import_json_str(after, json.dumps({{"nodes": [{{"id": "a", "labels": ["A"], "props": {{}}}}], "edges": []}}))
    assert torvel.open(after).node_count == 1
    print(outcome)
""")


def run_child(tmp_path, limit_mb, setup, attempt, timeout=240):
    script = CHILD.format(setup=setup, attempt=attempt)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", script, str(limit_mb << 20), str(tmp_path)],
                       capture_output=True, text=True, timeout=timeout, env=env)
    assert r.returncode == 0, f"child ended with {r.returncode}: {r.stderr[-2000:]}"
    return r.stdout.strip()


def write_csv_dir(path, files, rows_of):
    path.mkdir()
    config = {"files": [{"path": name, "columns": {"vid": "STRING"}} for name in files]}
    (path / "spanner_import_config.json").write_text(json.dumps(config))
    for name in files:
        (path / name).write_text(rows_of(name))


def test_csv_with_one_huge_row_after_small_ones(tmp_path):
    # A sample of tiny rows used to make the import reserve for millions of rows that a single
    # long line cannot hold; growing those tables when memory ran out corrupted them.
    csv = tmp_path / "csv"
    write_csv_dir(csv, ["Person.csv"],
                  lambda _: "vid\n" + "".join(f"{i % 10}\n" for i in range(1100)) + "x" * (10 << 20) + "\n")
    db = tmp_path / "g.gdb"
    out = run_child(tmp_path, 1024, "",
                    f"torvel.import_csv({str(db)!r}, {str(csv)!r})")
    assert out in ("ok", "MemoryError")
    if out == "ok":
        assert torvel.open(str(db)).node_count == 11
    else:
        assert not db.exists()


@pytest.mark.parametrize("limit_mb", [200, 225, 250])
def test_json_with_many_label_members_outside_the_nodes(tmp_path, limit_mb):
    db = tmp_path / "g.gdb"
    setup = 'doc = \'{"nodes":[],"edges":[],"x":[\' + ",".join([\'{"labels":0}\'] * 1500000) + "]}"'
    out = run_child(tmp_path, limit_mb, setup, f"torvel.import_json_str({str(db)!r}, doc)")
    assert out in ("ok", "MemoryError")
    if out == "ok":
        assert torvel.open(str(db)).node_count == 0
    else:
        assert not db.exists()


def special_files(tmp_path):
    fifo = tmp_path / "fifo.csv"
    os.mkfifo(fifo)
    (tmp_path / "sub.csv").mkdir()
    return [("/dev/zero", "/dev/zero"), (str(fifo), str(fifo)), ("sub.csv", str(tmp_path / "sub.csv"))]


@pytest.mark.parametrize("which", [0, 1, 2])
def test_csv_refuses_special_files(tmp_path, which):
    # A device feeds one endless line, a FIFO without a writer blocks, a directory is no file.
    csv = tmp_path / "csv"
    csv.mkdir()
    given, shown = special_files(csv)[which]
    (csv / "spanner_import_config.json").write_text(
        json.dumps({"files": [{"path": given, "columns": {"vid": "STRING"}}]}))
    db = tmp_path / "g.gdb"
    attempt = textwrap.dedent(f"""
        try:
            torvel.import_csv({str(db)!r}, {str(csv)!r})
            raise SystemExit("imported a special file")
        except RuntimeError as e:
            assert str(e) == "load csv: " + {shown!r} + ": not a regular file", str(e)
    """).strip().replace("\n", "\n    ")
    assert run_child(tmp_path, 1024, "", attempt, timeout=60) == "ok"
    assert not db.exists()


def test_csv_refuses_a_special_configuration_file(tmp_path):
    csv = tmp_path / "csv"
    csv.mkdir()
    config = csv / "spanner_import_config.json"
    os.mkfifo(config)
    attempt = textwrap.dedent(f"""
        try:
            torvel.import_csv({str(tmp_path / "g.gdb")!r}, {str(csv)!r})
            raise SystemExit("read a FIFO as the configuration")
        except RuntimeError as e:
            assert str(e) == "load csv: " + {str(config)!r} + ": not a regular file", str(e)
    """).strip().replace("\n", "\n    ")
    assert run_child(tmp_path, 1024, "", attempt, timeout=60) == "ok"


def test_memory_error_says_what_ran_out(tmp_path):
    # A limit just above what the process holds: the import's tables cannot be had.
    setup = textwrap.dedent("""
        doc = json.dumps({"nodes": [{"id": f"n{i}", "labels": ["P"], "props": {"i": i}} for i in range(200000)],
                          "edges": []})
        held = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:"))
        limit = (held << 10) + (16 << 20)
    """).strip()
    attempt = textwrap.dedent(f"""
        try:
            torvel.import_json_str({str(tmp_path / "g.gdb")!r}, doc)
        except MemoryError as e:
            assert str(e) == "out of memory: the engine could not allocate what the call needed", repr(str(e))
            raise
    """).strip().replace("\n", "\n    ")
    assert run_child(tmp_path, 0, setup, attempt) == "MemoryError"
    assert not (tmp_path / "g.gdb").exists()
