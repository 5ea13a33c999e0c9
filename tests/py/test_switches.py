"""The switches of the registry (src/util/switches.h): each road switch turns a faster way of
running off without changing any answer, and a connection reads the switches when it opens."""
import os
import warnings

import pytest
import torvel
from both_ways import ROOT, registry

ROADS = [(name, kind) for _, name, kind, audience in registry() if audience == "Road"]

GRAPH = """{"nodes": [
 {"id": "a", "labels": ["P"], "props": {"age": 30, "score": 1.5, "city": "x"}},
 {"id": "b", "labels": ["P"], "props": {"age": 41, "score": 2.25, "city": "y"}},
 {"id": "c", "labels": ["P", "Q"], "props": {"age": 30, "score": -0.5, "city": "x"}},
 {"id": "d", "labels": ["P"], "props": {"age": 7, "city": "z"}},
 {"id": "e", "labels": ["Q"], "props": {"age": 55, "score": 3.0}}],
 "edges": [
 {"id": "1", "labels": ["K"], "endpoints": ["a", "b"], "directionality": "->", "props": {"since": 2001}},
 {"id": "2", "labels": ["K"], "endpoints": ["b", "c"], "directionality": "->", "props": {"since": 2020}},
 {"id": "3", "labels": ["K"], "endpoints": ["c", "a"], "directionality": "->", "props": {"since": 2021}},
 {"id": "4", "labels": ["K"], "endpoints": ["a", "d"], "directionality": "->"},
 {"id": "5", "labels": ["L"], "endpoints": ["d", "a"], "directionality": "->"},
 {"id": "6", "labels": ["L"], "endpoints": ["b", "e"], "directionality": "~~"},
 {"id": "7", "labels": ["K"], "endpoints": ["d", "d"], "directionality": "->"}]}"""

# One query or more for most roads: counts, aggregates over edges, orders, optional matches,
# subqueries, shortest paths, quantifiers, joins.
QUERIES = [
    "MATCH (a)-[:K]->(b) RETURN count(*) AS n",
    "MATCH (a)-[:K]->(b)-[:K]->(c) RETURN count(*) AS n",
    "MATCH (a)-[:K]->(b)-[:K]->(a) RETURN count(*) AS n",
    "MATCH (a)-[:K]->(b)-[:K]->(c) WHERE a <> c RETURN count(*) AS n",
    "MATCH (a)-[:K]->(b)-[:K]->(c) WHERE a.age > 10 RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b), (b)-[:K]->(c) RETURN count(*) AS n",
    "MATCH (a:P)-[:K]->(b) RETURN a.age AS k, count(*) AS n, sum(b.age) AS s, avg(b.score) AS m, "
    "min(b.city) AS lo, max(b.age) AS hi GROUP BY k ORDER BY k",
    "MATCH (a:P)-[:K]->(b) RETURN a.id AS k, count(*) AS d GROUP BY k ORDER BY d DESC, k LIMIT 2",
    "MATCH (b)<-[:K]-(a) RETURN b.age AS k, count(*) AS n GROUP BY k ORDER BY k",
    "MATCH (a:P) RETURN a.city AS c, count(*) AS n GROUP BY c ORDER BY c",
    "MATCH (n:P) RETURN n.age AS age ORDER BY age DESC, n.score LIMIT 3",
    "MATCH (n:P) RETURN n.age AS age ORDER BY n.age LIMIT 2",
    "MATCH (n) RETURN DISTINCT n.age AS age ORDER BY age",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b) RETURN a.age AS x, b.age AS y ORDER BY x, y",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b) RETURN count(*) AS n",
    "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(:P {age: 30}) } RETURN a.age AS x ORDER BY x",
    "MATCH (a:P) RETURN a.age AS x, VALUE { MATCH (a)-[:K]->(b) RETURN count(*) } AS d ORDER BY x, d",
    "MATCH ANY SHORTEST (a:P {age: 7})-[:K]->+(b) RETURN b.age AS x ORDER BY x",
    "MATCH ANY SHORTEST (a {age: 7})-[:K]->+(b) RETURN count(*) AS n",
    "MATCH ALL SHORTEST (a)-[:K]->+(b) RETURN count(*) AS n",
    "MATCH TRAIL (a)-[:K]->{1,4}(b) RETURN count(*) AS n",
    "MATCH (a)-[e]-(b) RETURN count(*) AS n",
    "MATCH (a)~[e]~(b) RETURN a.age AS x, b.age AS y ORDER BY x, y",
    "MATCH (a:P)-[:K]->{2,3}(b) RETURN a.age AS x, b.age AS y ORDER BY x, y",
    "MATCH (a:P {age: 30}), (b:P {age: 41}) MATCH ANY SHORTEST (a)-[:K]->+(b) RETURN count(*) AS n",
    "MATCH (a)-[k:K]->(b) WHERE k.since >= 2020 RETURN count(*) AS n",
    "MATCH (a)-[:K]->(b) RETURN a, b",
]


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("switches") / "g.gdb")
    torvel.import_json_str(path, GRAPH)
    return path


