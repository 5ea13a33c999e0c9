"""An aggregated RETURN over one edge pattern walks each first node's adjacency instead of listing
rows (off with TORVEL_DISABLE_EDGE_AGGREGATE). It must give exactly the rows of the row stream,
in the same order: groups in the order the stream meets them (which depends on the variable the
join binds first, so the graph has edge labels that fan in and fan out), items read on each
group's first row, float texts of averages, NULLs and absent values, values of mixed kinds,
floats and huge integers (taken in the order of the stream's rows), in both directions, on the
stored graph, under pending changes and after a save."""
import json
import shutil
import sys
import warnings

import pytest
import torvel
from both_ways import by_cells, roads_agree, two_copies

N = 600
SWITCH = "TORVEL_DISABLE_EDGE_AGGREGATE"


def x_value(i):
    return [i, i / 4, f"t{i % 13}", i % 2 == 0, None, -i][i % 6]


def graph():
    nodes = []
    for i in range(N):
        props = {"id": i, "age": (i * 37) % 90, "g": (i * 5) % 7, "f": i / 3, "z": [0.0, -0.0, 1.5][i % 3],
                 "big": (2 ** 62 + i) * (-1 if i % 2 else 1), "name": f"n{i % 40}",
                 "u": i % 400}
        if x_value(i) is not None:
            props["x"] = x_value(i)
        if i % 4:
            props["k3"] = i % 3
        if i % 9 == 0:
            del props["age"]
        nodes.append({"id": f"n{i}", "labels": [["P"], ["P", "Q"], ["Q"], ["P"]][i % 4], "props": props})
    edges = []
    # K fans in: every node points at a few hubs, so the join binds the far end first.
    for j in range(3 * N):
        s, t = (j * 7 + 3) % N, [5, 17, 250, 598, 33, 101][(j * 11) % 6]
        edges.append({"id": f"k{j}", "labels": ["K"], "endpoints": [f"n{s}", f"n{t}"], "directionality": "->",
                      "props": {"w": j % 5}})
    # L fans out: a few nodes point at many, so the join binds the near end first.
    for j in range(3 * N):
        s, t = [400, 7, 123, 302][j % 4], (j * 13 + 1) % N
        edges.append({"id": f"l{j}", "labels": ["L"], "endpoints": [f"n{s}", f"n{t}"], "directionality": "->",
                      "props": {"w": [j % 3, 1.5, "x"][j % 7 % 3]}})
    # Parallel edges, self-loops and an undirected edge.
    for j, (s, t) in enumerate([(3, 5), (3, 5), (8, 8), (17, 17), (400, 9), (400, 9)]):
        edges.append({"id": f"p{j}", "labels": ["K", "L"][j % 2:j % 2 + 1], "endpoints": [f"n{s}", f"n{t}"],
                      "directionality": "->"})
    edges.append({"id": "u", "labels": ["K"], "endpoints": ["n4", "n5"], "directionality": "~~"})
    return {"nodes": nodes, "edges": edges}


SHAPES = [
    "RETURN a.g AS g, count(*) AS c, avg(b.age) AS m GROUP BY a.g",
    "RETURN a.g AS g, count(*) AS c, sum(b.age) AS s, min(b.age) AS lo, max(b.age) AS hi, count(b.age) AS n GROUP BY a.g",
    "RETURN a.k3 AS k, a.g AS g, count(*) AS c, avg(b.g) AS m GROUP BY a.k3, a.g",
    "RETURN a.x AS x, count(*) AS c, count(b.x) AS n GROUP BY a.x",
    "RETURN a.age AS age, count(*) AS c, avg(b.age) AS m GROUP BY a.age",
    "RETURN a.x AS x, max(b.x) AS m, count(b.x) AS n GROUP BY a.x",
    "RETURN a.big AS k, count(b.big) AS n GROUP BY a.big",
    "RETURN a.g AS g, avg(b.x) AS m, max(b.x) AS hi GROUP BY a.g",
    "RETURN a.g AS g, avg(b.f) AS m, sum(b.f) AS s GROUP BY a.g",
    "RETURN a.k3 AS k, avg(b.big) AS m GROUP BY a.k3",
    "RETURN a.k3 AS k, sum(b.big) AS s, min(b.big) AS lo, max(b.big) AS hi GROUP BY a.k3",
    "RETURN a.z AS z, count(*) AS c GROUP BY a.z",
    "RETURN a.g AS g, sum(a.age) AS s, max(a.age) AS hi, count(a.k3) AS n, avg(a.age) AS m GROUP BY a.g",
    # The first node's values taken once per node for all its rows: wide, absent, of other kinds.
    "RETURN a.g AS g, min(a.big) AS lo, max(a.big) AS hi, sum(a.big) AS s, count(a.x) AS n GROUP BY a.g",
    "RETURN count(*) AS c, min(a.x) AS lo, max(a.age) AS hi, avg(a.f) AS m",
    "RETURN a.k3 AS k, sum(a.k3) AS s, count(a.age) AS n, min(a.u) AS lo GROUP BY a.k3",
    # Extremes of the far ends' small integers, some absent.
    "RETURN a.g AS g, min(b.age) AS lo, max(b.age) AS hi, min(b.k3) AS klo GROUP BY a.g",
    "RETURN max(b.age) AS hi, min(b.k3) AS lo, count(*) AS c",
    "RETURN a, count(*) AS c",
    "RETURN a.g AS g, a.name AS n, count(*) AS c GROUP BY a.g",
    "RETURN count(*) AS c, avg(b.age) AS m, min(b.id) AS lo",
    "RETURN a.id AS id, count(*) AS d GROUP BY a.id ORDER BY d DESC, id LIMIT 10",
    "RETURN a.id AS id, count(*) AS d GROUP BY a.id ORDER BY d LIMIT 3",
    "RETURN a.id AS id, count(*) AS d GROUP BY a.id ORDER BY d DESC LIMIT 4",
    "RETURN a.g AS g, count(*) AS c GROUP BY a.g ORDER BY a.g DESC",
    "RETURN a.g AS g, count(*) AS c GROUP BY a.g LIMIT 3",
    "RETURN a.g AS g, count(*) AS c GROUP BY a.g ORDER BY a.name, c LIMIT 4",
    # Counts alone per key: keys unique at first and repeated late (u), of mixed kinds, wide,
    # absent, with ties at the limit, an item read from the group's first row, no order.
    "RETURN a.u AS u, count(*) AS c GROUP BY a.u ORDER BY c DESC, u LIMIT 5",
    "RETURN a.u AS u, a.id AS i, count(*) AS c GROUP BY a.u ORDER BY c DESC LIMIT 4",
    "RETURN a.u AS u, count(*) AS c GROUP BY a.u ORDER BY c LIMIT 7",
    "RETURN a.x AS x, count(*) AS c GROUP BY a.x ORDER BY c DESC LIMIT 5",
    "RETURN a.big AS k, count(*) AS c GROUP BY a.big ORDER BY c DESC LIMIT 3",
    "RETURN a.k3 AS k, count(*) AS c GROUP BY a.k3 ORDER BY c DESC LIMIT 2",
    "RETURN a.id AS id, a.name AS n, count(*) AS d GROUP BY a.id ORDER BY d DESC LIMIT 6",
    "RETURN a.id AS id, count(*) AS d GROUP BY a.id LIMIT 5",
    "RETURN a.id AS id, count(*) AS d GROUP BY a.id",
    # Keyed on the first node itself: each node its own group.
    "RETURN a, count(*) AS d, avg(b.age) AS m GROUP BY a ORDER BY d DESC LIMIT 7",
    "RETURN a AS n, max(b.x) AS m, count(b.x) AS c GROUP BY a",
    # Keyed on the far end: walked from it, with the groups in the order the rows as written
    # meet them, ties at a limit and items read from a group's first row included.
    "RETURN b.g AS g, count(*) AS c GROUP BY b.g",
    "RETURN b.g AS g, count(*) AS c, avg(a.age) AS m GROUP BY b.g",
    "RETURN b.g AS g, sum(a.age) AS s, min(a.age) AS lo, max(a.age) AS hi, count(a.x) AS n GROUP BY b.g",
    "RETURN b.x AS x, max(a.x) AS m, count(a.x) AS n GROUP BY b.x",
    "RETURN b.k3 AS k, b.g AS g, count(*) AS c GROUP BY b.k3, b.g",
    "RETURN b, count(*) AS c",
    "RETURN b.u AS u, b.id AS i, count(*) AS c GROUP BY b.u ORDER BY c DESC LIMIT 4",
    "RETURN b.id AS id, count(*) AS d GROUP BY b.id ORDER BY d DESC, id LIMIT 10",
    "RETURN b.id AS id, count(*) AS d GROUP BY b.id ORDER BY d DESC LIMIT 4",
    "RETURN b.id AS id, count(*) AS d GROUP BY b.id LIMIT 5",
    "RETURN b.g AS g, count(*) AS c GROUP BY b.g ORDER BY b.name, c LIMIT 4",
]
PATTERNS = [
    "MATCH (a:P)-[:K]->(b:P)",
    "MATCH (a:P)-[:L]->(b:P)",
    "MATCH (a)<-[:K]-(b)",
    "MATCH (a)<-[:L]-(b:Q)",
    "MATCH (a:Q)-[e:K]->(b)",
    "MATCH (a:P)-[:L]->()",
    "MATCH (a)-[:K]->(b:Nope)",
]
QUERIES = [f"{p} {s}" for p in PATTERNS for s in SHAPES if not ("b." in s and p.endswith("()"))]

