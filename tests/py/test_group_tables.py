"""Grouped rows find their group through packed cells of plain key values (integers, floats, texts,
booleans, NULL) and read property keys and numeric arguments from the store's columns once enough
rows have asked (off with TORVEL_DISABLE_GROUP_TABLES: every key and argument built as a value
and grouped by value). Both must give the same rows in the same order: groups in order of first
appearance, 1 apart from 1.0, NULLs together, NaNs together, -0.0 with 0.0, texts by content,
lists and records as keys, DISTINCT over values of mixed kinds, a SUM that overflows, on the
stored graph, under pending changes and after a save and a reopen. The graphs are large enough
for the column reads to start (a few hundred rows per key)."""
import json
import math
import warnings

import pytest
import torvel

SWITCH = "TORVEL_DISABLE_GROUP_TABLES"
# The edge patterns below would be answered by walking adjacency without listing rows.
STREAM = "TORVEL_DISABLE_EDGE_AGGREGATE"
N = 1000


def k_value(i):
    return [1, 1.0, None, "ab", "abc", -0.0, 0.0, 1000, "a", 1][i % 10]


def m_value(i):
    return [1, 1.0, "1", [1], None, True, {"x": 1}, [1.0], 2 ** 40, False][i % 10]


def graph():
    nodes = []
    for i in range(N):
        props = {"id": i, "t": ["", "a", "ab", "abc", "abd", "b"][i % 6], "n": i % 7 - 3, "f": i / 4,
                 "big": (2 ** 62 + i) * (1 if i % 3 else -1), "b": i % 2 == 0, "g": i % 3, "r": i % 10,
                 "s": f"s{i}"}
        for key, v in (("k", k_value(i)), ("m", m_value(i))):
            if v is not None:
                props[key] = v
        nodes.append({"id": f"n{i}", "labels": ["P"], "props": props})
    edges = []
    for i in range(N):
        for j, t in enumerate([(i * 7 + 1) % N, (i * 3 + 2) % N]):
            props = {"w": [i % 4, i / 2, "w", None][(i + j) % 4]}
            if props["w"] is None:
                del props["w"]
            edges.append({"id": f"e{i}_{j}", "labels": ["E"], "endpoints": [f"n{i}", f"n{t}"],
                          "directionality": "->", "props": props})
    return {"nodes": nodes, "edges": edges}


@pytest.fixture
def path(tmp_path):
    p = str(tmp_path / "g.gdb")
    torvel.import_json_str(p, json.dumps(graph()))
    return p


@pytest.fixture
def conn(path):
    return torvel.open(path)


def exact(v):
    """`v` with each value's kind beside it and floats as texts, so that == tells 1 from 1.0 and
    True, 0.0 from -0.0, and a NaN equals another."""
    if isinstance(v, dict):
        return sorted((k, exact(x)) for k, x in v.items())
    if isinstance(v, list):
        return [exact(x) for x in v]
    return (type(v).__name__, repr(v) if isinstance(v, float) else v)


