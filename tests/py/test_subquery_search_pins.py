"""A correlated EXISTS or VALUE whose body searches for shortest paths runs once per outer
binding with the shared nodes pinned, where the answer cannot show which end the search started
from or which of several equal paths it kept; otherwise the body runs once over every binding
(TORVEL_DISABLE_SUBQUERY_SEARCH_PIN). Both must give the same rows for every query here, those
the pinned run takes and those it must leave to the other road, on a graph with cycles,
self-loops, undirected edges and two labels, under pending changes and after a save."""
import json
import random

import torvel
from both_ways import as_is, plan_of, rows_given, switches_agree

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


# Searches of at least two edges: a walk may come back through a node (or its start), so the
# least length at or above the lower bound may be longer than the shortest path. Pinned, they run
# over (node, laps) from the pinned end (TORVEL_DISABLE_LAYERED_SEARCH lists the walks instead);
# an unpinned end that reads only its own variable is listed once for all the bindings
# (TORVEL_DISABLE_ENDPOINT_MEMO lists it again each time).
LAYERED = [
    "MATCH (x:N) WHERE EXISTS { MATCH ANY SHORTEST (x)-[:R]->{2,3}(b {i: 7}) } RETURN x.i AS i ORDER BY i",
    "MATCH (x:N) WHERE NOT EXISTS { MATCH ANY SHORTEST (x)-[:R]->{3,5}(b:M WHERE b.i < 30) } RETURN count(*) AS c",
    "MATCH (x) WHERE x.i < 60 RETURN x.i AS i, VALUE { MATCH p = ALL SHORTEST (x)-[:R]->{2,4}(b:N) "
    "RETURN count(*) AS c } AS c, VALUE { MATCH p = ANY SHORTEST (x)-[:R]->{2,4}(b:N) "
    "RETURN sum(path_length(p)) AS s } AS s ORDER BY i",
    "MATCH (x:M) WHERE x.i < 60 RETURN x.i AS i, VALUE { MATCH p = ALL SHORTEST (x)~[]~{2,3}(b) "
    "RETURN count(*) AS c } AS c, VALUE { MATCH p = ALL SHORTEST (b:N)<-[:R]-{2,3}(x) "
    "RETURN count(*) AS c } AS r ORDER BY i",
    "MATCH (x:N) WHERE x.i < 80 RETURN x.i AS i, VALUE { MATCH p = ALL SHORTEST (x)-[]->{2,2}(x) "
    "RETURN count(*) AS c } AS c ORDER BY i",
    "MATCH (x:N) WHERE x.i < 60 RETURN x.i AS i, VALUE { MATCH p = ALL SHORTEST (x)-[:R]->{2,3}(b WHERE b.i > x.i) "
    "RETURN count(*) AS c } AS c ORDER BY i",
    "MATCH (x:M) WHERE x.i < 60 RETURN x.i AS i, VALUE { MATCH p = ALL SHORTEST (x)-[]-{2,3}(b:N) "
    "RETURN count(*) AS c } AS c ORDER BY i",
    "MATCH (x:N), (y:M) WHERE x.i < 14 AND y.i < 14 RETURN x.i AS x, y.i AS y, "
    "VALUE { MATCH p = ALL SHORTEST (x)-[]->{2,4}(y) RETURN count(*) AS c } AS c ORDER BY x, y",
]


def layered_graph():
    g = graph()
    # An undirected self-loop (listed twice among its node's edges) and two parallel edges.
    g["edges"] += [{"id": "uloop", "labels": ["R"], "endpoints": ["n9", "n9"], "directionality": "~~"},
                   {"id": "p1", "labels": ["R"], "endpoints": ["n2", "n3"], "directionality": "->"},
                   {"id": "p2", "labels": ["R"], "endpoints": ["n2", "n3"], "directionality": "->"}]
    return g