CHANGES = [
    "MATCH (p) WHERE p.id < 200 SET p.age = p.age + 1",
    "MATCH (p) WHERE p.id >= 200 AND p.id < 260 REMOVE p.g",
    "MATCH (p) WHERE p.id >= 260 AND p.id < 280 SET p.g = 'seven', p.age = 2.5",
    "MATCH (p) WHERE p.id >= 280 AND p.id < 290 REMOVE p:P",
    "MATCH (p) WHERE p.id >= 290 AND p.id < 300 SET p:P",
    "MATCH (p) WHERE p.id >= 300 AND p.id < 320 SET p.u = 3, p.x = 1.5",
    "MATCH (p) WHERE p.id >= 590 DETACH DELETE p",
    "INSERT (:P {id: 5000, age: 7, g: 1}), (:Q {id: 5001, g: 2})",
    "MATCH (a {id: 5000}), (b {id: 17}) INSERT (a)-[:K]->(b), (b)-[:L]->(a)",
    "MATCH (a {id: 21})-[e:K]->(b) DELETE e",
]


def rows_of(conn, monkeypatch, off, switch=SWITCH):
    out = []
    with monkeypatch.context() as m:
        if off:
            m.setenv(switch, "1")
        else:
            m.delenv(switch, raising=False)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for q in QUERIES:
                try:
                    out.append((q, conn.execute(q)))
                except Exception as e:  # noqa: BLE001 - both roads must fail alike
                    out.append((q, repr(e)))
    return out


@pytest.fixture
def pair(tmp_path):
    return two_copies(tmp_path, graph())


def exact(v):
    """`v` with each value's kind beside it and floats as texts, for == to tell 1 from 1.0 and
    True, 0.0 from -0.0, and a NaN equal to another; a map's entries in order of their keys (a
    node's properties need not come in the same order from two connections)."""
    if isinstance(v, dict):
        return sorted((k, exact(x)) for k, x in v.items())
    if isinstance(v, list):
        return [exact(x) for x in v]
    return (type(v).__name__, repr(v) if isinstance(v, float) else v)


def assert_same(fast, slow, monkeypatch, when, switch=SWITCH):
    got, want = rows_of(fast, monkeypatch, False, switch), rows_of(slow, monkeypatch, True, switch)
    for (q, g), (_, w) in zip(got, want):
        assert exact(g) == exact(w), f"{when}: {q}"


def assert_same_through(fast, slow, monkeypatch, changes, switch=SWITCH):
    """assert_same after each change, made on both connections, and again after both save."""
    for statement in changes:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fast.execute(statement)
            slow.execute(statement)
        assert_same(fast, slow, monkeypatch, statement, switch)
    fast.save()
    slow.save()
    assert_same(fast, slow, monkeypatch, "saved", switch)


def pair_of(tmp_path, build):
    """Two connections to copies of one imported graph."""
    return two_copies(tmp_path, build())


def test_the_walk_gives_the_rows_of_the_stream(pair, monkeypatch):
    fast, slow = pair
    assert_same(fast, slow, monkeypatch, "stored")
    # The stream's answer itself, where it is easy to compute: rows per hub of the fan-in.
    c = slow.execute("MATCH (a)-[:K]->(b) RETURN b.id AS t, count(*) AS c GROUP BY b.id ORDER BY t")
    assert sum(r["c"] for r in c) == 3 * N + 3
    assert_same_through(fast, slow, monkeypatch, CHANGES)


def test_columns_filled_in_node_order_give_the_values_read_per_node(pair, monkeypatch):
    """The far ends' values and a single key's values, read in one pass over the store's property
    column, give what reading them node by node gives (TORVEL_DISABLE_EDGE_AGGREGATE_COLUMNS):
    integers small and wide, floats, texts, booleans, absent values, pending changes."""
    fast, slow = pair
    switch = "TORVEL_DISABLE_EDGE_AGGREGATE_COLUMNS"
    roads_agree(fast, slow, monkeypatch, switch, QUERIES, CHANGES, exact, by_cells)


@pytest.mark.parametrize("stored", [range(1, 40), range(39, 0, -1)], ids=["sources_ascending", "sources_descending"])
def test_groups_come_in_the_order_the_rows_meet_them(tmp_path, monkeypatch, stored):
    # With the far end labelled, the join binds it first: the rows come by hub, and the group of
    # the first hub's least source comes first, not the group of the least source overall, however
    # the hubs' edges are stored.
    g = {"nodes": [{"id": f"n{i}", "labels": ["P"], "props": {"id": i, "g": [9, 8, 7, 6][i % 4]}} for i in range(40)],
         "edges": [{"id": f"e{i}", "labels": ["K"], "endpoints": [f"n{i}", f"n{[3, 30][i % 2]}"],
                    "directionality": "->"} for i in stored if i not in (3, 30)]}
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(g))
    conn = torvel.open(path)
    queries = ["MATCH (a)-[:K]->(b:P) RETURN a.g AS g, count(*) AS c GROUP BY a.g",
               "MATCH (a:P)-[:K]->(b) RETURN b.g AS g, count(*) AS c GROUP BY b.g",
               "MATCH (a:P)-[:K]->(b) RETURN b.id AS g, count(*) AS c GROUP BY b.id ORDER BY c DESC LIMIT 1"]
    monkeypatch.setenv(SWITCH, "1")
    want = [conn.execute(q) for q in queries]
    monkeypatch.delenv(SWITCH)
    assert [conn.execute(q) for q in queries] == want
    assert sorted(want[0], key=lambda r: r["g"]) == [{"g": 6, "c": 9}, {"g": 7, "c": 9}, {"g": 8, "c": 10}, {"g": 9, "c": 9}]


