"""Saving safely: a save never overwrites what another connection saved, a killed save leaves
no file behind, and long file names save."""
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import pytest
import torvel

CHANGED = "the file was changed since it was opened"

# Both ways of writing the new file: unnamed until complete, and named from the start (the road
# of file systems without unnamed files).
ROADS = [pytest.param({}, id="unnamed"), pytest.param({"TORVEL_DISABLE_TMPFILE": "1"}, id="named")]


@pytest.fixture(params=ROADS)
def road(request, monkeypatch):
    for k, v in request.param.items():
        monkeypatch.setenv(k, v)
    return request.param


def xs(conn):
    return sorted(r["x"] for r in conn.execute("MATCH (n) RETURN n.x AS x"))


def files(directory):
    """The files in `directory` but the triple-index sidecars that queries write."""
    return sorted(n for n in os.listdir(directory) if not n.endswith(".ltj"))


def new_db(path, *values):
    conn = torvel.open(str(path))
    for v in values:
        conn.execute(f"INSERT (:N {{x: {v}}})")
    conn.save()
    return path


# ---- A save never overwrites the file another connection saved --------------------------------

def _another_connection_saved(path):
    other = torvel.open(str(path))
    other.execute("INSERT (:N {x: 100})")
    other.save()


def _replaced_by_another_file(path):
    new_db(path.parent / "other.gdb", 200)
    os.replace(path.parent / "other.gdb", path)


def _rewritten_in_place(path):
    # The same file (same inode), another database's bytes: a copy over it.
    new_db(path.parent / "other.gdb", 300)
    data = (path.parent / "other.gdb").read_bytes()
    os.remove(path.parent / "other.gdb")
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(data)


def _removed_and_another_put_there(path):
    os.remove(path)
    new_db(path, 400)


# The change, what the file holds after it, and whether the connection still reads its own base
# (a file rewritten in place changed the bytes under it).
CHANGES = [
    pytest.param(_another_connection_saved, [1, 100], True, id="another-connection-saved"),
    pytest.param(_replaced_by_another_file, [200], True, id="replaced"),
    pytest.param(_rewritten_in_place, [300], False, id="rewritten-in-place"),
    pytest.param(_removed_and_another_put_there, [400], True, id="removed-then-another-made"),
]


@pytest.mark.parametrize("change, on_disk, base_intact", CHANGES)
def test_a_save_over_a_changed_file_is_refused_and_keeps_the_changes(tmp_path, road, change, on_disk,
                                                                     base_intact):
    db = new_db(tmp_path / "g.gdb", 1)
    mine = torvel.open(str(db))
    mine.execute("INSERT (:N {x: 2})")
    mine.execute("MATCH (n {x: 1}) SET n.y = 'mine'")
    change(db)
    before = db.read_bytes() if db.exists() else None
    listing = files(tmp_path)
    for _ in range(2):
        with pytest.raises(RuntimeError) as e:
            mine.save()
        assert str(e.value).startswith("save: ") and CHANGED in str(e.value), str(e.value)
        # Nothing written, nothing left beside it.
        assert (db.read_bytes() if db.exists() else None) == before
        assert files(tmp_path) == listing
        # The pending changes stay and the connection goes on answering.
        if base_intact:
            assert xs(mine) == [1, 2]
            assert mine.execute("MATCH (n {y: 'mine'}) RETURN n.x AS x") == [{"x": 1}]
    if on_disk is not None:
        assert xs(torvel.open(str(db))) == on_disk


def test_a_connection_saves_again_over_its_own_saves(tmp_path, road):
    db = new_db(tmp_path / "g.gdb", 1)
    conn = torvel.open(str(db))
    for v in (2, 3, 4):
        conn.execute(f"INSERT (:N {{x: {v}}})")
        conn.save()
    conn.save()
    assert xs(torvel.open(str(db))) == [1, 2, 3, 4]
    # A connection opened after those saves saves too; the older ones no longer can.
    late = torvel.open(str(db))
    late.execute("INSERT (:N {x: 5})")
    late.save()
    conn.execute("INSERT (:N {x: 6})")
    with pytest.raises(RuntimeError, match=CHANGED):
        conn.save()
    assert xs(torvel.open(str(db))) == [1, 2, 3, 4, 5]


# ---- A graph-type change, written into the open file, is held to the same rule -------------

def type_names(path):
    return sorted(t["name"] for t in torvel.open(str(path)).graph_types())


def ddl(name):
    return f"CREATE GRAPH TYPE {name} AS {{ (:N {{x INT}}) }}"


def _ddl_after_other_saved(db, mine, other):
    other.execute("INSERT (:N {x: 100})")
    other.save()
    return lambda: mine.execute(ddl("t")), "save catalog: "