def shortest_walks(g, source, lb, ub, label):
    """Per target: (least walk length in [lb, ub], number of walks of that length) over the
    directed edges of `label`, from a search over (node, laps counted up to lb)."""
    out = {}
    for e in g["edges"]:
        if e["labels"] == [label] and e["directionality"] == "->":
            out.setdefault(e["endpoints"][0], []).append(e["endpoints"][1])
    level = {(source, 0): 1}
    seen = {(source, 0)}
    found = {}
    for d in range(1, ub + 1):
        nxt = {}
        for (u, c), n in level.items():
            for v in out.get(u, []):
                s = (v, min(c + 1, lb))
                if s not in seen:
                    nxt[s] = nxt.get(s, 0) + n
        for s, n in nxt.items():
            seen.add(s)
            if s[1] == lb:
                found[s[0]] = (d, n)
        level = nxt
    return found


def test_searches_of_two_edges_or_more_are_pinned(tmp_path, monkeypatch):
    g = layered_graph()
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(g))
    conn = torvel.open(path)
    # The counts and lengths against a search written here, on the graph as imported.
    n_label = {f"n{i}" for i in range(N) if "N" in [["N"], ["N", "M"], ["M"], []][i % 4]}
    want, walks = [], []
    for i in range(60):
        found = {t: v for t, v in shortest_walks(g, f"n{i}", 2, 4, "R").items() if t in n_label}
        want.append({"i": i, "c": sum(n for _, n in found.values()),
                     "s": sum(d for d, _ in found.values()) if found else None})
        walks += [n for _, n in found.values()]
    assert conn.execute(LAYERED[2]) == want
    assert max(walks) > 1 and min(walks) == 1  # targets with one walk and with several
    switches_agree(conn, monkeypatch, ["TORVEL_DISABLE_SUBQUERY_SEARCH_PIN", "TORVEL_DISABLE_LAYERED_SEARCH",
                                       "TORVEL_DISABLE_ENDPOINT_MEMO"], LAYERED, CHANGES, as_is, rows_only=True)


# A search between the bound node and a few nodes a constant fixes runs once from those nodes for
# every binding (SearchBatch in the plan), where the bindings are many more than they are
# (TORVEL_DISABLE_SEARCH_BATCH: a search per binding). Either end fixed, either direction
# written, lower bounds of one and above, counts of walks and lengths, a fixed end of no node.
BATCHED = [
    "MATCH (x:N) WHERE EXISTS { MATCH ANY SHORTEST (x)-[:R]->{2,3}(b:N {i: 5}) } RETURN x.i AS i ORDER BY i",
    "MATCH (x:N) WHERE EXISTS { MATCH ANY SHORTEST (b:N {i: 5})<-[:R]-{2,3}(x) } RETURN x.i AS i ORDER BY i",
    "MATCH (x) WHERE NOT EXISTS { MATCH ANY SHORTEST (b:M WHERE b.i = 6)-[:R]->+(x) } RETURN count(*) AS c",
    "MATCH (x:N) WHERE x.i > 3 AND VALUE { MATCH p = ANY SHORTEST (x)-[:R]->{2,3}(b:N {i: 5}) "
    "RETURN count(*) AS c } > 0 RETURN count(*) AS c",
    "MATCH (x) RETURN x.i AS i, VALUE { MATCH p = ALL SHORTEST (x)-[:R]->{2,4}(b:N {i: 9}) "
    "RETURN count(*) AS c } AS c, VALUE { MATCH p = ANY SHORTEST (x)~[]~{1,3}(b:M {i: 2}) "
    "RETURN sum(path_length(p)) AS s } AS s ORDER BY i",
    "MATCH (x:N) WHERE EXISTS { MATCH ANY SHORTEST (x)-[:R]->{2,3}(b:N {i: 7}) } RETURN count(*) AS c",
]


def test_a_search_to_a_few_fixed_nodes_runs_once_from_them(tmp_path, monkeypatch, capfd):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(layered_graph()))
    conn = torvel.open(path)
    for q in BATCHED:
        assert "SearchBatch at once: " in plan_of(conn, capfd, monkeypatch, q), q
    monkeypatch.delenv("TORVEL_TRACE_PLAN")
    assert 0 < len(conn.execute(BATCHED[0])) < N // 4
    switches_agree(conn, monkeypatch, ["TORVEL_DISABLE_SEARCH_BATCH", "TORVEL_DISABLE_SUBQUERY_SEARCH_PIN"],
                   BATCHED, CHANGES, as_is, rows_only=True)
