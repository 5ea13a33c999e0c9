"""The triple index's sidecar file (<db>.ltj): written by the first query, loaded by later opens,
refused and rebuilt when it does not fit (whatever damage it carries), written safely; and the
delta that keeps a connection's index in step with its data modifications."""
import json
import os
import struct
import warnings

import pytest
import torvel


def node(name, *labels):
    return {"id": name, "labels": list(labels), "props": {"name": name}}


def edge(name, src, dst, *labels, directed=True):
    return {"id": name, "labels": list(labels), "endpoints": [src, dst],
            "directionality": "->" if directed else "~~", "props": {"name": name}}


# Two triangles (a b c under R, c d e under R and S), a parallel pair, a self-loop, an
# undirected pair and an unlabelled edge.
GRAPH = {
    "nodes": [node(n, "N") for n in "abcdef"],
    "edges": [edge("ab", "a", "b", "R"), edge("bc", "b", "c", "R"), edge("ca", "c", "a", "R"),
              edge("cd", "c", "d", "R", "S"), edge("de", "d", "e", "R"), edge("ec", "e", "c", "R", "S"),
              edge("ab2", "a", "b", "R"), edge("ff", "f", "f", "S"), edge("ef", "e", "f", "U", directed=False),
              edge("fa", "f", "a")],
}

TRIANGLES = "MATCH (x)-[:R]->(y)-[:R]->(z)-[:R]->(x) RETURN x.name AS x, y.name AS y, z.name AS z"
QUERIES = [
    TRIANGLES,
    "MATCH (x)-[e]->(y) RETURN e.name AS e, x.name AS x, y.name AS y",
    "MATCH (x)-[e:S]->(y)-[f]->(z) RETURN e.name AS e, f.name AS f",
    "MATCH (x)-[e]-(y) RETURN e.name AS e, x.name AS x, y.name AS y",
    "MATCH (x)~[e]~(y) RETURN e.name AS e, x.name AS x",
]


def canon(rows):
    return sorted(json.dumps(r, sort_keys=True) for r in rows)


def answers(conn):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return [canon(conn.execute(q)) for q in QUERIES]


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "p.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    return path


@pytest.fixture
def expected(db, monkeypatch):
    """The answers of the other roads, which never read the triple index."""
    monkeypatch.setenv("TORVEL_DISABLE_LTJ", "1")
    monkeypatch.setenv("TORVEL_LTJ_PERSIST", "0")
    out = answers(torvel.open(db))
    monkeypatch.delenv("TORVEL_DISABLE_LTJ")
    monkeypatch.delenv("TORVEL_LTJ_PERSIST")
    assert not os.path.exists(db + ".ltj")
    return out


def first_query(db, monkeypatch, capfd):
    """Opens `db`, runs the queries with the open trace on; the sidecar lines and the answers."""
    conn = torvel.open(db)
    capfd.readouterr()
    monkeypatch.setenv("TORVEL_TRACE_OPEN", "1")
    got = answers(conn)
    monkeypatch.delenv("TORVEL_TRACE_OPEN")
    lines = [l for l in capfd.readouterr().err.splitlines() if l.startswith("  LTJ sidecar")]
    return lines, got


def written(db):
    return f"  LTJ sidecar written: {os.path.realpath(db)}.ltj"


# ---- Acquisition ----

def test_first_query_writes_and_second_open_loads(db, monkeypatch, capfd, expected):
    assert not os.path.exists(db + ".ltj")
    lines, got = first_query(db, monkeypatch, capfd)
    assert lines == [written(db)] and got == expected
    assert os.path.getsize(db + ".ltj") > 40
    lines, got = first_query(db, monkeypatch, capfd)
    assert lines == [] and got == expected


@pytest.mark.parametrize("var,value,writes", [
    ("TORVEL_LTJ_PERSIST", "0", False),
    ("TORVEL_LTJ_PERSIST", "false", True),
    ("TORVEL_LTJ_PERSIST", "00", True),
    ("TORVEL_LTJ_PERSIST", "", True),
])
def test_persist_switch(db, monkeypatch, capfd, expected, var, value, writes):
    monkeypatch.setenv(var, value)
    lines, got = first_query(db, monkeypatch, capfd)
    assert got == expected
    assert os.path.exists(db + ".ltj") == writes
    assert lines == ([written(db)] if writes else [])


