"""The breadth-first shortest-path search gives the same rows, in the same order, whether a node
pattern at an end keeps every matched row's bindings or makes them again from its variable
(TORVEL_DISABLE_BARE_ENDPOINTS keeps them), and whether a statement's selective search hands
its rows on as found or gathers them first (TORVEL_DISABLE_SELECTED_STREAM), on a graph large enough for ends of hundreds of
nodes, with pending changes (nodes and edges added, edges deleted) and after a save; and the
same paths, as sets, as the search by path length (TORVEL_DISABLE_SHORTEST_BFS)."""
import json
import random

import pytest
import torvel
from both_ways import as_is, quietly, rows_given, rows_of, switches_agree

N = 700


def graph():
    rnd = random.Random(41)
    nodes = [{"id": f"n{i}", "labels": [["N"], ["N", "M"], ["M"], []][i % 4], "props": {"i": i}} for i in range(N)]
    edges = []
    for j in range(3 * N):
        s, t = rnd.randrange(N), rnd.randrange(N)
        edges.append({"id": f"e{j}", "labels": ["R"] if j % 4 else ["S"], "endpoints": [f"n{s}", f"n{t}"],
                      "directionality": "~~" if j % 23 == 0 else "->", "props": {"j": j}})
    edges.append({"id": "loop", "labels": ["R"], "endpoints": ["n5", "n5"], "directionality": "->", "props": {"j": -1}})
    return {"nodes": nodes, "edges": edges}


P = "RETURN a.i AS a, b.i AS b, [x IN nodes(p) | x.i] AS ns, [x IN edges(p) | x.j] AS es"
QUERIES = [
    f"MATCH p = ANY SHORTEST (a {{i: 0}})-[:R]->+(b:N) {P}",
    f"MATCH p = ANY SHORTEST (a {{i: 5}})-[:R]->+(b) {P}",
    f"MATCH p = ANY SHORTEST (a:N WHERE a.i < 30)-[:R]->+(b:M) {P}",
    f"MATCH p = ALL SHORTEST (a:M WHERE a.i < 12)-[:R]->+(b:N WHERE b.i > 600) {P}",
    f"MATCH p = ANY SHORTEST (a)-[:R]->+(b {{i: 7}}) {P}",
    f"MATCH p = ANY SHORTEST (a:N)<-[]-+(b {{i: 9}}) {P}",
    f"MATCH p = ALL SHORTEST (a {{i: 3}})-[]->{{1,3}}(b:N) {P}",
    f"MATCH p = ANY SHORTEST (a {{i: 11}})-[:R]->*(b WHERE b.i > 350) {P}",
    "MATCH p = ANY SHORTEST (a:M WHERE a.i < 40)-[:R]->+(a) RETURN a.i AS a, [x IN nodes(p) | x.i] AS ns",
    f"MATCH p = ANY SHORTEST (a {{i: 2}})~[]~+(b) {P}",
    f"MATCH p = ANY SHORTEST (a:N WHERE a.i < 300)-[:S]->+(b:N WHERE b.i < 300) {P}",
    "MATCH p = ANY SHORTEST (a {i: 0})-[:R]->+(b:N) RETURN count(*) AS c, max(path_length(p)) AS d",
    "MATCH (x {i: 4}) MATCH p = ANY SHORTEST (x)-[:R]->+(b:M) RETURN x.i AS x, b.i AS b, path_length(p) AS l",
    f"MATCH p = ANY SHORTEST (a {{i: 0}})-[:R]->+(b:N) {P} LIMIT 7",
    "MATCH p = ANY SHORTEST (a {i: 0})-[:R]->+(b:N) RETURN b.i AS bi, path_length(p) AS l ORDER BY l DESC, bi "
    "LIMIT 9",
    "MATCH p = ALL SHORTEST (a:M WHERE a.i < 12)-[:R]->+(b:N) RETURN DISTINCT b.i AS b",
    "MATCH p = ANY SHORTEST (a:M WHERE a.i < 12)-[:R]->+(b:N) RETURN a.i AS a, count(*) AS c, "
    "max(path_length(p)) AS m GROUP BY a.i",
    # A subquery evaluated for each row while the search that gives the rows is still running.
    "MATCH p = ANY SHORTEST (a {i: 0})-[:R]->+(b:N) RETURN b.i AS b, "
    "EXISTS { MATCH ANY SHORTEST (b)-[:R]->{1,2}(c {i: 5}) } AS e",
    "MATCH (a {i: 0}) WHERE EXISTS { MATCH ANY SHORTEST (a)-[:R]->+(c {i: 5}) } RETURN a.i AS a",
    "MATCH p = ANY SHORTEST (a {i: 0})-[:R]->+(b) RETURN b",
]