COUNTS = [f"{p} RETURN count(*) AS c" for p in PATTERNS] + [
    "MATCH (a)-[]->(b) RETURN count(*) AS c",
    "MATCH (a)<-[]-(b:P) RETURN count(*) AS c",
    "MATCH (a:Q)-[:L]->(b:Q) RETURN count(*) AS c",
    "MATCH (a:Nope)-[:K]->(b) RETURN count(*) AS c",
    "MATCH (a)-[:Nope]->(b) RETURN count(*) AS c",
]


def one_label_graph():
    """Every node P and every edge K: the walk then tests neither labels nor far ends."""
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"id": i, "age": (i * 37) % 90, "g": (i * 5) % 7}}
             for i in range(N)]
    edges = [{"id": f"k{j}", "labels": ["K"], "endpoints": [f"n{(j * 7 + 3) % N}", f"n{(j * 13 + 1) % N}"],
              "directionality": "->", "props": {"w": j % 4}} for j in range(4 * N)]
    edges.append({"id": "loop", "labels": ["K"], "endpoints": ["n8", "n8"], "directionality": "->"})
    return {"nodes": nodes, "edges": edges}


ONE_LABEL_CHANGES = [
    "MATCH (p) WHERE p.id < 100 SET p.age = p.age + 1",
    "MATCH (p) WHERE p.id >= 100 AND p.id < 110 REMOVE p:P",
    "INSERT (:P {id: 5000, age: 7, g: 1}), (:Q {id: 5001, g: 2})",
    "MATCH (a {id: 5000}), (b {id: 17}) INSERT (a)-[:K]->(b), (b)-[:L]->(a)",
    "MATCH (a {id: 21})-[e:K]->(b) DELETE e",
    "MATCH (p) WHERE p.id >= 590 AND p.id < 5000 DETACH DELETE p",
]


@pytest.mark.parametrize("switch", ["TORVEL_DISABLE_WALK_TABLE", "TORVEL_DISABLE_LABEL_TABLE",
                                    "TORVEL_DISABLE_EDGE_AGGREGATE_TOP_HEAP", "TORVEL_DISABLE_EDGE_AGGREGATE_BYTES", "TORVEL_DISABLE_EDGE_AGGREGATE_KEY_COUNTS",
                                    "TORVEL_DISABLE_EDGE_AGGREGATE_UNIQUE_KEYS"])
@pytest.mark.parametrize("build,changes", [(graph, CHANGES), (one_label_graph, ONE_LABEL_CHANGES)],
                         ids=["two-labels", "one-label"])
def test_in_place_walk_and_top_heap_give_the_rows_of_the_old_roads(tmp_path, monkeypatch, switch, build, changes):
    """The walk that reads the stored adjacency in place (and the one-edge count that sums its
    degrees), the top-k bound taken from a heap, and small integers read in place from the
    store's byte per node, give what the per-node walk, the full selection and the query's own
    columns give: on the stored graph, under each pending change (which takes the stored
    adjacency away where it adds or deletes edges, and the store's bytes where it changes
    properties) and after a save."""
    fast, slow = pair_of(tmp_path, build)
    roads_agree(fast, slow, monkeypatch, switch, QUERIES + COUNTS, changes, exact, by_cells)


def test_one_edge_counts_are_the_numbers_of_edges(tmp_path):
    # Counted independently of either road, on the graph where no label needs a test.
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(one_label_graph()))
    conn = torvel.open(path)
    assert conn.execute("MATCH (a:P)-[:K]->(b:P) RETURN count(*) AS c") == [{"c": 4 * N + 1}]
    assert conn.execute("MATCH (a:P)<-[:K]-(b) RETURN count(*) AS c") == [{"c": 4 * N + 1}]
    conn.execute("MATCH (p) WHERE p.id < 10 REMOVE p:P")
    # Sources 0..9 lose the label: the edges j with (7j + 3) % N < 10, and the loop at n8.
    lost = sum(1 for j in range(4 * N) if (j * 7 + 3) % N < 10) + 1
    assert conn.execute("MATCH (a:P)-[:K]->(b) RETURN count(*) AS c") == [{"c": 4 * N + 1 - lost}]


DEGREES = [
    "MATCH (a:P)-[:K]->(b:P) RETURN a.id AS id, count(*) AS d GROUP BY a.id ORDER BY d DESC, id LIMIT 10",
    "MATCH (a:P)-[:K]->(b:P) RETURN a.id AS id, count(*) AS d GROUP BY a.id ORDER BY d DESC LIMIT 3",
    "MATCH (a:P)-[:K]->(b:P) RETURN a.id AS id, count(*) AS d GROUP BY a.id ORDER BY d, id LIMIT 5",
    "MATCH (a:P)-[:K]->(b:P) RETURN a.id AS id, a.age AS age, count(*) AS d GROUP BY a.id ORDER BY d DESC LIMIT 4",
    "MATCH (a)<-[:K]-(b:P) RETURN a.id AS id, count(*) AS d GROUP BY a.id ORDER BY d DESC LIMIT 6",
    "MATCH (a:P)-[:K]->(b) RETURN a.age AS age, count(*) AS d GROUP BY a.age ORDER BY d DESC, age LIMIT 5",
]


@pytest.mark.parametrize("switch", [SWITCH, "TORVEL_DISABLE_EDGE_AGGREGATE_KEY_COUNTS",
                                    "TORVEL_DISABLE_EDGE_AGGREGATE_UNIQUE_KEYS"])
def test_degree_rankings_over_keys_of_their_own_and_repeated_ones(tmp_path, monkeypatch, switch):
    """A ranking by count over ids that every stored node holds once is counted per node without
    reading the keys; an added node whose id repeats a stored one merges into that id's group,
    with or without edges, before and after a save."""
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(one_label_graph()))
    other = str(tmp_path / "h.gdb")
    shutil.copy(path, other)
    fast, slow = torvel.open(path), torvel.open(other)
    monkeypatch.setattr(sys.modules[__name__], "QUERIES", DEGREES)
    assert_same(fast, slow, monkeypatch, "stored", switch)
    top = fast.execute(DEGREES[0])
    steps = [
        "INSERT (:P {id: 7, age: 999})",
        "INSERT (:P {id: 5, age: 1000})",
        "MATCH (a:P {age: 1000}), (b:P) WHERE b.id < 40 INSERT (a)-[:K]->(b)",
    ]
    for statement in steps:
        fast.execute(statement)
        slow.execute(statement)
        assert_same(fast, slow, monkeypatch, statement, switch)
    # Counted apart from either road: node 5's own edges and the added node's 40 (b.id < 40
    # matches both nodes with id 5 and the one with id 7 too).
    own = sum(1 for j in range(4 * N) if (j * 7 + 3) % N == 5)
    assert fast.execute(DEGREES[0])[0] == {"id": 5, "d": own + 42}
    assert top != fast.execute(DEGREES[0])
    fast.save()
    slow.save()
    assert_same(fast, slow, monkeypatch, "saved", switch)