ONE = "MATCH (a:P)-[e:E]->(b:P) "
TWO = "MATCH (a:P)-[:E]->(b:P)-[:E]->(c:P) WHERE a.id < 300 "
QUERIES = [
    # Keys of one kind, of mixed kinds, absent, texts sharing prefixes; in order of appearance.
    "MATCH (a:P) RETURN a.k AS k, count(*) AS c GROUP BY a.k",
    ONE + "RETURN a.k AS k, count(*) AS c GROUP BY a.k",
    ONE + "RETURN b.k AS k, a.t AS t, count(*) AS c GROUP BY b.k, a.t",
    ONE + "RETURN a.t AS t, b.t AS u, count(*) AS c, sum(b.n) AS s GROUP BY a.t, b.t",
    ONE + "RETURN a.n AS x, b.n AS y, count(*) AS c GROUP BY a.n, b.n",
    ONE + "RETURN a.b AS x, b.k AS y, count(*) AS c GROUP BY a.b, b.k",
    # Lists and records as keys, mixed with plain values of the same key.
    ONE + "RETURN a.m AS m, count(*) AS c, sum(b.n) AS s GROUP BY a.m",
    ONE + "RETURN a.k AS k, b.m AS m, count(*) AS c GROUP BY a.k, b.m",
    ONE + "RETURN [a.n, a.t] AS l, count(*) AS c GROUP BY [a.n, a.t]",
    # More keys than a packed key holds; keys that are expressions; an edge's property.
    ONE + "RETURN a.k AS k, a.t AS t, a.b AS x, a.n AS n, b.n AS y, count(*) AS c GROUP BY a.k, a.t, a.b, a.n, b.n",
    ONE + "RETURN a.n * 2 AS n, a.f + 0.5 AS f, count(*) AS c GROUP BY a.n * 2, a.f + 0.5",
    ONE + "RETURN e.w AS w, count(*) AS c, sum(e.w) AS s, min(e.w) AS lo, max(e.w) AS hi GROUP BY e.w",
    ONE + "RETURN a.g AS g, avg(e.w) AS m, count(DISTINCT e.w) AS d GROUP BY a.g",
    # Arguments of mixed kinds: first-seen of equal values, float sums in row order.
    ONE + "RETURN a.g AS g, min(b.k) AS lo, max(b.k) AS hi, avg(b.k) AS m, sum(b.k) AS s, count(b.k) AS n GROUP BY a.g",
    ONE + "RETURN a.t AS t, sum(b.f) AS s, avg(b.f) AS m, min(b.m) AS lo, max(b.m) AS hi GROUP BY a.t",
    ONE + "RETURN a.k AS k, sum(b.n) AS s, avg(b.n) AS m, count(b.t) AS n, collect_list(b.g) AS l GROUP BY a.k",
    # DISTINCT over mixed kinds: 1 and 1.0 apart, -0.0 with 0.0, texts by content, lists by value.
    ONE + "RETURN a.g AS g, count(DISTINCT b.k) AS k, count(DISTINCT b.t) AS t, count(DISTINCT b.m) AS m GROUP BY a.g",
    ONE + "RETURN a.t AS t, sum(DISTINCT b.k) AS s, avg(DISTINCT b.f) AS f, sum(DISTINCT b.m) AS m GROUP BY a.t",
    ONE + "RETURN a.g AS g, min(DISTINCT b.k) AS lo, max(DISTINCT b.m) AS hi, count(DISTINCT b) AS d GROUP BY a.g",
    # Texts and integers many enough to pass the small ones each group keeps as bits.
    ONE + "RETURN a.k AS k, count(DISTINCT b.s) AS s, count(DISTINCT b.id) AS i, count(DISTINCT b.n) AS n, "
          "count(DISTINCT b.big) AS big, sum(DISTINCT b.id) AS si GROUP BY a.k",
    # A SUM out of range fails the query; a count beside it does not change that.
    ONE + "RETURN a.g AS g, sum(b.big) AS s GROUP BY a.g",
    ONE + "RETURN a.g AS g, count(*) AS c, sum(DISTINCT b.big) AS s GROUP BY a.g",
    ONE + "RETURN a.b AS x, avg(b.big) AS m, min(b.big) AS lo GROUP BY a.b",
    # No keys; keys taken from the items; two hops; an ORDER BY over the groups.
    ONE + "RETURN count(*) AS c, count(DISTINCT b.t) AS d, avg(b.n) AS m",
    ONE + "RETURN a.k AS k, count(*) AS c",
    TWO + "RETURN a.n AS x, c.k AS y, count(*) AS c GROUP BY a.n, c.k",
    TWO + "RETURN a.t AS t, count(DISTINCT c.t) AS d, avg(c.f) AS m GROUP BY a.t",
    ONE + "RETURN a.t AS t, count(*) AS c GROUP BY a.t ORDER BY c DESC, t",
    # MIN and MAX of texts, alone, with shared prefixes and the empty text, and among other kinds.
    ONE + "RETURN a.g AS g, min(b.t) AS lo, max(b.t) AS hi, min(b.s) AS s, max(b.k) AS k GROUP BY a.g",
    "MATCH (p:P) RETURN min(p.t) AS lo, max(p.t) AS hi, min(p.k) AS k, max(p.m) AS m",
    # COUNT of a variable: a node, an edge, either null where OPTIONAL MATCH found nothing; a path.
    "MATCH (a:P) OPTIONAL MATCH (a)-[e:E]->(b:P {g: 1}) RETURN a.g AS g, count(b) AS n, count(e) AS m, count(a) AS k, "
    "count(*) AS c, sum(b.n) AS s GROUP BY a.g",
    "MATCH p = (a:P)-[:E]->(b:P) RETURN a.g AS g, count(p) AS n GROUP BY a.g",
]

CHANGES = [
    # NaNs of both signs join one group; keys and arguments moved by pending changes.
    "MATCH (a:P) WHERE a.r = 8 SET a.k = 0.0 / 0.0",
    "MATCH (a:P) WHERE a.r = 3 AND a.id < 300 SET a.k = -(0.0 / 0.0), a.t = 'abd'",
    "MATCH (a:P) WHERE a.r = 7 AND a.id > 800 SET a.k = 1.0, a.n = 2.5, a.m = 'ab'",
    "MATCH (a:P) WHERE a.r = 4 AND a.id < 200 REMOVE a.k, a.t",
    "INSERT (:P {id: 5000, k: 'abc', t: 'ab', n: 1, g: 0}), (:P {id: 5001, k: 1, t: 'zz', g: 1})",
    "MATCH (a {id: 5000}), (b {id: 17}) INSERT (a)-[:E {w: 3}]->(b), (b)-[:E {w: 'abc'}]->(a)",
]


def outcome(conn, monkeypatch, off, q, switch=SWITCH):
    with monkeypatch.context() as m:
        m.setenv(STREAM, "1")
        if off:
            m.setenv(switch, "1")
        else:
            m.delenv(switch, raising=False)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                return exact(conn.execute(q))
            except Exception as e:  # noqa: BLE001 - both ways must fail alike
                return ("error", type(e).__name__, str(e))


