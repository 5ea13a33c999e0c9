"""The index of undirected and any-direction matches, merged from the connection's main triple
index: every query answers as with the index built over the edges (TORVEL_DISABLE_ANYDIR_MERGE),
rows in the same order, in both representations, from a loaded sidecar, and after data
modifications whether the index was made before or after them."""
import json
import os
import warnings

import pytest
import torvel


def node(name):
    return {"id": name, "labels": ["N"], "props": {"name": name}}


def edge(name, src, dst, *labels, directed=True):
    return {"id": name, "labels": list(labels), "endpoints": [src, dst],
            "directionality": "->" if directed else "~~", "props": {"name": name}}


# Triangles over directed and undirected edges, both directions between a and b, a parallel
# pair, directed and undirected self-loops, an edge with two labels, an unlabelled edge.
GRAPH = {
    "nodes": [node(n) for n in "abcdefg"],
    "edges": [edge("ab", "a", "b", "R"), edge("ba", "b", "a", "R"), edge("bc", "b", "c", "R"),
              edge("ca", "c", "a", "R", "S"), edge("ab2", "a", "b", "R"), edge("cd", "c", "d", "U", directed=False),
              edge("de", "d", "e", "U", directed=False), edge("ec", "e", "c", "R"), edge("dd", "d", "d", "R"),
              edge("ee", "e", "e", "U", directed=False), edge("fg", "f", "g"), edge("gf", "g", "f", "S"),
              edge("ae", "a", "e", "U", directed=False)],
}

QUERIES = [
    "MATCH (x)-[e]-(y) RETURN e.name AS e, x.name AS x, y.name AS y",
    "MATCH (x)-[e:R]-(y) RETURN e.name AS e, x.name AS x, y.name AS y",
    "MATCH (x)~[e]~(y) RETURN e.name AS e, x.name AS x, y.name AS y",
    "MATCH (x)-[e:R|U]-(y)-[f:R|U]-(z)-[g:R|U]-(x) RETURN e.name AS e, f.name AS f, g.name AS g",
    "MATCH (x)-[:R]-(y)-[:R]-(z)-[:R]-(x) RETURN x.name AS x, y.name AS y, z.name AS z",
    "MATCH (x)~[:U]~(y)~[:U]~(z) RETURN x.name AS x, y.name AS y, z.name AS z",
    "MATCH (x {name: 'a'})-[e]-(y)-[f]->(z) RETURN e.name AS e, y.name AS y, f.name AS f, z.name AS z",
    "MATCH (x)-[e:S]-(y), (y)-[f]-(x) RETURN e.name AS e, f.name AS f",
    "MATCH (x)-[:R]-(y)-[:R]-(z)-[:R]-(x) RETURN count(*) AS c",
    "MATCH (x)-[]-(y)-[]-(z) RETURN count(*) AS c",
    "MATCH (x)~[]~(y)-[]-(z)-[]-(x) RETURN count(*) AS c",
]

# Statements run in order on one connection.
STEPS = [
    "MATCH (x {name: 'a'}), (y {name: 'd'}) INSERT (x)-[:R {name: 'n1'}]->(y)",
    "MATCH (x {name: 'b'}), (y {name: 'e'}) INSERT (x)~[:U {name: 'n2'}]~(y), (y)-[:R {name: 'n3'}]->(x)",
    "MATCH ()-[e]-() WHERE e.name = 'bc' DELETE e",
    "MATCH (x {name: 'f'}) INSERT (x)-[:R {name: 'n4'}]->(x), (x)~[:NEW {name: 'n5'}]~(x)",
    "MATCH ()-[e]-() WHERE e.name = 'n2' OR e.name = 'de' DELETE e",
    "MATCH (x {name: 'c'}) DETACH DELETE x",
]

MERGE_OFF = {"TORVEL_DISABLE_ANYDIR_MERGE": "1"}


@pytest.fixture(params=["parallel edges", "one edge per triple"])
def db(tmp_path, request):
    # Without the parallel pair every (source, label, target) holds one edge, which the index
    # stores without per-triple offsets.
    graph = GRAPH if request.param == "parallel edges" else {
        "nodes": GRAPH["nodes"], "edges": [e for e in GRAPH["edges"] if e["id"] != "ab2"]}
    path = str(tmp_path / "a.gdb")
    torvel.import_json_str(path, json.dumps(graph))
    return path


