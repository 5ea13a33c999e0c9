"""Nodes and edges in results as Python objects: an element met again in the same result is the
same value as met first, in fresh objects of its own, whatever road made it."""
import copy
import gc
import json

import pytest
import torvel
from both_ways import rows_of

GRAPH = json.dumps({
    "nodes": [
        {"id": "a", "labels": ["P", "Q"], "props": {"name": "Ann", "age": 30, "score": 1.5, "ok": True,
                                                    "day": "x", "tags": ["t1", "t2"], "addr": {"city": "Oslo"}}},
        {"id": "b", "labels": ["P"], "props": {"name": "Bob", "age": 400000}},
        {"id": "c", "labels": [], "props": {}},
        {"id": "d", "labels": ["P"], "props": {"name": "Dee", "nested": [[1, 2], {"k": [3]}]}},
    ],
    "edges": [
        {"id": "e1", "labels": ["K"], "endpoints": ["a", "b"], "directionality": "->", "props": {"w": 1}},
        {"id": "e2", "labels": ["K"], "endpoints": ["b", "c"], "directionality": "->",
         "props": {"w": [1, 2]}},
        {"id": "e3", "labels": ["K"], "endpoints": ["c", "a"], "directionality": "->", "props": {}},
        {"id": "e4", "labels": ["L"], "endpoints": ["a", "d"], "directionality": "~~", "props": {"w": 2}},
    ],
})


@pytest.fixture
def conn(tmp_path):
    db = str(tmp_path / "g.gdb")
    torvel.import_json_str(db, GRAPH)
    return torvel.open(db)


def elements(value):
    """Every node and edge dict inside a converted value."""
    if isinstance(value, dict):
        if value.get("kind") in ("node", "edge") and "props" in value:
            yield value
            return
        for v in value.values():
            yield from elements(v)
    elif isinstance(value, list):
        for v in value:
            yield from elements(v)


def containers(value):
    """Every dict and list inside `value`, itself included."""
    if isinstance(value, (dict, list)):
        yield value
        for v in value.values() if isinstance(value, dict) else value:
            yield from containers(v)


# Queries whose rows meet the same elements again and again, as projected values, as bindings,
# inside lists and paths.
REPEATING = [
    "MATCH (x)-[e]->(y) RETURN x, e, y",
    "MATCH (x)-[e]-(y) RETURN x, e, y",
    "MATCH (x)-[e]-(y)",
    "MATCH (x), (y) RETURN x, y",
    "MATCH (x), (y) RETURN y, collect_list(x) AS xs GROUP BY y",
    "MATCH (x), (y)",
    "MATCH p = (x)-[]->{1,3}(y) RETURN p",
    "MATCH p = (x)-[]->{1,3}(y)",
    "MATCH (x)-[e]->(y) RETURN {from: x, edge: e, again: x} AS r",
]


@pytest.mark.parametrize("query", REPEATING)
def test_a_repeated_element_is_the_element_as_read_alone(conn, query):
    alone = {}
    for r in conn.execute("MATCH (n) RETURN n"):
        alone[("node", r["n"]["id"])] = r["n"]
    for r in conn.execute("MATCH ()-[e]->() RETURN e") + conn.execute("MATCH ()~[e]~() RETURN e"):
        alone[("edge", r["e"]["id"])] = r["e"]
    rows = conn.execute(query)
    met = list(elements(rows))
    assert len(met) > len({(e["kind"], e["id"]) for e in met}), "the query repeats elements"
    for e in met:
        want = alone[(e["kind"], e["id"])]
        assert e == want
        assert list(e) == list(want) and list(e["props"]) == list(want["props"])
        assert type(e["labels"]) is list and type(e["props"]) is dict


@pytest.mark.parametrize("query", REPEATING)
def test_no_two_places_of_a_result_share_a_container(conn, query):
    rows = conn.execute(query)
    snapshot = copy.deepcopy(rows)
    seen = {}
    for c in containers(rows):
        assert id(c) not in seen, "a container is shared between two places of the result"
        seen[id(c)] = c
    # Changing one place changes no other.
    for c in list(seen.values()):
        if isinstance(c, list):
            c.append("changed")
        else:
            c["changed"] = True
    for before, after in zip(snapshot, rows):
        assert sorted(after) == sorted(list(before) + ["changed"])


def test_the_collector_is_left_as_it_was_found(conn):
    assert gc.isenabled()
    conn.execute("MATCH (x), (y) RETURN x, y")
    assert gc.isenabled()
    gc.disable()
    try:
        conn.execute("MATCH (x), (y) RETURN x, y")
        assert not gc.isenabled()
    finally:
        gc.enable()
    # A failed conversion too.
    with pytest.raises(ValueError):
        conn.execute("MATCH (x) RETURN x +")
    assert gc.isenabled()