CHANGES = [
    "INSERT (:N {i: 1000})",
    "MATCH (a {i: 0}), (b {i: 1000}) INSERT (a)-[:R {j: 5000}]->(b)",
    "MATCH (a {i: 1000}), (b {i: 7}) INSERT (b)-[:R {j: 5001}]->(a), (a)-[:R {j: 5002}]->(:M {i: 1001})",
    "MATCH (a {i: 0})-[e:R]->(b) WHERE e.j < 900 DELETE e",
]


def test_ends_made_again_give_the_rows_they_kept(tmp_path, monkeypatch):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    conn = torvel.open(path)

    def reached(when, got):
        assert all(rows_given(a) for q, a in zip(QUERIES, got) if "i: 0}" in q), when

    switches_agree(conn, monkeypatch, ["TORVEL_DISABLE_BARE_ENDPOINTS", "TORVEL_DISABLE_SELECTED_STREAM"], QUERIES,
                   CHANGES, as_is, rows_only=True, then=reached)
    # Against the search by path length, which may pick another of equal paths: ends and lengths.
    others = dict(rows_of(conn, monkeypatch, "TORVEL_DISABLE_SHORTEST_BFS", QUERIES))
    for q, rows in rows_of(conn, monkeypatch, None, QUERIES):
        if P not in q or "LIMIT" in q:
            continue
        other = others[q]
        key = (lambda r: (r["a"], r["b"], len(r["ns"]))) if "ANY" in q else (lambda r: json.dumps(r, sort_keys=True))
        assert sorted(map(key, rows)) == sorted(map(key, other)), q


def small_graph():
    """A smaller graph with what an edge of any direction meets: directed and undirected
    parallel edges both ways between two nodes, and a directed and an undirected self-loop."""
    g = graph()
    g["nodes"] = g["nodes"][:300]
    g["edges"] = [e for e in g["edges"] if all(int(x[1:]) < 300 for x in e["endpoints"])]
    extra = [("n1", "n2", "~~"), ("n1", "n2", "~~"), ("n1", "n2", "->"), ("n2", "n1", "->"), ("n6", "n6", "~~"),
             ("n5", "n5", "->")]
    g["edges"] += [{"id": f"x{k}", "labels": ["R"], "endpoints": [s, t], "directionality": d, "props": {"j": 9000 + k}}
                   for k, (s, t, d) in enumerate(extra)]
    return g


C = "RETURN a.i AS a, [x IN nodes(p) | x.i] AS ns, [x IN edges(p) | x.j] AS es"
ANY_DIRECTION = [
    f"MATCH p = ANY SHORTEST (a {{i: 0}})-[:R]-+(b:N) {P}",
    f"MATCH p = ALL SHORTEST (a {{i: 1}})-[]-+(b:N WHERE b.i < 150) {P}",
    f"MATCH p = ALL SHORTEST (a:M WHERE a.i < 40)-[:R]-{{1,3}}(b {{i: 2}}) {P}",
    f"MATCH p = ANY SHORTEST (a {{i: 7}})-[:S]-*(b:M) {P}",
    # Closed walks: a self-loop, else out and back along any edge between the two nodes.
    f"MATCH p = ALL SHORTEST (a WHERE a.i < 12)-[:R]-+(a) {C}",
    f"MATCH p = ALL SHORTEST (a WHERE a.i < 12)~[:R]~+(a) {C}",
    f"MATCH p = ANY SHORTEST (a WHERE a.i < 12)-[]-+(a) RETURN a.i AS a, path_length(p) AS l",
    "MATCH p = ANY SHORTEST (a {i: 0})-[:R]-+(b:N) RETURN count(*) AS c, max(path_length(p)) AS d",
]


def test_searches_over_edges_of_any_direction_find_the_walks_of_the_search_by_length(tmp_path, monkeypatch):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(small_graph()))
    conn = torvel.open(path)
    switches_agree(conn, monkeypatch, ["TORVEL_DISABLE_BARE_ENDPOINTS"], ANY_DIRECTION, CHANGES, as_is, rows_only=True)
    got = dict(rows_of(conn, monkeypatch, None, ANY_DIRECTION))
    others = dict(rows_of(conn, monkeypatch, "TORVEL_DISABLE_SHORTEST_BFS", ANY_DIRECTION))
    for q in ANY_DIRECTION:
        rows, other = got[q], others[q]
        assert rows, q
        if "ANY" in q and P in q:
            key = lambda r: (r["a"], r["b"], len(r["ns"]))  # noqa: E731 - another of equal paths may be kept
        else:
            key = lambda r: json.dumps(r, sort_keys=True)  # noqa: E731
        assert sorted(map(key, rows)) == sorted(map(key, other)), q
    # Between n1 and n2: two undirected edges, and a directed one each way.
    cycles = {json.dumps(r["es"]) for r in got[ANY_DIRECTION[5]] if r["a"] == 1}
    assert cycles == {json.dumps([x, y]) for x in (9000, 9001) for y in (9000, 9001)}
    assert len([r for r in got[ANY_DIRECTION[4]] if r["ns"] == [1, 2, 1]]) == 16
    assert {r["a"]: r["l"] for r in got[ANY_DIRECTION[6]]}[5] == 1