def run(conn, queries):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return [conn.execute(q) for q in queries]


def canon(rows):
    return sorted(json.dumps(r, sort_keys=True) for r in rows)


def with_env(monkeypatch, env, f):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    try:
        return f()
    finally:
        for k in env:
            monkeypatch.delenv(k)


@pytest.mark.parametrize("repr_", ["compact", "array"])
def test_merged_index_answers_as_the_built_one(db, monkeypatch, capfd, repr_):
    monkeypatch.setenv("TORVEL_LTJ_REPR", repr_)
    monkeypatch.setenv("TORVEL_TRACE_OPEN", "1")
    # The first connection builds the main index and writes its sidecar; the second loads it.
    for written in (True, False):
        capfd.readouterr()
        merged = run(torvel.open(db), QUERIES)
        err = capfd.readouterr().err
        assert ("  LTJ sidecar written: " in err) == written
        lines = [line for line in err.splitlines() if "any-direction index" in line]
        assert len(lines) == 1 and lines[0].startswith("  LTJ any-direction index built: ")
        compact_file = repr_ == "compact"
        road = (" ms (merged when the sidecar was written, " if written else " ms (read from the sidecar, ") \
            if compact_file else " ms (merged from the main index, "
        assert road in lines[0] and lines[0].endswith(" tuples)")
        built = with_env(monkeypatch, MERGE_OFF, lambda: run(torvel.open(db), QUERIES))
        err = capfd.readouterr().err
        assert "  LTJ any-direction index built: " in err and "merged" not in err
        assert merged == built
        other = with_env(monkeypatch, {"TORVEL_DISABLE_LTJ": "1"}, lambda: run(torvel.open(db), QUERIES))
        assert [canon(r) for r in merged] == [canon(r) for r in other]


@pytest.mark.parametrize("repr_", ["compact", "array"])
def test_index_made_before_changes_is_rebased_alike(db, monkeypatch, repr_):
    monkeypatch.setenv("TORVEL_LTJ_REPR", repr_)
    merged, built = torvel.open(db), with_env(monkeypatch, MERGE_OFF, lambda: torvel.open(db))
    for step in [None] + STEPS:
        if step is not None:
            merged.execute(step)
            built.execute(step)
        got = run(merged, QUERIES)
        assert got == with_env(monkeypatch, MERGE_OFF, lambda: run(built, QUERIES)), step
        other = with_env(monkeypatch, {"TORVEL_DISABLE_LTJ": "1"}, lambda: run(merged, QUERIES))
        assert [canon(r) for r in got] == [canon(r) for r in other], step


@pytest.mark.parametrize("repr_", ["compact", "array"])
def test_index_made_after_changes_answers_alike(db, monkeypatch, repr_):
    # The main index is acquired first and carries the changes; the any-direction index is
    # merged from it afterwards and rebased on them.
    monkeypatch.setenv("TORVEL_LTJ_REPR", repr_)
    for n in range(1, len(STEPS) + 1):
        answers = []
        for env in ({}, MERGE_OFF):
            def road():
                conn = torvel.open(db)
                conn.execute("MATCH (x)-[]->(y) RETURN count(*) AS c")
                for step in STEPS[:n]:
                    conn.execute(step)
                return run(conn, QUERIES)
            answers.append(with_env(monkeypatch, env, road))
        assert answers[0] == answers[1], STEPS[n - 1]


# ---- The any-direction section of the sidecar ----

SECTION = b"LTJANYD1"


def traced(monkeypatch, capfd, f, **env):
    """f's result and the trace lines about the any-direction index."""
    capfd.readouterr()
    monkeypatch.setenv("TORVEL_TRACE_OPEN", "1")
    try:
        out = with_env(monkeypatch, env, f)
    finally:
        monkeypatch.delenv("TORVEL_TRACE_OPEN")
    lines = [line for line in capfd.readouterr().err.splitlines()
             if "any-direction" in line or line.startswith("  LTJ sidecar")]
    return out, lines