# RETURN DISTINCT without aggregates is grouped on its items (off with
# TORVEL_DISABLE_DISTINCT_GROUPS: a set of projected rows): the same rows, first of equals, in
# order of first appearance.
DISTINCT_SWITCH = "TORVEL_DISABLE_DISTINCT_GROUPS"
DISTINCT_QUERIES = [
    "MATCH (a:P) RETURN DISTINCT a.k AS k",
    ONE + "RETURN DISTINCT a.k AS k, b.t AS t",
    ONE + "RETURN DISTINCT a.m AS m, b.k AS k",
    ONE + "RETURN DISTINCT e.w AS w",
    ONE + "RETURN DISTINCT a.n * 2 AS n, b.f + 0.5 AS f, a.g AS g",
    ONE + "RETURN DISTINCT b AS b, a.g AS g",
    ONE + "RETURN DISTINCT a.g AS x, a.g AS y, [a.n, b.t] AS l",
    ONE + "RETURN DISTINCT a.g AS g, 6 / (a.n + 3) AS q",
    ONE + "RETURN DISTINCT a.k AS k LIMIT 3",
    TWO + "RETURN DISTINCT a.t AS t, c.k AS k",
    "MATCH (a:P) OPTIONAL MATCH (a)-[:E]->(b:P {g: 5}) RETURN DISTINCT a.g AS g, b.t AS t",
]


def assert_same(conn, monkeypatch, when):
    for queries, switch in ((QUERIES, SWITCH), (DISTINCT_QUERIES, DISTINCT_SWITCH)):
        for q in queries:
            # Twice each way: the second run meets the columns the first one made.
            fast = [outcome(conn, monkeypatch, False, q, switch) for _ in range(2)]
            slow = outcome(conn, monkeypatch, True, q, switch)
            assert fast[0] == slow and fast[1] == slow, f"{when}: {q}"


def test_tables_give_the_rows_of_values(conn, path, monkeypatch):
    assert_same(conn, monkeypatch, "stored")
    for statement in CHANGES:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            conn.execute(statement)
        assert_same(conn, monkeypatch, statement)
    conn.save()
    assert_same(conn, monkeypatch, "saved")
    reopened = torvel.open(path)
    assert_same(reopened, monkeypatch, "reopened")


def as_rows(rows):
    """Rows as (key, count) pairs, a NaN key as the text 'nan' and a float key's sign kept."""
    out = []
    for r in rows:
        k = r["k"]
        if isinstance(k, float):
            k = "nan" if math.isnan(k) else (repr(k), "float")
        out.append((k, r["c"]))
    return out


K_GROUPS = "MATCH (a:P) RETURN a.k AS k, count(*) AS c GROUP BY a.k"
# Groups in the order nodes meet them: 1 and 1.0 apart, NULL alone, -0.0 holding 0.0 under the
# first row's value, texts sharing prefixes apart.
STORED = [(1, 200), (("1.0", "float"), 100), (None, 100), ("ab", 100), ("abc", 100), (("-0.0", "float"), 200),
          (1000, 100), ("a", 100)]
# Nodes 3, 13, ... 293 hold a negative NaN and come first; the 'a' nodes hold NaN and join them.
CHANGED = [(1, 200), (("1.0", "float"), 100), (None, 100), ("nan", 130), ("abc", 100), (("-0.0", "float"), 200),
           (1000, 100), ("ab", 70)]


@pytest.mark.parametrize("off", [False, True])
def test_groups_follow_the_grouping_equality(conn, path, monkeypatch, off):
    assert as_rows(outcome_rows(conn, monkeypatch, off)) == STORED
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        conn.execute("MATCH (a:P) WHERE a.r = 8 SET a.k = 0.0 / 0.0")
        conn.execute("MATCH (a:P) WHERE a.r = 3 AND a.id < 300 SET a.k = -(0.0 / 0.0)")
    assert as_rows(outcome_rows(conn, monkeypatch, off)) == CHANGED
    conn.save()
    assert as_rows(outcome_rows(torvel.open(path), monkeypatch, off)) == CHANGED


def outcome_rows(conn, monkeypatch, off):
    with monkeypatch.context() as m:
        if off:
            m.setenv(SWITCH, "1")
        else:
            m.delenv(SWITCH, raising=False)
        conn.execute(K_GROUPS)
        return conn.execute(K_GROUPS)


@pytest.mark.parametrize("off", [False, True])
def test_distinct_counts_follow_the_grouping_equality(conn, monkeypatch, off):
    """Per node residue: b.k takes 1, 1.0, 'ab', 'abc', -0.0, 0.0, 1000, 'a' (NULL left out):
    seven distinct values, -0.0 and 0.0 being one; b.m takes 1, 1.0, '1', [1], True, {x: 1},
    [1.0], 2**40, False: nine, [1] and [1.0] apart."""
    q = "MATCH (a:P) RETURN count(DISTINCT a.k) AS k, count(DISTINCT a.m) AS m, sum(DISTINCT a.k) AS s"
    with monkeypatch.context() as m:
        if off:
            m.setenv(SWITCH, "1")
        rows = [conn.execute(q) for _ in range(2)]
    for r in rows:
        assert exact(r) == exact([{"k": 7, "m": 9, "s": 1002.0}])
