"""COUNT(x) of a variable every row binds (a node, an edge or a path of a MATCH statement) counts
the rows, as COUNT(*) does, and runs where COUNT(*) runs; a variable an OPTIONAL statement or a
quantifier binds may be NULL in a row and is counted as it is."""
import json

import pytest
import torvel

GRAPH = {
    "nodes": [{"id": f"a{i}", "labels": ["P"], "props": {"name": f"a{i}"}} for i in range(5)],
    "edges": [
        {"id": f"e{k}", "labels": [label], "endpoints": [f"a{s}", f"a{t}"], "directionality": "->", "props": {}}
        for k, (label, s, t) in enumerate([("K", 0, 1), ("K", 0, 2), ("K", 1, 2), ("K", 3, 3), ("L", 2, 0)])
    ],
}

CASES = [
    ("MATCH (a:P)-[:K]->(b:P) RETURN count(b) AS n", [{"n": 4}]),
    ("MATCH (a:P)-[e:K]->(b:P) RETURN count(e) AS n, count(DISTINCT b) AS d", [{"n": 4, "d": 3}]),
    ("MATCH p = (a:P)-[:K]->(b:P) RETURN count(p) AS n", [{"n": 4}]),
    ("MATCH (a:P)-[:K]->(b:P) RETURN a.name AS x, count(b) AS n GROUP BY a.name ORDER BY x",
     [{"x": "a0", "n": 2}, {"x": "a1", "n": 1}, {"x": "a3", "n": 1}]),
    ("MATCH (a:P)-[:K]->(b:P) RETURN a.name AS x, count(b) AS n GROUP BY a.name ORDER BY n DESC, x LIMIT 1",
     [{"x": "a0", "n": 2}]),
    ("MATCH (a:P)-[:K]->(b:P) WHERE a.name <> 'a3' RETURN count(a) + count(b) AS n", [{"n": 6}]),
    ("MATCH (a:P)-[:K]->(b:P) WHERE a.name = 'a4' RETURN count(b) AS n", [{"n": 0}]),
    # b of an OPTIONAL statement is NULL where a has no K edge (a2, a4).
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b:P) RETURN count(b) AS n, count(*) AS r", [{"n": 4, "r": 6}]),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b:P) RETURN count(a) AS n", [{"n": 6}]),
    # Past a quantifier the end is bound in every row.
    ("MATCH (a:P)-[:K]->{1,2}(b:P) RETURN count(b) AS n, count(*) AS r", [{"n": 6, "r": 6}]),
    # The distinct edges of one directed edge's rows are its rows; not where rows repeat an edge.
    ("MATCH (a:P)-[e:K]->(b:P) RETURN count(DISTINCT e) AS n", [{"n": 4}]),
    ("MATCH (a:P)<-[e:K]-(b:P) RETURN a.name AS x, count(DISTINCT e) AS n GROUP BY a.name ORDER BY x",
     [{"x": "a1", "n": 1}, {"x": "a2", "n": 2}, {"x": "a3", "n": 1}]),
    ("MATCH (a:P)-[e:K]-(b:P) RETURN count(DISTINCT e) AS n", [{"n": 4}]),
    ("MATCH (a:P)-[e:K]->(b:P), (c:P) RETURN count(DISTINCT e) AS n, count(*) AS r", [{"n": 4, "r": 20}]),
    ("MATCH (a:P)-[e:K]->(b:P) MATCH (b)-[f]->(c:P) RETURN count(DISTINCT e) AS n, count(*) AS r",
     [{"n": 4, "r": 4}]),
]


@pytest.fixture(scope="module")
def conn(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("bc") / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    return torvel.open(path)


@pytest.mark.parametrize("query, rows", CASES)
def test_counts_of_bound_variables_count_the_rows(conn, query, rows):
    assert conn.execute(query) == rows


def test_a_count_of_a_bound_variable_runs_as_the_count_of_rows(conn, capfd, monkeypatch):
    monkeypatch.setenv("TORVEL_TRACE_PLAN", "1")
    capfd.readouterr()
    for query in ("MATCH (a:P)-[:K]->(b:P) RETURN count(b) AS n", "MATCH (a:P)-[e:K]->(b:P) RETURN count(DISTINCT e) AS n"):
        conn.execute(query)
        assert capfd.readouterr().err.splitlines()[-1].startswith("CountRows"), query
