"""Quantified path patterns, path modes, path searches and shortest paths."""
import json

import pytest
import torvel


def open_graph(tmp_path, doc):
    path = str(tmp_path / f"g{len(list(tmp_path.iterdir()))}.gdb")
    torvel.import_json_str(path, json.dumps(doc))
    return torvel.open(path)


def node(name):
    return {"id": name, "labels": ["N"], "props": {"name": name}}


def edge(name, src, dst, label="R", directed=True):
    return {"id": name, "labels": [label], "endpoints": [src, dst],
            "directionality": "->" if directed else "~~", "props": {"name": name}}


def graph(nodes, edges):
    return {"nodes": [node(n) for n in nodes], "edges": [edge(*e) for e in edges]}


TRIANGLE = graph("xyz", [("xy", "x", "y"), ("yz", "y", "z"), ("zx", "z", "x")])
# s->a->t, s->b->t, and a direct s->t
DIAMOND = graph("sabt", [("sa", "s", "a"), ("sb", "s", "b"), ("at", "a", "t"), ("bt", "b", "t")])
DIAMOND_DIRECT = graph("sabt", [("sa", "s", "a"), ("sb", "s", "b"), ("at", "a", "t"), ("bt", "b", "t"),
                                ("st", "s", "t")])
# the diamond with edges back to s from a and b (two shortest cycles through s, of two edges)
# and a longer way back through t and u
DIAMOND_BACK = graph("sabtu", [("sa", "s", "a"), ("sb", "s", "b"), ("at", "a", "t"), ("bt", "b", "t"),
                               ("as", "a", "s"), ("bs", "b", "s"), ("tu", "t", "u"), ("us", "u", "s")])
# n has a directed and an undirected self-loop, and one edge to m
LOOPS = graph("nm", [("dl", "n", "n"), ("ul", "n", "n", "R", False), ("nm", "n", "m")])
# p - q - r undirected, with an undirected self-loop at r
UNDIRECTED = graph("pqr", [("pq", "p", "q", "R", False), ("qr", "q", "r", "R", False),
                           ("rl", "r", "r", "R", False)])


def walk(row, path=0):
    """The names of the elements of one path of a row."""
    return "-".join(el["props"]["name"] for el in row["_paths"][path])


def walks(conn, query, limit=0):
    return [walk(r) for r in conn.execute(query, limit)]


@pytest.fixture
def graphs(tmp_path):
    opened = {}

    def get(doc):
        key = id(doc)
        if key not in opened:
            opened[key] = open_graph(tmp_path, doc)
        return opened[key]
    return get


