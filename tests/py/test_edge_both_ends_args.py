"""Aggregates over one edge pattern whose argument reads both ends (sum(a.f * b.f)), folded per
row by the edge aggregate's walk of pairs (TORVEL_DISABLE_EDGE_AGGREGATE_PAIR_ARGS), and
COUNT(DISTINCT ...) of far ends that each hold their own integer, keyed, counted in a bitmap of
far ends per group (TORVEL_DISABLE_EDGE_AGGREGATE_DISTINCT_BITS), a key's class by the
store's byte of a small integer (TORVEL_DISABLE_EDGE_AGGREGATE_BYTES); each against the road it
replaces and against the row stream (TORVEL_DISABLE_EDGE_AGGREGATE). Float sums must add in the
rows' order to the bit, MIN and MAX keep the first of equal values (1 before 1.0, 0.0 before
-0.0), integer arithmetic wraps and a sum out of range is NULL, a division by zero is NULL as
in the stream. Pattern written either way and undirected, keys and WHERE on either end,
parallel edges, self-loops, absent values; under pending changes, and after a save."""
import json

import pytest
import torvel
from both_ways import knit, roads_agree, two_copies

N = 240


def props(i):
    p = {"id": i}
    if i % 10:
        p["k"] = i % 7  # the group key; NULL every tenth node
    if i % 9:
        p["age"] = i * 31 % 97
    # Integers beside floats, thirds that make a float sum depend on its order, both zeros.
    p["f"] = i % 5 if i % 3 == 0 else (i * 37 % 101) / 3.0 if i % 3 == 1 else (-0.0 if i % 2 else 0.0)
    p["big"] = (1 << 62) + i * 1000003
    if i % 4:
        p["z"] = i % 6  # 0 every sixth: a division by zero where a row reads it
    return p


def edge_props(j):
    p = {}
    if j % 7:
        p["w"] = j % 11
    p["x"] = j % 4 if j % 2 else (j * 29 % 89) / 7.0  # integers beside floats
    return p


def graph():
    return knit(N, props, edge_props)


FWD = "MATCH (a:P)-[:K]->(b:P)"
REV = "MATCH (b:P)<-[:K]-(a:P)"
ANY = "MATCH (a)-[:K]->(b)"
UND = "MATCH (a:P)-[:K]-(b:P)"
NAMED = "MATCH (a:P)-[e:K]->(b:P)"