def blocks_graph():
    """Every node P and every edge K, far more edges than one block of the flat pass over the
    stored table, with a few edges per node in varying numbers: nodes without edges (the first
    and the last among them), two hubs whose edges span several blocks (one reaching a node
    without a small integer, one not), and values that are no small integers (absent, NULL-free
    but wide, negative, a float) only in some stretches of the nodes, so that clean blocks follow
    blocks that are not."""
    n = 3000
    nodes = []
    for i in range(n):
        props = {"id": i, "age": (i * 37) % 100, "x": (i * 11) % 7}
        if 1200 <= i < 1230 and i % 3 == 0:
            del props["age"]
        if 1500 <= i < 1520:
            props["age"] = [300, 70000, -4, 2 ** 40][i % 4]
        if i == 2500:
            props["x"] = 1.5
        nodes.append({"id": f"n{i}", "labels": ["P"], "props": props})
    edges = []
    for i in range(1, n - 1):
        if i % 97 == 0:
            continue
        for j in range((i * 7) % 9):
            edges.append((i, (i * 31 + j * 1009 + 5) % 1100))
    edges += [(700, (k * 13) % n) for k in range(5000)]
    edges += [(1800, (k * 17) % 1100) for k in range(4500)]
    edges += [(1510, 3), (1511, 1512), (2500, 2500)]
    return {"nodes": nodes, "edges": [{"id": f"e{k}", "labels": ["K"], "endpoints": [f"n{s}", f"n{t}"],
                                       "directionality": "->"} for k, (s, t) in enumerate(edges)]}


BLOCK_QUERIES = [f"MATCH (a:P)-[:K]->(b:P) {s}" for s in [
    "RETURN a.age AS age, count(*) AS c, avg(b.age) AS m GROUP BY a.age",
    "RETURN a.age AS age, sum(b.age) AS s, count(b.age) AS n, count(*) AS c GROUP BY a.age ORDER BY s DESC LIMIT 5",
    "RETURN count(*) AS c, avg(b.age) AS m, sum(b.x) AS s",
    "RETURN count(*) AS c, avg(b.age) AS m",
    "RETURN a.x AS x, count(*) AS c, sum(b.x) AS s, avg(b.age) AS m, count(b.x) AS n GROUP BY a.x",
    "RETURN a.age AS age, count(*) AS c, avg(b.age) AS m, max(b.age) AS hi GROUP BY a.age",
]] + [
    "MATCH (a:P)<-[:K]-(b:P) RETURN a.age AS age, count(*) AS c, avg(b.age) AS m GROUP BY a.age",
    "MATCH (a)-[:K]->(b) WHERE a.id < 1600 RETURN count(*) AS c, sum(b.age) AS s",
]
BLOCK_CHANGES = [
    "MATCH (p) WHERE p.id >= 1500 AND p.id < 1520 SET p.age = p.id - 1490",
    "MATCH (p) WHERE p.id >= 2400 AND p.id < 2600 SET p.x = 3",
    "MATCH (p) WHERE p.id >= 1200 AND p.id < 1230 SET p.age = 1",
]


@pytest.mark.parametrize("switch", ["TORVEL_DISABLE_EDGE_AGGREGATE_BLOCK_SUMS", "TORVEL_DISABLE_EDGE_AGGREGATE_NODE_FOLD",
                                    "TORVEL_DISABLE_EDGE_AGGREGATE_PACKED_FOLD", SWITCH])
def test_sums_over_blocks_of_the_stored_table_give_the_rows_of_the_node_walk(tmp_path, monkeypatch, switch):
    """Counts and sums of far ends' small integers taken in flat passes over blocks of the stored
    adjacency give what the walk node by node and the row stream give: on the stored graph with
    values that send some nodes back to the walk, and with every value a small integer once the
    changes that make them so are saved (and under them while pending)."""
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(blocks_graph()))
    other = str(tmp_path / "h.gdb")
    shutil.copy(path, other)
    fast, slow = torvel.open(path), torvel.open(other)
    monkeypatch.setattr(sys.modules[__name__], "QUERIES", BLOCK_QUERIES)
    assert_same(fast, slow, monkeypatch, "stored", switch)
    for statement in BLOCK_CHANGES:
        fast.execute(statement)
        slow.execute(statement)
        assert_same(fast, slow, monkeypatch, statement, switch)
        fast.save()
        slow.save()
        assert_same(fast, slow, monkeypatch, f"saved after {statement}", switch)


def test_sums_over_blocks_are_the_sums(tmp_path):
    # Counted independently of every road: the rows per age and the sum of the far ends' ages.
    g = blocks_graph()
    age = {nd["id"]: nd["props"].get("age") for nd in g["nodes"]}
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(g))
    conn = torvel.open(path)
    conn.execute("MATCH (p) WHERE p.id >= 1200 AND p.id < 1230 SET p.age = 1")
    conn.execute("MATCH (p) WHERE p.id >= 1500 AND p.id < 1520 SET p.age = p.id - 1490")
    conn.save()
    for i in range(1200, 1230):
        age[f"n{i}"] = 1
    for i in range(1500, 1520):
        age[f"n{i}"] = i - 1490
    want = {}
    for e in g["edges"]:
        s, t = e["endpoints"]
        c, total = want.get(age[s], (0, 0))
        want[age[s]] = (c + 1, total + age[t])
    got = conn.execute("MATCH (a:P)-[:K]->(b:P) RETURN a.age AS age, count(*) AS c, sum(b.age) AS s GROUP BY a.age")
    assert {r["age"]: (r["c"], r["s"]) for r in got} == want


# Tests of either end or of the edge that need nothing from the row filter the nodes the walk
# starts from or reaches and the edges it takes (a test on one end only, with one group, has the
# walk start from that end); a condition over both ends stays on the rows.
FILTERED_PATTERNS = [
    "MATCH (a:P WHERE a.age > 30)-[:K]->(b:P)",
    "MATCH (a)-[:L]->(b) WHERE b.age < 40 AND a.g <> 2",
    "MATCH (a:P)<-[:K]-(b:Q) WHERE b.g = 3",
    "MATCH (a)-[:K]->(b:P) WHERE b.id = 250",
    "MATCH (a {k3: 1})-[:L]->(b:P {g: 4})",
    "MATCH (a)-[:K]->(b) WHERE a.age > 30 OR b.age > 80",
    "MATCH (a)-[e:K]->(b:P) WHERE e.w >= 3",
    "MATCH (a:P)<-[e:L {w: 2}]-(b)",
    "MATCH (a)-[e:L]->(b) WHERE e.w < 2 AND b.age > 20",
]
FILTERED_SHAPES = [
    "RETURN count(*) AS c",
    "RETURN count(*) AS c, sum(b.age) AS s, min(a.age) AS lo, max(b.x) AS hi",
    "RETURN a.g AS g, count(*) AS c, avg(b.age) AS m GROUP BY a.g",
    "RETURN b.g AS g, count(*) AS c, sum(a.age) AS s GROUP BY b.g",
    "RETURN a.x AS x, count(*) AS c GROUP BY a.x",
    "RETURN a.id AS id, count(*) AS d GROUP BY a.id ORDER BY d DESC, id LIMIT 5",
    "RETURN b.id AS id, a.id AS i, count(*) AS d GROUP BY b.id ORDER BY d DESC LIMIT 4",
]
FILTERED = [f"{p} {s}" for p in FILTERED_PATTERNS for s in FILTERED_SHAPES] + [
    "MATCH (a)-[e:K]->(b) WHERE e.w = 1 RETURN count(*) AS c",
    "MATCH (a)<-[e:L]-(b) WHERE e.w > 0 RETURN count(*) AS c",
    "MATCH (a)-[e:K]->(b)-[f:L]->(c) WHERE e.w > 2 AND f.w = 1 RETURN count(*) AS c",
    "MATCH (a:P) OPTIONAL MATCH (a)-[e:L]->(b) WHERE e.w = 2 RETURN a.id AS id, count(b) AS n GROUP BY a.id "
    "ORDER BY n DESC, id LIMIT 5",
    "MATCH (a)-[e:K|L]->(b) WHERE e.w >= 1 RETURN count(*) AS c",
    "MATCH (a)-[e]->(b) WHERE e.w <> 0 RETURN a.id AS a, b.id AS b ORDER BY a, b LIMIT 20",
    "MATCH p = (a)-[e:K]->(b) WHERE 2 < e.w RETURN count(*) AS c",
    "MATCH (a:P)-[:K]->(b:P) RETURN count(*) AS c",
    "MATCH (b:P)<-[:K]-(a) RETURN count(*) AS c",
    "MATCH (a)-[:L]->(b) RETURN count(*) AS c",
]