@pytest.mark.parametrize("value,forces", [("build", True), ("Build", False), ("build ", False), ("", False)])
def test_source_switch(db, monkeypatch, capfd, expected, value, forces):
    first_query(db, monkeypatch, capfd)
    monkeypatch.setenv("TORVEL_LTJ_SOURCE", value)
    lines, got = first_query(db, monkeypatch, capfd)
    assert got == expected
    assert lines == ([written(db)] if forces else [])


def test_forced_build_without_persist_leaves_the_file(db, monkeypatch, capfd, expected):
    first_query(db, monkeypatch, capfd)
    before = open(db + ".ltj", "rb").read()
    monkeypatch.setenv("TORVEL_LTJ_SOURCE", "build")
    monkeypatch.setenv("TORVEL_LTJ_PERSIST", "0")
    lines, got = first_query(db, monkeypatch, capfd)
    assert lines == [] and got == expected
    assert open(db + ".ltj", "rb").read() == before


@pytest.mark.parametrize("stored,wanted", [("compact", "array"), ("array", "compact")])
def test_other_representation_is_rebuilt(db, monkeypatch, capfd, expected, stored, wanted):
    monkeypatch.setenv("TORVEL_LTJ_REPR", stored)
    first_query(db, monkeypatch, capfd)
    monkeypatch.setenv("TORVEL_LTJ_REPR", wanted)
    lines, got = first_query(db, monkeypatch, capfd)
    assert got == expected
    assert lines == [f"  LTJ sidecar not used: sidecar holds the {stored} index, this session wants {wanted}",
                     written(db)]
    assert open(db + ".ltj", "rb").read()[32] == (1 if wanted == "compact" else 0)


def test_no_sidecar_while_topology_is_pending(db, monkeypatch, capfd):
    conn = torvel.open(db)
    conn.execute("INSERT (:N {name: 'g'})")
    capfd.readouterr()
    monkeypatch.setenv("TORVEL_TRACE_OPEN", "1")
    assert conn.execute("MATCH (x)-[:R]->(y) RETURN count(*) AS n") == [{"n": 7}]
    assert "LTJ sidecar" not in capfd.readouterr().err
    assert not os.path.exists(db + ".ltj")


# Queries that read nodes alone: none of them needs the triple index.
NODE_QUERIES = [
    "MATCH (x:N {name: 'c'}) RETURN x.name AS x",
    "MATCH (x) RETURN count(*) AS n",
    "MATCH (x:N) WHERE x.name > 'b' RETURN x.name AS x ORDER BY x",
]


def lookups(conn):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return [conn.execute(q) for q in NODE_QUERIES]


# The sidecar as the first query finds it, and the lines that query traces.
def no_sidecar(db, good):
    os.remove(db + ".ltj")
    return [written(db)]


def good_sidecar(db, good):
    return []


def foreign_sidecar(db, good):
    open(db + ".ltj", "wb").write(put(good, 24, "<Q", u64(good, 24) ^ 1))
    return ["  LTJ sidecar not used: graph changed (fingerprint *", written(db)]


def truncated_sidecar(db, good):
    open(db + ".ltj", "wb").write(good[:40])
    return ["  LTJ sidecar not used: sidecar ends inside label count", written(db)]


def same_lines(lines, wanted):
    return len(lines) == len(wanted) and all(
        l.startswith(w[:-1]) if w.endswith("*") else l == w for l, w in zip(lines, wanted))