PAIRS = [q for m in (FWD, REV, ANY, UND, NAMED) for q in (
    f"{m} RETURN max(a.age + b.age) AS m, min(a.f - b.f) AS lo, count(*) AS n",
    f"{m} RETURN sum(a.f * b.f) AS s, avg(a.f + b.age) AS v, count(a.age + b.age) AS c",
    f"{m} RETURN a.k AS k, max(a.age + b.age) AS m, sum(a.f * b.f) AS s GROUP BY a.k",
    f"{m} RETURN b.k AS k, sum(a.f + b.f) AS s, min(b.f + 0 * a.f) AS lo, count(*) AS n GROUP BY b.k",
    f"{m} RETURN a.k AS k, sum(a.big + b.big) AS w, sum(a.big - b.age) AS o, avg(a.big + b.age) AS v GROUP BY a.k",
    f"{m} WHERE a.k > 2 RETURN sum(a.f * b.f) AS s, max(a.f * b.f) AS hi",
    f"{m} WHERE b.k > 2 RETURN a.k AS k, sum(a.f - b.f) AS s GROUP BY a.k",
    f"{m} WHERE b.k > 2 AND a.age < 50 RETURN b.k AS k, sum(a.f - b.f) AS s GROUP BY b.k",
    f"{m} RETURN a.k AS k, min(a.f + b.f) AS lo, max(a.f + b.f) AS hi GROUP BY a.k ORDER BY hi DESC, k LIMIT 3",
    f"{m} RETURN a.k AS k, sum(a.age / b.z) AS s GROUP BY a.k",
    f"{m} RETURN sum(a.f / 10.0 + b.f) AS s",
    f"{m} RETURN sum(CASE WHEN a.age > b.age THEN a.f ELSE b.age END) AS s, max(a.age > b.age) AS t",
    f"{m} RETURN a.k AS k, count(*) AS n, max(b.age) AS hb, sum(a.age * b.age) AS s GROUP BY a.k",
    f"{m} RETURN a.k + 1 AS k1, sum(a.f * b.f) AS s GROUP BY k1",
    f"{m} RETURN a.id AS i, sum(a.f + b.f) AS s, max(a.id + b.id) AS m GROUP BY a.id ORDER BY i LIMIT 5",
    f"{m} RETURN b.id AS i, sum(a.f + b.f) AS s GROUP BY b.id",
    f"{m} RETURN sum(coalesce(a.age, b.f) * 2) AS s, min(-a.f - b.f) AS lo",
    # Keys on both ends: groups of pairs.
    f"{m} RETURN a.k AS x, b.k AS y, sum(a.f * b.f) AS s, count(*) AS n GROUP BY a.k, b.k",
    f"{m} RETURN b.age / 10 AS y, a.k AS x, max(a.age - b.age) AS d GROUP BY y, a.k ORDER BY d DESC, x, y LIMIT 5",
    f"{m} RETURN b.k AS y, a.k AS x, sum(b.f - a.f) AS s, min(a.f * b.f) AS lo GROUP BY b.k, a.k ORDER BY x, y",
    # Keys computed from the pair: groups of the rows' values (NULL where an end lacks one).
    f"{m} RETURN a.age + b.age AS s, count(*) AS n GROUP BY a.age + b.age",
    f"{m} RETURN a.k * 10 + b.k AS c, sum(a.f) AS s, max(b.age) AS hb GROUP BY c ORDER BY c",
    f"{m} RETURN a.f + b.k AS c, count(*) AS n GROUP BY c",
    f"{m} RETURN a.k - b.k AS d, a.k AS x, count(*) AS n GROUP BY d, x",
    # A WHERE over both ends: each row tested as the stream's WHERE tests it.
    f"{m} WHERE a.age + 10 < b.age RETURN a.k AS k, count(*) AS n, sum(b.f) AS s GROUP BY a.k",
    f"{m} WHERE b.age - a.age > 10 AND a.k <> b.k RETURN b.k AS k, avg(a.f) AS v GROUP BY b.k",
    f"{m} WHERE a.big + b.big > 0 OR a.k = b.k RETURN count(*) AS n, sum(a.f) AS s",
    f"{m} WHERE a.f < b.f RETURN a.k AS k, count(*) AS n GROUP BY a.k",
    f"{m} WHERE a.age / b.z > 2 RETURN a.k AS k, count(*) AS n GROUP BY a.k",
    f"{m} WHERE a.age < b.age RETURN a.age + b.age AS s, min(a.f) AS lo GROUP BY s ORDER BY s LIMIT 5",
    f"{m} WHERE a.age * a.big > b.age RETURN b.k AS k, count(*) AS n GROUP BY b.k",
    # Arguments of the first node alone beside a WHERE over both ends: one value over its rows.
    f"{m} WHERE a.age < b.age RETURN b.k AS k, avg(a.f) AS v, sum(a.f) AS s, max(a.big) AS hi GROUP BY b.k",
    f"{m} WHERE a.age <> b.age RETURN a.k AS k, sum(a.age / a.z) AS d, min(a.f * 3) AS lo GROUP BY a.k",
)]

