"""The plan of a query: chosen once, before the query runs, printed under TORVEL_TRACE_PLAN."""
import json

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
    # Counted per first node only where ORDER BY covers every key: the groups' order never shows.
    ("MATCH (a:P)-[:K]->(b) RETURN a.age AS x, count(*) AS n GROUP BY x ORDER BY n DESC LIMIT 2",
     ["Limit", "Sort", "EdgeAggregate", "GroupTable", "Match"]),
    ("MATCH (a:P)-[:K]->(b) RETURN a.age AS x, count(*) AS n GROUP BY x ORDER BY n DESC, x LIMIT 2",
     ["Limit", "Sort", "EdgeAggregate", "DegreeCount", "GroupTable", "Match"]),
    ("MATCH (a:P)-[:K]->(b) RETURN a.age AS x, b.age AS y, count(*) AS n GROUP BY x, y ORDER BY x, y",
     ["Sort", "EdgeAggregate", "GroupTable", "Match"]),
    ("MATCH (a:P)-[:K]->(b) RETURN a.age AS x, b.age AS y, count(*) AS n GROUP BY x, y",
     ["EdgeAggregate", "GroupTable", "Match"]),
    # DISTINCT counts, minima and maxima are walked; sums and averages (which add the distinct
    # values in the order the rows first give them) and groups of pairs are not.
    ("MATCH (a:P)-[:K]->(b) RETURN a.age AS x, count(DISTINCT b.age) AS n GROUP BY x",
     ["EdgeAggregate", "GroupTable", "Match"]),
    ("MATCH (a:P)-[:K]->(b) RETURN b.age AS x, count(DISTINCT a.age) AS n, max(DISTINCT a.age) AS m GROUP BY x",
     ["EdgeAggregate", "GroupTable", "Match"]),
    ("MATCH (a:P)-[:K]->(b) RETURN count(DISTINCT b.age) AS n", ["EdgeAggregate", "GroupTable", "Match"]),
    ("MATCH (a:P)-[:K]->(b) RETURN a.age AS x, sum(DISTINCT b.age) AS n GROUP BY x", ["GroupTable", "Match"]),
    ("MATCH (a:P)-[:K]->(b) RETURN avg(DISTINCT b.age) AS n", ["GroupTable", "Match"]),
    ("MATCH (a:P)-[:K]->(b) RETURN a.age AS x, b.age AS y, count(DISTINCT b.age) AS n GROUP BY x, y",
     ["GroupTable", "Match"]),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b) RETURN a.age AS x, count(b) AS n GROUP BY x",
     ["OptionalCount", "GroupTable", "Match"]),
    ("MATCH (a:P) OPTIONAL MATCH (a)-[:K]->(b) RETURN b.age AS x, count(*) AS n GROUP BY x", ["GroupTable", "Match"]),
    ("MATCH (a:P)-[:K]->(b) RETURN b.age AS x ORDER BY x LIMIT 2", ["OrderedScan", "TopK", "Match"]),
    ("MATCH (a:P)-[:K]->(b) RETURN b.age + 1 AS x ORDER BY x LIMIT 2", ["TopK", "Match"]),
    # Pinned by an equality, the pattern gives a node's worth of rows: sorting them costs less
    # than visiting the keys in order until two of them match.
    ("MATCH (a:P {age: 41})-[:K]->(b) RETURN b.age AS x ORDER BY x LIMIT 2", ["TopK", "Match"]),
    ("MATCH (b)<-[:K]-(a:P) WHERE a.age = 41 RETURN b.age AS x ORDER BY x LIMIT 2", ["TopK", "Match"]),
    ("MATCH (a:P {age: 41})-[:K]->(b) RETURN b.age AS x ORDER BY x", ["Sort", "Match"]),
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