@pytest.mark.parametrize("switch", [SWITCH, "TORVEL_DISABLE_WALK_TABLE", "TORVEL_DISABLE_LABEL_EDGE_COUNT",
                                    "TORVEL_DISABLE_COUNT_EDGE_TESTS", "TORVEL_DISABLE_LABEL_TABLE"])
@pytest.mark.parametrize("build,changes", [(graph, CHANGES[:4] + CHANGES[7:]), (one_label_graph, ONE_LABEL_CHANGES)],
                         ids=["two-labels", "one-label"])
def test_filters_on_either_end_give_the_rows_of_the_stream(tmp_path, monkeypatch, switch, build, changes):
    """Node tests on either end of the edge and edge tests, applied once per element by the edge
    aggregate and the one-edge counts, and a count taken from the label's stored edge list, give
    the rows of the roads they stand for (a count's comparisons over an edge taken as tests of
    the walk or evaluated on the rows of its WHERE filter alike): on the stored graph, under
    pending changes and after a save (the one-label graph then has a second label and no
    undirected edge)."""
    fast, slow = pair_of(tmp_path, build)
    roads_agree(fast, slow, monkeypatch, switch, FILTERED, changes, exact, by_cells)


def edge_values_graph():
    """One label's edges whose `w` is of every kind a column keeps or leaves to the record: small
    and large integers, floats (both zeros, a huge one), texts, booleans, absent."""
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"id": i, "age": (i * 37) % 90}} for i in range(N)]
    kinds = [lambda j: j % 9, lambda j: 2 ** 40 + j, lambda j: j / 8, lambda j: 1e300, lambda j: -0.0,
             lambda j: 0.0, lambda j: f"t{j % 5}", lambda j: j % 2 == 0, None]
    edges = []
    for j in range(4 * N):
        kind = kinds[j % len(kinds)]
        props = {"v": j % 3} if kind is None else {"w": kind(j), "v": j % 3}
        edges.append({"id": f"k{j}", "labels": ["K"], "endpoints": [f"n{(j * 7 + 3) % N}", f"n{(j * 13 + 1) % N}"],
                      "directionality": "->", "props": props})
    return {"nodes": nodes, "edges": edges}


EDGE_VALUE_TESTS = [
    "MATCH (a)-[e:K]->(b) WHERE e.w = 3 RETURN count(*) AS c",
    "MATCH (a)-[e:K]->(b) WHERE e.w = 3.0 RETURN count(*) AS c",
    "MATCH (a)-[e:K]->(b) WHERE e.w = 0 RETURN count(*) AS c",
    "MATCH (a)-[e:K]->(b) WHERE e.w <> 4 RETURN count(*) AS c",
    "MATCH (a)-[e:K]->(b) WHERE e.w >= 2 AND e.w < 7.5 RETURN count(*) AS c",
    "MATCH (a)-[e:K]->(b) WHERE e.w > 1099511627776 RETURN count(*) AS c",
    "MATCH (a)-[e:K]->(b) WHERE e.w < 0.5 RETURN count(*) AS c",
    "MATCH (a)-[e:K]->(b) WHERE e.w = 't2' RETURN count(*) AS c",
    "MATCH (a)-[e:K]->(b) WHERE e.w = true RETURN count(*) AS c",
    "MATCH (a)-[e:K {w: 5}]->(b) RETURN count(*) AS c",
    "MATCH (a)-[e:K {v: 1}]->(b) WHERE e.w >= 1 RETURN count(*) AS c",
    "MATCH (b)<-[e:K]-(a:P) WHERE e.w <= 4 AND a.age > 30 RETURN count(*) AS c",
    # Computed first: one condition, two, beside a test in the pattern, and over texts (an error).
    "MATCH (a)-[e:K]->(b) WHERE e.v - 1 >= 1 RETURN count(*) AS c",
    "MATCH (a)-[e:K]->(b) WHERE 2 * e.v + 1 > 2 AND e.v * 3 < 6 RETURN count(*) AS c",
    "MATCH (a)-[e:K {v: 1}]->(b) WHERE e.v + 1 = 2 RETURN count(*) AS c",
    "MATCH (a)-[e:K]->(b) WHERE e.w - 2 >= 1 RETURN count(*) AS c",
]

EDGE_VALUE_CHANGES = [
    "MATCH (a)-[e:K]->(b) WHERE a.id < 40 SET e.w = 3",
    "MATCH (a)-[e:K]->(b) WHERE a.id >= 40 AND a.id < 80 SET e.w = 't2'",
    "MATCH (a)-[e:K]->(b) WHERE a.id >= 80 AND a.id < 120 REMOVE e.w",
    "MATCH (a {id: 5}), (b {id: 6}) INSERT (a)-[:K {w: 3, v: 1}]->(b), (a)-[:K {w: 2.5}]->(b)",
    "MATCH (a {id: 9})-[e:K]->(b) DELETE e",
]


@pytest.mark.parametrize("switch", ["TORVEL_DISABLE_PROP_COLUMNS", "TORVEL_DISABLE_COUNT_EDGE_TESTS",
                                    "TORVEL_DISABLE_LABEL_EDGE_COUNT"])
def test_edge_tests_read_from_columns_give_the_counts_of_the_record_reads(tmp_path, monkeypatch, switch):
    """A count's edge comparisons settled from the store's column of the property give what the
    record reads give, for every kind of value, on the stored graph, under pending changes to the
    edges and their properties, and after a save; where every node passes both ends, the count of
    the edges the tests mark gives the rows of the walk."""
    fast, slow = pair_of(tmp_path, edge_values_graph)
    roads_agree(fast, slow, monkeypatch, switch, EDGE_VALUE_TESTS, EDGE_VALUE_CHANGES, exact, by_cells)


