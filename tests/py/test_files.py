"""Where a database's files go: path arguments, saves through links and after a change of
directory, permission bits, temporary files, and imports that fail part-way."""
import json
import os
import stat

import pytest
import torvel

GRAPH = json.dumps({
    "nodes": [{"id": "a", "labels": ["P"], "props": {}}, {"id": "b", "labels": ["P"], "props": {}}],
    "edges": [{"id": "e", "labels": ["K"], "endpoints": ["a", "b"], "directionality": "->"}],
})


def imported(path):
    torvel.import_json_str(str(path), GRAPH)
    return path


def test_nul_byte_in_a_path_is_a_value_error(tmp_path, monkeypatch, examples):
    monkeypatch.chdir(tmp_path)
    src = tmp_path / "g.json"
    src.write_text(GRAPH)
    csv_dir = os.path.join(examples, "social_csv")
    calls = [
        (torvel.open, ("a\0b.gdb",), {}),
        (torvel.open, (), {"path": "a\0"}),
        (torvel.import_json, ("a\0b.gdb", str(src)), {}),
        (torvel.import_json, ("ok.gdb", str(src) + "\0.txt"), {}),
        (torvel.import_json_str, ("a\0b.gdb", GRAPH), {}),
        (torvel.import_csv, ("a\0b.gdb", csv_dir), {}),
        (torvel.import_csv, ("ok.gdb", csv_dir + "\0/x"), {}),
        (torvel.import_csv, (), {"db_path": "ok.gdb", "csv_dir": "\0"}),
    ]
    before = sorted(os.listdir(tmp_path))
    for fn, args, kwargs in calls:
        with pytest.raises(ValueError) as e:
            fn(*args, **kwargs)
        assert str(e.value) == "embedded null byte", (fn.__name__, args, kwargs)
        assert sorted(os.listdir(tmp_path)) == before, (fn.__name__, args, kwargs)
    # The first argument is checked first, as given.
    with pytest.raises(ValueError):
        torvel.import_json("a\0", 5)
    with pytest.raises(TypeError):
        torvel.import_json(5, "a\0")
    # The JSON text is no path: a NUL in it is the document's fault.
    with pytest.raises(RuntimeError, match="^load json: parse error: "):
        torvel.import_json_str("ok.gdb", GRAPH + "\0")
    assert sorted(os.listdir(tmp_path)) == before


def test_save_through_a_symlink_replaces_the_target(tmp_path):
    target = imported(tmp_path / "v3.gdb")
    link = tmp_path / "cur.gdb"
    link.symlink_to("v3.gdb")
    inode = target.stat().st_ino
    conn = torvel.open(str(link))
    conn.save()
    assert link.is_symlink() and os.readlink(link) == "v3.gdb"
    assert target.stat().st_ino != inode, "the target file was replaced by the saved one"
    assert sorted(os.listdir(tmp_path)) == ["cur.gdb", "v3.gdb"]
    assert torvel.open(str(link)).node_count == 2


def test_save_after_chdir_goes_to_the_file_opened(tmp_path, monkeypatch):
    home, elsewhere = tmp_path / "home", tmp_path / "elsewhere"
    home.mkdir()
    elsewhere.mkdir()
    imported(home / "rel.gdb")
    monkeypatch.chdir(home)
    conn = torvel.open("rel.gdb")
    inode = (home / "rel.gdb").stat().st_ino
    monkeypatch.chdir(elsewhere)
    conn.save()
    assert os.listdir(elsewhere) == []
    assert (home / "rel.gdb").stat().st_ino != inode
    assert sorted(os.listdir(home)) == ["rel.gdb"]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444, 0o666])
def test_save_keeps_permission_bits(tmp_path, mode):
    p = imported(tmp_path / "p.gdb")
    conn = torvel.open(str(p))
    p.chmod(mode)
    conn.save()
    assert stat.S_IMODE(p.stat().st_mode) == mode


def test_leftover_temporary_files_neither_block_a_save_nor_are_touched(tmp_path):
    p = imported(tmp_path / "s.gdb")
    leftovers = {"s.gdb.tmp": b"old", "s.gdb.tmp-Xyz1234567": b"killed"}
    for name, data in leftovers.items():
        (tmp_path / name).write_bytes(data)
    conn = torvel.open(str(p))
    conn.save()
    conn.save()
    assert sorted(os.listdir(tmp_path)) == sorted(["s.gdb", *leftovers])
    for name, data in leftovers.items():
        assert (tmp_path / name).read_bytes() == data