def test_groups_keyed_on_either_end_of_an_edge_are_walked_from_that_end(conn, capfd):
    spellings = [
        "MATCH (a:P)-[:K]->(b:P) RETURN b.age AS x, count(*) AS n GROUP BY b.age",
        "MATCH (b:P)<-[:K]-(a:P) RETURN b.age AS x, count(*) AS n GROUP BY b.age",
    ]
    plans = [plan_of(conn, capfd, q) for q in spellings]
    assert [ops(p) for p in plans] == [["EdgeAggregate", "GroupTable", "Match"]] * 2
    # The far-end spelling names the form it is walked in.
    assert plans[0][0].endswith("from (b: P {*}) <-[K {*}]- (a: P {*})"), plans[0]
    # The groups come in the order of each spelling's rows: as sets they are the same.
    got = [sorted(conn.execute(q), key=lambda r: r["x"]) for q in spellings]
    assert got == [[{"x": 30, "n": 2}, {"x": 41, "n": 1}]] * 2


@pytest.mark.parametrize("query", [
    "MATCH (a:P)-[:K]->(b) RETURN a.age AS x, sum(b.score) AS s, min(b.name) AS lo GROUP BY x",
    "MATCH (b)<-[:K]-(a:P) RETURN a.age AS x, avg(b.score) AS m GROUP BY x",
    "MATCH (a:P)-[:K]->(b:P) RETURN b.name AS x, max(a.score) AS hi, min(a.name) AS lo GROUP BY x",
    "MATCH (a:P)-[:K]->(b:P) RETURN min(b.score) AS lo, max(b.name) AS hi",
])
def test_aggregates_of_floats_and_texts_over_one_edge_are_walked(tmp_path, capfd, monkeypatch, query):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, GRAPH.replace('"age": 30}', '"age": 30, "score": 0.5, "name": "x"}')
                                      .replace('"age": 41}', '"age": 41, "score": -0.0, "name": "xy"}'))
    monkeypatch.setenv("TORVEL_TRACE_PLAN", "")
    assert ops(plan_of(torvel.open(path), capfd, query)) == ["EdgeAggregate", "GroupTable", "Match"]


WALKS = ["walking the edge's keys", "walking the rows' pairs", "walking pairs of ends", "walking each row's edge"]