def _ddl_after_other_ddl(db, mine, other):
    other.execute(ddl("theirs"))
    return lambda: mine.execute(ddl("t")), "save catalog: "


def _save_after_other_ddl(db, mine, other):
    other.execute(ddl("theirs"))
    mine.execute("INSERT (:N {x: 2})")
    return mine.save, "save: "


def _drop_after_other_saved(db, mine, other):
    other.execute("INSERT (:N {x: 100})")
    other.save()
    return lambda: mine.execute("DROP GRAPH TYPE base"), "save catalog: "


# Before the fault was mended, each of these reported success and the other connection's work
# (or this one's graph-type change) was gone from the file.
@pytest.mark.parametrize("race", [_ddl_after_other_saved, _ddl_after_other_ddl, _save_after_other_ddl,
                                  _drop_after_other_saved])
def test_a_graph_type_change_never_overwrites_or_vanishes(tmp_path, race):
    db = new_db(tmp_path / "g.gdb", 1)
    first = torvel.open(str(db))
    first.execute(ddl("base"))
    mine, other = torvel.open(str(db)), torvel.open(str(db))
    act, prefix = race(db, mine, other)
    before = db.read_bytes()
    names = type_names(db)
    with pytest.raises(RuntimeError) as e:
        act()
    assert str(e.value).startswith(prefix) and CHANGED in str(e.value), str(e.value)
    assert db.read_bytes() == before
    assert type_names(db) == names


def test_graph_type_changes_and_saves_of_one_connection_all_reach_the_file(tmp_path):
    db = new_db(tmp_path / "g.gdb", 1)
    conn = torvel.open(str(db))
    conn.execute("INSERT (:N {x: 2})-[:R]->(:N {x: 3})")
    assert conn.execute("MATCH (a)-[:R]->(b) RETURN a.x AS a, b.x AS b") == [{"a": 2, "b": 3}]
    conn.execute(ddl("a"))
    conn.save()
    conn.execute(ddl("b"))
    conn.execute("DROP GRAPH TYPE a")
    conn.execute("INSERT (:N {x: 4})")
    conn.save()
    conn.execute(ddl("c"))
    assert type_names(db) == ["DEFAULT", "b", "c"]
    again = torvel.open(str(db))
    assert xs(again) == [1, 2, 3, 4]
    assert again.execute("MATCH (a)-[:R]->(b) RETURN a.x AS a, b.x AS b") == [{"a": 2, "b": 3}]
    # A connection opened after the last change writes in its turn.
    again.execute(ddl("d"))
    assert type_names(db) == ["DEFAULT", "b", "c", "d"]


# ---- Where nothing is at the path, a save writes the database there -------------------------

def _removed(path):
    os.remove(path)


def _moved_away(path):
    os.rename(path, path.parent / "moved.gdb")


def _directory_emptied_by_hand(path):
    for name in os.listdir(path.parent):
        os.remove(path.parent / name)


@pytest.mark.parametrize("vacate", [_removed, _moved_away, _directory_emptied_by_hand])
def test_a_save_to_a_path_where_nothing_is_writes_the_whole_database_there(tmp_path, road, vacate):
    db = new_db(tmp_path / "g.gdb", 1)
    db.chmod(0o640)
    mine = torvel.open(str(db))
    mine.execute(ddl("kept"))
    mine.execute("INSERT (:N {x: 2})")
    mine.execute("MATCH (n {x: 1}) SET n.y = 'mine'")
    moved = db.read_bytes() if vacate is _moved_away else None
    vacate(db)
    assert not db.exists()
    mine.save()
    assert stat.S_IMODE(db.stat().st_mode) == 0o640
    again = torvel.open(str(db))
    assert xs(again) == [1, 2]
    assert again.execute("MATCH (n {y: 'mine'}) RETURN n.x AS x") == [{"x": 1}]
    assert type_names(db) == ["DEFAULT", "kept"]
    assert files(tmp_path) == (["g.gdb", "moved.gdb"] if moved else ["g.gdb"])
    if moved:
        assert (tmp_path / "moved.gdb").read_bytes() == moved
    # The connection goes on with the file it wrote: its saves and graph-type changes reach it.
    mine.execute("INSERT (:N {x: 3})")
    mine.save()
    mine.execute(ddl("later"))
    assert xs(torvel.open(str(db))) == [1, 2, 3]
    assert type_names(db) == ["DEFAULT", "kept", "later"]