# Each import, into a file-size limit lowered a page at a time from the imported file's size, so
# that the write fails for want of space at every point of the file, the catalog's pages at the
# top included. No failure may leave a file.
FILE_SIZE_LIMITS = r'''
import json, os, resource, signal, sys
import torvel

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
tmp, src, csv_dir = sys.argv[1:4]
graph = open(src).read()
imports = {
    "import_json": lambda db: torvel.import_json(db, src),
    "import_json_str": lambda db: torvel.import_json_str(db, graph),
    "import_csv": lambda db: torvel.import_csv(db, csv_dir),
}
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
report = {}
for name, run in imports.items():
    db = os.path.join(tmp, name + ".gdb")
    run(db)
    size = os.path.getsize(db)
    os.remove(db)
    steps, left = set(), []
    for limit in range(size - 4096, 0, -4096):
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
        try:
            run(db)
            failed = None
        except RuntimeError as e:
            failed = str(e)
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        if failed is None:
            os.remove(db)
            continue
        steps.add(failed.split(": ")[0])
        if os.listdir(tmp):
            left.append([limit, failed, os.listdir(tmp)])
        run(db)  # the same call succeeds once there is room
        os.remove(db)
    report[name] = {"steps": sorted(steps), "left": left}
print(json.dumps(report))
'''


def test_an_import_failing_at_any_step_leaves_no_file(tmp_path, run_python, examples):
    work = tmp_path / "work"
    work.mkdir()
    r = run_python(FILE_SIZE_LIMITS, str(work), os.path.join(examples, "social.json"),
                   os.path.join(examples, "social_csv"))
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    for name in ("import_json", "import_json_str", "import_csv"):
        assert report[name]["left"] == [], name
        # The catalog is written with the graph, in the one write of the new file.
        assert report[name]["steps"] == ["save"], name


def test_an_older_file_is_upgraded_only_by_an_open_that_succeeds(tmp_path):
    # A file without the string-page list is of the older layout: an open upgrades it in
    # place. One that fails after the upgrade was prepared (here at a damaged catalog root)
    # leaves the file byte for byte as it was.
    path = imported(tmp_path / "old.gdb")
    data = bytearray(path.read_bytes())
    catalog_root = data[60:64]
    data[28:32] = bytes(4)
    data[60:64] = (0xFFFF0000).to_bytes(4, "little")
    path.write_bytes(data)
    with pytest.raises(RuntimeError, match=r"^open failed: page 4294901760 out of range"):
        torvel.open(str(path))
    assert path.read_bytes() == data

    data[60:64] = catalog_root
    path.write_bytes(data)
    conn = torvel.open(str(path))
    rows = conn.execute("MATCH (x:P)-[:K]->(y) RETURN x, y")
    assert [(r["x"]["id"], r["y"]["id"]) for r in rows] == [(0, 1)]
    del conn
    upgraded = path.read_bytes()
    assert upgraded[28:32] != bytes(4)
    assert len(upgraded) > len(data)
    assert torvel.open(str(path)).execute("MATCH (x:P)-[:K]->(y) RETURN x, y") == rows


def test_csv_fields_written_by_the_csv_module_may_hold_line_breaks(tmp_path):
    import csv

    d = tmp_path / "csv"
    d.mkdir()
    with open(d / "Person.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["vid", "name", "bio"])
        w.writerow(["ada", "Ada", "Mathematician.\nWrote the first program, 1843"])
        w.writerow(["alan", "Alan", 'Said "hello"\r\nthen left'])
    (d / "spanner_import_config.json").write_text(json.dumps({"files": [
        {"path": "Person.csv", "columns": {"vid": "STRING", "name": "STRING", "bio": "STRING"}}]}))
    db = tmp_path / "p.gdb"
    torvel.import_csv(str(db), str(d))
    conn = torvel.open(str(db))
    assert conn.node_count == 2
    assert conn.schema()["node_labels"] == ["Person"]
