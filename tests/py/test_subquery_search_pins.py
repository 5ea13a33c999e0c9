"""A correlated EXISTS or VALUE whose body searches for shortest paths runs once per outer
binding with the shared nodes pinned, where the answer cannot show which end the search started
from or which of several equal paths it kept; otherwise the body runs once over every binding
(TORVEL_DISABLE_SUBQUERY_SEARCH_PIN). Both must give the same rows for every query here, those
the pinned run takes and those it must leave to the other road, on a graph with cycles,
self-loops, undirected edges and two labels, under pending changes and after a save."""
import json
import random

import torvel
from both_ways import as_is, rows_given, switches_agree

N = 150

QUERIES = [
    # Taken: existence, counts, path lengths.
    "MATCH (x:N) WHERE EXISTS { MATCH ANY SHORTEST (x)-[:R]->{2,3}(b {i: 7}) } RETURN x.i AS i ORDER BY i",
    "MATCH (x:N) WHERE NOT EXISTS { MATCH ANY SHORTEST (x)-[:R]->+(b:M WHERE b.i < 20) } RETURN count(*) AS c",
    "MATCH (x {i: 4}) RETURN VALUE { MATCH p = ANY SHORTEST (x)-[:R]->+(b:N) RETURN count(*) AS c } AS c",
    "MATCH (x:M) WHERE x.i < 40 RETURN x.i AS i, VALUE { MATCH p = ANY SHORTEST (x)-[:R]->+(b:N) "
    "RETURN max(path_length(p)) AS hi } AS hi ORDER BY i",
    "MATCH (x:M) WHERE x.i < 40 RETURN x.i AS i, VALUE { MATCH p = ALL SHORTEST (x)<-[:R]-{1,4}(b) "
    "RETURN count(*) AS c } AS c, VALUE { MATCH p = ANY SHORTEST (x)~[]~+(b:N) "
    "RETURN sum(path_length(p)) AS s } AS s ORDER BY i",
    "MATCH (b:N) WHERE b.i < 30 RETURN b.i AS i, VALUE { MATCH p = ANY SHORTEST (x:M)-[:R]->+(b) "
    "RETURN count(DISTINCT x) AS c } AS c, VALUE { MATCH p = ALL SHORTEST (x:M)-[:R]->+(b) "
    "RETURN avg(path_length(p)) AS m } AS m ORDER BY i",
    "MATCH (x:N), (y:M) WHERE x.i < 12 AND y.i < 12 RETURN x.i AS x, y.i AS y, "
    "VALUE { MATCH p = ANY SHORTEST (x)-[]->+(y) RETURN min(path_length(p)) AS lo } AS lo ORDER BY x, y",
    "MATCH (x:N) WHERE x.i < 50 RETURN x.i AS i, VALUE { MATCH p = SHORTEST 1 GROUPS (x)-[:R]->{1,3}(b) "
    "RETURN count(b) AS c } AS c ORDER BY i",
    "MATCH (x:N)-[:S]->(z) WHERE x.i < 60 RETURN x.i AS i, z.i AS z, VALUE { MATCH p = ANY SHORTEST "
    "(x)-[:R]->+(z) RETURN count(*) AS c } AS c ORDER BY i, z",
    # Left to the other road: a row's values, a path's length tested outside the search, ANY k,
    # SHORTEST 2 (a search that starts from every node whatever is pinned).
    "MATCH (x {i: 4}) RETURN VALUE { MATCH p = ANY SHORTEST (x)-[:R]->+(b:N) RETURN b.i AS b } AS b",
    "MATCH (x:M) WHERE x.i < 40 RETURN x.i AS i, VALUE { MATCH p = ANY 2 (x)-[:R]->{1,3}(b:N) "
    "RETURN count(*) AS c } AS c ORDER BY i",
    "MATCH (x:M) WHERE x.i < 40 RETURN x.i AS i, VALUE { MATCH p = ANY SHORTEST (x)-[:R]->+(b:N) "
    "RETURN max(b.i) AS hi } AS hi ORDER BY i",
    "MATCH (x:N) WHERE EXISTS { MATCH p = ANY SHORTEST (x)-[:R]->+(b {i: 7}) WHERE path_length(p) > 3 } "
    "RETURN count(*) AS c",
    "MATCH (x {i: 8}) RETURN VALUE { MATCH p = SHORTEST 2 PATHS (x)-[:R]->{1,3}(b:N) RETURN count(*) AS c } AS c",
]

CHANGES = [
    "INSERT (:N {i: 1000})",
    "MATCH (a {i: 0}), (b {i: 1000}) INSERT (a)-[:R]->(b), (b)-[:R]->(:M {i: 1001})",
    "MATCH (a {i: 11}) SET a:M",
    "MATCH (a {i: 4})-[e:R]->() DELETE e",
    "MATCH (a {i: 13}) DETACH DELETE a",
]


def graph():
    rnd = random.Random(5)
    nodes = [{"id": f"n{i}", "labels": [["N"], ["N", "M"], ["M"], []][i % 4], "props": {"i": i}} for i in range(N)]
    edges = []
    for j in range(3 * N):
        s, t = rnd.randrange(N), rnd.randrange(N)
        edges.append({"id": f"e{j}", "labels": ["S"] if j % 5 == 0 else ["R"], "endpoints": [f"n{s}", f"n{t}"],
                      "directionality": "~~" if j % 19 == 0 else "->"})
    edges.append({"id": "loop", "labels": ["R"], "endpoints": ["n5", "n5"], "directionality": "->"})
    return {"nodes": nodes, "edges": edges}


def test_pinned_searches_give_the_rows_of_the_batch_road(tmp_path, monkeypatch):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))

    def answered(when, got):
        # Not vacuous: the searches find something, and not everything.
        found = rows_given(got[0])
        assert 0 < len(found) < N // 4, when

    switches_agree(torvel.open(path), monkeypatch, ["TORVEL_DISABLE_SUBQUERY_SEARCH_PIN"], QUERIES, CHANGES, as_is,
                   rows_only=True, then=answered)
