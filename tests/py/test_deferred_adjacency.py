"""The stored edge lists and adjacency lists are checked at open and read into memory when an
edge is first needed; TORVEL_DISABLE_DEFERRED_EDGES and TORVEL_DISABLE_DEFERRED_ADJACENCY read
them at open. Every road gives the same rows and the same refusals, before and after pending
changes and saves."""
import json
import struct
import warnings

import pytest
import torvel

PAGE = 4096


def graph():
    nodes = [{"id": f"n{i}", "labels": ["N"], "props": {"k": i}} for i in range(40)]
    edges = [{"id": f"e{i}", "labels": ["R" if i % 3 else "S"], "endpoints": [f"n{i % 40}", f"n{(i * 7 + 3) % 40}"],
              "directionality": "->" if i % 5 else "~~", "props": {"w": i}} for i in range(120)]
    return {"nodes": nodes, "edges": edges}


QUERIES = [
    "MATCH (a:N {k: 3}) RETURN a.k AS k",
    "MATCH (a:N {k: 3})-[e]->(b) RETURN e.w AS w, b.k AS b ORDER BY w",
    "MATCH (a)<-[e:S]-(b) RETURN a.k AS a, e.w AS w ORDER BY a, w",
    "MATCH (a)~[e]~(b) RETURN a.k AS a, b.k AS b, e.w AS w ORDER BY a, b, w",
    "MATCH (a)-[e]-(b) WHERE a.k < 5 RETURN a.k AS a, e.w AS w ORDER BY a, w",
    "MATCH (a)-[:R]->(b)-[:R]->(c) WHERE a.k = 1 RETURN c.k AS c ORDER BY c",
    "MATCH (a)-[e]->(b) RETURN count(*) AS n",
    "MATCH p = ANY SHORTEST (a:N {k: 0})-[]->+(b:N {k: 9}) RETURN count(*) AS c",
]
STEPS = [
    None,
    "MATCH (a:N {k: 1}), (b:N {k: 2}) INSERT (a)-[:R {w: 500}]->(b)",
    "MATCH ()-[e]->() WHERE e.w = 7 DELETE e",
    "MATCH (a:N {k: 4}) DETACH DELETE a",
    "INSERT (:N {k: 100})",
    "save",
    "MATCH (a:N {k: 100}), (b:N {k: 1}) INSERT (a)~[:R {w: 501}]~(b)",
    "reopen",
]


def run(path, monkeypatch, env):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    conn = torvel.open(path)
    out = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for step in STEPS:
            if step == "save":
                conn.save()
            elif step == "reopen":
                conn = torvel.open(path)
            elif step is not None:
                out.append(conn.execute(step))
            out.append([conn.execute(q) for q in QUERIES])
    for k in env:
        monkeypatch.delenv(k)
    return out


BOTH_OFF = {"TORVEL_DISABLE_DEFERRED_ADJACENCY": "1", "TORVEL_DISABLE_DEFERRED_EDGES": "1"}


@pytest.mark.parametrize("other", [{"TORVEL_DISABLE_DEFERRED_ADJACENCY": "1"},
                                   {"TORVEL_DISABLE_DEFERRED_EDGES": "1"},
                                   BOTH_OFF,
                                   {**BOTH_OFF, "TORVEL_DISABLE_LTJ": "1"},
                                   {"TORVEL_DISABLE_LTJ": "1"}])
def test_deferred_lists_answer_as_lists_read_at_open(tmp_path, monkeypatch, other):
    outs = []
    for name, env in (("deferred", {}), ("other", other)):
        path = str(tmp_path / f"{name}.gdb")
        torvel.import_json_str(path, json.dumps(graph()))
        outs.append(run(path, monkeypatch, env))
    assert outs[0] == outs[1]
    assert outs[0][0][1] != []


def csr_list_page(path, k):
    """The first page of the k-th list under the file's adjacency root."""
    data = open(path, "rb").read()
    root = struct.unpack_from("<I", data, 96)[0]
    return struct.unpack_from("<I", data, root * PAGE + 8 + 4 * k)[0]


def poke(path, page, at, fmt, value):
    with open(path, "r+b") as f:
        f.seek(page * PAGE + at)
        f.write(struct.pack(fmt, value))


# (list, offset in its first page, format, value): damage each check meets.
DAMAGE = [
    (0, 8 + 4, "<I", 1000),     # out offsets decrease
    (0, 2, "<H", 3),            # out offsets one list short
    (1, 8, "<I", 100000),       # out edge id beyond the edges
    (3, 8, "<I", 100000),       # in edge id beyond the edges
    (2, 8, "<I", 5),            # in offsets do not start at 0
    (4, 8 + 8, "<I", 999),      # undirected offsets end past the list
    ("topo", 8, "<I", 0),               # first edge's record on page 0
    ("topo", 8 + 15 * 3, "<I", 9999999),  # fourth edge's record beyond the file
    ("topo", 8 + 15 * 2 + 6, "<I", 40),   # third edge's source beyond the nodes
    ("topo", 8 + 15 + 10, "<I", 0xFFFFFFFF),  # second edge's target beyond the nodes
    ("topo", 2, "<H", 273),             # more entries than a page holds
    ("labels", 8, "<I", 100000),        # the edge label index names a string the table lacks
    ("labels", 2, "<H", 2000),          # its pair list claims more entries than fit
    ("label list", 8, "<I", 120),       # a label's list names an edge beyond the edges
    ("label list", 8 + 4 * 5, "<I", 0xFFFFFFFF),
]


def damaged_page(path, k):
    data = open(path, "rb").read()
    if k == "topo":
        return struct.unpack_from("<I", data, 56)[0]
    if k in ("labels", "label list"):
        pairs = struct.unpack_from("<I", data, 48)[0]
        return pairs if k == "labels" else struct.unpack_from("<I", data, pairs * PAGE + 12)[0]
    return csr_list_page(path, k)


@pytest.mark.parametrize("damage", DAMAGE)
def test_damaged_lists_are_refused_at_open_on_both_roads(tmp_path, monkeypatch, damage):
    k, at, fmt, value = damage
    errors = []
    for env in ({}, {"TORVEL_DISABLE_DEFERRED_ADJACENCY": "1"}, {"TORVEL_DISABLE_DEFERRED_EDGES": "1"}, BOTH_OFF):
        path = str(tmp_path / f"{len(errors)}.gdb")
        torvel.import_json_str(path, json.dumps(graph()))
        poke(path, damaged_page(path, k), at, fmt, value)
        before = open(path, "rb").read()
        for key, v in env.items():
            monkeypatch.setenv(key, v)
        with pytest.raises(Exception) as e:
            torvel.open(path)
        for key in env:
            monkeypatch.delenv(key)
        errors.append((type(e.value), str(e.value)))
        assert open(path, "rb").read() == before
    assert errors[1:] == errors[:-1]
    assert "adjacency is damaged" in errors[0][1] or not isinstance(k, int)


def test_lists_changed_after_open_give_what_was_checked_or_an_error(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    expected = torvel.open(path).execute(QUERIES[1])
    conn = torvel.open(path)
    assert conn.execute(QUERIES[0]) == [{"k": 3}]
    # Another writer damages the file in place before the first walk: the lists are read as
    # they were checked (pages the open kept), or refused with the check's message.
    poke(path, csr_list_page(path, 1), 8, "<I", 100000)
    try:
        assert conn.execute(QUERIES[1]) == expected
    except Exception as e:  # noqa: BLE001 - any refusal must name the damage
        assert "out adjacency is damaged: edge id 100000 is not below 120" in str(e)
    assert conn.execute(QUERIES[0]) == [{"k": 3}]
