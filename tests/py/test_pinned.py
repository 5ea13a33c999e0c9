"""The pinned roads (OPTIONAL MATCH by one triejoin run per left row, EXISTS and VALUE by one run
per outer binding) against the roads they stand in for: every query runs with each road's switch
unset and set, and the bags of rows must agree."""
import json

import pytest
import torvel


def node(name, *labels, **props):
    return {"id": name, "labels": list(labels), "props": {"name": name, **props}}


def edge(name, src, dst, *labels, directed=True, **props):
    return {"id": name, "labels": list(labels), "endpoints": [src, dst],
            "directionality": "->" if directed else "~~", "props": {"name": name, **props}}


# Persons ann, bob, cid, dan (dan knows nobody, eve is no Person but knows ann), a Robot rob
# without edges; a self-loop cid->cid, parallel KNOWS ann->bob, an undirected FRIEND bob~cid, a
# LIKES edge ann->cid beside the KNOWS ones.
GRAPH = {
    "nodes": [node("ann", "Person", age=30), node("bob", "Person", age=25), node("cid", "Person", age=41),
              node("dan", "Person", age=35), node("eve", "Alien", age=99), node("rob", "Robot")],
    "edges": [edge("k1", "ann", "bob", "KNOWS", since=2001), edge("k2", "ann", "bob", "KNOWS", since=2005),
              edge("k3", "bob", "cid", "KNOWS", since=2010), edge("k4", "cid", "cid", "KNOWS", since=2011),
              edge("k5", "eve", "ann", "KNOWS", since=1999), edge("k6", "cid", "ann", "KNOWS", since=2020),
              edge("l1", "ann", "cid", "LIKES"), edge("f1", "bob", "cid", "FRIEND", directed=False)],
}


@pytest.fixture
def conn(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    return torvel.open(path)


def canon(v):
    if isinstance(v, dict):
        return tuple(sorted((k, canon(x)) for k, x in v.items()))
    if isinstance(v, list):
        return tuple(canon(x) for x in v)
    return v


def bag(conn, query):
    return sorted((canon(r) for r in conn.execute(query)), key=repr)


SWITCHES = ["TORVEL_DISABLE_OPTIONAL_PUSHDOWN", "TORVEL_DISABLE_EXISTS_PIN", "TORVEL_DISABLE_VALUE_SUBQUERY_PIN"]

SUITE = [
    # OPTIONAL MATCH: one shared variable, two, a WHERE, undirected and any-direction edges.
    "MATCH (a:Person) OPTIONAL MATCH (a)-[e:KNOWS]->(b) RETURN a.name AS a, e.name AS e, b.name AS b",
    "MATCH (a), (b) OPTIONAL MATCH (a)-[e:KNOWS]->(b) RETURN a.name AS a, b.name AS b, e.since AS s",
    "MATCH (a)-[:LIKES]->(b) OPTIONAL MATCH (a)-[e]->(b) RETURN a.name AS a, e.name AS e",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[e:KNOWS]->(b) WHERE b.age > 28 RETURN a.name AS a, b.name AS b",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[e]->(b)-[f]->(c) WHERE e.since < f.since "
    "RETURN a.name AS a, e.name AS e, f.name AS f",
    "MATCH (a) OPTIONAL MATCH (a)~[e]~(b) RETURN a.name AS a, e.name AS e, b.name AS b",
    "MATCH (a) OPTIONAL MATCH (a)-[e]-(b) RETURN a.name AS a, e.name AS e, b.name AS b",
    # The pinned variable keeps its label: a non-Person a stays unmatched.
    "MATCH (a) OPTIONAL MATCH (a:Person)-[e:KNOWS]->(b) RETURN a.name AS a, b.name AS b",
    # A shared variable null in some rows (an earlier OPTIONAL MATCH did not match).
    "MATCH (a) OPTIONAL MATCH (a)-[:LIKES]->(b) OPTIONAL MATCH (b)-[e:KNOWS]->(c) "
    "RETURN a.name AS a, b.name AS b, c.name AS c",
    # A shared variable unbound in some rows (a union side without it) or bound to an edge.
    "MATCH (a:Person)-[:LIKES]->(b) | (a:Person) OPTIONAL MATCH (b)-[e:KNOWS]->(c) "
    "RETURN a.name AS a, b.name AS b, c.name AS c",
    "MATCH (a)-[e:LIKES]->(b) OPTIONAL MATCH (c)-[e]->(d) RETURN a.name AS a, c.name AS c, d.name AS d",
    "MATCH (a)-[e:KNOWS]->(b) OPTIONAL MATCH (x)-[e]->(b) RETURN e.name AS e, x.name AS x",
    # EXISTS on one and two node variables, negated, with a WHERE reading the outer variable.
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->() } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a:Person)-[:KNOWS]->() } AS k",
    "MATCH (a), (b) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b) } RETURN a.name AS a, b.name AS b",
    "MATCH (a), (b) WHERE NOT EXISTS { MATCH (a)-[:KNOWS]->()-[:KNOWS]->(b) } RETURN a.name AS a, b.name AS b",
    "MATCH (a) WHERE EXISTS { MATCH (a)-[:KNOWS]->(x) WHERE x.age > a.age } RETURN a.name AS a",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(x), (x)-[:KNOWS]->(a) } AS mutual",
    "MATCH (a)-[e]->(b) RETURN e.name AS e, EXISTS { MATCH (x)-[e]->(y:Person) } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(b) | (c)-[:LIKES]->(d) } AS k",
    "MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a)~[:FRIEND]~() } AS f",
    # VALUE on one and two node variables, ordered, aggregated.
    "MATCH (a) RETURN a.name AS a, VALUE { MATCH (a)-[:KNOWS]->(x) RETURN x.name ORDER BY x.name } AS v",
    "MATCH (a) RETURN a.name AS a, VALUE { MATCH (a:Person)-[e:KNOWS]->(x) RETURN e.since ORDER BY e.since DESC } AS v",
    "MATCH (a), (b) RETURN a.name AS a, b.name AS b, VALUE { MATCH (a)-[e:KNOWS]->(b) RETURN e.since ORDER BY e.since } AS v",
    "MATCH (a) RETURN a.name AS a, VALUE { MATCH (a)-[:KNOWS]->(x) RETURN count(x) } AS n",
    "MATCH (a) RETURN a.name AS a, VALUE { MATCH (a)-[e:KNOWS]->(x) RETURN sum(e.since) } AS s",
    "MATCH (a)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b, "
    "VALUE { MATCH (a)-[e:KNOWS]->(b) RETURN max(e.since) } AS m",
    "MATCH (a) RETURN a.name AS a, VALUE { MATCH (a)-[:KNOWS]->(x) WHERE x.age < a.age RETURN x.name } AS v",
]