def test_of_two_connections_saving_to_a_vacated_path_the_second_is_refused(tmp_path, road):
    db = new_db(tmp_path / "g.gdb", 1)
    first, second = torvel.open(str(db)), torvel.open(str(db))
    first.execute("INSERT (:N {x: 2})")
    second.execute("INSERT (:N {x: 3})")
    os.remove(db)
    first.save()
    with pytest.raises(RuntimeError, match=CHANGED):
        second.save()
    assert xs(torvel.open(str(db))) == [1, 2]
    assert xs(second) == [1, 3]
    assert files(tmp_path) == ["g.gdb"]


def catalog_of(conn):
    return sorted((t["name"], t["active"]) for t in conn.graph_types())


# A graph-type statement writes into the open file: with no file at its path the change would be
# written where nobody reads it and vanish with the connection. The write is refused; as after
# any failed catalog write the change stays in memory, and the save() that puts the database
# back at its path writes it.
@pytest.mark.parametrize("statement", [ddl("t"), "DROP GRAPH TYPE base", "USE GRAPH TYPE base"])
def test_a_graph_type_change_into_a_removed_file_is_refused_and_a_save_writes_it(tmp_path, statement):
    db = new_db(tmp_path / "g.gdb", 1)
    conn = torvel.open(str(db))
    conn.execute(ddl("base"))
    os.remove(db)
    with pytest.raises(RuntimeError) as e:
        conn.execute(statement)
    assert str(e.value).startswith(f"save catalog: {db}: the file was removed since it was opened"), str(e.value)
    assert files(tmp_path) == []
    conn.save()
    assert catalog_of(torvel.open(str(db))) == catalog_of(conn)
    # Written into the file again from here on.
    conn.execute(ddl("after"))
    assert catalog_of(torvel.open(str(db))) == catalog_of(conn)
    assert xs(torvel.open(str(db))) == [1]


# Several processes open the same file, each inserts its own node, and all save at once: exactly
# one save succeeds, the others are refused, and the file holds the one node that was saved.
RACER = r'''
import os, sys, time, torvel
db, me, go = sys.argv[1], sys.argv[2], sys.argv[3]
conn = torvel.open(db)
conn.execute("INSERT (:N {x: %s})" % me)
print("ready", flush=True)
while not os.path.exists(go):
    time.sleep(0.001)
try:
    conn.save()
    print("saved", flush=True)
except RuntimeError as e:
    print("refused:", e, flush=True)
'''


def test_processes_saving_one_file_at_once_lose_nothing_silently(tmp_path):
    db = new_db(tmp_path / "g.gdb", 0)
    go = tmp_path / "go"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(torvel.__file__))
    for _ in range(3):
        procs = [subprocess.Popen([sys.executable, "-c", RACER, str(db), str(i), str(go)], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for i in range(1, 5)]
        for p in procs:
            assert p.stdout.readline() == "ready\n"
        go.touch()
        outs = [p.communicate(timeout=120) for p in procs]
        go.unlink()
        for p, (out, err) in zip(procs, outs):
            assert p.returncode == 0, err
        saved = [i for i, (out, _) in enumerate(outs, start=1) if out == "saved\n"]
        refused = [out for out, _ in outs if out.startswith("refused:")]
        assert len(saved) == 1 and len(refused) == 3, outs
        assert all(CHANGED in out for out in refused), refused
        assert xs(torvel.open(str(db))) == [0, saved[0]]
        assert files(tmp_path) == ["g.gdb"]
        new_db_conn = torvel.open(str(db))
        new_db_conn.execute("MATCH (n) WHERE n.x <> 0 DELETE n")
        new_db_conn.save()


# ---- A killed save leaves no file ------------------------------------------------------------

# Opens a large database, times one save and says how long it took, then saves again and again
# (forever, to be killed meanwhile, or the number of times given).
SAVER = r'''
import itertools, sys, time, torvel
conn = torvel.open(sys.argv[1])
t = time.perf_counter()
conn.save()
print(time.perf_counter() - t, flush=True)
for _ in itertools.count() if sys.argv[2] == "forever" else range(int(sys.argv[2])):
    conn.save()
'''


def large_db(path, nodes=60000):
    doc = {
        "nodes": [{"id": f"n{i}", "labels": ["P"], "props": {"name": f"person {i}", "k": i}}
                  for i in range(nodes)],
        "edges": [{"id": f"e{i}", "labels": ["K"], "endpoints": [f"n{i}", f"n{(i * 7 + 1) % nodes}"],
                   "directionality": "->"} for i in range(nodes)],
    }
    torvel.import_json_str(str(path), json.dumps(doc))
    return path


def kill_during_saves(db, env, fractions):
    """Starts SAVER on `db` once per fraction and kills it that far into the time of a save after
    the first, while it saves again and again."""
    for f in fractions:
        p = subprocess.Popen([sys.executable, "-c", SAVER, str(db), "forever"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        took = float(p.stdout.readline())
        time.sleep(took * f)
        p.send_signal(signal.SIGKILL)
        p.communicate(timeout=120)
        assert p.returncode == -signal.SIGKILL, f
        # Killed before or after the rename, the database is whole.
        assert torvel.open(str(db)).node_count == 60000


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    return large_db(tmp_path_factory.mktemp("large") / "big.gdb")


def test_a_killed_save_leaves_no_file(tmp_path, large):
    db = tmp_path / "big.gdb"
    shutil.copy(large, db)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(torvel.__file__))
    env.pop("TORVEL_DISABLE_TMPFILE", None)
    kill_during_saves(db, env, [0.1, 0.3, 0.5, 0.7, 0.9, 1.6, 2.4])
    assert files(tmp_path) == ["big.gdb"]


def test_named_road_leaves_its_files_to_no_later_save(tmp_path, large):
    # Where the file system has no unnamed files, a killed save leaves its named file behind;
    # later saves neither trip over it nor touch it.
    db = tmp_path / "big.gdb"
    shutil.copy(large, db)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(torvel.__file__), TORVEL_DISABLE_TMPFILE="1")
    kill_during_saves(db, env, [0.5])
    left = [n for n in files(tmp_path) if n != "big.gdb"]
    assert all(n.startswith("big.gdb.tmp-") for n in left), left
    sizes = {n: (tmp_path / n).stat().st_size for n in left}
    for road_env in ({}, {"TORVEL_DISABLE_TMPFILE": "1"}):
        r = subprocess.run([sys.executable, "-c", SAVER, str(db), "1"], env={**env, **road_env},
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
    assert [n for n in files(tmp_path) if n != "big.gdb"] == left
    assert {n: (tmp_path / n).stat().st_size for n in left} == sizes


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444])
def test_both_roads_keep_the_permission_bits(tmp_path, road, mode):
    db = new_db(tmp_path / "p.gdb", 1)
    conn = torvel.open(str(db))
    db.chmod(mode)
    conn.execute("INSERT (:N {x: 2})")
    conn.save()
    assert stat.S_IMODE(db.stat().st_mode) == mode
    assert files(tmp_path) == ["p.gdb"]


