"""Filtered NEAREST: a WHERE on the searched node and a WHERE through an edge, on every road.

The lone node pattern under a WHERE is ranked asking the condition of a node only when the
stream offers it; the same MATCH written as two statements takes the road that evaluates the
whole MATCH part first. Both must give the same rows, and the exact source the brute force.
"""
import json
import math
import struct
import warnings

import pytest
import torvel

import vector_sidecar as vs

N_ITEMS, N_CATS = 40, 5


def vec(i):
    # A spiral: no two items at the same distance from the query vectors below.
    a = 0.37 * i
    r = 0.2 + 0.05 * i
    return [r * math.cos(a), r * math.sin(a)]


def item_k(i):
    # Items 5 and 17 have no k: the comparison is null and drops them.
    return None if i in (5, 17) else i % 10


GRAPH = {
    "nodes": [{"id": f"i{i}", "labels": ["Item"],
               "props": {"id": i} | ({} if item_k(i) is None else {"k": item_k(i)})} for i in range(N_ITEMS)]
    + [{"id": f"c{c}", "labels": ["Cat"], "props": {"id": 100 + c, "k": c}} for c in range(N_CATS)],
    "edges": [{"id": f"e{i}", "labels": ["R"], "endpoints": [f"i{i}", f"c{(i * 3) % N_CATS}"], "directionality": "->"}
              for i in range(N_ITEMS)]
    # Two items with a second category: two rows each through the edge.
    + [{"id": f"x{i}", "labels": ["R"], "endpoints": [f"i{i}", f"c{(i + 1) % N_CATS}"], "directionality": "->"}
       for i in (4, 9)],
}
ROWS = {i: vec(i) for i in range(N_ITEMS)}
# A sparse single-layer graph (ring and chords): the stream is approximate, not a full scan.
HNSW = (0, [[sorted({(i + 1) % N_ITEMS, (i - 1) % N_ITEMS, (i + 7) % N_ITEMS, (i - 7) % N_ITEMS})]
            for i in range(N_ITEMS)])
QUERY_VECTORS = ["[0.3, 0.1]", "[-1.1, 0.9]", "[1.9, -0.4]"]