W = "RETURN a.i AS a, b.i AS b, [x IN nodes(p) | x.i] AS ns, [x IN edges(p) | x.j] AS es"
K_PATHS = [
    f"MATCH p = SHORTEST 2 PATHS (a {{i: 1}})-[:R]->+(b:N) {W}",
    f"MATCH p = SHORTEST 3 PATHS (a:M WHERE a.i < 30)-[:R]-{{1,4}}(b {{i: 2}}) {W}",
    f"MATCH p = SHORTEST 2 PATHS (a {{i: 1}})~[]~*(b) {W}",
    f"MATCH p = SHORTEST 5 PATHS (a {{i: 1}})-[]-+(b {{i: 2}}) {W}",
    f"MATCH p = SHORTEST 2 PATHS (a {{i: 5}})<-[]-{{0,3}}(b:N) {W}",
    f"MATCH p = SHORTEST 3 PATHS (b:N WHERE b.i < 60)-[:R]->+(a {{i: 2}}) {W}",
    f"MATCH p = SHORTEST 3 PATHS (a {{i: 6}})~[]~{{1,2}}(b) {W}",
    f"MATCH p = SHORTEST 3 PATHS (a {{i: 5}})-[]-{{1,2}}(b) {W}",
    "MATCH p = SHORTEST 4 PATHS (a WHERE a.i < 12)-[:R]->+(a) "
    "RETURN a.i AS a, a.i AS b, [x IN nodes(p) | x.i] AS ns, [x IN edges(p) | x.j] AS es",
]


def test_shortest_k_paths_reach_each_node_k_times(tmp_path, monkeypatch):
    """SHORTEST k PATHS reaches each node by up to k walks (TORVEL_DISABLE_SHORTEST_WALKS takes
    the search by path length). Either may keep another of several walks of one length: per pair
    of ends, the same number of walks of the same lengths, each a walk of the graph, none twice."""
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(small_graph()))
    conn = torvel.open(path)

    def lengths(rows):
        out = {}
        for r in rows:
            assert len(r["ns"]) == len(r["es"]) + 1 and sorted([r["ns"][0], r["ns"][-1]]) == sorted([r["a"], r["b"]])
            out.setdefault((r["a"], r["b"]), []).append(r["es"])
        for walks in out.values():
            assert len({json.dumps(w) for w in walks}) == len(walks)
        return {pair: sorted(len(w) for w in walks) for pair, walks in out.items()}

    for when in ["stored"] + CHANGES + ["saved"]:
        if when == "saved":
            conn.save()
        elif when != "stored":
            quietly(conn, when)
        fast = dict(rows_of(conn, monkeypatch, None, K_PATHS))
        slow = dict(rows_of(conn, monkeypatch, "TORVEL_DISABLE_SHORTEST_WALKS", K_PATHS))
        for q in K_PATHS:
            assert fast[q], (when, q)
            assert lengths(fast[q]) == lengths(slow[q]), (when, q)
    # Between n1 and n2: two undirected edges and a directed one each way, each a walk of one edge.
    walks = [r["es"] for r in conn.execute(K_PATHS[3])]
    assert len(walks) == 5 and sorted(w for w in walks if len(w) == 1) == [[9000], [9001], [9002], [9003]]


MEET = [
    f"MATCH p = ANY SHORTEST (a {{i: 1}})-[:R]->+(b {{i: 2}}) {P}",
    f"MATCH p = ANY SHORTEST (a {{i: 3}})-[:R]->+(b {{i: 250}}) {P}",
    f"MATCH p = ANY SHORTEST (a {{i: 250}})<-[:R]-+(b {{i: 3}}) {P}",
    f"MATCH p = ANY SHORTEST (a {{i: 7}})-[]-+(b {{i: 120}}) {P}",
    f"MATCH p = ANY SHORTEST (a {{i: 7}})~[]~+(b {{i: 9}}) {P}",
    f"MATCH p = ANY SHORTEST (a {{i: 10}})-[:R]-{{1,3}}(b {{i: 200}}) {P}",
    f"MATCH p = ANY SHORTEST (a {{i: 10}})-[:R]-{{0,9}}(b:M {{i: 201}}) {P}",
    f"MATCH p = ANY SHORTEST (a:N {{i: 12}})-[:S]->*(b WHERE b.i = 40) {P}",
    f"MATCH p = ANY SHORTEST (a {{i: 5}})-[:R]->+(b {{i: 5}}) {P}",
]