ORDERED = [
    # bounds
    (TRIANGLE, "MATCH (a)-[:R]->{2,1}(b)", []),
    (TRIANGLE, "MATCH (a {name: 'x'})-[:R]->{2,1}(b)", []),
    (TRIANGLE, "MATCH (a)-[:R]->{0,0}(b)", ["x", "y", "z"]),
    # zero-length rows first, then one lap, then two
    (TRIANGLE, "MATCH (a {name: 'x'})-[:R]->{0,2}(b)", ["x", "x-xy-y", "x-xy-y-yz-z"]),
    (TRIANGLE, "MATCH (a {name: 'x'})-[:R]->{2,3}(b)", ["x-xy-y-yz-z", "x-xy-y-yz-z-zx-x"]),
    (TRIANGLE, "MATCH (a {name: 'y'})<-[:R]-{1,2}(b)", ["y-xy-x", "y-xy-x-zx-z"]),
    (TRIANGLE, "MATCH ((a)-[e:R]->(b)){0,2}",
     ["x", "y", "z", "x-xy-y", "y-yz-z", "z-zx-x", "x-xy-y-yz-z", "y-yz-z-zx-x", "z-zx-x-xy-y"]),
    # path modes over an unbounded repetition
    (TRIANGLE, "MATCH TRAIL (a {name: 'x'})-[:R]->+(b)", ["x-xy-y", "x-xy-y-yz-z", "x-xy-y-yz-z-zx-x"]),
    (TRIANGLE, "MATCH SIMPLE (a {name: 'x'})-[:R]->+(b)", ["x-xy-y", "x-xy-y-yz-z", "x-xy-y-yz-z-zx-x"]),
    (TRIANGLE, "MATCH ACYCLIC (a {name: 'x'})-[:R]->+(b)", ["x-xy-y", "x-xy-y-yz-z"]),
    (TRIANGLE, "MATCH ACYCLIC (a {name: 'x'})-[:R]->*(b)", ["x", "x-xy-y", "x-xy-y-yz-z"]),
    # a mode also filters a bounded repetition
    (TRIANGLE, "MATCH TRAIL (a {name: 'x'})-[:R]->{1,5}(b)", ["x-xy-y", "x-xy-y-yz-z", "x-xy-y-yz-z-zx-x"]),
    # shortest paths: the first parent of each node on the way back
    (DIAMOND, "MATCH ANY SHORTEST (s {name: 's'})-[:R]->+(t {name: 't'})", ["s-sa-a-at-t"]),
    (DIAMOND, "MATCH ALL SHORTEST (s {name: 's'})-[:R]->+(t {name: 't'})", ["s-sa-a-at-t", "s-sb-b-bt-t"]),
    (DIAMOND, "MATCH ALL SHORTEST (s {name: 's'})<-[:R]-+(t {name: 't'})", []),
    (DIAMOND, "MATCH ALL SHORTEST (t {name: 't'})<-[:R]-+(s {name: 's'})", ["t-at-a-sa-s", "t-bt-b-sb-s"]),
    (DIAMOND, "MATCH ANY SHORTEST (s {name: 's'})-[:R]->*(t {name: 's'})", ["s"]),
    (DIAMOND, "MATCH ANY SHORTEST (s {name: 's'})-[:R]->{0,1}(t {name: 't'})", []),
    # targets of one source by ascending node id
    (DIAMOND, "MATCH ANY SHORTEST (s {name: 's'})-[:R]->+(t)", ["s-sa-a", "s-sb-b", "s-sa-a-at-t"]),
    (DIAMOND_DIRECT, "MATCH ALL SHORTEST (s {name: 's'})-[:R]->+(t {name: 't'})", ["s-st-t"]),
    (DIAMOND_DIRECT, "MATCH SHORTEST 2 (s {name: 's'})-[:R]->+(t {name: 't'})", ["s-st-t", "s-sa-a-at-t"]),
    (DIAMOND_DIRECT, "MATCH SHORTEST 1 GROUPS (s {name: 's'})-[:R]->+(t {name: 't'})", ["s-st-t"]),
    (DIAMOND_DIRECT, "MATCH SHORTEST 2 GROUPS (s {name: 's'})-[:R]->+(t {name: 't'})",
     ["s-st-t", "s-sa-a-at-t", "s-sb-b-bt-t"]),
    # ANY k keeps the first k of every (start, end)
    (DIAMOND_DIRECT, "MATCH ANY 1 (s {name: 's'})-[:R]->{1,2}(t)", ["s-sa-a", "s-sb-b", "s-st-t"]),
    (DIAMOND_DIRECT, "MATCH ANY 2 (s {name: 's'})-[:R]->{1,2}(t)", ["s-sa-a", "s-sb-b", "s-st-t", "s-sa-a-at-t"]),
    # the mode filters before the search keeps the first
    (TRIANGLE, "MATCH ANY 1 ACYCLIC (a {name: 'x'})-[:R]->{1,3}(b {name: 'x'})", []),
    (TRIANGLE, "MATCH ANY 1 TRAIL (a {name: 'x'})-[:R]->{1,3}(b {name: 'x'})", ["x-xy-y-yz-z-zx-x"]),
    # undirected closed walks: a self-loop, else out and back
    (UNDIRECTED, "MATCH ANY SHORTEST (a {name: 'q'})~[:R]~+(b {name: 'q'})", ["q-pq-p-pq-q"]),
    (UNDIRECTED, "MATCH ALL SHORTEST (a {name: 'q'})~[:R]~+(b {name: 'q'})", ["q-pq-p-pq-q", "q-qr-r-qr-q"]),
    (UNDIRECTED, "MATCH ALL SHORTEST (a {name: 'r'})~[:R]~+(b {name: 'r'})", ["r-rl-r"]),
    (UNDIRECTED, "MATCH ALL SHORTEST (a {name: 'q'})~[:R]~{1,1}(b {name: 'q'})", []),
    (UNDIRECTED, "MATCH ALL SHORTEST (a {name: 'p'})~[:R]~+(b {name: 'r'})", ["p-pq-q-qr-r"]),
]