def roads(db, monkeypatch, capfd, **env):
    return traced(monkeypatch, capfd, lambda: run(torvel.open(db), QUERIES), **env)


def test_the_sidecar_holds_the_variant_and_later_opens_read_it(db, monkeypatch, capfd):
    built, _ = with_env(monkeypatch, MERGE_OFF, lambda: (run(torvel.open(db), QUERIES), None))
    os.remove(db + ".ltj")
    first, lines = roads(db, monkeypatch, capfd)
    assert lines[0].startswith("  LTJ sidecar written: ")
    assert " ms (merged when the sidecar was written, " in lines[1]
    assert SECTION in open(db + ".ltj", "rb").read()
    again, lines = roads(db, monkeypatch, capfd)
    assert len(lines) == 1 and " ms (read from the sidecar, " in lines[0]
    # Switched off, the section is neither read (the variant is merged) nor written.
    off, lines = roads(db, monkeypatch, capfd, TORVEL_DISABLE_ANYDIR_SIDECAR="1")
    assert len(lines) == 1 and " ms (merged from the main index, " in lines[0]
    assert first == again == off == built
    os.remove(db + ".ltj")
    _, lines = roads(db, monkeypatch, capfd, TORVEL_DISABLE_ANYDIR_SIDECAR="1")
    assert " ms (merged from the main index, " in lines[1]
    assert SECTION not in open(db + ".ltj", "rb").read()
    # A file without the section (as written before it existed) still serves the main index.
    without, lines = roads(db, monkeypatch, capfd)
    assert len(lines) == 1 and " ms (merged from the main index, " in lines[0]
    assert without == built


def test_the_array_form_writes_no_section(db, monkeypatch, capfd):
    got, lines = roads(db, monkeypatch, capfd, TORVEL_LTJ_REPR="array")
    assert SECTION not in open(db + ".ltj", "rb").read()
    assert " ms (merged from the main index, " in lines[1]
    assert got == with_env(monkeypatch, MERGE_OFF, lambda: run(torvel.open(db), QUERIES))


def section_damage(good):
    """(what, bytes) pairs: the file cut inside the section, or the section altered."""
    at = good.index(SECTION)
    body = at + len(SECTION)

    def flipped(offset, mask=0xFF):
        b = bytearray(good)
        b[offset] ^= mask
        return bytes(b)

    cuts = [("cut inside the magic", good[:at + 4]), ("cut after the magic", good[:body]),
            ("cut inside raw_len", good[:body + 3]), ("cut inside the edge-id table", good[:body + 20]),
            ("cut in the middle", good[:(body + len(good)) // 2]), ("cut before the end", good[:-5])]
    return cuts + [("magic altered", flipped(at + 7, 0x01)),
                   ("raw_len altered", flipped(body)),
                   ("first offset altered", flipped(body + 16)),
                   ("a value near the end altered", flipped(len(good) - 100)),
                   ("a value in the middle altered", flipped((body + len(good)) // 2))]


def test_damaged_sections_are_refused_and_the_variant_merged(db, monkeypatch, capfd):
    run(torvel.open(db), QUERIES)
    good = open(db + ".ltj", "rb").read()
    expected = with_env(monkeypatch, MERGE_OFF, lambda: run(torvel.open(db), QUERIES))
    for what, data in section_damage(good):
        with open(db + ".ltj", "wb") as f:
            f.write(data)
        got, lines = roads(db, monkeypatch, capfd)
        # The main index loads from the file all the same: it is not written again.
        assert not any(line.startswith("  LTJ sidecar") for line in lines), what
        assert lines[-1].startswith("  LTJ any-direction index built: "), what
        if what in ("cut inside the magic", "magic altered"):
            # Bytes after the body that are not a section are ignored, as before.
            assert len(lines) == 1 and " ms (merged from the main index, " in lines[0], what
        elif " ms (read from the sidecar, " not in lines[-1]:
            assert lines[0].startswith("  LTJ any-direction section not used: sidecar "), (what, lines)
            assert " ms (merged from the main index, " in lines[-1], what
        assert got == expected, what