# Which walk an edge aggregate takes is part of its plan, chosen from its keys, items and WHERE;
# each gives the rows the row stream gives. A shape no walk takes is not planned as one.
@pytest.mark.parametrize("query,walk", [
    ("MATCH (a:P)-[k:K]->(b) RETURN k.w AS w, count(*) AS n GROUP BY w", "walking the edge's keys"),
    ("MATCH (a:P)-[k:K]->(b:P) WHERE k.w > 1 OR a.age < b.age RETURN k.w AS w, count(*) AS n GROUP BY w",
     "walking the rows' pairs"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.age + b.age AS s, count(*) AS n GROUP BY s", "walking the rows' pairs"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.age AS x, sum(a.age - b.age) AS d GROUP BY x", "walking the rows' pairs"),
    ("MATCH (a:P)-[:K]->(b:P) WHERE a.age < b.age RETURN count(*) AS n, min(b.age) AS m", "walking the rows' pairs"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.age AS x, b.age AS y, count(*) AS n GROUP BY x, y", "walking pairs of ends"),
    ("MATCH (a:P)-[k:K]->(b) RETURN a.age AS x, max(k.w) AS m GROUP BY x", "walking each row's edge"),
    ("MATCH (a:P)-[:K]->(b) RETURN a.age AS x, sum(b.age) AS s, count(*) AS n GROUP BY x", ""),
    ("MATCH (a:P)-[k:K]-(b) RETURN a.age AS x, count(DISTINCT k) AS n GROUP BY x", None),
    ("MATCH (a:P)-[:K]->(b) RETURN a.age AS x, count(*) AS n GROUP BY x ORDER BY a.age + 1", None),
])
def test_an_edge_aggregates_walk_is_chosen_with_its_plan(conn, capfd, monkeypatch, query, walk):
    conn.execute("MATCH (a)-[k:K]->(b) WHERE a.age = 30 SET k.w = 2")
    plan = plan_of(conn, capfd, query)
    lines = [line for line in plan if line.startswith("EdgeAggregate")]
    if walk is None:
        assert lines == [], plan
    else:
        assert len(lines) == 1 and [w for w in WALKS if w in lines[0]] == ([walk] if walk else []), plan
    rows = conn.execute(query)
    monkeypatch.setenv("TORVEL_DISABLE_EDGE_AGGREGATE", "")
    assert "EdgeAggregate" not in ops(plan_of(conn, capfd, query))
    assert sorted(map(json.dumps, conn.execute(query))) == sorted(map(json.dumps, rows))


@pytest.mark.parametrize("query,first", [
    ("MATCH (b:P)<-[:K]-(a:P) WHERE a.age < b.age RETURN a.age AS x, count(*) AS n GROUP BY x", "(a: P"),
    ("MATCH (a:P)-[:K]->(b:P) WHERE a.age < b.age RETURN b.age AS x, count(*) AS n GROUP BY x", "(b: P"),
    ("MATCH (a:P)-[:K]->(b:P) WHERE a.age < b.age RETURN a.age AS x, count(*) AS n GROUP BY x", "(a: P"),
    # A WHERE reading the edge keeps the edge as written: the walk reads each row's edge only in
    # the order the first node leads.
    ("MATCH (a:P)-[k:K]->(b:P) WHERE k.w < a.age + 1 RETURN b.age AS x, count(*) AS n GROUP BY x", "(a: P"),
    ("MATCH (b:P)<-[k:K]-(a:P) WHERE k.w < a.age + 1 RETURN a.age AS x, count(*) AS n GROUP BY x", "(b: P"),
])
def test_a_walk_of_pairs_starts_from_the_end_its_keys_read(conn, capfd, query, first):
    lines = [line for line in plan_of(conn, capfd, query) if line.startswith("EdgeAggregate")]
    assert len(lines) == 1 and " from " + first in lines[0] and "walking the rows' pairs" in lines[0], lines


def test_counts_and_single_groups_start_from_the_end_their_tests_narrow(conn, capfd, monkeypatch):
    # Every spelling of a count pinned on one end walks from that end, the pin shown as a test.
    for q in ["MATCH (a:P)-[:K]->(b:P {age: 41}) RETURN count(*) AS n",
              "MATCH (a:P)-[:K]->(b:P) WHERE b.age = 41 RETURN count(*) AS n",
              "MATCH (b:P {age: 41})<-[:K]-(a:P) RETURN count(*) AS n"]:
        assert plan_of(conn, capfd, q) == ["CountRows (b: P {age:int | float,*}) <-[K {*}]- (a: P {*}) testing (b.age = 41)"
                                           if "{age" in q else
                                           "CountRows (b: P {*}) <-[K {*}]- (a: P {*}) testing (b.age = 41)"], q
        assert conn.execute(q) == [{"n": 1}]
    # A condition over both ends does not keep a count from its pinned end.
    for q in ["MATCH (a:P)-[:K]->(b:P {age: 41}) WHERE a.age < b.age RETURN count(*) AS n",
              "MATCH (b:P {age: 41})<-[:K]-(a:P) WHERE a.age < b.age RETURN count(*) AS n"]:
        assert plan_of(conn, capfd, q)[0].startswith("CountRows (b: P {age:int | float,*}) <-[K {*}]- (a: P {*})"), q
        assert conn.execute(q) == [{"n": 1}]
    # One group over one edge: walked from the end with the test; keyed groups keep their end.
    plan = plan_of(conn, capfd, "MATCH (a:P)-[:K]->(b:P) WHERE b.age > 35 RETURN count(*) AS n, sum(a.age) AS s")
    assert plan[0] == "EdgeAggregate one group from (b: P {*}) <-[K {*}]- (a: P {*}) testing (b.age > 35)", plan
    # A count's comparison of an edge property is a test of the edge, not a filter over rows.
    query = "MATCH (a:P)-[k:K]->(b:P) WHERE k.w = 1 AND a.age < b.age RETURN count(*) AS n"
    assert plan_of(conn, capfd, query) == [
        "CountRows (a: P {*}) -[k: K {*}]-> (b: P {*}) WHERE (a.age < b.age) testing (k.w = 1)"]
    monkeypatch.setenv("TORVEL_DISABLE_COUNT_EDGE_TESTS", "")
    assert "testing" not in plan_of(conn, capfd, query)[0]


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


@pytest.mark.parametrize("query,want", [
    ("MATCH (a:P) RETURN a.age AS x, VALUE { MATCH (a)-[:K]->(y:P) WHERE y.age > 35 RETURN count(*) } AS d",
     ["SubqueryTable count of (a: *) -[K {*}]-> (y: P {*}), (y.age > 35) per a"]),
    ("MATCH (a:P) WHERE VALUE { MATCH (y:P)<-[:K]-(a) WHERE y.age > 35 RETURN count(*) } = 0 RETURN a.age AS x",
     ["SubqueryTable count of (a: *) -[K {*}]-> (y: P {*}), (y.age > 35) per a"]),
    ("MATCH (b:P) WHERE NOT EXISTS { MATCH (a:P)-[:K]->(b) WHERE a.age = 41 } RETURN count(*) AS n",
     ["SubqueryTable rows of (b: *) <-[K {*}]- (a: P {*}), (a.age = 41) per b"]),
    # Conditions that read both ends, and counts of anything else, run per binding.
    ("MATCH (a:P) RETURN VALUE { MATCH (a)-[:K]->(y) WHERE y.age > a.age RETURN count(*) } AS d", []),
    ("MATCH (a:P) RETURN VALUE { MATCH (a)-[:K]->(y) RETURN count(DISTINCT y) } AS d", []),
    ("MATCH (a:P)-[:K]->(y) RETURN VALUE { MATCH (a)-[:K]->(y) RETURN count(*) } AS d", []),
])
def test_a_correlated_count_over_one_edge_is_read_from_a_table_whichever_way_it_is_written(conn, capfd, query,
                                                                                            want):
    plan = plan_of(conn, capfd, query)
    assert [line for line in plan if line.startswith("SubqueryTable")] == want


def test_a_nested_subquery_is_planned_with_the_statement(conn, capfd, monkeypatch):
    # The inner body shares b with the outer one alone: its table is part of the one plan, made
    # before any row runs, and the rows are those of the body run per binding.
    query = ("MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(b) WHERE VALUE { MATCH (b)-[:K]->(y:P) WHERE y.age > 35 "
             "RETURN count(*) } > 0 } RETURN a.age AS x ORDER BY x")
    plan = plan_of(conn, capfd, query)
    assert [line for line in plan if line.startswith("SubqueryTable")] == [
        "SubqueryTable count of (b: *) -[K {*}]-> (y: P {*}), (y.age > 35) per b"]
    rows = conn.execute(query)
    assert rows == [{"x": 30}]
    monkeypatch.setenv("TORVEL_DISABLE_SUBQUERY_TABLE", "")
    assert not any(line.startswith("SubqueryTable") for line in plan_of(conn, capfd, query))
    assert conn.execute(query) == rows


@pytest.mark.parametrize("query,want", [
    # Grouped on the one node it shares, wherever the VALUE stands in the query.
    ("MATCH (a:P) RETURN a.age AS x, VALUE { MATCH (a)-[:K]->(y) RETURN max(y.age) } AS m", ["a"]),
    ("MATCH (a:P) RETURN a.age AS x ORDER BY 1 + VALUE { MATCH (y)-[:K]->(a) RETURN sum(y.age) } LIMIT 2", ["a"]),
    ("MATCH (b)<-[:K]-(a:P) WHERE VALUE { MATCH (b)-[:K]->(y) RETURN min(y.age) } > 30 RETURN a.age AS x", ["b"]),
    # Two shared nodes key no one grouping; an item that is no aggregate is not one per node.
    ("MATCH (a:P)-[:K]->(b) RETURN VALUE { MATCH (a)-[:K]->(y)-[:K]->(b) RETURN count(*) } AS d", []),
    ("MATCH (a:P) RETURN VALUE { MATCH (a)-[:K]->(y) RETURN y.age ORDER BY y.age LIMIT 1 } AS d", []),
])
def test_a_value_over_one_shared_node_is_planned_as_a_grouping_on_it(conn, capfd, monkeypatch, query, want):
    grouped = [line.split()[2].rstrip(":") for line in plan_of(conn, capfd, query) if line.startswith("ValueGrouped by ")]
    assert grouped == want
    monkeypatch.setenv("TORVEL_DISABLE_VALUE_GROUPED_BATCH", "")
    assert not any(line.startswith("ValueGrouped") for line in plan_of(conn, capfd, query))


@pytest.mark.parametrize("query,at_once", [
    # Over every node of a label the table is made at the first binding.
    ("MATCH (b:P) WHERE NOT EXISTS { MATCH (a:P)-[:K]->(b) WHERE a.age = 41 } RETURN count(*) AS n", True),
    ("MATCH (a) WHERE EXISTS { MATCH (a)-[:K]->(y) } RETURN count(*) AS n", True),
    # Bindings narrowed by a test of their own, or rows of a join, are answered one by one first.
    ("MATCH (b:P {age: 41}) WHERE EXISTS { MATCH (a:P)-[:K]->(b) } RETURN count(*) AS n", False),
    ("MATCH (c)-[:K]->(b:P) WHERE EXISTS { MATCH (a:P)-[:K]->(b) } RETURN count(*) AS n", False),
])
def test_an_exists_over_a_whole_label_takes_its_table_at_once(conn, capfd, query, at_once):
    plan = plan_of(conn, capfd, query)
    assert any(line.startswith("ExistsTable at once: ") for line in plan) == at_once


@pytest.mark.parametrize("query,want", [
    # Node conjuncts as soon as the nodes are bound, one edge's alone as its edges are met, the
    # rest on the rows; the order of the AND and the direction written change nothing.
    ("MATCH (a:P)-[k:K]->(b) WHERE k.w = 2 AND a.age + 0 > 20 RETURN a.id AS i",
     "nodes: ((a.age + 0) > 20); edge k: (k.w = 2)"),
    ("MATCH (b)<-[k:K]-(a:P) WHERE a.age + 0 > 20 AND k.w = 2 RETURN a.id AS i",
     "nodes: ((a.age + 0) > 20); edge k: (k.w = 2)"),
    ("MATCH (a:P)-[k:K]->(b) WHERE a.age < 20 OR b.age < 20 RETURN a.id AS i",
     "nodes: ((a.age < 20) or (b.age < 20))"),
    ("MATCH (a:P)-[k:K]->(b)-[m:K]->(c) WHERE k.w + m.w > 3 AND a.age + c.age > 50 RETURN a.id AS i",
     "nodes: ((a.age + c.age) > 50); rows: ((k.w + m.w) > 3)"),
    ("MATCH (a:P)-[k:K]->(b) WHERE k.w > a.age RETURN a.id AS i", "rows: (k.w > a.age)"),
])
def test_a_join_shows_where_it_tests_each_conjunct(conn, capfd, query, want):
    match = [line.strip() for line in plan_of(conn, capfd, query) if line.strip().startswith("Match ")]
    assert len(match) == 1 and match[0].endswith(" tested at " + want), match


@pytest.mark.parametrize("query,env,want", [
    # A join of the triejoin's shape runs whole, its WHERE tested inside; any spelling of it.
    ("MATCH (a:P)-[:K]->(b) WHERE a.age + b.age > 20 RETURN b.age AS x", {}, " by triejoin"),
    ("MATCH (b)<-[:K]-(a:P) WHERE a.age + b.age > 20 RETURN b.age AS x", {}, " by triejoin"),
    ("MATCH (a:P)-[:K]->(b), (b)-[:K]->(a) RETURN a.age AS x", {}, " by triejoin"),
    ("MATCH (a:P)-[:K]->(b) MATCH (b)-[:K]->(c) RETURN c.age AS x", {}, " by triejoin"),
    # Without its filter, only the path below the WHERE is the join's.
    ("MATCH (a:P)-[:K]->(b) WHERE a.age + b.age > 20 RETURN b.age AS x", {"TORVEL_DISABLE_LTJ_STREAM_TEST": ""},
     " by triejoin of (a: P {*}) -[K {*}]-> (b: *)"),
    # A bounded quantifier is a union of paths, each the join's.
    ("MATCH (a:P)-[:K]->(b)-[:K]->{1,2}(c) RETURN c.age AS x", {},
     " by triejoin of (a: P {*}) -[K {*}]-> (b: *) -[K {*}]-> (c: *), "
     "(a: P {*}) -[K {*}]-> (b: *) -[K {*}]-> () -[K {*}]-> (c: *)"),
    ("MATCH (a:P)-[:K]->(b) RETURN b.age AS x", {"TORVEL_DISABLE_LTJ": ""}, ""),
    ("MATCH (a:P)-[:K]-(b) RETURN b.age AS x", {"TORVEL_DISABLE_ANYDIR_LTJ": ""}, ""),
    ("MATCH (a:P) RETURN a.age AS x", {}, ""),
])
def test_the_plan_shows_what_the_triejoin_runs(conn, capfd, monkeypatch, query, env, want):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    match = [line.strip() for line in plan_of(conn, capfd, query) if line.strip().startswith("Match ")]
    assert len(match) == 1, match
    road = match[0].split(" tested at ")[0]
    if want:
        assert road.endswith(want), road
    else:
        assert " by triejoin" not in road, road


def test_the_ordered_scan_weighs_the_share_of_nodes_a_filter_lets_through(tmp_path, capfd, monkeypatch):
    # Over a label of some thousands of nodes, the index is walked in key order only where the
    # node's tests let enough of its keys through for the limit to be met early; where a sample
    # of the nodes finds next to none passing, the label's nodes are ranked instead. Either
    # way the rows are the sort's.
    path = str(tmp_path / "many.gdb")
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"k": (i * 7919) % 6007, "age": i % 90}} for i in range(6000)]
    torvel.import_json_str(path, json.dumps({"nodes": nodes, "edges": []}))
    conn = torvel.open(path)
    monkeypatch.setenv("TORVEL_TRACE_PLAN", "")
    cases = [("p.age >= 0", True), ("p.age > 40", True), ("p.age > 95", False), ("p.age = 7", False)]
    # Without a limit the walk visits every key, where the sort orders only the rows that pass:
    # it is taken where most of the nodes pass.
    unlimited = [("p.age >= 0", True), ("p.age > 20", True), ("p.age > 60", False), ("p.age = 7", False)]
    for limit, table in ((" LIMIT 5", cases), ("", unlimited)):
        for cond, ordered in table:
            query = f"MATCH (p:P) WHERE {cond} RETURN p.k AS k, p.age AS a ORDER BY p.k DESC{limit}"
            assert ("OrderedScan" in ops(plan_of(conn, capfd, query))) == ordered, cond
            got = conn.execute(query)
            monkeypatch.setenv("TORVEL_ORDERBY_FORCE", "pdqsort")
            assert got == conn.execute(query), cond
            monkeypatch.delenv("TORVEL_ORDERBY_FORCE")