@pytest.fixture
def conn(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    vs.write(path, "emb", vs.encode("emb", ROWS, vs.fingerprint(N_ITEMS + N_CATS, N_ITEMS + 2), hnsw=HNSW))
    return torvel.open(path)


def run(conn, monkeypatch, q, strategy="post", source="hnsw"):
    monkeypatch.setenv("TORVEL_VEC_STRATEGY", strategy)
    monkeypatch.setenv("TORVEL_VEC_SOURCE", source)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return conn.execute(q)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def brute(q, ids, k):
    """(id, squared L2 distance) of the k nearest of `ids`, nearest first."""
    qv = json.loads(q)
    dist = {i: sum((f32(a) - f32(b)) ** 2 for a, b in zip(vec(i), qv)) for i in ids}
    return sorted(dist.items(), key=lambda p: p[1])[:k]


# (condition on n, the items it keeps)
NODE_FILTERS = [
    ("n.k < 9", lambda i: item_k(i) is not None and item_k(i) < 9),
    ("n.k < 5", lambda i: item_k(i) is not None and item_k(i) < 5),
    ("n.k < 1", lambda i: item_k(i) == 0),
    ("n.k = 3 OR n.id > 36", lambda i: item_k(i) == 3 or i > 36),
    # Division by zero at k = 4 fails to evaluate: those rows are dropped, not an error.
    ("10 / (n.k - 4) > 2", lambda i: item_k(i) is not None and item_k(i) != 4 and 10 // (item_k(i) - 4) > 2),
    ("n.k > 99", lambda i: False),
]
ROADS = [(s, src) for s in ("post", "pre", "interleave", "memo") for src in ("hnsw", "globalsort", "localsort")]


@pytest.mark.parametrize("cond, keeps", NODE_FILTERS)
@pytest.mark.parametrize("k, rows_mode", [(3, False), (10, True), (50, False)])
def test_a_where_on_the_searched_node_keeps_the_rows_of_the_whole_match(conn, monkeypatch, cond, keeps, k,
                                                                        rows_mode):
    rows = " ROWS" if rows_mode else ""
    for q in QUERY_VECTORS:
        one = f"MATCH (n:Item) WHERE {cond} NEAREST {k}{rows} n.emb TO {q} AS d RETURN n.id AS id, d"
        # The same MATCH part as two statements: evaluated whole before it is ranked.
        whole = f"MATCH (n:Item) MATCH (n) WHERE {cond} NEAREST {k}{rows} n.emb TO {q} AS d RETURN n.id AS id, d"
        exact = brute(q, [i for i in range(N_ITEMS) if keeps(i)], k)
        for strategy, source in ROADS:
            got = run(conn, monkeypatch, one, strategy, source)
            assert got == run(conn, monkeypatch, whole, strategy, source), (strategy, source, q)
            if source != "hnsw":
                assert [r["id"] for r in got] == [i for i, _ in exact], (strategy, source, q)
                assert [r["d"] for r in got] == pytest.approx([d for _, d in exact], rel=1e-5)


EDGE_FILTERS = [("c.k < 4", 4), ("c.k < 2", 2), ("c.k < 1", 1)]


@pytest.mark.parametrize("cond, below", EDGE_FILTERS)
@pytest.mark.parametrize("k, rows_mode", [(3, False), (6, True), (50, False)])
def test_a_where_through_an_edge_gives_the_same_rows_on_every_road(conn, monkeypatch, cond, below, k, rows_mode):
    rows = " ROWS" if rows_mode else ""
    for q in QUERY_VECTORS:
        text = (f"MATCH (n:Item)-[:R]->(c:Cat) WHERE {cond} NEAREST {k}{rows} n.emb TO {q} AS d "
                "RETURN n.id AS id, c.k AS ck, d")
        cats = {i: [(i * 3) % N_CATS] + ([(i + 1) % N_CATS] if i in (4, 9) else []) for i in range(N_ITEMS)}
        keep = [i for i in range(N_ITEMS) if any(c < below for c in cats[i])]
        exact = brute(q, keep, N_ITEMS)
        exact_rows = [(i, c) for i, _ in exact for c in sorted(cats[i]) if c < below]
        # The same MATCH part as two statements: evaluated whole before it is ranked.
        whole = (f"MATCH (n:Item)-[:R]->(c:Cat) WHERE {cond} MATCH (n) NEAREST {k}{rows} n.emb TO {q} AS d "
                 "RETURN n.id AS id, c.k AS ck, d")
        want = run(conn, monkeypatch, text, "post", "globalsort")
        for strategy, source in ROADS:
            got = run(conn, monkeypatch, text, strategy, source)
            if strategy == "post":
                assert got == run(conn, monkeypatch, whole, strategy, source), (source, q)
            if source == "hnsw":
                assert got == run(conn, monkeypatch, text, "post", "hnsw"), (strategy, q)
                continue
            assert sorted(map(str, got)) == sorted(map(str, want)), (strategy, source, q)
        # The exact road against brute force: the nearest items, each with all its rows.
        if rows_mode:
            assert sorted((r["id"], r["ck"]) for r in want) == sorted(exact_rows[:k])
        else:
            nearest = [i for i, _ in exact[:k]]
            assert [r["id"] for r in want] == [i for i in nearest for c in cats[i] if c < below]


def test_a_where_through_an_edge_sees_pending_changes(conn, monkeypatch):
    run(conn, monkeypatch, "MATCH (n:Item {id: 2}), (c:Cat {k: 0}) INSERT (n)-[:R]->(c)")
    run(conn, monkeypatch, "MATCH (n:Item {id: 6})-[r:R]->(c:Cat) DELETE r")
    run(conn, monkeypatch, "MATCH (c:Cat {k: 3}) SET c.k = 0")
    run(conn, monkeypatch, "MATCH (n:Item {id: 12}) REMOVE n:Item")
    for q in QUERY_VECTORS:
        for k, rows in ((3, ""), (6, " ROWS"), (50, "")):
            text = (f"MATCH (n:Item)-[:R]->(c:Cat) WHERE c.k < 1 NEAREST {k}{rows} n.emb TO {q} AS d "
                    "RETURN n.id AS id, c.k AS ck, d")
            whole = (f"MATCH (n:Item)-[:R]->(c:Cat) WHERE c.k < 1 MATCH (n) NEAREST {k}{rows} n.emb TO {q} AS d "
                     "RETURN n.id AS id, c.k AS ck, d")
            cats = {i: [(i * 3) % N_CATS] + ([(i + 1) % N_CATS] if i in (4, 9) else []) + ([0] if i == 2 else [])
                    for i in range(N_ITEMS) if i not in (6, 12)}
            keep = [i for i, cs in cats.items() if any(c in (0, 3) for c in cs)]
            nearest = [i for i, _ in brute(q, keep, N_ITEMS)]
            want = [i for i in nearest for c in cats[i] if c in (0, 3)][:k if rows else None]
            if not rows:
                want = [i for i in nearest[:k] for c in cats[i] if c in (0, 3)]
            for source in ("hnsw", "globalsort"):
                got = run(conn, monkeypatch, text, "post", source)
                assert got == run(conn, monkeypatch, whole, "post", source), (source, q, k)
                if source == "globalsort":
                    assert [r["id"] for r in got] == want, (q, k)


def test_a_where_on_the_searched_node_sees_pending_changes(conn, monkeypatch):
    run(conn, monkeypatch, "MATCH (n:Item) WHERE n.id IN [1, 11, 21] SET n.k = 0")
    run(conn, monkeypatch, "MATCH (n:Item {id: 10}) REMOVE n:Item")
    run(conn, monkeypatch, "MATCH (n:Item {id: 20}) REMOVE n.k")
    run(conn, monkeypatch, "MATCH (c:Cat {k: 0}) SET c:Item")
    for q in QUERY_VECTORS:
        for k in (3, 8):
            one = f"MATCH (n:Item) WHERE n.k < 1 NEAREST {k} n.emb TO {q} AS d RETURN n.id AS id, d"
            whole = f"MATCH (n:Item) MATCH (n) WHERE n.k < 1 NEAREST {k} n.emb TO {q} AS d RETURN n.id AS id, d"
            keep = [i for i in range(N_ITEMS) if (item_k(i) == 0 or i in (1, 11, 21)) and i not in (10, 20)]
            exact = [i for i, _ in brute(q, keep, k)]
            for strategy, source in ROADS:
                got = run(conn, monkeypatch, one, strategy, source)
                assert got == run(conn, monkeypatch, whole, strategy, source), (strategy, source, q)
                if source != "hnsw":
                    assert [r["id"] for r in got] == exact, (strategy, source, q)


BIG = 4500


@pytest.fixture
def big(tmp_path):
    # Enough nodes that a walk finding fewer matches than k gives up asking node by node.
    path = str(tmp_path / "big.gdb")
    nodes = [{"id": f"i{i}", "labels": ["Item"], "props": {"id": i, "k": i % 1500}} for i in range(BIG)]
    nodes += [{"id": f"c{c}", "labels": ["Cat"], "props": {"k": c}} for c in range(N_CATS)]
    edges = [{"id": f"e{i}", "labels": ["R"], "endpoints": [f"i{i}", f"c{0 if i % 1500 == 7 else 1 + i % 4}"],
              "directionality": "->"} for i in range(BIG)]
    torvel.import_json_str(path, json.dumps({"nodes": nodes, "edges": edges}))
    rows = {i: vec(i % 997) for i in range(BIG)}
    hnsw = (0, [[sorted({(i + d) % BIG for d in (1, -1, 31, -31, 577, -577)})] for i in range(BIG)])
    vs.write(path, "emb", vs.encode("emb", rows, vs.fingerprint(BIG + N_CATS, BIG), hnsw=hnsw))
    return torvel.open(path)


@pytest.mark.parametrize("shape", [
    "MATCH (n:Item) WHERE n.k {cmp} MATCH",
    "MATCH (n:Item)-[:R]->(c:Cat) WHERE c.k {ccmp} MATCH",
])
@pytest.mark.parametrize("k", [2, 5])
def test_fewer_matches_than_the_walk_can_afford_to_ask_keep_their_rows(big, monkeypatch, shape, k):
    # Three items match (k = 7); with k = 5 the walk runs out of them.
    for q in QUERY_VECTORS:
        head = shape.format(cmp="= 7", ccmp="= 0")
        one = head.replace(" MATCH", "") + f" NEAREST {k} n.emb TO {q} AS d RETURN n.id AS id, d"
        whole = head + f" (n) NEAREST {k} n.emb TO {q} AS d RETURN n.id AS id, d"
        for source in ("hnsw", "globalsort"):
            got = run(big, monkeypatch, one, "post", source)
            assert got == run(big, monkeypatch, whole, "post", source), (source, q)
            assert len(got) == min(k, 3)
            if source == "globalsort":
                want = sorted(brute(q, [7 % 997, 1507 % 997, 3007 % 997], 3), key=lambda p: p[1])
                assert [r["d"] for r in got] == pytest.approx([d for _, d in want][:k], rel=1e-5)