@pytest.mark.parametrize("doc,query,expected", ORDERED)
@pytest.mark.parametrize("unroll", [True, False])
def test_rows_in_order(graphs, monkeypatch, doc, query, expected, unroll):
    # short repetitions of one anonymous edge are unrolled by the compiler unless switched off
    if not unroll:
        monkeypatch.setenv("TORVEL_DISABLE_REPEAT_UNROLL", "")
    assert walks(graphs(doc), query) == expected


def test_group_variables_bind_lists(graphs):
    rows = graphs(TRIANGLE).execute("MATCH (a {name: 'x'})-[e:R]->{0,2}(b) RETURN e AS e, b.name AS b")
    assert [([x["props"]["name"] for x in r["e"]], r["b"]) for r in rows] == [
        ([], "x"), (["xy"], "y"), (["xy", "yz"], "z")]
    rows = graphs(TRIANGLE).execute("MATCH ((a)-[e:R]->(b)){2} RETURN a AS a, b AS b")
    assert sorted([x["props"]["name"] for x in r["a"]] + [x["props"]["name"] for x in r["b"]]
                  for r in rows) == [["x", "y", "y", "z"], ["y", "z", "z", "x"], ["z", "x", "x", "y"]]


# Every road must give the same rows with the breadth-first search or the seeded forms off.
SAME_BOTH_WAYS = [
    (DIAMOND_DIRECT, "MATCH ANY SHORTEST (s)-[:R]->+(t)"),
    (DIAMOND_DIRECT, "MATCH ALL SHORTEST (s WHERE s.name <> 't')-[:R]->+(t {name: 't'})"),
    (DIAMOND_DIRECT, "MATCH ALL SHORTEST (s {name: 's'})-[:R]->*(t)"),
    (DIAMOND_DIRECT, "MATCH ALL SHORTEST (s WHERE s.name <> 'a')<-[:R]-{0,1}(t)"),
    (TRIANGLE, "MATCH ALL SHORTEST (a {name: 'x'})-[:R]->+(b)"),
    (TRIANGLE, "MATCH ALL SHORTEST (a {name: 'x'})-[:R]->+(b {name: 'x'})"),
    (UNDIRECTED, "MATCH ALL SHORTEST (a)~[:R]~+(b {name: 'q'})"),
    (UNDIRECTED, "MATCH ANY SHORTEST (a {name: 'r'})~[:R]~+(b)"),
    (LOOPS, "MATCH ALL SHORTEST (a {name: 'n'})-[]->+(b)"),
    (LOOPS, "MATCH ALL SHORTEST (a {name: 'n'})~[]~+(b)"),
    (TRIANGLE, "MATCH (a {name: 'x'})-[e:R]->{0,4}(b)"),
    (TRIANGLE, "MATCH (a)-[:R]-{1,3}(b {name: 'y'})"),
    (LOOPS, "MATCH (a {name: 'n'})-[e]-{1,2}(b)"),
    (LOOPS, "MATCH (a {name: 'n'})~[e]~{0,2}(b)"),
    (TRIANGLE, "MATCH TRAIL (a {name: 'y'})-[:R]-+(b)"),
    (LOOPS, "MATCH TRAIL (a)-[]-+(b {name: 'm'})"),
    (DIAMOND_DIRECT, "MATCH SHORTEST 2 GROUPS (a {name: 's'})-[:R]->+(b)"),
    # Directed searches whose start is also an end: the shortest cycle back to the start.
    (TRIANGLE, "MATCH ANY SHORTEST (a {name: 'x'})-[:R]->+(b)"),
    (TRIANGLE, "MATCH ANY SHORTEST (a {name: 'x'})-[:R]->+(b:N)"),
    (TRIANGLE, "MATCH ALL SHORTEST (a)<-[:R]-+(b {name: 'y'})"),
    (TRIANGLE, "MATCH ALL SHORTEST (a:N)-[:R]->{1,2}(b {name: 'z'})"),
    (DIAMOND_BACK, "MATCH ALL SHORTEST (a {name: 's'})-[:R]->+(b)"),
    (DIAMOND_BACK, "MATCH ALL SHORTEST (a WHERE a.name <> 'b')-[:R]->+(b WHERE b.name <> 'a')"),
    (DIAMOND_BACK, "MATCH ANY SHORTEST (a)-[:R]->+(b {name: 'a'})"),
    (DIAMOND_BACK, "MATCH ALL SHORTEST (a {name: 't'})<-[:R]-+(b)"),
    (DIAMOND_BACK, "MATCH ALL SHORTEST (a {name: 's'})-[:R]->{1,2}(b)"),
    (LOOPS, "MATCH ANY SHORTEST (a {name: 'n'})-[]->+(b)"),
    (LOOPS, "MATCH ALL SHORTEST (a)-[]->+(b {name: 'n'})"),
]