# ---- Long file names ---------------------------------------------------------------------------

@pytest.mark.parametrize("length", [240, 250, 255])
def test_a_database_whose_name_is_near_the_limit_saves(tmp_path, road, length):
    name = "d" * (length - 4) + ".gdb"
    db = tmp_path / name
    conn = torvel.open(str(db))
    conn.execute("INSERT (:N {x: 1})")
    conn.save()
    conn.execute("INSERT (:N {x: 2})")
    conn.save()
    assert xs(torvel.open(str(db))) == [1, 2]
    assert files(tmp_path) == [name]


# A file this process may no longer open for reading (its permissions changed after the open)
# is still the file the connection reads: the save goes ahead, as before.
NO_READ = r'''
import os, sys, torvel
db = sys.argv[1]
conn = torvel.open(db)
conn.execute("INSERT (:N {x: 1})")
conn.save()
os.chmod(db, 0o200)
conn.execute("INSERT (:N {x: 2})")
conn.save()
os.chmod(db, 0o600)
print(sorted(r["x"] for r in torvel.open(db).execute("MATCH (n) RETURN n.x AS x")))
'''


def test_a_file_no_longer_readable_by_name_still_saves(tmp_path):
    # Permissions do not bind root: the program runs as another user then, in a directory that
    # user can reach (pytest's own are private to their owner).
    user = {"user": 65534} if os.geteuid() == 0 else {}
    work = tempfile.mkdtemp(prefix="torvel-test-") if user else str(tmp_path)
    try:
        os.chmod(work, 0o777)
        module_dir = os.path.dirname(torvel.__file__)
        if user:
            # The checkout may lie where that user cannot read (a private directory): the child
            # imports its own copy of the module.
            module_dir = os.path.join(work, "module")
            os.mkdir(module_dir)
            os.chmod(module_dir, 0o755)
            copy = shutil.copy(torvel.__file__, module_dir)
            os.chmod(copy, 0o755)
        env = dict(os.environ, PYTHONPATH=module_dir)
        r = subprocess.run([sys.executable, "-c", NO_READ, os.path.join(work, "g.gdb")], env=env,
                           capture_output=True, text=True, timeout=120, cwd=work, **user)
        assert r.returncode == 0, r.stderr
        assert r.stdout == "[1, 2]\n"
    finally:
        if user:
            shutil.rmtree(work)