def test_the_ordered_scan_over_a_join_weighs_the_share_of_the_key_nodes_that_pass(tmp_path, capfd, monkeypatch):
    # As over a lone node: a key node's test that lets next to none through would have the walk
    # in key order visit every key, each with its join, to find them.
    path = str(tmp_path / "join.gdb")
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"k": (i * 7919) % 6007, "age": i % 90}} for i in range(6000)]
    edges = [{"id": f"e{i}", "labels": ["E"], "endpoints": [f"n{i}", f"n{(i * 31 + 7) % 6000}"], "directionality": "->"}
             for i in range(6000)]
    torvel.import_json_str(path, json.dumps({"nodes": nodes, "edges": edges}))
    conn = torvel.open(path)
    monkeypatch.setenv("TORVEL_TRACE_PLAN", "")
    cases = [("p.age >= 0", True), ("p.age > 40", True), ("p.age > 95", False), ("p.age = 7", False)]
    for cond, ordered in cases:
        query = f"MATCH (p:P)-[:E]->(q:P) WHERE {cond} RETURN p.k AS k, q.k AS j ORDER BY k DESC, j LIMIT 5"
        assert ("OrderedScan" in ops(plan_of(conn, capfd, query))) == ordered, cond
        got = conn.execute(query)
        monkeypatch.setenv("TORVEL_ORDERBY_FORCE", "pdqsort")
        assert got == conn.execute(query), cond
        monkeypatch.delenv("TORVEL_ORDERBY_FORCE")