def shortest_key(row):
    """ANY SHORTEST may pick another of several equal paths: compare ends and length."""
    p = row["_paths"][0]
    return (p[0]["props"]["name"], p[-1]["props"]["name"], len(p))


@pytest.mark.parametrize("doc,query", SAME_BOTH_WAYS)
@pytest.mark.parametrize("switch", ["TORVEL_DISABLE_SHORTEST_BFS", "TORVEL_DISABLE_SEEDED_REPEAT"])
def test_same_rows_either_road(graphs, monkeypatch, doc, query, switch):
    conn = graphs(doc)
    key = shortest_key if "ANY SHORTEST" in query else walk
    on = sorted(map(key, conn.execute(query)))
    monkeypatch.setenv(switch, "")
    off = sorted(map(key, conn.execute(query)))
    assert on == off
    assert on


@pytest.mark.parametrize("doc,query,expected", [
    (TRIANGLE, "MATCH p = ANY SHORTEST (a {name: 'x'})-[:R]->+(b:N)", (3, 3)),
    (DIAMOND_BACK, "MATCH p = ALL SHORTEST (a {name: 's'})-[:R]->+(b)", (8, 3)),
    (DIAMOND_BACK, "MATCH p = ANY SHORTEST (a)-[:R]->+(b {name: 's'})", (5, 2)),
    (LOOPS, "MATCH p = ANY SHORTEST (a {name: 'n'})-[]->+(b)", (2, 1)),
])
def test_count_and_depth_from_one_node(graphs, monkeypatch, doc, query, expected):
    # the shortest cycle back to the start counts as one of the paths, on either road
    query += " RETURN count(*) AS c, max(path_length(p)) AS d"
    conn = graphs(doc)
    assert [(r["c"], r["d"]) for r in conn.execute(query)] == [expected]
    monkeypatch.setenv("TORVEL_DISABLE_SHORTEST_BFS", "")
    assert [(r["c"], r["d"]) for r in conn.execute(query)] == [expected]