def typed_graph():
    """Values whose aggregates depend on the order of the rows or on their kinds: floats whose sum
    loses different low bits in different orders (1e16 beside small ones), zeros of both signs
    beside the integer 0, integers past 2^53 before and after floats, texts sharing prefixes (and
    the empty text), kinds mixed in one property, a property few nodes hold. The edges of L are
    stored in an order other than their far ends' (so a node's far ends come unsorted), K fans in
    (the join binds the far end first) and L fans out; parallel edges and self-loops."""
    n = 240
    nodes = []
    for i in range(n):
        props = {"id": i, "g": (i * 5) % 7, "r": i % 6,
                 "f": [1e16, 1.0, -1e16, 0.1, 3.0, 2.5e-3, -7.75, 1e-300][(i * 3) % 8] * (1 + i % 5),
                 "z": [0.0, -0.0, 0, 0.0, -0.0][i % 5],
                 "i": [2 ** 53 + 1, 1.5, 3, -(2 ** 62), 2 ** 62, 0.25, 7][i % 7],
                 "t": ["ab", "abc", "a", "abd", "b", "", "ab\u00e9", "abc", "B", "abcd"][(i * 7) % 10],
                 "m": [1, 1.0, "1", True, 2.5, -3, "x", False, 0.0, [1]][i % 10],
                 "w": [0.5, -2.0, 0.0, 7.25, -0.0, 3.5, -1e300, 1e300, 2.0, 0.5][(i * 3) % 10]}
        if i % 11 == 0:
            del props["f"]
        if i % 13 == 0:
            del props["t"]
        if i % 37 == 5:
            props["few"] = [2.5, "q", 4][i % 3]
        nodes.append({"id": f"n{i}", "labels": ["P", "Q"][i % 9 == 0:][:1], "props": props})
    edges = []
    for j in range(4 * n):
        s, t = (j * 7 + 3) % n, [5, 17, 101, 238, 33][(j * 11) % 5]
        edges.append((f"k{j}", "K", s, t))
    for j in range(4 * n):
        s, t = [200, 7, 123, 31][j % 4], (n - 1 - (j * 13) % n)
        edges.append((f"l{j}", "L", s, t))
    for j, (s, t) in enumerate([(3, 5), (3, 5), (8, 8), (17, 17), (200, 9), (200, 9), (9, 200)]):
        edges.append((f"p{j}", "KL"[j % 2], s, t))
    return {"nodes": nodes, "edges": [{"id": e, "labels": [lab], "endpoints": [f"n{s}", f"n{t}"],
                                       "directionality": "->"} for e, lab, s, t in edges]}


TYPED_SHAPES = [
    "RETURN a.g AS g, sum(b.f) AS s, avg(b.f) AS m, count(b.f) AS n GROUP BY a.g",
    "RETURN sum(b.f) AS s, avg(b.f) AS m, min(b.f) AS lo, max(b.f) AS hi",
    "RETURN a.g AS g, min(b.z) AS lo, max(b.z) AS hi, sum(b.z) AS s GROUP BY a.g",
    "RETURN a.g AS g, min(b.nan) AS lo, max(b.nan) AS hi, sum(b.nan) AS s, avg(b.nan) AS m GROUP BY a.g",
    "RETURN a.g AS g, min(b.t) AS lo, max(b.t) AS hi, count(b.t) AS n, sum(b.t) AS s GROUP BY a.g",
    "RETURN a.g AS g, min(b.m) AS lo, max(b.m) AS hi, sum(b.m) AS s, avg(b.m) AS v, count(b.m) AS n GROUP BY a.g",
    "RETURN a.g AS g, sum(b.i) AS s, avg(b.i) AS m, min(b.i) AS lo, max(b.i) AS hi GROUP BY a.g",
    "RETURN a.t AS t, sum(a.f) AS s, min(a.z) AS lo, max(b.t) AS hi, avg(a.i) AS m GROUP BY a.t",
    "RETURN a.z AS z, sum(b.f) AS s, max(b.m) AS hi GROUP BY a.z",
    "RETURN a.g AS g, min(b.few) AS lo, max(b.few) AS hi, avg(b.few) AS m GROUP BY a.g",
    "RETURN a.g AS g, max(b.f) AS hi, sum(b.f) AS s GROUP BY a.g ORDER BY s DESC LIMIT 3",
    "RETURN a.m AS k, count(*) AS c, min(b.t) AS lo, sum(b.i) AS s GROUP BY a.m ORDER BY c DESC LIMIT 4",
    "RETURN a, sum(b.f) AS s, min(b.t) AS lo GROUP BY a",
    "RETURN b.g AS g, sum(a.f) AS s, min(a.t) AS lo, max(a.m) AS hi, avg(a.z) AS m GROUP BY b.g",
    "RETURN b.t AS t, max(a.g) AS hi, min(a.f) AS lo GROUP BY b.t",
    "RETURN a.g AS g, sum(a.f) AS s, min(b.f) AS lo, max(a.f) AS hi, avg(b.f) AS m, min(b.t) AS t GROUP BY a.g",
    "RETURN a.g AS g, min(b.w) AS lo, max(b.w) AS hi, avg(b.w) AS m, max(b.t) AS t GROUP BY a.g",
]
TYPED_PATTERNS = [
    "MATCH (a:P)-[:K]->(b:P)",
    "MATCH (a)-[:L]->(b)",
    "MATCH (a:P)<-[:K]-(b)",
    "MATCH (b)<-[:L]-(a:P)",
    "MATCH (a)-[:K]->(b:Nope)",
    "MATCH (a:P)-[]->(b)",
    "MATCH (a)<-[:K|L]-(b:P)",
]
TYPED = [f"{p} {s}" for p in TYPED_PATTERNS for s in TYPED_SHAPES]
# NaNs are made by a statement (the import takes none), then stored by a save.
TYPED_SETUP = [
    "MATCH (p) WHERE p.r = 1 SET p.nan = 0.0 / 0.0",
    "MATCH (p) WHERE p.r = 2 SET p.nan = -1.5",
    "MATCH (p) WHERE p.r = 4 SET p.nan = 2",
]
TYPED_CHANGES = [
    "MATCH (p) WHERE p.id < 40 SET p.f = 1e16, p.t = 'abz'",
    "MATCH (p) WHERE p.id >= 40 AND p.id < 60 SET p.z = -0.0, p.nan = 0.0 / 0.0, p.m = 'ab'",
    "MATCH (p) WHERE p.id >= 60 AND p.id < 70 REMOVE p.f, p.t",
    "INSERT (:P {id: 9000, g: 1, f: 0.5, t: 'aa', z: -0.0, i: 2.0, m: 'zz'})",
    "MATCH (a {id: 9000}), (b) WHERE b.id IN [5, 17, 9] INSERT (a)-[:K]->(b), (b)-[:L]->(a)",
    "MATCH (p) WHERE p.id >= 230 AND p.id < 9000 DETACH DELETE p",
]


@pytest.mark.parametrize("switch", [SWITCH, "TORVEL_DISABLE_EDGE_AGGREGATE_COLUMNS", "TORVEL_DISABLE_PROP_COLUMNS"])
def test_floats_texts_and_mixed_kinds_give_the_rows_of_the_stream(tmp_path, monkeypatch, switch):
    """Sums and averages of floats (which depend on the order in which they are added), MIN and
    MAX of floats, NaNs, zeros of either sign, texts and kinds that do not order against each
    other (where the first value met decides), and integers that turn into a float total part
    way: the same values, as texts, and the same warnings as the row stream, whichever end the
    join binds first, for groups keyed on either end; on the stored graph, under pending changes
    and after a save."""
    fast, slow = pair_of(tmp_path, typed_graph)
    for statement in TYPED_SETUP:
        fast.execute(statement)
        slow.execute(statement)
    fast.save()
    slow.save()
    roads_agree(fast, slow, monkeypatch, switch, TYPED, TYPED_CHANGES, exact, by_cells)
    for q in TYPED:
        outcomes = []
        for off in (False, True):
            with monkeypatch.context() as m:
                if off:
                    m.setenv(switch, "1")
                with warnings.catch_warnings(record=True) as seen:
                    warnings.simplefilter("always")
                    try:
                        got = exact(fast.execute(q))
                    except Exception as e:  # noqa: BLE001 - both roads must fail alike
                        got = repr(e)
                outcomes.append((got, [str(w.message) for w in seen]))
        assert outcomes[0] == outcomes[1], q


