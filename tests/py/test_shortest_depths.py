"""An aggregated RETURN over an ANY SHORTEST search (COUNT(*), COUNT of the path or an end,
SUM / AVG / MIN / MAX of path_length) is counted from the depths the breadth-first search
reaches, without building paths; it gives the row the listed paths give
(TORVEL_DISABLE_SHORTEST_DEPTHS), and both agree with the search that skips the edge label test
when every edge carries the label (TORVEL_DISABLE_SHORTEST_LABEL_SKIP) and with the search by
path length (TORVEL_DISABLE_SHORTEST_BFS). On two graphs (every edge labelled R and directed, so
that the label test is skipped; mixed labels and directions), with pending changes of every
kind and after a save."""
import json
import random

import pytest
import torvel
from both_ways import as_is, rows_given, switches_agree

N = 600

AGGS = ("count(*) AS c, count(p) AS cp, count(b) AS cb, count(path_length(p)) AS cl, sum(path_length(p)) AS s, "
        "avg(path_length(p)) AS m, min(path_length(p)) AS lo, max(path_length(p)) AS hi")
QUERIES = [
    f"MATCH p = ANY SHORTEST (a {{i: 0}})-[:R]->+(b) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 0}})-[:R]->+(b:N) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 0}})-[:R]->*(b:N) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 5}})-[:R]->+(b:M) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a:N)-[:R]->+(b {{i: 7}}) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a:N WHERE a.i < 40)-[:R]->+(b:M) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a:N WHERE a.i < 40)-[:R]->*(b:M WHERE b.i < 300) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 3}})<-[:R]-+(b:N) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 3}})-[]->{{1,3}}(b) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 3}})-[:R]->{{0,2}}(b:N) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 3}})-[:R]->{{0,0}}(b) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 2}})~[]~+(b) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a:M WHERE a.i < 60)~[:R]~*(b:N) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 5}})-[:S]->+(b) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a {{i: 5}})-[:R]->+(b:Nothing) RETURN {AGGS}",
    f"MATCH p = ANY SHORTEST (a:N)-[:R]->+(b:N) RETURN {AGGS}",
    # A node that reaches itself again: the shortest cycle is one of its rows.
    f"MATCH p = ANY SHORTEST (a {{i: 5}})-[:R]->+(b:N) RETURN {AGGS}",
    "MATCH p = ANY SHORTEST (a:M WHERE a.i < 40)-[:R]->+(a) RETURN count(*) AS c, max(path_length(p)) AS hi",
    "MATCH p = ANY SHORTEST (a {i: 0})-[:R]->+(b:N) RETURN count(*) AS c",
    "MATCH p = ANY SHORTEST (a {i: 0})-[:R]->+(b:N) RETURN max(path_length(p)) AS hi LIMIT 1",
    "MATCH ANY SHORTEST (a {i: 0})-[:R]->+(b:N) RETURN count(*) AS c, count(a) AS ca",
    # Inside subqueries, with the start bound by the outer row.
    "MATCH (x {i: 4}) RETURN VALUE { MATCH p = ANY SHORTEST (x)-[:R]->+(b:N) RETURN count(*) AS c } AS c",
    "MATCH (x {i: 5}) RETURN x.i AS x, VALUE { MATCH p = ANY SHORTEST (x)-[:R]->+(b:M) "
    "RETURN max(path_length(p)) AS hi } AS hi",
    # Declined: ALL SHORTEST, GROUP BY, an expression over an aggregate, DISTINCT.
    "MATCH p = ALL SHORTEST (a {i: 0})-[:R]->+(b:N) RETURN count(*) AS c, max(path_length(p)) AS hi",
    "MATCH p = ANY SHORTEST (a:M WHERE a.i < 30)-[:R]->+(b:N) RETURN a.i AS a, count(*) AS c GROUP BY a.i",
    "MATCH p = ANY SHORTEST (a {i: 0})-[:R]->+(b:N) RETURN count(*) + 1 AS c",
    "MATCH p = ANY SHORTEST (a {i: 0})-[:R]->+(b:N) RETURN count(DISTINCT path_length(p)) AS c",
]