# Arguments that read the edge beside either end: its rows of one a by (far node, edge).
WITH_EDGE = [q for m in (NAMED, "MATCH (b:P)<-[e:K]-(a:P)", "MATCH (a)-[e:K]->(b)") for q in (
    f"{m} RETURN max(a.age + e.w) AS m, sum(e.x * b.f) AS s, count(*) AS n",
    f"{m} RETURN a.k AS k, sum(a.f * e.x - b.f) AS s, min(e.x + b.age) AS lo GROUP BY a.k",
    f"{m} RETURN b.k AS k, sum(e.x / 3.0 + a.f) AS s, max(e.w + b.age) AS hi GROUP BY b.k",
    f"{m} WHERE e.w > 2 RETURN a.k AS k, sum(e.x * a.f) AS s, avg(b.f + e.w) AS v GROUP BY a.k",
    f"{m} WHERE a.k > 2 RETURN sum(a.big + e.w) AS s, sum(e.x) AS t, max(b.f) AS hb",
    # A WHERE over the edge and its ends.
    f"{m} WHERE e.w < a.age - b.k RETURN b.k AS k, count(*) AS n GROUP BY b.k",
    f"{m} WHERE e.x * 2 > a.f RETURN a.k AS k, sum(b.f) AS s GROUP BY a.k",
    f"{m} WHERE e.w + a.age > 50 OR b.k = 1 RETURN count(*) AS n, sum(e.x) AS t",
)]

DISTINCTS = [q for m in (FWD, REV, ANY, UND) for q in (
    f"{m} RETURN b.k AS k, count(DISTINCT a.id) AS n GROUP BY b.k",
    f"{m} RETURN a.k AS k, count(DISTINCT b.id) AS n, count(*) AS r GROUP BY a.k",
    f"{m} WHERE a.age > 20 RETURN b.k AS k, count(DISTINCT a.id) AS n GROUP BY b.k",
    f"{m} RETURN b.age AS k, count(DISTINCT a.id) AS n, count(DISTINCT a.age) AS g GROUP BY b.age ORDER BY n DESC, k LIMIT 4",
    f"{m} RETURN b.id AS k, count(DISTINCT a.id) AS n GROUP BY b.id",
)]

CHANGES = [
    "MATCH (p) WHERE p.id < 20 SET p.f = p.f + 0.1, p.age = 7",
    "MATCH (p) WHERE p.id >= 20 AND p.id < 30 REMOVE p.f, p.age",
    "MATCH (a)-[e:K]->(b) WHERE a.id < 15 SET e.x = e.x + 0.5, e.w = 100",
    "INSERT (:P {id: 1000, k: 3, f: 2.5, age: 1, big: 9223372036854775807}), (:P {id: 1001, k: 3, f: 0.0})",
    "MATCH (a {id: 1000}), (b:P) WHERE b.id = 5 OR b.id = 1001 INSERT (a)-[:K]->(b), (b)-[:K]->(a)",
    "MATCH (p) WHERE p.id = 40 SET p.id = 41",  # two nodes with one id
    "MATCH (p) WHERE p.id >= 200 AND p.id < 1000 DETACH DELETE p",
]

ROADS = [("TORVEL_DISABLE_EDGE_AGGREGATE_PAIR_ARGS", PAIRS + WITH_EDGE),
         ("TORVEL_DISABLE_EDGE_AGGREGATE_DISTINCT_BITS", DISTINCTS),
         ("TORVEL_DISABLE_EDGE_AGGREGATE_BYTES", PAIRS + WITH_EDGE),
         ("TORVEL_DISABLE_EDGE_AGGREGATE", PAIRS + WITH_EDGE + DISTINCTS)]


@pytest.mark.parametrize("switch,queries", ROADS, ids=[r[0] for r in ROADS])
def test_both_ends_folds_answer_as_the_roads_they_replace(tmp_path, monkeypatch, switch, queries):
    fast, slow = two_copies(tmp_path, graph())
    roads_agree(fast, slow, monkeypatch, switch, queries, CHANGES, rows_only=True)


# A float sum whose value depends on the order of its terms, by hand: the rows come by a's node,
# then b's, and the sum adds them in that order.
BIG = [1e16, 1.0, -1e16, 0.5, 3.0, 1e-3, 7.25, -2.0]
EDGES = [(0, 1), (0, 3), (1, 0), (2, 1), (1, 2), (3, 3), (2, 0), (0, 2), (3, 1), (0, 1), (3, 0), (1, 3)]


def by_hand():
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"id": i, "f": v, "k": i % 2}} for i, v in enumerate(BIG)]
    edges = [{"id": f"e{j}", "labels": ["K"], "endpoints": [f"n{x}", f"n{y}"], "directionality": "->"}
             for j, (x, y) in enumerate(EDGES)]
    return {"nodes": nodes, "edges": edges}