def test_float_sums_follow_the_order_of_the_rows(tmp_path):
    # Worked out from the rows as the stream lists them: 1e16 swallows a 1.0 added to it, so the
    # sum depends on where the 1.0s come; a MIN or MAX keeps the first of 0.0 and -0.0. The edges
    # are stored in another order than the rows come in.
    values = [(0.0, 0.0), (1.0, 0.0), (1e16, -0.0), (1.0, -0.0), (-1e16, -0.0)]
    g = {"nodes": [{"id": f"n{i}", "labels": ["P"], "props": {"id": i, "f": f, "z": z}}
                   for i, (f, z) in enumerate(values)],
         "edges": [{"id": f"e{j}", "labels": ["K"], "endpoints": ["n0", f"n{t}"], "directionality": "->"}
                   for j, t in enumerate([4, 2, 3, 1])]}
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(g))
    conn = torvel.open(path)
    listed = [r["b"] for r in conn.execute("MATCH (a:P)-[:K]->(b:P) RETURN b.id AS b")]
    total = 0.0
    for b in listed:
        total += values[b][0]
    first_z = values[listed[0]][1]
    rows = conn.execute("MATCH (a:P)-[:K]->(b:P) RETURN a.id AS a, sum(b.f) AS s, min(b.z) AS lo, max(b.z) AS hi "
                        "GROUP BY a.id")
    assert repr(rows) == repr([{"a": 0, "s": total, "lo": first_z, "hi": first_z}])


FAR_ORDERS = [
    # (far ends of node 0's K edges in stored order, other edges stored among them)
    ([4, 2, 3, 1], []),
    ([1, 2, 3, 4], []),
    ([4, 4, 1, 3, 3, 2], []),
    ([3, 1, 4, 2], [(0, 2, "L"), (0, 1, "L"), (2, 0, "K")]),
    ([2, 4, 1, 4, 3], [(0, 3, "L"), (1, 1, "K"), (0, 4, "L")]),
]


@pytest.mark.parametrize("far,others", FAR_ORDERS)
def test_far_end_sums_and_first_of_equals_follow_the_rows_however_edges_are_stored(tmp_path, monkeypatch, far,
                                                                                    others):
    """The sum, the average and the first of equal values as the rows list them, worked out in
    Python, whatever the stored order of a node's edges, with parallel edges and edges of other
    labels among them; again after an edge is added and after a save, and the same as the row
    stream. A NaN replaces nothing and is replaced by nothing, so the first one met stays."""
    values = [(0.0, 0.0, "b"), (1.0, 0.0, "a"), (1e16, -0.0, "c"), (1.0, float("nan"), "a"), (-1e16, -0.0, "b")]
    g = {"nodes": [{"id": f"n{i}", "labels": ["P"], "props": {"id": i, "f": f, "t": t}}
                   for i, (f, _, t) in enumerate(values)] + [{"id": "n5", "labels": ["P"], "props": {"id": 5}}],
         "edges": [{"id": f"e{j}", "labels": ["K"], "endpoints": ["n0", f"n{t}"], "directionality": "->"}
                   for j, t in enumerate(far)]
         + [{"id": f"o{j}", "labels": [lab], "endpoints": [f"n{s}", f"n{t}"], "directionality": "->"}
            for j, (s, t, lab) in enumerate(others)]}
    fast, slow = pair_of(tmp_path, lambda: g)
    for conn in (fast, slow):
        # NaN and the zeros are set by statements (the import takes no NaN), then saved.
        for i, (_, z, _) in enumerate(values):
            conn.execute(f"MATCH (p {{id: {i}}}) SET p.z = {'0.0 / 0.0' if z != z else repr(z)}")
        conn.save()
    q = ("MATCH (a:P)-[:K]->(b:P) RETURN a.id AS a, sum(b.f) AS s, avg(b.f) AS m, min(b.z) AS lo, max(b.z) AS hi, "
         "min(b.t) AS tl, max(b.t) AS th, count(b.f) AS n GROUP BY a.id")

    def worked_out(conn):
        listed = [(r["a"], r["b"]) for r in conn.execute("MATCH (a:P)-[:K]->(b:P) RETURN a.id AS a, b.id AS b")]
        out = {}
        for a, b in listed:
            f, z, t = values[b] if b < len(values) else (None, None, None)
            row = out.setdefault(a, {"a": a, "s": 0.0, "n": 0, "lo": None, "hi": None, "tl": None, "th": None})
            if f is not None:
                row["s"] += f
                row["n"] += 1
            if z is not None:
                row["lo"] = z if row["lo"] is None or z < row["lo"] else row["lo"]
                row["hi"] = z if row["hi"] is None or z > row["hi"] else row["hi"]
            if t is not None:
                row["tl"] = t if row["tl"] is None or t < row["tl"] else row["tl"]
                row["th"] = t if row["th"] is None or t > row["th"] else row["th"]
        return sorted(exact([{"a": r["a"], "s": r["s"], "m": r["s"] / r["n"], "lo": r["lo"], "hi": r["hi"],
                              "tl": r["tl"], "th": r["th"], "n": r["n"]} for r in out.values()]))

    monkeypatch.setattr(sys.modules[__name__], "QUERIES", [q])
    for change in [None, "MATCH (a {id: 0}), (b {id: 1}) INSERT (a)-[:K]->(b)", "save",
                   "MATCH (a {id: 0}), (b {id: 5}) INSERT (a)-[:K]->(b)", "MATCH (p {id: 2}) SET p.f = 2.5"]:
        if change == "save":
            fast.save()
            slow.save()
        elif change is not None:
            fast.execute(change)
            slow.execute(change)
            if "SET" in change:
                values[2] = (2.5,) + values[2][1:]
        assert sorted(exact(fast.execute(q))) == worked_out(fast), change
        assert_same(fast, slow, monkeypatch, change)


EDGE_KEY_GROUPS = [
    "MATCH (a)-[e:K]->(b) RETURN e.w AS w, count(*) AS c GROUP BY e.w",
    "MATCH (b)<-[e:K]-(a) RETURN e.w AS w, count(*) AS c GROUP BY e.w",
    "MATCH (a:P)-[e:K]->(b:P) WHERE a.age > 30 RETURN e.w AS w, count(*) AS c GROUP BY e.w",
    "MATCH (a)-[e:K]->(b:P) WHERE b.age < 40 RETURN e.v AS v, count(*) AS c GROUP BY e.v ORDER BY v",
    "MATCH (a)-[e:K]->(b) RETURN e.v AS v, count(*) AS c GROUP BY e.v ORDER BY c DESC LIMIT 2",
    "MATCH (a)-[e:K]->(b) RETURN count(*) AS c, e.v AS v GROUP BY e.v ORDER BY v DESC LIMIT 2",
    "MATCH (a)-[e:L]->(b:Q) RETURN e.w AS w, count(*) AS c GROUP BY e.w",
    "MATCH (a)-[e:K {v: 1}]->(b) RETURN e.w AS w, count(*) AS c GROUP BY e.w",
    "MATCH (a)-[e:K]->(b) WHERE e.v = 2 RETURN count(*) AS c, e.w AS w GROUP BY e.w LIMIT 4",
    "MATCH (a)-[e:K]->(b) RETURN e.w AS w, count(*) AS c GROUP BY e.w ORDER BY e.w DESC",
    "MATCH (a)<-[e:K]-(b:P) RETURN e.nope AS x, count(*) AS c GROUP BY e.nope",
]


@pytest.mark.parametrize("build,changes", [(edge_values_graph, EDGE_VALUE_CHANGES), (graph, CHANGES)],
                         ids=["edge-values", "fan-in"])