@pytest.mark.parametrize("query", [
    "MATCH ALL SHORTEST (a {name: 'n0'})-[:R]->+(b)",
    "MATCH ANY SHORTEST (a)-[:R]->+(b {name: 'v2'})",
    "MATCH ANY SHORTEST (a:N)-[:R]->+(b:N)",
    "MATCH ALL SHORTEST (a {name: 'v1'})-[:R]->{1,2}(b)",
    "MATCH ALL SHORTEST (a {name: 'v1'})-[:R]->+(b {name: 'n0'})",
    "MATCH ANY SHORTEST (a {name: 'n2'})-[:R]->+(b WHERE b.name <> 'n3')",
])
def test_same_rows_either_road_with_nodes_added(tmp_path, monkeypatch, query):
    # a chain n0->n1->n2->n3 among 100 nodes, closed into a cycle through two nodes added since
    # the file was opened; few nodes reached out of many, and reached nodes that are new
    conn = open_graph(tmp_path, graph([f"n{i}" for i in range(100)],
                                      [(f"e{i}", f"n{i}", f"n{i + 1}") for i in range(3)]))
    conn.execute("MATCH (a {name: 'n3'}) INSERT (a)-[:R {name: 'x1'}]->(:N {name: 'v1'})-[:R {name: 'x2'}]->"
                 "(:N {name: 'v2'})")
    conn.execute("MATCH (a {name: 'v2'}), (b {name: 'n0'}) INSERT (a)-[:R {name: 'x3'}]->(b)")
    key = shortest_key if "ANY SHORTEST" in query else walk
    on = sorted(map(key, conn.execute(query)))
    monkeypatch.setenv("TORVEL_DISABLE_SHORTEST_BFS", "")
    assert sorted(map(key, conn.execute(query))) == on
    assert on


def test_self_loop_is_one_match_per_lap(graphs):
    conn = graphs(LOOPS)
    # n's laps: the directed loop, the undirected loop, n->m; m's: m<-n
    assert sorted(walks(conn, "MATCH (a {name: 'n'})-[e]-{1,1}(b)")) == ["n-dl-n", "n-nm-m", "n-ul-n"]
    assert len(walks(conn, "MATCH (a {name: 'n'})-[e]-{2,2}(b)")) == 2 * 3 + 1
    assert walks(conn, "MATCH (a {name: 'n'})~[e]~{2,2}(b)") == ["n-ul-n-ul-n"]
    assert walks(conn, "MATCH ALL SHORTEST (a {name: 'n'})~[]~+(b {name: 'n'})") == ["n-ul-n"]


def test_trail_over_self_loops_terminates(graphs):
    conn = graphs(LOOPS)
    assert sorted(walks(conn, "MATCH TRAIL (a {name: 'n'})-[]->+(b)")) == [
        "n-dl-n", "n-dl-n-nm-m", "n-nm-m"]


def ladder(n):
    """n diamonds in a row: 2**n shortest paths from d0 to d{n}."""
    nodes = [f"d{i}" for i in range(n + 1)] + [f"u{i}" for i in range(n)] + [f"l{i}" for i in range(n)]
    edges = []
    for i in range(n):
        for side in "ul":
            edges.append((f"{side}{i}a", f"d{i}", f"{side}{i}"))
            edges.append((f"{side}{i}b", f"{side}{i}", f"d{i + 1}"))
    return graph(nodes, edges)


def test_all_shortest_is_capped_and_lazy(tmp_path):
    conn = open_graph(tmp_path, ladder(17))
    query = "MATCH ALL SHORTEST (a {name: 'd0'})-[:R]->+(b {name: 'd17'})"
    assert conn.execute(query + " RETURN count(*) AS c")[0]["c"] == 100000
    # 2**17 paths, of which the first three are listed without the others being built
    rows = conn.execute(query, 3)
    assert [walk(r) for r in rows][:1] == ["-".join(
        x for i in range(17) for x in (f"d{i}", f"u{i}a", f"u{i}", f"u{i}b")) + "-d17"]
    assert len(rows) == 3 and len({walk(r) for r in rows}) == 3