def summed(rows):
    total = {}
    for key, v in rows:
        total[key] = total.get(key, 0.0) + v
    return total


@pytest.mark.parametrize("switch", [None, "TORVEL_DISABLE_EDGE_AGGREGATE_PAIR_ARGS"])
def test_float_sum_over_both_ends_adds_in_the_rows_order(tmp_path, monkeypatch, switch):
    path = str(tmp_path / "s.gdb")
    torvel.import_json_str(path, json.dumps(by_hand()))
    conn = torvel.open(path)
    if switch:
        monkeypatch.setenv(switch, "1")
    by_a = sorted(EDGES)  # a's node, then b's: the order the join gives
    by_b = sorted(EDGES, key=lambda e: (e[1], e[0]))
    one = summed((None, BIG[x] * 3.0 + BIG[y]) for x, y in by_a)[None]
    got = conn.execute(f"{FWD} RETURN sum(a.f * 3.0 + b.f) AS s")
    assert repr(got) == repr([{"s": one}])
    keyed = summed((x % 2, BIG[y] - BIG[x]) for x, y in by_a)
    got = conn.execute(f"{FWD} RETURN a.k AS k, sum(b.f - a.f) AS s GROUP BY a.k ORDER BY k")
    assert repr(got) == repr([{"k": k, "s": keyed[k]} for k in sorted(keyed)])
    keyed_b = summed((y % 2, BIG[x] + BIG[y] / 3.0) for x, y in by_b)
    got = conn.execute(f"{REV} RETURN b.k AS k, sum(a.f + b.f / 3.0) AS s GROUP BY b.k ORDER BY k")
    assert repr(got) == repr([{"k": k, "s": keyed_b[k]} for k in sorted(keyed_b)])


@pytest.mark.parametrize("switch", [None, "TORVEL_DISABLE_EDGE_AGGREGATE_DISTINCT_BITS"])
def test_distinct_near_ends_per_far_key_by_hand(tmp_path, monkeypatch, switch):
    path = str(tmp_path / "s.gdb")
    torvel.import_json_str(path, json.dumps(by_hand()))
    conn = torvel.open(path)
    if switch:
        monkeypatch.setenv(switch, "1")
    q = f"{FWD} RETURN b.k AS k, count(DISTINCT a.id) AS n, count(*) AS r GROUP BY b.k ORDER BY k"
    want = {k: ({x for x, y in EDGES if y % 2 == k}, sum(1 for _, y in EDGES if y % 2 == k)) for k in (0, 1)}
    assert conn.execute(q) == [{"k": k, "n": len(want[k][0]), "r": want[k][1]} for k in (0, 1)]
    # A node added with an id already taken, and one past the stored nodes: both count once.
    conn.execute("MATCH (b {id: 1}) INSERT (:P {id: 0, k: 0})-[:K]->(b), (:P {id: 99, k: 0})-[:K]->(b)")
    want[1][0].add(99)
    assert conn.execute(q) == [{"k": k, "n": len(want[k][0]), "r": want[k][1] + 2 * k} for k in (0, 1)]
    conn.save()
    assert conn.execute(q) == [{"k": k, "n": len(want[k][0]), "r": want[k][1] + 2 * k} for k in (0, 1)]


def test_keys_past_two_bytes_of_classes_keep_their_groups(tmp_path, monkeypatch):
    # More distinct keys than a class table of two bytes a node holds: the classes met so far
    # move to the wide table mid-walk, and every group keeps its rows and its place.
    n = 70000
    nodes = [{"id": f"n{i}", "labels": ["P"], "props": {"id": i, "x": i * 7 % 13}} for i in range(n)]
    # Each node is the far end of two edges, the second often met after the classes have moved.
    edges = [{"id": f"e{j}", "labels": ["K"], "endpoints": [f"n{j % n}", f"n{(j * [7919, 104729][j // n] + 3) % n}"],
              "directionality": "->"} for j in range(2 * n)]
    path = str(tmp_path / "w.gdb")
    torvel.import_json_str(path, json.dumps({"nodes": nodes, "edges": edges}))
    conn = torvel.open(path)
    queries = [f"{FWD} WHERE a.x + b.x >= 0 RETURN b.id AS k, count(*) AS n, max(a.x) AS m GROUP BY b.id",
               f"{FWD} WHERE a.x <= b.x OR b.id > 0 RETURN a.id AS k, sum(b.x) AS s GROUP BY a.id"]
    got = [conn.execute(q) for q in queries]
    monkeypatch.setenv("TORVEL_DISABLE_EDGE_AGGREGATE", "1")
    conn = torvel.open(path)
    assert got == [conn.execute(q) for q in queries]