# Lookups of nodes alone neither read nor check the sidecar; the first query that walks edges
# does, and traces what it found as the first query does when
# TORVEL_DISABLE_DEFERRED_TRIPLE_INDEX has every first query load it. While the open trace is
# on, the first query loads it on both roads, so the traced lines come where they always came.
@pytest.mark.parametrize("state", [no_sidecar, good_sidecar, foreign_sidecar, truncated_sidecar])
@pytest.mark.parametrize("deferred", [True, False])
@pytest.mark.parametrize("traced_lookups", [True, False])
def test_node_lookups_leave_the_sidecar_to_the_first_join(db, monkeypatch, capfd, expected, state, deferred,
                                                          traced_lookups):
    first_query(db, monkeypatch, capfd)
    good = open(db + ".ltj", "rb").read()
    wanted = state(db, good)
    before = open(db + ".ltj", "rb").read() if os.path.exists(db + ".ltj") else None
    if not deferred:
        monkeypatch.setenv("TORVEL_DISABLE_DEFERRED_TRIPLE_INDEX", "1")
    conn = torvel.open(db)
    capfd.readouterr()
    if traced_lookups:
        monkeypatch.setenv("TORVEL_TRACE_OPEN", "1")
    found = lookups(conn)
    early = [l for l in capfd.readouterr().err.splitlines() if l.startswith("  LTJ sidecar")]
    monkeypatch.delenv("TORVEL_TRACE_OPEN", raising=False)
    assert found == [[{"x": "c"}], [{"n": 6}], [{"x": "c"}, {"x": "d"}, {"x": "e"}, {"x": "f"}]]
    if deferred and not traced_lookups:
        assert (open(db + ".ltj", "rb").read() if os.path.exists(db + ".ltj") else None) == before
    elif traced_lookups:
        assert same_lines(early, wanted), early
    else:
        assert open(db + ".ltj", "rb").read() == good
    capfd.readouterr()
    monkeypatch.setenv("TORVEL_TRACE_OPEN", "1")
    got = answers(conn)
    late = [l for l in capfd.readouterr().err.splitlines() if l.startswith("  LTJ sidecar")]
    monkeypatch.delenv("TORVEL_TRACE_OPEN")
    assert got == expected
    if deferred and not traced_lookups:
        assert same_lines(late, wanted), late
    elif traced_lookups:
        assert late == []
    assert open(db + ".ltj", "rb").read() == good


# Statements and saves in between, each on both roads: the same answers throughout.
MIXED_STEPS = [
    ("lookups", None),
    ("run", "INSERT (:N {name: 'g'})"),
    ("lookups", None),
    ("run", "MATCH (x {name: 'g'}), (y {name: 'a'}) INSERT (x)-[:R {name: 'ga'}]->(y)"),
    ("lookups", None),
    ("answers", None),
    ("run", "MATCH (x {name: 'b'}) SET x.name = 'bb'"),
    ("run", "MATCH ()-[e]->() WHERE e.name = 'ab' DELETE e"),
    ("run", "MATCH (x {name: 'd'}) DETACH DELETE x"),
    ("lookups", None),
    ("answers", None),
    ("save", None),
    ("lookups", None),
    ("run", "MATCH (x {name: 'e'}), (y {name: 'g'}) INSERT (x)-[:R {name: 'eg'}]->(y)"),
    ("answers", None),
    ("reopen", None),
    ("lookups", None),
    ("answers", None),
    ("run", "MATCH ()-[e]->() WHERE e.name = 'eg' DELETE e"),
    ("answers", None),
]


def mixed_run(path):
    conn = torvel.open(path)
    out = []
    for kind, text in MIXED_STEPS:
        if kind == "lookups":
            out.append(lookups(conn))
        elif kind == "answers":
            out.append(answers(conn))
        elif kind == "save":
            conn.save()
        elif kind == "reopen":
            conn = torvel.open(path)
        else:
            out.append(conn.execute(text))
    return out