def canon(v):
    """A value with its kind kept (1 and 1.0 differ) and dict keys in a fixed order: the order of
    a node's properties is not part of an answer."""
    if isinstance(v, dict):
        return tuple(sorted((k, canon(x)) for k, x in v.items()))
    if isinstance(v, list):
        return tuple(canon(x) for x in v)
    return (type(v).__name__, repr(v))


def answers(conn):
    out = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for q in QUERIES:
            try:
                rows = [canon(r) for r in conn.execute(q)]
                # Without ORDER BY the order of rows is the road's own.
                out.append((q, rows if "ORDER BY" in q else sorted(rows)))
            except Exception as e:  # noqa: BLE001 - the error is compared as it is
                out.append((q, f"{type(e).__name__}: {e}"))
    return out


def test_the_readme_names_every_switch_a_user_may_need():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    users = [name for _, name, _, audience in registry() if audience == "User"]
    assert [name for name in users if f"`{name}" not in readme] == []


def test_the_registry_lists_road_switches():
    assert len(ROADS) > 50
    assert ("TORVEL_DISABLE_EDGE_AGGREGATE", "Presence") in ROADS


@pytest.mark.parametrize("name,kind", ROADS, ids=[n for n, _ in ROADS])
def test_each_road_switch_keeps_every_answer(db, monkeypatch, name, kind):
    value = {"One": "1", "Text": None}.get(kind, "")
    if value is None:
        pytest.skip("a value switch: its own tests set its values")
    monkeypatch.delenv(name, raising=False)
    conn = torvel.open(db)
    conn.execute("MATCH (n {age: 55}) SET n.age = 56")  # a pending change for every road
    fast = answers(conn)
    monkeypatch.setenv(name, value)
    slow = answers(conn)
    assert slow == fast
    other = torvel.open(db)  # opened with the switch set
    other.execute("MATCH (n {age: 55}) SET n.age = 56")
    assert answers(other) == fast


def test_a_connection_reads_the_switches_when_it_opens(db, capfd):
    # TORVEL_DEBUG_VEO prints a line for each join search. Set after a connection opened, it
    # changes nothing for that connection until the connections are told of the change.
    query = "MATCH (a)-[:K]->(b)-[:K]->(c)-[:K]->(a) RETURN a.age AS x"
    os.environ.pop("TORVEL_DEBUG_VEO", None)
    before = torvel.open(db)
    before.execute(query)
    os.environ["TORVEL_DEBUG_VEO"] = ""
    try:
        capfd.readouterr()
        before.execute(query)
        assert "ltj: veo=" not in capfd.readouterr().err
        torvel.open(db).execute(query)
        assert "ltj: veo=" in capfd.readouterr().err
        torvel.Connection._switches_changed()
        before.execute(query)
        assert "ltj: veo=" in capfd.readouterr().err
    finally:
        del os.environ["TORVEL_DEBUG_VEO"]
        torvel.Connection._switches_changed()