@pytest.mark.parametrize("switch", ["TORVEL_DISABLE_EDGE_AGGREGATE_PAIR_ARGS", "TORVEL_DISABLE_EDGE_AGGREGATE"])
def test_texts_compared_across_the_edge_answer_as_the_stream(tmp_path, monkeypatch, switch):
    # A WHERE comparing the two ends' texts, which the walk of pairs reads from the columns:
    # equal and unequal texts, texts against numbers, absent ones, texts set again under pending
    # changes (a text already stored, a new one), bytewise order.
    def text_props(i):
        p = props(i)
        t = ["x", "y", "é", "x", "", 3, "Y", "xy"][i % 8]
        if i % 11:
            p["t"] = t
        return p

    fast, slow = two_copies(tmp_path, knit(N, text_props, edge_props))
    queries = [q for m in (FWD, REV, UND) for q in (
        f"{m} WHERE a.t = b.t RETURN a.k AS k, count(*) AS n GROUP BY a.k",
        f"{m} WHERE b.t = a.t RETURN a.id AS i, count(*) AS n GROUP BY a.id ORDER BY n DESC, i LIMIT 4",
        f"{m} WHERE a.t <> b.t AND a.age < b.age RETURN b.k AS k, sum(a.f) AS s GROUP BY b.k",
        f"{m} WHERE a.t < b.t OR a.t IS NULL RETURN a.k AS k, count(*) AS n, max(b.age) AS hb GROUP BY a.k",
    )]
    roads_agree(fast, slow, monkeypatch, switch, queries,
                ["MATCH (p) WHERE p.id < 30 SET p.t = 'y'",
                 "MATCH (p) WHERE p.id >= 30 AND p.id < 40 SET p.t = 'new'",
                 "MATCH (p) WHERE p.id >= 40 AND p.id < 45 SET p.t = 7",
                 "MATCH (p) WHERE p.id >= 45 AND p.id < 50 REMOVE p.t"])


@pytest.mark.parametrize("switch", ["TORVEL_DISABLE_EDGE_AGGREGATE_PAIR_REORDER", "TORVEL_DISABLE_EDGE_AGGREGATE"])
def test_counts_over_rows_the_far_end_leads_keep_the_rows_order_of_groups(tmp_path, monkeypatch, switch):
    # Counts under a WHERE over both ends, keyed on either end, written either way: where the far
    # end leads the rows, the walk starts from the first node all the same and must give the
    # groups in the order the rows meet them (no ORDER BY here to hide it), with a LIMIT.
    fast, slow = two_copies(tmp_path, graph())
    queries = [q for m in (FWD, REV, ANY, UND) for q in (
        f"{m} WHERE a.age < b.age RETURN a.k AS k, count(*) AS n GROUP BY a.k",
        f"{m} WHERE a.age + 10 < b.age RETURN b.k AS k, count(*) AS n, count(a.age) AS c GROUP BY b.k",
        f"{m} WHERE a.k <> b.k RETURN a.id AS i, count(*) AS n GROUP BY a.id LIMIT 7",
        f"{m} WHERE a.k <> b.k RETURN b.id AS i, count(b.f) AS n GROUP BY b.id LIMIT 9",
        f"{m} WHERE a.f < b.f RETURN a.k AS x, b.k AS y, count(*) AS n GROUP BY a.k, b.k",
        f"{m} WHERE a.age < b.age RETURN count(*) AS n",
    )]
    roads_agree(fast, slow, monkeypatch, switch, queries, CHANGES)