@pytest.mark.parametrize("sidecar", [False, True])
def test_deferred_index_answers_as_the_first_query_loading_it(tmp_path, monkeypatch, capfd, sidecar):
    runs = []
    for deferred in (True, False):
        path = str(tmp_path / f"{deferred}.gdb")
        torvel.import_json_str(path, json.dumps(GRAPH))
        if sidecar:
            first_query(path, monkeypatch, capfd)
        if not deferred:
            monkeypatch.setenv("TORVEL_DISABLE_DEFERRED_TRIPLE_INDEX", "1")
        runs.append(mixed_run(path))
        monkeypatch.delenv("TORVEL_DISABLE_DEFERRED_TRIPLE_INDEX", raising=False)
    assert runs[0] == runs[1]
    monkeypatch.setenv("TORVEL_DISABLE_LTJ", "1")
    path = str(tmp_path / "plain.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    assert mixed_run(path) == runs[0]


def test_save_removes_the_sidecar_and_the_next_query_writes_one_for_the_new_file(db, monkeypatch, capfd, expected):
    first_query(db, monkeypatch, capfd)
    stale = open(db + ".ltj", "rb").read()
    conn = torvel.open(db)
    conn.execute("MATCH (x {name: 'a'}), (y {name: 'd'}) INSERT (x)-[:R {name: 'ad'}]->(y)")
    conn.save()
    assert not os.path.exists(db + ".ltj")
    assert conn.execute("MATCH (x)-[e:R]->(y {name: 'd'}) RETURN e.name AS e ORDER BY e") == [{"e": "ad"}, {"e": "cd"}]
    fresh = open(db + ".ltj", "rb").read()
    assert fresh[24:32] != stale[24:32]
    # A sidecar of the replaced file put back by hand is refused by its fingerprint.
    open(db + ".ltj", "wb").write(stale)
    lines, _ = first_query(db, monkeypatch, capfd)
    assert lines[0].startswith("  LTJ sidecar not used: graph changed (fingerprint 0x")
    assert lines[1:] == [written(db)]
    assert open(db + ".ltj", "rb").read() == fresh


# ---- Damaged sidecars ----

def u64(data, at):
    return struct.unpack_from("<Q", data, at)[0]


def fields(data):
    """(name a cut here reports, offset, kind) for every field of a sidecar, in file order; kind is
    "count" (an element count), "scalar" or "body" (inside an array's elements)."""
    out = []
    pos = 40
    n = u64(data, pos)
    out.append(("label count", pos, "count"))
    pos += 8
    for _ in range(n):
        length = u64(data, pos)
        out.append(("label length", pos, "count"))
        pos += 8
        if length:
            out.append(("label", pos, "body"))
        pos += length + (-length) % 8

    def array(name, unit):
        nonlocal pos
        count = u64(data, pos)
        out.append((name, pos, "count"))
        pos += 8
        if count:
            out.append((name, pos, "body"))
        pos += count * unit
        pos += (-pos) % 8

    def scalar(name):
        nonlocal pos
        out.append((name, pos, "scalar"))
        pos += 8

    if data[32] == 0:
        for _ in range(6):
            count = u64(data, pos)
            out.append(("ordering length", pos, "count"))
            pos += 8
            if count:
                out.append(("ordering", pos, "body"))
            pos += 16 * count
    else:
        scalar("raw_len")
        array("leaf_offsets", 4)
        array("leaf_eids", 4)
        for _ in range(6):
            scalar("bitvector length")
            scalar("zero count")
            array("bitvector words", 8)
            array("select samples", 4)
            scalar("sequence width")
            scalar("sequence length")
            array("sequence data", 8)
            scalar("leaf base")
    return out, pos


def put(data, at, fmt, value):
    b = bytearray(data)
    struct.pack_into(fmt, b, at, value)
    return bytes(b)


def damaged_cases(good):
    """(damaged bytes, the reason expected: a full text, or a prefix ending in '*')."""
    layout, end = fields(good)
    # A compact body may be followed by the any-direction section (test_anydir_index.py).
    assert end == len(good) or good[end:end + 8] == b"LTJANYD1"
    cases = [(good[:39], "sidecar is shorter than its header"),
             (good[:40], "sidecar ends inside label count"),
             (b"LTJSIDE2" + good[8:], "not an LTJ sidecar"),
             (put(good, 8, "<I", 3), "sidecar version 3 is not 2"),
             (put(good, 12, "<I", 32), "sidecar was written on a 32-bit build"),
             (put(good, 16, "<Q", 0x0807060504030201), "sidecar was written with the other endianness"),
             (put(good, 24, "<Q", u64(good, 24) ^ 1), "graph changed (fingerprint *"),
             (put(good, 32, "<B", 7), "sidecar is damaged: unknown representation 7")]
    for name, at, kind in layout:
        # Cut where the field starts (the zero fill before it complete), and inside an array.
        cases.append((good[:at + 1 if kind == "body" and name != "label" else at], f"sidecar ends inside {name}"))
        if kind == "count":
            for huge in (0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF):
                # A count the bytes cannot hold is refused where its elements should be.
                body = {"label count": None, "label length": "label", "ordering length": "ordering"}.get(name, name)
                reason = f"sidecar ends inside {body}" if body else "*"
                cases.append((put(good, at, "<Q", huge), reason))
        elif kind == "scalar":
            cases.append((put(good, at, "<Q", 0xFFFFFFFF), "sidecar is damaged: *"))
    return cases, layout


def compact_body_cases(good, layout):
    """Compact bodies whose fields each fit the file but break the structure's invariants."""
    first = {}
    for name, at, kind in layout:
        first.setdefault((name, kind), at)
    offsets = first[("leaf_offsets", "body")]
    eids = first[("leaf_eids", "body")]
    words = first[("bitvector words", "body")]
    samples = first[("select samples", "body")]
    data = first[("sequence data", "body")]
    leaf_base = first[("leaf base", "scalar")]
    width = first[("sequence width", "scalar")]
    return [
        (put(good, offsets + 4, "<I", 0), "sidecar is damaged: edge-id table offsets"),
        # An offset past the edge ids, the ones after it below it again.
        (put(good, offsets + 4, "<I", 0x7FFFFFFF), "sidecar is damaged: edge-id table offsets"),
        (put(good, eids + 4 * (u64(good, eids - 8) - 1), "<I", 0xFFFFFFF0), "sidecar is damaged: edge id out of range"),
        (put(good, eids + 4, "<I", struct.unpack_from("<I", good, eids)[0]), "sidecar is damaged: *"),
        (put(good, words, "<Q", u64(good, words) | 1), "sidecar is damaged: trie SPO: no boundary at position 0"),
        (put(good, words, "<Q", u64(good, words) & ~2), "sidecar is damaged: trie SPO: *"),
        (put(good, samples, "<I", 3), "sidecar is damaged: trie SPO: select samples"),
        (put(good, data, "<Q", 0xFFFFFFFFFFFFFFFF), "sidecar is damaged: trie SPO: *"),
        (put(good, data, "<Q", u64(good, data) ^ 0b111), "sidecar is damaged: trie SPO: *"),
        (put(good, leaf_base, "<Q", u64(good, leaf_base) - 1), "sidecar is damaged: trie SPO: *"),
        (put(good, width, "<Q", 33), "sidecar is damaged: trie SPO: *"),
        (put(good, width, "<Q", u64(good, width) + 1), "sidecar is damaged: trie SPO: *"),
    ]


def array_body_cases(good, layout):
    first = [at for name, at, kind in layout if name == "ordering" and kind == "body"][0]
    return [
        (put(good, first, "<I", 99), "sidecar is damaged: ordering SPO: id out of range"),
        (put(good, first + 12, "<I", 999), "sidecar is damaged: ordering SPO: id out of range"),
        (put(good, first + 16, "<I", 0) if struct.unpack_from("<I", good, first + 16)[0] else
         put(good, first, "<I", 5), "sidecar is damaged: ordering SPO: *"),
    ]


# Each case the same way with the word-at-a-time checks and with the plain ones.
@pytest.mark.parametrize("plain_checks", [False, True])
@pytest.mark.parametrize("repr_", ["compact", "array"])
def test_damaged_sidecars_are_rebuilt(db, monkeypatch, capfd, expected, repr_, plain_checks):
    monkeypatch.setenv("TORVEL_LTJ_REPR", repr_)
    if plain_checks:
        monkeypatch.setenv("TORVEL_DISABLE_LTJ_FAST_CHECKS", "1")
    first_query(db, monkeypatch, capfd)
    good = open(db + ".ltj", "rb").read()
    cases, layout = damaged_cases(good)
    cases += compact_body_cases(good, layout) if repr_ == "compact" else array_body_cases(good, layout)
    # Extra bytes after the body and a valid file: loaded as they are.
    for data, reason in cases + [(good + b"\0" * 13, None), (good, None)]:
        open(db + ".ltj", "wb").write(data)
        lines, got = first_query(db, monkeypatch, capfd)
        assert got == expected, reason
        if reason is None:
            assert lines == []
            continue
        assert len(lines) == 2, (reason, lines)
        prefix = "  LTJ sidecar not used: "
        if reason.endswith("*"):
            assert lines[0].startswith(prefix + reason[:-1]), (reason, lines)
        else:
            assert lines[0] == prefix + reason
        assert lines[1] == written(db)
        assert open(db + ".ltj", "rb").read() == good, reason


def test_labels_are_read_with_replacement_characters(db, monkeypatch, capfd):
    first_query(db, monkeypatch, capfd)
    good = open(db + ".ltj", "rb").read()
    layout, _ = fields(good)
    label = [at for name, at, kind in layout if name == "label"][0]
    # The first label's name ("R") becomes "\xff": loaded, not refused, and R is no longer known.
    open(db + ".ltj", "wb").write(good[:label] + b"\xff" + good[label + 1:])
    conn = torvel.open(db)
    capfd.readouterr()
    monkeypatch.setenv("TORVEL_TRACE_OPEN", "1")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert conn.execute("MATCH (x)-[:S]->(y) RETURN count(*) AS n") == [{"n": 3}]
    assert "LTJ sidecar" not in capfd.readouterr().err


def test_zero_fill_cut_after_the_last_label(db, monkeypatch, capfd, expected):
    for repr_, field in (("compact", "raw_len"), ("array", "ordering length")):
        monkeypatch.setenv("TORVEL_LTJ_REPR", repr_)
        os.remove(db + ".ltj") if os.path.exists(db + ".ltj") else None
        first_query(db, monkeypatch, capfd)
        good = open(db + ".ltj", "rb").read()
        layout, _ = fields(good)
        last = [at for name, at, kind in layout if name == "label"][-1]
        length = u64(good, last - 8)
        assert length % 8, "the last label needs a zero fill for this case"
        open(db + ".ltj", "wb").write(good[:last + length])
        lines, got = first_query(db, monkeypatch, capfd)
        assert got == expected
        assert lines == [f"  LTJ sidecar not used: sidecar ends inside {field}", written(db)]


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_sidecar_that_is_not_a_regular_file(db, monkeypatch, capfd, expected, kind):
    if kind == "fifo":
        os.mkfifo(db + ".ltj")
    else:
        os.mkdir(db + ".ltj")
    lines, got = first_query(db, monkeypatch, capfd)
    assert got == expected
    assert lines[0] == "  LTJ sidecar not used: sidecar is not a regular file"
    # The write replaces a FIFO; a directory cannot be renamed over.
    assert lines[1] == written(db) if kind == "fifo" else lines[1].startswith("  LTJ sidecar not written: ")


# ---- Writing safely ----

def test_symlink_at_the_temporary_name_is_not_followed(db, tmp_path, monkeypatch, capfd, expected):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    os.symlink(victim, db + ".ltj.tmp")
    lines, got = first_query(db, monkeypatch, capfd)
    assert lines == [written(db)] and got == expected
    assert victim.read_bytes() == b"keep me"
    assert os.path.islink(db + ".ltj.tmp")
    assert not os.path.islink(db + ".ltj") and open(db + ".ltj", "rb").read(8) == b"LTJSIDE1"
    # Nothing else is left in the directory.
    assert sorted(os.listdir(tmp_path)) == ["p.gdb", "p.gdb.ltj", "p.gdb.ltj.tmp", "victim"]


def test_symlink_at_the_sidecar_name_is_replaced_not_written_through(db, tmp_path, monkeypatch, capfd, expected):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me" * 10)
    os.symlink(victim, db + ".ltj")
    lines, got = first_query(db, monkeypatch, capfd)
    assert got == expected
    assert lines == ["  LTJ sidecar not used: not an LTJ sidecar", written(db)]
    assert victim.read_bytes() == b"keep me" * 10
    assert not os.path.islink(db + ".ltj")


def test_write_failure_is_traced_not_raised(db, tmp_path, monkeypatch, capfd, expected):
    if os.geteuid() == 0:
        pytest.skip("a read-only directory does not stop root")
    os.chmod(tmp_path, 0o555)
    try:
        lines, got = first_query(db, monkeypatch, capfd)
    finally:
        os.chmod(tmp_path, 0o755)
    assert got == expected
    assert lines == ["  LTJ sidecar not written: Permission denied (os error 13)"]


# ---- The delta of pending edge changes ----

DELTA_QUERIES = QUERIES + [
    "MATCH (x)-[e:NEW]->(y) RETURN e.name AS e, x.name AS x, y.name AS y",
    "MATCH (x)-[e:A]->(y), (y)-[f:B]->(z) RETURN e.name AS e, f.name AS f",
    "MATCH (x)-[e:NEW]-(y)-[f:R]-(z) RETURN e.name AS e, f.name AS f, z.name AS z",
    # Counts the join finishes without binding the last variable.
    "MATCH (x)-[]->(y)-[]->(z)-[]->(x) RETURN count(*) AS c",
    "MATCH (x)-[]->(y), (y)-[]->(x) RETURN count(*) AS c",
    "MATCH (x)-[:NEW]->(y), (x)-[]->(z), (z)-[]->(y) RETURN count(*) AS c",
]

# Statements run in order; after each one every query must agree with the other roads.
STEPS = [
    "MATCH (x {name: 'a'}), (y {name: 'd'}) INSERT (x)-[:NEW {name: 'n1'}]->(y)",
    "MATCH (x {name: 'b'}), (y {name: 'e'}) INSERT (x)-[:A&B {name: 'n2'}]->(y), (y)-[:B {name: 'n3'}]->(x)",
    "MATCH ()-[e]->() WHERE e.name = 'bc' DELETE e",
    "INSERT (x:N {name: 'g'})-[:R {name: 'n4'}]->(y:N {name: 'h'}), (y)-[:R {name: 'n5'}]->(x)",
    "MATCH (x {name: 'g'}), (y {name: 'a'}) INSERT (x)~[:NEW {name: 'n6'}]~(y), (x)-[:NEW {name: 'n7'}]->(x)",
    "MATCH ()-[e]->() WHERE e.name = 'n2' DELETE e",
    "MATCH (x {name: 'f'}) DETACH DELETE x",
    "MATCH (x {name: 'c'}), (y {name: 'e'}) INSERT (x)-[:R {name: 'n8'}]->(y)",
    "MATCH ()-[e]->() WHERE e.name = 'n8' DELETE e",
]


def bags(conn, monkeypatch, queries, **env):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = [canon(conn.execute(q)) for q in queries]
    for k in env:
        monkeypatch.delenv(k)
    return out


@pytest.mark.parametrize("env", [{}, {"TORVEL_DISABLE_LTJ_DELTA": "1"}, {"TORVEL_DISABLE_LTJ_DELTA": "true"},
                                 {"TORVEL_LTJ_REPR": "array"}, {"TORVEL_DISABLE_ANYDIR_LTJ": "1"}])
def test_delta_keeps_every_query_right(db, monkeypatch, env):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    conn = torvel.open(db)
    bags(conn, monkeypatch, QUERIES)
    for step in STEPS:
        conn.execute(step)
        joined = bags(conn, monkeypatch, DELTA_QUERIES)
        assert joined == bags(conn, monkeypatch, DELTA_QUERIES, TORVEL_DISABLE_LTJ="1"), step


@pytest.mark.parametrize("sidecar", [False, True])
def test_statements_first_on_a_connection_acquire_the_index_once(db, monkeypatch, capfd, sidecar):
    if sidecar:
        first_query(db, monkeypatch, capfd)
    # No query before the statements: the index the first one acquires stays with the
    # connection and is refreshed with each statement's changes, never acquired again.
    monkeypatch.setenv("TORVEL_TRACE_OPEN", "1")
    conn = torvel.open(db)
    capfd.readouterr()
    for step in STEPS:
        conn.execute(step)
    joined = bags(conn, monkeypatch, DELTA_QUERIES)
    assert capfd.readouterr().err.count("  LTJ succ0 tables: ") == 1
    monkeypatch.delenv("TORVEL_TRACE_OPEN")
    assert joined == bags(conn, monkeypatch, DELTA_QUERIES, TORVEL_DISABLE_LTJ="1")


def test_inserted_edge_is_found_by_the_join(db, monkeypatch, capfd):
    conn = torvel.open(db)
    conn.execute("MATCH (x)-[:R]->(y) RETURN count(*) AS n")
    conn.execute("MATCH (a {name: 'a'}), (b {name: 'b'}) INSERT (a)-[:NEW {name: 'n'}]->(b)")
    assert not os.path.exists(db + ".ltj.tmp")
    capfd.readouterr()
    monkeypatch.setenv("TORVEL_DEBUG_VEO", "1")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = conn.execute("MATCH (x)-[e:NEW]->(y)-[:R]->(z) RETURN e.name AS e, z.name AS z")
    assert got == [{"e": "n", "z": "c"}]
    assert capfd.readouterr().err.startswith("ltj: veo=")


def test_edge_label_change_drops_the_index(db, monkeypatch):
    conn = torvel.open(db)
    bags(conn, monkeypatch, QUERIES)
    for step in ["MATCH ()-[e]->() WHERE e.name = 'ab' SET e:S", "MATCH ()-[e]->() WHERE e.name = 'cd' REMOVE e:R",
                 "MATCH (a {name: 'a'}), (b {name: 'e'}) INSERT (a)-[:S {name: 'n'}]->(b)"]:
        conn.execute(step)
        assert bags(conn, monkeypatch, DELTA_QUERIES) == bags(conn, monkeypatch, DELTA_QUERIES,
                                                              TORVEL_DISABLE_LTJ="1"), step


G = ("CREATE GRAPH TYPE g AS { (:N {name STRING}), (:N)-[:R {name STRING}]->(:N), "
     "(:N)-[:S {name STRING}]->(:N), (:N)-[:R&S {name STRING}]->(:N), (:N)~[:U {name STRING}]~(:N) }")


@pytest.mark.parametrize("failing", [
    # The edge is inserted, then refused by the graph type.
    "MATCH (a {name: 'a'}), (b {name: 'c'}) INSERT (a)-[:R {name: 'ok'}]->(b), (b)-[:BAD {name: 'x'}]->(a)",
    # The edge is deleted, then the statement fails on its next target.
    "MATCH (a)-[e]->(b) WHERE e.name = 'ab' DELETE e, 1",
    "MATCH (x) WHERE x.name = 'c' OR x.name = 'a' NODETACH DELETE x",
])
def test_failed_statement_leaves_no_phantom(db, monkeypatch, failing):
    conn = torvel.open(db)
    conn.execute(G)
    conn.execute("USE GRAPH TYPE g")
    bags(conn, monkeypatch, QUERIES)
    conn.execute("MATCH (a {name: 'd'}), (b {name: 'a'}) INSERT (a)-[:R {name: 'da'}]->(b)")
    before = bags(conn, monkeypatch, DELTA_QUERIES)
    with pytest.raises(ValueError):
        conn.execute(failing)
    assert bags(conn, monkeypatch, DELTA_QUERIES) == before
    assert before == bags(conn, monkeypatch, DELTA_QUERIES, TORVEL_DISABLE_LTJ="1")


def test_huge_foreign_sidecar_is_refused_by_its_header(db, monkeypatch, capfd, expected):
    # A sparse file of 64 GiB behind another graph's header: refused without being read.
    first_query(db, monkeypatch, capfd)
    good = open(db + ".ltj", "rb").read()
    with open(db + ".ltj", "wb") as f:
        f.write(put(good, 24, "<Q", u64(good, 24) ^ 1))
        try:
            f.truncate(1 << 36)
        except OSError:
            pytest.skip("the file system does not hold a sparse file this large")
    lines, got = first_query(db, monkeypatch, capfd)
    assert got == expected
    assert lines[0].startswith("  LTJ sidecar not used: graph changed (fingerprint 0x")
    assert os.path.getsize(db + ".ltj") == len(good)