def test_searches_between_two_nodes_meet_in_the_middle(tmp_path, monkeypatch):
    """ANY SHORTEST between two single nodes searches from both ends until they meet
    (TORVEL_DISABLE_SHORTEST_MEET: from one end). Another of the shortest paths may be kept: the
    same ends and length, and a path of the graph that follows the pattern's direction."""
    g = graph()
    g["edges"] += [e for e in small_graph()["edges"] if e["id"].startswith("x")]
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(g))
    conn = torvel.open(path)
    ends = {e["props"]["j"]: (int(e["endpoints"][0][1:]), int(e["endpoints"][1][1:]), e["directionality"])
            for e in g["edges"]}

    def follows(q, r):
        for k, j in enumerate(r["es"]):
            x, y = r["ns"][k], r["ns"][k + 1]
            s, t, d = ends[j]
            if "]->" in q:
                assert d == "->" and (s, t) == (x, y), q
            elif "<-[" in q:
                assert d == "->" and (s, t) == (y, x), q
            elif "~[" in q:
                assert d == "~~" and {s, t} == {x, y}, q
            else:
                assert {s, t} == {x, y}, q

    found = longest = 0
    for when in ["stored"] + CHANGES[:2] + ["saved"]:
        if when == "saved":
            conn.save()
        elif when != "stored":
            quietly(conn, when)
        fast = dict(rows_of(conn, monkeypatch, None, MEET))
        slow = dict(rows_of(conn, monkeypatch, "TORVEL_DISABLE_SHORTEST_MEET", MEET))
        for q in MEET:
            key = lambda r: (r["a"], r["b"], len(r["ns"]))  # noqa: E731
            assert sorted(map(key, fast[q])) == sorted(map(key, slow[q])), (when, q)
            for r in fast[q]:
                if when == "stored":
                    follows(q, r)
                longest = max(longest, len(r["es"]))
            found += len(fast[q])
    assert found >= 2 * len(MEET) and longest >= 4, (found, longest)


MEASURED = [
    "MATCH p = ANY SHORTEST (a {i: 3})-[:R]->+(b {i: 250}) RETURN count(*) AS c, min(path_length(p)) AS lo, "
    "max(path_length(p)) AS hi, avg(path_length(p)) AS m",
    "MATCH p = ANY SHORTEST (a {i: 250})<-[:R]-{1,4}(b {i: 3}) RETURN count(*) AS c, sum(path_length(p)) AS s",
    "MATCH p = ALL SHORTEST (a {i: 7})-[:R]->+(b {i: 120}) RETURN min(path_length(p)) AS lo, max(path_length(p)) AS hi",
    "MATCH p = ALL SHORTEST (a:N WHERE a.i < 30)-[:R]->+(b:M WHERE b.i < 30) "
    "RETURN min(path_length(p)) AS lo, max(path_length(p)) AS hi",
    "MATCH p = ALL SHORTEST (a:N WHERE a.i < 30)-[:R]->+(b:M WHERE b.i < 30) RETURN count(*) AS c",
    "MATCH p = ANY SHORTEST (a {i: 3})~[]~+(b {i: 698}) RETURN count(*) AS c, min(path_length(p)) AS lo",
    "MATCH p = ALL SHORTEST (a {i: 3})-[:R]-+(b {i: 250}) RETURN min(path_length(p)) AS lo, max(path_length(p)) AS hi",
    "MATCH p = ANY SHORTEST (a {i: 3})-[]-{2,5}(b {i: 40}) RETURN count(*) AS c, avg(path_length(p)) AS m",
]


def test_lengths_between_two_nodes_meet_in_the_middle(tmp_path, monkeypatch):
    """Counts and lengths of a search between two nodes, and the least and greatest lengths over
    ALL SHORTEST (as those of ANY SHORTEST), as the rows of the paths give them."""
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    switches_agree(torvel.open(path), monkeypatch, ["TORVEL_DISABLE_SHORTEST_MEET", "TORVEL_DISABLE_SHORTEST_DEPTHS"],
                   MEASURED, CHANGES, as_is, rows_only=True)