@pytest.mark.parametrize("query", SUITE)
def test_switches_keep_the_rows(conn, monkeypatch, query):
    for s in SWITCHES:
        monkeypatch.delenv(s, raising=False)
    pinned = bag(conn, query)
    for s in SWITCHES:
        monkeypatch.setenv(s, "")
        assert bag(conn, query) == pinned, s
        monkeypatch.delenv(s)
    for s in SWITCHES:
        monkeypatch.setenv(s, "")
    assert bag(conn, query) == pinned


def names(rows, *cols):
    return sorted(tuple(r[c] for c in cols) for r in rows)


@pytest.mark.parametrize("switch", [None, *SWITCHES])
def test_pinned_answers(conn, monkeypatch, switch):
    if switch:
        monkeypatch.setenv(switch, "")
    # A pinned variable keeps its label test: eve knows ann but is no Person.
    rows = conn.execute("MATCH (a) RETURN a.name AS a, EXISTS { MATCH (a:Person)-[:KNOWS]->() } AS k")
    assert names(rows, "a", "k") == [("ann", True), ("bob", True), ("cid", True), ("dan", False),
                                     ("eve", False), ("rob", False)]
    rows = conn.execute("MATCH (a) OPTIONAL MATCH (a:Person)-[e:KNOWS]->(b) RETURN a.name AS a, e.name AS e")
    assert names(rows, "a", "e") == [("ann", "k1"), ("ann", "k2"), ("bob", "k3"), ("cid", "k4"), ("cid", "k6"),
                                     ("dan", None), ("eve", None), ("rob", None)]
    rows = conn.execute("MATCH (a:Person) RETURN a.name AS a, "
                        "VALUE { MATCH (a)-[e:KNOWS]->(x) RETURN x.name ORDER BY e.since DESC } AS v")
    assert names(rows, "a", "v") == [("ann", "bob"), ("bob", "cid"), ("cid", "ann"), ("dan", None)]
    # A shared variable bound to an edge: the batch road's answer.
    rows = conn.execute("MATCH (a)-[e:LIKES]->(b) OPTIONAL MATCH (c)-[e]->(d) RETURN c.name AS c, d.name AS d")
    assert names(rows, "c", "d") == [("ann", "cid")]


def ltj_runs(capfd):
    return capfd.readouterr().err.count("ltj: veo=")


def test_pinned_roads_run_once_per_binding(conn, monkeypatch, capfd):
    monkeypatch.setenv("TORVEL_DEBUG_VEO", "")
    capfd.readouterr()
    # Six left rows (a node scan), one pinned run each, dan and rob without matches included.
    conn.execute("MATCH (a) OPTIONAL MATCH (a)-[e:KNOWS]->(b) RETURN a.name AS a, b.name AS b")
    assert ltj_runs(capfd) == 6
    monkeypatch.setenv("TORVEL_DISABLE_OPTIONAL_PUSHDOWN", "")
    conn.execute("MATCH (a) OPTIONAL MATCH (a)-[e:KNOWS]->(b) RETURN a.name AS a, b.name AS b")
    assert ltj_runs(capfd) == 1
    # Seven directed edges from four distinct sources: one pinned run per distinct key.
    conn.execute("MATCH (a)-[]->() RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(:Person) } AS k")
    assert ltj_runs(capfd) == 1 + 4
    monkeypatch.setenv("TORVEL_DISABLE_EXISTS_PIN", "")
    conn.execute("MATCH (a)-[]->() RETURN a.name AS a, EXISTS { MATCH (a)-[:KNOWS]->(:Person) } AS k")
    assert ltj_runs(capfd) == 1 + 1
