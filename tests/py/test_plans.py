"""The plan of a query: chosen once, before the query runs, printed under TORVEL_TRACE_PLAN."""
import pytest
import torvel

GRAPH = """{"nodes": [
 {"id": "a", "labels": ["P"], "props": {"age": 30}},
 {"id": "b", "labels": ["P"], "props": {"age": 41}},
 {"id": "c", "labels": ["P"], "props": {"age": 30}}],
 "edges": [
 {"id": "1", "labels": ["K"], "endpoints": ["a", "b"], "directionality": "->"},
 {"id": "2", "labels": ["K"], "endpoints": ["b", "c"], "directionality": "->"},
 {"id": "3", "labels": ["K"], "endpoints": ["c", "a"], "directionality": "->"}]}"""


@pytest.fixture
def conn(tmp_path, monkeypatch):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, GRAPH)
    monkeypatch.setenv("TORVEL_TRACE_PLAN", "")
    return torvel.open(path)


def plan_of(conn, capfd, query):
    capfd.readouterr()
    conn.execute(query)
    err = capfd.readouterr().err
    assert err.startswith("plan:\n"), err
    return [line for line in err.splitlines()[1:]]


def ops(plan):
    return [line.split()[0] for line in plan]


@pytest.mark.parametrize("query,want", [
    ("MATCH (a) RETURN a LIMIT 0", ["NoRows"]),
    ("MATCH (a)-[:K]->(b)", ["Rows", "Match"]),
    ("MATCH (a)-[:K]->(b) RETURN a.age AS x", ["Project", "Match"]),
    ("MATCH (a)-[:K]->(b) RETURN count(*) AS n", ["CountRows"]),
    ("MATCH (a:P) RETURN a.age AS x, count(*) AS n GROUP BY x", ["GroupTable", "Match"]),
    ("MATCH (a:P)-[:K]->(b) RETURN a.age AS x, count(*) AS n GROUP BY x",
     ["EdgeAggregate", "GroupTable", "Match"]),
    ("MATCH (a:P)-[:K]->(b) RETURN a.age AS x, count(*) AS n GROUP BY x ORDER BY n DESC LIMIT 2",
     ["Limit", "Sort", "EdgeAggregate", "DegreeCount", "GroupTable", "Match"]),
    ("MATCH (a:P)-[:K]->(b) RETURN b.age AS x ORDER BY x LIMIT 2", ["OrderedScan", "TopK", "Match"]),
    ("MATCH (a:P)-[:K]->(b) RETURN b.age + 1 AS x ORDER BY x LIMIT 2", ["TopK", "Match"]),
    ("MATCH (a:P)-[:K]->(b) RETURN DISTINCT b.age AS x ORDER BY x LIMIT 2", ["Sort", "Match"]),
    ("MATCH (a:P) RETURN a.age AS x ORDER BY a.age LIMIT 2", ["OrderedScan", "TopK", "Match"]),
    ("MATCH ANY SHORTEST (a {age: 41})-[:K]->+(b) RETURN count(*) AS n", ["ShortestDepths", "CountRows"]),
])
def test_the_plan_names_the_ways_of_running(conn, capfd, query, want):
    assert ops(plan_of(conn, capfd, query)) == want


def test_one_conjunctive_pattern_is_counted_as_one_path_whatever_its_spelling(conn, capfd):
    spellings = [
        "MATCH (a)-[:K]->(b)-[:K]->(c) RETURN count(*) AS n",
        "MATCH (a)-[:K]->(b), (b)-[:K]->(c) RETURN count(*) AS n",
        "MATCH (b)-[:K]->(c), (a)-[:K]->(b) RETURN count(*) AS n",
        "MATCH (a)-[:K]->(b) MATCH (b)-[:K]->(c) RETURN count(*) AS n",
    ]
    plans = [plan_of(conn, capfd, q) for q in spellings]
    assert all(p == plans[0] for p in plans), plans
    assert ops(plans[0]) == ["CountRows"]


def test_a_switch_takes_its_operator_out_of_the_plan(conn, capfd, monkeypatch):
    query = "MATCH (a:P)-[:K]->(b) RETURN a.age AS x, count(*) AS n GROUP BY x ORDER BY n DESC LIMIT 2"
    monkeypatch.setenv("TORVEL_DISABLE_EDGE_AGGREGATE", "")
    assert "EdgeAggregate" not in ops(plan_of(conn, capfd, query))
    monkeypatch.setenv("TORVEL_ORDERBY_FORCE", "pdqsort")
    assert ops(plan_of(conn, capfd, "MATCH (a:P) RETURN a.age AS x ORDER BY a.age LIMIT 2")) == ["Sort", "Match"]


def test_no_plan_is_printed_without_the_variable(conn, capfd, monkeypatch):
    monkeypatch.delenv("TORVEL_TRACE_PLAN")
    conn.execute("MATCH (a) RETURN count(*) AS n")
    assert capfd.readouterr().err == ""