def many_rows_graph():
    """300 nodes, 6,000 edges at random: results of thousands of rows that name each element many
    times in no order, some elements with lists among their properties (never shared between
    copies), some nodes without edges."""
    import random
    rnd = random.Random(7)
    nodes = []
    for i in range(300):
        props = {"i": i, "name": f"n{i}", "age": i % 90}
        if i % 17 == 0:
            props["tags"] = [i, "t"]
        nodes.append({"id": f"n{i}", "labels": ["P"] if i % 5 else ["P", "Q"], "props": props})
    edges = []
    for k in range(6000):
        s, t = rnd.randrange(280), rnd.randrange(300)
        props = {"w": k % 7} if k % 11 else {"w": [k]}
        edges.append({"id": f"e{k}", "labels": ["K" if k % 3 else "L"], "endpoints": [f"n{s}", f"n{t}"],
                      "directionality": "->", "props": props})
    return json.dumps({"nodes": nodes, "edges": edges})


# Large results: one column of nodes or of edges (with nulls), several columns, the element
# column not first, and no element at all.
MANY_ROWS = [
    "MATCH (x)-[e]->(y) RETURN y",
    "MATCH (x)-[e]->(y) RETURN e",
    "MATCH (x)-[]->(w) OPTIONAL MATCH (w)-[:L]->(y) WHERE y.i < 150 RETURN y",
    "MATCH (x)-[e]->(y) OPTIONAL MATCH (y)-[f:L]->(z) WHERE z.i < 3 RETURN f",
    "MATCH (x)-[e]->(y) RETURN x, e, y.age AS a",
    "MATCH (x)-[e]->(y) RETURN y.age AS a, y, x",
    "MATCH (x)-[e]->(y) RETURN y.age AS a",
]


def test_large_results_converted_by_element_are_the_rows_in_row_order(tmp_path, monkeypatch):
    db = str(tmp_path / "g.gdb")
    torvel.import_json_str(db, many_rows_graph())
    conn = torvel.open(db)
    got = rows_of(conn, monkeypatch, None, MANY_ROWS)
    want = rows_of(conn, monkeypatch, "TORVEL_DISABLE_ROWS_BY_ELEMENT", MANY_ROWS)
    for (query, rows), (_, old) in zip(got, want):
        assert len(rows) > 4096, query
        assert rows == old, query
        assert [list(r) for r in rows] == [list(r) for r in old], query
        seen = set()
        for c in containers(rows):
            assert id(c) not in seen, query
            seen.add(id(c))


def test_an_elements_properties_come_in_name_order_whatever_changed_them(tmp_path):
    # Properties kept in hash tables (pending changes, a record read back) are handed out by name,
    # bytewise: two connections in the same state give the same dicts in the same key order.
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"z": i, "a": i * 2, "m": f"t{i}", "\u00e9": i, "B": 0}}
             for i in range(40)]
    edges = [{"id": f"e{i}", "labels": ["K"], "endpoints": [f"n{i}", f"n{(i * 7 + 1) % 40}"],
              "directionality": "->", "props": {"w": i, "b": 1}} for i in range(40)]
    paths = [str(tmp_path / "a.gdb"), str(tmp_path / "b.gdb")]
    for path in paths:
        torvel.import_json_str(path, json.dumps({"nodes": nodes, "edges": edges}))
    conns = [torvel.open(p) for p in paths]
    query = "MATCH (p:P)-[k:K]->(x) RETURN p, k, x ORDER BY p.z"

    def texts():
        out = [json.dumps(c.execute(query)) for c in conns]
        for rows in map(json.loads, out):
            for r in rows:
                for element in (r["p"], r["k"], r["x"]):
                    assert list(element["props"]) == sorted(element["props"], key=lambda s: s.encode())
        return out

    first = texts()
    assert first[0] == first[1]
    for statement in ["MATCH (p) WHERE p.z < 10 SET p.q = 1, p.A = 2", "MATCH (p) WHERE p.z = 3 REMOVE p.m",
                      "MATCH (p) WHERE p.z = 4 SET p = {z: 4, y: 2, a: 1}", "MATCH ()-[k]->() WHERE k.w < 5 SET k.c = 3"]:
        for c in conns:
            c.execute(statement)
        now = texts()
        assert now[0] == now[1], statement
    for c in conns:
        c.save()
    conns = [torvel.open(p) for p in paths]
    assert texts() == now