def test_groups_keyed_on_an_edge_property_give_the_rows_of_the_stream(tmp_path, monkeypatch, build, changes):
    """Counts grouped on a property of the edge, walked edge by edge, give the groups of the row
    stream in its order, whichever end its join binds first (parallel edges, values of every kind,
    node tests on either end, ORDER BY and LIMIT), on the stored graph, under pending changes and
    after a save."""
    fast, slow = pair_of(tmp_path, build)
    roads_agree(fast, slow, monkeypatch, SWITCH, EDGE_KEY_GROUPS, changes, exact, by_cells)


# Keys over both ends of the edge: integers, NULLs (absent values), texts, values of mixed
# kinds, 0.0 beside -0.0, ids, nodes, three keys, items read from a group's first row,
# aggregates over either end (floats in the order of the rows), ORDER BY (over items and over
# either end) and LIMIT, and no order at all (the groups then come in the order the rows meet
# them).
TWO_END_SHAPES = [
    "RETURN a.g AS x, b.g AS y, count(*) AS n GROUP BY a.g, b.g",
    "RETURN a.g AS x, b.g AS y, count(*) AS n GROUP BY b.g, a.g",
    "RETURN b.g AS y, a.age AS x, count(*) AS n GROUP BY b.g, a.age",
    "RETURN a.name AS s, b.name AS t, count(*) AS n GROUP BY a.name, b.name",
    "RETURN a.x AS x, b.x AS y, count(*) AS n GROUP BY a.x, b.x",
    "RETURN a.z AS z, b.k3 AS k, count(*) AS n GROUP BY a.z, b.k3",
    "RETURN a.big AS k, b.z AS z, count(*) AS n GROUP BY a.big, b.z",
    "RETURN a.id AS i, b.age AS y, count(*) AS n GROUP BY a.id, b.age",
    "RETURN a.id AS i, b.id AS j, count(*) AS n GROUP BY a.id, b.id",
    "RETURN a.g AS g, b.k3 AS k, b.g AS h, count(*) AS n GROUP BY a.g, b.k3, b.g",
    "RETURN a.k3 AS k, a.g AS g, b.g AS h, count(*) AS n GROUP BY a.k3, a.g, b.g",
    "RETURN a.name AS s, b.g AS y, count(*) AS n GROUP BY a, b.g",
    "RETURN a, b.g AS y, count(*) AS n GROUP BY a, b.g",
    "RETURN b, a.k3 AS k, b.name AS t, count(*) AS n GROUP BY b, a.k3",
    "RETURN a.g AS x, b.g AS y, count(*) AS n, avg(b.age) AS m, sum(a.age) AS s, min(b.x) AS lo, max(a.x) AS hi, "
    "count(b.k3) AS c GROUP BY a.g, b.g",
    "RETURN a.g AS x, b.k3 AS y, avg(b.f) AS m, sum(a.f) AS s, min(b.z) AS lo, max(b.z) AS hi GROUP BY a.g, b.k3",
    "RETURN a.k3 AS x, b.k3 AS y, sum(b.big) AS s, avg(a.big) AS m, max(b.name) AS t GROUP BY a.k3, b.k3",
    "RETURN a.g AS x, b.g AS y, count(*) AS n GROUP BY a.g, b.g ORDER BY n DESC, x, y LIMIT 5",
    "RETURN a.g AS x, b.g AS y, count(*) AS n GROUP BY a.g, b.g ORDER BY n LIMIT 3",
    "RETURN a.g AS x, b.g AS y, count(*) AS n GROUP BY a.g, b.g LIMIT 4",
    "RETURN a.g AS x, b.g AS y, count(*) AS n GROUP BY a.g, b.g ORDER BY a.name, b.name DESC",
    "RETURN a.g AS x, b.name AS t, count(*) AS n GROUP BY a.g, b.name ORDER BY b.id LIMIT 6",
]
TWO_END_PATTERNS = [p for p in PATTERNS if not p.endswith("()")] + [
    "MATCH (b:P)<-[:K]-(a:P)",
    "MATCH (b:P)<-[:L]-(a:P)",
    "MATCH (b)-[:K]->(a:Q)",
    "MATCH (a:P)-[:K]->(b:P) WHERE b.age > 30",
]
TWO_END_QUERIES = [f"{p} {s}" for p in TWO_END_PATTERNS for s in TWO_END_SHAPES]


@pytest.mark.parametrize("switch", [SWITCH, "TORVEL_DISABLE_EDGE_AGGREGATE_COLUMNS"])
@pytest.mark.parametrize("build,changes", [(graph, CHANGES), (one_label_graph, ONE_LABEL_CHANGES)],
                         ids=["fan-in", "one-label"])
def test_groups_keyed_on_both_ends_give_the_rows_of_the_stream(tmp_path, monkeypatch, switch, build, changes):
    """Groups keyed on both ends of the edge give the groups of the row stream in its order,
    whichever end its join binds first and however the pattern is spelled (parallel edges and
    self-loops included), on the stored graph, under pending changes and after a save."""
    fast, slow = pair_of(tmp_path, build)
    roads_agree(fast, slow, monkeypatch, switch, TWO_END_QUERIES, changes, exact, by_cells)


def test_groups_keyed_on_both_ends_count_each_edge_once(tmp_path):
    # Two hubs take every edge, so the join binds the far end first; a parallel edge and a
    # self-loop count as rows of their own groups.
    g = {"nodes": [{"id": f"n{i}", "labels": ["P"], "props": {"id": i, "g": i % 2}} for i in range(6)],
         "edges": [{"id": f"e{j}", "labels": ["K"], "endpoints": [f"n{s}", f"n{t}"], "directionality": "->"}
                   for j, (s, t) in enumerate([(5, 0), (2, 1), (3, 0), (4, 1), (5, 0), (1, 1)])]}
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(g))
    conn = torvel.open(path)
    rows = conn.execute("MATCH (a:P)-[:K]->(b:P) RETURN a.g AS x, b.id AS y, count(*) AS n GROUP BY a.g, b.id")
    assert sorted((r["x"], r["y"], r["n"]) for r in rows) == [(0, 1, 2), (1, 0, 3), (1, 1, 1)]


# Keys and items computed from one end (arithmetic, CASE, a division by zero or a text where a
# number is wanted, both of which give NULL): computed once per node of that end, they give the
# groups of the stream in its order, the fan-in (far end bound first) and the fan-out alike, and
# written from either end.
COMPUTED_SHAPES = [
    "RETURN {n}.age / 10 AS d, count(*) AS c GROUP BY d",
    "RETURN {n}.age / 10 AS d, count(*) AS c, avg({o}.age) AS m GROUP BY {n}.age / 10 ORDER BY d",
    "RETURN {n}.age / {n}.g AS q, count(*) AS c GROUP BY q",
    "RETURN {n}.x + 1 AS x, count(*) AS c, max({o}.f) AS hi GROUP BY x",
    "RETURN CASE WHEN {n}.age > 40 THEN 'old' ELSE 'young' END AS k, count(*) AS c, sum({o}.g) AS s GROUP BY k",
    "RETURN {n}.g AS g, {n}.g * 2 + 1 AS h, count(*) AS c GROUP BY {n}.g",
    "RETURN {n}.g * 2 + 1 AS h, count(*) AS c GROUP BY h ORDER BY c DESC, h LIMIT 3",
]
COMPUTED_QUERIES = [f"{p} {s.format(n=n, o=o)}" for p in PATTERNS[:5] for s in COMPUTED_SHAPES
                    for n, o in (("a", "b"), ("b", "a"))]


def test_keys_computed_from_one_end_give_the_rows_of_the_stream(tmp_path, monkeypatch):
    fast, slow = pair_of(tmp_path, graph)
    roads_agree(fast, slow, monkeypatch, SWITCH, COMPUTED_QUERIES, CHANGES, exact, by_cells)