CHANGES = [
    "INSERT (:N {i: 1000})",
    "MATCH (a {i: 0}), (b {i: 1000}) INSERT (a)-[:R {j: 5000}]->(b)",
    "MATCH (a {i: 1000}), (b {i: 7}) INSERT (b)-[:R {j: 5001}]->(a), (a)-[:R {j: 5002}]->(:M {i: 1001})",
    "MATCH (a {i: 11}) SET a:M",
    "MATCH (a {i: 12}) REMOVE a:N",
    "MATCH (a {i: 0})-[e:R]->(b) WHERE e.j < 900 DELETE e",
    "MATCH (a {i: 13}) DETACH DELETE a",
]


def graph(mixed):
    rnd = random.Random(7 if mixed else 8)
    nodes = [{"id": f"n{i}", "labels": [["N"], ["N", "M"], ["M"], []][i % 4], "props": {"i": i}} for i in range(N)]
    edges = []
    for j in range(3 * N):
        s, t = rnd.randrange(N), rnd.randrange(N)
        undirected = mixed and j % 23 == 0
        edges.append({"id": f"e{j}", "labels": ["S"] if mixed and j % 4 == 0 else ["R"], "endpoints": [f"n{s}", f"n{t}"],
                      "directionality": "~~" if undirected else "->", "props": {"j": j}})
    edges.append({"id": "loop", "labels": ["R"], "endpoints": ["n5", "n5"], "directionality": "->", "props": {"j": -1}})
    edges.append({"id": "back", "labels": ["R"], "endpoints": ["n6", "n5"], "directionality": "->", "props": {"j": -2}})
    edges.append({"id": "to6", "labels": ["R"], "endpoints": ["n5", "n6"], "directionality": "->", "props": {"j": -3}})
    if mixed:
        edges.append({"id": "uloop", "labels": ["R"], "endpoints": ["n2", "n2"], "directionality": "~~",
                      "props": {"j": -4}})
    return {"nodes": nodes, "edges": edges}


@pytest.mark.parametrize("mixed", [False, True], ids=["labelled", "mixed"])
def test_depth_counts_give_the_rows_of_the_listed_paths(tmp_path, monkeypatch, mixed):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph(mixed)))

    def reached(when, got):
        # The search reaches something from node 0 in every state of the graph.
        assert rows_given(got[0])[0]["c"] > 100, when
        assert rows_given(got[14]) == [{"c": 0, "cp": 0, "cb": 0, "cl": 0, "s": None, "m": None, "lo": None,
                                        "hi": None}], when

    switches = ["TORVEL_DISABLE_SHORTEST_DEPTHS", "TORVEL_DISABLE_SHORTEST_LABEL_SKIP", "TORVEL_DISABLE_SHORTEST_BFS"]
    switches_agree(torvel.open(path), monkeypatch, switches, QUERIES, CHANGES, as_is, rows_only=True, then=reached)


def test_depth_counts_match_the_paths_listed(tmp_path):
    """The count and the lengths are those of the rows the search lists, one per target."""
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph(False)))
    conn = torvel.open(path)
    for ends in ("(a {i: 0})-[:R]->+(b:N)", "(a {i: 5})-[:R]->*(b)", "(a:N WHERE a.i < 20)<-[:R]-{1,4}(b:M)"):
        lengths = [r["l"] for r in conn.execute(f"MATCH p = ANY SHORTEST {ends} RETURN path_length(p) AS l")]
        [row] = conn.execute(f"MATCH p = ANY SHORTEST {ends} RETURN {AGGS}")
        assert lengths, ends
        assert (row["c"], row["s"], row["lo"], row["hi"]) == (len(lengths), sum(lengths), min(lengths), max(lengths))
        assert row["m"] == sum(lengths) / len(lengths)
